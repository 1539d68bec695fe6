"""The engine's loopback HTTP API."""
import json
import re
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import frames

BOUNDARY = "frame"
STREAM_FPS = 5


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # A restarted engine must get its port back while the old connections linger in
    # TIME_WAIT; a second live engine on the port is still refused.
    allow_reuse_address = True

    def __init__(self, port, engine):
        self.engine = engine
        super().__init__(("127.0.0.1", port), Handler)


def _int(query, name, default=0):
    try:
        return int(query.get(name, [default])[0])
    except (TypeError, ValueError):
        return default


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvane-engine-sim"

    def log_message(self, fmt, *args):
        if self.server.engine.s.log_requests:
            self.server.engine.log("request: " + (fmt % args))

    # --- answers -----------------------------------------------------------------------

    def _send(self, status, body=b"", ctype="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if status != 204 and self.command != "HEAD":
            self.wfile.write(body)

    def text(self, status, message, headers=()):
        self._send(status, (message + "\n").encode("utf-8"), headers=headers)

    def json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def body_json(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            value = json.loads(raw or b"null")
        except ValueError:
            return None
        return value

    # --- dispatch ----------------------------------------------------------------------

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PUT(self):
        self._dispatch("PUT")

    def _dispatch(self, method):
        engine = self.server.engine
        if engine.s.answer_delay:
            time.sleep(engine.s.answer_delay)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if len(parts) < 3 or parts[0] != "" or parts[1] != "api":
            # Read and drop any body so the connection stays usable.
            self.body_json()
            return self.text(404, "404 page not found")
        if not engine.authorised(self.headers.get("Authorization")):
            self.body_json()
            return self.text(401, "bad credentials", headers=[("WWW-Authenticate", 'Basic realm="corvane"')])
        segs = [urllib.parse.unquote(p) for p in parts[2:]]
        query = urllib.parse.parse_qs(url.query)
        for route_method, pattern, handler in ROUTES:
            if len(pattern) != len(segs):
                continue
            args = []
            for want, got in zip(pattern, segs):
                if want == "*":
                    args.append(got)
                elif want != got:
                    break
            else:
                if route_method != method:
                    continue
                return handler(self, query, *args)
        self.body_json()
        if any(len(p) == len(segs) and all(w in ("*", g) for w, g in zip(p, segs)) for _, p, _ in ROUTES):
            return self.text(405, "method not allowed")
        return self.text(404, "404 page not found")

    # --- routes ------------------------------------------------------------------------

    def health(self, query):
        self.json(200, self.server.engine.health())

    def stats(self, query):
        self.json(200, self.server.engine.stats())

    def embedding(self, query, ident):
        if not re.fullmatch(r"[0-9]+", ident) or int(ident) < 1:
            return self.text(404, f"no identity {ident}")
        self.json(200, self.server.engine.embedding(int(ident)))

    def cameras(self, query):
        self.json(200, self.server.engine.list_cameras())

    def add_camera(self, query):
        body = self.body_json()
        if not isinstance(body, dict):
            return self.text(400, "bad json")
        status, result = self.server.engine.add_camera(body)
        if isinstance(result, str):
            return self.text(status, result)
        self.json(status, result)

    def update_camera(self, query, cid):
        body = self.body_json()
        if not isinstance(body, dict):
            return self.text(400, "bad json")
        status, result = self.server.engine.update_camera(cid, body)
        if isinstance(result, str):
            return self.text(status, result)
        self.json(status, result)

    def remove_camera(self, query, cid):
        status, result = self.server.engine.remove_camera(cid)
        if isinstance(result, str):
            return self.text(status, result)
        self._send(204)

    def test_camera(self, query):
        body = self.body_json()
        if not isinstance(body, dict):
            return self.text(400, "bad json")
        self.json(200, self.server.engine.test_camera(body))

    def discover(self, query):
        self.json(200, self.server.engine.discover())

    def start_check(self, query, cid):
        body = self.body_json()
        seconds = body.get("seconds") if isinstance(body, dict) else None
        status, result = self.server.engine.start_check(cid, seconds)
        if isinstance(result, str):
            return self.text(status, result)
        self.json(status, result)

    def check_result(self, query, cid):
        state = self.server.engine.check_state(cid)
        if state is None:
            return self.text(404, f"no camera {cid}")
        self.json(200, state)

    def frame(self, query, cid):
        status, result = self.server.engine.frame(cid, _int(query, "width"), _int(query, "quality"))
        if isinstance(result, str):
            return self.text(status, result)
        self._send(200, result, "image/jpeg", headers=[("Cache-Control", "no-store")])

    def stream(self, query, cid):
        engine = self.server.engine
        width, quality = _int(query, "width"), _int(query, "quality")
        status, first = engine.frame(cid, width, quality)
        if isinstance(first, str):
            return self.text(status, first)
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", f"multipart/x-mixed-replace; boundary={BOUNDARY}")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        picture = first
        try:
            while True:
                self.wfile.write(f"--{BOUNDARY}\r\nContent-Type: image/jpeg\r\n"
                                 f"Content-Length: {len(picture)}\r\n\r\n".encode("ascii"))
                self.wfile.write(picture)
                self.wfile.write(b"\r\n")
                self.wfile.flush()
                if engine.stop.wait(1 / STREAM_FPS):
                    return
                status, picture = engine.frame(cid, width, quality)
                if status != 200:
                    return
        except OSError:
            return


def _listing(what):
    def handler(self, query):
        limit = _int(query, "limit", 50)
        limit = 50 if limit <= 0 else min(limit, 1000)
        self.json(200, self.server.engine.recent(what, limit))
    return handler


ROUTES = [
    ("GET", ("health",), Handler.health),
    ("GET", ("stats",), Handler.stats),
    ("GET", ("events",), _listing("events")),
    ("GET", ("identities",), _listing("identities")),
    ("GET", ("sightings",), _listing("sightings")),
    ("GET", ("identities", "*", "embedding"), Handler.embedding),
    ("GET", ("cameras",), Handler.cameras),
    ("POST", ("cameras",), Handler.add_camera),
    # Fixed names come before the camera-id patterns they would otherwise match.
    ("POST", ("cameras", "test"), Handler.test_camera),
    ("GET", ("cameras", "discover"), Handler.discover),
    ("PATCH", ("cameras", "*"), Handler.update_camera),
    ("DELETE", ("cameras", "*"), Handler.remove_camera),
    ("POST", ("cameras", "*", "commission"), Handler.start_check),
    ("GET", ("cameras", "*", "commission"), Handler.check_result),
    ("GET", ("cameras", "*", "frame.jpg"), Handler.frame),
    ("GET", ("cameras", "*", "stream.mjpeg"), Handler.stream),
]
