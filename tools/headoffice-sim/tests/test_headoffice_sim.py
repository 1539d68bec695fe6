"""The head-office simulator, run as a real process and spoken to over real sockets."""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = sys.executable
JPEG_A = b"\xff\xd8\xff\xe0" + b"A" * 200 + b"\xff\xd9"
JPEG_B = b"\xff\xd8\xff\xe0" + b"B" * 300 + b"\xff\xd9"


class HeadOffice:
    def __init__(self, args=(), ssl_context=None):
        self.proc = subprocess.Popen([PYTHON, SIM_DIR, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.base = None
        self.ready = threading.Event()
        self.ssl_context = ssl_context
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(30):
            raise AssertionError(f"head office did not start: {self.lines}")
        u = urllib.parse.urlsplit(self.base)
        self.host, self.port, self.tls = u.hostname, u.port, u.scheme == "https"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"listening on (https?://\S+)", line)
            if m:
                self.base = m.group(1)
                self.ready.set()

    def conn(self, timeout=20):
        if self.tls:
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=self.ssl_context)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def call(self, method, path, body=None, token=None, raw=None, headers=None, timeout=20):
        """(status, decoded JSON or bytes, response headers)."""
        hdrs = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        if token:
            hdrs["Authorization"] = "Bearer " + token
        c = self.conn(timeout)
        try:
            c.request(method, path, body=data, headers=hdrs)
            resp = c.getresponse()
            payload = resp.read()
            ctype = resp.getheader("Content-Type", "")
            value = json.loads(payload) if payload and ctype.startswith("application/json") else payload
            return resp.status, value, resp
        finally:
            c.close()

    def ok(self, method, path, body=None, token=None, want=200, **kw):
        status, value, _ = self.call(method, path, body, token, **kw)
        assert status == want, f"{method} {path}: {status} {value!r}"
        return value

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=20)
        self.proc.stdout.close()
        return code


class HeadOfficeTest(unittest.TestCase):
    args = ()

    def setUp(self):
        self.ho = HeadOffice(self.args)
        self.addCleanup(self._stop)

    def _stop(self):
        if self.ho.proc.poll() is None:
            self.ho.proc.kill()
        self.ho.proc.wait()
        self.ho.proc.stdout.close()

    def agent(self, code="DEMO-SHOP-1"):
        return self.ho.ok("POST", "/api/agent/enrol", {"site_token": code})["agent_token"]

    def login(self, email="manager@example.com", password="corvane"):
        return self.ho.ok("POST", "/api/auth/login", {"email": email, "password": password})

    def assertError(self, result, status, error):
        got_status, value, _ = result
        self.assertEqual(got_status, status, value)
        self.assertEqual(value["error"], error)
        self.assertTrue(value["message"])


def push_stream(ho, token, cam_id, records, end=True, hold=None):
    """Posts frame records in chunked coding; returns (status, body). hold: called after the
    records are sent and before the end, while the upload is still open."""
    sock = socket.create_connection((ho.host, ho.port), timeout=20)
    try:
        sock.sendall((f"POST /api/agent/cameras/{cam_id}/live HTTP/1.1\r\nHost: {ho.host}\r\n"
                      f"Authorization: Bearer {token}\r\nContent-Type: application/octet-stream\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n").encode())
        for rec in records:
            sock.sendall(f"{len(rec):x}\r\n".encode() + rec + b"\r\n")
        if hold:
            hold()
        if end:
            sock.sendall(b"0\r\n\r\n")
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        return resp.status, json.loads(resp.read())
    finally:
        sock.close()


def record(picture):
    return struct.pack(">I", len(picture)) + picture


class Enrolment(HeadOfficeTest):
    def test_codes_bootstrap_and_refusals(self):
        ho = self.ho
        ho.ok("PUT", "/_sim/broker", {"mqtt_url": "tls://127.0.0.1:8883", "mqtt_username": "shop",
                                      "mqtt_password": "pw", "ca_cert": "-----BEGIN CERTIFICATE-----\n"})
        made = ho.ok("POST", "/_sim/codes", {"site_slug": "high-st", "site_name": "High Street",
                                             "client_slug": "acme", "single_use": True}, want=201)
        boot = ho.ok("POST", "/api/agent/enrol", {"site_token": made["code"]})
        self.assertEqual({k: boot[k] for k in ("client_slug", "site_slug", "site_name", "mqtt_url",
                                                "mqtt_username", "mqtt_password", "ca_cert")},
                         {"client_slug": "acme", "site_slug": "high-st", "site_name": "High Street",
                          "mqtt_url": "tls://127.0.0.1:8883", "mqtt_username": "shop", "mqtt_password": "pw",
                          "ca_cert": "-----BEGIN CERTIFICATE-----\n"})
        self.assertTrue(boot["agent_token"])
        self.assertEqual(ho.ok("GET", "/api/agent/cameras", token=boot["agent_token"]), {"cameras": []})
        for name, body, status, error in [
            ("used single-use code", {"site_token": made["code"]}, 403, "code_used"),
            ("unknown code", {"site_token": "NOPE"}, 403, "invalid_code"),
            ("no code", {}, 400, "missing_code"),
        ]:
            with self.subTest(name):
                self.assertError(ho.call("POST", "/api/agent/enrol", body), status, error)
        self.assertError(ho.call("POST", "/api/agent/enrol", raw=b"{not json"), 400, "bad_json")
        # A reusable code can claim again (setup may run twice); each claim gets its own token.
        self.assertNotEqual(self.agent(), self.agent())
        self.assertEqual([e["site"] for e in ho.ok("GET", "/_sim/enrolments")], ["high-st", "demo-shop", "demo-shop"])

    def test_ca_cert_is_left_out_when_there_is_none(self):
        boot = self.ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})
        self.assertNotIn("ca_cert", boot)
        self.assertEqual(boot["mqtt_url"], "tcp://127.0.0.1:1883")

    def test_agent_routes_need_a_valid_agent_token(self):
        for token in (None, "agt_forged"):
            for method, path in [("GET", "/api/agent/cameras"), ("POST", "/api/agent/upload-url"),
                                 ("GET", "/api/agent/checks"), ("GET", "/api/agent/live")]:
                with self.subTest(token=token, path=path):
                    self.assertError(self.ho.call(method, path, token=token), 401, "unauthorized")


