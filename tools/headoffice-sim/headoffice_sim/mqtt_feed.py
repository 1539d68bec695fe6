"""Head office's side of the broker: a small MQTT 3.1.1 subscriber that takes the shop PCs'
visits and heartbeats into the simulator's state."""
import json
import secrets
import socket
import ssl
import struct
import threading
import time
import urllib.parse

KEEPALIVE = 30


def _varint(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(s):
    b = s.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def _packet(kind, flags, body):
    return bytes([(kind << 4) | flags]) + _varint(len(body)) + body


class Feed:
    def __init__(self, state, url, username="", password="", ca_text="", log=print):
        self.state, self.url, self.username, self.password = state, url, username or "", password or ""
        self.ca_text, self.log = ca_text, log
        self.connected = False
        self.messages = 0
        self.sock = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def close(self):
        with self.lock:
            if self.sock is not None:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.thread.join(timeout=5)

    # --- connection ------------------------------------------------------------------------

    def _connect(self):
        u = urllib.parse.urlsplit(self.url)
        tls = u.scheme in ("tls", "ssl", "mqtts")
        sock = socket.create_connection((u.hostname, u.port or (8883 if tls else 1883)), timeout=10)
        if tls:
            ctx = ssl.create_default_context(cadata=self.ca_text or None)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            sock = ctx.wrap_socket(sock, server_hostname=u.hostname)
        flags = 0x02 | (0x80 if self.username else 0) | (0x40 if self.password else 0)
        body = _text("MQTT") + bytes([4, flags]) + struct.pack(">H", KEEPALIVE)
        body += _text("headoffice-sim-" + secrets.token_hex(4))
        if self.username:
            body += _text(self.username)
        if self.password:
            body += _text(self.password)
        sock.sendall(_packet(1, 0, body))
        kind, data = self._read(sock)
        if kind >> 4 != 2 or len(data) < 2 or data[1] != 0:
            raise OSError(f"broker refused the connection (code {data[1] if len(data) > 1 else '?'})")
        sock.sendall(_packet(8, 2, struct.pack(">H", 1) + _text("cv/#") + bytes([1])))
        return sock

    @staticmethod
    def _exact(sock, n):
        out = bytearray()
        while len(out) < n:
            part = sock.recv(n - len(out))
            if not part:
                raise OSError("broker closed the connection")
            out += part
        return bytes(out)

    def _read(self, sock):
        first = self._exact(sock, 1)[0]
        length, shift = 0, 0
        while True:
            byte = self._exact(sock, 1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return first, self._exact(sock, length) if length else b""

    def _run(self):
        pause = 1.0
        while not self.state.stop.is_set():
            try:
                sock = self._connect()
            except (OSError, ssl.SSLError, ValueError) as err:
                self.log(f"mqtt feed: {self.url}: {err}")
                if self.state.stop.wait(pause):
                    return
                pause = min(pause * 2, 10.0)
                continue
            pause = 1.0
            with self.lock:
                self.sock = sock
            self.connected = True
            self.log(f"mqtt feed: subscribed to cv/# at {self.url}")
            try:
                self._serve(sock)
            except (OSError, ssl.SSLError, ValueError) as err:
                if not self.state.stop.is_set():
                    self.log(f"mqtt feed: {err}")
            finally:
                self.connected = False
                with self.lock:
                    self.sock = None
                sock.close()

    def _serve(self, sock):
        sock.settimeout(KEEPALIVE / 2)
        while not self.state.stop.is_set():
            try:
                first, data = self._read(sock)
            except socket.timeout:
                sock.sendall(_packet(12, 0, b""))  # PINGREQ keeps the session alive
                continue
            if first >> 4 != 3:
                continue
            qos = (first >> 1) & 3
            (n,) = struct.unpack(">H", data[:2])
            topic = data[2:2 + n].decode("utf-8", "replace")
            rest = data[2 + n:]
            if qos:
                packet_id, rest = rest[:2], rest[2:]
                sock.sendall(_packet(4, 0, packet_id))
            self.take(topic, rest)

    # --- messages --------------------------------------------------------------------------

    def take(self, topic, payload):
        """cv/<client>.<site>/visit and /heartbeat; anything else is ignored."""
        parts = topic.split("/")
        if len(parts) != 3 or parts[0] != "cv" or "." not in parts[1]:
            return
        client, site = parts[1].split(".", 1)
        try:
            body = json.loads(payload)
        except ValueError:
            self.log(f"mqtt feed: {topic}: not JSON")
            return
        if not isinstance(body, dict):
            return
        self.messages += 1
        st = self.state
        with st.lock:
            if site not in st.sites:
                st.add_site(site, site, client)
            if parts[2] == "visit":
                st.ingest_visit(site, body)
            elif parts[2] == "heartbeat":
                entry = st.sites[site]
                for k in ("agent_version", "recognition_model", "queued", "dropped", "fraction_below_gate"):
                    if k in body:
                        entry[k] = body[k]
                st.agent_seen[site] = time.time()
                st.heartbeats.append({"site": site, "at": time.time(), "body": body})
                del st.heartbeats[:-1000]

