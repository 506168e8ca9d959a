#!/usr/bin/python3
"""Memory and first content of the shell against the bare WebKitGTK program.

Runs, in turn and round after round, on a private X server with a window
manager, each with a fresh session bus and fresh per-user folders:
  shell      startup_shell: the shell exactly as the kestrune program runs it
  bare       startup_minimal with WebKit's defaults
  bare-nc    startup_minimal with WEBKIT_DISABLE_COMPOSITING_MODE=1 (reference)
  kestrune   the shipped program itself (memory only: it reports no load event)
and prints, per program, the median time from exec to the page's load event
and the median proportional set size (Pss, from /proc/PID/smaps_rollup) of
the process and all its descendants, taken a fixed time after start.

  bench/render_bench.py BUILD_DIR [--rounds N] [--after SECONDS]
"""
import argparse
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def children_map():
    kids = {}
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open(f'/proc/{d}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(')') + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'


def start_display():
    r, w = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b''
    while not number.endswith(b'\n'):
        chunk = os.read(r, 64)
        if not chunk:
            sys.exit('Xvfb did not start')
        number += chunk
    os.close(r)
    display = ':' + number.decode().strip()
    wm = subprocess.Popen(['openbox', '--sm-disable'], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return display, [wm, xvfb]


def start_bus():
    out = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'],
                         capture_output=True, text=True, check=True).stdout.split()
    return out[0], int(out[1])


def kill_tree(pid):
    for p in reversed(tree(pid)):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def one_run(name, argv, extra_env, display, after, work):
    home = tempfile.mkdtemp(dir=work)
    run_dir = os.path.join(home, 'run')
    os.mkdir(run_dir, 0o700)
    bus, bus_pid = start_bus()
    env = {k: v for k, v in os.environ.items() if not k.startswith('WEBKIT_')}
    env.update(DISPLAY=display, NO_AT_BRIDGE='1', XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=home + '/config',
               XDG_CACHE_HOME=home + '/cache', XDG_DATA_HOME=home + '/data', DBUS_SESSION_BUS_ADDRESS=bus,
               DBUS_SYSTEM_BUS_ADDRESS='unix:path=' + home + '/none', STARTUP_TRACE='1', STARTUP_HOLD='1')
    env.update(extra_env)
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    loaded = None
    buf = b''
    deadline = t0 + after
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([proc.stderr], [], [], left)
        if not ready:
            continue
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            time.sleep(max(0, deadline - time.monotonic()))
            break
        buf += chunk
        if loaded is None:
            m = re.search(rb'startup:\s+(-?[\d.]+) ms since exec\s+[\d.]+ ms since main\s+load finished', buf)
            if m:
                loaded = float(m.group(1))
        buf = buf[-4096:] if loaded is not None else buf
    pids = tree(proc.pid)
    parts = {}
    for p in pids:
        parts[comm(p)] = parts.get(comm(p), 0) + pss_kib(p)
    total = sum(parts.values())
    kill_tree(proc.pid)
    proc.wait()
    try:
        os.kill(bus_pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    shutil.rmtree(home, ignore_errors=True)
    return loaded, total, parts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--rounds', type=int, default=7)
    ap.add_argument('--after', type=float, default=4.0, help='seconds after start when memory is taken')
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    programs = [
        ('shell', [b + '/bench/startup_shell'], {}),
        ('bare', [b + '/bench/startup_minimal'], {}),
        ('bare-nc', [b + '/bench/startup_minimal'], {'WEBKIT_DISABLE_COMPOSITING_MODE': '1'}),
        ('kestrune', [b + '/kestrune'], {}),
    ]
    work = tempfile.mkdtemp(prefix='render-bench.')
    display, servers = start_display()
    results = {name: [] for name, _, _ in programs}
    try:
        for r in range(a.rounds + 1):  # the first round warms the caches and is not counted
            for name, argv, extra in programs:
                res = one_run(name, argv, extra, display, a.after, work)
                if r > 0:
                    results[name].append(res)
                    ms = '-' if res[0] is None else f'{res[0]:.0f} ms'
                    print(f'round {r} {name:9} load {ms:>8}  pss {res[1] / 1024:6.1f} MiB', file=sys.stderr)
    finally:
        for s in servers:
            s.kill()
            s.wait()
        shutil.rmtree(work, ignore_errors=True)

    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    print(f'{"program":10} {"runs":>4} {"load event":>11} {"tree Pss":>10}  per process (median MiB)')
    summary = {}
    for name, _, _ in programs:
        rs = results[name]
        load, pss = med([x[0] for x in rs]), med([x[1] for x in rs]) / 1024
        summary[name] = (load, pss)
        names = sorted({k for x in rs for k in x[2]})
        per = ', '.join(f'{k} {med([x[2].get(k, 0) for x in rs]) / 1024:.0f}' for k in names)
        load_text = '-' if load is None else f'{load:.0f} ms'
        print(f'{name:10} {len(rs):>4} {load_text:>11} {pss:>6.1f} MiB  {per}')
    s, bare = summary['shell'], summary['bare']
    print(f'shell / bare, ratio of medians: time {s[0] / bare[0]:.2f} (target <= 1.1), '
          f'memory {s[1] / bare[1]:.2f} (target <= 0.7)')

    # Runs of one round follow each other within seconds, so the ratio taken
    # round by round is less swayed by the machine's changing load.
    def pairwise(a, b, i):
        return med([x[i] / y[i] for x, y in zip(results[a], results[b]) if x[i] is not None and y[i] is not None])

    print(f'shell / bare, median of round-by-round ratios: time {pairwise("shell", "bare", 0):.2f}, '
          f'memory {pairwise("shell", "bare", 1):.2f}')
    print(f'kestrune / bare, memory: {summary["kestrune"][1] / bare[1]:.2f} (ratio of medians), '
          f'{pairwise("kestrune", "bare", 1):.2f} (round by round)')


if __name__ == '__main__':
    main()