class Images(HeadOfficeTest):
    def test_two_step_upload_and_direct_faces(self):
        ho, token = self.ho, self.agent()
        target = ho.ok("POST", "/api/agent/upload-url", token=token)
        self.assertTrue(target["key"] and target["expires_in"] > 0)
        url = urllib.parse.urlsplit(target["url"])
        self.assertEqual((url.hostname, url.port), (ho.host, ho.port))
        path = url.path + "?" + url.query
        status, value, _ = ho.call("PUT", path, raw=JPEG_A, headers={"Content-Type": "image/jpeg"})
        self.assertEqual((status, value["error"]), (403, "bad_upload"))
        ho.ok("PUT", path, raw=JPEG_A, headers=target["headers"])
        self.assertError(ho.call("PUT", path, raw=JPEG_A, headers=target["headers"]), 403, "bad_signature")
        key = ho.ok("POST", "/api/agent/faces", token=token, raw=JPEG_B, headers={"Content-Type": "image/jpeg"},
                    want=201)["key"]
        uploads = {u["key"]: u for u in ho.ok("GET", "/_sim/uploads")}
        self.assertEqual((uploads[target["key"]]["via"], uploads[target["key"]]["bytes"]), ("upload-url", len(JPEG_A)))
        self.assertEqual((uploads[key]["via"], uploads[key]["jpeg"]), ("faces", True))
        self.assertEqual(ho.ok("GET", "/_sim/uploads/" + key), JPEG_B)

    def test_switched_off_storage_answers_501(self):
        ho, token = self.ho, self.agent()
        ho.ok("PUT", "/_sim/features", {"upload_url": False})
        self.assertError(ho.call("POST", "/api/agent/upload-url", token=token), 501, "images_disabled")
        ho.ok("POST", "/api/agent/faces", token=token, raw=JPEG_A, want=201)
        ho.ok("PUT", "/_sim/features", {"upload_url": True, "images": False})
        self.assertError(ho.call("POST", "/api/agent/upload-url", token=token), 501, "images_disabled")
        self.assertError(ho.call("POST", "/api/agent/faces", token=token, raw=JPEG_A), 501, "images_disabled")


