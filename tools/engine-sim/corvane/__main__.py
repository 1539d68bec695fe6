"""python -m corvane run | setup-models"""
import os
import signal
import subprocess
import sys
import threading
import time

from .settings import Settings

USAGE = "usage: python -m corvane run | setup-models"

MODELS = ("face detector", "recognition model", "quality model")


def say(line):
    print(line, flush=True)


def progress(what, seconds, steps=(0, 10, 25, 40, 55, 70, 85, 100)):
    pause = seconds / max(1, len(steps) - 1)
    for i, pct in enumerate(steps):
        if i and pause:
            time.sleep(pause)
        say(f"download: {what} {pct}%")


def setup_models(s):
    os.makedirs(s.models_dir, exist_ok=True)
    per_model = s.models_seconds / len(MODELS)
    for what in MODELS:
        progress(what, per_model)
    with open(os.path.join(s.models_dir, "models.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(MODELS) + "\n")
    say("models ready")
    return 0


def start_child(pidfile, detach):
    # The child keeps our output open, like a process a real engine might start, so a
    # supervisor must not wait for the output pipe to close. Detached, it also leaves our
    # process group and session.
    child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"],
                             stdin=subprocess.DEVNULL, start_new_session=detach)
    tmp = pidfile + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(f"{child.pid}\n")
    os.replace(tmp, pidfile)
    say(f"engine-sim started child process {child.pid}")
    return child


def run(s):
    if s.child_pidfile:
        start_child(s.child_pidfile, s.child_detach)
    if s.exit_line:
        sys.stderr.write(s.exit_line.rstrip("\n") + "\n")
        sys.stderr.flush()
        os._exit(s.exit_code)
    if s.start_download:
        progress("recognition model", s.start_download)
    if s.start_delay:
        time.sleep(s.start_delay)

    from .api import Server
    from .engine import Engine

    engine = Engine(s, log=say)
    engine.prepare()
    server = Server(s.port, engine)  # an address in use raises here, as the real engine does
    port = server.server_address[1]

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    engine.start()
    say(f"engine-sim listening on http://127.0.0.1:{port}")
    say(f"engine-sim credentials in {s.credentials_file}")
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        engine.shutdown()
        server.server_close()
    say("engine-sim stopped")
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] not in ("run", "setup-models"):
        sys.stderr.write(USAGE + "\n")
        return 2
    s = Settings.from_env()
    if argv[0] == "setup-models":
        return setup_models(s)
    return run(s)


if __name__ == "__main__":
    sys.exit(main())
