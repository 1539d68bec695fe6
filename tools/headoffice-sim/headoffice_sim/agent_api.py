"""Head office's agent API: the shop PC's side (enrolment, images, cameras, checks, live)."""
import json
import secrets
import socket
import struct
import threading
import time

from .web import BodyReader, HTTPError

IMAGE_LIMIT = 8 * 1024 * 1024
FRAME_LIMIT = 8 * 1024 * 1024
UNWANTED_GRACE = 1.0


def agent_site(h):
    auth = h.headers.get("Authorization") or ""
    token = auth[7:].strip() if auth.startswith("Bearer ") else ""
    site = h.state.agent_site(token) if token else None
    if not site:
        raise HTTPError(401, "unauthorized", "This PC's agent token is missing or not valid.")
    h.auth = "agent:" + site
    return site


def json_body(h, limit=1 << 20):
    raw = h.read_body(limit)
    try:
        return json.loads(raw or b"null")
    except ValueError:
        raise HTTPError(400, "bad_json", "The request body is not valid JSON.")


def images_off(h, which):
    f = h.state.features
    if not f["images"] or not f[which]:
        raise HTTPError(501, "images_disabled", "This deployment does not store images.")


def enrol(h, p, q):
    body = json_body(h, 65536)
    code = body.get("site_token") if isinstance(body, dict) else None
    if not isinstance(code, str) or not code.strip():
        raise HTTPError(400, "missing_code", "Enter the installation code from head office.")
    boot, err = h.state.enrol(code)
    if err == "code_used":
        raise HTTPError(403, "code_used", "That installation code has already been used. Ask head office for a new one.")
    if err:
        raise HTTPError(403, "invalid_code", "That installation code is not valid. Check it with head office and try again.")
    h.send_json(200, boot)


def upload_url(h, p, q):
    site = agent_site(h)
    h.read_body(1 << 20)
    images_off(h, "upload_url")
    key = f"faces/{site}/{secrets.token_hex(8)}.jpg"
    sig = secrets.token_hex(16)
    headers = {"Content-Type": "image/jpeg", "x-amz-acl": "private"}
    with h.state.lock:
        h.state.targets[sig] = {"key": key, "site": site, "headers": headers, "at": time.time()}
    h.send_json(200, {"key": key, "url": f"{h.base_url()}/storage/{key}?sig={sig}",
                      "headers": headers, "expires_in": 900})


def storage_put(h, p, q):
    sig = (q.get("sig") or [""])[0]
    with h.state.lock:
        target = h.state.targets.get(sig)
    if target is None or target["key"] != p["key"]:
        raise HTTPError(403, "bad_signature", "This upload address is not valid.")
    for name, value in target["headers"].items():
        if (h.headers.get(name) or "") != value:
            raise HTTPError(403, "bad_upload", f"The upload must carry the header {name}: {value}.")
    data = h.read_body(IMAGE_LIMIT)
    if not data:
        raise HTTPError(400, "empty", "The upload is empty.")
    with h.state.lock:
        h.state.targets.pop(sig, None)
    h.state.store_upload(target["site"], data, h.headers.get("Content-Type", ""), "upload-url", key=target["key"])
    h.send_bytes(200, b"")


def faces(h, p, q):
    site = agent_site(h)
    data = h.read_body(IMAGE_LIMIT)
    images_off(h, "faces")
    if not data:
        raise HTTPError(400, "empty", "The image is empty.")
    key = h.state.store_upload(site, data, h.headers.get("Content-Type", ""), "faces")
    h.send_json(201, {"key": key})


def cameras_get(h, p, q):
    site = agent_site(h)
    h.send_json(200, {"cameras": h.state.desired(site)})


def cameras_report(h, p, q):
    site = agent_site(h)
    body = json_body(h, 4 << 20)
    if not isinstance(body, dict):
        raise HTTPError(400, "bad_report", "A report is a JSON object.")
    adopted = h.state.report(site, body)
    h.send_json(200, {"ok": True, "adopted": adopted})


def snapshot_put(h, p, q):
    site = agent_site(h)
    data = h.read_body(IMAGE_LIMIT)
    if not data:
        raise HTTPError(400, "empty", "The snapshot is empty.")
    h.state.put_snapshot(site, p["id"], data)
    h.send_bytes(204)


