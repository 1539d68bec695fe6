"""What the simulated engine knows: credentials, cameras, the gallery of identities, events,
walk-past checks, and the visit generator that posts to the webhook."""
import base64
import json
import os
import queue
import random
import secrets
import struct
import threading
import time
import urllib.request
import zlib

from . import frames

MODEL = "corvane-sim-face-128"
EMBEDDING_DIM = 128
QUALITY_GATE = 0.5

# Camera rule, in this order: a camera with a "webcam" number and no host is the PC's own
# camera and always works; otherwise the host's beginning or the password decides.
HOST_FAULTS = (
    ("unreachable", "timed out"),
    ("refused", "Connection refused"),
    ("noframe", "no frame"),
)
WRONG_PASSWORD_ERROR = "could not open stream"

VERDICTS = {
    "good": ("Faces recognised on a walk-past.",
             ["This camera is placed well. Leave it where it is."]),
    "marginal": ("Faces were seen, but many were too small or turned away.",
                 ["Lower the camera towards head height.",
                  "Point it along the way people walk in, not across their path."]),
    "poor": ("Most faces were too poor to recognise.",
             ["Move the camera to head height, facing the door.",
              "Make sure the light falls on people's faces, not behind them."]),
    "no_faces": ("No faces were seen during the walk-past.",
                 ["Check the camera shows the entrance.",
                  "Walk past facing the camera, about two metres from it."]),
    "artifact": ("The picture breaks up into blocks or smears.",
                 ["Use the camera's sub stream or a lower bit rate.",
                  "Check the network cable to the camera."]),
    "inconclusive": ("Too few faces to judge.",
                     ["Walk past two or three times, then check again."]),
    "no_completed_passes": ("Nobody walked all the way past the camera.",
                            ["Walk in through the door the way a customer would, then check again."]),
}
# A camera whose id or label contains one of these words gets that verdict (first match).
VERDICT_WORDS = ("no_completed_passes", "no_faces", "inconclusive", "artifact", "marginal", "poor")
QUALITY_FOR = {"good": (0.78, 0.08), "marginal": (0.55, 0.35), "poor": (0.38, 0.75),
               "artifact": (0.30, 0.85), "inconclusive": (0.60, 0.30),
               "no_completed_passes": (0.50, 0.50), "no_faces": (0.0, 0.0)}

GENDERS = ("female", "male")
EMOTIONS = ("neutral", "happy", "neutral", "surprised")


def read_credentials(path):
    """username and password from the credentials file, by the file's own reading rules."""
    user = password = ""
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return "", ""
    for line in text.split("\n"):
        line = line.strip()
        if "=" in line:
            key, _, value = line.partition("=")
        elif ":" in line:
            key, _, value = line.partition(":")
        else:
            continue
        key, value = key.strip(), value.strip()
        if key == "username":
            user = value
        elif key == "password":
            password = value
    return user, password


def camera_problem(cam):
    """The engine's error text for a camera definition that cannot deliver pictures, or None."""
    host = str(cam.get("host") or "")
    if not host:
        if cam.get("webcam") is not None:
            return None
        return "no camera address given"
    lower = host.lower()
    for prefix, error in HOST_FAULTS:
        if lower.startswith(prefix):
            return error
    if cam.get("password") == "wrong":
        return WRONG_PASSWORD_ERROR
    return None


def embedding_for(identity):
    rnd = random.Random(identity * 7919 + 17)
    vec = [rnd.gauss(0, 1) for _ in range(EMBEDDING_DIM)]
    norm = sum(v * v for v in vec) ** 0.5
    # Round through 32-bit floats so the numbers are exactly what a float32 model gives.
    packed = struct.pack(f"<{EMBEDDING_DIM}f", *(v / norm for v in vec))
    return [float(f"{v:.9g}") for v in struct.unpack(f"<{EMBEDDING_DIM}f", packed)]


