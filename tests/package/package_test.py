#!/usr/bin/env python3
"""The Debian packages as an operator meets them: lintian, the service unit, and the packages
installed, set up, used, upgraded, removed and purged in a fresh Debian 12 root made with
mmdebstrap from this machine's configured Debian source and booted with its own systemd
(systemd-nspawn, private network), driven through nsenter as an administrator's shell.

Runs as root (skipped otherwise) inside a private mount namespace; the root lives in a
throw-away folder of the build tree. The packages are built from the given build folder with
CPack.

usage: package_test.py <build dir> <source dir>
"""

import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from harness import SKIP, check, eventually, failures, in_private_namespace, run  # noqa: E402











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
    # Quickly compressed: only this test installs it.
    run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", d, out], check=True)
    return out


def unit_checks(agent_deb, work):
    # The package's files over the system's own units, as on a PC with the package installed.
    tree = os.path.join(work, "unit-root")
    shutil.copytree("/lib/systemd/system", os.path.join(tree, "lib/systemd/system"), symlinks=True)
    run(["dpkg-deb", "-x", agent_deb, tree], check=True)
    unit = os.path.join(tree, "lib/systemd/system/corvane-agent.service")
    v = run(["systemd-analyze", "verify", "--root=" + tree, unit])
    print(v.stdout, v.stderr, flush=True)
    check(v.returncode == 0, "systemd-analyze verify accepts the unit")
    sec = run(["systemd-analyze", "security", "--offline=true", "--root=" + tree, unit])
    tail = [l for l in sec.stdout.splitlines() if "Overall exposure level" in l]
    score = float(re.search(r"level for \S+: ([0-9.]+)", tail[0]).group(1)) if tail else 99.0
    print("exposure:", tail[0] if tail else "unknown", flush=True)
    check(score <= 2.0, f"the unit's exposure is at most 2.0 (systemd-analyze security: {score})")


def depends(deb):
    """The package names a .deb depends on (first of each alternative), to be in the root
    before it boots without a network."""
    text = run(["dpkg-deb", "-f", deb, "Depends"], check=True).stdout
    return sorted({alt.split("|")[0].split("(")[0].strip() for alt in text.split(",") if alt.strip()})


ROOT_CACHE = os.environ.get("CORVANE_PACKAGE_ROOT_CACHE", "/var/cache/corvane-package-root")