class AgentCameras(HeadOfficeTest):
    def test_desired_revisions_reports_adoptions_and_snapshots(self):
        ho, token = self.ho, self.agent()
        cams = ho.ok("PUT", "/_sim/sites/demo-shop/cameras", {"cameras": [
            {"camera_id": "door", "label": "Door", "host": "10.0.0.5", "password": "pw"},
            {"camera_id": "till", "host": "10.0.0.6"}]})["cameras"]
        desired = ho.ok("GET", "/api/agent/cameras", token=token)["cameras"]
        self.assertEqual([d["camera_id"] for d in desired], ["door", "till"])
        self.assertEqual(set(desired[0]), {"id", "camera_id", "label", "host", "port", "path", "username",
                                           "password", "max_width", "tuning", "enabled", "revision", "deleted"})
        self.assertEqual((desired[0]["revision"], desired[0]["password"]), (1, "pw"))
        ho.ok("PUT", "/_sim/sites/demo-shop/cameras", {"cameras": [
            {"camera_id": "door", "label": "Door", "host": "10.0.0.9", "password": "pw"}]})
        now = {d["camera_id"]: d for d in ho.ok("GET", "/api/agent/cameras", token=token)["cameras"]}
        self.assertEqual((now["door"]["revision"], now["door"]["host"]), (2, "10.0.0.9"))
        self.assertEqual((now["till"]["deleted"], now["till"]["revision"]), (True, 2))
        ho.ok("POST", "/_sim/sites/demo-shop/cameras", {"camera_id": "door", "revision": 7})
        self.assertEqual(ho.ok("GET", "/api/agent/cameras", token=token)["cameras"][0]["revision"], 7)

        ho.ok("PUT", "/api/agent/cameras/door/snapshot", token=token, raw=JPEG_A,
              headers={"Content-Type": "image/jpeg"}, want=204)
        answer = ho.ok("POST", "/api/agent/cameras", {
            "state": [{"camera_id": "door", "connected": True}, {"camera_id": "yard", "connected": False}],
            "adopt": [{"id": "", "camera_id": "yard", "label": "Yard", "host": "10.0.0.8", "port": 554,
                       "path": "", "username": "", "password": "", "max_width": 0, "tuning": {},
                       "enabled": True, "revision": 0, "deleted": False}]}, token=token)
        self.assertEqual(len(answer["adopted"]), 1)
        yard = [d for d in ho.ok("GET", "/api/agent/cameras", token=token)["cameras"] if d["camera_id"] == "yard"]
        self.assertEqual((yard[0]["revision"], yard[0]["enabled"], yard[0]["label"]), (0, True, "Yard"))
        reports = ho.ok("GET", "/_sim/reports")
        self.assertEqual(reports[-1]["state"][0], {"camera_id": "door", "connected": True})
        self.assertEqual(ho.ok("GET", "/_sim/snapshots")[0]["camera_id"], "door")

        # The user side sees the report and the picture.
        session = self.login()
        remote = {c["camera_id"]: c for c in ho.ok("GET", "/api/cameras", token=session["access_token"])}
        door = remote["door"]
        self.assertEqual((door["state"], door["connected"], door["site"], door["site_slug"]),
                         ("connected", True, "Demo Shop", "demo-shop"))
        self.assertTrue(door["snapshot"]["available"] and door["snapshot"]["auth"] and door["snapshot_at"])
        self.assertEqual(ho.ok("GET", door["snapshot"]["url"], token=session["access_token"]), JPEG_A)
        self.assertEqual((remote["yard"]["state"], remote["yard"]["snapshot"]["available"]),
                         ("not_connecting", False))
        self.assertNotIn("till", remote)
        # A report whose snapshot is a stored image key sets the picture too.
        key = ho.ok("POST", "/api/agent/faces", token=token, raw=JPEG_B, want=201)["key"]
        ho.ok("POST", "/api/agent/cameras", {"state": [{"camera_id": "yard", "connected": True,
                                                         "snapshot_key": key}]}, token=token)
        yard_id = remote["yard"]["id"]
        self.assertEqual(ho.ok("GET", f"/api/cameras/{yard_id}/snapshot.jpg", token=session["access_token"]), JPEG_B)

    def test_checks_are_handed_out_once_and_results_kept(self):
        ho, token = self.ho, self.agent()
        ho.ok("POST", "/_sim/sites/demo-shop/checks", {"checks": [
            {"camera_id": "door", "kind": "placement", "seconds": 20}, {"camera_id": "till"}]}, want=201)
        self.assertEqual(ho.ok("GET", "/api/agent/checks", token=token), {"checks": [
            {"camera_id": "door", "kind": "placement", "seconds": 20},
            {"camera_id": "till", "kind": "connection", "seconds": 0}]})
        self.assertEqual(ho.ok("GET", "/api/agent/checks", token=token), {"checks": []})
        ho.ok("POST", "/api/agent/checks", {"camera_id": "door", "ok": True, "verdict": "good",
                                            "headline": "Faces recognised on a walk-past."}, token=token)
        self.assertError(ho.call("POST", "/api/agent/checks", {"ok": True}, token=token), 400, "bad_result")
        results = ho.ok("GET", "/_sim/results")
        self.assertEqual((results[0]["camera_id"], results[0]["verdict"], results[0]["site"]),
                         ("door", "good", "demo-shop"))


