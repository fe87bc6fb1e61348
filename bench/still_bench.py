#!/usr/bin/env python3
"""Times `orvel set` of still pictures against the decoder's own floor and
against feh, as whole processes taking turns, on private 1920x1080 Xvfbs
(feh on a display of its own: it kills the client that owns the root pixmap).

- a 4000x3000 JPEG, fill: orvel beside `djpeg -outfile /dev/null` of the
  same file (libjpeg-turbo decoding it in full, writing nothing);
- the same picture as PNG, fill: orvel beside feh;
- a 12000x12000 JPEG, fill: orvel beside feh, time and peak memory.

    bench/still_bench.py [--orvel build/orvel] [--runs 7] [--keep DIR]

Needs djpeg (libjpeg-turbo-progs), feh and ffmpeg.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import make_pictures, measure, setter_arguments, start_xvfb  # noqa: E402


def make_huge_jpeg(folder):
    """A 12000x12000 baseline JPEG of smooth colour, as a map or a panorama
    would be."""
    path = os.path.join(folder, "huge.jpg")
    if not os.path.exists(path):
        print("generating a 12000x12000 JPEG...", flush=True)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "gradients=s=12000x12000:n=5:seed=7", "-frames:v", "1", "-pix_fmt", "yuvj420p",
                        "-q:v", "3", path], check=True)
    return path


def report(title, results, subject, reference, goal_time, goal_memory=None):
    subject_time, subject_rss = results[subject]
    reference_time, reference_rss = results[reference]
    print(f"\n{title}")
    print(f"{'command':<34}{'wall ms':>10}{'peak RSS MiB':>15}")
    for name, (median, rss) in results.items():
        print(f"{name:<34}{median * 1000:>10.1f}{rss / 1024:>15.1f}")
    time_ratio = subject_time / reference_time
    line = f"time: {time_ratio:.2f}x {reference} (goal <= {goal_time}x)"
    if goal_memory is not None:
        line += f"; memory: {subject_rss / reference_rss:.2f}x (goal <= {goal_memory}x)"
    print(line)


def main():
    args = setter_arguments()
    for tool in ("djpeg", "feh", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    orvel = os.path.abspath(args.orvel)

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    jpeg, png = make_pictures(folder)
    huge = make_huge_jpeg(folder)
    orvel_server, orvel_display = start_xvfb(1920, 1080)
    feh_server, feh_display = start_xvfb(1920, 1080)
    session = tempfile.mkdtemp(prefix="orvel-still-bench-")
    env = dict(os.environ, NO_COLOR="1", XDG_RUNTIME_DIR=session, HOME=session)
    orvel_env = f"DISPLAY={orvel_display}"
    feh_env = f"DISPLAY={feh_display}"
    # The tools' displays differ; `env` sets each one's on its command line.
    run = lambda display, *command: ["env", display, *command]  # noqa: E731
    try:
        results = measure({"orvel set (fill)": run(orvel_env, orvel, "set", jpeg, "--mode", "fill"),
                           "djpeg -outfile /dev/null": ["djpeg", "-outfile", "/dev/null", jpeg]},
                          args.runs, env)
        report(f"4000x3000 JPEG on 1920x1080, median of {args.runs}", results, "orvel set (fill)",
               "djpeg -outfile /dev/null", 1.0)

        results = measure({"orvel set (fill)": run(orvel_env, orvel, "set", png, "--mode", "fill"),
                           "feh --bg-fill": run(feh_env, "feh", "--no-fehbg", "--bg-fill", png)},
                          args.runs, env)
        report(f"4000x3000 PNG on 1920x1080, median of {args.runs}", results, "orvel set (fill)", "feh --bg-fill",
               0.5)

        results = measure({"orvel set (fill)": run(orvel_env, orvel, "set", huge, "--mode", "fill"),
                           "feh --bg-fill": run(feh_env, "feh", "--no-fehbg", "--bg-fill", huge)},
                          max(3, args.runs // 2), env)
        report("12000x12000 JPEG on 1920x1080", results, "orvel set (fill)", "feh --bg-fill", 0.15, 0.1)
    finally:
        for server in (orvel_server, feh_server):
            server.kill()
            server.wait()
        shutil.rmtree(session, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
