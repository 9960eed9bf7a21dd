#!/usr/bin/python3
"""Loopback stand-in data server for bench/footprint_client.sh.

Binds 127.0.0.1 only; with --port 0 the chosen port is printed on stdout as the first line.
GET /api/footprint answers a generated history of --bars one-minute footprint bars (about
4 KB each, written compact, the last bar at the current minute) with status 200, or, after
POST /_bench/status?code=N, with that status and a small JSON error body.
GET /_bench/size gives the history's size in bytes.
"""
import argparse
import json
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def make_history(bars, seed):
    rng = random.Random(seed)
    now_minute = int(time.time()) // 60 * 60
    first = now_minute - (bars - 1) * 60
    rows = []
    for i in range(bars):
        open_ = 65000.0 + rng.randrange(4000) / 10.0
        levels = [{"p": round(open_ - 20.0 + k * 0.5, 1), "b": rng.randrange(100000) / 1000.0,
                   "a": rng.randrange(100000) / 1000.0} for k in range(100)]
        rows.append({"t": first + i * 60, "o": open_, "h": open_ + 25.5, "l": open_ - 19.5, "c": open_ + 3.25,
                     "v": rng.randrange(1000000) / 1000.0, "delta": (rng.randrange(20000) - 10000) / 1000.0,
                     "trades": rng.randrange(5000), "levels": levels})
    doc = {"instrument": {"venue": "binance-usdm", "symbol": "BTCUSDT"}, "native_tick": 0.1,
           "display_tick": 0.5, "aggregation": 1, "source": "history", "bars": rows}
    return json.dumps(doc, separators=(",", ":")).encode()


class State:
    def __init__(self, history):
        self.lock = threading.Lock()
        self.history = history
        self.status = 200


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        state = self.server.state
        if url.path == "/_bench/size":
            return self.reply(200, str(len(state.history)).encode(), "text/plain")
        if url.path.startswith("/api/footprint"):
            with state.lock:
                status = state.status
            if status == 200:
                return self.reply(200, state.history)
            return self.reply(status, json.dumps({"error": "history unavailable"}).encode())
        self.reply(404, b'{"error":"no route"}')

    def do_POST(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if url.path == "/_bench/status":
            code = int(parse_qs(url.query).get("code", ["200"])[0])
            with self.server.state.lock:
                self.server.state.status = code
            return self.reply(200, b"{}")
        self.reply(404, b'{"error":"no route"}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bars", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(make_history(args.bars, args.seed))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