class Live(HeadOfficeTest):
    def setUp(self):
        super().setUp()
        self.token = self.agent()
        self.cam = self.ho.ok("PUT", "/_sim/sites/demo-shop/cameras",
                              {"cameras": [{"camera_id": "door", "host": "10.0.0.5"}]})["cameras"][0]["id"]
        self.ho.ok("PUT", "/_sim/config", {"live_poll_seconds": 0.3})

    def test_wanted_list_and_a_complete_push(self):
        ho = self.ho
        self.assertEqual(ho.ok("GET", "/api/agent/live", token=self.token), {"cameras": []})
        status, value = push_stream(ho, self.token, self.cam, [record(JPEG_A)])
        self.assertEqual((status, value["error"]), (409, "not_wanted"))
        ho.ok("PUT", "/_sim/live", {"cameras": [self.cam]})
        self.assertEqual(ho.ok("GET", "/api/agent/live", token=self.token), {"cameras": [self.cam]})
        status, value = push_stream(ho, self.token, self.cam, [record(JPEG_A), record(JPEG_B)[:7],
                                                               record(JPEG_B)[7:], record(JPEG_A)])
        self.assertEqual((status, value), (200, {"frames": 3}))
        frames = ho.ok("GET", "/_sim/frames")
        self.assertEqual(frames["cameras"][self.cam]["count"], 3)
        self.assertEqual(frames["pushes"][-1]["frames"], 3)
        self.assertEqual(ho.ok("GET", f"/_sim/frames/{self.cam}/last"), JPEG_A)
        status, value = push_stream(ho, self.token, self.cam, [record(JPEG_A)[:10]])
        self.assertEqual((status, value["error"]), (400, "bad_stream"))
        # An upload of known length is read the same way.
        self.assertEqual(ho.ok("POST", f"/api/agent/cameras/{self.cam}/live", token=self.token,
                               raw=record(JPEG_B) + record(JPEG_A)), {"frames": 2})
        status, value, _ = ho.call("POST", "/api/agent/cameras/hc-404/live", token=self.token, raw=b"")
        self.assertEqual((status, value["error"]), (404, "not_found"))

    def test_push_is_answered_when_nobody_wants_the_camera_any_more(self):
        ho = self.ho
        ho.ok("PUT", "/_sim/live", {"cameras": [self.cam]})

        def unwanted_once_both_frames_are_in():
            # Only once head office has taken the push and its frames: before that, the
            # push is refused outright as not wanted, which is another case.
            deadline = time.time() + 20
            while not any(x["camera"] == self.cam and x["frames"] == 2 for x in ho.ok("GET", "/_sim/frames")["pushes"]):
                self.assertLess(time.time(), deadline, "the frames never arrived")
                time.sleep(0.05)
            ho.ok("PUT", "/_sim/live", {"cameras": []})

        status, value = push_stream(ho, self.token, self.cam, [record(JPEG_A), record(JPEG_B)], end=False,
                                    hold=unwanted_once_both_frames_are_in)
        self.assertEqual((status, value), (200, {"frames": 2}))

    def test_push_and_stream_limits(self):
        ho = self.ho
        ho.ok("PUT", "/_sim/live", {"cameras": [self.cam]})
        ho.ok("PUT", "/_sim/config", {"push_max_seconds": 0.5, "live_stream_seconds": 0.5})
        # Still wanted, never ended by the PC: head office answers when the push limit is up.
        status, value = push_stream(ho, self.token, self.cam, [record(JPEG_A)], end=False)
        self.assertEqual((status, value), (200, {"frames": 1}))
        access = self.login()["access_token"]
        status, body, _ = ho.call("GET", f"/api/cameras/{self.cam}/live", token=access)
        self.assertEqual(status, 200)
        self.assertIn(b"event: frame\ndata: " + base64.b64encode(JPEG_A), body)

    def test_watching_the_event_stream_asks_for_frames_and_relays_them(self):
        ho = self.ho
        access = self.login()["access_token"]
        c = ho.conn()
        c.request("GET", f"/api/cameras/{self.cam}/live", headers={"Authorization": "Bearer " + access,
                                                                    "Accept": "text/event-stream"})
        resp = c.getresponse()
        self.assertEqual((resp.status, resp.getheader("Content-Type")), (200, "text/event-stream"))
        self.assertEqual(ho.ok("GET", "/api/agent/live", token=self.token), {"cameras": [self.cam]})
        ho.ok("POST", f"/_sim/frames/{self.cam}", raw=JPEG_B)
        event = data = None
        while data is None:
            line = resp.fp.readline().decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data = line[6:]
        self.assertEqual((event, base64.b64decode(data, validate=True)), ("frame", JPEG_B))
        resp.close()
        c.close()

        def unwanted():
            return ho.ok("GET", "/api/agent/live", token=self.token) == {"cameras": []}
        deadline = time.time() + 20
        while not unwanted():
            self.assertLess(time.time(), deadline, "camera still wanted after the viewer left")
            time.sleep(0.1)
        self.assertError(ho.call("GET", "/api/cameras/hc-404/live", token=access), 404, "not_found")
        self.assertError(ho.call("GET", f"/api/cameras/{self.cam}/live"), 401, "unauthorized")


class Sessions(HeadOfficeTest):
    def test_login_me_expiry_refresh_and_logout(self):
        ho = self.ho
        self.assertError(ho.call("POST", "/api/auth/login", {"email": "manager@example.com", "password": "x"}),
                         401, "invalid_credentials")
        self.assertError(ho.call("POST", "/api/auth/login", {"email": "manager@example.com"}), 400, "bad_request")
        session = self.login()
        self.assertEqual(set(session), {"access_token", "refresh_token", "user"})
        self.assertEqual(set(session["user"]), {"id", "email", "full_name", "role", "client_id", "client_name"})
        self.assertEqual(ho.ok("GET", "/api/auth/me", token=session["access_token"]), session["user"])
        ho.ok("POST", "/_sim/tokens/expire")
        self.assertError(ho.call("GET", "/api/auth/me", token=session["access_token"]), 401, "token_expired")
        fresh = ho.ok("POST", "/api/auth/refresh", {"refresh_token": session["refresh_token"]},
                      token=session["access_token"])
        self.assertNotEqual(fresh["access_token"], session["access_token"])
        self.assertEqual(ho.ok("GET", "/api/auth/me", token=fresh["access_token"])["email"], "manager@example.com")
        self.assertError(ho.call("POST", "/api/auth/refresh", {"refresh_token": session["refresh_token"]}),
                         401, "invalid_refresh")
        ho.ok("POST", "/api/auth/logout", token=fresh["access_token"], want=204)
        self.assertError(ho.call("GET", "/api/auth/me", token=fresh["access_token"]), 401, "invalid_token")
        self.assertError(ho.call("POST", "/api/auth/refresh", {"refresh_token": fresh["refresh_token"]}),
                         401, "invalid_refresh")
        self.assertError(ho.call("GET", "/api/sites"), 401, "unauthorized")


