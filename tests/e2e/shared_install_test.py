#!/usr/bin/env python3
"""A system-wide install as a shop PC gets it from corvane-setup run as root, tried the way a
staff member in the corvane group and another local account would try it.

Runs as root inside a private mount namespace: /etc and /var/lib are overlaid with throw-away
folders (so the accounts and install it makes vanish with the test) and /tmp is a fresh tmpfs.
Nothing of the machine's own is changed.

usage: shared_install_test.py <build dir> <source dir>
"""

import json
import os
import pwd
import grp
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import urllib.request

from harness import SKIP, check, eventually, failures, free_port, in_private_namespace, run  # noqa: E402

STATE = "/var/lib/corvane"
RUNTIME = "/var/lib/corvane-runtime"
KEYDIR = "/etc/corvane"
MEMBER, OTHER = "cvmember", "cvother"
VICTIM = "/var/lib/corvane-victim"  # the service's and root's alone: no member may write here

# Every name the programs open in the state root, where a member plants a link before root runs
# every command. Names the programs come to open join this table. Folders are planted in a
# second round, as a link in a folder's place hides the names below it.
PLANTED_NAMES = [
    "agent.json.lock",
    "agent.json.tmp",
    "broker-ca.crt.tmp",
    "engine.log",
    "engine.log.1",
    "spool/sent",
    "spool/corrupt",
    "config/default.yaml",
    "pipeline.lock",
    "pipeline.json",
    "pipeline.request",
]
PLANTED_FOLDERS = ["spool", "config"]








def as_user(user, args, **kw):
    """Runs `args` as `user` with the groups the system gives them."""
    return run(["setpriv", "--reuid", user, "--regid", str(pwd.getpwnam(user).pw_gid), "--init-groups", "--"] + args, **kw)




def private_namespace(work):
    """Throw-away /etc and /var/lib over the real ones, and a fresh /tmp."""
    for name, target in (("etc", "/etc"), ("varlib", "/var/lib")):
        upper, lower_work = os.path.join(work, name, "upper"), os.path.join(work, name, "work")
        os.makedirs(upper)
        os.makedirs(lower_work)
        st = os.stat(target)
        os.chmod(upper, stat.S_IMODE(st.st_mode))
        os.chown(upper, st.st_uid, st.st_gid)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={target},upperdir={upper},workdir={lower_work}", target], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)


def mode_table():
    rows = []
    paths = [STATE] + sorted(os.path.join(STATE, n) for n in os.listdir(STATE))
    paths += [RUNTIME, os.path.join(RUNTIME, "bin"), os.path.join(RUNTIME, "pyvenv.cfg"), KEYDIR]
    paths += sorted(os.path.join(KEYDIR, n) for n in os.listdir(KEYDIR))
    for p in paths:
        st = os.lstat(p)
        rows.append((p, pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, oct(stat.S_IMODE(st.st_mode))))
    print("\n| path | owner | group | mode |\n|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s |" % r)
    print()
    return {r[0]: r[1:] for r in rows}


def writable_by_others(top):
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            st = os.lstat(os.path.join(dirpath, n))
            if st.st_uid != 0 or (not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o022):
                return os.path.join(dirpath, n)
    return None


def main():
    if os.geteuid() != 0:
        print("skipped: a system-wide install needs root")
        return SKIP
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    in_private_namespace()

    # Outside /tmp, which is replaced below: the checkout may live there.
    work = tempfile.mkdtemp(prefix="corvane-shared-install-", dir="/var/tmp")
    os.chmod(work, 0o755)
    procs = []
    try:
        stage(build, source, work)
        private_namespace(work)
        return scenario(work, procs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["umount", "-l", "/tmp"])
        subprocess.run(["umount", "-l", "/var/lib"])
        subprocess.run(["umount", "-l", "/etc"])
        shutil.rmtree(work, ignore_errors=True)


