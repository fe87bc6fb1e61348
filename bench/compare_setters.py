#!/usr/bin/env python3
"""Times `orvel set` against other wallpaper setters on a private Xvfb.

Each tool sets the same picture on a 1920x1080 headless screen; the runs
alternate between the tools so that they share the machine's state, and the
median wall time and the peak resident memory of every tool are reported,
with orvel's ratio to the reference tool.

    bench/compare_setters.py [--orvel build/orvel] [--runs 7] [--keep DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def start_xvfb(width, height):
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-noreset", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        server.kill()
        sys.exit("Xvfb did not start")
    return server, f":{number}"


def make_pictures(folder):
    jpeg = os.path.join(folder, "photo.jpg")
    png = os.path.join(folder, "photo.png")
    if not os.path.exists(jpeg):
        print("generating a 4000x3000 photo-like picture (takes a few seconds)...", flush=True)
        subprocess.run(["convert", "-seed", "42", "-size", "4000x3000", "plasma:fractal", "-blur", "0x1",
                        "-quality", "90", jpeg], check=True)
    if not os.path.exists(png):
        subprocess.run(["convert", jpeg, png], check=True)
    return jpeg, png


def run_once(command, env):
    """Wall time and peak resident memory (KiB) of one run. The memory comes
    from /usr/bin/time: a child forked from this Python process starts with
    a copy of its page tables, and the kernel keeps that high-water mark
    across exec, so wait4's own figure would never fall below Python's."""
    with tempfile.NamedTemporaryFile(mode="r", prefix="orvel-rss-") as peak:
        started = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *command], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status = os.waitpid(process.pid, 0)
        elapsed = time.perf_counter() - started
        err = process.stderr.read().decode(errors="replace")
        process.stderr.close()
        if status != 0:
            sys.exit(f"{command[0]} failed: {err}")
        return elapsed, int(peak.read().split()[-1])


def measure(tools, runs, env):
    times = {name: [] for name in tools}
    memory = {name: 0 for name in tools}
    for name, command in tools.items():  # warm the page cache once
        run_once(command, env)
    for _ in range(runs):
        for name, command in tools.items():
            elapsed, rss = run_once(command, env)
            times[name].append(elapsed)
            memory[name] = max(memory[name], rss)
    return {name: (statistics.median(values), memory[name]) for name, values in times.items()}


def setter_arguments():
    """The options of the benchmarks that time setters: the orvel binary,
    the runs per tool and a folder that keeps the generated pictures."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--keep", help="folder for the generated pictures (kept between runs)")
    return parser.parse_args()


def main():
    args = setter_arguments()

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    jpeg, png = make_pictures(folder)
    server, display = start_xvfb(1920, 1080)
    env = dict(os.environ, DISPLAY=display, NO_COLOR="1", XDG_RUNTIME_DIR=folder, HOME=folder)
    try:
        for label, picture, limit in (("JPEG", jpeg, 0.5), ("PNG", png, 0.6)):
            tools = {"orvel set --mode fill": [os.path.abspath(args.orvel), "set", picture, "--mode", "fill"],
                     "feh --bg-fill": ["feh", "--no-fehbg", "--bg-fill", picture]}
            if shutil.which("xwallpaper"):
                tools["xwallpaper --zoom"] = ["xwallpaper", "--zoom", picture]
            if shutil.which("hsetroot"):
                tools["hsetroot -fill"] = ["hsetroot", "-fill", picture]
            results = measure(tools, args.runs, env)
            reference_time, reference_rss = results["feh --bg-fill"]
            print(f"\n4000x3000 {label} on 1920x1080, median of {args.runs} alternating runs")
            print(f"{'tool':<24}{'wall ms':>10}{'peak RSS MiB':>15}{'time vs feh':>13}")
            for name, (median, rss) in results.items():
                print(f"{name:<24}{median * 1000:>10.1f}{rss / 1024:>15.1f}{median / reference_time:>12.2f}x")
            orvel_time, orvel_rss = results["orvel set --mode fill"]
            verdict = "ok" if orvel_time <= limit * reference_time and orvel_rss <= reference_rss else "MISSED"
            print(f"goal: at most {limit}x feh's time and at most feh's memory -> {verdict}")
    finally:
        server.kill()
        server.wait()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
