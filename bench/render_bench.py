#!/usr/bin/python3
"""Memory and first content of the shell against the bare WebKitGTK program.

Runs, in turn and round after round, on a private X server with a window
manager, each with a fresh session bus and fresh per-user folders:
  shell      startup_shell: the shell exactly as the kestrune program runs it
  bare-nc    startup_minimal with WEBKIT_DISABLE_COMPOSITING_MODE=1: the bare
             view drawing as the shell does on a machine without a GPU
  kestrune   the shipped program itself (memory only: it reports no load event)
  bare       startup_minimal with WebKit's defaults (only with --defaults)
and prints, per program, the median time from exec to the page's first
contentful paint (the page's own paint timing) and to its load event, and the
median proportional set size (Pss), private memory (Private_Clean +
Private_Dirty) and private dirty memory (Private_Dirty), from
/proc/PID/smaps_rollup, of the process and all its descendants, taken a fixed time after both (for the shipped program, which
reports neither, after the shell's time of the same round), so that a loaded
machine does not catch a page half built.

  bench/render_bench.py BUILD_DIR [--rounds N] [--after SECONDS] [--defaults]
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


def memory_kib(pid):
    """(Pss, private, private dirty) of one process in KiB."""
    pss = private = dirty = 0
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    pss = int(line.split()[1])
                elif line.startswith(('Private_Clean:', 'Private_Dirty:')):
                    private += int(line.split()[1])
                    if line.startswith('Private_Dirty:'):
                        dirty += int(line.split()[1])
    except OSError:
        pass
    return pss, private, dirty


def start_ticks(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            stat = f.read()
        return int(stat[stat.rfind(')') + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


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


def one_run(argv, extra_env, display, after, work, hint):
    """Runs one program. Gives a dict: 'paint' and 'load' (ms from exec to the
    first contentful paint and to the load event, None when not reported),
    'pss' and 'private' (the tree's Pss and private memory in KiB) and
    'parts' (Pss by process name)."""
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
    marks = {}
    steps = {}  # every milestone's first time, ms since main
    marks_since_exec = {}
    buf = b''
    # Until both the load event and the first paint are in (at most 30 s),
    # or until the hint for a program that reports neither; then `after`
    # seconds more.
    deadline = t0 + (30 if hint is None else hint / 1000 + after)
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
        lines = buf.split(b'\n')
        buf = lines.pop()
        for line in lines:
            step = re.match(rb'startup:\s+-?[\d.]+ ms since exec\s+(-?[\d.]+) ms since main\s+(.*)$', line)
            if step:
                steps.setdefault(step.group(2).decode(errors='replace'), float(step.group(1)))
                since_exec = re.match(rb'startup:\s+(-?[\d.]+) ms since exec', line)
                marks_since_exec.setdefault(step.group(2).decode(errors='replace'), float(since_exec.group(1)))
            m = re.match(rb'startup:\s+(-?[\d.]+) ms since exec\s+[\d.]+ ms since main\s+'
                         rb'(load finished|first contentful paint|page: first screen drawn)$', line)
            if m:
                key = {b'load finished': 'load', b'first contentful paint': 'paint'}.get(m.group(2), 'screen')
                marks[key] = float(m.group(1))
                # The first screen comes with the first paint, or not at all.
                if 'load' in marks and 'paint' in marks:
                    deadline = time.monotonic() + after
    parts = {}
    private = dirty = 0
    # When the helper processes started, as milestones after exec (10 ms
    # steps): the trace puts the web and network processes' launch in line.
    exec_ms = steps.get('main', 0) - marks_since_exec.get('main', 0) if 'main' in marks_since_exec else None
    if exec_ms is not None:
        steps['exec'] = exec_ms
    own = start_ticks(proc.pid)
    for p in tree(proc.pid)[1:]:
        t = start_ticks(p)
        if exec_ms is not None and own is not None and t is not None:
            after_exec = (t - own) * 1000 / os.sysconf('SC_CLK_TCK')
            steps.setdefault(f'process started: {comm(p)}', after_exec + exec_ms)
    for p in tree(proc.pid):
        pss, own, written = memory_kib(p)
        parts[comm(p)] = parts.get(comm(p), 0) + pss
        private += own
        dirty += written
    kill_tree(proc.pid)
    proc.wait()
    try:
        os.kill(bus_pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    shutil.rmtree(home, ignore_errors=True)
    return {'paint': marks.get('paint'), 'load': marks.get('load'), 'screen': marks.get('screen'),
            'pss': sum(parts.values()), 'private': private, 'dirty': dirty,
            'parts': parts, 'steps': steps}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build')
    ap.add_argument('--rounds', type=int, default=7)
    ap.add_argument('--after', type=float, default=4.0,
                    help='seconds after the load event and first paint when memory is taken')
    ap.add_argument('--defaults', action='store_true', help="also run the bare view with WebKit's defaults")
    ap.add_argument('--only', help='comma-separated names of the programs to run (default: all)')
    ap.add_argument('--trace', action='store_true',
                    help='also print the median time since main of every start-up milestone, per program')
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    programs = [
        ('shell', [b + '/bench/startup_shell'], {}),
        ('bare-nc', [b + '/bench/startup_minimal'], {'WEBKIT_DISABLE_COMPOSITING_MODE': '1'}),
        ('kestrune', [b + '/kestrune'], {}),
    ]
    if a.defaults:
        programs.append(('bare', [b + '/bench/startup_minimal'], {}))
    if a.only:
        programs = [p for p in programs if p[0] in a.only.split(',')]
    work = tempfile.mkdtemp(prefix='render-bench.')
    display, servers = start_display()
    results = {name: [] for name, _, _ in programs}

    def ms(v):
        return '-' if v is None else f'{v:.0f} ms'

    try:
        for r in range(a.rounds + 1):  # the first round warms the caches and is not counted
            shell_done = None
            for name, argv, extra in programs:
                res = one_run(argv, extra, display, a.after, work, shell_done if name == 'kestrune' else None)
                if name == 'shell':
                    shell_done = max([v for v in (res['paint'], res['load']) if v is not None], default=30000)
                if r > 0:
                    results[name].append(res)
                    print(f'round {r} {name:9} paint {ms(res["paint"]):>8}  screen {ms(res["screen"]):>8}  '
                          f'load {ms(res["load"]):>8}  '
                          f'pss {res["pss"] / 1024:6.1f} MiB  private {res["private"] / 1024:6.1f} MiB  '
                          f'dirty {res["dirty"] / 1024:6.1f} MiB  '
                          f'load average {os.getloadavg()[0]:.1f}', file=sys.stderr)
    finally:
        for s in servers:
            s.kill()
            s.wait()
        shutil.rmtree(work, ignore_errors=True)

    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else None

    print(f'{"program":10} {"runs":>4} {"1st paint":>10} {"1st screen":>11} {"load event":>11} {"tree Pss":>10} '
          f'{"private":>10} {"dirty":>10}  Pss per process (median MiB)')
    summary = {}
    for name, _, _ in programs:
        rs = results[name]
        summary[name] = {k: med([x[k] for x in rs]) for k in ('paint', 'screen', 'load', 'pss', 'private', 'dirty')}
        names = sorted({k for x in rs for k in x['parts']})
        per = ', '.join(f'{k} {med([x["parts"].get(k, 0) for x in rs]) / 1024:.0f}' for k in names)
        print(f'{name:10} {len(rs):>4} {ms(summary[name]["paint"]):>10} {ms(summary[name]["screen"]):>11} '
              f'{ms(summary[name]["load"]):>11} '
              f'{summary[name]["pss"] / 1024:>6.1f} MiB {summary[name]["private"] / 1024:>6.1f} MiB '
              f'{summary[name]["dirty"] / 1024:>6.1f} MiB  {per}')

    # Runs of one round follow each other within seconds, so the ratio taken
    # round by round is less swayed by the machine's changing load than the
    # ratio of the medians.
    def ratios(x, y, k):
        of_medians = summary[x][k] / summary[y][k] if summary[x][k] and summary[y][k] else None
        by_round = med([p[k] / q[k] for p, q in zip(results[x], results[y]) if p[k] and q[k]])
        text = lambda v: '-' if v is None else f'{v:.2f}'
        return f'{text(of_medians)} (medians) {text(by_round)} (round by round)'

    if a.trace:
        for name, _, _ in programs:
            rs = results[name]
            labels = {k for x in rs for k in x['steps']}
            rows = sorted((med([x['steps'].get(k) for x in rs]), k) for k in labels)
            if not rows:
                continue
            print(f'milestones of {name} (median ms since main, runs that reached it):')
            for t, k in rows:
                print(f'  {t:8.1f}  {k}  ({sum(1 for x in rs if k in x["steps"])})')
    if not {'shell', 'bare-nc', 'kestrune'} <= set(summary):
        return
    print('against bare-nc (the bare view drawing the same way), target: first paint and memory <= 1.05:')
    print(f'  shell     first paint {ratios("shell", "bare-nc", "paint")}; first screen '
          f'{ratios("shell", "bare-nc", "screen")}; load event {ratios("shell", "bare-nc", "load")}')
    for name in ('shell', 'kestrune'):
        print(f'  {name:9} Pss {ratios(name, "bare-nc", "pss")}; private {ratios(name, "bare-nc", "private")}; '
              f'private dirty {ratios(name, "bare-nc", "dirty")}')
    if a.defaults:
        print("against bare (WebKit's defaults):")
        for name in ('shell', 'bare-nc'):
            print(f'  {name:9} first paint {ratios(name, "bare", "paint")}; Pss {ratios(name, "bare", "pss")}')


if __name__ == '__main__':
    main()
