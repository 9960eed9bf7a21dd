#!/usr/bin/python3
"""Loopback stand-in for the data server, for tests and local runs.

Binds 127.0.0.1 only. With --port 0 the chosen port is printed on stdout as the first line.

Data-server routes:
  /api/*                 echo: method, raw target, headers in order, body length and SHA-256
  GET /api/footprint     a history reply with bars (integer "t"); count set by /_ctl/config;
                         with --recent-history, one-minute footprint bars with price rows for
                         the hour before the current minute (where a live recording begins)
  POST /device/code      a device-code reply; records the "device_name" it was sent
  POST /device/token     400 until POST /_ctl/approve, then the session record; 410 after expiry
  POST /token/refresh    a fresh session record (401 without a bearer token)

Control routes (never faulted, never logged):
  GET  /_ctl/log                 every request received, in order
  POST /_ctl/reset               forget the log, faults and device codes
  POST /_ctl/approve[?code=C]    approve a device code (the latest when none is named)
  POST /_ctl/config?k=v&...      bars, bar_start, bar_step, interval, expires_in, token_ttl,
                                 tenant, device
  POST /_ctl/fault?path=P&...    arm a fault for the next `count` requests to path P (exact
                                 path, query ignored): status=N, delay=SECONDS,
                                 content_type=missing|nonascii|TEXT, cut=1 (body cut off),
                                 nonjson=1, oversize=BYTES
"""
import argparse
import hashlib
import json
import math
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class State:
    def __init__(self, key):
        self.lock = threading.Lock()
        self.key = key
        self.log = []
        self.faults = {}  # path -> list of fault dicts (each with a remaining count)
        self.codes = {}  # device_code -> {"approved", "expires_at", "device_name"}
        self.latest_code = None
        self.config = {
            "bars": 31, "bar_start": 0, "bar_step": 60, "interval": 2, "expires_in": 600,
            "token_ttl": 86400, "tenant": "acme-1", "device": None, "recent": False,
        }

    def reset(self):
        with self.lock:
            self.log.clear()
            self.faults.clear()
            self.codes.clear()
            self.latest_code = None


def recent_bars(now):
    """One-minute footprint bars for the hour before the current minute, near 65,100 (where the
    recorder simulator trades), with bid and ask volume on each one-dollar price row; the same
    minute gives the same bar on every request."""
    import random
    end = now // 60 * 60
    bars = []
    for t in range(end - 3600, end, 60):
        rng = random.Random(t)
        base = 65100 + 70 * math.sin(t / 5400) + 20 * math.sin(t / 700)
        o = round(base + rng.uniform(-15, 15))
        c = round(o + rng.uniform(-40, 40))
        lo = min(o, c) - rng.randint(0, 20)
        hi = max(o, c) + rng.randint(0, 20)
        levels = []
        volume = delta = 0.0
        trades = 0
        for p in range(lo, hi + 1):
            b = round(rng.uniform(0, 3), 3)
            a = round(rng.uniform(0, 3), 3)
            levels.append({"p": float(p), "b": b, "a": a})
            volume += b + a
            delta += a - b
            trades += rng.randint(1, 30)
        bars.append({"t": t, "o": float(o), "h": float(hi), "l": float(lo), "c": float(c),
                     "trades": trades, "volume": round(volume, 3), "delta": round(delta, 3),
                     "levels": levels})
    return bars


