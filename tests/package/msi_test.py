#!/usr/bin/env python3
"""The Windows installer as an administrator meets it, under Wine in a fresh prefix of its own:
a silent install (files, Start-menu entries, log-on start, the CorvaneAgent service), the
service started with the Linux engine simulator as its engine and visits reaching a real
Mosquitto, the service stopped with its engine, a newer package upgrading in place with
ProgramData\\Corvane and its queue kept, and a removal that keeps the data unless asked.

usage: msi_test.py MSI MAKE-MSI SOURCE-DIR WINE-SHIM.exe AGENT.exe SETUP.exe [Corvane.exe]
"""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
from harness import check, eventually, failures, free_port, run  # noqa: E402

WINE = '/usr/lib/wine/wine64'
WINESERVER = '/usr/lib/wine/wineserver'
ENGINE_GRACE = 10  # the supervisor's stop grace, in seconds


def wineserver(env, flag):
    # A persistent wineserver stays in the background: it must not hold this test's pipes. An
    # ended one still writes the prefix's registry: wait for it to be gone.
    for f in [flag, '-w'] if flag == '-k' else [flag]:
        subprocess.run([WINESERVER, f], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def wine(env, *args, timeout=120):
    # Into a file, not a pipe: programs Wine starts on the way (its services, the explorer)
    # outlive the command and would hold a pipe open.
    with tempfile.TemporaryFile() as out:
        r = subprocess.run([WINE, *args], env=env, timeout=timeout, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.seek(0)
        return r.returncode, out.read().decode(errors='replace').replace('\r', '')


def windows_path(path):
    return 'Z:' + path.replace('/', '\\')


def service_state(env):
    _, out = wine(env, 'sc', 'query', 'CorvaneAgent')
    for line in out.splitlines():
        if 'STATE' in line:
            return line.split()[-1]
    return 'MISSING'


def reg_values(env, key):
    code, out = wine(env, 'reg', 'query', key)
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith('REG_'):
            values[parts[0]] = parts[2]
    return values


def tree_digest(root):
    """Every file below root with its content's digest."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            with open(path, 'rb') as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def engine_running(sim_port):
    """Whether a process of this test's engine simulator still lives."""
    mark = f'CORVANE_SIM_PORT={sim_port}'.encode()
    for env_file in glob.glob('/proc/[0-9]*/environ'):
        try:
            with open(env_file, 'rb') as f:
                if mark in f.read().split(b'\0'):
                    return True
        except OSError:
            pass
    return False


def visits(lines_file):
    try:
        with open(lines_file) as f:
            return [line for line in f if line.split(' ', 1)[0].endswith('/visit')]
    except OSError:
        return []


def start_broker(work, port):
    conf = os.path.join(work, f'mosquitto-{port}.conf')
    with open(conf, 'w') as f:
        f.write(f'listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n')
    broker = subprocess.Popen(['mosquitto', '-c', conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    eventually(lambda: run(['mosquitto_pub', '-h', '127.0.0.1', '-p', str(port), '-t', 'probe', '-m', 'x'],
                           timeout=10).returncode == 0, 10)
    return broker


def main():
    msi, make_msi, source, shim, agent_exe, setup_exe = sys.argv[1:7]
    window_exe = sys.argv[7] if len(sys.argv) > 7 else ''
    work = tempfile.mkdtemp(prefix='corvane-msi-')
    # A home of its own: Wine links the prefix's desktop and documents to the home folder, and
    # the desktop icon would land in the real one. No host menu entries either.
    home_dir = os.path.join(work, 'home')
    os.makedirs(home_dir)
    # Wine's removal takes away a shortcut's folder once it is empty, and the desktop is the home
    # folder: like a real one, it is never empty.
    with open(os.path.join(home_dir, '.profile'), 'w') as f:
        f.write('# the desktop stays when a package removes its icon\n')
    env = dict(os.environ, WINEPREFIX=os.path.join(work, 'prefix'), HOME=home_dir, WINEDEBUG='-all',
               WINEDLLOVERRIDES='mshtml=;mscoree=;winemenubuilder.exe=d')
    for name in [n for n in env if n.startswith('XDG_')] + ['CORVANE_DATA_DIR', 'DISPLAY', 'WAYLAND_DISPLAY']:
        env.pop(name, None)
    started = []
    sim_port = None
    try:
        # One wineserver for the whole session, so the service outlives each command run here.
        # The session that made the prefix starts no service installed in it later (the manager
        # times the start out): the test installs into the prefix's next session, as a PC that
        # was started again.
        os.makedirs(env['WINEPREFIX'])
        wineserver(env, '-p')
        wine(env, 'wineboot', '-i', timeout=180)
        wineserver(env, '-k')
        wineserver(env, '-p')
        wine(env, 'wineboot', timeout=180)

        t0 = time.monotonic()
        code, out = wine(env, 'msiexec', '/i', windows_path(msi), '/qn')
        install_seconds = time.monotonic() - t0
        check(code == 0, f'silent install ends well ({out.strip()})')
        print(f'msi: {os.path.basename(msi)}, {os.path.getsize(msi)} bytes; silent install {install_seconds:.1f} s')

        drive_c = os.path.join(env['WINEPREFIX'], 'drive_c')
        home = os.path.join(drive_c, 'Program Files', 'Corvane')
        files = ['corvane-agent.exe', 'corvane-setup.exe', 'README.txt', 'engine-src/pyproject.toml',
                 'engine-src/config/default.yaml', 'engine-src/corvane/__main__.py']
        if window_exe:
            files.append('Corvane.exe')
        for f in files:
            check(os.path.isfile(os.path.join(home, f)), f'installed: Program Files\\Corvane\\{f}')
        # Setup for the whole PC needs an administrator: its manifest has Windows ask one to confirm.
        with open(os.path.join(home, 'corvane-setup.exe'), 'rb') as f:
            check(b'level="highestAvailable"' in f.read(), 'corvane-setup.exe asks for an administrator\'s rights')

        # Wine gives an all-users package the installing user's Start menu and desktop; Windows
        # the common ones. Either is the entry this package made.
        def shortcut(folder, name):
            found = [p for p in glob.glob(os.path.join(drive_c, '**', folder, name), recursive=True)]
            return found[0] if found else None
        programs = os.path.join('Start Menu', 'Programs')
        check(shortcut(programs, 'Set up Corvane.lnk') is not None, 'Start menu: "Set up Corvane"')
        run_key = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'

        def window_entries(present, when):
            if present:
                check(os.path.isfile(os.path.join(home, 'Corvane.exe')), f'{when}: Program Files\\Corvane\\Corvane.exe')
                check(shortcut(programs, 'Corvane.lnk') is not None, f'{when}: Start menu "Corvane"')
                check(shortcut('Desktop', 'Corvane.lnk') is not None, f'{when}: desktop icon "Corvane"')
                value = (reg_values(env, run_key) or {}).get('Corvane', '')
                check(value == '"C:\\Program Files\\Corvane\\Corvane.exe"', f'{when}: log-on start, Run value Corvane = {value}')
            else:
                check(shortcut(programs, 'Corvane.lnk') is None and shortcut('Desktop', 'Corvane.lnk') is None,
                      f'{when}: no "Corvane" entries without the window in the release')
                check('Corvane' not in (reg_values(env, run_key) or {}), f'{when}: no log-on start without the window')
        window_entries(bool(window_exe), 'install')

        svc_key = 'HKLM\\System\\CurrentControlSet\\Services\\CorvaneAgent'
        svc = reg_values(env, svc_key) or {}
        check(svc.get('ImagePath', '').endswith('corvane-agent.exe run --service') and 'Program Files\\Corvane' in
              svc.get('ImagePath', ''), f'service command line: {svc.get("ImagePath")}')
        check(svc.get('Start') == '0x3', f'service starts on demand (Start {svc.get("Start")})')
        check(svc.get('ObjectName') == 'NT AUTHORITY\\LocalService', f'service account: {svc.get("ObjectName")}')
        check(service_state(env) == 'STOPPED', 'service registered and stopped after the install')

        # Started before anything is set up, the service runs and makes its state folder. Wine
        # gives a service another %ProgramData% than a program (C:\\users\\Public): the folder
        # is where its log appears.
        code, out = wine(env, 'sc', 'start', 'CorvaneAgent')
        check(code == 0, 'sc start CorvaneAgent on a PC not set up yet')
        check(eventually(lambda: service_state(env) == 'RUNNING', 60), 'the service reports running')
        logs = eventually(lambda: glob.glob(os.path.join(drive_c, '**', 'Corvane', 'logs', 'agent.log'), recursive=True), 30)
        check(len(logs) == 1, f'the service logs to its state folder: {logs}')
        if not logs:
            return 1
        state = os.path.dirname(os.path.dirname(logs[0]))
        wine(env, 'sc', 'stop', 'CorvaneAgent')
        check(eventually(lambda: service_state(env) == 'STOPPED', ENGINE_GRACE + 20), 'sc stop CorvaneAgent')

        # The state as setup leaves it, with the engine simulator (a Linux program, through the
        # shim) as the engine and this test's broker. Every account may change the state folder,
        # so the engine the service starts is only the one an administrator's setup recorded, in
        # a folder of its own beside it; Wine shows the files this test writes as the
        # administrator's.
        os.makedirs(os.path.join(state, 'data'), exist_ok=True)
        broker_port, sim_port = free_port(), free_port()
        broker = start_broker(work, broker_port)
        started.append(broker)
        messages = os.path.join(work, 'messages.txt')
        sub = subprocess.Popen(['mosquitto_sub', '-h', '127.0.0.1', '-p', str(broker_port), '-t', 'cv/#', '-v'],
                               stdout=open(messages, 'w'), stderr=subprocess.DEVNULL)
        started.append(sub)
        engine_home = os.path.join(os.path.dirname(state), 'Corvane-engine')
        engine_home_win = 'C:\\' + os.path.relpath(engine_home, drive_c).replace('/', '\\')
        sim_env = [f'CORVANE_SIM_PORT={sim_port}', 'CORVANE_SIM_VISIT_SECONDS=0.2', f'CORVANE_DATA_DIR={state}',
                   f'PYTHONPATH={source}/tools/engine-sim']
        engine = {'engine_exe': engine_home_win + '\\wine_shim.exe',
                  'engine_args': ['/usr/bin/env', *sim_env, '/usr/bin/python3', '-m', 'corvane', 'run'],
                  'engine_dir': engine_home_win}
        with open(os.path.join(state, 'agent.json'), 'w') as f:
            json.dump({**engine, 'api_base': f'http://127.0.0.1:{sim_port}',
                       'client_id': 'acme', 'site_id': 'shop1',
                       'broker_url': f'tcp://127.0.0.1:{broker_port}'}, f)
        with open(os.path.join(state, 'data', 'cameras.json'), 'w') as f:
            f.write('[{"id":"door","host":"10.0.0.5"}]')
        log = logs[0]

        def agent_log():
            try:
                with open(log) as f:
                    return f.read()
            except OSError:
                return ''

        # Settings alone, which any account may write, start nothing.
        code, out = wine(env, 'sc', 'start', 'CorvaneAgent')
        check(eventually(lambda: "the engine has not been installed for this PC's accounts" in agent_log(), 60),
              'without the administrator\'s record the service starts no engine and says why')
        check('run Set up Corvane as administrator' in agent_log() and not engine_running(sim_port),
              'the service names the way out and no engine runs')
        wine(env, 'sc', 'stop', 'CorvaneAgent')
        check(eventually(lambda: service_state(env) == 'STOPPED', ENGINE_GRACE + 20), 'sc stop CorvaneAgent')

        os.makedirs(engine_home)
        shutil.copy(shim, os.path.join(engine_home, 'wine_shim.exe'))
        with open(os.path.join(engine_home, 'engine.json'), 'w') as f:
            json.dump(engine, f)

        code, out = wine(env, 'sc', 'start', 'CorvaneAgent')
        check(code == 0, 'sc start CorvaneAgent set up with the engine simulator')
        check(eventually(lambda: service_state(env) == 'RUNNING', 60), 'the service reports running')
        check(eventually(lambda: len(visits(messages)) >= 3, 90), f'visits reach the broker ({len(visits(messages))})')
        check('broker pump running' in agent_log(), 'the service logs to ProgramData\\Corvane\\logs\\agent.log')

        # Setup counts the running service as a running copy: it stops it for its run and, when
        # it can't finish (no Python here), says so and how to start it again.
        code, out = wine(env, 'C:\\Program Files\\Corvane\\corvane-setup.exe', timeout=180)
        said = (code != 0 and 'stopping the CorvaneAgent service for setup' in out and
                'The CorvaneAgent service was stopped for setup and stays stopped' in out and 'sc start CorvaneAgent' in out)
        check(said and service_state(env) == 'STOPPED', 'setup stops the running service and says how to start it again')
        if not said:
            print(out)
        check(eventually(lambda: not engine_running(sim_port), ENGINE_GRACE + 5) is True, 'setup: the engine ended too')
        wine(env, 'sc', 'start', 'CorvaneAgent')
        check(eventually(lambda: service_state(env) == 'RUNNING', 60), 'sc start CorvaneAgent after setup')

        # With the broker gone, visits wait in the queue.
        broker.terminate()
        broker.wait()
        spool = os.path.join(state, 'spool')
        queued = lambda: [n for n in os.listdir(spool) if n.endswith('.evt')] if os.path.isdir(spool) else []  # noqa: E731
        check(eventually(lambda: len(queued()) >= 3, 60), f'visits queue while the broker is away ({len(queued())})')

        t0 = time.monotonic()
        wine(env, 'sc', 'stop', 'CorvaneAgent')
        stopped = eventually(lambda: service_state(env) == 'STOPPED', ENGINE_GRACE + 20)
        stop_seconds = time.monotonic() - t0
        check(stopped, f'sc stop: the service stopped in {stop_seconds:.1f} s')
        check(eventually(lambda: not engine_running(sim_port), ENGINE_GRACE + 5) is True,
              'the engine ended with the service')
        check('stopping engine' in agent_log(), 'the service stopped its engine in order')
        print(f'service stop: {stop_seconds:.1f} s')

        # A newer package with the same upgrade code replaces this one in place. Where the
        # release has no window yet, a stand-in program plays Corvane.exe in this package only,
        # so its entries are tested all the same.
        before = tree_digest(state)
        pending = sorted(queued())
        newer = os.path.join(work, 'corvane-v99.0.0-x64.msi')
        args = [make_msi, newer, 'v99.0.0', os.path.join(source, 'packaging/windows/README.txt'),
                os.path.join(source, 'tools/engine-sim'), agent_exe, setup_exe, window_exe or shim]
        r = run(args, timeout=300)
        check(r.returncode == 0, 'a newer package builds ' + r.stderr[-500:])
        code, out = wine(env, 'msiexec', '/i', windows_path(newer), '/qn')
        check(code == 0, f'the newer package installs silently ({out.strip()})')
        def versions():
            return sorted(v.get('DisplayVersion', '') for v in installed_products(env).values()
                          if v.get('DisplayName') == 'Corvane')
        # A registry query under a loaded Wine has come back empty once: asked again, it answers.
        check(eventually(lambda: versions() == ['99.0.0'], 20), f'one Corvane is installed after the upgrade, the newer: {versions()}')
        check(os.path.isfile(os.path.join(home, 'corvane-agent.exe')), 'the programs are in place after the upgrade')
        check(service_state(env) == 'STOPPED', 'the service is registered after the upgrade')
        check(tree_digest(state) == before and len(pending) >= 3,
              f'ProgramData\\Corvane and its queue ({len(pending)} entries) are as they were')
        window_entries(True, 'upgrade')

        # The queue goes out once the service runs again and the broker is back.
        broker = start_broker(work, broker_port)
        started.append(broker)
        sub2 = subprocess.Popen(['mosquitto_sub', '-h', '127.0.0.1', '-p', str(broker_port), '-t', 'cv/#', '-v'],
                                stdout=open(messages, 'a'), stderr=subprocess.DEVNULL)
        started.append(sub2)
        delivered = len(visits(messages))
        wine(env, 'sc', 'start', 'CorvaneAgent')
        check(eventually(lambda: not [n for n in pending if n in queued()], 90) and
              eventually(lambda: len(visits(messages)) > delivered, 30),
              'after the upgrade the service delivers what was queued before it')
        wine(env, 'sc', 'stop', 'CorvaneAgent')
        check(eventually(lambda: service_state(env) == 'STOPPED', ENGINE_GRACE + 20) and
              eventually(lambda: not engine_running(sim_port), ENGINE_GRACE + 5) is True,
              'sc stop after the upgrade stops the service and its engine')

        code, out = wine(env, 'msiexec', '/x', windows_path(newer), '/qn')
        check(code == 0, f'silent removal ({out.strip()})')
        check(not os.path.exists(home), 'removal: Program Files\\Corvane is gone')
        check(service_state(env) == 'MISSING', 'removal: the service is gone')
        check(shortcut(programs, 'Set up Corvane.lnk') is None, 'removal: the Start-menu entries are gone')
        window_entries(False, 'removal')
        check(os.path.isfile(os.path.join(state, 'agent.json')) and os.path.isdir(spool),
              'removal keeps ProgramData\\Corvane (settings and queue)')

        # REMOVE_DATA=1 asks for the data to go too; AUTOSTART=0 leaves the log-on start out.
        code, _ = wine(env, 'msiexec', '/i', windows_path(msi), '/qn', 'AUTOSTART=0', 'SERVICE_START=auto')
        check(code == 0, 'install with AUTOSTART=0 SERVICE_START=auto')
        check('Corvane' not in (reg_values(env, run_key) or {}), 'AUTOSTART=0: no log-on start')
        svc = reg_values(env, svc_key) or {}
        check(svc.get('Start') == '0x2', f'SERVICE_START=auto: the service starts with Windows (Start {svc.get("Start")})')
        # An upgrade keeps a service that starts with Windows so, and runs it again at once.
        code, _ = wine(env, 'msiexec', '/i', windows_path(newer), '/qn')
        svc = reg_values(env, svc_key) or {}
        check(code == 0 and svc.get('Start') == '0x2', f'an upgrade keeps the start with Windows (Start {svc.get("Start")})')
        check(eventually(lambda: service_state(env) == 'RUNNING', 60), 'the upgrade starts that service again')
        wine(env, 'sc', 'stop', 'CorvaneAgent')
        check(eventually(lambda: service_state(env) == 'STOPPED', ENGINE_GRACE + 20) and
              eventually(lambda: not engine_running(sim_port), ENGINE_GRACE + 5) is True, 'sc stop CorvaneAgent')
        # The removal finds the folder through its own %ProgramData%, as the programs do; under
        # Wine that is not the service's, so the folder is put there too.
        _, out = wine(env, 'cmd', '/c', 'echo %ProgramData%\\Corvane')
        _, out = wine(env, 'winepath', '-u', out.strip().splitlines()[-1])
        theirs = out.strip().splitlines()[-1].rstrip('/')
        theirs_engine = os.path.join(os.path.dirname(theirs), 'Corvane-engine')
        if os.path.realpath(theirs) != os.path.realpath(state):
            shutil.copytree(state, theirs, dirs_exist_ok=True)
            shutil.copytree(engine_home, theirs_engine, dirs_exist_ok=True)
        code, _ = wine(env, 'msiexec', '/x', windows_path(newer), '/qn', 'REMOVE_DATA=1')
        check(code == 0 and not os.path.exists(theirs) and not os.path.exists(theirs_engine),
              'removal with REMOVE_DATA=1 deletes ProgramData\\Corvane and the engine in ProgramData\\Corvane-engine')
    finally:
        wineserver(env, '-k')
        # The simulator, a Linux program, ends a moment after its shim and writes its data folder
        # until then.
        if sim_port is not None:
            eventually(lambda: not engine_running(sim_port), ENGINE_GRACE + 10)
        for p in started:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f'{len(failures)} checks failed')
        return 1
    return 0


def installed_products(env):
    """The Uninstall entries of the machine, by key, with their values."""
    base = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall'
    _, out = wine(env, 'reg', 'query', base)
    keys = [line.strip() for line in out.splitlines() if '\\Uninstall\\' in line]
    return {k: reg_values(env, k) or {} for k in keys}


if __name__ == '__main__':
    sys.exit(main())