class ShortTokens(HeadOfficeTest):
    args = ("--token-ttl", "1", "--user-email", "owner@shop.test", "--user-password", "pw1")

    def test_access_tokens_expire_after_the_configured_time(self):
        session = self.login("owner@shop.test", "pw1")
        self.ho.ok("GET", "/api/auth/me", token=session["access_token"])
        deadline = time.time() + 20
        while True:
            status, value, _ = self.ho.call("GET", "/api/auth/me", token=session["access_token"])
            if status == 401:
                break
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)
        self.assertEqual(value["error"], "token_expired")


class UserData(HeadOfficeTest):
    def setUp(self):
        super().setUp()
        self.access = self.login()["access_token"]

    def get(self, path, want=200):
        return self.ho.ok("GET", path, token=self.access, want=want)

    def test_sites_customers_history_and_photos(self):
        ho = self.ho
        sites = self.get("/api/sites")
        self.assertEqual(set(sites[0]), {"site_id", "slug", "name", "timezone", "online", "last_heartbeat_at",
                                         "last_event_at", "recognition_model", "agent_version", "cameras_up",
                                         "cameras_total", "fraction_below_gate", "queued", "dropped"})
        everyone = self.get("/api/visitors?q=&limit=100")
        self.assertGreater(len(everyone), 3)
        self.assertEqual(len(self.get("/api/visitors?q=&limit=2")), 2)
        found = self.get("/api/visitors?q=" + urllib.parse.quote_plus("priya") + "&limit=10")
        self.assertEqual([c["full_name"] for c in found], ["Priya Shah"])
        priya = found[0]
        self.assertTrue(priya["has_profile"] and priya["has_consent"])
        history = self.get(f"/api/visitors/{priya['id']}/history?limit=50")
        self.assertEqual(len(history), priya["visit_count"])
        self.assertEqual(set(history[0]), {"id", "occurred_at", "site", "camera_id", "is_new_visitor",
                                           "similarity", "quality", "attributes"})
        photo = self.get(f"/api/visitors/{priya['id']}/image")
        self.assertEqual((photo["available"], photo["auth"]), (True, True))
        picture = self.get(photo["url"])
        self.assertEqual(picture[:2], b"\xff\xd8")
        self.assertEqual(ho.call("GET", photo["url"])[0], 401)
        nobody = next(c for c in everyone if c["id"] != priya["id"])
        self.assertError(ho.call("GET", f"/api/visitors/{nobody['id']}/image", token=self.access), 404, "no_image")
        ho.ok("PUT", "/_sim/features", {"images": False})
        self.assertError(ho.call("GET", f"/api/visitors/{priya['id']}/image", token=self.access),
                         501, "images_disabled")
        self.assertError(ho.call("GET", "/api/visitors/vis-999/history?limit=5", token=self.access),
                         404, "not_found")

    def test_profiles_purchases_and_forgetting(self):
        ho = self.ho
        someone = next(c for c in self.get("/api/visitors?q=&limit=100") if not c["has_profile"])
        profile = {"visitor_id": someone["id"], "full_name": "Jo Bloggs", "phone": "01632 960000", "email": "",
                   "gender": "", "date_of_birth": "1990-04-01", "notes": "size M", "consent": True}
        ho.ok("PUT", f"/api/visitors/{someone['id']}/profile", profile, token=self.access, want=204)
        again = self.get("/api/visitors?q=jo+bloggs&limit=5")[0]
        self.assertEqual((again["full_name"], again["has_profile"], again["has_consent"]), ("Jo Bloggs", True, True))
        self.assertEqual(ho.ok("GET", "/_sim/profiles")[-1]["notes"], "size M")
        self.assertEqual(self.get(f"/api/visitors/{someone['id']}/profile"), profile)
        other = next(c for c in self.get("/api/visitors?q=&limit=100") if not c["has_profile"])
        self.assertEqual(self.get(f"/api/visitors/{other['id']}/profile")["date_of_birth"], "")
        self.assertError(ho.call("GET", "/api/visitors/vis-999/profile", token=self.access), 404, "not_found")
        for name, body, status, error in [
            ("zero amount", {"visitor_id": someone["id"], "amount": 0, "items": []}, 400, "bad_amount"),
            ("text amount", {"visitor_id": someone["id"], "amount": "12", "items": []}, 400, "bad_amount"),
            ("unknown visitor", {"visitor_id": "vis-999", "amount": 5, "items": []}, 404, "not_found"),
        ]:
            with self.subTest(name):
                self.assertError(ho.call("POST", "/api/purchases", body, token=self.access), status, error)
        ho.ok("POST", "/api/purchases", {"visitor_id": someone["id"], "amount": 12.5, "items": ["shirt", "belt"],
                                         "source": "manual", "notes": ""}, token=self.access, want=201)
        bought = ho.ok("GET", "/_sim/purchases")[-1]
        self.assertEqual((bought["amount"], bought["items"], bought["source"]), (12.5, ["shirt", "belt"], "manual"))

        staff = self.login("staff@example.com", "corvane")["access_token"]
        self.assertError(ho.call("DELETE", f"/api/visitors/{someone['id']}", token=staff), 403, "forbidden")
        ho.ok("DELETE", f"/api/visitors/{someone['id']}", token=self.access, want=204)
        self.assertError(ho.call("DELETE", f"/api/visitors/{someone['id']}", token=self.access), 404, "not_found")
        self.assertNotIn(someone["id"], [c["id"] for c in self.get("/api/visitors?q=&limit=100")])

    def test_visits_arrive_and_show_as_arrivals(self):
        ho = self.ho
        token = self.agent()
        key = ho.ok("POST", "/api/agent/faces", token=token, raw=JPEG_A, want=201)["key"]
        visit = {"site": "demo-shop", "event_id": "demo.demo-shop|door|42|1700000000",
                 "occurred_at": "2030-01-01T10:00:00.5Z", "camera_id": "door", "is_new": True,
                 "similarity": 0.2, "quality": 0.9, "local_visitor_id": 42, "attributes": {"age": 30},
                 "image_key": key}
        first = ho.ok("POST", "/_sim/visits", visit, want=201)
        self.assertEqual(ho.ok("POST", "/_sim/visits", visit)["visit_id"], first["visit_id"])
        arrivals = self.get("/api/visits?limit=5")["arrivals"]
        self.assertEqual(len(arrivals), 5)
        top = arrivals[0]
        self.assertEqual((top["visit_id"], top["camera_id"], top["is_new_visitor"], top["site_slug"],
                          top["visitor_id"], top["attributes"]),
                         (first["visit_id"], "door", True, "demo-shop", first["visitor_id"], {"age": 30}))
        self.assertEqual(top["occurred_at"], "2030-01-01T10:00:00Z")
        self.assertTrue(top["ref"] and top["label"])
        self.assertEqual(self.get(top["image"]["url"]), JPEG_A)

    def test_reports(self):
        ho = self.ho
        month_ago = time.strftime("%Y-%m-%d", time.gmtime(time.time() - 30 * 86400))
        today = time.strftime("%Y-%m-%d", time.gmtime())
        report = self.get(f"/api/reports/footfall?from={month_ago}&to={today}&bucket=day")
        self.assertEqual((report["bucket"], len(report["points"])), ("day", 31))
        self.assertGreaterEqual(sum(p["visitors"] for p in report["points"]), report["total"])
        self.assertEqual(sum(p["new"] for p in report["points"]), report["total"])
        self.assertGreater(report["visits"], 0)
        self.assertEqual(set(report["points"][0]), {"bucket", "visitors", "new", "returning"})
        hours = self.get(f"/api/reports/footfall?from={today}&to={today}&bucket=hour")
        self.assertEqual(len(hours["points"]), 24)
        self.assertError(ho.call("GET", "/api/reports/footfall?from=x&to=y&bucket=day", token=self.access),
                         400, "bad_range")
        self.assertError(ho.call("GET", "/api/reports/footfall?bucket=month", token=self.access), 400, "bad_bucket")
        self.assertError(ho.call("GET", "/api/reports/footfall?from=2000-01-01&to=2100-01-01&bucket=day",
                                 token=self.access), 400, "bad_range")
        sales = self.get("/api/reports/conversion?from=2000-01-01&to=2100-01-01")
        self.assertEqual(set(sales), {"visitors", "purchasers", "conversion", "revenue", "average_basket", "currency"})
        self.assertEqual((sales["purchasers"], sales["revenue"]), (1, 42.5))
        self.assertAlmostEqual(sales["conversion"], 1 / sales["visitors"], places=3)

    def test_assistant(self):
        ho = self.ho
        for question, used in [("Is my shop working right now?", ["sites", "cameras"]),
                               ("How do I add my camera?", ["help"]),
                               ("Who came in this morning?", ["visits", "customers"])]:
            with self.subTest(question):
                answer = ho.ok("POST", "/api/assistant", {"history": [{"role": "user", "text": question}]},
                               token=self.access)
                self.assertTrue(answer["text"])
                self.assertEqual(answer["used"], used)
        # Spoken like a person: "2 minutes ago", never head office's RFC 3339 text.
        ho.ok("GET", "/api/agent/cameras", token=self.agent())
        working = ho.ok("POST", "/api/assistant", {"history": [{"role": "user", "text": "Is it working?"}]},
                        token=self.access)["text"]
        self.assertIn("last reported just now", working)
        self.assertNotRegex(working, r"\d{4}-\d\d-\d\dT")
        plain = ho.ok("POST", "/api/assistant", {"history": [{"role": "user", "text": "hello"}]}, token=self.access)
        self.assertNotIn("used", plain)
        self.assertError(ho.call("POST", "/api/assistant", {"history": []}, token=self.access), 400, "bad_history")


