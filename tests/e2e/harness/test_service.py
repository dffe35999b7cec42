#!/usr/bin/python3
"""The stand-in for the Kestrova service in the end-to-end tests.

Serves HTTPS on 127.0.0.1 with a certificate of the test CA. A test tells it
what to serve through files in its state folder and reads what happened
there too:

  routes.json        [{host, path, status, content_type, headers, body,
                       body_file, repeat, delay, drop_after}], read at every
                     request
  scripts.jsonl      {id, script} lines that the test pages run, in order
  observations.jsonl what the pages post to /__observe, one record a line
  requests.jsonl     every other request, and what became of delayed or
                     broken answers ("aborted", "dropped")

Pages include /__harness.js, which posts their observations and runs the
scripts.
"""
import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()

    def path(self, name):
        return os.path.join(self.folder, name)

    def routes(self):
        try:
            with open(self.path("routes.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return []

    def find_route(self, host, path):
        for route in self.routes():
            if route.get("path") == path and route.get("host") in (None, "", host):
                return route
        return None

    def append(self, name, record):
        record.setdefault("t", time.time())
        line = json.dumps(record) + "\n"
        with self.lock, open(self.path(name), "a", encoding="utf-8") as f:
            f.write(line)

    def scripts(self):
        try:
            with open(self.path("scripts.jsonl"), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        found = []
        for line in text.split("\n")[:-1]:  # a last line without its newline is still being written
            try:
                found.append(json.loads(line))
            except ValueError:
                pass
        return found


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120

    def log_message(self, fmt, *args):
        path = getattr(self, "path", "") or ""
        if path.startswith("/__"):  # the page helper's own traffic, many lines a second
            return
        headers = getattr(self, "headers", None)
        host = headers.get("Host", "-") if headers else "-"
        sys.stderr.write("%.3f %s %s\n" % (time.time(), host, fmt % args))

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def do_GET(self):
        self.answer()

    do_POST = do_GET
    do_HEAD = do_GET
    do_PUT = do_GET
    do_DELETE = do_GET
    do_OPTIONS = do_GET

    def send_simple(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def answer(self):
        state = self.server.state
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/__observe":
            text = body.decode("utf-8", "replace")
            try:
                data = json.loads(text)
            except ValueError:
                data = text
            state.append("observations.jsonl", {"host": self.host(), "data": data})
            self.send_simple(204)
            return
        if url.path == "/__harness.js":
            with open(os.path.join(HERE, "page_harness.js"), "rb") as f:
                self.send_simple(200, f.read(), "text/javascript; charset=utf-8")
            return
        if url.path == "/__scripts/latest":
            scripts = state.scripts()
            latest = scripts[-1]["id"] if scripts else 0
            self.send_simple(200, json.dumps({"id": latest}).encode(), "application/json")
            return
        if url.path == "/__scripts":
            after = int(parse_qs(url.query).get("after", ["0"])[0])
            due = [s for s in state.scripts() if s["id"] > after]
            self.send_simple(200, json.dumps(due).encode(), "application/json")
            return

        state.append("requests.jsonl", {
            "method": self.command, "host": self.host(), "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        })
        route = state.find_route(self.host(), url.path)
        if route is None:
            self.send_simple(404, b"not found\n")
            return
        self.serve(route)

    def wait_unless_abandoned(self, seconds):
        """Waits; answers False when the client gave up on the request first."""
        end = time.time() + seconds
        while True:
            left = end - time.time()
            if left <= 0:
                return True
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.1))
            if not readable:
                continue
            try:
                data = self.connection.recv(1)
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                return False

    def serve(self, route):
        state = self.server.state
        delay = float(route.get("delay") or 0)
        if delay and not self.wait_unless_abandoned(delay):
            state.append("requests.jsonl", {"event": "aborted", "host": self.host(), "path": self.path})
            self.close_connection = True
            return
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8") * int(route.get("repeat") or 1)
        self.send_response(int(route.get("status") or 200))
        self.send_header("Content-Type", route.get("content_type") or "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in route.get("headers") or []:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        drop_after = route.get("drop_after")
        if drop_after is None:
            self.wfile.write(body)
            return
        # Part of the body, then the connection goes away without a TLS goodbye.
        self.wfile.write(body[:int(drop_after)])
        self.wfile.flush()
        time.sleep(0.2)
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        state.append("requests.jsonl", {"event": "dropped", "host": self.host(), "path": self.path})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, state, context):
        super().__init__(address, Handler)
        self.state = state
        self.context = context

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the request's own thread, so a slow
        # client never holds up the others.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    server = Server((args.address, args.port), State(args.state), context)
    print("ready", flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
