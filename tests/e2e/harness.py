"""What the whole-system tests written in Python share: checks that print as they go, commands
with a time limit, free loopback ports, waiting for a condition, and a private mount namespace."""

import os
import socket
import subprocess
import sys
import time

SKIP = 77  # CTest's skip status for these tests
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 900)
    return subprocess.run(args, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(fn, seconds=30.0):
    until = time.time() + seconds
    while time.time() < until:
        v = fn()
        if v:
            return v
        time.sleep(0.2)
    return fn()


def in_private_namespace():
    """True inside the mount namespace of the test's own; otherwise runs the test again inside
    one and exits with its status. The system's tools come first on PATH there."""
    if os.environ.get("CORVANE_IN_NAMESPACE") == "1":
        os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
        return True
    env = dict(os.environ, CORVANE_IN_NAMESPACE="1")
    sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "/usr/bin/python3"] + sys.argv,
                            env=env).returncode)
