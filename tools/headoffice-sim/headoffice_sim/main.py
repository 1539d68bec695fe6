"""Starts the head-office simulator."""
import argparse
import os
import signal
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import ThreadingHTTPServer

from . import agent_api, sim_api, user_api
from .mqtt_feed import Feed
from .state import State
from .web import BaseHandler, HTTPError, Router


def build_router():
    router = Router()
    agent_api.register(router)
    user_api.register(router)
    sim_api.register(router)
    return router


class Handler(BaseHandler):
    def base_url(self):
        scheme = "https" if self.server.tls else "http"
        host = self.headers.get("Host") or f"127.0.0.1:{self.server.server_address[1]}"
        return f"{scheme}://{host}"

    @property
    def state(self):
        return self.server.state

    def date_time_string(self, timestamp=None):
        # A head office whose clock is off by the configured offset, for clock checks.
        if timestamp is None:
            timestamp = time.time()
        return super().date_time_string(timestamp + self.state.config.get("date_offset_seconds", 0.0))

    def read_body(self, limit):
        if getattr(self, "_body", None) is None:
            from .web import BodyReader
            self._body = BodyReader(self.rfile, self.headers).read_all(limit)
        return self._body

    def _dispatch(self, method):
        self._body = None
        self.auth = "none"
        self.status_sent = 0
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        inspecting = path.startswith("/_sim/")
        started = time.time()
        try:
            forced = None if inspecting else self.state.forced_error(method, urllib.parse.unquote(path))
            if forced:
                self.close_connection = True
                if forced.get("text") is not None:
                    self.send_text(forced["status"], forced["text"])
                else:
                    self.send_error_json(forced["status"], forced["error"], forced["message"])
                return
            handler, params = self.server.router.match(method, path)
            handler(self, params, query)
        except HTTPError as err:
            if not self.status_sent:
                self.close_connection = self._body is None
                self.send_error_json(err.status, err.error, err.message)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception as err:  # a simulator bug: answer it, and show it in the log
            traceback.print_exc()
            if not self.status_sent:
                self.close_connection = True
                self.send_error_json(500, "internal", f"simulator error: {err}")
        finally:
            if not inspecting:
                self.state.log_request({"method": method, "path": path, "query": url.query,
                                        "status": self.status_sent, "auth": self.auth,
                                        "at": started, "seconds": round(time.time() - started, 3)})

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_DELETE(self):
        self._dispatch("DELETE")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, state, tls_context=None, verbose=False):
        super().__init__(("127.0.0.1", port), Handler)
        self.state = state
        self.router = build_router()
        self.tls = tls_context is not None
        self.verbose = verbose
        if tls_context is not None:
            self.socket = tls_context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def finish_request(self, request, client_address):
        if self.tls:
            try:
                request.settimeout(10)
                request.do_handshake()
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.server_address[1]}"


def parse_args(argv):
    env = os.environ.get
    ap = argparse.ArgumentParser(prog="headoffice-sim", description="Simulated Corvane head office")
    ap.add_argument("--port", type=int, default=int(env("CORVANE_HO_PORT", "0") or 0),
                    help="port on 127.0.0.1; 0 picks a free one (env CORVANE_HO_PORT)")
    ap.add_argument("--tls-cert", default=env("CORVANE_HO_TLS_CERT", ""), help="PEM certificate: serve HTTPS")
    ap.add_argument("--tls-key", default=env("CORVANE_HO_TLS_KEY", ""), help="PEM private key for --tls-cert")
    ap.add_argument("--mqtt-url", default=env("CORVANE_HO_MQTT_URL"), help="broker URL handed out at enrolment")
    ap.add_argument("--mqtt-username", default=env("CORVANE_HO_MQTT_USERNAME"))
    ap.add_argument("--mqtt-password", default=env("CORVANE_HO_MQTT_PASSWORD"))
    ap.add_argument("--mqtt-ca-file", default=env("CORVANE_HO_MQTT_CA_FILE", ""),
                    help="PEM file whose text is handed out as ca_cert")
    ap.add_argument("--mqtt-subscribe", action="store_true",
                    default=env("CORVANE_HO_MQTT_SUBSCRIBE", "") not in ("", "0"),
                    help="subscribe to cv/# and take in the visits and heartbeats published there")
    ap.add_argument("--mqtt-sub-url", default=env("CORVANE_HO_MQTT_SUB_URL", ""),
                    help="broker URL to subscribe at (default: --mqtt-url)")
    ap.add_argument("--mqtt-sub-username", default=env("CORVANE_HO_MQTT_SUB_USERNAME"),
                    help="user for the subscription (default: --mqtt-username)")
    ap.add_argument("--mqtt-sub-password", default=env("CORVANE_HO_MQTT_SUB_PASSWORD"),
                    help="password for the subscription (default: --mqtt-password)")
    ap.add_argument("--token-ttl", type=float, default=float(env("CORVANE_HO_TOKEN_TTL", "3600") or 3600),
                    help="seconds an access token lasts")
    ap.add_argument("--user-email", default=env("CORVANE_HO_USER_EMAIL", "manager@example.com"))
    ap.add_argument("--user-password", default=env("CORVANE_HO_USER_PASSWORD", "corvane"))
    ap.add_argument("--no-seed", action="store_true", default=env("CORVANE_HO_NO_SEED", "") not in ("", "0"),
                    help="start without the demo customers and visits")
    ap.add_argument("--no-images", action="store_true", help="answer 501 to image uploads")
    ap.add_argument("--no-upload-url", action="store_true", help="answer 501 to upload-url only")
    ap.add_argument("--url-file", default=env("CORVANE_HO_URL_FILE", ""),
                    help="write the base URL to this file once listening")
    ap.add_argument("--verbose", action="store_true", help="log every request")
    return ap.parse_args(argv)


_output = threading.Lock()


def say(line):
    # Whole lines, one write each: the MQTT feed logs from its own thread into the same output,
    # and print's text and newline are two writes another thread can come between.
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    ca = ""
    if args.mqtt_ca_file:
        with open(args.mqtt_ca_file, "r", encoding="utf-8") as f:
            ca = f.read()
    broker = {"mqtt_url": args.mqtt_url, "mqtt_username": args.mqtt_username,
              "mqtt_password": args.mqtt_password, "ca_cert": ca or None}
    state = State(broker=broker, token_ttl=args.token_ttl, seed=not args.no_seed,
                  user_email=args.user_email, user_password=args.user_password)
    if args.no_images:
        state.features["images"] = False
    if args.no_upload_url:
        state.features["upload_url"] = False
    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.tls_cert, args.tls_key or None)
    server = Server(args.port, state, ctx, args.verbose)
    server.feed = None
    if args.mqtt_subscribe:
        b = state.broker
        server.feed = Feed(state, args.mqtt_sub_url or b["mqtt_url"],
                           b["mqtt_username"] if args.mqtt_sub_username is None else args.mqtt_sub_username,
                           b["mqtt_password"] if args.mqtt_sub_password is None else args.mqtt_sub_password,
                           ca, log=say)
        server.feed.start()

    def stop(signum, frame):
        state.stop.set()
        with state.changed:
            state.changed.notify_all()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.url_file:
        tmp = args.url_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(server.url + "\n")
        os.replace(tmp, args.url_file)
    say(f"headoffice-sim listening on {server.url}")
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        state.stop.set()
        if server.feed:
            server.feed.close()
        server.server_close()
    say("headoffice-sim stopped")
    return 0
