"""Routes under /_sim/ that tests and the demo use to set head office up and to read what it
received. No authentication: the simulator listens on loopback only."""
import hashlib
import secrets

from .agent_api import json_body
from .state import rfc3339
from .web import HTTPError


def _obj(h):
    body = json_body(h)
    if body is None:
        return {}
    if not isinstance(body, dict):
        raise HTTPError(400, "bad_request", "Send a JSON object.")
    return body


def _site(h, slug):
    if slug not in h.state.sites:
        raise HTTPError(404, "not_found", f"no site {slug}")
    return slug


def _upload_meta(u):
    return {"key": u["key"], "site": u["site"], "bytes": len(u["data"]), "content_type": u["content_type"],
            "via": u["via"], "sha256": hashlib.sha256(u["data"]).hexdigest(), "at": rfc3339(u["at"]),
            "jpeg": u["data"][:3] == b"\xff\xd8\xff"}


def state(h, p, q):
    st = h.state
    with st.lock:
        out = {
            "broker": st.broker, "config": st.config, "features": st.features,
            "clients": list(st.clients.values()), "sites": list(st.sites.values()),
            "codes": list(st.codes.values()), "users": [u["user"] for u in st.users.values()],
            "cameras": list(st.cameras.values()),
            "live_wanted": sorted(st.live_explicit | {c for c, n in st.watchers.items() if n > 0}),
            "visitors": len(st.visitors), "visits": len(st.visits), "purchases": len(st.purchases),
            "uploads": len(st.uploads), "reports": len(st.reports), "results": len(st.results),
        }
        feed = getattr(h.server, "feed", None)
        out["mqtt_feed"] = {"url": feed.url, "connected": feed.connected, "messages": feed.messages} if feed else None
    h.send_json(200, out)


def reset(h, p, q):
    body = _obj(h)
    h.state.reset(seed=body.get("seed"))
    h.send_json(200, {"ok": True})


def codes(h, p, q):
    body = _obj(h)
    st = h.state
    site_slug = body.get("site_slug") or "demo-shop"
    with st.lock:
        if site_slug not in st.sites or body.get("site_name") or body.get("client_slug"):
            st.add_site(site_slug, body.get("site_name", ""), body.get("client_slug") or "demo",
                        body.get("timezone") or "UTC")
        code = body.get("code") or f"IC-{secrets.token_hex(3).upper()}-{secrets.token_hex(3).upper()}"
        entry = st.add_code(code, site_slug, body.get("single_use", False))
        site = st.sites[site_slug]
    h.send_json(201, {"code": entry["code"], "site_slug": site_slug, "client_slug": site["client"],
                      "single_use": entry["single_use"]})


def sites(h, p, q):
    with h.state.lock:
        h.send_json(200, list(h.state.sites.values()))


def site_put(h, p, q):
    body = _obj(h)
    st = h.state
    with st.lock:
        site = st.add_site(p["site"], body.get("name", ""), body.get("client_slug") or "demo",
                           body.get("timezone") or "")
        for k in ("recognition_model", "agent_version", "fraction_below_gate", "queued", "dropped"):
            if k in body:
                site[k] = body[k]
        h.send_json(200, dict(site))


def broker(h, p, q):
    body = _obj(h)
    with h.state.lock:
        for k in ("mqtt_url", "mqtt_username", "mqtt_password", "ca_cert"):
            if k in body:
                h.state.broker[k] = str(body[k] or "")
        h.send_json(200, dict(h.state.broker))


def features(h, p, q):
    body = _obj(h)
    with h.state.lock:
        for k in h.state.features:
            if k in body:
                h.state.features[k] = bool(body[k])
        h.send_json(200, dict(h.state.features))


def config(h, p, q):
    body = _obj(h)
    with h.state.lock:
        for k in h.state.config:
            if k in body:
                h.state.config[k] = float(body[k])
        h.state.changed.notify_all()
        h.send_json(200, dict(h.state.config))


def users(h, p, q):
    body = _obj(h)
    if not body.get("email") or not body.get("password"):
        raise HTTPError(400, "bad_request", "email and password are required")
    user = h.state.add_user(body["email"], body["password"], body.get("full_name", ""),
                            body.get("role", "manager"), body.get("client_slug") or "demo")
    h.send_json(201, user)


def cameras_put(h, p, q):
    body = _obj(h)
    site = _site(h, p["site"])
    wanted = body.get("cameras")
    if not isinstance(wanted, list) or not all(isinstance(c, dict) and c.get("camera_id") for c in wanted):
        raise HTTPError(400, "bad_request", "cameras: a list of objects, each with a camera_id")
    h.send_json(200, {"cameras": h.state.set_cameras(site, wanted)})


def camera_post(h, p, q):
    body = _obj(h)
    site = _site(h, p["site"])
    if not body.get("camera_id") and not body.get("id"):
        raise HTTPError(400, "bad_request", "camera_id is required")
    h.send_json(200, h.state.upsert_camera(site, body))


def checks_post(h, p, q):
    body = _obj(h)
    site = _site(h, p["site"])
    jobs = body.get("checks") if isinstance(body.get("checks"), list) else [body]
    h.send_json(201, {"checks": [h.state.queue_check(site, j) for j in jobs]})


def live_put(h, p, q):
    body = _obj(h)
    wanted = body.get("cameras") or []
    with h.state.lock:
        unknown = [c for c in wanted if c not in h.state.cameras]
        if unknown:
            raise HTTPError(404, "not_found", f"no cameras {', '.join(unknown)}")
        h.state.live_explicit = set(wanted)
        h.state.changed.notify_all()
    h.send_json(200, {"cameras": sorted(wanted)})