def make_root(root, packages):
    """A Debian 12 root with `packages`, from this machine's Debian source. The tarball is kept
    in a root-only cache for a day, keyed by the packages, the source list and mmdebstrap's
    version, so runs on one machine on one day make it once."""
    src = sources()
    key = hashlib.sha256("\n".join([",".join(sorted(packages)), open(src).read(),
                                      run(["mmdebstrap", "--version"]).stdout]).encode()).hexdigest()[:16]
    os.makedirs(ROOT_CACHE, mode=0o700, exist_ok=True)
    tar = os.path.join(ROOT_CACHE, f"bookworm-{key}.tar")
    with open(os.path.join(ROOT_CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fresh = os.path.exists(tar) and time.time() - os.path.getmtime(tar) < 86400
        if not fresh:
            for old in glob.glob(os.path.join(ROOT_CACHE, "bookworm-*.tar*")):
                os.unlink(old)
            part = tar + ".part"
            # What the package needs is in the root before it boots: inside, it has no network.
            made = run(["mmdebstrap", "--variant=apt", "--mode=root", "--format=tar", "--include=" + ",".join(packages), "bookworm",
                        part, src], timeout=1200)
            if made.returncode != 0:
                print(made.stderr[-1500:], flush=True)
                return False
            os.rename(part, tar)
    os.makedirs(root)
    r = run(["tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "-xpf", tar, "-C", root])
    print(r.stderr[-500:], flush=True)
    return r.returncode == 0


class Container:
    """A Debian 12 root booted with its own systemd in namespaces of its own and no network
    but its own loopback; commands reach it through nsenter, as an administrator's shell."""

    def __init__(self, root, work):
        self.root = os.path.realpath(root)
        self.log = open(os.path.join(work, "nspawn.log"), "w")
        self.proc = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--private-network", "-q",
                                      "--console=passive", "-D", self.root, "-b"],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.pid = eventually(self._leader, 30)

    def _leader(self):
        """The container's init: nspawn's descendant that is process 1 of a namespace."""
        children = {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                ppid = int(open(f"/proc/{name}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(name))
        todo = list(children.get(self.proc.pid, []))
        while todo:
            pid = todo.pop(0)
            try:
                nspid = next(l.split() for l in open(f"/proc/{pid}/status") if l.startswith("NSpid:"))
            except (OSError, StopIteration):
                continue
            if len(nspid) > 2 and nspid[-1] == "1":
                return pid
            todo += children.get(pid, [])
        return None

    def sh(self, cmd, env=None, **kw):
        e = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive",
             "ASAN_OPTIONS=detect_leaks=0", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]
        e += [f"{k}={v}" for k, v in (env or {}).items()]
        return run(["nsenter", "-t", str(self.pid), "-a", "-r", "-w", "env", "-i"] + e + ["sh", "-c", cmd], **kw)

    def net(self, args, **kw):
        """A program of this machine's in the container's network only (the broker, head office)."""
        return ["nsenter", "-t", str(self.pid), "-n"] + args

    def show(self, *props):
        r = self.sh("systemctl show -p " + ",".join(props) + " corvane-agent.service")
        return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)

    def host_pids(self, needle):
        """This machine's ids and owners of the container's processes whose command line holds `needle`."""
        out = []
        ns = os.readlink(f"/proc/{self.pid}/ns/pid")
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/ns/pid") != ns:
                    continue
                cmd = open(f"/proc/{name}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
                uid = next(int(l.split()[1]) for l in open(f"/proc/{name}/status") if l.startswith("Uid:"))
            except (OSError, StopIteration):
                continue
            if needle in cmd:
                out.append((int(name), uid, cmd))
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # the container's systemd powers off
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def http_in(box, url, method="GET", body=None):
    """An HTTP exchange made inside the container's network; the answer's JSON, or None."""
    code = ("import json,sys,urllib.request as u\n"
            "d=sys.argv[3].encode() if sys.argv[3] else None\n"
            "r=u.Request(sys.argv[1],data=d,method=sys.argv[2],headers={'Content-Type':'application/json'})\n"
            "print(u.urlopen(r,timeout=5).read().decode())")
    r = run(box.net([sys.executable, "-c", code, url, method, json.dumps(body) if body is not None else ""]), timeout=30)
    try:
        return json.loads(r.stdout) if r.returncode == 0 else None
    except ValueError:
        return None


def visit_ids(box, ho):
    got = http_in(box, ho + "/_sim/visits")
    return {v.get("event_id") for v in got if not str(v.get("event_id")).startswith("seed|")} if isinstance(got, list) else set()


def agent_journal(box, cursor=None):
    after = f" --after-cursor='{cursor}'" if cursor else ""
    return box.sh("journalctl -q -u corvane-agent.service -o json" + after).stdout


def jobs(journal_json, kind):
    n = 0
    for line in journal_json.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("JOB_TYPE") == kind and e.get("JOB_RESULT") == "done" and e.get("UNIT") == "corvane-agent.service":
            n += 1
    return n


def systemd_scenario(agent_deb, next_deb, source, work, procs, idle):
    root = os.path.join(work, "root")
    t = time.monotonic()
    made = make_root(root, ["systemd-sysv", "dbus"] + depends(agent_deb))
    check(made, "mmdebstrap makes a fresh Debian 12 root")
    if not made:
        return
    print(f"root ready in {time.monotonic() - t:.0f} s", flush=True)
    # The programs under test are built with sanitizers; the leak check at exit needs ptrace,
    # which the unit forbids. Nothing else of the unit changes.
    dropin = os.path.join(root, "etc/systemd/system/corvane-agent.service.d")
    os.makedirs(dropin)
    with open(os.path.join(dropin, "sanitizers.conf"), "w") as f:
        f.write("[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n")
    # Not in /tmp: the booted system mounts its own there.
    for deb in (agent_deb, next_deb):
        shutil.copy2(deb, os.path.join(root, "root"))
    first, second = "/root/" + os.path.basename(agent_deb), "/root/" + os.path.basename(next_deb)
    shutil.copytree(os.path.join(source, "tools/headoffice-sim"), os.path.join(work, "headoffice-sim"),
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))

    box = Container(root, work)
    procs.append(box)
    check(box.pid is not None, "systemd-nspawn boots the root")
    if box.pid is None:
        return
    eventually(lambda: box.sh("test -S /run/systemd/private").returncode == 0, 30)
    r = box.sh("systemctl is-system-running --wait", timeout=120)
    print("system:", r.stdout.strip(), flush=True)
    check(r.stdout.strip() in ("running", "degraded"), "the container's systemd is up: " + r.stdout.strip())

    t_install = time.monotonic()
    r = box.sh(f"apt-get install -y -qq {first}")
    print(r.stdout[-1500:], r.stderr[-1500:], flush=True)
    check(r.returncode == 0, "apt installs the corvane package (offline: its dependencies are there)")

    r = box.sh("getent passwd corvane; getent group corvane; stat -c '%U %G %a %n' /usr/lib/corvane/corvane-agent "
               "/usr/lib/corvane/engine-src/pyproject.toml /lib/systemd/system/corvane-agent.service")
    lines = r.stdout.splitlines()
    check(len(lines) >= 2 and lines[0].split(":")[5:] == ["/var/lib/corvane", "/usr/sbin/nologin"],
          "the package made the service account, at home in the state, without a shell")
    check(any(l.startswith("corvane:") for l in lines[1:2]), "the package made the group")
    check("root root 755 /usr/lib/corvane/corvane-agent" in r.stdout, "the programs are root's")
    st = box.show("UnitFileState", "ActiveState")
    print("before setup:", st, flush=True)
    check(st.get("UnitFileState") == "enabled" and st.get("ActiveState") == "inactive",
          "the service is enabled and waits for setup: " + str(st))
    r = box.sh("corvane-agent status")
    check(r.returncode == 1 and "this PC is not set up yet" in r.stderr and "run corvane-setup as root" in r.stderr,
          "corvane-agent status on a PC not set up yet says what to do")

    # Set up as an administrator would, on a PC without a route to the package index.
    t = time.monotonic()
    r = box.sh("corvane-setup < /dev/null", timeout=600)
    print(r.stdout[-3000:], r.stderr[-2000:], flush=True)
    print(f"apt install {t - t_install:.0f} s, setup {time.monotonic() - t:.0f} s", flush=True)
    check(r.returncode == 0 and "[ok] Engine starts and answers" in r.stdout, "corvane-setup sets the PC up")
    check("[..] Package index" in r.stdout and "installing offline from /usr/share/python-wheels" in r.stdout
          and "updating pip" not in r.stdout + r.stderr and "Retrying" not in r.stdout + r.stderr,
          "offline, setup installs from Debian's wheels without updating pip")
    check("[ok] Service                  corvane-agent started" in r.stdout and "Start menu" not in r.stdout and
          "Press Enter" not in r.stdout and "Done. The corvane-agent service runs now" in r.stdout
          and "sudo corvane-agent claim" in r.stdout,
          "setup starts the service and its closing words are an administrator's, with no Enter to press")
    st = box.show("ActiveState", "SubState", "Type", "StatusText", "MainPID", "WatchdogUSec")
    print("after setup:", st, flush=True)
    check(st.get("ActiveState") == "active" and st.get("SubState") == "running" and st.get("Type") == "notify",
          "the service runs once set up, ready by notification: " + str(st))
    main_pid = int(st.get("MainPID", "0"))
    agents = box.host_pids("/usr/bin/corvane-agent run") or box.host_pids("corvane-agent run")
    engines = box.host_pids("-m corvane run")
    corvane_uid = int(lines[0].split(":")[2]) if lines else -1
    print("agents:", agents, "engines:", engines, flush=True)
    check(bool(agents) and all(uid == corvane_uid for _, uid, _ in agents), "the agent runs as corvane")
    check(len(engines) == 1 and engines[0][1] == corvane_uid, "its engine runs, as corvane")
    r = box.sh(f"grep -E '^Groups:' /proc/{main_pid}/status; getent group video")
    print(r.stdout, flush=True)
    video = (r.stdout.splitlines()[-1].split(":")[2] if ":" in r.stdout else "?")
    check(video in r.stdout.splitlines()[0].split()[1:] if r.stdout else False,
          "the agent has the video group for USB cameras")

    # A stop holds.
    box.sh("systemctl stop corvane-agent")
    time.sleep(10)
    st = box.show("ActiveState")
    check(st.get("ActiveState") == "inactive", "systemctl stop holds for 10 s: " + str(st))
    check(not box.host_pids("-m corvane run"), "the engine stopped with the service")

    # Setup again over the running service.
    box.sh("systemctl start corvane-agent")
    t = time.monotonic()
    r = box.sh("corvane-setup < /dev/null", timeout=600)
    print(f"setup again took {time.monotonic() - t:.0f} s", flush=True)
    print(r.stdout[-1500:], r.stderr[-1500:], flush=True)
    check(r.returncode == 0 and "[..] Service                  stopping corvane-agent for setup" in r.stdout
          and "[ok] Service                  corvane-agent started again" in r.stdout,
          "setup runs again over the running service, stopping and starting it")
    st = box.show("ActiveState", "MainPID", "NRestarts")
    check(st.get("ActiveState") == "active", "the service runs after setup again: " + str(st))
    watch_pid, watch_from = st.get("MainPID"), time.monotonic()

    # Claim, with head office and its broker in the container's network.
    url_file = os.path.join(work, "ho-url")
    procs.append(subprocess.Popen(box.net([sys.executable, os.path.join(work, "headoffice-sim"), "--port", "0",
                                           "--url-file", url_file, "--mqtt-url", "mqtt://127.0.0.1:1883",
                                           "--mqtt-subscribe", "--no-seed"]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n")
    broker = subprocess.Popen(box.net(["mosquitto", "-c", conf]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(broker)
    eventually(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, 20)
    ho = open(url_file).read().strip()
    http_in(box, ho + "/_sim/sites/demo-shop/cameras", "PUT",
            {"cameras": [{"camera_id": "door", "label": "Front door", "host": "192.168.1.64"}]})
    t_claim = time.monotonic()
    r = box.sh("corvane-agent claim DEMO-SHOP-1", env={"CORVANE_CLOUD": ho})
    print(r.stdout, r.stderr, flush=True)
    check(r.returncode == 0, "corvane-agent claim links the PC")
    seen = eventually(lambda: len(visit_ids(box, ho)) > 0, 25)
    if not seen:
        print("NOTE: the running service did not take the claim by itself; restarting it", flush=True)
        box.sh("systemctl restart corvane-agent")
        watch_pid, watch_from = box.show("MainPID").get("MainPID"), time.monotonic()
        seen = eventually(lambda: len(visit_ids(box, ho)) > 0, 60)
    check(bool(seen), "visits reach head office through the broker")
    if seen:
        print(f"from apt install to the first visit at the broker: {time.monotonic() - t_install:.0f} s "
              f"(from the claim: {time.monotonic() - t_claim:.0f} s)", flush=True)

    journal = box.sh("journalctl -q -u corvane-agent.service -o cat").stdout
    print("the service's journal so far:\n" + "\n".join(journal.splitlines()[:40]), flush=True)
    stamped = [l for l in journal.splitlines() if re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]
    check(not stamped, "no second timestamp in the journal: " + "; ".join(stamped[:2]))
    check("engine unavailable" not in journal, "no camera-sync alarm at start in the journal")
    check("Address family not supported" not in journal, "nothing is refused an address family")

    # The watchdog, fed over two minutes by the same process.
    idle()
    remaining = 125 - (time.monotonic() - watch_from)
    if remaining > 0:
        time.sleep(remaining)
    st = box.show("ActiveState", "MainPID", "NRestarts", "WatchdogUSec", "WatchdogTimestampMonotonic")
    print("after two minutes:", st, flush=True)
    check(st.get("ActiveState") == "active" and st.get("MainPID") == watch_pid and st.get("WatchdogUSec") != "0",
          "the watchdog is fed over two minutes (same process, no restart): " + str(st))

    # Upgrade with a queue while the broker is down: the service stops once and starts once.
    broker.kill()
    broker.wait()
    spool = os.path.join(root, "var/lib/corvane/spool")
    queued = eventually(lambda: len([n for n in os.listdir(spool) if n.endswith(".evt")]) >= 3, 60)
    check(bool(queued), "visits queue while the broker is down")
    before = {n: open(os.path.join(spool, n)).read() for n in os.listdir(spool) if n.endswith(".evt")}
    settings = open(os.path.join(root, "var/lib/corvane/agent.json")).read()
    cursor = box.sh("journalctl -q -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'").stdout.strip()
    t = time.monotonic()
    r = box.sh(f"apt-get install -y -qq {second}", timeout=600)
    took = time.monotonic() - t
    print(r.stdout[-1000:], r.stderr[-1000:], flush=True)
    print(f"upgrade with the broker down took {took:.1f} s", flush=True)
    check(r.returncode == 0, "the next version installs over it")
    j = agent_journal(box, cursor)
    stops, starts = jobs(j, "stop"), jobs(j, "start")
    check(stops == 1 and starts == 1, f"the upgrade stops the service once and starts it once ({stops} stops, {starts} starts)")
    check(box.show("ActiveState").get("ActiveState") == "active", "the new agent runs after the upgrade")
    check(open(os.path.join(root, "var/lib/corvane/agent.json")).read() == settings, "the upgrade keeps the settings")
    after = {n: open(os.path.join(spool, n)).read() for n in os.listdir(spool) if n.endswith(".evt")}
    check(all(after.get(n) == v for n, v in before.items()), "the upgrade keeps the queued visits")
    broker = subprocess.Popen(box.net(["mosquitto", "-c", conf]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(broker)
    # Head office listens again before anything is sent: the broker keeps nothing for it.
    eventually(lambda: ((http_in(box, ho + "/_sim/state") or {}).get("mqtt_feed") or {}).get("connected"), 30)
    if "broker unavailable, queuing locally" in box.sh(
            f"journalctl -q -u corvane-agent.service -o cat --after-cursor='{cursor}'").stdout:
        # An agent that started without its broker only queues until its next start.
        print("NOTE: the agent started during the upgrade without its broker; restarting it to deliver", flush=True)
        box.sh("systemctl restart corvane-agent")
    # The agent may deliver the queue before head office's own subscription is back (the broker
    # keeps nothing for it): the queue is proven delivered by the broker's acknowledgements, and
    # head office by the visits that follow.
    drained = eventually(lambda: not set(before) & set(os.listdir(spool)), 90)
    check(bool(drained), "the visits queued before the upgrade are delivered to the broker after it comes back")
    if not drained:
        print(box.sh(f"journalctl -q -u corvane-agent.service -o cat --after-cursor='{cursor}'").stdout[-3000:], flush=True)
    seen = visit_ids(box, ho)
    check(bool(eventually(lambda: visit_ids(box, ho) - seen, 60)), "visits reach head office again")

    r = box.sh("apt-get remove -y -qq corvane")
    check(r.returncode == 0, "the package is removed")
    check(box.show("ActiveState").get("ActiveState") in ("inactive", "") and not box.host_pids("corvane-agent"),
          "removal stops the service")
    check(os.path.exists(os.path.join(root, "var/lib/corvane/agent.json")) and
          os.path.exists(os.path.join(root, "etc/corvane/machine.key")) and
          not os.path.exists(os.path.join(root, "usr/lib/corvane/corvane-agent")),
          "removal takes the programs and keeps the state")
    r = box.sh("apt-get purge -y -qq corvane")
    check(r.returncode == 0, "the package is purged")
    check(not any(os.path.exists(os.path.join(root, p)) for p in ("var/lib/corvane", "var/lib/corvane-runtime", "etc/corvane")),
          "purging deletes the state, the environment and the machine key")
    box.stop()


def main():
    if os.geteuid() != 0:
        print("skipped: installing packages needs root")
        return SKIP
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    in_private_namespace()
    work = tempfile.mkdtemp(prefix="package-", dir=build)
    procs = []
    try:
        started = time.monotonic()
        agent_deb, desktop_deb = build_packages(build, os.path.join(work, "out"))

        def static_checks():
            for deb in (agent_deb, desktop_deb):
                r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
                print(r.stdout, r.stderr, flush=True)
                check(r.returncode == 0, "lintian finds no error in " + os.path.basename(deb))
                size = run(["dpkg-deb", "-f", deb, "Installed-Size"]).stdout.strip()
                print(f"installed size of {os.path.basename(deb)}: {size} KiB", flush=True)
            unit_checks(agent_deb, work)

        done = []

        def idle():
            if not done:
                done.append(True)
                static_checks()

        # The package files alone are checked while the scenario waits out the watchdog's minutes.
        systemd_scenario(agent_deb, higher_version(agent_deb, work), source, work, procs, idle)
        idle()
        print(f"package test wall time: {time.monotonic() - started:.0f} s", flush=True)
    finally:
        for p in procs:
            if isinstance(p, Container):
                p.stop()
                continue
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
