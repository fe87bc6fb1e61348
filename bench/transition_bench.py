#!/usr/bin/env python3
"""Measures transitions through the daemon on a private 1920x1080 Xvfb.

For each kind (none, fade, wipe, grow), 500 ms at 60 steps a second,
changes alternate between two 1920x1080 pictures and are timed from
outside:

- CPU: the daemon's (every thread) plus the X server's, from the request
  until the transition has ended, read from /proc/<pid>/task/*/schedstat
  (nanoseconds); the pictures are kept on the server after their first
  showing, so this is the transition's own cost;
- steps on time: every step renames _XROOTPMAP_ID, which `xprop -spy`
  reports as it happens; a step is late when it comes more than one step
  period after it was due (a gap of more than two periods);
- latency: from the request to the first change on screen, with kept
  screens and without ([cache] screen_memory_mb = 0: each change decodes
  its picture), beside a change without a transition (today's set).

    bench/transition_bench.py [--orvel build/orvel] [--runs 10]
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import request, start_daemon, stop_everything  # noqa: E402
from responsiveness_bench import Spy  # noqa: E402

DURATION = 0.5
RATE = 60
PERIOD = 1 / RATE
KINDS = ("none", "fade", "wipe:left", "grow")
GOALS_CPU_MS = {"fade": 150, "wipe:left": 100}


def cpu_ns(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass  # a worker thread that just ended
    return total


def make_walls(folder):
    walls = []
    for index, colour in enumerate(("#204060", "#c08040")):
        path = os.path.join(folder, f"{index}.jpg")
        subprocess.run(["convert", "-seed", str(index), "-size", "1920x1080", f"plasma:{colour}-{colour}",
                        "-quality", "90", path], check=True)
        walls.append(path)
    return walls


def set_request(source, kind):
    return json.dumps({"command": "set", "source": source, "mode": "fill", "transition": kind,
                       "transition_duration": f"{int(DURATION * 1000)}ms", "transition_step_rate": RATE})


def one_change(socket_path, spy, source, kind, pids):
    """One change: (CPU ms, latency ms, steps, late steps)."""
    before = [event[1] for event in spy.between(0, time.perf_counter())][-1:] or [None]
    cpu_before = sum(cpu_ns(pid) for pid in pids)
    started = time.perf_counter()
    reply = request(socket_path, set_request(source, kind))
    if not reply.get("success"):
        sys.exit(f"set failed: {reply}")
    first = spy.first_other(started, before[0], timeout=5)
    if first is None:
        sys.exit("nothing changed on screen")
    # The transition is over well within its length and a few periods.
    time.sleep(DURATION + 0.25)
    cpu = (sum(cpu_ns(pid) for pid in pids) - cpu_before) / 1e6
    stamps = [stamp for stamp, _ in spy.between(first, time.perf_counter())]
    gaps = [later - earlier for earlier, later in zip(stamps, stamps[1:])]
    late = sum(gap > 2 * PERIOD for gap in gaps)
    return cpu, (first - started) * 1000, len(stamps), late


def measure(orvel, walls, runs, keep_screens):
    session = tempfile.mkdtemp(prefix="orvel-transition-bench-")
    os.makedirs(os.path.join(session, "config", "orvel"))
    with open(os.path.join(session, "config", "orvel", "config.toml"), "w") as config:
        config.write(f"[cache]\nscreen_memory_mb = {256 if keep_screens else 0}\n")
    server, display = start_xvfb(1920, 1080)
    daemon, spy = None, None
    try:
        daemon, env, socket_path = start_daemon(orvel, display, session)
        spy = Spy(env)
        pids = [daemon.pid, server.pid]
        # Both pictures shown once: kept from now on when screens are kept.
        for wall in walls:
            request(socket_path, set_request(wall, "none"))
        results = {}
        for kind in KINDS:
            samples = [one_change(socket_path, spy, walls[run % 2], kind, pids) for run in range(runs)]
            results[kind] = samples
        return results
    finally:
        if spy:
            spy.close()
        stop_everything(daemon, [server], [session])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    folder = tempfile.mkdtemp(prefix="orvel-bench-walls-")
    try:
        walls = make_walls(folder)
        kept = measure(orvel, walls, args.runs, keep_screens=True)
        decoded = measure(orvel, walls, args.runs, keep_screens=False)
    finally:
        subprocess.run(["rm", "-rf", folder], check=False)

    print(f"1920x1080 Xvfb, {int(DURATION * 1000)} ms at {RATE} steps/s, {args.runs} changes per kind, medians")
    print(f"{'kind':10} {'CPU (daemon+X)':>15} {'goal':>6} {'steps':>6} {'on time':>8} "
          f"{'latency kept':>13} {'latency decoded':>16}")
    base_kept = statistics.median(sample[1] for sample in kept["none"])
    base_decoded = statistics.median(sample[1] for sample in decoded["none"])
    for kind in KINDS:
        cpu = statistics.median(sample[0] for sample in kept[kind])
        steps = sum(sample[2] for sample in kept[kind])
        late = sum(sample[3] for sample in kept[kind])
        on_time = 100.0 * (steps - late) / steps if steps else 0.0
        latency_kept = statistics.median(sample[1] for sample in kept[kind])
        latency_decoded = statistics.median(sample[1] for sample in decoded[kind])
        goal = f"{GOALS_CPU_MS[kind]}" if kind in GOALS_CPU_MS else "-"
        print(f"{kind:10} {cpu:12.1f} ms {goal:>6} {steps / args.runs:6.1f} {on_time:7.1f}% "
              f"{latency_kept:10.1f} ms {latency_decoded:13.1f} ms")
    print(f"latency goal: today's set (kind none: {base_kept:.1f} ms kept, {base_decoded:.1f} ms decoded) "
          f"plus one step period ({PERIOD * 1000:.1f} ms); on-time goal >= 95%")


if __name__ == "__main__":
    main()