class Inspection(HeadOfficeTest):
    args = ("--no-seed",)

    def test_forced_errors_unknown_routes_and_the_request_log(self):
        ho = self.ho
        token = self.agent()
        ho.ok("POST", "/_sim/errors", {"method": "GET", "path": "/api/agent/cameras", "status": 500,
                                       "times": 2}, want=201)
        ho.ok("POST", "/_sim/errors", {"path": "/api/agent/checks", "status": 409, "text": "busy"}, want=201)
        for _ in range(2):
            self.assertError(ho.call("GET", "/api/agent/cameras", token=token), 500, "forced")
        ho.ok("GET", "/api/agent/cameras", token=token)
        status, body, _ = ho.call("GET", "/api/agent/checks", token=token)
        self.assertEqual((status, body), (409, b"busy\n"))
        ho.ok("POST", "/_sim/errors", {"path": "/api/auth/me", "status": 503, "times": -1}, want=201)
        ho.ok("DELETE", "/_sim/errors", want=204)
        self.assertError(ho.call("GET", "/api/auth/me"), 401, "unauthorized")
        self.assertError(ho.call("GET", "/api/nothing"), 404, "not_found")
        self.assertError(ho.call("DELETE", "/api/sites"), 405, "method_not_allowed")
        log = ho.ok("GET", "/_sim/requests")
        self.assertEqual([(r["method"], r["path"], r["status"]) for r in log[1:4]],
                         [("GET", "/api/agent/cameras", 500)] * 2 + [("GET", "/api/agent/cameras", 200)])
        self.assertEqual(log[3]["auth"], "agent:demo-shop")
        self.assertFalse(any(r["path"].startswith("/_sim/") for r in log))

    def test_no_seed_reset_and_state(self):
        ho = self.ho
        access = self.login()["access_token"]
        self.assertEqual(ho.ok("GET", "/api/visitors?q=&limit=10", token=access), [])
        ho.ok("POST", "/_sim/reset", {"seed": True})
        access = self.login()["access_token"]
        self.assertTrue(ho.ok("GET", "/api/visitors?q=&limit=10", token=access))
        ho.ok("POST", "/_sim/users", {"email": "a@acme.test", "password": "pw", "role": "owner",
                                      "client_slug": "acme"}, want=201)
        other = self.login("a@acme.test", "pw")["access_token"]
        self.assertEqual(ho.ok("GET", "/api/visitors?q=&limit=10", token=other), [])
        self.assertEqual([x["slug"] for x in ho.ok("GET", "/_sim/sites")], ["demo-shop"])
        state = ho.ok("GET", "/_sim/state")
        self.assertEqual({c["slug"] for c in state["clients"]}, {"demo", "acme"})
        ho.ok("PUT", "/_sim/sites/demo-shop", {"queued": 4, "agent_version": "1.2.3"})
        site = ho.ok("GET", "/api/sites", token=access)[0]
        self.assertEqual((site["queued"], site["agent_version"]), (4, "1.2.3"))

    def test_date_header_follows_the_configured_offset(self):
        import email.utils
        ho = self.ho
        ho.ok("PUT", "/_sim/config", {"date_offset_seconds": -600})
        try:
            _, _, resp = ho.call("GET", "/api/agent/cameras")
            shifted = email.utils.parsedate_to_datetime(resp.getheader("Date")).timestamp()
            self.assertAlmostEqual(shifted, time.time() - 600, delta=5)
        finally:
            ho.ok("PUT", "/_sim/config", {"date_offset_seconds": 0})
        _, _, resp = ho.call("GET", "/api/agent/cameras")
        self.assertAlmostEqual(email.utils.parsedate_to_datetime(resp.getheader("Date")).timestamp(), time.time(), delta=5)


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_the_server_with_streams_and_long_polls_open(self):
        ho = HeadOffice()
        self.addCleanup(lambda: ho.proc.poll() is None and ho.proc.kill())
        token = ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})["agent_token"]
        cam = ho.ok("PUT", "/_sim/sites/demo-shop/cameras", {"cameras": [{"camera_id": "door"}]})["cameras"][0]["id"]
        access = ho.ok("POST", "/api/auth/login", {"email": "manager@example.com", "password": "corvane"})["access_token"]
        c = ho.conn()
        c.request("GET", f"/api/cameras/{cam}/live", headers={"Authorization": "Bearer " + access})
        self.assertEqual(c.getresponse().status, 200)
        ho.ok("PUT", "/_sim/live", {"cameras": []})
        poll = ho.conn()
        ho.ok("PUT", "/_sim/sites/demo-shop/cameras", {"cameras": []})  # nothing wanted: the poll waits
        poll.request("GET", "/api/agent/live", headers={"Authorization": "Bearer " + token})
        time.sleep(0.3)
        self.assertEqual(ho.stop(), 0)
        self.assertEqual(ho.lines[-1], "headoffice-sim stopped")
        c.close()
        poll.close()


