#!/usr/bin/env python3
"""Stand-in collector for VantleHelper.

The real collector is a separate program; this one keeps its launch contract so the
helper can be built, run and tested on its own. With --serve it answers HTTP on
VANTLE_HOST:VANTLE_PORT:

  GET /health  {"feed_items": N, "usage": [{"id": ..., "remaining": ...}, ...], "zip": ...}
  GET /feed    the stand-in feed items

It reads the weather ZIP code from VANTLE_ROOT/weather.json on every request and prints
one line per request. SIGTERM keeps its default action, so the helper sees it end by 15.
"""

import argparse
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FEED = [
    {"title": "Local weather", "kind": "weather"},
    {"title": "Headlines", "kind": "news"},
    {"title": "Calendar", "kind": "calendar"},
]

USAGE = [
    {"id": "grok", "remaining": "82%"},
    {"id": "claude", "remaining": "64%"},
    {"id": "chatgpt", "remaining": "91%"},
]


def weather_zip(root):
    try:
        with open(os.path.join(root, "weather.json"), encoding="utf-8") as handle:
            value = json.load(handle).get("zip", "")
    except (OSError, ValueError, AttributeError):
        return ""
    return value if isinstance(value, str) else ""


def say(text):
    try:
        print(text, flush=True)
    except OSError:
        # Nobody reads our output any more (the helper quit and left us serving):
        # keep answering the TV all the same.
        pass


class Handler(BaseHTTPRequestHandler):
    server_version = "VantleCollector/0"

    def do_GET(self):
        root = self.server.root
        if self.path == "/health":
            body = {"feed_items": len(FEED), "usage": USAGE, "zip": weather_zip(root)}
        elif self.path == "/feed":
            body = {"items": FEED, "zip": weather_zip(root)}
        else:
            self.send_error(404)
            return
        payload = json.dumps(body).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, fmt, *args):
        say("%s %s" % (self.address_string(), fmt % args))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", action="store_true", help="serve HTTP until terminated")
    options = parser.parse_args()
    if not options.serve:
        parser.print_help()
        return 0
    host = os.environ.get("VANTLE_HOST", "127.0.0.1")
    port = int(os.environ.get("VANTLE_PORT", "7421"))
    root = os.environ.get("VANTLE_ROOT", os.getcwd())
    server = ThreadingHTTPServer((host, port), Handler)
    server.root = root
    say("collector serving on %s:%d, data in %s" % (host, port, root))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
