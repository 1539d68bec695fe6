"""Head office's user API: sign-in, shops, customers, reports, the assistant, cameras."""
import base64
import datetime as dt
import select
import socket
import time
import urllib.parse

from .agent_api import json_body
from .state import ONLINE_SECONDS, QUALITY_GATE, rfc3339, parse_time
from .web import HTTPError

ERASERS = ("admin", "owner", "manager")
PHOTO_SECONDS = 300
STALE_SECONDS = 180
KEEPALIVE_SECONDS = 5.0
MAX_POINTS = 1000


def bearer(h):
    auth = h.headers.get("Authorization") or ""
    return auth[7:].strip() if auth.startswith("Bearer ") else ""


def signed_in(h):
    token = bearer(h)
    if not token:
        raise HTTPError(401, "unauthorized", "Sign in to continue.")
    user, err = h.state.user_for(token)
    if err == "token_expired":
        raise HTTPError(401, "token_expired", "Your session has expired.")
    if user is None:
        raise HTTPError(401, "invalid_token", "Your session is no longer valid. Sign in again.")
    h.auth = "user:" + user["email"]
    return user


def arg(q, name, default=""):
    return (q.get(name) or [default])[0]


def limit_arg(q, default=100, most=1000):
    try:
        n = int(arg(q, "limit", default))
    except ValueError:
        raise HTTPError(400, "bad_request", "limit must be a whole number")
    return default if n <= 0 else min(n, most)


# --- sessions ------------------------------------------------------------------------------

def login(h, p, q):
    body = json_body(h)
    if not isinstance(body, dict) or not body.get("email") or not body.get("password"):
        raise HTTPError(400, "bad_request", "Enter your email address and password.")
    session = h.state.login(body["email"], body["password"])
    if session is None:
        raise HTTPError(401, "invalid_credentials", "That email address and password do not match.")
    h.auth = "user:" + session["user"]["email"]
    h.send_json(200, session)


def refresh(h, p, q):
    body = json_body(h)
    token = body.get("refresh_token") if isinstance(body, dict) else None
    session = h.state.refresh_session(token)
    if session is None:
        raise HTTPError(401, "invalid_refresh", "Your session has ended. Sign in again.")
    h.send_json(200, session)


def me(h, p, q):
    h.send_json(200, signed_in(h))


def logout(h, p, q):
    signed_in(h)
    h.read_body(65536)
    h.state.logout(bearer(h))
    h.send_bytes(204)


# --- shops, customers, visits ---------------------------------------------------------------

def _site_health(st, site):
    now = time.time()
    seen = st.agent_seen.get(site["slug"], 0)
    cams = [c for c in st.cameras.values() if c["site"] == site["slug"] and not c["deleted"] and c["enabled"]]
    states = [st.camera_state.get((site["slug"], c["camera_id"])) for c in cams]
    visits = [v for v in st.visits if v["site"] == site["slug"]][-200:]
    below = sum(1 for v in visits if v["quality"] < QUALITY_GATE)
    return {
        "site_id": site["site_id"], "slug": site["slug"], "name": site["name"], "timezone": site["timezone"],
        "online": bool(seen and now - seen < ONLINE_SECONDS),
        "last_heartbeat_at": rfc3339(seen), "last_event_at": rfc3339(site["last_event_at"]),
        "recognition_model": site["recognition_model"], "agent_version": site["agent_version"],
        "cameras_up": sum(1 for s in states if s and s["connected"]), "cameras_total": len(cams),
        "fraction_below_gate": site["fraction_below_gate"] or (round(below / len(visits), 4) if visits else 0.0),
        "queued": site["queued"], "dropped": site["dropped"],
    }


def sites(h, p, q):
    user = signed_in(h)
    st = h.state
    with st.lock:
        out = [_site_health(st, s) for s in st.client_sites(user["client_id"])]
    h.send_json(200, out)


