#!/usr/bin/env python3
"""How well the daemon keeps answering and playing while it loads something.

On a private 1920x1080 Xvfb, with three 60-frame clips made by
bench/make_clips.sh (a 480x270 GIF, a 640x360 WebP, a full-screen APNG with a
moving inset), it reports:

- idle control round trip: `orvel query current` against a daemon showing a
  still picture;
- round trips while loading: `orvel query current`, one after another, while
  `orvel set CLIP --animate` runs and for the 4 s after it started (the set
  returns with the first frames, the rest decode afterwards), and while
  `orvel set URL` waits on a loopback server that stalls 5 s before sending a
  PNG (median, maximum, ratio to idle, failures); then the same load again
  with `query_current` sent straight over the socket every 10 ms, the
  daemon's own answer time without the client program's start;
- time to first frame: from starting `orvel set CLIP --animate` until the root's
  _XROOTPMAP_ID names a new pixmap, and until the command returns;
- late frames: while life.gif plays, the gaps between presented frames longer
  than twice the GIF's delay, over 5 s with 4000x3000 pictures loading for the
  monitor one after another, and over 5 s of plain playing (the noise floor);
- peak memory while one clip replaces another: VmHWM (reset through
  /proc/PID/clear_refs) against the new clip's settled VmRSS.

Needs ffmpeg, xprop (x11-utils), Xvfb and ImageMagick's convert.

    bench/responsiveness_bench.py [--orvel build/orvel] [--runs 15] [--keep DIR] [--json FILE]
"""
import argparse
import http.server
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare_setters import make_pictures, start_xvfb  # noqa: E402
from daemon_bench import request, start_daemon, stop_everything  # noqa: E402

CLIPS = ("life.gif", "mandelbrot.webp", "inset.apng")
LOAD_TIMEOUT = 120  # no single command of a working daemon should come near this


# Longer than a whole 60-frame clip took to decode before the first frame was
# shown early, so the queries cover the decode after the set returned.
DECODE_WINDOW = 4.0


