#!/usr/bin/env python3
"""An animation too big to keep, played kept and played streamed.

The clip is the full-motion one that does not pack: 60 frames of 480x270
noisy video at 30 fps (ffmpeg's testsrc2 with temporal noise, quantized to a
GIF palette), made at bench time and upscaled by the daemon to a 1920x1080
Xvfb in fill mode. It plays twice, each time on a fresh private Xvfb
(-noreset) with a fresh daemon:

- kept: `[animation] frame_memory_mb = 4096`, so that its compact frames
  fit the budget and are kept for the whole of its play;
- streamed: `frame_memory_mb = 1`, so that they pass it and the clip is
  decoded from its file as it plays, a few frames ahead.

For each: which way the daemon's log says the clip plays ("Animation
loaded: ... frames kept ..." with the store's size, "Streaming ... from its
file", or the refusal of a daemon that does not stream), the memory of the
daemon plus Xvfb above idle (Pss from /proc/PID/smaps_rollup while playing
minus the same just before the set, with and without file-backed pages) and
the CPU of daemon plus Xvfb (utime + stime) over --seconds of steady
playback, after the first pass. Beside them the ratios streamed / kept and
the goals: memory at most 100 MiB above idle, CPU at most 1.5x the kept
clip's. Then the media-level figures of build/bench/animation_stream_bench
on the same clip: decoding and scaling a streamed frame against unpacking a
kept one, per frame, on one thread.

    bench/animation_stream_bench.py [--orvel build/orvel] [--seconds 10] [--keep DIR] [--json]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, start_daemon, stop_everything  # noqa: E402
from frame_store_bench import DaemonLog, percent, pss  # noqa: E402

CLIP = "noise-480x270.gif"
KEPT = r"Animation loaded: (?P<frames>\d+) frames, [\d.]+ FPS \(\w+\); frames kept \w+ in (?P<mib>[\d.]+) MiB"
STREAMED = r"Streaming \S+ from its file"
# A daemon that does not stream refuses such a clip with this.
REFUSED = r"Animation refused: .*frame_memory_mb"
WAYS = {"kept": 4096, "streamed": 1}
MEMORY_GOAL_MIB = 100
CPU_GOAL = 1.5
LOAD_TIMEOUT = 120


def make_clip(folder):
    path = os.path.join(folder, CLIP)
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=480x270:r=30:d=2,noise=alls=30:allf=t", "-vf",
                        "split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=none", path],
                       check=True)
    return path


def play(orvel, scratch, clip, budget_mib, seconds):
    """One fresh Xvfb and daemon playing `clip` under `budget_mib`."""
    server, display = start_xvfb(1920, 1080)
    session = tempfile.mkdtemp(dir=scratch)
    daemon = None
    try:
        config = os.path.join(session, "config", "orvel")
        os.makedirs(config)
        with open(os.path.join(config, "config.toml"), "w") as out:
            out.write(f"[animation]\nframe_memory_mb = {budget_mib}\n")
        log_path = os.path.join(session, "daemon.log")
        with open(log_path, "w") as log_file:
            daemon, env, socket_path = start_daemon(orvel, display, session, log_file)
        if not os.path.exists(socket_path):
            raise RuntimeError("the daemon did not open its socket within 5 s")
        log = DaemonLog(log_path)
        pids = (daemon.pid, server.pid)
        time.sleep(1.0)  # the daemon's start-up settles
        idle = pss(pids)
        since = log.mark()
        done = subprocess.run([orvel, "set", clip, "--animate"], env=env, capture_output=True, text=True,
                              timeout=LOAD_TIMEOUT)
        way = {}
        if done.returncode:
            way = {"way": "refused", "reply": (done.stderr or done.stdout).strip()}
        else:
            found, _ = log.wait_for(f"{KEPT}|{STREAMED}|{REFUSED}", since, LOAD_TIMEOUT)
            if not found:
                raise RuntimeError(f"the log said nothing of the clip within {LOAD_TIMEOUT} s")
            if found["mib"]:
                way = {"way": "kept", "frames": int(found["frames"]), "store_mib": float(found["mib"])}
            elif "Streaming" in found[0]:
                way = {"way": "streamed"}
            else:
                way = {"way": "refused", "reply": found[0]}
        if way["way"] == "refused":
            return way
        time.sleep(3.0)  # past the first pass, and the decode of a kept clip
        ticks_start = [cpu_ticks(pid) for pid in pids]
        started = time.perf_counter()
        time.sleep(seconds)
        ticks = [cpu_ticks(pid) - begin for pid, begin in zip(pids, ticks_start)]
        elapsed = time.perf_counter() - started
        playing = pss(pids)
        way.update({
            "memory_mib": (playing[1] - idle[1]) / 1024, "all_pss_mib": (playing[0] - idle[0]) / 1024,
            "daemon_percent": percent(ticks[0], elapsed), "xvfb_percent": percent(ticks[1], elapsed),
            "percent_core": percent(sum(ticks), elapsed),
            "trouble": log.trouble(),
        })
        return way
    finally:
        stop_everything(daemon, [server], [session])


def micro_benchmark(orvel, clip):
    program = os.path.join(os.path.dirname(orvel), "bench", "animation_stream_bench")
    if not os.path.exists(program):
        return None
    done = subprocess.run([program, clip], capture_output=True, text=True, timeout=600)
    return done.stdout.strip() if done.returncode == 0 else done.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--keep", help="folder for the generated clip (kept between runs)")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON too")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    scratch = tempfile.mkdtemp(prefix="orvel-animation-stream-bench-")
    folder = args.keep or scratch
    os.makedirs(folder, exist_ok=True)
    try:
        clip = make_clip(folder)
        results = {way: play(orvel, scratch, clip, budget, args.seconds) for way, budget in WAYS.items()}
        micro = micro_benchmark(orvel, clip)
    finally:
        stop_everything(None, [], [scratch])

    print(f"{CLIP} (60 frames, 30 fps) on 1920x1080, fill; steady state = {args.seconds:.0f} s, "
          "one fresh Xvfb and daemon each")
    print(f"{'budget':<10}{'played':<10}{'store MiB':>10}{'memory MiB':>11}{'all Pss':>8}"
          f"{'daemon %':>9}{'Xvfb %':>7}{'%core':>7}")
    for way, row in results.items():
        if row["way"] == "refused":
            print(f"{way:<10}refused: {row['reply']}")
            continue
        store = f"{row['store_mib']:.1f}" if row["way"] == "kept" else "-"
        print(f"{way:<10}{row['way']:<10}{store:>10}{row['memory_mib']:>11.1f}{row['all_pss_mib']:>8.1f}"
              f"{row['daemon_percent']:>9.1f}{row['xvfb_percent']:>7.1f}{row['percent_core']:>7.1f}")
        for line in row["trouble"]:
            print(f"  log: {line}")
    print("(memory = anonymous + shared-memory Pss of daemon + Xvfb while playing minus before the set;"
          " all Pss = the same with file-backed pages)")
    kept, streamed = results["kept"], results["streamed"]
    if streamed["way"] == "streamed":
        memory_ok = "ok" if streamed["memory_mib"] <= MEMORY_GOAL_MIB else "MISSED"
        print(f"streamed memory above idle: {streamed['memory_mib']:.1f} MiB "
              f"(goal <= {MEMORY_GOAL_MIB} MiB: {memory_ok})")
        if kept["way"] == "kept" and kept["percent_core"] > 0:
            ratio = streamed["percent_core"] / kept["percent_core"]
            print(f"streamed / kept: memory {streamed['memory_mib'] / kept['memory_mib']:.2f}x, CPU {ratio:.2f}x "
                  f"(goal <= {CPU_GOAL}x: {'ok' if ratio <= CPU_GOAL else 'MISSED'})")
    else:
        print("the daemon did not stream the clip under a 1 MiB budget, so the streamed figures are missing")

    if micro:
        print("\nper frame, on one thread (build/bench/animation_stream_bench):")
        print(micro)
    if args.json:
        print(json.dumps({"clip": CLIP, "seconds": args.seconds, "results": results, "micro": micro}, indent=2))


if __name__ == "__main__":
    main()
