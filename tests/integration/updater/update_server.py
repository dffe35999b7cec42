#!/usr/bin/python3
"""A small HTTPS update server for the updater's tests.

Listens on 127.0.0.1 on a port of its own choosing and prints "port N" once
it accepts. What it serves comes from routes.json in its state folder, read
at every request: {"/path": {"status", "content_type", "body" or
"body_file", "stall_after": bytes of body sent before it stops sending
(the connection stays open), "piece_size" and "piece_delay": the body sent
in pieces with a pause between them, "content_length": the length the
headers announce instead of the body's own, or null for none (the body then
ends with the connection), "headers": [[name, value], ...] sent besides
(a redirect's Location)}}. Every request is recorded in requests.jsonl as
{"path", "headers"}.

The server itself (TLS, threads, writing answers) is tests/support/python/https_server.py.
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "python"))
import https_server  # noqa: E402

NOT_FOUND = {"status": 404, "body": "not found\n", "content_type": "text/plain"}


class Handler(https_server.Handler):
    def answer(self):
        state = self.server.state
        state.append("requests.jsonl", {"path": self.path, "headers": self.header_record()})
        route = state.read_json("routes.json", {}).get(self.path.split("?")[0])
        if route is None:
            route = NOT_FOUND
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_answer(https_server.Answer(
            status=int(route.get("status", 200)),
            content_type=route.get("content_type", "application/octet-stream"),
            body=body,
            headers=[tuple(h) for h in route.get("headers", [])],
            length=route.get("content_length", https_server.BODY_LENGTH),
            piece_size=int(route.get("piece_size") or 0),
            piece_delay=float(route.get("piece_delay") or 0),
            stall_after=route.get("stall_after")))


if __name__ == "__main__":
    https_server.run(Handler, port=0, ready="port {port}")
