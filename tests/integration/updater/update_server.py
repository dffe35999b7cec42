#!/usr/bin/python3
"""A small HTTPS update server for the updater's tests.

Listens on 127.0.0.1 on a port of its own choosing and prints "port N" once
it accepts. What it serves comes from routes.json in its state folder, read
at every request: {"/path": {"status", "content_type", "body" or
"body_file", "stall_after": bytes of body sent before it stops sending
(the connection stays open), "piece_size" and "piece_delay": the body sent
in pieces with a pause between them, "content_length": the length the
headers announce instead of the body's own, or null for none (the body then
ends with the connection)}}. Every request is recorded in
requests.jsonl as {"path", "headers"}.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%.3f %s\n" % (time.time(), fmt % args))

    def do_GET(self):
        state = self.server.state_dir
        with self.server.lock, open(os.path.join(state, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            with open(os.path.join(state, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "not found\n", "content_type": "text/plain"}
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(int(route.get("status", 200)))
        self.send_header("Content-Type", route.get("content_type", "application/octet-stream"))
        announced = route.get("content_length", len(body))
        if announced is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(announced))
        self.end_headers()
        stall_after = route.get("stall_after")
        if stall_after is not None:
            self.wfile.write(body[:int(stall_after)])
            self.wfile.flush()
            # Stop sending, keep the connection, until the client gives up.
            self.connection.settimeout(None)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        size = int(route.get("piece_size") or len(body) or 1)
        delay = float(route.get("piece_delay") or 0)
        for start in range(0, len(body), size):
            self.wfile.write(body[start:start + size])
            self.wfile.flush()
            if delay and start + size < len(body):
                time.sleep(delay)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state_dir, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.state_dir = state_dir
        self.context = context
        self.lock = threading.Lock()

    def finish_request(self, request, client_address):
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
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(args.state, context)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