def checks_get(h, p, q):
    site = agent_site(h)
    h.send_json(200, {"checks": h.state.take_checks(site)})


def checks_post(h, p, q):
    site = agent_site(h)
    body = json_body(h, 4 << 20)
    if not isinstance(body, dict) or not body.get("camera_id"):
        raise HTTPError(400, "bad_result", "A check result needs a camera_id.")
    with h.state.lock:
        h.state.results.append({"site": site, "at": time.time(), "result": body})
    h.send_json(200, {"ok": True})


def live_get(h, p, q):
    """Answers at once when a camera is wanted, otherwise holds the question for a while."""
    site = agent_site(h)
    st = h.state
    deadline = time.time() + st.config["live_poll_seconds"]
    with st.changed:
        while True:
            wanted = st.wanted(site)
            left = deadline - time.time()
            if wanted or left <= 0 or st.stop.is_set():
                break
            st.changed.wait(min(left, 0.5))
    h.send_json(200, {"cameras": wanted})


def live_push(h, p, q):
    site = agent_site(h)
    st = h.state
    cam = st.camera(p["id"])
    if cam is None or cam["site"] != site:
        h.close_connection = True
        raise HTTPError(404, "not_found", f"camera {p['id']} is not one of this site's")
    if not st.is_wanted(cam["id"]):
        h.close_connection = True
        raise HTTPError(409, "not_wanted", "Nobody is watching this camera.")
    push = {"camera": cam["id"], "site": site, "frames": 0, "bytes": 0, "started": time.time(),
            "ended": 0, "error": "", "status": 0}
    with st.lock:
        st.pushes.append(push)
    reader = BodyReader(h.rfile, h.headers)
    done = threading.Event()
    answered = threading.Event()

    def read_records():
        try:
            while True:
                head = reader.read_exact(4)
                if len(head) < 4:
                    if head:
                        push["error"] = "truncated frame header"
                    return
                (n,) = struct.unpack(">I", head)
                if n > FRAME_LIMIT:
                    push["error"] = f"frame of {n} bytes is too large"
                    return
                data = reader.read_exact(n)
                if len(data) < n:
                    push["error"] = "truncated frame"
                    return
                if answered.is_set():
                    continue
                push["frames"] += 1
                push["bytes"] += n
                st.add_frame(cam["id"], data)
        except (OSError, ValueError) as err:
            push["error"] = push["error"] or str(err)
        finally:
            done.set()

    threading.Thread(target=read_records, daemon=True).start()
    started = time.time()
    unwanted_since = None
    while not done.wait(0.25):
        now = time.time()
        if st.stop.is_set():
            break
        limit = st.config["push_max_seconds"]
        if limit and now - started >= limit:
            break
        if st.is_wanted(cam["id"]):
            unwanted_since = None
        elif unwanted_since is None:
            unwanted_since = now
        elif now - unwanted_since >= UNWANTED_GRACE:
            break
    answered.set()
    early = not done.is_set()
    h.close_connection = True
    push["ended"] = time.time()
    if push["error"] and done.is_set():
        push["status"] = 400
        h.send_error_json(400, "bad_stream", push["error"])
    else:
        push["status"] = 200
        h.send_json(200, {"frames": push["frames"]})
    h.wfile.flush()
    if early:
        # Give the PC a moment to see the answer and stop sending, then cut the upload.
        done.wait(2.0)
        try:
            h.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        done.wait(2.0)


def register(router):
    router.add("POST", "/api/agent/enrol", enrol)
    router.add("POST", "/api/agent/upload-url", upload_url)
    router.add("POST", "/api/agent/faces", faces)
    router.add("GET", "/api/agent/cameras", cameras_get)
    router.add("POST", "/api/agent/cameras", cameras_report)
    router.add("PUT", "/api/agent/cameras/{id}/snapshot", snapshot_put)
    router.add("POST", "/api/agent/cameras/{id}/live", live_push)
    router.add("GET", "/api/agent/checks", checks_get)
    router.add("POST", "/api/agent/checks", checks_post)
    router.add("GET", "/api/agent/live", live_get)
    router.add("PUT", "/storage/{key...}", storage_put)