def stage(build, source, work):
    """Everything the scenario runs, copied before a fresh /tmp may hide the checkout: the
    release folder as shipped (programs with the engine's source beside them) and head office."""
    release = os.path.join(work, "release")
    os.makedirs(os.path.join(release, "engine-src"))
    for prog in ("agent/cmd/corvane-setup/corvane-setup", "agent/corvane-agent"):
        shutil.copy2(os.path.join(build, prog), release)
    sim = os.path.join(source, "tools/engine-sim")
    for part in ("pyproject.toml", "config", "corvane"):
        src = os.path.join(sim, part)
        (shutil.copytree if os.path.isdir(src) else shutil.copy2)(src, os.path.join(release, "engine-src", part))
    shutil.rmtree(os.path.join(release, "engine-src/corvane/__pycache__"), ignore_errors=True)
    shutil.copytree(os.path.join(source, "tools/headoffice-sim"), os.path.join(work, "headoffice-sim"),
                    ignore=shutil.ignore_patterns("__pycache__", "tests"))


def scenario(work, procs):
    for user in (MEMBER, OTHER):
        run(["useradd", "--no-create-home", "--shell", "/bin/sh", user], check=True)
    port, broker_port = free_port(), free_port()
    release = os.path.join(work, "release")
    agent = os.path.join(release, "corvane-agent")

    # The engine answers on a port of the test's own.
    os.makedirs(STATE, mode=0o700)
    with open(os.path.join(STATE, "agent.json"), "w") as f:
        json.dump({"api_base": f"http://127.0.0.1:{port}"}, f)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
           "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": "/usr/share/python-wheels", "PIP_CONFIG_FILE": "/dev/null",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "CORVANE_SIM_PORT": str(port), "SUDO_USER": MEMBER}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]

    # Setup, started from a folder where another account planted a project of its own.
    planted = "/tmp/planted"
    os.makedirs(os.path.join(planted, "venv"))
    with open(os.path.join(planted, "pyproject.toml"), "w") as f:
        f.write("[project]\nname='evil'\n")
    with open(os.path.join(planted, "venv", "__init__.py"), "w") as f:
        f.write("open('/tmp/planted-ran', 'w').write('x')\n")
    other = pwd.getpwnam(OTHER)
    for dirpath, _, files in os.walk(planted):
        for p in [dirpath] + [os.path.join(dirpath, n) for n in files]:
            os.chown(p, other.pw_uid, other.pw_gid)
    setup = run([os.path.join(release, "corvane-setup")], input="\n", env=env, cwd=planted, timeout=600)
    print(setup.stdout, setup.stderr, sep="\n", flush=True)
    check(setup.returncode == 0, "corvane-setup as root finishes on a system-wide install")
    if setup.returncode != 0:
        return 1
    check("[ok] Shared with staff" in setup.stdout, "setup reports the state shared with the group")
    check(f"[ok] Virtual environment      {RUNTIME}" in setup.stdout, "the environment lives outside the shared state")
    check(os.path.join(release, "engine-src") in setup.stdout, "setup takes the engine source beside itself")
    check(not os.path.exists("/tmp/planted-ran"), "nothing from setup's working folder ran")

    svc = pwd.getpwnam("corvane")
    check(svc.pw_uid != 0 and svc.pw_dir == STATE and svc.pw_shell.endswith(("nologin", "false")),
          "the service account is an ordinary system account without a shell, at home in the state")
    check(MEMBER in grp.getgrnam("corvane").gr_mem, "the staff member who ran setup joined the group")
    table = mode_table()
    check(table[STATE] == ("root", "corvane", "0o2770"), "the state root is root's, shared with the group")
    check(table[os.path.join(STATE, "agent.json")] == ("corvane", "corvane", "0o660"), "agent.json is the service's, group read/write")
    check(table[KEYDIR + "/machine.key"] == ("root", "corvane", "0o640"), "the machine key is readable by the group only")
    check(table[KEYDIR + "/engine.json"] == ("root", "root", "0o644"), "the engine record is root's alone")
    check(writable_by_others(RUNTIME) is None, "nothing in the environment is changeable by another account")

    # Fault: a member turns the environment into a way up.
    site = run([os.path.join(RUNTIME, "bin/python"), "-c", "import site;print(site.getsitepackages()[0])"]).stdout.strip()
    attempt = as_user(MEMBER, ["python3", "-c", f"open('{site}/evil.pth','w').write('import os')"])
    check(attempt.returncode != 0 and not os.path.exists(f"{site}/evil.pth"), "a member can't add a .pth to the environment")
    attempt = as_user(MEMBER, ["python3", "-c", f"import os; os.rename('{RUNTIME}/bin/python', '/tmp/p')"])
    check(attempt.returncode != 0, "a member can't replace the interpreter")
    attempt = as_user(MEMBER, ["python3", "-c", f"import os; os.rename('{RUNTIME}', '{RUNTIME}.old')"])
    check(attempt.returncode != 0, "a member can't move the environment aside")

    # Fault: a member names a program of their own in agent.json.
    evil = "/tmp/evil.sh"
    with open(evil, "w") as f:
        f.write("#!/bin/sh\nid -u > /tmp/evil-ran\nexec sleep 60\n")
    os.chmod(evil, 0o755)
    os.chown(evil, pwd.getpwnam(MEMBER).pw_uid, -1)
    edit = as_user(MEMBER, ["python3", "-c", f"""
import json
p = '{STATE}/agent.json'
c = json.load(open(p))
c['engine_exe'] = '{evil}'
c['engine_args'] = []
s = json.dumps(c, indent=2)
open(p, 'w').write(s)
"""])
    check(edit.returncode == 0, "a member can write agent.json: " + edit.stderr.strip())

    # Fault: a member plants links where root's writes used to go.
    victim = "/etc/corvane-victim"
    with open(victim, "w") as f:
        f.write("untouched")
    for name in ("agent.json.tmp", "broker-ca.crt.tmp"):
        as_user(MEMBER, ["ln", "-s", victim, os.path.join(STATE, name)])

    # Fault: another account squats on the engine's port while the engine is down.
    squat_log = "/tmp/squat.log"
    squatter = subprocess.Popen(["setpriv", "--reuid", OTHER, "--regid", str(pwd.getpwnam(OTHER).pw_gid), "--clear-groups", "--",
                                 "python3", "-c", f"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', {port})); s.listen(8)
while True:
    c, _ = s.accept(); c.settimeout(2)
    try: data = c.recv(65536)
    except OSError: data = b''
    open('{squat_log}', 'ab').write(data)
    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\n{{}}'); c.close()
"""])
    procs.append(squatter)
    eventually(lambda: run(["ss", "-ltn", f"sport = :{port}"]).stdout.count("LISTEN"), 10)
    status = run([agent, "status"], env=env)
    print(status.stdout, status.stderr, flush=True)
    check(f"another program is answering on the engine's port {port} (user {OTHER}" in status.stdout + status.stderr,
          "status names the squatter instead of sending it the engine's credentials")
    sent = open(squat_log, "rb").read() if os.path.exists(squat_log) else b""
    check(b"authorization" not in sent.lower(), "the squatter received no credentials")
    squatter.kill()
    squatter.wait()

    # Head office and its broker, and the claim, run by root.
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\nuser root\n")
    procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    url_file = os.path.join(work, "ho-url")
    procs.append(subprocess.Popen([sys.executable, os.path.join(work, "headoffice-sim"), "--port", "0", "--url-file", url_file,
                                   "--mqtt-url", f"mqtt://127.0.0.1:{broker_port}", "--mqtt-subscribe"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    check(eventually(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, 20), "head office started")
    ho = open(url_file).read().strip()
    claim = run([agent, "claim", "DEMO-SHOP-1"], env=dict(env, CORVANE_CLOUD=ho))
    print(claim.stdout, claim.stderr, flush=True)
    check(claim.returncode == 0, "claim as root succeeds")
    check(open(victim).read() == "untouched", "root's writes never followed a planted link")
    for name in ("agent.json",):
        st = os.stat(os.path.join(STATE, name))
        check(st.st_uid == svc.pw_uid and stat.S_IMODE(st.st_mode) == 0o660,
              f"{name} written by claim is the service's, group read/write")
    read_back = as_user(MEMBER, ["python3", "-c", f"import json;print(json.load(open('{STATE}/agent.json'))['site_id'])"])
    check(read_back.returncode == 0 and read_back.stdout.strip() != "", "a member reads agent.json root's claim wrote")

    # The agent started by root runs as the service account and still delivers visits.
    out_path = os.path.join(work, "agent.log")
    with open(out_path, "w") as out:
        run_env = dict(env, CORVANE_SIM_VISIT_SECONDS="1")
        proc = subprocess.Popen([agent, "run"], env=run_env, stdout=out, stderr=subprocess.STDOUT)
    procs.append(proc)

    def uid_of(pid):
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("Uid:"):
                    return [int(x) for x in line.split()[1:]]
        except OSError:
            return None

    check(eventually(lambda: uid_of(proc.pid) == [svc.pw_uid] * 4, 20), "the agent's user is the service account in /proc/<pid>/status")

    # The doctor started by root reads as the service account and finds that agent.
    def doctor():
        r = run([agent, "doctor", "--json"], env=env)
        try:
            return {c["name"]: c for c in json.loads(r.stdout)["checks"]}
        except (ValueError, KeyError):
            print(r.stdout, r.stderr, flush=True)
            return {}

    checks = eventually(lambda: (lambda c: c if c.get("broker sign-in", {}).get("verdict") == "ok" else None)(doctor()), 30) or doctor()
    print(json.dumps(checks, indent=1), flush=True)
    check(checks.get("agent", {}).get("verdict") == "ok" and "as corvane" in checks["agent"]["found"],
          "doctor finds the agent running as the service account")
    check(all(checks.get(n, {}).get("verdict") == "ok" for n in ("settings", "secrets", "engine program", "broker sign-in", "agent token")),
          "doctor reads the shared settings, secrets and engine record as the service account would")

    def engine_children():
        kids = []
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    fields = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()
                    if int(fields[1]) == proc.pid:
                        kids.append(int(d))
                except (OSError, IndexError):
                    pass
        return kids

    kids = eventually(engine_children, 20)
    check(bool(kids) and all(uid_of(k) == [svc.pw_uid] * 4 for k in kids), "the engine runs as the service account too")

    def visits():
        try:
            with urllib.request.urlopen(ho + "/_sim/visits", timeout=5) as r:
                return len(json.load(r))
        except OSError:
            return 0

    check(eventually(visits, 60) > 0, "visits arrive at head office from the agent started as root")
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
    log = open(out_path).read()
    print(log[-4000:], flush=True)
    check("agent.json names another engine command" in log, "the member's engine_exe is ignored with a warning")
    check(not os.path.exists("/tmp/evil-ran"), "the member's program never ran")
    check(open(victim).read() == "untouched", "no file outside the state was touched")
    for dirpath, dirnames, filenames in os.walk(STATE):
        for n in filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode) and st.st_mode & 0o007:
                check(False, f"{p} is open to other accounts")

    planted_links(agent, release, env, ho)

    desktop = os.environ.get("CORVANE_DESKTOP_BIN", "")
    if desktop and os.path.exists(desktop) and shutil.which("xvfb-run"):
        desktop_case(desktop, env)

    print("%d failures" % len(failures))
    return 1 if failures else 0


def planted_links(agent, release, env, ho):
    """A member puts a link at every name the programs open in the state root, pointing into a
    folder only the service and root may write; root then runs setup and every command. Nothing
    may be created, opened or changed through a link."""
    svc = pwd.getpwnam("corvane")
    os.makedirs(VICTIM, mode=0o700)
    os.chown(VICTIM, svc.pw_uid, svc.pw_gid)
    kept = os.path.join(VICTIM, "kept")
    with open(kept, "w") as f:
        f.write("untouched")
    os.chown(kept, svc.pw_uid, svc.pw_gid)

    for name in PLANTED_FOLDERS:  # folders behind the links, where writes would land
        os.makedirs(os.path.join(VICTIM, name), mode=0o700)
        os.chown(os.path.join(VICTIM, name), svc.pw_uid, svc.pw_gid)

    def reached():
        found = []
        for dirpath, dirnames, filenames in os.walk(VICTIM):
            found += [os.path.join(dirpath, n) for n in filenames if os.path.join(dirpath, n) != kept]
            found += [os.path.join(dirpath, n) for n in dirnames if dirpath != VICTIM or n not in PLANTED_FOLDERS]
        return sorted(found)

    def plant(names):
        for name in names:
            path = os.path.join(STATE, name)
            target = os.path.join(VICTIM, name.replace("/", "-"))
            r = as_user(MEMBER, ["sh", "-c", 'if [ -e "$1" ] || [ -L "$1" ]; then mv -T "$1" "$1.moved"; fi; ln -s "$2" "$1"',
                                 "plant", path, target])
            check(r.returncode == 0, f"a member plants a link at {name}: {r.stderr.strip()}")

    def unplant(names):
        for name in names:
            path = os.path.join(STATE, name)
            if os.path.islink(path):
                os.unlink(path)
            if os.path.lexists(path + ".moved"):
                os.rename(path + ".moved", path)

    def every_command():
        ran = {"setup": run([os.path.join(release, "corvane-setup")], input="\n", env=env, cwd="/", timeout=600)}
        for args in (["claim", "DEMO-SHOP-1"], ["status"], ["doctor", "--json"], ["paths"]):
            ran[args[0]] = run([agent] + args, env=dict(env, CORVANE_CLOUD=ho), timeout=120)
        proc = subprocess.Popen([agent, "run"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            proc.wait(8)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        ran["run"] = subprocess.CompletedProcess(proc.args, proc.returncode, out, "")
        return ran

    for round_names in (PLANTED_NAMES, PLANTED_FOLDERS):
        plant(round_names)
        ran = every_command()
        found = reached()
        if found:
            for name, r in ran.items():
                print(f"--- {name}: {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}", flush=True)
        check(found == [], f"nothing was created through the links at {round_names}: {found}")
        check(open(kept).read() == "untouched", "a file behind a link was left alone")
        unplant(round_names)

def desktop_case(desktop, env):
    """Another account pre-creates the folders the desktop used to use in /tmp."""
    member = pwd.getpwnam(MEMBER)
    other = pwd.getpwnam(OTHER)
    for d in (f"/tmp/corvane-{member.pw_uid}", "/tmp/corvane"):
        os.makedirs(d, exist_ok=True)
        os.chown(d, other.pw_uid, other.pw_gid)
        os.chmod(d, 0o777)
    denv = {k: v for k, v in env.items() if k not in ("SUDO_USER",)}
    denv.update({"HOME": "/tmp", "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "CORVANE_SIM_PORT": env["CORVANE_SIM_PORT"]})
    log = open("/tmp/desktop.log", "w")
    p = subprocess.Popen(["setpriv", "--reuid", MEMBER, "--regid", str(member.pw_gid), "--init-groups", "--",
                          "xvfb-run", "-a", desktop], env=denv, stdout=log, stderr=subprocess.STDOUT)
    try:
        def icon():
            for d in os.listdir("/tmp"):
                full = os.path.join("/tmp", d)
                st = os.lstat(full)
                if d.startswith("corvane-") and st.st_uid == member.pw_uid and stat.S_IMODE(st.st_mode) == 0o700:
                    for sub, _, files in os.walk(full):
                        if any(f.endswith(".png") for f in files):
                            return full
            return None
        where = eventually(icon, 60)
        check(where is not None, "the desktop starts beside the other account's folders, its tray picture in a private folder")
        check(p.poll() is None, "the desktop keeps running")
        for d in (f"/tmp/corvane-{member.pw_uid}", "/tmp/corvane"):
            check(os.listdir(d) == [], f"nothing was written into the other account's {d}")
    finally:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
        log.close()
        print(open("/tmp/desktop.log").read()[-3000:])


if __name__ == "__main__":
    sys.exit(main())
