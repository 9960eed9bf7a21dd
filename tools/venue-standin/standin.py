#!/usr/bin/python3
"""Loopback stand-in for the two execution venues' signed REST interfaces, for tests and local
runs. It checks every request's signature with the secret of its key and answers as the venue
would; faults are scripted per path.

Binds 127.0.0.1 only. With --port 0 the chosen port is printed on stdout as the first line.

Venue routes (Blofin and Bitunix paths side by side):
  POST /api/v1/trade/batch-orders          Blofin ladder: one accepted entry per order
  POST /api/v1/trade/order-tpsl            Blofin TP/SL: accepted with a tpslId
  POST /api/v1/trade/cancel-tpsl           Blofin TP/SL cancel: accepted
  GET  /api/v1/trade/orders-tpsl-pending   Blofin resting TP/SL: none
  GET  /api/v1/account/positions           Blofin positions: none open
  POST /api/v1/futures/trade/place_order   Bitunix order: accepted
  POST /api/v1/futures/tpsl/position/place_order, .../modify_order   Bitunix TP/SL: accepted
  GET  /api/v1/futures/tpsl/get_pending_orders       Bitunix resting TP/SL: none
  GET  /api/v1/futures/position/get_pending_positions Bitunix positions: none open
A request whose signature does not check out is refused: Blofin code "152409", Bitunix code
10007.

Control routes (never faulted, never logged):
  GET  /_ctl/log                   every venue request received, in order, with "signature_ok"
  POST /_ctl/reset                 forget the log and the scripts
  POST /_ctl/keys?KEY=SECRET&...   add API keys and their secrets
  POST /_ctl/script?path=P&...     script the next `count` (1) answers to path P (exact, query
                                   ignored): kind=html|garbage|cut|stall|drop|json, status=N,
                                   delay=SECONDS (stall), and for kind=json the request body of
                                   this call is sent as the answer
"""
import argparse
import base64
import hashlib
import hmac
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, parse_qsl, urlsplit

BLOFIN_PATHS = {"/api/v1/trade/batch-orders", "/api/v1/trade/order-tpsl", "/api/v1/trade/cancel-tpsl",
                "/api/v1/trade/orders-tpsl-pending", "/api/v1/account/positions"}
