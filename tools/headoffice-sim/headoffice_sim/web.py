"""HTTP plumbing shared by the head-office simulator's routes: body reading (including
chunked uploads), JSON and error answers, and a small router."""
import json
import re
import urllib.parse
from http.server import BaseHTTPRequestHandler


class HTTPError(Exception):
    def __init__(self, status, error, message):
        super().__init__(message)
        self.status, self.error, self.message = status, error, message


class BodyReader:
    """Reads a request body of known length or in chunked transfer coding."""

    def __init__(self, rfile, headers):
        self.rfile = rfile
        self.chunked = "chunked" in (headers.get("Transfer-Encoding") or "").lower()
        self.left = 0 if self.chunked else int(headers.get("Content-Length") or 0)
        self.done = not self.chunked and self.left == 0

    def read(self, n):
        """Up to n bytes; b"" at the end of the body."""
        if self.done:
            return b""
        if self.chunked and self.left == 0:
            line = self.rfile.readline(1024)
            if not line:
                self.done = True
                return b""
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:  # trailers up to the blank line
                    t = self.rfile.readline(8192)
                    if t in (b"\r\n", b"\n", b""):
                        break
                self.done = True
                return b""
            self.left = size
        data = self.rfile.read1(min(n, self.left)) if hasattr(self.rfile, "read1") else self.rfile.read(min(n, self.left))
        if not data:
            self.done = True
            return b""
        self.left -= len(data)
        if self.left == 0:
            if self.chunked:
                self.rfile.readline(16)  # CRLF after the chunk
            else:
                self.done = True
        return data

    def read_exact(self, n):
        out = bytearray()
        while len(out) < n:
            part = self.read(n - len(out))
            if not part:
                break
            out += part
        return bytes(out)

    def read_all(self, limit):
        out = bytearray()
        while True:
            part = self.read(65536)
            if not part:
                return bytes(out)
            out += part
            if len(out) > limit:
                raise HTTPError(413, "too_large", f"request body over {limit} bytes")


class Router:
    def __init__(self):
        self.routes = []

    def add(self, method, pattern, handler):
        """pattern: a path with {name} for one segment and {name...} for the rest."""
        rx = "^"
        for seg in pattern.strip("/").split("/"):
            if seg.endswith("...}"):
                rx += "/(?P<%s>.+)" % seg[1:-4]
            elif seg.startswith("{"):
                rx += "/(?P<%s>[^/]+)" % seg[1:-1]
            else:
                rx += "/" + re.escape(seg)
        self.routes.append((method, re.compile(rx + "$"), handler))

    def match(self, method, path):
        """(handler, params) or raises HTTPError 404/405."""
        allowed = False
        for m, rx, handler in self.routes:
            found = rx.match(path)
            if not found:
                continue
            if m != method:
                allowed = True
                continue
            return handler, {k: urllib.parse.unquote(v) for k, v in found.groupdict().items()}
        if allowed:
            raise HTTPError(405, "method_not_allowed", f"{method} is not allowed on {path}")
        raise HTTPError(404, "not_found", f"no such route: {method} {path}")


class BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvane-headoffice-sim"

    def log_message(self, fmt, *args):
        if getattr(self.server, "verbose", False):
            print("request: " + (fmt % args), flush=True)

    def send_bytes(self, status, body=b"", ctype="application/json", headers=()):
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(body)
        self.status_sent = status

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value).encode("utf-8"))

    def send_error_json(self, status, error, message):
        self.send_json(status, {"error": error, "message": message})

    def send_text(self, status, text):
        self.send_bytes(status, (text + "\n").encode("utf-8"), "text/plain; charset=utf-8")