def _customer(v):
    return {"id": v["id"], "ref": v["ref"], "label": v["label"], "full_name": v["full_name"],
            "phone": v["phone"], "email": v["email"], "visit_count": v["visit_count"],
            "first_seen_at": rfc3339(v["first_seen_at"]), "last_seen_at": rfc3339(v["last_seen_at"]),
            "has_profile": v["has_profile"], "has_consent": v["has_consent"]}


def _visitor(h, user, vid):
    v = h.state.visitors.get(vid)
    if v is None or v["client"] != user["client_id"]:
        raise HTTPError(404, "not_found", "There is no such customer.")
    return v


def customers(h, p, q):
    user = signed_in(h)
    text = arg(q, "q").strip().lower()
    limit = limit_arg(q)
    with h.state.lock:
        found = [v for v in h.state.visitors.values() if v["client"] == user["client_id"]
                 and (not text or any(text in str(v[k]).lower() for k in ("label", "full_name", "phone", "ref", "email")))]
        found.sort(key=lambda v: v["last_seen_at"], reverse=True)
        out = [_customer(v) for v in found[:limit]]
    h.send_json(200, out)


def _site_name(st, slug):
    site = st.sites.get(slug)
    return site["name"] if site else slug


def history(h, p, q):
    user = signed_in(h)
    limit = limit_arg(q)
    st = h.state
    with st.lock:
        _visitor(h, user, p["id"])
        visits = [v for v in reversed(st.visits) if v["visitor_id"] == p["id"]][:limit]
        out = [{"id": v["id"], "occurred_at": rfc3339(v["occurred_at"]), "site": _site_name(st, v["site"]),
                "camera_id": v["camera_id"], "is_new_visitor": v["is_new_visitor"],
                "similarity": v["similarity"], "quality": v["quality"], "attributes": v["attributes"]}
               for v in visits]
    h.send_json(200, out)


def _images_on(st):
    return st.features["images"]


def visitor_image(h, p, q):
    user = signed_in(h)
    st = h.state
    with st.lock:
        v = _visitor(h, user, p["id"])
        if not _images_on(st):
            raise HTTPError(501, "images_disabled", "This system is not storing customer photos.")
        if not v["image_key"] or v["image_key"] not in st.uploads:
            raise HTTPError(404, "no_image", "No photo of this customer has been captured.")
    quoted = urllib.parse.quote(p["id"], safe="")
    h.send_json(200, {"url": f"/api/visitors/{quoted}/image.jpg", "expires_in": PHOTO_SECONDS,
                      "available": True, "reason": "", "auth": True})


def visitor_image_bytes(h, p, q):
    user = signed_in(h)
    st = h.state
    with st.lock:
        v = _visitor(h, user, p["id"])
        up = st.uploads.get(v["image_key"]) if _images_on(st) else None
    if up is None:
        raise HTTPError(404, "no_image", "No photo of this customer has been captured.")
    h.send_bytes(200, up["data"], "image/jpeg")


def forget(h, p, q):
    user = signed_in(h)
    with h.state.lock:
        _visitor(h, user, p["id"])
        if user["role"] not in ERASERS:
            raise HTTPError(403, "forbidden", "Only a manager can erase a customer.")
        h.state.forget(p["id"])
    h.send_bytes(204)


def save_profile(h, p, q):
    user = signed_in(h)
    body = json_body(h)
    if not isinstance(body, dict):
        raise HTTPError(400, "bad_request", "A profile is a JSON object.")
    with h.state.lock:
        _visitor(h, user, p["id"])
        profile = {"visitor_id": p["id"]}
        for k in ("full_name", "phone", "email", "gender", "date_of_birth", "notes"):
            profile[k] = str(body.get(k) or "")
        profile["consent"] = bool(body.get("consent"))
        h.state.save_profile(p["id"], profile)
    h.send_bytes(204)