def load_key(path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    if path is None:
        return Ed25519PrivateKey.generate()
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def mint_session(state, device):
    import jwt
    now = int(time.time())
    with state.lock:
        tenant = state.config["tenant"]
        ttl = int(state.config["token_ttl"])
        device = state.config["device"] or device
    claims = {"sub": tenant, "dev": device, "iat": now, "exp": now + ttl}
    token = jwt.encode(claims, state.key, algorithm="EdDSA")
    return {"token": token, "expires_at": now + ttl, "tenant": tenant, "device": device}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes; without this a kept-alive client waits out its
    # delayed ACK (about 40 ms) on every reply.
    disable_nagle_algorithm = True
    server_version = "dataserver-standin"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    # Every method goes through one dispatcher.
    def do_GET(self): self.dispatch()
    def do_POST(self): self.dispatch()
    def do_PUT(self): self.dispatch()
    def do_DELETE(self): self.dispatch()
    def do_PATCH(self): self.dispatch()
    def do_HEAD(self): self.dispatch()
    def do_OPTIONS(self): self.dispatch()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self):
        state = self.server.state
        body = self.read_body()
        split = urlsplit(self.path)
        path = split.path
        if path.startswith("/_ctl/"):
            return self.control(path, parse_qs(split.query, keep_blank_values=True), body)
        entry = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        }
        with state.lock:
            state.log.append(entry)
            fault = None
            queue = state.faults.get(path)
            if queue:
                fault = queue[0]
                fault["count"] -= 1
                if fault["count"] <= 0:
                    queue.pop(0)
        if fault and fault.get("delay"):
            time.sleep(float(fault["delay"]))
        status, payload = self.route(path, body, entry)
        self.reply(status, payload, fault)

    def route(self, path, body, entry):
        state = self.server.state
        if path == "/device/code" and self.command == "POST":
            try:
                name = json.loads(body or b"{}").get("device_name")
            except (ValueError, AttributeError):
                name = None
            code = secrets.token_hex(8)
            with state.lock:
                expires_in = int(state.config["expires_in"])
                interval = int(state.config["interval"])
                state.codes[code] = {"approved": False, "device_name": name,
                                     "expires_at": time.time() + expires_in}
                state.latest_code = code
            entry["device_name"] = name
            return 200, {"device_code": code, "user_code": code[:4].upper() + "-" + code[4:8].upper(),
                         "verification_uri": "http://127.0.0.1:%d/activate" % self.server.server_port,
                         "expires_in": expires_in, "interval": interval}
        if path == "/device/token" and self.command == "POST":
            try:
                code = json.loads(body or b"{}").get("device_code")
            except (ValueError, AttributeError):
                code = None
            with state.lock:
                rec = state.codes.get(code)
            if rec is None:
                return 400, {"error": "unknown device code"}
            if time.time() >= rec["expires_at"]:
                return 410, {"error": "expired_token"}
            if not rec["approved"]:
                return 400, {"error": "authorization_pending"}
            with state.lock:
                state.codes.pop(code, None)
            return 200, mint_session(state, rec["device_name"] or "unnamed")
        if path == "/token/refresh" and self.command == "POST":
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or len(auth) <= 7:
                return 401, {"error": "missing bearer token"}
            return 200, mint_session(state, "unnamed")
        if path == "/api/footprint" and self.command in ("GET", "HEAD"):
            with state.lock:
                n, start, step = (int(state.config[k]) for k in ("bars", "bar_start", "bar_step"))
                recent = state.config["recent"]
            if recent:
                return 200, {"instrument": "binance-usdm:BTCUSDT", "native_tick": "0.1",
                             "display_tick": "1", "aggregation": 60, "source": "history",
                             "bars": recent_bars(int(time.time()))}
            bars = [{"t": start + i * step, "o": 100.0, "h": 101.0, "l": 99.0, "c": 100.5,
                     "v": 12.5} for i in range(n)]
            return 200, {"instrument": "binance-usdm:BTCUSDT", "native_tick": "0.1",
                         "display_tick": "1", "aggregation": 60, "source": "history", "bars": bars}
        if path.startswith("/api/"):
            return 200, entry
        return 404, {"error": "not found", "path": path}

    def reply(self, status, payload, fault):
        data = json.dumps(payload).encode()
        ctype = "application/json"
        cut = False
        if fault:
            status = int(fault.get("status") or status)
            if fault.get("nonjson"):
                data = b"<html>not json</html>"
            if fault.get("oversize"):
                return self.send_oversize(status, int(fault["oversize"]))
            ct = fault.get("content_type")
            if ct == "missing":
                ctype = None
            elif ct == "nonascii":
                ctype = "application/json; charset=\u00e9"
            elif ct:
                ctype = ct
            cut = bool(fault.get("cut"))
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data) * 2 if cut else len(data)))
        if cut:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        if cut:
            self.wfile.flush()
            self.close_connection = True

    def send_oversize(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b" " * (1 << 20)
        left = size
        try:
            while left > 0 and self.command != "HEAD":
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def control(self, path, query, body):
        state = self.server.state
        one = {k: v[0] for k, v in query.items()}
        if path == "/_ctl/log" and self.command == "GET":
            with state.lock:
                return self.reply(200, {"requests": list(state.log)}, None)
        if self.command != "POST":
            return self.reply(405, {"error": "control routes other than the log take POST"}, None)
        if path == "/_ctl/reset":
            state.reset()
            return self.reply(200, {"ok": True}, None)
        if path == "/_ctl/approve":
            with state.lock:
                code = one.get("code") or state.latest_code
                rec = state.codes.get(code)
                if rec is not None:
                    rec["approved"] = True
            if rec is None:
                return self.reply(404, {"error": "no such device code"}, None)
            return self.reply(200, {"approved": code}, None)
        if path == "/_ctl/config":
            with state.lock:
                for k, v in one.items():
                    if k not in state.config:
                        return self.reply(400, {"error": "unknown setting", "key": k}, None)
                    state.config[k] = v
                return self.reply(200, dict(state.config), None)
        if path == "/_ctl/fault":
            target = one.pop("path", None)
            if not target:
                return self.reply(400, {"error": "path is required"}, None)
            one["count"] = int(one.get("count", 1))
            with state.lock:
                state.faults.setdefault(target, []).append(one)
            return self.reply(200, {"armed": target}, None)
        return self.reply(404, {"error": "unknown control route"}, None)


def main():
    ap = argparse.ArgumentParser(description="Loopback stand-in for the data server.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--key", help="Ed25519 private key (PEM) that signs tokens; fresh when absent")
    ap.add_argument("--public-key-out", help="write the signing key's public PEM here")
    ap.add_argument("--recent-history", action="store_true",
                    help="answer footprint history for the hour before now (for local runs)")
    args = ap.parse_args()
    state = State(None)
    state.config["recent"] = args.recent_history
    try:
        state.key = load_key(args.key)
    except ImportError:
        state.key = None  # echo still works without the crypto packages
    if args.public_key_out and state.key is not None:
        from cryptography.hazmat.primitives import serialization
        pem = state.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(args.public_key_out, "wb") as f:
            f.write(pem)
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
