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
scripts. The server itself (TLS, threads, writing answers) is
tests/support/python/https_server.py.
"""
import json
import os
import sys
import time
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "support", "python"))
import https_server  # noqa: E402

# Nothing the service answers is kept by the client.
NO_STORE = [("Cache-Control", "no-store")]


class State(https_server.StateFolder):
    def routes(self):
        return self.read_json("routes.json", [])

    def find_route(self, host, path):
        for route in self.routes():
            if route.get("path") == path and route.get("host") in (None, "", host):
                return route
        return None

    def append(self, name, record):
        record.setdefault("t", time.time())
        super().append(name, record)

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


class Handler(https_server.Handler):
    do_POST = https_server.Handler.do_GET
    do_HEAD = https_server.Handler.do_GET
    do_PUT = https_server.Handler.do_GET
    do_DELETE = https_server.Handler.do_GET
    do_OPTIONS = https_server.Handler.do_GET

    def logged(self):
        # The page helper's own traffic, many lines a second, stays out.
        return not (getattr(self, "path", "") or "").startswith("/__")

    def send_simple(self, status, body=b"", content_type="text/plain; charset=utf-8"):
        self.send_answer(https_server.Answer(status=status, content_type=content_type, body=body, headers=NO_STORE))

    def answer(self):
        state = self.server.state
        url = urlsplit(self.path)
        body = self.request_body()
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
            "headers": self.header_record(),
        })
        route = state.find_route(self.host(), url.path)
        if route is None:
            self.send_simple(404, b"not found\n")
            return
        self.serve(route)

    def serve(self, route):
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8") * int(route.get("repeat") or 1)
        outcome = self.send_answer(https_server.Answer(
            status=int(route.get("status") or 200),
            content_type=route.get("content_type") or "text/html; charset=utf-8",
            body=body,
            headers=NO_STORE + [(name, value) for name, value in route.get("headers") or []],
            delay=float(route.get("delay") or 0),
            drop_after=route.get("drop_after")))
        if outcome in ("aborted", "dropped"):
            self.server.state.append("requests.jsonl", {"event": outcome, "host": self.host(), "path": self.path})


if __name__ == "__main__":
    https_server.run(Handler, state_class=State, port=443, ready="ready")
