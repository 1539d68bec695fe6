#!/usr/bin/env python3
"""The Debian packages as an operator meets them: lintian, the service unit, and the packages
installed, used, upgraded, removed and purged in a fresh Debian 12 root made with mmdebstrap
from this machine's configured Debian source.

Runs as root (skipped otherwise) inside a private mount namespace; the root lives in a
throw-away folder of the build tree. The packages are built from the given build folder with
CPack.

usage: package_test.py <build dir> <source dir>
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from harness import SKIP, check, eventually, failures, free_port, in_private_namespace, run  # noqa: E402











def sources():
    for f in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if os.path.exists(f) and os.path.getsize(f) > 0:
            return f
    return None


def build_packages(build, out):
    r = run(["cpack", "-G", "DEB", "-B", out], cwd=build)
    print(r.stdout[-2000:], r.stderr[-2000:], flush=True)
    check(r.returncode == 0, "cpack builds the packages")
    agent = glob.glob(os.path.join(out, "corvane_*.deb"))
    desktop = glob.glob(os.path.join(out, "corvane-desktop_*.deb"))
    check(len(agent) == 1 and len(desktop) == 1, "one corvane and one corvane-desktop package")
    return agent[0], desktop[0]


def higher_version(deb, work):
    """The same package with a higher version, as the next release would be."""
    d = os.path.join(work, "repack")
    shutil.rmtree(d, ignore_errors=True)
    run(["dpkg-deb", "-R", deb, d], check=True)
    control = os.path.join(d, "DEBIAN/control")
    text = open(control).read()
    version = next(l.split(":", 1)[1].strip() for l in text.splitlines() if l.startswith("Version:"))
    open(control, "w").write(text.replace("Version: " + version, "Version: " + version + "+1"))
    out = os.path.join(work, "corvane_next_amd64.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", d, out], check=True)
    return out


def unit_checks(agent_deb, work):
    # The package's files over the system's own units, as on a PC with the package installed.
    tree = os.path.join(work, "unit-root")
    shutil.copytree("/lib/systemd/system", os.path.join(tree, "lib/systemd/system"), symlinks=True)
    run(["dpkg-deb", "-x", agent_deb, tree], check=True)
    unit = os.path.join(tree, "lib/systemd/system/corvane-agent.service")
    v = run(["systemd-analyze", "verify", "--root=" + tree, unit, os.path.join(tree, "lib/systemd/system/corvane-agent.path")])
    print(v.stdout, v.stderr, flush=True)
    check(v.returncode == 0, "systemd-analyze verify accepts the unit and its path unit")
    sec = run(["systemd-analyze", "security", "--offline=true", "--root=" + tree, unit])
    tail = [l for l in sec.stdout.splitlines() if "Overall exposure level" in l]
    print("\n".join(sec.stdout.splitlines()[-3:]), flush=True)
    print("exposure:", tail[0] if tail else "unknown", flush=True)


def chroot_scenario(agent_deb, next_deb, source, work, procs):
    root = os.path.join(work, "root")
    made = run(["mmdebstrap", "--variant=apt", "--mode=root", "bookworm", root, sources()], timeout=900)
    check(made.returncode == 0, "mmdebstrap makes a fresh Debian 12 root: " + made.stderr[-500:])
    if made.returncode != 0:
        return
    # Each command sees only its own processes (setup looks for running copies) through a /proc
    # of its own; the root has its own device nodes, so nothing of the machine's is mounted.
    jail = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc=" + os.path.join(root, "proc"), "chroot", root]
    shutil.copy2("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))

    def inside(cmd, **kw):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive", "ASAN_OPTIONS": "detect_leaks=0"}
        env.update(kw.pop("env", {}))
        return run(jail + ["sh", "-c", cmd], env=env, **kw)

    for deb in (agent_deb, next_deb):
        shutil.copy2(deb, os.path.join(root, "tmp"))
    first, second = "/tmp/" + os.path.basename(agent_deb), "/tmp/" + os.path.basename(next_deb)
    r = inside(f"apt-get update -qq && apt-get install -y -qq {first}")
    print(r.stdout[-1500:], r.stderr[-1500:], flush=True)
    check(r.returncode == 0, "apt installs the corvane package into the fresh root")

    r = inside("getent passwd corvane; getent group corvane; stat -c '%U %G %a %n' /usr/lib/corvane/corvane-agent "
               "/usr/lib/corvane/engine-src/pyproject.toml /lib/systemd/system/corvane-agent.service")
    print(r.stdout, flush=True)
    lines = r.stdout.splitlines()
    check(len(lines) >= 2 and lines[0].split(":")[5:] == ["/var/lib/corvane", "/usr/sbin/nologin"],
          "the package made the service account, at home in the state, without a shell")
    check(any(l.startswith("corvane:") for l in lines[1:2]), "the package made the group")
    check("root root 755 /usr/lib/corvane/corvane-agent" in r.stdout, "the programs are root's")

    r = inside("corvane-agent status", env={"CORVANE_DATA_DIR": ""})
    print(r.stdout, r.stderr, flush=True)
    check(r.returncode == 1 and "this PC is not set up yet" in r.stderr and "run corvane-setup as root" in r.stderr,
          "corvane-agent status on a PC not set up yet says what to do")

    # Set up on closed input, with the engine on a port of the test's own.
    port, broker_port = free_port(), free_port()
    os.makedirs(os.path.join(root, "var/lib/corvane"), exist_ok=True)
    with open(os.path.join(root, "var/lib/corvane/agent.json"), "w") as f:
        json.dump({"api_base": f"http://127.0.0.1:{port}"}, f)
    setup_env = {"CORVANE_SIM_PORT": str(port), "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": "/usr/share/python-wheels",
                 "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    r = inside("corvane-setup < /dev/null", env=setup_env)
    print(r.stdout[-3000:], r.stderr[-2000:], flush=True)
    check(r.returncode == 0 and "[ok] Engine starts and answers" in r.stdout, "corvane-setup sets the PC up inside the root")
    check(os.path.exists(os.path.join(root, "etc/corvane/engine.json")), "setup recorded the engine for the service")

    # Claimed to head office while its broker is down: visits queue on disk.
    url_file = os.path.join(work, "ho-url")
    procs.append(subprocess.Popen([sys.executable, os.path.join(source, "tools/headoffice-sim"), "--port", "0", "--url-file",
                                   url_file, "--mqtt-url", f"mqtt://127.0.0.1:{broker_port}", "--mqtt-subscribe"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    eventually(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, 20)
    ho = open(url_file).read().strip()
    r = inside("corvane-agent claim DEMO-SHOP-1", env={"CORVANE_CLOUD": ho})
    print(r.stdout, r.stderr, flush=True)
    check(r.returncode == 0, "claim inside the root")
    # One camera in the engine, as the shop's own cameras would be, so visits come.
    r = inside("echo '[{\"id\": \"door\", \"label\": \"Front door\", \"host\": \"192.168.1.64\"}]' "
               "> /var/lib/corvane/data/cameras.json && chown corvane:corvane /var/lib/corvane/data/cameras.json")
    check(r.returncode == 0, "a camera for the engine: " + r.stderr)
    spool = os.path.join(root, "var/lib/corvane/spool")
    run_env = dict(setup_env, CORVANE_SIM_VISIT_SECONDS="0.5")
    agent = subprocess.Popen(jail + ["/usr/bin/corvane-agent", "run"], env=dict(
        {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "ASAN_OPTIONS": "detect_leaks=0"}, **run_env),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    procs.append(agent)
    queued = eventually(lambda: len([n for n in os.listdir(spool) if n.endswith(".evt")]) >= 3, 60)
    os.killpg(agent.pid, signal.SIGINT)
    out = agent.communicate(timeout=60)[0]
    check(bool(queued), "visits queue while the broker is down")
    if not queued:
        print(out[-3000:])
        log = os.path.join(root, "var/lib/corvane/engine.log")
        print(open(log, errors="replace").read()[-3000:] if os.path.exists(log) else "no engine log")
    before = {n: open(os.path.join(spool, n)).read() for n in os.listdir(spool) if n.endswith(".evt")}
    settings = open(os.path.join(root, "var/lib/corvane/agent.json")).read()

    r = inside(f"apt-get install -y -qq {second}")
    print(r.stdout[-1000:], r.stderr[-1000:], flush=True)
    check(r.returncode == 0, "the next version installs over it")
    check(open(os.path.join(root, "var/lib/corvane/agent.json")).read() == settings, "the upgrade keeps the settings")
    after = {n: open(os.path.join(spool, n)).read() for n in os.listdir(spool) if n.endswith(".evt")}
    check(after == before, "the upgrade keeps the queued visits")

    # The broker comes back: what was queued is delivered.
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\nuser root\n")
    procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    agent = subprocess.Popen(jail + ["/usr/bin/corvane-agent", "run"], env=dict(
        {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "ASAN_OPTIONS": "detect_leaks=0"}, **run_env),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    procs.append(agent)

    def delivered():
        try:
            with urllib.request.urlopen(ho + "/_sim/visits", timeout=5) as r:
                ids = {v.get("event_id") for v in json.load(r)}
        except OSError:
            return False
        return len(ids) >= len(before) > 0

    check(eventually(delivered, 90), "the visits queued before the upgrade reach head office after it")
    os.killpg(agent.pid, signal.SIGINT)
    agent.communicate(timeout=60)

    r = inside("apt-get remove -y -qq corvane")
    check(r.returncode == 0, "the package is removed")
    check(os.path.exists(os.path.join(root, "var/lib/corvane/agent.json")) and
          os.path.exists(os.path.join(root, "etc/corvane/machine.key")) and
          not os.path.exists(os.path.join(root, "usr/lib/corvane/corvane-agent")),
          "removal takes the programs and keeps the state")
    r = inside("apt-get purge -y -qq corvane")
    check(r.returncode == 0, "the package is purged")
    check(not any(os.path.exists(os.path.join(root, p)) for p in ("var/lib/corvane", "var/lib/corvane-runtime", "etc/corvane")),
          "purging deletes the state, the environment and the machine key")


def main():
    if os.geteuid() != 0:
        print("skipped: installing packages needs root")
        return SKIP
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    in_private_namespace()
    work = tempfile.mkdtemp(prefix="package-", dir=build)
    procs = []
    try:
        agent_deb, desktop_deb = build_packages(build, os.path.join(work, "out"))
        for deb in (agent_deb, desktop_deb):
            r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
            print(r.stdout, r.stderr, flush=True)
            check(r.returncode == 0, "lintian finds no error in " + os.path.basename(deb))
            size = run(["dpkg-deb", "-f", deb, "Installed-Size"]).stdout.strip()
            print(f"installed size of {os.path.basename(deb)}: {size} KiB", flush=True)
        unit_checks(agent_deb, work)
        chroot_scenario(agent_deb, higher_version(agent_deb, work), source, work, procs)
    finally:
        for p in procs:
            if p.poll() is None:
                # The agents run in process groups of their own (they drop their parent-death
                # signal with their rights): end the whole group.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    p.kill()
                p.wait()
        # Never delete through something still mounted.
        if not any(line.split()[1].startswith(work) for line in open("/proc/self/mounts")):
            shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
