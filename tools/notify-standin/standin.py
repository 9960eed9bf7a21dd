#!/usr/bin/python3
"""Loopback stand-in for the notification services, for tests and local runs.

Binds 127.0.0.1 only. With --port 0 the chosen port is printed on stdout as the first line.
Point the server at it with QEL_TWILIO_URL, QEL_RESEND_URL, QEL_TELEGRAM_URL and QEL_NTFY_URL
(all the same base); a Discord webhook or an ntfy server of the operator's may name it too.

Service routes (each answers as the service does, from what it checks):
  POST /2010-04-01/Accounts/{sid}/Messages.json, .../Calls.json   Twilio: basic auth whose user
        is {sid}, form body with From, To and Body (or Twiml) -> 201 JSON; 401 otherwise
  POST /emails          Resend: bearer key, JSON with from, to (array), subject, text -> 200 JSON;
                        403 {"name":"...","statusCode":403} without a User-Agent (error 1010)
  POST /api/webhooks/{id}/{token}   Discord: JSON with username and embeds -> 204
  POST /bot{token}/sendMessage      Telegram: JSON with chat_id (a string) and text -> 200
  POST /{topic}         ntfy: Title, Priority, Tags headers, raw body -> 200 JSON

Control routes (never faulted, never logged):
  GET  /_ctl/log                 every request received, in order: method, path, headers, body
  POST /_ctl/reset               forget the log and faults
  POST /_ctl/fault?path=P&status=N[&delay=S][&count=C]   answer the next C requests to P so
"""
import argparse
import base64
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.faults = {}

    def take_fault(self, path):
        with self.lock:
            f = self.faults.get(path)
            if not f:
                return None
            f["count"] -= 1
            if f["count"] <= 0:
                del self.faults[path]
            return f


TWILIO = re.compile(r"^/2010-04-01/Accounts/([^/]+)/(Messages|Calls)\.json$")
TELEGRAM = re.compile(r"^/bot([^/]+)/sendMessage$")
DISCORD = re.compile(r"^/api/webhooks/[^/]+/[^/]+$")


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, body=b"", ctype="application/json"):
            self.send_response(status)
            if body:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)

        def do_GET(self):
            path = urlsplit(self.path).path
            if path == "/_ctl/log":
                with state.lock:
                    body = json.dumps(state.log).encode()
                return self.reply(200, body)
            self.reply(404)

        def do_POST(self):
            parts = urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if parts.path == "/_ctl/reset":
                with state.lock:
                    state.log.clear()
                    state.faults.clear()
                return self.reply(200, b"{}")
            if parts.path == "/_ctl/fault":
                q = {k: v[0] for k, v in parse_qs(parts.query).items()}
                with state.lock:
                    state.faults[q["path"]] = {"status": int(q.get("status", 500)),
                                               "delay": float(q.get("delay", 0)),
                                               "count": int(q.get("count", 1))}
                return self.reply(200, b"{}")
            with state.lock:
                state.log.append({"method": "POST", "path": parts.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": raw.decode("utf-8", "replace")})
            fault = state.take_fault(parts.path)
            if fault:
                time.sleep(fault["delay"])
                return self.reply(fault["status"], b'{"error":"fault"}')
            self.route(parts.path, raw)

        def json_body(self, raw):
            try:
                return json.loads(raw)
            except ValueError:
                return None

        def route(self, path, raw):
            h = self.headers
            m = TWILIO.match(path)
            if m:
                auth = h.get("Authorization", "")
                try:
                    user = base64.b64decode(auth[6:]).decode().split(":", 1)[0] if auth.startswith("Basic ") else None
                except ValueError:
                    user = None
                form = parse_qs(raw.decode("utf-8", "replace"))
                need = ["From", "To", "Body" if m.group(2) == "Messages" else "Twiml"]
                if user != m.group(1):
                    return self.reply(401, b'{"code":20003,"message":"Authenticate"}')
                if h.get("Content-Type") != "application/x-www-form-urlencoded" or any(k not in form for k in need):
                    return self.reply(400, b'{"code":21604,"message":"missing parameter"}')
                return self.reply(201, json.dumps({"sid": "SM0", "status": "queued"}).encode())
            if path == "/emails":
                if not h.get("User-Agent"):
                    return self.reply(403, b'{"name":"missing_user_agent","statusCode":403,"message":"error code: 1010"}')
                body = self.json_body(raw)
                if not h.get("Authorization", "").startswith("Bearer "):
                    return self.reply(401, b'{"name":"missing_api_key","statusCode":401}')
                if not isinstance(body, dict) or not isinstance(body.get("to"), list) or "from" not in body:
                    return self.reply(422, b'{"name":"validation_error","statusCode":422}')
                return self.reply(200, b'{"id":"e0"}')
            if DISCORD.match(path):
                body = self.json_body(raw)
                if not isinstance(body, dict) or "embeds" not in body:
                    return self.reply(400, b'{"code":50006}')
                return self.reply(204)
            if TELEGRAM.match(path):
                body = self.json_body(raw)
                if not isinstance(body, dict) or not isinstance(body.get("chat_id"), str) or "text" not in body:
                    return self.reply(400, b'{"ok":false,"error_code":400}')
                return self.reply(200, b'{"ok":true,"result":{}}')
            if re.match(r"^/[^/]+$", path):
                return self.reply(200, json.dumps({"id": "n0", "event": "message"}).encode())
            self.reply(404, b'{"error":"no such route"}')

    return Handler


def main():
    ap = argparse.ArgumentParser(description="Loopback stand-in for the notification services.")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(State()))
    server.daemon_threads = True
    print(server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
