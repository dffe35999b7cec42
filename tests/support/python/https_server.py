"""HTTPS on loopback for the tests' stand-in servers (the end-to-end test
service, the updater's update server).

A server script subclasses Handler, answers each request in its answer()
with send_answer(), and calls run() from its main. What is common lives here:

  - the command line: --state FOLDER --cert PEM --key PEM [--address A]
    [--port N]; the test and its server talk through files in FOLDER
    (StateFolder);
  - the accept loop, one thread per connection, the TLS handshake on that
    thread (a slow client holds up no other), HTTP/1.1 requests one after
    another on a connection, and errors of a connection kept to it;
  - answers: whole, in pieces with pauses, after a delay that notices a
    client giving up, or cut short (stalled with the connection kept open,
    or dropped without a TLS goodbye);
  - one line on standard output once the server accepts ("ready", or
    "port N" for a port of its own choosing). The test stops the server
    with a signal (SIGTERM).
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
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Answer.length: announce the body's own length.
BODY_LENGTH = "body"


class StateFolder:
    """The folder a test and its server share: JSON files the test writes
    (replaced whole), JSON-lines files the server appends to, one whole line
    per write."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()

    def path(self, name):
        return os.path.join(self.folder, name)

    def read_json(self, name, missing):
        try:
            with open(self.path(name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return missing

    def append(self, name, record):
        line = json.dumps(record) + "\n"
        with self.lock, open(self.path(name), "a", encoding="utf-8") as f:
            f.write(line)


@dataclass
class Answer:
    status: int = 200
    content_type: str = "application/octet-stream"
    body: bytes = b""
    headers: list = field(default_factory=list)  # (name, value) after Content-Type and the length
    # The Content-Length the headers announce: the body's own unless set;
    # None announces none, and the body then ends with the connection.
    length: object = BODY_LENGTH
    delay: float = 0  # seconds before the answer starts
    piece_size: int = 0  # the body in pieces of this many bytes ...
    piece_delay: float = 0  # ... with this pause between two pieces
    stall_after: int = None  # bytes of body sent, then nothing until the client leaves
    drop_after: int = None  # bytes of body sent, then the connection goes away


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120  # a connection silent for this long is closed

    def do_GET(self):
        self.answer()

    def answer(self):
        raise NotImplementedError

    def logged(self):
        """Whether this request goes to the log (standard error)."""
        return True

    def log_message(self, fmt, *args):
        if not self.logged():
            return
        headers = getattr(self, "headers", None)
        host = headers.get("Host", "-") if headers else "-"
        sys.stderr.write("%.3f %s %s\n" % (time.time(), host, fmt % args))

    def host(self):
        return (self.headers.get("Host") or "").split(":")[0].lower()

    def header_record(self):
        """The request's headers as a JSON object, names in lower case."""
        return {k.lower(): v for k, v in self.headers.items()}

    def request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_answer(self, answer):
        """Sends `answer`; says what became of it: "sent", "aborted" (the
        client gave up during the delay; nothing was sent) or "dropped"."""
        if answer.delay and not self.wait_unless_abandoned(answer.delay):
            self.close_connection = True
            return "aborted"
        body = answer.body
        self.send_response(int(answer.status))
        self.send_header("Content-Type", answer.content_type)
        length = len(body) if answer.length == BODY_LENGTH else answer.length
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        for name, value in answer.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return "sent"
        if answer.stall_after is not None:
            self.write(body[:int(answer.stall_after)])
            self.hold_until_client_leaves()
            return "sent"
        if answer.drop_after is not None:
            self.write(body[:int(answer.drop_after)])
            time.sleep(0.2)
            self.drop()
            return "dropped"
        size = int(answer.piece_size or len(body) or 1)
        for start in range(0, len(body), size):
            self.write(body[start:start + size])
            if answer.piece_delay and start + size < len(body):
                time.sleep(answer.piece_delay)
        return "sent"

    def write(self, data):
        self.wfile.write(data)
        self.wfile.flush()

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

    def hold_until_client_leaves(self):
        self.connection.settimeout(None)
        try:
            while self.connection.recv(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def drop(self):
        """Ends the connection without a TLS goodbye."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    handshake_timeout = 30

    def __init__(self, address, handler, context, state):
        super().__init__(address, handler)
        self.context = context
        self.state = state

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the connection's own thread, so a slow
        # client never holds up the others.
        request.settimeout(self.handshake_timeout)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def run(handler, state_class=StateFolder, port=0, ready="ready"):
    """Serves with `handler` until signalled. `port` is the default of
    --port (0: one the system picks); `ready` is the line printed once the
    server accepts, with {port} replaced by the port it listens on."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=port)
    args = parser.parse_args()
    server = Server((args.address, args.port), handler, tls_context(args.cert, args.key),
                    state_class(args.state))
    print(ready.format(port=server.server_address[1]), flush=True)
    server.serve_forever(poll_interval=0.2)