BITUNIX_PATHS = {"/api/v1/futures/trade/place_order", "/api/v1/futures/tpsl/position/place_order",
                 "/api/v1/futures/tpsl/position/modify_order", "/api/v1/futures/tpsl/get_pending_orders",
                 "/api/v1/futures/position/get_pending_positions"}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.scripts = {}  # path -> list of script dicts (each with a remaining count)
        self.keys = {}     # api key -> secret
        self.next_id = 1000

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return str(self.next_id)


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def blofin_signature_ok(state, method, target, headers, body):
    key = header(headers, "ACCESS-KEY")
    secret = state.keys.get(key)
    ts = header(headers, "ACCESS-TIMESTAMP") or ""
    nonce = header(headers, "ACCESS-NONCE") or ""
    sign = header(headers, "ACCESS-SIGN") or ""
    if secret is None:
        return False
    prehash = target + method + ts + nonce + body.decode("utf-8", "replace")
    digest = hmac.new(secret.encode(), prehash.encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(base64.b64encode(digest.encode()).decode(), sign)


def bitunix_signature_ok(state, method, target, headers, body):
    key = header(headers, "api-key")
    secret = state.keys.get(key)
    if secret is None:
        return False
    query = urlsplit(target).query
    pairs = sorted(parse_qsl(query, keep_blank_values=True), key=lambda kv: kv[0].encode())
    query_text = "".join(k + v for k, v in pairs)
    nonce = header(headers, "nonce") or ""
    ts = header(headers, "timestamp") or ""
    first = hashlib.sha256((nonce + ts + key + query_text + body.decode("utf-8", "replace")).encode()).hexdigest()
    expected = hashlib.sha256((first + secret).encode()).hexdigest()
    return hmac.compare_digest(expected, header(headers, "sign") or "")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self):
        state = self.server.state
        body = self.read_body()
        split = urlsplit(self.path)
        path = split.path
        if path.startswith("/_ctl/"):
            return self.control(path, parse_qs(split.query, keep_blank_values=True), body)
        headers = [[k, v] for k, v in self.headers.items()]
        venue = "blofin" if path in BLOFIN_PATHS else "bitunix" if path in BITUNIX_PATHS else None
        if venue == "blofin":
            ok = blofin_signature_ok(state, self.command, self.path, headers, body)
        elif venue == "bitunix":
            ok = bitunix_signature_ok(state, self.command, self.path, headers, body)
        else:
            ok = False
        entry = {"venue": venue, "method": self.command, "target": self.path, "headers": headers,
                 "body": body.decode("utf-8", "replace"), "signature_ok": ok}
        with state.lock:
            state.log.append(entry)
            script = None
            queue = state.scripts.get(path)
            if queue:
                script = queue[0]
                script["count"] -= 1
                if script["count"] <= 0:
                    queue.pop(0)
        if script:
            return self.scripted(script)
        if venue is None:
            return self.send_json(404, {"code": "404", "msg": "no such path"})
        if not ok:
            if venue == "blofin":
                return self.send_json(200, {"code": "152409", "msg": "signature verification failed"})
            return self.send_json(200, {"code": 10007, "msg": "Signature Error"})
        return self.send_json(200, self.answer(venue, path, body))

    def answer(self, venue, path, body):
        state = self.server.state
        try:
            sent = json.loads(body) if body else None
        except ValueError:
            sent = None
        if path == "/api/v1/trade/batch-orders":
            orders = sent if isinstance(sent, list) else []
            return {"code": "0", "msg": "", "data": [
                {"orderId": state.new_id(), "clientOrderId": o.get("clientOrderId", ""), "code": "0", "msg": ""}
                for o in orders]}
        if path == "/api/v1/trade/order-tpsl":
            cid = sent.get("clientOrderId", "") if isinstance(sent, dict) else ""
            return {"code": "0", "msg": "", "data": {"tpslId": state.new_id(), "clientOrderId": cid,
                                                     "code": "0", "msg": ""}}
        if path == "/api/v1/trade/cancel-tpsl":
            ids = [o.get("tpslId") for o in sent] if isinstance(sent, list) else []
            return {"code": "0", "msg": "", "data": [{"tpslId": i, "code": "0", "msg": ""} for i in ids]}
        if path in ("/api/v1/trade/orders-tpsl-pending", "/api/v1/account/positions"):
            return {"code": "0", "msg": "", "data": []}
        if path == "/api/v1/futures/trade/place_order":
            cid = sent.get("clientId", "") if isinstance(sent, dict) else ""
            return {"code": 0, "msg": "Success", "data": {"orderId": state.new_id(), "clientId": cid}}
        if path.startswith("/api/v1/futures/tpsl/position/"):
            return {"code": 0, "msg": "Success", "data": {"orderId": state.new_id()}}
        return {"code": 0, "msg": "Success", "data": []}

    def scripted(self, script):
        kind = script.get("kind", "json")
        status = int(script.get("status", 200))
        if kind == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        if kind == "stall":
            time.sleep(float(script.get("delay", 30)))
            return self.send_json(status, {"code": "0", "msg": "late"})
        if kind == "html":
            return self.send_bytes(status, b"<html><body>blocked by the edge</body></html>", "text/html")
        if kind == "garbage":
            return self.send_bytes(status, b"\x00garbage}{ not json", "text/plain")
        if kind == "cut":
            payload = b'{"code":"0","data":[{"orderId":"1"'
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload) + 40))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            self.close_connection = True
            return
        return self.send_bytes(status, script.get("body", "").encode(), "application/json")

    def send_json(self, status, payload):
        self.send_bytes(status, json.dumps(payload, separators=(",", ":")).encode(), "application/json")

    def send_bytes(self, status, data, content_type):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def control(self, path, query, body):
        state = self.server.state
        one = {k: v[0] for k, v in query.items()}
        if path == "/_ctl/log" and self.command == "GET":
            with state.lock:
                return self.send_json(200, {"requests": list(state.log)})
        if self.command != "POST":
            return self.send_json(405, {"error": "control routes other than the log take POST"})
        if path == "/_ctl/reset":
            with state.lock:
                state.log.clear()
                state.scripts.clear()
            return self.send_json(200, {"ok": True})
        if path == "/_ctl/keys":
            with state.lock:
                state.keys.update(one)
            return self.send_json(200, {"keys": len(state.keys)})
        if path == "/_ctl/script":
            target = one.pop("path", None)
            if not target:
                return self.send_json(400, {"error": "path is required"})
            one["count"] = int(one.get("count", 1))
            if one.get("kind", "json") == "json":
                one["body"] = body.decode("utf-8", "replace")
            with state.lock:
                state.scripts.setdefault(target, []).append(one)
            return self.send_json(200, {"scripted": target})
        return self.send_json(404, {"error": "unknown control route"})


def main():
    ap = argparse.ArgumentParser(description="Loopback stand-in for the execution venues.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", action="append", default=[], metavar="KEY=SECRET",
                    help="an API key and its secret (repeatable)")
    args = ap.parse_args()
    state = State()
    for pair in args.key:
        k, _, s = pair.partition("=")
        state.keys[k] = s
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = state
    print(server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
