"""The engine simulator, run as a real process and spoken to over real sockets."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = sys.executable
WHEELS = "/usr/share/python-wheels"


def slurp(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def jpeg_size(data):
    """(width, height) from a baseline JPEG's frame header; fails on anything else."""
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "not a complete JPEG"
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker == 0xC0:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")


class Engine:
    """One `python -m corvane run` process with its own data folder."""

    def __init__(self, data_dir, env=None, args=("run",)):
        self.data_dir = data_dir
        full = dict(os.environ, PYTHONPATH=SIM_DIR, CORVANE_DATA_DIR=data_dir, CORVANE_SIM_PORT="0",
                    CORVANE_SIM_VISIT_SECONDS="off")
        full.pop("CORVANE_WEBHOOK_URL", None)
        full.update(env or {})
        self.proc = subprocess.Popen([PYTHON, "-m", "corvane", *args], env=full, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines, self.errors = [], []
        self.base = None
        self.ready = threading.Event()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True).start()

    def _read(self, stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))
            m = re.search(r"listening on (http://\S+)", line)
            if m:
                self.base = m.group(1)
                self.ready.set()

    def wait_ready(self):
        deadline = time.time() + 30
        while not self.ready.wait(0.1):
            if self.proc.poll() is not None or time.time() > deadline:
                raise AssertionError(f"engine did not start: {self.lines} {self.errors}")
        self.user, self.password = self.credentials()
        return self

    def credentials(self):
        user = password = ""
        with open(os.path.join(self.data_dir, "data", "api_credentials.txt"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "username":
                    user = value
                elif key == "password":
                    password = value
        return user, password

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        time.sleep(0.05)
        return code

    def call(self, method, path, body=None, auth=True, user=None, password=None, timeout=10):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if auth:
            token = f"{user or self.user}:{password if password is not None else self.password}"
            req.add_header("Authorization", "Basic " + base64.b64encode(token.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return resp.status, resp.headers, resp.read()
        except urllib.error.HTTPError as err:
            return err.code, err.headers, err.read()

    def json(self, method, path, body=None):
        status, _, raw = self.call(method, path, body)
        return status, (json.loads(raw) if raw and raw[:1] in b"[{" else raw.decode())


class EngineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="engine-sim-test-")
        self.engines = []

    def tearDown(self):
        for e in self.engines:
            if e.proc.poll() is None:
                e.proc.kill()
            e.proc.wait()
            e.proc.stdout.close()
            e.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, env=None, data_dir=None, wait=True):
        e = Engine(data_dir or self.tmp, env)
        self.engines.append(e)
        return e.wait_ready() if wait else e

    def wait_for(self, what, check, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}")


class CredentialsAndLifecycle(EngineTest):
    def test_credentials_file_is_written_once_and_guards_every_route(self):
        e = self.start()
        self.assertEqual(e.user, "corvane")
        self.assertGreaterEqual(len(e.password), 16)
        mode = os.stat(os.path.join(self.tmp, "data", "api_credentials.txt")).st_mode & 0o777
        self.assertEqual(mode, 0o600)
        for name, kwargs, want in [
            ("no credentials", {"auth": False}, 401),
            ("wrong password", {"password": "nope"}, 401),
            ("wrong user", {"user": "admin"}, 401),
            ("right credentials", {}, 200),
        ]:
            with self.subTest(name):
                status, headers, body = e.call("GET", "/api/health", **kwargs)
                self.assertEqual(status, want)
                if want == 401:
                    self.assertEqual(body, b"bad credentials\n")
                    self.assertIn("Basic", headers.get("WWW-Authenticate", ""))
        status, _, _ = e.call("GET", "/not-api")
        self.assertEqual(status, 404)
        self.assertEqual(e.stop(), 0)
        self.assertIn("engine-sim stopped", e.lines)

        again = self.start()
        self.assertEqual((again.user, again.password), (e.user, e.password))

    def test_reject_switch_answers_401_until_the_credentials_file_changes(self):
        e = self.start({"CORVANE_SIM_REJECT_AUTH": "1"})
        self.assertEqual(e.call("GET", "/api/health")[0], 401)
        self.assertEqual(e.call("GET", "/api/health")[0], 401)
        path = os.path.join(self.tmp, "data", "api_credentials.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("username = shop\npassword: s3cret value\n")
        self.assertEqual(e.call("GET", "/api/health", user="shop", password="s3cret value")[0], 200)
        self.assertEqual(e.call("GET", "/api/health")[0], 401)

    def test_exit_switch_prints_the_last_line_and_exits(self):
        pidfile = os.path.join(self.tmp, "child.pid")
        e = self.start({"CORVANE_SIM_EXIT_LINE": "Traceback (most recent call last):\\n"
                                                 "ModuleNotFoundError: No module named 'numpy'",
                        "CORVANE_SIM_CHILD_PIDFILE": pidfile}, wait=False)
        self.assertEqual(e.proc.wait(timeout=20), 1)
        time.sleep(0.1)
        self.assertEqual(e.errors[-1], "ModuleNotFoundError: No module named 'numpy'")
        self.assertEqual(e.errors[0], "Traceback (most recent call last):")
        # The child the engine started outlives it: only confinement would end it.
        child = int(slurp(pidfile))
        try:
            os.kill(child, 0)
        finally:
            os.kill(child, signal.SIGKILL)

    def test_exit_code_switch(self):
        e = self.start({"CORVANE_SIM_EXIT_LINE": "engine exited", "CORVANE_SIM_EXIT_CODE": "3"}, wait=False)
        self.assertEqual(e.proc.wait(timeout=20), 3)

    def test_child_switch_starts_a_child_that_lives_while_the_engine_runs(self):
        for detach in ("0", "1"):
            with self.subTest(detach=detach):
                pidfile = os.path.join(self.tmp, f"child-{detach}.pid")
                e = self.start({"CORVANE_SIM_CHILD_PIDFILE": pidfile, "CORVANE_SIM_CHILD_DETACH": detach},
                               data_dir=os.path.join(self.tmp, detach))
                child = int(slurp(pidfile))
                try:
                    os.kill(child, 0)
                    same_group = os.getpgid(child) == os.getpgid(e.proc.pid)
                    self.assertEqual(same_group, detach == "0")
                finally:
                    os.kill(child, signal.SIGKILL)
                self.assertEqual(e.stop(), 0)

    def test_answer_delay_switch_holds_each_answer(self):
        e = self.start({"CORVANE_SIM_ANSWER_DELAY": "3"})
        with self.assertRaises((socket.timeout, TimeoutError, urllib.error.URLError)):
            e.call("GET", "/api/health", timeout=0.5)
        self.assertEqual(e.call("GET", "/api/health", timeout=10)[0], 200)

    def test_start_download_switch_reports_progress_before_listening(self):
        e = self.start({"CORVANE_SIM_START_DOWNLOAD": "0.5"})
        listening = next(i for i, l in enumerate(e.lines) if "listening on" in l)
        progress = [l for l in e.lines[:listening] if l.startswith("download: ")]
        self.assertEqual(progress[0], "download: recognition model 0%")
        self.assertEqual(progress[-1], "download: recognition model 100%")

    def test_port_in_use_ends_the_engine_with_the_system_message(self):
        first = self.start()
        port = first.base.rsplit(":", 1)[1]
        second = self.start({"CORVANE_SIM_PORT": port}, data_dir=os.path.join(self.tmp, "second"), wait=False)
        self.assertNotEqual(second.proc.wait(timeout=20), 0)
        time.sleep(0.1)
        self.assertIn("address already in use", "\n".join(second.errors).lower())

    def test_a_restarted_engine_gets_its_port_back(self):
        import http.client
        first = self.start()
        port = first.base.rsplit(":", 1)[1]
        # A connection the engine closes on its way out leaves the port in TIME_WAIT.
        conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
        conn.request("GET", "/api/health")
        conn.getresponse().read()
        self.assertEqual(first.stop(), 0)
        conn.close()
        again = self.start({"CORVANE_SIM_PORT": port})
        self.assertEqual(again.call("GET", "/api/health")[0], 200)

    def test_setup_models_prints_progress_to_100_and_exits_0(self):
        out = subprocess.run([PYTHON, "-m", "corvane", "setup-models"], capture_output=True, text=True,
                             timeout=60, env=dict(os.environ, PYTHONPATH=SIM_DIR, CORVANE_DATA_DIR=self.tmp))
        self.assertEqual(out.returncode, 0, out.stderr)
        seen = {}
        for line in out.stdout.splitlines():
            m = re.search(r"download: (.+?) (\d{1,3})%", line)
            if m:
                self.assertGreaterEqual(int(m.group(2)), seen.get(m.group(1), -1))
                seen[m.group(1)] = int(m.group(2))
        self.assertTrue(seen)
        self.assertEqual(set(seen.values()), {100})

    def test_unknown_command_is_refused(self):
        out = subprocess.run([PYTHON, "-m", "corvane", "serve"], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=SIM_DIR))
        self.assertEqual(out.returncode, 2)
        self.assertIn("usage", out.stderr)


class Cameras(EngineTest):
    def test_health_and_statistics_records(self):
        e = self.start()
        e.json("POST", "/api/cameras", {"id": "door", "host": "10.0.0.5"})
        e.json("POST", "/api/cameras", {"id": "back", "host": "unreachable.lan"})
        status, health = e.json("GET", "/api/health")
        self.assertEqual(status, 200)
        self.assertEqual(health["status"], "ok")
        self.assertTrue(health["recognition_model"])
        self.assertEqual(health["cameras"], {"door": True, "back": False})
        self.assertFalse(health["paths"]["frozen"])
        self.assertEqual(health["paths"]["state_root"], self.tmp)
        for key in ("install_root", "config", "data_dir", "models_dir"):
            self.assertIsInstance(health["paths"][key], str)
        status, stats = e.json("GET", "/api/stats")
        self.assertEqual(status, 200)
        self.assertEqual([c["camera_id"] for c in stats["cameras"]], ["door", "back"])
        for cam in stats["cameras"]:
            best = cam["pipeline"]["best_quality"]
            self.assertIsInstance(best["n"], int)
            self.assertIsInstance(best["fraction_below_gate"], (int, float))
        self.assertEqual(set(stats["gallery"]), {"identities", "sightings"})

    def test_add_change_remove_and_keep_in_cameras_json(self):
        e = self.start()
        self.assertEqual(e.json("GET", "/api/cameras"), (200, []))
        status, cam = e.json("POST", "/api/cameras", {"id": "front door/1", "host": "10.0.0.5", "port": 554,
                                                      "path": "/stream1", "username": "admin", "password": "pw"})
        self.assertEqual(status, 201)
        self.assertTrue(cam["connected"])
        self.assertNotIn("password", cam)
        self.assertTrue(cam["has_password"])
        status, text = e.json("POST", "/api/cameras", {"id": "front door/1", "host": "x"})
        self.assertEqual((status, text), (409, "camera front door/1 already exists\n"))
        self.assertEqual(e.json("POST", "/api/cameras", {"host": "x"})[0], 400)
        escaped = "/api/cameras/front%20door%2F1"
        status, cam = e.json("PATCH", escaped, {"id": "", "label": "Front", "max_width": 1280, "connected": False})
        self.assertEqual(status, 200)
        self.assertEqual((cam["label"], cam["host"], cam["has_password"], cam["connected"]),
                         ("Front", "10.0.0.5", True, True))
        self.assertEqual(e.json("PATCH", "/api/cameras/ghost", {"label": "x"})[0], 404)
        with open(os.path.join(self.tmp, "data", "cameras.json"), encoding="utf-8") as f:
            stored = json.load(f)
        self.assertEqual(stored[0]["id"], "front door/1")
        self.assertEqual(stored[0]["password"], "pw")
        self.assertEqual(stored[0]["max_width"], 1280)
        e.stop()

        e = self.start()
        self.assertEqual([c["id"] for c in e.json("GET", "/api/cameras")[1]], ["front door/1"])
        self.assertEqual(e.call("DELETE", escaped)[0], 204)
        self.assertEqual(e.json("DELETE", escaped), (404, "no camera front door/1\n"))
        self.assertEqual(e.json("GET", "/api/cameras"), (200, []))
        self.assertEqual(e.call("PUT", "/api/cameras")[0], 405)

    def test_connection_rule_and_camera_tests(self):
        e = self.start()
        cases = [
            ("plain host", {"host": "192.168.1.20"}, True, None),
            ("unreachable host", {"host": "unreachable-cam.lan"}, False, "timed out"),
            ("refusing host", {"host": "refused.lan"}, False, "Connection refused"),
            ("host without frames", {"host": "noframe.lan"}, False, "no frame"),
            ("wrong password", {"host": "192.168.1.21", "password": "wrong"}, False, "could not open stream"),
            ("built-in camera", {"webcam": 0}, True, None),
        ]
        for i, (name, fields, connected, error) in enumerate(cases):
            with self.subTest(name):
                cam = dict(fields, id=f"cam{i}")
                self.assertEqual(e.json("POST", "/api/cameras", cam)[0], 201)
                self.assertEqual(e.json("GET", "/api/health")[1]["cameras"][f"cam{i}"], connected)
                status, result = e.json("POST", "/api/cameras/test", fields)
                self.assertEqual(status, 200)
                self.assertEqual(result["ok"], connected)
                if error:
                    self.assertEqual(result["error"], error)
                else:
                    self.assertEqual((result["width"], result["height"]),
                                     jpeg_size(base64.b64decode(result["snapshot_jpeg_b64"], validate=True)))
        # A test of a stored camera without a password uses the stored one.
        e.json("POST", "/api/cameras", {"id": "locked", "host": "10.0.0.9", "password": "wrong"})
        self.assertEqual(e.json("POST", "/api/cameras/test", {"id": "locked", "host": "10.0.0.9"})[1]["error"],
                         "could not open stream")

    def test_walk_past_checks(self):
        e = self.start({"CORVANE_SIM_CHECK_SECONDS": "0.6"})
        cameras = [("door", {"host": "10.0.0.5"}, "good"),
                   ("till-marginal", {"host": "10.0.0.6"}, "marginal"),
                   ("back", {"host": "10.0.0.7", "label": "poor corner"}, "poor"),
                   ("yard", {"host": "unreachable.lan"}, "no_faces")]
        for cid, fields, verdict in cameras:
            with self.subTest(cid):
                e.json("POST", "/api/cameras", dict(fields, id=cid))
                status, first = e.json("GET", f"/api/cameras/{cid}/commission")
                self.assertEqual((status, first["running"]), (200, False))
                self.assertNotIn("verdict", first)
                status, started = e.json("POST", f"/api/cameras/{cid}/commission", {"seconds": 20})
                self.assertEqual(status, 200)
                self.assertIs(started["running"], True)
                self.assertEqual(started["seconds"], 20)
                done = self.wait_for("the verdict", lambda: (lambda r: r if not r["running"] else None)(
                    e.json("GET", f"/api/cameras/{cid}/commission")[1]))
                self.assertEqual(done["verdict"], verdict)
                self.assertTrue(done["headline"])
                self.assertTrue(done["advice"] and all(isinstance(a, str) for a in done["advice"]))
                self.assertEqual(set(done["quality"]), {"n", "p50", "fraction_below_gate"})
        self.assertEqual(e.json("POST", "/api/cameras/ghost/commission", {"seconds": 5})[0], 404)
        self.assertEqual(e.json("GET", "/api/cameras/ghost/commission")[0], 404)

    def test_discovery(self):
        e = self.start()
        status, found = e.json("GET", "/api/cameras/discover")
        self.assertEqual(status, 200)
        self.assertTrue(found["networks"])
        self.assertTrue(all({"host", "name", "rtsp"} <= set(c) for c in found["cameras"]))
        e.stop()
        e = self.start({"CORVANE_SIM_DISCOVER": "none"})
        self.assertEqual(e.json("GET", "/api/cameras/discover")[1], {"cameras": [], "networks": []})


class Pictures(EngineTest):
    def test_frames_respect_width_and_quality_and_repeat_in_a_still_scene(self):
        e = self.start({"CORVANE_SIM_STILL": "1"})
        e.json("POST", "/api/cameras", {"id": "door", "host": "10.0.0.5"})
        e.json("POST", "/api/cameras", {"id": "yard", "host": "unreachable.lan"})
        sizes = {}
        for query, want in [("", (640, 360)), ("?width=640", (640, 360)), ("?width=500", (320, 180)),
                            ("?width=100", (320, 180)), ("?quality=60&width=640", (640, 360))]:
            with self.subTest(query=query):
                status, headers, body = e.call("GET", "/api/cameras/door/frame.jpg" + query)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "image/jpeg")
                self.assertEqual(jpeg_size(body), want)
                sizes[query] = len(body)
        low = e.call("GET", "/api/cameras/door/frame.jpg?quality=30")[2]
        self.assertLess(len(low), sizes[""])
        self.assertEqual(e.call("GET", "/api/cameras/door/frame.jpg")[2],
                         e.call("GET", "/api/cameras/door/frame.jpg")[2])
        self.assertEqual(e.call("GET", "/api/cameras/yard/frame.jpg")[0], 503)
        self.assertEqual(e.call("GET", "/api/cameras/ghost/frame.jpg")[0], 404)

    def test_frames_change_over_time(self):
        e = self.start({"CORVANE_SIM_FRAME_SECONDS": "0.1"})
        e.json("POST", "/api/cameras", {"id": "door", "host": "10.0.0.5"})
        seen = set()
        self.wait_for("a changing picture", lambda: seen.add(e.call("GET", "/api/cameras/door/frame.jpg")[2])
                      or len(seen) >= 3)

    def test_mjpeg_stream(self):
        e = self.start({"CORVANE_SIM_FRAME_SECONDS": "0.1"})
        e.json("POST", "/api/cameras", {"id": "door", "host": "10.0.0.5"})
        req = urllib.request.Request(e.base + "/api/cameras/door/stream.mjpeg?width=320")
        req.add_header("Authorization", "Basic " + base64.b64encode(f"{e.user}:{e.password}".encode()).decode())
        with urllib.request.urlopen(req, timeout=10) as resp:
            ctype = resp.headers["Content-Type"]
            boundary = re.search(r"boundary=(\S+)", ctype).group(1)
            self.assertTrue(ctype.startswith("multipart/x-mixed-replace"))
            for _ in range(3):
                self.assertEqual(resp.readline(), f"--{boundary}\r\n".encode())
                headers = {}
                while True:
                    line = resp.readline().decode().strip()
                    if not line:
                        break
                    k, _, v = line.partition(":")
                    headers[k.lower()] = v.strip()
                self.assertEqual(headers["content-type"], "image/jpeg")
                picture = resp.read(int(headers["content-length"]))
                self.assertEqual(jpeg_size(picture), (320, 180))
                self.assertEqual(resp.read(2), b"\r\n")
        self.assertEqual(e.call("GET", "/api/cameras/ghost/stream.mjpeg")[0], 404)


class Webhook:
    def __init__(self):
        self.events = []
        hook = self

        class H(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                event = json.loads(body)
                path = event["data"].get("image_path")
                event["_image"] = slurp(path) if path and os.path.exists(path) else None
                if path:
                    os.remove(path)  # the receiver disposes of the file, as the bridge does
                hook.events.append(event)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/events"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Visits(EngineTest):
    def test_visits_are_posted_to_the_webhook_and_recorded(self):
        hook = Webhook()
        self.addCleanup(hook.close)
        e = self.start({"CORVANE_WEBHOOK_URL": hook.url, "CORVANE_SIM_VISIT_SECONDS": "0.2"})
        e.json("POST", "/api/cameras", {"id": "door", "host": "10.0.0.5"})
        e.json("POST", "/api/cameras", {"id": "yard", "host": "unreachable.lan"})
        self.wait_for("six visits", lambda: len(hook.events) >= 6)
        first_seen = {}
        for ev in hook.events[:6]:
            self.assertIn(ev["type"], ("person.new", "person.seen"))
            self.assertEqual(ev["camera_id"], "door")
            self.assertIsInstance(ev["ts"], float)
            d = ev["data"]
            self.assertIsInstance(d["identity_id"], int)
            for key in ("similarity", "quality"):
                self.assertTrue(0 <= d[key] <= 1)
            self.assertTrue(d["label"])
            self.assertTrue({"gender", "age"} <= set(d))
            self.assertTrue(d["image_path"].startswith(os.path.join(self.tmp, "data")))
            self.assertEqual(jpeg_size(ev["_image"]), (112, 112))
            first_seen.setdefault(d["identity_id"], ev["type"])
        self.assertTrue(all(kind == "person.new" for kind in first_seen.values()))

        status, events = e.json("GET", "/api/events?limit=3")
        self.assertEqual((status, len(events)), (200, 3))
        self.assertGreaterEqual(events[0]["ts"], events[1]["ts"])
        status, people = e.json("GET", "/api/identities?limit=2")
        self.assertEqual(status, 200)
        self.assertTrue(1 <= len(people) <= 2 and all("label" in p and "id" in p for p in people))
        status, sightings = e.json("GET", "/api/sightings?limit=2")
        self.assertEqual(status, 200)
        self.assertEqual(len(sightings), 2)
        self.assertTrue({"identity_id", "camera_id", "ts"} <= set(sightings[0]))
        stats = e.json("GET", "/api/stats")[1]
        self.assertGreater(stats["gallery"]["sightings"], 0)
        self.assertGreater(stats["cameras"][0]["pipeline"]["best_quality"]["n"], 0)

    def test_embeddings(self):
        e = self.start()
        status, first = e.json("GET", "/api/identities/7/embedding")
        self.assertEqual(status, 200)
        self.assertTrue(first["model"])
        self.assertEqual(len(first["embedding"]), 128)
        self.assertAlmostEqual(sum(v * v for v in first["embedding"]), 1.0, places=4)
        self.assertEqual(e.json("GET", "/api/identities/7/embedding")[1], first)
        self.assertNotEqual(e.json("GET", "/api/identities/8/embedding")[1]["embedding"], first["embedding"])
        for bad in ("0", "abc"):
            self.assertEqual(e.json("GET", f"/api/identities/{bad}/embedding")[0], 404)
        e.stop()
        e = self.start({"CORVANE_SIM_EMPTY_EMBEDDING": "1"})
        self.assertEqual(e.json("GET", "/api/identities/7/embedding")[1]["embedding"], [])


class OfflineInstall(unittest.TestCase):
    def test_pip_installs_the_package_offline_and_builds_a_matching_wheel(self):
        if not os.path.isdir(WHEELS) or not any(n.startswith("setuptools-") for n in os.listdir(WHEELS)):
            self.skipTest(f"no setuptools wheel in {WHEELS} (Debian python3-setuptools-whl)")
        if subprocess.run([PYTHON, "-c", "import ensurepip, venv"], capture_output=True).returncode:
            self.skipTest("this Python has no venv/ensurepip (Debian python3-venv)")
        tmp = tempfile.mkdtemp(prefix="engine-sim-pip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = os.path.join(tmp, "engine-src")
        shutil.copytree(SIM_DIR, src, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build", "tests"))
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS=WHEELS, PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PATH="/usr/bin:/bin")
        env.pop("PYTHONPATH", None)
        venv = os.path.join(tmp, "runtime")
        subprocess.run([PYTHON, "-m", "venv", venv], check=True, capture_output=True, env=env)
        py = os.path.join(venv, "bin", "python")
        for cmd in ([py, "-m", "pip", "install", "--upgrade", src],
                    [py, "-m", "pip", "wheel", "--no-deps", "-w", os.path.join(tmp, "wheels"), src]):
            out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        wheels = os.listdir(os.path.join(tmp, "wheels"))
        self.assertTrue(any(re.fullmatch(r"corvane-.*\.whl", w) for w in wheels), wheels)
        out = subprocess.run([py, "-m", "corvane", "setup-models"], capture_output=True, text=True, env=dict(
            env, CORVANE_DATA_DIR=os.path.join(tmp, "state")), cwd=tmp, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("100%", out.stdout)
        out = subprocess.run([py, "-c", "import corvane.frames as f; print(len(f.frame(0)))"],
                             capture_output=True, text=True, env=env, cwd=tmp)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreater(int(out.stdout), 1000)


if __name__ == "__main__":
    unittest.main()
