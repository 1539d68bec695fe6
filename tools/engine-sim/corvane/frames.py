"""Camera pictures served by the simulator, taken from the committed JPEG fixtures.

A camera shows a person walking past its door, then the empty shop for a while. Each
picture is held for a whole interval, so frames asked for within one interval are
byte-identical (a still scene) and change when the interval turns.
"""
import os
import time
import zlib

_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
NATIVE_WIDTH, NATIVE_HEIGHT = 640, 360
WIDTHS = (640, 320)
HEIGHTS = {640: 360, 320: 180}

# Scene index per step of one cycle: the person at three places, then the empty shop
# for three steps.
CYCLE = (1, 2, 3, 0, 0, 0)

_cache = {}


def _load(name):
    data = _cache.get(name)
    if data is None:
        with open(os.path.join(_DIR, name), "rb") as f:
            data = f.read()
        _cache[name] = data
    return data


def pick_width(width):
    """Largest fixture width not above the asked width; the smallest when all are."""
    if width <= 0:
        return NATIVE_WIDTH
    for w in WIDTHS:
        if w <= width:
            return w
    return WIDTHS[-1]


def pick_quality(quality):
    return 40 if 0 < quality < 60 else 80


def scene_at(camera_id, now=None, step_seconds=1.0, still=False):
    if still:
        return 0
    now = time.time() if now is None else now
    step = int(now / step_seconds) + zlib.crc32(camera_id.encode("utf-8"))
    return CYCLE[step % len(CYCLE)]


def frame(scene, width=0, quality=0):
    w = pick_width(width)
    return _load(f"frame-{scene}-{w}-q{pick_quality(quality)}.jpg")


def size_for(width=0):
    w = pick_width(width)
    return w, HEIGHTS[w]


def face(n):
    return _load(f"face-{n % 3}.jpg")