def errors_post(h, p, q):
    body = _obj(h)
    if not body.get("path") or not isinstance(body.get("status"), int):
        raise HTTPError(400, "bad_request", "path and status are required")
    entry = {"method": body.get("method", "*"), "path": body["path"], "status": body["status"],
             "error": body.get("error", "forced"), "message": body.get("message", "forced failure"),
             "text": body.get("text"), "times": int(body.get("times", 1))}
    with h.state.lock:
        h.state.errors.append(entry)
    h.send_json(201, entry)


def errors_delete(h, p, q):
    with h.state.lock:
        h.state.errors.clear()
    h.send_bytes(204)


def expire_tokens(h, p, q):
    h.read_body(65536)
    h.state.expire_tokens()
    h.send_json(200, {"ok": True})


def visits_post(h, p, q):
    body = _obj(h)
    site = _site(h, body.get("site") or "demo-shop")
    visit, created = h.state.ingest_visit(site, body)
    h.send_json(201 if created else 200, {"visit_id": visit["id"], "visitor_id": visit["visitor_id"],
                                          "created": created})


def frame_post(h, p, q):
    data = h.read_body(8 << 20)
    if h.state.camera(p["id"]) is None:
        raise HTTPError(404, "not_found", f"no camera {p['id']}")
    if not data:
        raise HTTPError(400, "bad_request", "send the JPEG as the body")
    h.state.add_frame(p["id"], data)
    h.send_json(200, {"ok": True})


def listing(what):
    def handler(h, p, q):
        st = h.state
        with st.lock:
            if what == "reports":
                out = [{"site": r["site"], "at": rfc3339(r["at"]), **r["body"]} for r in st.reports]
            elif what == "results":
                out = [{"site": r["site"], "at": rfc3339(r["at"]), **r["result"]} for r in st.results]
            elif what == "uploads":
                out = [_upload_meta(u) for u in st.uploads.values()]
            elif what == "purchases":
                out = [dict(x, at=rfc3339(x["at"])) for x in st.purchases]
            elif what == "enrolments":
                out = [dict(e, at=rfc3339(e["at"])) for e in st.enrolments]
            elif what == "profiles":
                out = list(st.profiles.values())
            elif what == "requests":
                out = list(st.requests)
            elif what == "snapshots":
                out = [{"site": s, "camera_id": c, "bytes": len(v["data"]), "key": v["key"], "at": rfc3339(v["at"])}
                       for (s, c), v in st.snapshots.items()]
            elif what == "heartbeats":
                out = [{"site": x["site"], "at": rfc3339(x["at"]), **x["body"]} for x in st.heartbeats]
            elif what == "visits":
                out = [dict(v, occurred_at=rfc3339(v["occurred_at"])) for v in st.visits]
            else:  # frames
                out = {"cameras": {c: {"count": f["count"], "last_bytes": len(f["last"]), "at": rfc3339(f["at"])}
                                   for c, f in st.frames.items()},
                       "pushes": [dict(x, started=rfc3339(x["started"]), ended=rfc3339(x["ended"]))
                                  for x in st.pushes]}
        h.send_json(200, out)
    return handler


def upload_bytes(h, p, q):
    with h.state.lock:
        up = h.state.uploads.get(p["key"])
    if up is None:
        raise HTTPError(404, "not_found", f"no upload {p['key']}")
    h.send_bytes(200, up["data"], up["content_type"] or "application/octet-stream")


def last_frame(h, p, q):
    with h.state.lock:
        f = h.state.frames.get(p["id"])
    if not f or not f["last"]:
        raise HTTPError(404, "not_found", f"no frame of {p['id']} yet")
    h.send_bytes(200, f["last"], "image/jpeg")


def models_put(h, p, q):
    """The recognition models handed out with every later enrolment."""
    body = _obj(h)
    models = body.get("models") or []
    if not isinstance(models, list) or not all(isinstance(m, dict) for m in models):
        raise HTTPError(400, "bad_request", "models is a list of objects")
    with h.state.lock:
        h.state.models = [{"name": str(m.get("name", "")), "url": str(m.get("url", "")),
                           "sha256": str(m.get("sha256", "")), "bytes": int(m.get("bytes", 0))} for m in models]
    h.send_json(200, {"models": h.state.models})


def register(router):
    router.add("GET", "/_sim/state", state)
    router.add("POST", "/_sim/reset", reset)
    router.add("POST", "/_sim/codes", codes)
    router.add("GET", "/_sim/sites", sites)
    router.add("PUT", "/_sim/sites/{site}", site_put)
    router.add("PUT", "/_sim/sites/{site}/cameras", cameras_put)
    router.add("POST", "/_sim/sites/{site}/cameras", camera_post)
    router.add("POST", "/_sim/sites/{site}/checks", checks_post)
    router.add("PUT", "/_sim/broker", broker)
    router.add("PUT", "/_sim/models", models_put)
    router.add("PUT", "/_sim/features", features)
    router.add("PUT", "/_sim/config", config)
    router.add("POST", "/_sim/users", users)
    router.add("PUT", "/_sim/live", live_put)
    router.add("POST", "/_sim/errors", errors_post)
    router.add("DELETE", "/_sim/errors", errors_delete)
    router.add("POST", "/_sim/tokens/expire", expire_tokens)
    router.add("POST", "/_sim/visits", visits_post)
    router.add("POST", "/_sim/frames/{id}", frame_post)
    router.add("GET", "/_sim/frames/{id}/last", last_frame)
    router.add("GET", "/_sim/uploads/{key...}", upload_bytes)
    for what in ("reports", "results", "uploads", "purchases", "enrolments", "profiles", "requests",
                 "snapshots", "visits", "heartbeats", "frames"):
        router.add("GET", "/_sim/" + what, listing(what))
