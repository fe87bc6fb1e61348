#!/usr/bin/env python3
"""The daemon playing a full-screen animation on a private 1920x1080 Xvfb.

Reports the daemon's CPU share while it plays a GIF at about 30 and at 60
frames per second (the GIF's 1/100 s delays give 33.3 fps for delay 3; delay
1 is capped at 60 by max_fps), and its resident memory against the goal of
N x 8.3 MB + 60 MB for N frames.

    bench/animation_bench.py [--orvel build/orvel] [--frames 24] [--seconds 10]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, request, start_daemon  # noqa: E402


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def make_gif(path, frames, delay):
    colours = [f"hsl({int(360 * i / frames)},80%,50%)" for i in range(frames)]
    command = ["convert", "-size", "1920x1080", "-delay", str(delay)]
    for colour in colours:
        command += [f"gradient:{colour}-black"]
    command += ["-loop", "0", path]
    subprocess.run(command, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--frames", type=int, default=24)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    session = tempfile.mkdtemp(prefix="orvel-animation-bench-")
    server, display = start_xvfb(1920, 1080)
    daemon = None
    try:
        daemon, _, socket_path = start_daemon(orvel, display, session)
        idle_rss = resident_mib(daemon.pid)
        print(f"daemon at rest: {idle_rss:.1f} MiB resident")
        hz = os.sysconf("SC_CLK_TCK")
        for label, delay, max_fps in (("~30 fps (33.3)", 3, 60), ("60 fps (capped)", 1, 60)):
            gif = os.path.join(session, f"anim-{delay}.gif")
            make_gif(gif, args.frames, delay)
            reply = request(socket_path, json.dumps({"command": "set", "source": gif, "animate": True,
                                                     "max_fps": max_fps}))
            if not reply.get("success"):
                sys.exit(f"set failed: {reply}")
            time.sleep(1.0)
            before = cpu_ticks(daemon.pid)
            time.sleep(args.seconds)
            share = (cpu_ticks(daemon.pid) - before) / hz / args.seconds
            rss = resident_mib(daemon.pid)
            goal = args.frames * 8.3 + 60
            per_frame_ms = share * 1000 / (1000 / (10 * delay) if delay > 1 else max_fps)
            print(f"{label}: daemon CPU {share * 100:.1f}% of one core (~{per_frame_ms:.2f} ms per frame), "
                  f"{rss:.1f} MiB resident for {args.frames} frames (goal < {goal:.0f} MiB)")
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        server.kill()
        server.wait()
        shutil.rmtree(session, ignore_errors=True)


if __name__ == "__main__":
    main()
