#!/usr/bin/env python3
"""Measures video wallpapers in the daemon on private headless X servers at
1920x1080, beside `mpv --no-audio --hwdec=no --loop` playing the same file in a
1920x1080 window on a server of its own:

- the first frame: from `orvel set` to its reply, which comes once the
  server has drawn the frame (goal: within 150 ms);
- steady CPU over 10 s (clock ticks of the daemon plus its X server, beside
  mpv plus its X server; goal: at most mpv's);
- memory: the Pss of the daemon plus its X server above what both took
  idle (goal: at most 64 MB);
- held: the daemon's ticks over 10 s while paused (goal: 0).

Clips are made here by ffmpeg from its test source (moving, so that every
frame differs): 1080p30 H.264 and VP9, and a 2160p30 H.264 clip shown on the
1080p screen.

    bench/video_bench.py [--orvel build/orvel] [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, start_daemon, stop_everything  # noqa: E402

MEASURED_SECONDS = 10

CLIPS = [
    ("1080p30 H.264", "h264-1080p.mp4", "1920x1080", ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]),
    ("1080p30 VP9", "vp9-1080p.webm", "1920x1080",
     ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M", "-row-mt", "1"]),
    ("2160p30 H.264 on 1080p", "h264-2160p.mp4", "3840x2160",
     ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
]


def make_clip(path, size, encoder):
    if os.path.exists(path):
        return
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration=5",
                    *encoder, path], check=True)


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def ticks_of(pids):
    return sum(cpu_ticks(pid) for pid in pids)


def steady_ticks(pids):
    before = ticks_of(pids)
    time.sleep(MEASURED_SECONDS)
    return ticks_of(pids) - before


def measure_daemon(orvel, clip):
    session = tempfile.mkdtemp(prefix="orvel-video-bench-")
    server, display = start_xvfb(1920, 1080)
    daemon = None
    try:
        daemon, env, _ = start_daemon(orvel, display, session)
        time.sleep(1)
        idle = pss_kib(daemon.pid) + pss_kib(server.pid)
        started = time.perf_counter()
        subprocess.run([orvel, "set", clip], env=env, check=True, stdout=subprocess.DEVNULL)
        first_frame_ms = (time.perf_counter() - started) * 1000
        time.sleep(2)
        ticks = steady_ticks([daemon.pid, server.pid])
        memory_mb = (pss_kib(daemon.pid) + pss_kib(server.pid) - idle) / 1024
        subprocess.run([orvel, "pause"], env=env, check=True, stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        held = steady_ticks([daemon.pid])
        return first_frame_ms, ticks, memory_mb, held
    finally:
        stop_everything(daemon, [server], [session])


def measure_mpv(clip):
    server, display = start_xvfb(1920, 1080)
    player = None
    try:
        env = dict(os.environ, DISPLAY=display)
        player = subprocess.Popen(["mpv", "--no-audio", "--hwdec=no", "--loop", "--no-border", "--geometry=1920x1080+0+0",
                                   "--no-config", "--really-quiet", clip], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        if player.poll() is not None:
            return None
        return steady_ticks([player.pid, server.pid])
    finally:
        if player:
            player.kill()
            player.wait()
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--keep", help="folder for the generated clips (kept between runs)")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    folder = args.keep or tempfile.mkdtemp(prefix="orvel-video-clips-")
    os.makedirs(folder, exist_ok=True)
    try:
        for label, name, size, encoder in CLIPS:
            clip = os.path.join(folder, name)
            make_clip(clip, size, encoder)
            first_frame_ms, ticks, memory_mb, held = measure_daemon(orvel, clip)
            mpv = measure_mpv(clip)
            print(f"{label} on 1920x1080 (Xvfb), {MEASURED_SECONDS} s")
            print(f"  first frame            {first_frame_ms:7.1f} ms   (goal <= 150 ms)")
            if mpv:
                print(f"  CPU, daemon + X        {ticks:7d} ticks (mpv + X: {mpv} ticks, ratio {ticks / mpv:.2f}x; goal <= 1x)")
            else:
                print(f"  CPU, daemon + X        {ticks:7d} ticks (mpv did not play)")
            print(f"  memory above idle      {memory_mb:7.1f} MB   (goal <= 64 MB)")
            print(f"  held (paused)          {held:7d} ticks (goal 0)")
    finally:
        if not args.keep:
            subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    main()