def profile(h, p, q):
    user = signed_in(h)
    with h.state.lock:
        v = _visitor(h, user, p["id"])
        stored = h.state.profiles.get(p["id"])
        out = {"visitor_id": p["id"], "full_name": v["full_name"], "phone": v["phone"], "email": v["email"],
               "gender": "", "date_of_birth": "", "notes": "", "consent": v["has_consent"]}
        if stored:
            out.update({k: stored.get(k, out[k]) for k in out if k != "visitor_id"})
    h.send_json(200, out)


def purchases(h, p, q):
    user = signed_in(h)
    body = json_body(h)
    if not isinstance(body, dict):
        raise HTTPError(400, "bad_request", "A purchase is a JSON object.")
    amount = body.get("amount")
    if isinstance(amount, bool) or not isinstance(amount, (int, float)) or amount <= 0:
        raise HTTPError(400, "bad_amount", "The amount must be a number above 0.")
    items = body.get("items") or []
    if not isinstance(items, list) or not all(isinstance(i, str) for i in items):
        raise HTTPError(400, "bad_items", "Items must be a list of texts.")
    with h.state.lock:
        _visitor(h, user, str(body.get("visitor_id") or ""))
        entry = {"id": h.state.next_id("p-"), "visitor_id": body["visitor_id"], "amount": amount,
                 "items": items, "source": body.get("source", ""), "notes": str(body.get("notes") or ""),
                 "at": time.time(), "by": user["email"]}
        h.state.purchases.append(entry)
    h.send_json(201, {"id": entry["id"]})


def _photo_of_visit(st, v):
    if v["image_key"] and v["image_key"] in st.uploads and _images_on(st):
        return {"url": f"/api/visits/{v['id']}/image.jpg", "expires_in": PHOTO_SECONDS,
                "available": True, "reason": "", "auth": True}
    return {"url": "", "expires_in": 0, "available": False, "reason": "No photo was taken on this visit.",
            "auth": False}


def arrivals(h, p, q):
    user = signed_in(h)
    limit = limit_arg(q, 40)
    st = h.state
    with st.lock:
        mine = {s["slug"] for s in st.client_sites(user["client_id"])}
        out = []
        for v in reversed(st.visits):
            if v["site"] not in mine:
                continue
            person = st.visitors.get(v["visitor_id"]) if v["visitor_id"] else None
            out.append({
                "visit_id": v["id"], "visit_ref": v["ref"], "occurred_at": rfc3339(v["occurred_at"]),
                "site": _site_name(st, v["site"]), "site_slug": v["site"], "camera_id": v["camera_id"],
                "visitor_id": v["visitor_id"], "ref": person["ref"] if person else "",
                "label": (person["full_name"] or person["label"]) if person else "",
                "is_new_visitor": v["is_new_visitor"], "similarity": v["similarity"],
                "attributes": v["attributes"], "image": _photo_of_visit(st, v),
            })
            if len(out) >= limit:
                break
    h.send_json(200, {"arrivals": out})


def visit_image_bytes(h, p, q):
    user = signed_in(h)
    st = h.state
    with st.lock:
        mine = {s["slug"] for s in st.client_sites(user["client_id"])}
        v = next((v for v in st.visits if v["id"] == p["id"] and v["site"] in mine), None)
        up = st.uploads.get(v["image_key"]) if v and _images_on(st) else None
    if up is None:
        raise HTTPError(404, "no_image", "No photo was taken on this visit.")
    h.send_bytes(200, up["data"], "image/jpeg")


# --- reports -------------------------------------------------------------------------------

def _range(q):
    now = time.time()
    start_text, end_text = arg(q, "from"), arg(q, "to")
    start = parse_time(start_text) if start_text else now - 7 * 86400
    end = parse_time(end_text) if end_text else now
    if start is None or end is None:
        raise HTTPError(400, "bad_range", "from and to must be dates (YYYY-MM-DD) or RFC 3339 times.")
    if len(end_text) == 10:
        end += 86400  # a plain date includes its whole day
    if end < start:
        raise HTTPError(400, "bad_range", "to must not be before from.")
    return start, end


