"""Everything head office holds, in memory, behind one lock."""
import datetime as dt
import os
import random
import secrets
import threading
import time

ONLINE_SECONDS = 180
QUALITY_GATE = 0.5
FACE_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine-sim",
                            "corvane", "fixtures", "face-0.jpg")


def rfc3339(t):
    if not t:
        return ""
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    """Seconds since the epoch from an RFC 3339 date-time or a plain date; None if neither."""
    if not text:
        return None
    text = text.strip()
    try:
        if len(text) == 10:
            return dt.datetime.strptime(text, "%Y-%m-%d").replace(tzinfo=dt.timezone.utc).timestamp()
        return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
    except ValueError:
        return None


def new_token(prefix):
    return prefix + secrets.token_hex(16)


DESIRED_KEYS = ("id", "camera_id", "label", "host", "port", "path", "username", "password",
                "max_width", "tuning", "enabled", "revision", "deleted")
DESIRED_DEFAULTS = {"label": "", "host": "", "port": 554, "path": "", "username": "", "password": "",
                    "max_width": 0, "tuning": {}, "enabled": True, "revision": 0, "deleted": False}
SETTING_KEYS = ("label", "host", "port", "path", "username", "password", "max_width", "tuning", "enabled")


class State:
    def __init__(self, broker=None, token_ttl=3600.0, seed=True, user_email="manager@example.com",
                 user_password="corvane"):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.stop = threading.Event()
        self.defaults = dict(broker=dict(broker or {}), token_ttl=token_ttl, seed=seed,
                             user_email=user_email, user_password=user_password)
        self.reset(seed=seed)

    # --- set-up ------------------------------------------------------------------------

    def reset(self, seed=None):
        d = self.defaults
        with self.lock:
            self.broker = {"mqtt_url": "tcp://127.0.0.1:1883", "mqtt_username": "corvane",
                           "mqtt_password": "corvane", "ca_cert": ""}
            self.broker.update({k: v for k, v in d["broker"].items() if v is not None})
            self.config = {"token_ttl": d["token_ttl"], "live_poll_seconds": 15.0,
                           "push_max_seconds": 0.0, "live_stream_seconds": 0.0, "date_offset_seconds": 0.0}
            self.features = {"upload_url": True, "faces": True, "images": True}
            self.clients, self.sites, self.codes = {}, {}, {}
            self.agent_tokens, self.enrolments = {}, []
            self.users, self.access, self.refresh = {}, {}, {}
            self.cameras, self.camera_state, self.snapshots = {}, {}, {}
            self.reports, self.checks, self.results = [], {}, []
            self.live_explicit, self.watchers = set(), {}
            self.frames, self.pushes = {}, []
            self.uploads, self.targets = {}, {}
            self.visitors, self.visits, self.purchases, self.profiles = {}, [], [], {}
            self.local_visitors, self.event_ids = {}, set()
            self.errors, self.requests, self.heartbeats = [], [], []
            self.agent_seen = {}
            self.models = []
            self.counter = 0
            self.add_client("demo", "Demo Retail")
            self.add_site("demo-shop", "Demo Shop", "demo", "Europe/London")
            self.add_code("DEMO-SHOP-1", "demo-shop")
            self.add_user(d["user_email"], d["user_password"], "Sam Manager", "manager", "demo")
            self.add_user("staff@example.com", d["user_password"], "Alex Staff", "staff", "demo")
            if d["seed"] if seed is None else seed:
                self._seed()
            self.changed.notify_all()

    def next_id(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def add_client(self, slug, name):
        with self.lock:
            self.clients.setdefault(slug, {"id": f"client-{slug}", "slug": slug, "name": name})
            self.clients[slug]["name"] = name or self.clients[slug]["name"]
            return self.clients[slug]

    def add_site(self, slug, name="", client="demo", timezone="UTC"):
        with self.lock:
            if client not in self.clients:
                self.add_client(client, client)
            site = self.sites.get(slug)
            if site is None:
                site = self.sites[slug] = {
                    "site_id": f"site-{slug}", "slug": slug, "name": name or slug, "client": client,
                    "timezone": timezone, "recognition_model": "", "agent_version": "",
                    "last_event_at": 0, "fraction_below_gate": 0.0, "queued": 0, "dropped": 0}
            else:
                site["name"] = name or site["name"]
                site["timezone"] = timezone or site["timezone"]
            return site

    def add_code(self, code, site, single_use=False):
        with self.lock:
            self.codes[code] = {"code": code, "site": site, "single_use": bool(single_use), "used": 0}
            return self.codes[code]

    def add_user(self, email, password, full_name, role, client):
        with self.lock:
            c = self.add_client(client, client) if client not in self.clients else self.clients[client]
            user = {"id": f"user-{len(self.users) + 1}", "email": email, "full_name": full_name,
                    "role": role, "client_id": c["slug"], "client_name": c["name"]}
            self.users[email.lower()] = {"user": user, "password": password}
            return user

    def _seed(self):
        rnd = random.Random(5)
        now = time.time()
        site = "demo-shop"
        names = [("Priya Shah", "07700 900123"), ("Tom Reid", "07700 900456"), ("", ""), ("", ""),
                 ("Maria Lopez", "07700 900789"), ("", ""), ("", ""), ("", "")]
        for i, (full_name, phone) in enumerate(names):
            local = i + 1
            first = now - (7 - i * 0.8) * 86400
            for v in range(1 + (i * 3) % 5):
                t = first + v * 86400 * 0.7 + rnd.uniform(0, 3600)
                if t > now:
                    break
                self.ingest_visit(site, {
                    "event_id": f"seed|{local}|{v}", "occurred_at": rfc3339(t),
                    "camera_id": "entrance", "is_new": v == 0, "local_visitor_id": local,
                    "similarity": 0 if v == 0 else round(rnd.uniform(0.6, 0.9), 3),
                    "quality": round(rnd.uniform(0.35, 0.95), 3),
                    "attributes": {"gender": rnd.choice(["female", "male"]), "age": rnd.randint(20, 65)},
                }, at=t)
            vid = self.local_visitors[(site, local)]
            if full_name:
                self.save_profile(vid, {"visitor_id": vid, "full_name": full_name, "phone": phone,
                                        "email": "", "gender": "", "date_of_birth": "", "notes": "",
                                        "consent": True})
        try:
            with open(FACE_FIXTURE, "rb") as f:
                face = f.read()
        except OSError:
            face = b""
        if face:
            first = next(iter(self.visitors))
            key = self.store_upload("demo-shop", face, "image/jpeg", "seed")
            self.visitors[first]["image_key"] = key
        if self.visitors:
            v = next(iter(self.visitors))
            self.purchases.append({"id": self.next_id("p-"), "visitor_id": v, "amount": 42.5,
                                   "items": ["shirt", "belt"], "source": "manual", "notes": "",
                                   "at": now - 86400, "by": "seed"})

    # --- agent side --------------------------------------------------------------------

    def enrol(self, code):
        with self.lock:
            entry = self.codes.get(code)
            if entry is None:
                return None, "invalid_code"
            if entry["single_use"] and entry["used"]:
                return None, "code_used"
            entry["used"] += 1
            site = self.sites[entry["site"]]
            token = new_token("agt_")
            self.agent_tokens[token] = site["slug"]
            boot = {
                "client_slug": site["client"], "site_slug": site["slug"], "site_id": site["site_id"],
                "site_name": site["name"], "mqtt_url": self.broker["mqtt_url"],
                "mqtt_username": self.broker["mqtt_username"], "mqtt_password": self.broker["mqtt_password"],
                "agent_token": token, "models": [dict(m) for m in self.models],
            }
            if self.broker.get("ca_cert"):
                boot["ca_cert"] = self.broker["ca_cert"]
            self.enrolments.append({"code": code, "site": site["slug"], "agent_token": token, "at": time.time()})
            return boot, None

    def agent_site(self, token):
        with self.lock:
            site = self.agent_tokens.get(token)
            if site:
                self.agent_seen[site] = time.time()
            return site

    def upsert_camera(self, site, fields):
        """Adds or changes one desired camera; the revision rises whenever a setting changes,
        unless the caller names a revision."""
        with self.lock:
            cam = None
            if fields.get("id"):
                cam = self.cameras.get(fields["id"])
            if cam is None:
                for c in self.cameras.values():
                    if c["site"] == site and c["camera_id"] == fields.get("camera_id"):
                        cam = c
                        break
            if cam is None:
                cam = dict(DESIRED_DEFAULTS, id=fields.get("id") or self.next_id("hc-"),
                           camera_id=fields.get("camera_id") or "", site=site, revision=0)
                cam["tuning"] = {}
                self.cameras[cam["id"]] = cam
                changed = True
            else:
                changed = cam["deleted"] and not fields.get("deleted", False)
            for k in SETTING_KEYS + ("deleted",):
                if k in fields and cam.get(k) != fields[k]:
                    cam[k] = fields[k]
                    changed = True
            if "revision" in fields:
                cam["revision"] = int(fields["revision"])
            elif changed:
                cam["revision"] += 1
            self.changed.notify_all()
            return dict(cam)

    def set_cameras(self, site, wanted):
        """The site's whole desired list; cameras left out are marked deleted."""
        with self.lock:
            keep = set()
            out = []
            for fields in wanted:
                cam = self.upsert_camera(site, fields)
                keep.add(cam["id"])
                out.append(cam)
            for cam in list(self.cameras.values()):
                if cam["site"] == site and cam["id"] not in keep and not cam["deleted"]:
                    self.upsert_camera(site, {"id": cam["id"], "deleted": True})
            return out

    def desired(self, site):
        with self.lock:
            return [{k: c[k] for k in DESIRED_KEYS} for c in self.cameras.values() if c["site"] == site]

    def camera(self, cam_id):
        with self.lock:
            c = self.cameras.get(cam_id)
            return dict(c) if c else None

    def report(self, site, body):
        with self.lock:
            now = time.time()
            self.reports.append({"site": site, "at": now, "body": body})
            for st in body.get("state") or []:
                cid = st.get("camera_id", "")
                self.camera_state[(site, cid)] = {"connected": bool(st.get("connected")), "at": now,
                                                  "snapshot_key": st.get("snapshot_key", "")}
                key = st.get("snapshot_key")
                if key and key in self.uploads:
                    self.snapshots[(site, cid)] = {"data": self.uploads[key]["data"], "at": now, "key": key}
            adopted = []
            for fields in body.get("adopt") or []:
                cid = fields.get("camera_id")
                if not cid or any(c["site"] == site and c["camera_id"] == cid for c in self.cameras.values()):
                    continue
                fields = {k: v for k, v in fields.items() if k in DESIRED_KEYS and k != "id"}
                fields.setdefault("revision", 0)
                adopted.append(self.upsert_camera(site, fields)["id"])
            return adopted

    def put_snapshot(self, site, camera_id, data):
        with self.lock:
            self.snapshots[(site, camera_id)] = {"data": data, "at": time.time(), "key": ""}

    def queue_check(self, site, job):
        with self.lock:
            job = {"camera_id": job.get("camera_id", ""), "kind": job.get("kind", "connection"),
                   "seconds": int(job.get("seconds") or 0)}
            self.checks.setdefault(site, []).append(job)
            return job

    def take_checks(self, site):
        with self.lock:
            return self.checks.pop(site, [])

    def store_upload(self, site, data, ctype, via, key=None):
        with self.lock:
            key = key or f"faces/{site}/{secrets.token_hex(8)}.jpg"
            self.uploads[key] = {"key": key, "site": site, "data": data, "content_type": ctype,
                                 "via": via, "at": time.time()}
            return key

    # --- live ------------------------------------------------------------------------------

    def wanted(self, site):
        with self.lock:
            return [cid for cid, c in self.cameras.items()
                    if c["site"] == site and not c["deleted"]
                    and (cid in self.live_explicit or self.watchers.get(cid, 0) > 0)]

    def is_wanted(self, cam_id):
        with self.lock:
            return cam_id in self.live_explicit or self.watchers.get(cam_id, 0) > 0

    def watch(self, cam_id, delta):
        with self.lock:
            self.watchers[cam_id] = max(0, self.watchers.get(cam_id, 0) + delta)
            self.changed.notify_all()

    def add_frame(self, cam_id, data):
        with self.lock:
            f = self.frames.setdefault(cam_id, {"count": 0, "seq": 0, "last": b"", "at": 0})
            f["count"] += 1
            f["seq"] += 1
            f["last"] = data
            f["at"] = time.time()
            self.changed.notify_all()

    # --- user side -------------------------------------------------------------------------

    def login(self, email, password):
        with self.lock:
            entry = self.users.get((email or "").lower())
            if entry is None or not secrets.compare_digest(entry["password"], password or ""):
                return None
            return self._session(entry["user"]["email"])

    def _session(self, email):
        access, refresh = new_token("acc_"), new_token("ref_")
        self.access[access] = {"email": email.lower(), "expires": time.time() + self.config["token_ttl"]}
        self.refresh[refresh] = email.lower()
        return {"access_token": access, "refresh_token": refresh, "user": dict(self.users[email.lower()]["user"])}

    def refresh_session(self, token):
        with self.lock:
            email = self.refresh.pop(token or "", None)
            if email is None or email not in self.users:
                return None
            return self._session(email)

    def user_for(self, token):
        """(user, error code) for an access token."""
        with self.lock:
            entry = self.access.get(token)
            if entry is None:
                return None, "invalid_token"
            if time.time() >= entry["expires"]:
                return None, "token_expired"
            u = self.users.get(entry["email"])
            return (dict(u["user"]), None) if u else (None, "invalid_token")

    def logout(self, token):
        with self.lock:
            entry = self.access.pop(token, None)
            if entry:
                for r, email in list(self.refresh.items()):
                    if email == entry["email"]:
                        del self.refresh[r]

    def expire_tokens(self):
        with self.lock:
            for entry in self.access.values():
                entry["expires"] = 0

    def client_sites(self, client):
        with self.lock:
            return [s for s in self.sites.values() if s["client"] == client]

    def ingest_visit(self, site, payload, at=None):
        """Takes a visit message as the shop PC publishes it; returns (visit, created)."""
        with self.lock:
            event_id = payload.get("event_id") or self.next_id("ev-")
            if event_id in self.event_ids:
                return next(v for v in self.visits if v["event_id"] == event_id), False
            self.event_ids.add(event_id)
            when = parse_time(payload.get("occurred_at")) or at or time.time()
            local = int(payload.get("local_visitor_id") or 0)
            vid = ""
            if local > 0:
                vid = self.local_visitors.get((site, local), "")
                if not vid:
                    n = len(self.visitors) + 1
                    vid = f"vis-{n}"
                    self.local_visitors[(site, local)] = vid
                    self.visitors[vid] = {"id": vid, "ref": f"V-{n}", "label": f"Visitor {n}", "full_name": "",
                                          "phone": "", "email": "", "visit_count": 0, "first_seen_at": when,
                                          "last_seen_at": when, "has_profile": False, "has_consent": False,
                                          "image_key": "", "client": self.sites[site]["client"]}
                person = self.visitors[vid]
                person["visit_count"] += 1
                person["first_seen_at"] = min(person["first_seen_at"], when)
                person["last_seen_at"] = max(person["last_seen_at"], when)
                if payload.get("image_key"):
                    person["image_key"] = payload["image_key"]
            n = len(self.visits) + 1
            visit = {"id": f"visit-{n}", "ref": f"VS-{n}", "event_id": event_id, "occurred_at": when,
                     "site": site, "camera_id": payload.get("camera_id", ""),
                     "is_new_visitor": bool(payload.get("is_new")),
                     "similarity": float(payload.get("similarity") or 0), "quality": float(payload.get("quality") or 0),
                     "attributes": payload.get("attributes") or {}, "visitor_id": vid,
                     "image_key": payload.get("image_key", ""), "has_embedding": bool(payload.get("embedding"))}
            self.visits.append(visit)
            self.visits.sort(key=lambda v: v["occurred_at"])
            self.sites[site]["last_event_at"] = max(self.sites[site]["last_event_at"], when)
            return visit, True

    def save_profile(self, vid, profile):
        with self.lock:
            person = self.visitors.get(vid)
            if person is None:
                return False
            self.profiles[vid] = dict(profile)
            for k in ("full_name", "phone", "email"):
                person[k] = str(profile.get(k) or "")
            person["has_profile"] = True
            person["has_consent"] = bool(profile.get("consent"))
            return True

    def forget(self, vid):
        with self.lock:
            person = self.visitors.pop(vid, None)
            if person is None:
                return False
            self.profiles.pop(vid, None)
            for v in self.visits:
                if v["visitor_id"] == vid:
                    v["visitor_id"] = ""
                    v["image_key"] = ""
            for key, value in list(self.local_visitors.items()):
                if value == vid:
                    del self.local_visitors[key]
            return True

    # --- forced errors and the request log ---------------------------------------------

    def forced_error(self, method, path):
        with self.lock:
            for e in self.errors:
                if e["path"] == path and e["method"] in ("*", method) and e["times"] != 0:
                    if e["times"] > 0:
                        e["times"] -= 1
                    return dict(e)
            return None

    def log_request(self, entry):
        with self.lock:
            self.requests.append(entry)
            del self.requests[:-5000]
