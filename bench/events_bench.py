#!/usr/bin/env python3
"""Measures the daemon's events on a private headless X server.

- event latency: 1,000 `set` requests alternating between two 1920x1080
  pictures, each timed from its reply (the picture is on screen) to the
  subscriber's `wallpaper` line, beside a `query current` round trip over
  the socket (the same raw client, no process start);
- idle cost with subscribers: the daemon's CPU time over ten seconds with
  ten subscribers connected and nothing happening.

    bench/events_bench.py [--orvel build/orvel] [--changes 1000]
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
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, request, start_daemon, stop_everything  # noqa: E402


class Subscriber:
    def __init__(self, path, kinds):
        self.client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.client.connect(path)
        self.client.sendall(json.dumps({"command": "subscribe", "events": kinds}).encode() + b"\n")
        self.buffer = b""
        reply = json.loads(self.next_line())
        if not reply.get("success"):
            sys.exit(f"subscribe failed: {reply}")

    def next_line(self):
        while b"\n" not in self.buffer:
            chunk = self.client.recv(65536)
            if not chunk:
                sys.exit("the daemon closed the subscription")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def describe(samples):
    return (f"median {statistics.median(samples) * 1000:6.3f} ms, "
            f"p99 {percentile(samples, 0.99) * 1000:6.3f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--changes", type=int, default=1000)
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)

    session = tempfile.mkdtemp(prefix="orvel-events-bench-")
    servers = []
    daemon = None
    try:
        x_server, display = start_xvfb(1920, 1080)
        servers.append(x_server)
        pictures = []
        for index, colour in enumerate(("#204060", "#c08040")):
            pictures.append(os.path.join(session, f"{index}.jpg"))
            subprocess.run(["convert", "-size", "1920x1080", f"plasma:{colour}-{colour}", "-quality", "90",
                            pictures[-1]], check=True)
        daemon, _, socket_path = start_daemon(orvel, display, session)

        watcher = Subscriber(socket_path, ["wallpaper"])
        latencies = []
        for change in range(args.changes):
            reply = request(socket_path, json.dumps({"command": "set", "source": pictures[change % 2]}))
            replied = time.perf_counter()
            if not reply.get("success"):
                sys.exit(f"set failed: {reply}")
            event = json.loads(watcher.next_line())
            latencies.append(time.perf_counter() - replied)
            if event.get("source") != pictures[change % 2]:
                sys.exit(f"event out of order: {event}")
        queries = []
        for _ in range(args.changes):
            started = time.perf_counter()
            request(socket_path, '{"command":"query_current"}')
            queries.append(time.perf_counter() - started)
        print(f"over {args.changes} changes of a 1920x1080 JPEG")
        print(f"  set's reply to the subscriber's line   {describe(latencies)}")
        print(f"  query current round trip (socket)      {describe(queries)}")
        print(f"  ratio of medians                       "
              f"{statistics.median(latencies) / statistics.median(queries):.2f}x")

        idle = [Subscriber(socket_path, []) for _ in range(10)]
        time.sleep(1)
        before = cpu_ticks(daemon.pid)
        time.sleep(10)
        print(f"daemon with {len(idle)} idle subscribers: {cpu_ticks(daemon.pid) - before} clock ticks of CPU "
              "in 10 s (goal: 0)")
    finally:
        stop_everything(daemon, servers, [session])


if __name__ == "__main__":
    main()