def footfall(h, p, q):
    user = signed_in(h)
    start, end = _range(q)
    bucket = arg(q, "bucket", "day") or "day"
    if bucket not in ("hour", "day"):
        raise HTTPError(400, "bad_bucket", "bucket must be hour or day.")
    step = 3600 if bucket == "hour" else 86400
    st = h.state
    with st.lock:
        mine = {s["slug"] for s in st.client_sites(user["client_id"])}
        visits = [v for v in st.visits if v["site"] in mine and start <= v["occurred_at"] < end]
    first = start - start % step
    if (end - first) / step > MAX_POINTS:
        raise HTTPError(400, "bad_range", f"That range has more than {MAX_POINTS} {bucket}s; choose a shorter one.")
    points = []
    t = first
    while t < end:
        inside = [v for v in visits if t <= v["occurred_at"] < t + step]
        people = {v["visitor_id"] or v["id"] for v in inside}
        new = {v["visitor_id"] or v["id"] for v in inside if v["is_new_visitor"]}
        label = dt.datetime.fromtimestamp(t, dt.timezone.utc)
        points.append({"bucket": label.strftime("%Y-%m-%d" if bucket == "day" else "%Y-%m-%dT%H:00:00Z"),
                       "visitors": len(people), "new": len(new), "returning": len(people - new)})
        t += step
    below = {}
    for v in visits:
        n, b = below.get(v["site"], (0, 0))
        below[v["site"]] = (n + 1, b + (v["quality"] < QUALITY_GATE))
    report = {"from": rfc3339(start), "to": rfc3339(end), "bucket": bucket, "timezone": "UTC",
              "points": points, "total": len({v["visitor_id"] or v["id"] for v in visits}),
              "visits": len(visits),
              "fraction_below_gate": round(sum(b for _, b in below.values()) / len(visits), 4) if visits else 0.0}
    if below:
        worst = max(below, key=lambda s: below[s][1] / below[s][0])
        if below[worst][1]:
            report["worst_site"] = worst
    h.send_json(200, report)


def conversion(h, p, q):
    user = signed_in(h)
    start, end = _range(q)
    st = h.state
    with st.lock:
        mine = {s["slug"] for s in st.client_sites(user["client_id"])}
        visitors = {v["visitor_id"] for v in st.visits
                    if v["site"] in mine and v["visitor_id"] and start <= v["occurred_at"] < end}
        bought = [x for x in st.purchases if start <= x["at"] < end
                  and st.visitors.get(x["visitor_id"], {}).get("client") == user["client_id"]]
    revenue = round(sum(x["amount"] for x in bought), 2)
    purchasers = {x["visitor_id"] for x in bought}
    h.send_json(200, {"visitors": len(visitors), "purchasers": len(purchasers),
                      "conversion": round(len(purchasers) / len(visitors), 4) if visitors else 0.0,
                      "revenue": revenue, "average_basket": round(revenue / len(bought), 2) if bought else 0.0,
                      "currency": "GBP"})


# --- assistant -----------------------------------------------------------------------------

CANNED = (
    (("working", "running", "status"), "Your shop computer last reported {heartbeat}. {up} of {total} cameras are connected.",
     ["sites", "cameras"]),
    (("camera", "add"), "Open Cameras, press Add camera, type the address from the camera's label, pick its make and "
                        "test it. Then walk past it once with Check placement.", ["help"]),
    (("recognised", "nobody", "no one"), "{visits} visits were recorded today. If that looks low, check each camera is "
                                         "Connected and Proven.", ["visits", "cameras"]),
    (("who", "morning", "came"), "The latest arrivals were: {latest}.", ["visits", "customers"]),
)


