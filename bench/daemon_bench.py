#!/usr/bin/env python3
"""Measures the daemon on private headless X servers.

- control round trip: `orvel query current` and `orvel status` against a
  running daemon, beside `orvel --version` (process start alone);
- idle cost: the daemon's CPU time over ten idle seconds;
- `orvel set` of a 4000x3000 photo with the daemon running, beside
  `feh --bg-fill` on its own display (feh kills the client that owns the
  current root pixmap, so it must not share the daemon's screen);
- a slideshow step between two 1920x1080 pictures (time from request to
  reply, which is all daemon time).

    bench/daemon_bench.py [--orvel build/orvel] [--runs 9] [--keep DIR]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import make_pictures, start_xvfb  # noqa: E402


def timed(command, env):
    started = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def median_ms(samples):
    return statistics.median(samples) * 1000


def request(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.connect(path)
        client.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            reply += chunk
    return json.loads(reply)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def stop_everything(daemon, servers, folders):
    """Stops the daemon (killing it if it will not go within ten seconds) and
    the X servers, and removes the folders; any of them may be missing."""
    if daemon:
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    for server in servers:
        if server:
            server.kill()
            server.wait()
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)


def start_daemon(orvel, display, session, log=None):
    """Starts `orvel daemon` in a private session folder; returns it, its
    environment and its socket path once the socket exists. The daemon logs
    to standard output, which goes to the open file `log` if one is given."""
    env = dict(os.environ, DISPLAY=display, NO_COLOR="1", XDG_RUNTIME_DIR=session,
               XDG_CACHE_HOME=os.path.join(session, "cache"), XDG_CONFIG_HOME=os.path.join(session, "config"),
               HOME=session)
    daemon = subprocess.Popen([orvel, "daemon"], env=env, stdout=log or subprocess.DEVNULL,
                              stderr=subprocess.STDOUT if log else subprocess.DEVNULL)
    socket_path = os.path.join(session, "orvel.sock")
    for _ in range(100):
        if os.path.exists(socket_path):
            break
        time.sleep(0.05)
    return daemon, env, socket_path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--keep", help="folder for the generated pictures (kept between runs)")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    jpeg, _ = make_pictures(folder)
    session = tempfile.mkdtemp(prefix="orvel-daemon-bench-")
    servers = []
    daemon = None
    try:
        daemon_x, daemon_display = start_xvfb(1920, 1080)
        feh_x, feh_display = start_xvfb(1920, 1080)
        servers += [daemon_x, feh_x]
        daemon, env, socket_path = start_daemon(orvel, daemon_display, session)

        version = [timed([orvel, "--version"], env) for _ in range(args.runs)]
        query = [timed([orvel, "query", "current"], env) for _ in range(args.runs)]
        status = [timed([orvel, "status"], env) for _ in range(args.runs)]
        print("control round trip, median of", args.runs)
        print(f"  orvel --version        {median_ms(version):7.2f} ms")
        print(f"  orvel query current    {median_ms(query):7.2f} ms  ({median_ms(query) / median_ms(version):.2f}x --version; goal <= 2x)")
        print(f"  orvel status           {median_ms(status):7.2f} ms  ({median_ms(status) / median_ms(version):.2f}x --version)")

        before = cpu_ticks(daemon.pid)
        time.sleep(10)
        print(f"idle daemon: {cpu_ticks(daemon.pid) - before} clock ticks of CPU in 10 s (goal: 0)")

        feh_env = dict(os.environ, DISPLAY=feh_display)
        orvel_set, feh_set = [], []
        timed([orvel, "set", jpeg, "--mode", "fill"], env)
        timed(["feh", "--no-fehbg", "--bg-fill", jpeg], feh_env)
        for _ in range(args.runs):
            orvel_set.append(timed([orvel, "set", jpeg, "--mode", "fill"], env))
            feh_set.append(timed(["feh", "--no-fehbg", "--bg-fill", jpeg], feh_env))
        ratio = median_ms(orvel_set) / median_ms(feh_set)
        print("4000x3000 JPEG on 1920x1080, daemon running, median of", args.runs)
        print(f"  orvel set (daemon)     {median_ms(orvel_set):7.1f} ms")
        print(f"  feh --bg-fill          {median_ms(feh_set):7.1f} ms   ratio {ratio:.2f}x (goal <= 0.4x)")

        walls = os.path.join(session, "walls")
        os.makedirs(walls)
        for index, colour in enumerate(("#204060", "#c08040")):
            subprocess.run(["convert", "-size", "1920x1080", f"plasma:{colour}-{colour}", "-quality", "90",
                            os.path.join(walls, f"{index}.jpg")], check=True)
        request(socket_path, json.dumps({"command": "set", "source": walls}))
        steps = []
        for _ in range(args.runs * 2):
            started = time.perf_counter()
            reply = request(socket_path, '{"command":"next"}')
            steps.append(time.perf_counter() - started)
            if not reply.get("success"):
                sys.exit(f"next failed: {reply}")
        print(f"slideshow step between two 1920x1080 JPEGs: median {median_ms(steps):.1f} ms (goal < 60 ms)")
    finally:
        stop_everything(daemon, servers, [session] if args.keep else [session, folder])


if __name__ == "__main__":
    main()