class HTTPS(unittest.TestCase):
    def test_https_with_a_generated_certificate(self):
        if not shutil.which("openssl"):
            self.skipTest("no openssl command to make a certificate")
        tmp = tempfile.mkdtemp(prefix="headoffice-tls-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        ctx = ssl.create_default_context(cafile=cert)
        ho = HeadOffice(("--tls-cert", cert, "--tls-key", key, "--mqtt-ca-file", cert), ssl_context=ctx)
        self.addCleanup(lambda: ho.proc.poll() is None and ho.proc.kill())
        self.assertTrue(ho.base.startswith("https://127.0.0.1:"))
        boot = ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})
        with open(cert, encoding="utf-8") as f:
            self.assertEqual(boot["ca_cert"], f.read())
        target = ho.ok("POST", "/api/agent/upload-url", token=boot["agent_token"])
        self.assertTrue(target["url"].startswith(ho.base + "/storage/"))
        # A client that does not trust the certificate is refused.
        plain = http.client.HTTPSConnection(ho.host, ho.port, timeout=10, context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLError):
            plain.request("GET", "/api/sites")
        plain.close()
        self.assertEqual(ho.stop(), 0)


class Broker(unittest.TestCase):
    """Uses a real Mosquitto that the test starts with a password file."""

    def setUp(self):
        mosquitto = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
        if not mosquitto or not shutil.which("mosquitto_passwd") or not shutil.which("mosquitto_pub"):
            self.skipTest("mosquitto, mosquitto_passwd or mosquitto_pub is missing")
        tmp = tempfile.mkdtemp(prefix="headoffice-mqtt-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        pwfile = os.path.join(tmp, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", pwfile, "shop", "s3cret"], check=True, capture_output=True)
        subprocess.run(["mosquitto_passwd", "-b", pwfile, "office", "watch"], check=True, capture_output=True)
        os.chmod(pwfile, 0o644)
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {pwfile}\n"
                    "persistence false\n")
        broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(broker.wait)
        self.addCleanup(broker.terminate)

    def start(self, *extra):
        ho = HeadOffice(("--mqtt-url", f"mqtt://127.0.0.1:{self.port}", "--mqtt-username", "shop",
                         "--mqtt-password", "s3cret", *extra))
        self.addCleanup(lambda: ho.proc.poll() is None and ho.proc.kill())
        return ho

    def publish(self, topic, message, user="shop", password="s3cret"):
        """Publishes once the broker answers; returns the last mosquitto_pub result."""
        deadline = time.time() + 20
        while True:
            out = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", user,
                                  "-P", password, "-q", "1", "-t", topic, "-m", message],
                                 capture_output=True, text=True, timeout=20)
            if out.returncode == 0 or time.time() > deadline or "not authori" in out.stderr.lower():
                return out
            time.sleep(0.2)  # the broker may still be starting

    def test_enrolment_hands_out_working_broker_credentials(self):
        ho = self.start()
        boot = ho.ok("POST", "/api/agent/enrol", {"site_token": "DEMO-SHOP-1"})
        self.assertEqual(boot["mqtt_url"], f"mqtt://127.0.0.1:{self.port}")
        topic = f"cv/{boot['client_slug']}.{boot['site_slug']}/heartbeat"
        out = self.publish(topic, "{}", boot["mqtt_username"], boot["mqtt_password"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotEqual(self.publish(topic, "{}", "shop", "wrong").returncode, 0)
        self.assertEqual(ho.stop(), 0)

    def test_subscriber_takes_in_visits_and_heartbeats(self):
        ho = self.start("--no-seed", "--mqtt-subscribe", "--mqtt-sub-username", "office",
                        "--mqtt-sub-password", "watch")

        def until(what, check):
            deadline = time.time() + 20
            while not check():
                self.assertLess(time.time(), deadline, what)
                time.sleep(0.1)
        until("the feed to connect", lambda: ho.ok("GET", "/_sim/state")["mqtt_feed"]["connected"])
        visit = {"event_id": "demo.demo-shop|door|7|1700000000", "occurred_at": "2026-01-02T03:04:05Z",
                 "camera_id": "door", "is_new": True, "local_visitor_id": 7, "similarity": 0.1, "quality": 0.8,
                 "attributes": {"age": 31}, "embedding": [0.5, -0.5], "model": "m"}
        self.assertEqual(self.publish("cv/demo.demo-shop/visit", json.dumps(visit)).returncode, 0)
        self.assertEqual(self.publish("cv/demo.demo-shop/heartbeat", json.dumps(
            {"agent_version": "v0.5.8-demo", "queued": 2, "dropped": 0, "engine_state": "running",
             "sent_at": "2026-01-02T03:04:05Z"})).returncode, 0)
        until("the visit", lambda: ho.ok("GET", "/_sim/visits"))
        got = ho.ok("GET", "/_sim/visits")[0]
        self.assertEqual((got["camera_id"], got["is_new_visitor"], got["has_embedding"]), ("door", True, True))
        until("the heartbeat", lambda: ho.ok("GET", "/_sim/heartbeats"))
        access = ho.ok("POST", "/api/auth/login", {"email": "manager@example.com", "password": "corvane"})["access_token"]
        site = ho.ok("GET", "/api/sites", token=access)[0]
        self.assertEqual((site["agent_version"], site["queued"], site["online"]), ("v0.5.8-demo", 2, True))
        self.assertEqual(ho.ok("GET", "/api/visits?limit=5", token=access)["arrivals"][0]["camera_id"], "door")
        self.assertEqual(ho.stop(), 0)


if __name__ == "__main__":
    unittest.main()
