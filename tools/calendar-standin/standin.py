#!/usr/bin/python3
"""Loopback stand-in for the weekly economic-calendar feed, for tests and local runs.

Binds 127.0.0.1 only. With --port 0 the chosen port is printed on stdout as the first line.
Point the server at it with QEL_CALENDAR_URL=http://127.0.0.1:PORT.

Feed route:
  GET /ff_calendar_thisweek.json   answered by the current mode

Modes (--mode, or POST /_ctl/mode?mode=M[&delay=SECONDS]):
  fixture    200 with the fixture file (--fixture; the checked-in test fixture by default)
  empty      200 with "[]"
  503        503 Service Unavailable with a short JSON body
  stall      waits `delay` seconds (default 120) before a 200 "[]"
  cut        200 whose Content-Length promises twice the fixture's bytes; the connection closes
             after the first half
  shape      200 with a row that lacks "impact"
  badutf8    200 with the fixture and one title holding the byte 0xFF

Control routes (never logged):
  GET  /_ctl/log     every feed request received, in order (method, target, headers)
  POST /_ctl/mode    switch the mode
  POST /_ctl/reset   forget the log
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MODES = ("fixture", "empty", "503", "stall", "cut", "shape", "badutf8")
FEED_PATH = "/ff_calendar_thisweek.json"
DEFAULT_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "server",
                               "calendar", "fixtures", "thisweek.json")


class State:
    def __init__(self, fixture, mode, delay):
        self.lock = threading.Lock()
        self.fixture = fixture
        self.mode = mode
        self.delay = delay
        self.log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "calendar-standin"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self): self.dispatch()
    def do_POST(self): self.dispatch()
    def do_HEAD(self): self.dispatch()

    def dispatch(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        split = urlsplit(self.path)
        if split.path.startswith("/_ctl/"):
            return self.control(split.path, {k: v[0] for k, v in parse_qs(split.query, keep_blank_values=True).items()})
        with state.lock:
            state.log.append({"method": self.command, "target": self.path,
                              "headers": [[k, v] for k, v in self.headers.items()]})
            mode, delay, fixture = state.mode, state.delay, state.fixture
        if split.path != FEED_PATH or self.command != "GET":
            return self.send(404, b'{"error":"not found"}')
        if mode == "fixture":
            return self.send(200, fixture)
        if mode == "empty":
            return self.send(200, b"[]")
        if mode == "503":
            return self.send(503, b'{"error":"maintenance"}')
        if mode == "stall":
            time.sleep(delay)
            return self.send(200, b"[]")
        if mode == "cut":
            half = fixture[: len(fixture) // 2]
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(fixture) * 2))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(half)
            self.wfile.flush()
            self.close_connection = True
            return None
        if mode == "shape":
            return self.send(200, b'[{"title":"CPI m\\/m","country":"USD","date":"2025-01-06T08:30:00-05:00"}]')
        if mode == "badutf8":
            rows = json.loads(fixture)
            body = json.dumps(rows, ensure_ascii=False).encode("utf-8")
            body = body.replace(b'"Bank Holiday"', b'"Bank \xff Holiday"', 1)
            return self.send(200, body)
        return self.send(500, b'{"error":"unknown mode"}')

    def send(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self, path, query):
        state = self.server.state
        if path == "/_ctl/log" and self.command == "GET":
            with state.lock:
                return self.send(200, json.dumps({"requests": list(state.log)}).encode())
        if self.command != "POST":
            return self.send(405, b'{"error":"control routes other than the log take POST"}')
        if path == "/_ctl/reset":
            with state.lock:
                state.log.clear()
            return self.send(200, b'{"ok":true}')
        if path == "/_ctl/mode":
            mode = query.get("mode")
            if mode not in MODES:
                return self.send(400, json.dumps({"error": "unknown mode", "modes": list(MODES)}).encode())
            with state.lock:
                state.mode = mode
                if "delay" in query:
                    state.delay = float(query["delay"])
            return self.send(200, json.dumps({"mode": mode}).encode())
        return self.send(404, b'{"error":"unknown control route"}')


def main():
    ap = argparse.ArgumentParser(description="Loopback stand-in for the economic-calendar feed.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", choices=MODES, default="fixture")
    ap.add_argument("--fixture", default=DEFAULT_FIXTURE, help="the feed reply of the fixture mode")
    ap.add_argument("--delay", type=float, default=120.0, help="seconds the stall mode waits")
    args = ap.parse_args()
    with open(args.fixture, "rb") as f:
        fixture = f.read()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(fixture, args.mode, args.delay)
    print(server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