def _atomic_write(path, data, mode=0o600):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Engine:
    def __init__(self, settings, log=print):
        self.s = settings
        self.log = log
        self.lock = threading.Lock()
        self.started = time.time()
        self.stop = threading.Event()
        self.cameras = {}
        self.identities = {}
        self.events = []
        self.sightings = []
        self.checks = {}
        self.camera_stats = {}
        self.next_identity = 1
        self.next_sighting = 1
        self.next_face = 1
        self.rnd = random.Random()
        self.user = self.password = ""
        self.rejecting = settings.reject_auth
        self.creds_text = b""
        self._posts = queue.Queue(maxsize=200)
        self._threads = []

    # --- files ---------------------------------------------------------------------------

    def prepare(self):
        os.makedirs(self.s.data_dir, mode=0o700, exist_ok=True)
        path = self.s.credentials_file
        user, password = read_credentials(path)
        if not user or not password:
            user = user or "corvane"
            password = password or secrets.token_urlsafe(18)
            text = f"# Corvane engine API credentials\nusername={user}\npassword={password}\n"
            _atomic_write(path, text.encode("utf-8"))
        self.user, self.password = user, password
        self.creds_text = self._credentials_text()
        self._load_cameras()

    def _credentials_text(self):
        try:
            with open(self.s.credentials_file, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def _load_cameras(self):
        try:
            with open(self.s.cameras_file, "rb") as f:
                items = json.loads(f.read() or b"[]")
        except (OSError, ValueError):
            items = []
        for cam in items:
            if isinstance(cam, dict) and cam.get("id"):
                self.cameras[str(cam["id"])] = cam

    def _save_cameras_locked(self):
        os.makedirs(self.s.data_dir, mode=0o700, exist_ok=True)
        data = json.dumps(list(self.cameras.values()), indent=2).encode("utf-8")
        _atomic_write(self.s.cameras_file, data)

    # --- authentication --------------------------------------------------------------------

    def authorised(self, header):
        with self.lock:
            if self.rejecting:
                text = self._credentials_text()
                if text == self.creds_text:
                    return False
                # The file changed: follow it from now on.
                self.rejecting = False
                self.user, self.password = read_credentials(self.s.credentials_file)
            user, password = self.user, self.password
        if not header or not header.startswith("Basic "):
            return False
        try:
            got = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            return False
        got_user, _, got_password = got.partition(":")
        return secrets.compare_digest(got_user, user) and secrets.compare_digest(got_password, password)

    # --- cameras ---------------------------------------------------------------------------

    def public_camera(self, cam):
        out = {k: v for k, v in cam.items() if k != "password"}
        out["has_password"] = bool(cam.get("password"))
        out["connected"] = camera_problem(cam) is None
        return out

    def list_cameras(self):
        with self.lock:
            return [self.public_camera(c) for c in self.cameras.values()]

    def get_camera(self, cid):
        with self.lock:
            cam = self.cameras.get(cid)
            return dict(cam) if cam else None

    def add_camera(self, body):
        cid = body.get("id")
        if not isinstance(cid, str) or not cid.strip():
            return 400, "camera id is required"
        cam = {k: v for k, v in body.items() if k not in ("connected", "has_password")}
        with self.lock:
            if cid in self.cameras:
                return 409, f"camera {cid} already exists"
            self.cameras[cid] = cam
            self._save_cameras_locked()
            return 201, self.public_camera(cam)

    def update_camera(self, cid, body):
        with self.lock:
            cam = self.cameras.get(cid)
            if cam is None:
                return 404, f"no camera {cid}"
            for k, v in body.items():
                if k in ("id", "connected", "has_password"):
                    continue
                cam[k] = v
            self._save_cameras_locked()
            return 200, self.public_camera(cam)

    def remove_camera(self, cid):
        with self.lock:
            if self.cameras.pop(cid, None) is None:
                return 404, f"no camera {cid}"
            self.checks.pop(cid, None)
            self._save_cameras_locked()
            return 204, None

    def test_camera(self, body):
        cam = dict(body)
        if not cam.get("password") and cam.get("id"):
            stored = self.get_camera(str(cam["id"]))
            if stored and stored.get("password"):
                cam["password"] = stored["password"]
        problem = camera_problem(cam)
        if problem:
            return {"ok": False, "error": problem}
        key = str(cam.get("host") or cam.get("id") or "webcam")
        picture = frames.frame(frames.scene_at(key, step_seconds=self.s.frame_seconds, still=self.s.still))
        b64 = base64.b64encode(picture).decode("ascii")
        return {"ok": True, "width": frames.NATIVE_WIDTH, "height": frames.NATIVE_HEIGHT,
                "codec": "h264", "snapshot_jpeg_b64": b64, "snapshot": b64}

    def frame(self, cid, width=0, quality=0):
        """(status, bytes or error text)."""
        cam = self.get_camera(cid)
        if cam is None:
            return 404, f"no camera {cid}"
        problem = camera_problem(cam)
        if problem:
            return 503, f"camera {cid} is not delivering pictures: {problem}"
        scene = frames.scene_at(cid, step_seconds=self.s.frame_seconds, still=self.s.still)
        return 200, frames.frame(scene, width, quality)

    def discover(self):
        if self.s.no_discovery:
            return {"cameras": [], "networks": []}
        return {
            "cameras": [
                {"host": "192.168.1.64", "name": "Hikvision DS-2CD2143G2-I", "rtsp": True, "make": "hikvision"},
                {"host": "192.168.1.108", "name": "Dahua IPC-HFW2431S", "rtsp": True, "make": "dahua"},
                {"host": "192.168.1.77", "name": "", "rtsp": False},
            ],
            "networks": ["192.168.1.0/24"],
        }

    # --- walk-past checks --------------------------------------------------------------

    def start_check(self, cid, seconds):
        cam = self.get_camera(cid)
        if cam is None:
            return 404, f"no camera {cid}"
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 1:
            seconds = 25
        duration = self.s.check_seconds or float(seconds)
        with self.lock:
            self.checks[cid] = {"started": time.time(), "seconds": int(seconds), "duration": duration,
                                "verdict": self._verdict_for(cam)}
        return 200, self.check_state(cid)

    @staticmethod
    def _verdict_for(cam):
        if camera_problem(cam) is not None:
            return "no_faces"
        words = (str(cam.get("id", "")) + " " + str(cam.get("label", ""))).lower()
        for word in VERDICT_WORDS:
            if word in words:
                return word
        return "good"

    def check_state(self, cid):
        with self.lock:
            chk = self.checks.get(cid)
            known = cid in self.cameras
        if not known:
            return None
        if chk is None:
            return {"camera_id": cid, "running": False, "seconds": 0, "elapsed": 0,
                    "advice": [], "quality": {"n": 0, "p50": 0, "fraction_below_gate": 0}}
        part = min(1.0, (time.time() - chk["started"]) / chk["duration"])
        verdict = chk["verdict"]
        p50, below = QUALITY_FOR[verdict]
        n = 0 if verdict == "no_faces" else int(round(14 * part))
        out = {"camera_id": cid, "seconds": chk["seconds"],
               "elapsed": round(part * chk["seconds"], 1),
               "quality": {"n": n, "p50": p50 if n else 0, "fraction_below_gate": below if n else 0}}
        if part < 1.0:
            out.update(running=True, verdict="starting" if part < 0.1 else "running",
                       headline="Walk past the camera the way a customer would.", advice=[])
        else:
            headline, advice = VERDICTS[verdict]
            out.update(running=False, verdict=verdict, headline=headline, advice=list(advice))
        return out

    # --- gallery, events, statistics --------------------------------------------------------

    def health(self):
        with self.lock:
            cams = {cid: camera_problem(c) is None for cid, c in self.cameras.items()}
        root = self.s.data_root
        return {
            "status": "ok",
            "recognition_model": MODEL,
            "cameras": cams,
            "paths": {
                "frozen": False,
                "install_root": os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                "state_root": root,
                "config": os.path.join(root, "config", "default.yaml"),
                "data_dir": self.s.data_dir,
                "models_dir": self.s.models_dir,
            },
            "version": "sim",
        }

    def stats(self):
        with self.lock:
            cams = []
            for cid, cam in self.cameras.items():
                st = self.camera_stats.get(cid, {"n": 0, "below": 0, "qualities": []})
                qs = sorted(st["qualities"])
                connected = camera_problem(cam) is None
                cams.append({
                    "camera_id": cid,
                    "label": cam.get("label", ""),
                    "connected": connected,
                    "fps": 5.0 if connected else 0.0,
                    "pipeline": {
                        "faces": st["n"],
                        "best_quality": {
                            "n": st["n"],
                            "p50": round(qs[len(qs) // 2], 3) if qs else 0,
                            "fraction_below_gate": round(st["below"] / st["n"], 4) if st["n"] else 0,
                        },
                    },
                })
            return {
                "cameras": cams,
                "gallery": {"identities": len(self.identities), "sightings": len(self.sightings)},
                "recognition_model": MODEL,
                "uptime_s": round(time.time() - self.started, 1),
            }

    def recent(self, what, limit):
        with self.lock:
            if what == "events":
                items = self.events
            elif what == "sightings":
                items = self.sightings
            else:
                items = sorted(self.identities.values(), key=lambda i: i["last_seen"])
            return [dict(i) for i in reversed(items[-limit:])] if limit > 0 else []

    def embedding(self, identity):
        return {"identity_id": identity, "model": MODEL,
                "embedding": [] if self.s.empty_embedding else embedding_for(identity)}

    # --- visits ----------------------------------------------------------------------------

    def make_visit(self, cid, with_image):
        """Records one recognition on camera cid and returns the event to post."""
        rnd = self.rnd
        with self.lock:
            cam = self.cameras.get(cid)
            if cam is None:
                return None
            poor = "poor" in (cid + " " + str(cam.get("label", ""))).lower()
            now = time.time()
            if not self.identities or rnd.random() < 0.35:
                ident = self.next_identity
                self.next_identity += 1
                age = rnd.randint(18, 70)
                self.identities[ident] = {
                    "id": ident, "label": f"Visitor {ident}", "first_seen": now, "last_seen": now,
                    "sightings": 0, "camera_id": cid, "gender": rnd.choice(GENDERS), "age": age,
                }
                kind, similarity = "person.new", round(rnd.uniform(0.15, 0.4), 3)
            else:
                ident = rnd.choice(list(self.identities))
                kind, similarity = "person.seen", round(rnd.uniform(0.55, 0.93), 3)
            person = self.identities[ident]
            person["last_seen"] = now
            person["sightings"] += 1
            quality = round(rnd.uniform(0.2, 0.55) if poor else rnd.uniform(0.45, 0.95), 3)
            st = self.camera_stats.setdefault(cid, {"n": 0, "below": 0, "qualities": []})
            st["n"] += 1
            st["below"] += quality < QUALITY_GATE
            st["qualities"] = (st["qualities"] + [quality])[-200:]
            decade = person["age"] // 10 * 10
            data = {
                "identity_id": ident,
                "similarity": similarity,
                "quality": quality,
                "frame_quality": round(min(1.0, quality + 0.05), 3),
                "label": person["label"],
                "gender": person["gender"],
                "age": person["age"],
                "age_range": f"{decade}-{decade + 9}",
                "emotion": rnd.choice(EMOTIONS),
            }
            face_no = self.next_face
            self.next_face += 1
            self.sightings.append({"id": self.next_sighting, "identity_id": ident, "camera_id": cid,
                                   "ts": now, "similarity": similarity, "quality": quality})
            self.next_sighting += 1
            del self.sightings[:-1000]
        if with_image:
            os.makedirs(self.s.faces_dir, mode=0o700, exist_ok=True)
            path = os.path.join(self.s.faces_dir, f"face-{int(now)}-{face_no}.jpg")
            _atomic_write(path, frames.face(ident))
            data["image_path"] = path
        event = {"type": kind, "camera_id": cid, "ts": now, "data": data}
        with self.lock:
            self.events.append(event)
            del self.events[:-500]
        return event

    def start(self):
        if self.s.visits_off:
            return
        for target in (self._visit_loop, self._post_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)

    def shutdown(self):
        self.stop.set()
        for t in self._threads:
            t.join(timeout=5)

    def _visit_loop(self):
        due = {}
        while not self.stop.wait(0.1):
            now = time.time()
            with self.lock:
                live = [cid for cid, c in self.cameras.items() if camera_problem(c) is None]
            for cid in list(due):
                if cid not in live:
                    del due[cid]
            for cid in live:
                if cid not in due:
                    # Spread the first visit of each camera over its interval.
                    due[cid] = now + self.s.visit_seconds * (0.2 + 0.8 * (zlib.crc32(cid.encode()) % 100) / 100)
                    continue
                if now < due[cid]:
                    continue
                due[cid] = now + self.s.visit_seconds * self.rnd.uniform(0.75, 1.25)
                event = self.make_visit(cid, with_image=bool(self.s.webhook_url))
                if event is None or not self.s.webhook_url:
                    continue
                try:
                    self._posts.put_nowait(event)
                except queue.Full:
                    self._discard(event)

    def _post_loop(self):
        while not self.stop.is_set():
            try:
                event = self._posts.get(timeout=0.2)
            except queue.Empty:
                continue
            if not self.post(event):
                self._discard(event)

    def post(self, event):
        body = json.dumps(event).encode("utf-8")
        req = urllib.request.Request(self.s.webhook_url, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as resp:
                resp.read()
            if self.s.answered_log:
                self._note_answered(event)
            return True
        except Exception as err:  # any failure: the visit is dropped, as the real engine does
            self.log(f"webhook: {event['type']} for camera {event['camera_id']}: {err}")
            return False

    def _note_answered(self, event):
        """Appends the visit the webhook accepted, one JSON line each, for crash tests."""
        line = json.dumps({"camera_id": event["camera_id"], "ts": event["ts"],
                           "identity_id": event["data"].get("identity_id", 0)})
        with open(self.s.answered_log, "a", encoding="utf-8") as f:
            f.write(line + "\n")
            f.flush()
            os.fsync(f.fileno())

    @staticmethod
    def _discard(event):
        path = event.get("data", {}).get("image_path")
        if path:
            try:
                os.remove(path)
            except OSError:
                pass
