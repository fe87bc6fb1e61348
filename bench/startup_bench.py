#!/usr/bin/env python3
"""Times the start of short orvel commands beside an empty C program.

Every key-bound command (`next`, `toggle`, `status`, `query`) is a fresh
process, so its start-up is most of what the user waits for. Each command is
timed beside an empty C program linked only against libc (compiled here with
cc), the two run alternately in the same loop so that they share the
machine's state, and the medians of wall time and of CPU time (user + system,
which a busy machine disturbs less) are reported with orvel's ratio:

- `orvel --version`: the process start and the command line alone;
- `orvel status` with no daemon running;
- `orvel query current` against a daemon on a private Xvfb (-noreset).

    bench/startup_bench.py [--orvel build/orvel] [--runs 300]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import start_daemon, stop_everything  # noqa: E402

GOAL_RATIO = 2.0


def build_empty_program(folder):
    source = os.path.join(folder, "empty.c")
    binary = os.path.join(folder, "empty")
    with open(source, "w") as out:
        out.write("int main(void) { return 0; }\n")
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    return binary


def run_once(command, env, devnull):
    """Wall seconds and CPU seconds of one run; posix_spawn keeps our own
    share of each sample small and the same for every program."""
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    started = time.perf_counter()
    pid = os.posix_spawn(command[0], command, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - started
    if status != 0:
        sys.exit(f"{' '.join(command)} failed with status {status}")
    return elapsed, usage.ru_utime + usage.ru_stime


def measure(commands, empty, runs, devnull):
    """Runs each (command, env) and the empty program alternately; returns
    per label the samples of both."""
    samples = {label: {"orvel": [], "empty": []} for label in commands}
    for label, (command, env) in commands.items():  # warm the page cache once
        run_once(command, env, devnull)
        run_once([empty], env, devnull)
    for _ in range(runs):
        for label, (command, env) in commands.items():
            samples[label]["empty"].append(run_once([empty], env, devnull))
            samples[label]["orvel"].append(run_once(command, env, devnull))
    return samples


def median_ms(pairs, index):
    return statistics.median(pair[index] for pair in pairs) * 1000


def report(samples, runs):
    print(f"start-up beside an empty C program (libc only), median of {runs} alternating runs;"
          f" load average {os.getloadavg()[0]:.2f}")
    print(f"{'command':<30}{'wall ms':>9}{'empty':>8}{'ratio':>8}{'CPU ms':>9}{'empty':>8}{'ratio':>8}")
    missed = False
    for label, runs_of in samples.items():
        wall, wall_empty = median_ms(runs_of["orvel"], 0), median_ms(runs_of["empty"], 0)
        cpu, cpu_empty = median_ms(runs_of["orvel"], 1), median_ms(runs_of["empty"], 1)
        ratio = wall / wall_empty
        missed |= ratio > GOAL_RATIO
        print(f"{label:<30}{wall:>9.2f}{wall_empty:>8.2f}{ratio:>7.2f}x{cpu:>9.2f}{cpu_empty:>8.2f}"
              f"{cpu / max(cpu_empty, 1e-6):>7.2f}x")
    print(f"goal: each at most {GOAL_RATIO:g}x the empty program's wall time -> {'MISSED' if missed else 'ok'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)

    folder = tempfile.mkdtemp(prefix="orvel-startup-bench-")
    idle_session = os.path.join(folder, "idle")
    daemon_session = os.path.join(folder, "daemon")
    os.makedirs(idle_session, mode=0o700)
    os.makedirs(daemon_session, mode=0o700)
    server = daemon = None
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        empty = build_empty_program(folder)
        server, display = start_xvfb(1920, 1080)
        daemon, daemon_env, socket_path = start_daemon(orvel, display, daemon_session)
        if not os.path.exists(socket_path):
            sys.exit("the daemon did not open its socket")
        # The same variables as the daemon's clients, pointing at a session
        # where no daemon runs and nothing was ever set.
        idle_env = dict(daemon_env, XDG_RUNTIME_DIR=idle_session, HOME=idle_session,
                        XDG_CACHE_HOME=os.path.join(idle_session, "cache"),
                        XDG_CONFIG_HOME=os.path.join(idle_session, "config"))
        commands = {
            "orvel --version": ([orvel, "--version"], idle_env),
            "orvel status (no daemon)": ([orvel, "status"], idle_env),
            "orvel query current (daemon)": ([orvel, "query", "current"], daemon_env),
        }
        report(measure(commands, empty, args.runs, devnull), args.runs)
    finally:
        os.close(devnull)
        stop_everything(daemon, [server], [folder])


if __name__ == "__main__":
    main()