def spoken_time(t, now):
    """A time as a person says it: "2 minutes ago", "at 17:16 today", "on 14 December at 09:05"."""
    ago = int(now - t)
    if 0 <= ago < 60:
        return "just now"
    if 0 <= ago < 3600:
        minutes = ago // 60
        return f"{minutes} minute{'s' if minutes != 1 else ''} ago"
    when = dt.datetime.fromtimestamp(t, dt.timezone.utc)
    if when.date() == dt.datetime.fromtimestamp(now, dt.timezone.utc).date():
        return f"at {when:%H:%M} today (UTC)"
    return f"on {when.day} {when:%B} at {when:%H:%M} (UTC)"


def assistant(h, p, q):
    user = signed_in(h)
    body = json_body(h)
    turns = body.get("history") if isinstance(body, dict) else None
    if not isinstance(turns, list) or not turns or not isinstance(turns[-1], dict) or turns[-1].get("role") != "user":
        raise HTTPError(400, "bad_history", "Ask a question first.")
    question = str(turns[-1].get("text") or "").lower()
    st = h.state
    with st.lock:
        mine = [s for s in st.client_sites(user["client_id"])]
        health = [_site_health(st, s) for s in mine]
        slugs = {s["slug"] for s in mine}
        today = time.time() - time.time() % 86400
        recent = [v for v in st.visits if v["site"] in slugs]
        latest = ", ".join((st.visitors[v["visitor_id"]]["full_name"] or st.visitors[v["visitor_id"]]["label"])
                           for v in reversed(recent[-3:]) if v["visitor_id"] in st.visitors) or "nobody yet"
        beat = max((st.agent_seen.get(s["slug"], 0) for s in mine), default=0)
        facts = {"heartbeat": spoken_time(beat, time.time()) if beat else "never",
                 "up": sum(x["cameras_up"] for x in health), "total": sum(x["cameras_total"] for x in health),
                 "visits": sum(1 for v in recent if v["occurred_at"] >= today), "latest": latest}
    for words, text, used in CANNED:
        if any(w in question for w in words):
            return h.send_json(200, {"text": text.format(**facts), "used": used})
    h.send_json(200, {"text": "I can tell you whether your shop is working, how to set up a camera, and who came in. "
                              "What would you like to know?"})


# --- cameras -------------------------------------------------------------------------------

def _remote_camera(st, c):
    site = st.sites.get(c["site"], {})
    state = st.camera_state.get((c["site"], c["camera_id"]))
    shot = st.snapshots.get((c["site"], c["camera_id"]))
    now = time.time()
    if state is None:
        kind, note = "waiting", "Waiting for the shop computer to report this camera."
    elif now - state["at"] > STALE_SECONDS:
        kind, note = "stale", "The shop computer has not reported this camera for a while."
    elif state["connected"]:
        kind, note = "connected", ""
    else:
        kind, note = "not_connecting", "The shop computer cannot get a picture from this camera."
    if shot and st.features["images"]:
        quoted = urllib.parse.quote(c["id"], safe="")
        photo = {"url": f"/api/cameras/{quoted}/snapshot.jpg", "expires_in": PHOTO_SECONDS,
                 "available": True, "reason": "", "auth": True}
    else:
        photo = {"url": "", "expires_in": 0, "available": False,
                 "reason": "No picture yet from the shop computer.", "auth": False}
    return {"id": c["id"], "camera_id": c["camera_id"], "label": c["label"], "site": site.get("name", c["site"]),
            "site_slug": c["site"], "enabled": c["enabled"], "connected": state["connected"] if state else None,
            "last_seen_at": rfc3339(state["at"]) if state else "", "state": kind, "state_note": note,
            "snapshot": photo, "snapshot_at": _precise(shot["at"]) if shot else ""}


def _precise(t):
    """RFC 3339 with microseconds, so two snapshots within one second have different times."""
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _my_camera(h, user, cam_id):
    c = h.state.cameras.get(cam_id)
    if c is None or c["deleted"] or h.state.sites.get(c["site"], {}).get("client") != user["client_id"]:
        raise HTTPError(404, "not_found", "There is no such camera.")
    return c