def write_png(path, width, height, shade):
    """A plain RGB gradient PNG, written without any image library."""
    ramp = bytes(x * 255 // (width - 1) for x in range(width))
    raw = bytearray()
    for y in range(height):
        row = bytearray(width * 3)
        row[0::3] = ramp
        row[1::3] = bytes([y * 255 // (height - 1)]) * width
        row[2::3] = bytes([shade]) * width
        raw += b"\0" + row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def gif_delays(path):
    """The delay of every frame in 1/100 s, from the graphic control extensions."""
    data = open(path, "rb").read()
    pos, flags, delays = 13, data[10], []
    if flags & 0x80:
        pos += 3 << ((flags & 7) + 1)
    while pos < len(data) and data[pos] != 0x3B:
        if data[pos] == 0x21:
            if data[pos + 1] == 0xF9:
                delays.append(int.from_bytes(data[pos + 4:pos + 6], "little"))
            pos += 2
        elif data[pos] == 0x2C:
            local = data[pos + 9]
            pos += 10 + (3 << ((local & 7) + 1) if local & 0x80 else 0) + 1
        else:
            raise ValueError(f"{path}: unexpected GIF block 0x{data[pos]:02x} at {pos}")
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
    return delays


def orvel_run(env, *args, timeout=LOAD_TIMEOUT):
    """Runs one orvel command; returns (seconds, error text or None)."""
    started = time.perf_counter()
    try:
        done = subprocess.run([env["ORVEL"], *args], env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return time.perf_counter() - started, f"timed out after {timeout} s"
    elapsed = time.perf_counter() - started
    return elapsed, (f"exit {done.returncode}: {(done.stderr or done.stdout).strip()}" if done.returncode else None)


def must(env, *args):
    elapsed, error = orvel_run(env, *args)
    if error:
        raise RuntimeError(f"orvel {' '.join(args)}: {error}")
    return elapsed


def start_background(env, *args):
    return subprocess.Popen([env["ORVEL"], *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def finish(process, label):
    """Waits for a background orvel command; returns its error text or None."""
    try:
        output, _ = process.communicate(timeout=LOAD_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return f"{label}: timed out after {LOAD_TIMEOUT} s"
    return f"{label}: exit {process.returncode}: {output.strip()}" if process.returncode else None


def root_pixmap(env):
    out = subprocess.run(["xprop", "-root", "_XROOTPMAP_ID"], env=env, capture_output=True, text=True, timeout=10)
    return out.stdout.rsplit("#", 1)[-1].strip() if "#" in out.stdout else None


class Spy:
    """Every change of the root's _XROOTPMAP_ID, timestamped as xprop reports it."""

    def __init__(self, env):
        line_buffered = ["stdbuf", "-oL"] if shutil.which("stdbuf") else []
        self.process = subprocess.Popen(line_buffered + ["xprop", "-root", "-spy", "_XROOTPMAP_ID"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events, self.changed = [], threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            stamp = time.perf_counter()
            value = line.rsplit("#", 1)[-1].strip() if "#" in line else None
            with self.changed:
                self.events.append((stamp, value))
                self.changed.notify_all()

    def first_other(self, since, old, timeout):
        """The time of the first change after `since` to a value other than `old`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for stamp, value in self.events:
                    if stamp >= since and value and value != old:
                        return stamp
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def between(self, start, end):
        with self.changed:
            return [event for event in self.events if start <= event[0] <= end]

    def close(self):
        self.process.kill()
        self.process.wait()
        self.thread.join(timeout=5)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def queries_during(env, process, window=0.0):
    """Queries the daemon one after another until `process` ends and `window`
    seconds have passed (at least once): an animation's set returns with its
    first frames, and the rest are decoded afterwards."""
    samples, failures = [], []
    started = time.monotonic()
    deadline = started + LOAD_TIMEOUT
    while True:
        elapsed, error = orvel_run(env, "query", "current", timeout=60)
        (failures.append(error) if error else samples.append(elapsed))
        done = process.poll() is not None and time.monotonic() - started >= window
        if done or time.monotonic() > deadline:
            return samples, failures


def socket_queries_during(env, process, window=0.0):
    """The daemon's own answer time: `query_current` straight over its socket,
    every 10 ms, without the cost of starting the client program, which on a
    busy machine with two cores dominates the command's round trip."""
    samples = []
    started = time.monotonic()
    while True:
        begun = time.perf_counter()
        request(env["ORVEL_BENCH_SOCKET"], '{"command":"query_current"}')
        samples.append(time.perf_counter() - begun)
        time.sleep(0.01)
        done = process.poll() is not None and time.monotonic() - started >= window
        if done or time.monotonic() - started > LOAD_TIMEOUT:
            return samples


def serve_stalled_png(png_path, stall):
    body = open(png_path, "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/slow.png":
                self.send_error(404)
                return
            time.sleep(stall)
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def late_gaps(events, frame_pixmaps, start, end, limit):
    """Counts the gaps between presented frames longer than `limit`. The
    window's edges count as frames too, so that an animation that stops
    altogether shows as one long gap rather than as no late frame at all."""
    stamps = [stamp for stamp, value in events if value in frame_pixmaps]
    points = [start, *stamps, end]
    gaps = [later - earlier for earlier, later in zip(points, points[1:])]
    return sum(gap > limit for gap in gaps), max(gaps), len(stamps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(HERE, "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=15, help="idle round trips")
    parser.add_argument("--frame-runs", type=int, default=5, help="loads per clip for the time to first frame")
    parser.add_argument("--keep", help="folder for the generated clips and pictures (kept between runs)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    for tool in ("ffmpeg", "xprop", "Xvfb", "convert"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed; this benchmark needs ffmpeg, x11-utils, xvfb and imagemagick")
    if not os.access(orvel, os.X_OK):
        sys.exit(f"no orvel binary at {orvel} (give --orvel)")

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    print("making the clips (the first time takes about half a minute)...", flush=True)
    if subprocess.run(["bash", os.path.join(HERE, "make_clips.sh"), folder], timeout=900).returncode:
        sys.exit("bench/make_clips.sh failed")
    clips = {name: os.path.join(folder, name) for name in CLIPS}
    big_jpeg, big_png = make_pictures(folder)
    stills = []
    for shade in (40, 200):
        stills.append(os.path.join(folder, f"still-{shade}.png"))
        if not os.path.exists(stills[-1]):
            write_png(stills[-1], 1920, 1080, shade)

    scratch = tempfile.mkdtemp(prefix="orvel-responsiveness-")
    results, server, spy, daemon, http_server = {}, None, None, None, None

    def fresh_daemon():
        nonlocal daemon
        stop_everything(daemon, [], [])
        session = tempfile.mkdtemp(dir=scratch)
        daemon, env, socket_path = start_daemon(orvel, display, session)
        if not os.path.exists(socket_path):
            raise RuntimeError("the daemon did not open its socket within 5 s")
        env["ORVEL"] = orvel
        env["ORVEL_BENCH_SOCKET"] = socket_path
        env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1"
        return env

    try:
        server, display = start_xvfb(1920, 1080)
        env = fresh_daemon()
        spy = Spy(env)

        # Each clip must be accepted as it is: exit 0, nothing on stderr and
        # no more than the one confirmation line on stdout.
        for name, path in clips.items():
            done = subprocess.run([orvel, "set", path, "--animate"], env=env, capture_output=True, text=True,
                                  timeout=LOAD_TIMEOUT)
            if done.returncode or done.stderr or done.stdout.count("\n") > 1:
                sys.exit(f"the daemon did not take {name} cleanly: exit {done.returncode}: {done.stdout}{done.stderr}")

        # 1. Idle round trip.
        must(env, "set", stills[0])
        idle = [orvel_run(env, "query", "current", timeout=60) for _ in range(args.runs)]
        if any(error for _, error in idle):
            sys.exit(f"query current failed on an idle daemon: {[e for _, e in idle if e]}")
        idle_median = statistics.median(elapsed for elapsed, _ in idle)
        version = statistics.median(orvel_run(env, "--version")[0] for _ in range(args.runs))
        results["idle_round_trip_ms"] = idle_median * 1000
        results["version_ms"] = version * 1000
        print(f"\nidle control round trip (median of {args.runs}): {idle_median * 1000:.1f} ms "
              f"(orvel --version {version * 1000:.1f} ms)")

        # 2. Round trips while loading.
        http_server = serve_stalled_png(stills[1], 5.0)
        url = f"http://127.0.0.1:{http_server.server_address[1]}/slow.png"
        loads = [(name, ["set", path, "--animate"]) for name, path in clips.items()]
        loads.append(("stalled 5 s download", ["set", url]))
        print(f"\nround trip of `query current` while loading (idle {idle_median * 1000:.1f} ms; for a clip over "
              f"the {DECODE_WINDOW:.0f} s after its set, which returns with the first frames)")
        print(f"{'while loading':<24}{'queries':>8}{'median ms':>11}{'max ms':>10}{'max/idle':>10}{'load s':>8}"
              f"{'socket max ms':>15}  failures")
        results["while_loading"] = {}
        for name, command in loads:
            must(env, "set", stills[0])
            started = time.perf_counter()
            loading = start_background(env, *command)
            samples, failures = queries_during(env, loading, DECODE_WINDOW if "--animate" in command else 0.0)
            load_error = finish(loading, "set")
            load_time = time.perf_counter() - started
            failures += [load_error] if load_error else []
            median = statistics.median(samples) if samples else float("nan")
            worst = max(samples, default=float("nan"))
            # The same load again, asked over the socket alone.
            must(env, "set", stills[0])
            loading = start_background(env, *command)
            direct = socket_queries_during(env, loading, DECODE_WINDOW if "--animate" in command else 0.0)
            failures += [error] if (error := finish(loading, "set")) else []
            results["while_loading"][name] = {"queries": len(samples), "median_ms": median * 1000,
                                              "max_ms": worst * 1000, "max_over_idle": worst / idle_median,
                                              "load_s": load_time, "socket_max_ms": max(direct) * 1000,
                                              "failures": failures}
            print(f"{name:<24}{len(samples):>8}{median * 1000:>11.1f}{worst * 1000:>10.1f}"
                  f"{worst / idle_median:>9.1f}x{load_time:>8.2f}{max(direct) * 1000:>15.1f}"
                  f"  {len(failures)} {'; '.join(failures)[:200]}")

        # 3. Time to first frame.
        print(f"\ntime to first frame, median of {args.frame_runs} loads (a still picture shown before each)")
        print(f"{'clip':<24}{'first frame ms':>15}{'command ms':>12}")
        results["first_frame"] = {}
        for name, path in clips.items():
            firsts, returns = [], []
            for run in range(args.frame_runs):
                must(env, "set", stills[run % 2])
                before = root_pixmap(env)
                started = time.perf_counter()
                loading = start_background(env, "set", path, "--animate")
                shown = spy.first_other(started, before, LOAD_TIMEOUT)
                error = finish(loading, f"set {name}")
                returns.append(time.perf_counter() - started)
                if error or shown is None:
                    raise RuntimeError(error or f"{name}: no new root pixmap within {LOAD_TIMEOUT} s")
                firsts.append(shown - started)
            results["first_frame"][name] = {"first_frame_ms": statistics.median(firsts) * 1000,
                                            "command_ms": statistics.median(returns) * 1000}
            print(f"{name:<24}{statistics.median(firsts) * 1000:>15.1f}{statistics.median(returns) * 1000:>12.1f}")

        # 4. Late frames while other pictures load.
        delays = gif_delays(clips["life.gif"])
        delay = statistics.median(delays) / 100
        env = fresh_daemon()
        must(env, "set", clips["life.gif"], "--animate")
        time.sleep(2)
        window = 5.0
        quiet_start = time.perf_counter()
        time.sleep(window)
        baseline = spy.between(quiet_start, quiet_start + window)
        frame_pixmaps = {value for _, value in baseline if value}
        if not frame_pixmaps:
            raise RuntimeError("life.gif presented no frame in 5 s of playing")
        monitors = json.loads(subprocess.run([orvel, "query", "monitors"], env=env, capture_output=True, text=True,
                                             timeout=60).stdout or "{}")
        monitors = monitors.get("monitors", monitors) if isinstance(monitors, dict) else monitors
        monitor = monitors[0]["name"] if monitors else "screen"
        load_errors, loads_done, how = [], 0, f"set-monitor {monitor} with 4000x3000 JPEG/PNG, one after another"
        start = time.perf_counter()
        while time.perf_counter() < start + window - 0.2:
            _, error = orvel_run(env, "set-monitor", monitor, (big_jpeg, big_png)[loads_done % 2])
            if error and loads_done == 0:
                # Refused: a stalled download loads meanwhile instead.
                how = f"stalled 5 s download (set-monitor refused: {error})"
                stalled = start_background(env, "set", url)
                time.sleep(max(0.0, start + window - time.perf_counter()))
                load_errors += [e for e in [finish(stalled, "stalled set")] if e]
                break
            load_errors += [error] if error else []
            loads_done += 1
        end = max(time.perf_counter(), start + window)
        time.sleep(max(0.0, end - time.perf_counter()))
        loaded = spy.between(start, end)
        quiet_late, quiet_worst, quiet_frames = late_gaps(baseline, frame_pixmaps, quiet_start,
                                                          quiet_start + window, 2 * delay)
        busy_late, busy_worst, busy_frames = late_gaps(loaded, frame_pixmaps, start, end, 2 * delay)
        results["late_frames"] = {
            "frame_delay_ms": delay * 1000, "frame_pixmaps": len(frame_pixmaps), "loads": how,
            "frames_due": round(window / delay),
            "loads_done": loads_done, "load_errors": load_errors,
            "idle": {"frames": quiet_frames, "late": quiet_late, "largest_gap_ms": quiet_worst * 1000},
            "loading": {"frames": busy_frames, "late": busy_late, "largest_gap_ms": busy_worst * 1000}}
        print(f"\nlate frames of life.gif (delay {delay * 1000:.0f} ms, late = gap > {2 * delay * 1000:.0f} ms), "
              f"5 s windows ({round(window / delay)} frames due); {len(frame_pixmaps)} frame pixmaps")
        print(f"  no loads:      {quiet_frames:4d} frames, {quiet_late:3d} late, largest gap {quiet_worst * 1000:7.1f} ms")
        print(f"  while loading: {busy_frames:4d} frames, {busy_late:3d} late, largest gap {busy_worst * 1000:7.1f} ms"
              f"  ({loads_done} loads: {how}{'; errors: ' + '; '.join(load_errors) if load_errors else ''})")

        # 5. Peak memory while one clip replaces another, each pair in a fresh daemon.
        print("\nmemory while one clip replaces another (MiB)")
        print(f"{'old -> new':<34}{'old RSS':>9}{'peak':>9}{'new RSS':>9}{'peak/new':>10}")
        results["replacement_memory"] = {}
        for old in CLIPS:
            for new in CLIPS:
                if old == new:
                    continue
                env = fresh_daemon()
                must(env, "set", clips[old], "--animate")
                time.sleep(3)
                with open(f"/proc/{daemon.pid}/clear_refs", "w") as refs:
                    refs.write("5")
                old_rss = proc_status(daemon.pid)["VmRSS"]
                must(env, "set", clips[new], "--animate")
                time.sleep(3)
                settled = [proc_status(daemon.pid)["VmRSS"]]
                for _ in range(60):  # until it moves by less than 1% over 2 s, 30 s at most
                    time.sleep(0.5)
                    settled.append(proc_status(daemon.pid)["VmRSS"])
                    recent = settled[-5:]
                    if len(recent) == 5 and max(recent) - min(recent) < 0.01 * max(recent):
                        break
                status = proc_status(daemon.pid)
                label = f"{old} -> {new}"
                results["replacement_memory"][label] = {"old_rss_mib": old_rss, "peak_mib": status["VmHWM"],
                                                        "new_rss_mib": status["VmRSS"],
                                                        "peak_over_new": status["VmHWM"] / status["VmRSS"]}
                print(f"{label:<34}{old_rss:>9.0f}{status['VmHWM']:>9.0f}{status['VmRSS']:>9.0f}"
                      f"{status['VmHWM'] / status['VmRSS']:>9.2f}x")
    except (RuntimeError, OSError, subprocess.SubprocessError) as problem:
        sys.exit(f"benchmark failed: {problem}")
    finally:
        if spy:
            spy.close()
        if http_server:
            http_server.shutdown()
            http_server.server_close()
        stop_everything(daemon, [server], [scratch] if args.keep else [scratch, folder])
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