def cameras(h, p, q):
    user = signed_in(h)
    st = h.state
    with st.lock:
        mine = {s["slug"] for s in st.client_sites(user["client_id"])}
        out = [_remote_camera(st, c) for c in st.cameras.values() if c["site"] in mine and not c["deleted"]]
    h.send_json(200, out)


def camera_snapshot(h, p, q):
    user = signed_in(h)
    with h.state.lock:
        c = _my_camera(h, user, p["id"])
        shot = h.state.snapshots.get((c["site"], c["camera_id"]))
    if shot is None:
        raise HTTPError(404, "no_image", "No picture yet from the shop computer.")
    h.send_bytes(200, shot["data"], "image/jpeg")


def camera_live(h, p, q):
    """A text event stream of the camera's frames as its shop PC pushes them; watching is
    what makes head office ask the PC for them."""
    user = signed_in(h)
    st = h.state
    with st.lock:
        cam_id = _my_camera(h, user, p["id"])["id"]
    h.close_connection = True
    h.send_response(200)
    h.send_header("Content-Type", "text/event-stream")
    h.send_header("Cache-Control", "no-store")
    h.send_header("Connection", "close")
    h.end_headers()
    h.wfile.flush()
    st.watch(cam_id, +1)
    started = time.time()
    try:
        with st.lock:
            f = st.frames.get(cam_id)
            seq = f["seq"] if f else 0
            if f and f["last"] and time.time() - f["at"] < 5:
                seq -= 1  # show the latest picture at once
        last_write = time.time()
        while not st.stop.is_set():
            limit = st.config["live_stream_seconds"]
            if limit and time.time() - started >= limit:
                return
            if _gone(h.connection):
                return
            with st.changed:
                f = st.frames.get(cam_id)
                if not f or f["seq"] == seq:
                    st.changed.wait(0.5)
                    f = st.frames.get(cam_id)
                picture = None
                if f and f["seq"] != seq:
                    seq, picture = f["seq"], f["last"]
            if picture:
                h.wfile.write(b"event: frame\ndata: " + base64.b64encode(picture) + b"\n\n")
                h.wfile.flush()
                last_write = time.time()
            elif time.time() - last_write >= KEEPALIVE_SECONDS:
                h.wfile.write(b": keep-alive\n\n")
                h.wfile.flush()
                last_write = time.time()
    except OSError:
        pass
    finally:
        st.watch(cam_id, -1)
        h.status_sent = 200


def _gone(sock):
    """True once the viewer has closed its end (it sends nothing on this connection)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


def register(router):
    router.add("POST", "/api/auth/login", login)
    router.add("POST", "/api/auth/refresh", refresh)
    router.add("GET", "/api/auth/me", me)
    router.add("POST", "/api/auth/logout", logout)
    router.add("GET", "/api/sites", sites)
    router.add("GET", "/api/visitors", customers)
    router.add("GET", "/api/visitors/{id}/history", history)
    router.add("GET", "/api/visitors/{id}/image", visitor_image)
    router.add("GET", "/api/visitors/{id}/image.jpg", visitor_image_bytes)
    router.add("GET", "/api/visitors/{id}/profile", profile)
    router.add("PUT", "/api/visitors/{id}/profile", save_profile)
    router.add("DELETE", "/api/visitors/{id}", forget)
    router.add("POST", "/api/purchases", purchases)
    router.add("GET", "/api/reports/footfall", footfall)
    router.add("GET", "/api/reports/conversion", conversion)
    router.add("POST", "/api/assistant", assistant)
    router.add("GET", "/api/visits", arrivals)
    router.add("GET", "/api/visits/{id}/image.jpg", visit_image_bytes)
    router.add("GET", "/api/cameras", cameras)
    router.add("GET", "/api/cameras/{id}/snapshot.jpg", camera_snapshot)
    router.add("GET", "/api/cameras/{id}/live", camera_live)
