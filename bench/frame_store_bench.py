#!/usr/bin/env python3
"""What the compact frame store costs and saves against whole frames.

The daemon keeps an animation's frames either compact (the changed tiles of
each frame, LZ4-packed; `[animation] compact_frames = true`, the default) or
whole at screen size (`compact_frames = false`). With the three 60-frame
clips of bench/make_clips.sh (life.gif 480x270, mandelbrot.webp 640x360,
inset.apng 1920x1080 with a moving 320x240 inset), every measurement runs on
a fresh private Xvfb (-noreset) and a fresh daemon, so that neither the X
server's memory nor the daemon's carries over from the one before.
`[animation] frame_memory_mb` is raised to 4096 so that no clip is refused.

stores (1920x1080, each clip with each store):
- frame store: the size the daemon's log gives for the loaded frames;
- resident size (VmRSS) of the daemon and of Xvfb while the clip plays;
- frame memory: (Pss of the daemon + Pss of Xvfb, /proc/PID/smaps_rollup)
  while playing minus the same sum just before the `set`, daemon running and
  nothing shown. Pss splits each shared page between the processes mapping
  it, so the sum counts the frames in shared memory (a staging segment, or
  whole frames handed to the server) once. File-backed pages (Pss_File:
  program, libraries, fonts) are left out of this figure: their share moves
  by tens of MiB whenever another Xvfb starts or ends elsewhere on the
  machine, and the clip does not change them. The difference with them in
  is shown beside it;
- CPU of daemon + Xvfb (utime + stime from /proc/PID/stat) over
  - the first pass: from just before `orvel set CLIP --animate` starts until
    both (a) the daemon's log says the clip loaded and (b) the clip's length
    (frame count / FPS, both from that log line) has passed since the set
    returned, which it does once the first frame is up. The window therefore
    holds the client's request, the decode of every frame and at least one
    whole pass of playback;
  - the steady state: the --seconds that follow, playing only;
  each as % of one core and as CPU milliseconds per second of playback (for
  the first pass, the seconds from the set's return to the window's end);
- the ratio compact / whole of frame memory and of CPU, beside the goals:
  frame memory <= 0.2x for each clip; steady CPU <= 0.3x for inset.apng and
  <= 1.0x for the full-motion clips (life.gif, mandelbrot.webp), whose
  first-pass CPU time must also stay <= 1.0x.
  "plays" says whether the screen changed between four grabs (xwd) taken
  after the steady state.
uhd: inset.apng compact on a 3840x2160 Xvfb, the same figures; goal: frame
  memory under 150 MB.
idle (inset.apng compact, 1920x1080): the daemon's CPU ticks over --seconds
  while playback holds, goal 0, (a) with the screen saver active
  (`xset s activate` until `xset s reset`) and (b) with openbox running and
  an xeyes window made fullscreen through wmctrl (until xeyes ends); each
  waits for the daemon's held and resumed log lines.
transparency (life.gif, 1920x1080, no compositor, each store): Xvfb's CPU
  over --seconds of playing, without and then with a pseudo-transparent
  `urxvt -tr` at 0,0 (goal: at most 1.25x); whether urxvt reported any X
  error; and whether the terminal shows the wallpaper: the pixel inside its
  bottom-right corner (an empty cell) against the same pixel of the pixmap
  the root's _XROOTPMAP_ID names, sampled while playing (the names change
  once a second, so a sample may fall between a rename and the repaint) and
  once more 1.5 s after `orvel pause`, when both must be equal.
Any warning or error in a daemon's log is printed at the end.

Needs Xvfb, ffmpeg (for the clips), xprop and xwd (x11-utils), xset
(x11-xserver-utils), openbox, xeyes, xdotool, wmctrl and rxvt-unicode.

    bench/frame_store_bench.py [--orvel build/orvel] [--keep DIR] [--seconds 10] [--json FILE]
                               [--only stores|uhd|idle|transparency ...]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare_setters import start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, start_daemon, stop_everything  # noqa: E402
from responsiveness_bench import CLIPS, LOAD_TIMEOUT, proc_status, root_pixmap  # noqa: E402
from workspace_bench import RootProbe  # noqa: E402

SECTIONS = ("stores", "uhd", "idle", "transparency")
STORES = ("compact", "whole")
FULL_MOTION = ("life.gif", "mandelbrot.webp")
TICK = os.sysconf("SC_CLK_TCK")
LOADED = re.compile(r"Animation loaded: (?P<frames>\d+) frames, (?P<fps>[\d.]+) FPS \((?P<format>\w+)\); "
                    r"frames kept (?P<store>\w+) in (?P<mib>[\d.]+) MiB")
# The daemon acts on the screen saver and on window state at once; a held or
# resumed line later than this means it missed the change.
EVENT_TIMEOUT = 10.0
# Memory goals as ratio compact / whole; CPU goals for the steady state and
# the first pass (None: reported without a goal).
MEMORY_GOAL = 0.2
STEADY_GOAL = {"life.gif": 1.0, "mandelbrot.webp": 1.0, "inset.apng": 0.3}
FIRST_PASS_GOAL = {"life.gif": 1.0, "mandelbrot.webp": 1.0, "inset.apng": None}
UHD_GOAL_BYTES = 150e6
TRANSPARENCY_GOAL = 1.25


def pss(pids):
    """Pss of the processes together, in KiB: all of it, and what is in
    anonymous and shared memory, which leaves out file-backed pages."""
    total, memory = 0, 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            fields = {key: int(value.split()[0]) for key, _, value in
                      (line.partition(":") for line in rollup) if key in ("Pss", "Pss_File")}
        total += fields["Pss"]
        memory += fields["Pss"] - fields["Pss_File"]
    return total, memory


class DaemonLog:
    """The daemon's log as the bench sees it grow: each line with the
    perf_counter time at which it was first read."""

    def __init__(self, path):
        self.path, self.offset, self.lines, self._partial = path, 0, [], ""

    def poll(self):
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            data = log.read()
        self.offset += len(data)
        now = time.perf_counter()
        *complete, self._partial = (self._partial + data.decode(errors="replace")).split("\n")
        self.lines += [(now, line) for line in complete if line]

    def mark(self):
        self.poll()
        return len(self.lines)

    def wait_for(self, pattern, since, timeout):
        """The first line from index `since` on that matches `pattern`, as
        (match, time seen); (None, None) after `timeout` seconds."""
        deadline = time.perf_counter() + timeout
        checked = since
        while True:
            self.poll()
            for stamp, line in self.lines[checked:]:
                if found := re.search(pattern, line):
                    return found, stamp
            checked = max(checked, len(self.lines))
            if time.perf_counter() > deadline:
                return None, None
            time.sleep(0.01)

    def trouble(self):
        self.poll()
        return [line for _, line in self.lines if re.search(r"Z (WARN|ERROR) ", line)]


class Stage:
    """A fresh Xvfb with a fresh daemon on it, configured for one store, and
    the helper programs started on the same display."""

    def __init__(self, orvel, scratch, width, height, store):
        self.orvel, self.helpers, self.daemon = orvel, [], None
        self.server, self.display = start_xvfb(width, height)
        self.session = tempfile.mkdtemp(dir=scratch)
        config = os.path.join(self.session, "config", "orvel")
        os.makedirs(config)
        with open(os.path.join(config, "config.toml"), "w") as out:
            out.write(f"[animation]\ncompact_frames = {'true' if store == 'compact' else 'false'}\n"
                      "frame_memory_mb = 4096\n")
        log_path = os.path.join(self.session, "daemon.log")
        with open(log_path, "w") as log_file:
            self.daemon, self.env, socket_path = start_daemon(orvel, self.display, self.session, log_file)
        self.log = DaemonLog(log_path)
        if not os.path.exists(socket_path):
            self.close()
            raise RuntimeError("the daemon did not open its socket within 5 s")

    def orvel_must(self, *args):
        done = subprocess.run([self.orvel, *args], env=self.env, capture_output=True, text=True,
                              timeout=LOAD_TIMEOUT)
        if done.returncode or done.stderr:
            raise RuntimeError(f"orvel {' '.join(args)}: exit {done.returncode}: {(done.stderr or done.stdout).strip()}")

    def start_helper(self, command, output=None):
        process = subprocess.Popen(command, env=self.env, stdout=output or subprocess.DEVNULL,
                                   stderr=subprocess.STDOUT if output else subprocess.DEVNULL)
        self.helpers.append(process)
        return process

    def stop_helper(self, process):
        process.kill()
        process.wait()
        self.helpers.remove(process)

    def ticks(self):
        return cpu_ticks(self.daemon.pid), cpu_ticks(self.server.pid)

    def pss(self):
        """Pss of the daemon plus Pss of Xvfb (see pss)."""
        return pss((self.daemon.pid, self.server.pid))

    def screen_hash(self):
        grab = subprocess.run(["xwd", "-root", "-silent"], env=self.env, capture_output=True, timeout=30)
        return hashlib.sha1(grab.stdout).hexdigest()

    def playing(self, grabs=4, gap=0.3):
        """Whether the screen changes between a few grabs of it."""
        hashes = set()
        for index in range(grabs):
            if index:
                time.sleep(gap)
            hashes.add(self.screen_hash())
        return len(hashes) > 1

    def close(self):
        """Ends everything and returns the daemon's warnings and errors."""
        trouble = self.log.trouble() if self.daemon else []
        for process in list(self.helpers):
            self.stop_helper(process)
        stop_everything(self.daemon, [self.server], [self.session])
        return trouble


def percent(ticks, seconds):
    return 100.0 * ticks / TICK / seconds


def start_clip(stage, clip):
    """`orvel set CLIP --animate`; returns (start, return, loaded time, log match)."""
    since = stage.log.mark()
    started = time.perf_counter()
    stage.orvel_must("set", clip, "--animate")
    returned = time.perf_counter()
    loaded, seen = stage.log.wait_for(LOADED, since, LOAD_TIMEOUT)
    if not loaded:
        raise RuntimeError(f"{os.path.basename(clip)}: no 'Animation loaded' line within {LOAD_TIMEOUT} s")
    return started, returned, seen, loaded


def measure_clip(stage, clip, seconds):
    """The stores figures of one clip on a stage where nothing is shown yet."""
    time.sleep(1.0)  # the daemon's start-up settles
    pss_before = stage.pss()
    ticks_start = stage.ticks()
    started, returned, seen, loaded = start_clip(stage, clip)
    clip_length = int(loaded["frames"]) / float(loaded["fps"])
    first_end = max(seen, returned + clip_length)
    time.sleep(max(0.0, first_end - time.perf_counter()))
    ticks_first, first_done = stage.ticks(), time.perf_counter()
    time.sleep(seconds)
    ticks_steady, steady_done = stage.ticks(), time.perf_counter()
    # Memory is read after the CPU windows: walking page tables takes the
    # processes' memory locks, which must not disturb what is timed.
    pss_playing = stage.pss()
    rss = proc_status(stage.daemon.pid)["VmRSS"], proc_status(stage.server.pid)["VmRSS"]
    first_ticks = [end - begin for end, begin in zip(ticks_first, ticks_start)]
    steady_ticks = [end - begin for end, begin in zip(ticks_steady, ticks_first)]
    first_seconds, steady_seconds = first_done - started, steady_done - first_done
    first_playback = first_done - returned
    return {
        "store_log": loaded["store"], "format": loaded["format"], "frames": int(loaded["frames"]),
        "fps": float(loaded["fps"]), "store_mib": float(loaded["mib"]),
        "load_s": seen - started, "set_returned_s": returned - started,
        "daemon_rss_mib": rss[0], "xvfb_rss_mib": rss[1],
        "pss_before_mib": pss_before[0] / 1024, "pss_playing_mib": pss_playing[0] / 1024,
        "all_pss_delta_mib": (pss_playing[0] - pss_before[0]) / 1024,
        "frame_memory_mib": (pss_playing[1] - pss_before[1]) / 1024,
        "first_pass": {"seconds": first_seconds, "playback_s": first_playback,
                       "daemon_ticks": first_ticks[0], "xvfb_ticks": first_ticks[1],
                       "cpu_ms": sum(first_ticks) * 1000 / TICK,
                       "percent_core": percent(sum(first_ticks), first_seconds),
                       "cpu_ms_per_playback_s": sum(first_ticks) * 1000 / TICK / first_playback},
        "steady": {"seconds": steady_seconds,
                   "daemon_ticks": steady_ticks[0], "xvfb_ticks": steady_ticks[1],
                   "cpu_ms": sum(steady_ticks) * 1000 / TICK,
                   "percent_core": percent(sum(steady_ticks), steady_seconds),
                   "cpu_ms_per_playback_s": sum(steady_ticks) * 1000 / TICK / steady_seconds},
        "playing": stage.playing(),
    }


def verdict(ratio, goal, strict=False):
    if goal is None:
        return ""
    return "ok" if (ratio < goal if strict else ratio <= goal) else "MISSED"


def print_clip_rows(rows):
    print(f"{'clip':<17}{'store':<9}{'store MiB':>10}{'daemon RSS':>11}{'Xvfb RSS':>9}{'frame mem':>10}"
          f"{'all Pss':>8}{'load s':>7} | {'1st pass s':>10}{'CPU ms':>8}{'%core':>7}{'ms/play-s':>10} | "
          f"{'steady %core':>12}{'ms/play-s':>10}  plays")
    for (name, store), row in rows:
        first, steady = row["first_pass"], row["steady"]
        print(f"{name:<17}{store:<9}{row['store_mib']:>10.1f}{row['daemon_rss_mib']:>11.1f}"
              f"{row['xvfb_rss_mib']:>9.1f}{row['frame_memory_mib']:>10.1f}"
              f"{row['all_pss_delta_mib']:>8.1f}{row['load_s']:>7.2f} | "
              f"{first['seconds']:>10.2f}{first['cpu_ms']:>8.0f}{first['percent_core']:>7.1f}"
              f"{first['cpu_ms_per_playback_s']:>10.1f} | {steady['percent_core']:>12.1f}"
              f"{steady['cpu_ms_per_playback_s']:>10.1f}  {'yes' if row['playing'] else 'NO'}")
    print("(MiB; frame mem = anonymous + shared-memory Pss of daemon + Xvfb while playing minus before the set;"
          " all Pss = the same with file-backed pages,\n which moves with whatever else maps the same libraries;"
          " CPU = daemon + Xvfb; daemon and Xvfb apart in --json)")


def run_stores(orvel, scratch, clips, seconds, results, trouble):
    print(f"\nframe stores on 1920x1080, one fresh Xvfb and daemon per row; steady state = {seconds:.0f} s")
    rows = []
    for name in CLIPS:
        for store in STORES:
            stage = Stage(orvel, scratch, 1920, 1080, store)
            try:
                rows.append(((name, store), measure_clip(stage, clips[name], seconds)))
            finally:
                trouble += [f"stores {name} {store}: {line}" for line in stage.close()]
    print_clip_rows(rows)
    by_key = dict(rows)
    results["stores"] = {name: {store: by_key[(name, store)] for store in STORES} for name in CLIPS}

    print("\ncompact / whole")
    print(f"{'clip':<17}{'frame memory':>13}{'goal':>8}{'':>7}{'steady CPU':>11}{'goal':>8}{'':>7}"
          f"{'1st-pass CPU':>13}{'goal':>8}")
    results["ratios"] = {}
    for name in CLIPS:
        compact, whole = by_key[(name, "compact")], by_key[(name, "whole")]
        memory = compact["frame_memory_mib"] / whole["frame_memory_mib"] if whole["frame_memory_mib"] > 0 \
            else float("nan")
        steady = (compact["steady"]["cpu_ms_per_playback_s"] / whole["steady"]["cpu_ms_per_playback_s"]
                  if whole["steady"]["cpu_ms"] else float("nan"))
        first = compact["first_pass"]["cpu_ms"] / whole["first_pass"]["cpu_ms"] if whole["first_pass"]["cpu_ms"] \
            else float("nan")
        first_goal = FIRST_PASS_GOAL[name]
        results["ratios"][name] = {
            "frame_memory": memory, "frame_memory_goal": MEMORY_GOAL, "frame_memory_ok": memory <= MEMORY_GOAL,
            "steady_cpu": steady, "steady_cpu_goal": STEADY_GOAL[name], "steady_cpu_ok": steady <= STEADY_GOAL[name],
            "first_pass_cpu": first, "first_pass_cpu_goal": first_goal,
            "first_pass_cpu_ok": None if first_goal is None else first <= first_goal}
        print(f"{name:<17}{memory:>12.3f}x{'<= ' + str(MEMORY_GOAL) + 'x':>8} {verdict(memory, MEMORY_GOAL):<6}"
              f"{steady:>10.2f}x{'<= ' + str(STEADY_GOAL[name]) + 'x':>8} {verdict(steady, STEADY_GOAL[name]):<6}"
              f"{first:>12.2f}x{('<= ' + str(first_goal) + 'x') if first_goal else '-':>8} "
              f"{verdict(first, first_goal)}")
    print("(steady CPU: per second of playback; first-pass CPU: total CPU time of the first pass)")


def run_uhd(orvel, scratch, clips, seconds, results, trouble):
    print(f"\ninset.apng, compact store, on 3840x2160")
    stage = Stage(orvel, scratch, 3840, 2160, "compact")
    try:
        row = measure_clip(stage, clips["inset.apng"], seconds)
    finally:
        trouble += [f"uhd: {line}" for line in stage.close()]
    print_clip_rows([(("inset.apng", "compact"), row)])
    memory_bytes = row["frame_memory_mib"] * 1024 * 1024
    row["frame_memory_goal_bytes"] = UHD_GOAL_BYTES
    row["frame_memory_ok"] = memory_bytes < UHD_GOAL_BYTES
    print(f"frame memory {row['frame_memory_mib']:.1f} MiB = {memory_bytes / 1e6:.1f} MB (goal: under 150 MB) "
          f"-> {verdict(memory_bytes, UHD_GOAL_BYTES, strict=True)}")
    results["uhd"] = row


def held_ticks(stage, seconds, trace=None):
    """CPU ticks of the daemon and of Xvfb over `seconds`; with a list as
    `trace`, the daemon's ticks of each whole second are appended to it, which
    tells a tail of earlier work from something the daemon does regularly."""
    before, began = stage.ticks(), time.perf_counter()
    previous = before[0]
    for second in range(1, int(seconds) + 1 if trace is not None else 1):
        time.sleep(max(0.0, began + second - time.perf_counter()))
        now = cpu_ticks(stage.daemon.pid)
        trace.append(now - previous)
        previous = now
    time.sleep(max(0.0, began + seconds - time.perf_counter()))
    return [end - begin for end, begin in zip(stage.ticks(), before)]


def wait_root_property(stage, names, timeout):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        for name in names:
            shown = subprocess.run(["xprop", "-root", name], env=stage.env, capture_output=True, text=True,
                                   timeout=10).stdout
            if "not found" not in shown and "no such atom" not in shown and shown.strip():
                return name
        time.sleep(0.1)
    return None


def find_window(stage, klass, timeout):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        found = subprocess.run(["xdotool", "search", "--class", klass], env=stage.env, capture_output=True,
                               text=True, timeout=10).stdout.split()
        if found:
            return int(found[0])
        time.sleep(0.1)
    return None


def hold_and_resume(stage, reason, start_hold, end_hold, seconds):
    """Starts what should hold playback, waits for the held line, counts the
    ticks, ends it and waits for the resumed line."""
    since = stage.log.mark()
    began = time.perf_counter()
    start_hold()
    held, held_at = stage.log.wait_for(rf"Animation playback held: {reason}", since, EVENT_TIMEOUT)
    figures = {"held_line": bool(held), "held_after_s": held_at - began if held else None}
    if held:
        figures["daemon_ticks_by_second"] = []
        figures["daemon_ticks"], figures["xvfb_ticks"] = held_ticks(stage, seconds, figures["daemon_ticks_by_second"])
    since = stage.log.mark()
    began = time.perf_counter()
    end_hold()
    resumed, resumed_at = stage.log.wait_for(r"Animation playback resumed", since, EVENT_TIMEOUT)
    figures["resumed_line"] = bool(resumed)
    figures["resumed_after_s"] = resumed_at - began if resumed else None
    if resumed:
        time.sleep(1.0)
        figures["playing_again"] = stage.playing()
    return figures


def print_hold(label, figures, seconds):
    if not figures["held_line"]:
        print(f"  {label:<22} NO held line within {EVENT_TIMEOUT:.0f} s")
    else:
        ticks = figures["daemon_ticks"]
        print(f"  {label:<22} held after {figures['held_after_s']:.2f} s; daemon {ticks} ticks in {seconds:.0f} s "
              f"(goal 0) -> {'ok' if ticks == 0 else 'MISSED'}; Xvfb {figures['xvfb_ticks']} ticks"
              + (f"; daemon ticks by second {figures['daemon_ticks_by_second']}" if ticks else ""))
    if figures["resumed_line"]:
        print(f"  {'':<22} resumed after {figures['resumed_after_s']:.2f} s, playing again: "
              f"{'yes' if figures.get('playing_again') else 'NO'}")
    else:
        print(f"  {'':<22} NO resumed line within {EVENT_TIMEOUT:.0f} s")


def run_idle(orvel, scratch, clips, seconds, results, trouble):
    print("\nplayback held while nobody sees it (inset.apng, compact, 1920x1080)")
    stage = Stage(orvel, scratch, 1920, 1080, "compact")
    section = results["idle"] = {}
    try:
        start_clip(stage, clips["inset.apng"])
        time.sleep(3.0)
        section["playing_before"] = stage.playing()
        if not section["playing_before"]:
            print("  inset.apng does NOT play before anything holds it")

        def xset(*args):
            return lambda: subprocess.run(["xset", *args], env=stage.env, check=True, timeout=10)
        section["screen_saver"] = hold_and_resume(stage, "screen saver active", xset("s", "activate"),
                                                  xset("s", "reset"), seconds)
        print_hold("screen saver", section["screen_saver"], seconds)

        wm_output = open(os.path.join(stage.session, "openbox.log"), "w")
        stage.start_helper(["openbox"], wm_output)
        wm_output.close()
        if not wait_root_property(stage, ("_NET_SUPPORTING_WM_CHECK", "_NET_CURRENT_DESKTOP"), EVENT_TIMEOUT):
            raise RuntimeError("openbox did not come up within 10 s")
        eyes = stage.start_helper(["xeyes"])
        window = find_window(stage, "xeyes", EVENT_TIMEOUT)
        if window is None:
            raise RuntimeError("no xeyes window within 10 s")
        time.sleep(0.5)  # mapped and managed before it changes state

        def fullscreen():
            subprocess.run(["wmctrl", "-i", "-r", str(window), "-b", "add,fullscreen"], env=stage.env, check=True,
                           timeout=10)
        section["fullscreen"] = hold_and_resume(stage, "fullscreen window", fullscreen,
                                                lambda: stage.stop_helper(eyes), seconds)
        print_hold("fullscreen xeyes", section["fullscreen"], seconds)
    finally:
        trouble += [f"idle: {line}" for line in stage.close()]


def terminal_samples(stage, probe, inside, outside, samples, gap):
    """Compares the terminal's pixel with the same pixel of the root pixmap,
    `samples` times; returns the list of (pixmap id, terminal, pixmap pixel,
    root outside, pixmap outside)."""
    taken = []
    for index in range(samples):
        if index:
            time.sleep(gap)
        pixmap = root_pixmap(stage.env)
        if not pixmap:
            taken.append((None, probe.pixel(*inside), None, probe.pixel(*outside), None))
            continue
        drawable = int(pixmap, 16)
        taken.append((pixmap, probe.pixel(*inside), probe.pixel(*inside, drawable),
                      probe.pixel(*outside), probe.pixel(*outside, drawable)))
    return taken


def run_transparency_store(orvel, scratch, clips, seconds, store, trouble):
    stage = Stage(orvel, scratch, 1920, 1080, store)
    probe = None
    figures = {}
    try:
        started, returned, seen, loaded = start_clip(stage, clips["life.gif"])
        time.sleep(max(0.0, returned + int(loaded["frames"]) / float(loaded["fps"]) - time.perf_counter()) + 1.0)
        without = held_ticks(stage, seconds)

        terminal_log = os.path.join(stage.session, "urxvt.log")
        with open(terminal_log, "w") as output:
            stage.start_helper(["urxvt", "-tr", "-geometry", "80x24+0+0", "-e", "sleep", "86400"], output)
        window = find_window(stage, "URxvt", EVENT_TIMEOUT)
        if window is None:
            raise RuntimeError("no urxvt window within 10 s")
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", str(window)], env=stage.env, capture_output=True,
            text=True, timeout=10).stdout.split())
        x, y, width, height = (int(geometry[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
        time.sleep(2.0)  # mapped, drawn and past its first root pixmap
        with_terminal = held_ticks(stage, seconds)

        # Inside the last cell, clear of urxvt's 2-pixel inner border; and
        # the same distance outside the window's corner.
        inside, outside = (x + width - 4, y + height - 4), (x + width + 3, y + height + 3)
        probe = RootProbe(stage.display)
        while_playing = terminal_samples(stage, probe, inside, outside, 5, 0.5)
        stage.orvel_must("pause")
        time.sleep(1.5)
        paused = terminal_samples(stage, probe, inside, outside, 1, 0)[0]
        with open(terminal_log, errors="replace") as output:
            terminal_errors = [line.rstrip() for line in output if "X Error" in line]
        figures = {
            "window": [x, y, width, height], "pixel_inside": list(inside), "pixel_outside": list(outside),
            "xvfb_ticks_without": without[1], "daemon_ticks_without": without[0],
            "xvfb_ticks_with_terminal": with_terminal[1], "daemon_ticks_with_terminal": with_terminal[0],
            "xvfb_ratio": with_terminal[1] / without[1] if without[1] else float("nan"),
            "x_errors": terminal_errors,
            "playing_samples_equal": sum(1 for sample in while_playing if sample[1] == sample[2]),
            "playing_samples": len(while_playing),
            "paused": {"pixmap": paused[0], "terminal": f"#{paused[1]:06x}",
                       "pixmap_pixel": None if paused[2] is None else f"#{paused[2]:06x}",
                       "root_outside": f"#{paused[3]:06x}",
                       "pixmap_outside": None if paused[4] is None else f"#{paused[4]:06x}",
                       "terminal_shows_wallpaper": paused[1] == paused[2],
                       "pixmap_is_screen": paused[3] == paused[4]},
        }
    finally:
        if probe:
            probe.close()
        trouble += [f"transparency {store}: {line}" for line in stage.close()]
    return figures


def run_transparency(orvel, scratch, clips, seconds, results, trouble):
    print(f"\npseudo-transparent terminal over life.gif, 1920x1080, no compositor ({seconds:.0f} s windows)")
    print(f"{'store':<9}{'Xvfb ticks':>11}{'with urxvt':>11}{'ratio':>8}{'goal':>9}{'':>7}{'X errors':>9}"
          f"{'equal while playing':>20}  paused: terminal vs root pixmap")
    section = results["transparency"] = {}
    for store in STORES:
        figures = section[store] = run_transparency_store(orvel, scratch, clips, seconds, store, trouble)
        paused = figures["paused"]
        print(f"{store:<9}{figures['xvfb_ticks_without']:>11}{figures['xvfb_ticks_with_terminal']:>11}"
              f"{figures['xvfb_ratio']:>7.2f}x{'<= ' + str(TRANSPARENCY_GOAL) + 'x':>9} "
              f"{verdict(figures['xvfb_ratio'], TRANSPARENCY_GOAL):<6}{len(figures['x_errors']):>9}"
              f"{figures['playing_samples_equal']:>14} of {figures['playing_samples']}  "
              f"{paused['terminal']} vs {paused['pixmap_pixel']} "
              f"{'equal' if paused['terminal_shows_wallpaper'] else 'DIFFERENT'}"
              f"{'' if paused['pixmap_is_screen'] else ' (the named pixmap is not what the screen shows)'}")
        for line in figures["x_errors"][:5]:
            print(f"           urxvt: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orvel", default=os.path.join(HERE, "..", "build", "orvel"))
    parser.add_argument("--keep", help="folder for the generated clips (kept between runs)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each steady or held window")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, help="run only these sections")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    sections = args.only or SECTIONS
    needed = {"Xvfb", "ffmpeg", "xprop", "xwd"}
    needed |= {"xset", "openbox", "xeyes", "xdotool", "wmctrl"} if "idle" in sections else set()
    needed |= {"urxvt", "xdotool"} if "transparency" in sections else set()
    missing = sorted(tool for tool in needed if not shutil.which(tool))
    if missing:
        sys.exit(f"not installed: {', '.join(missing)}")
    if not os.access(orvel, os.X_OK):
        sys.exit(f"no orvel binary at {orvel} (give --orvel)")

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    if subprocess.run(["bash", os.path.join(HERE, "make_clips.sh"), folder], timeout=900).returncode:
        sys.exit("bench/make_clips.sh failed")
    clips = {name: os.path.join(folder, name) for name in CLIPS}

    scratch = tempfile.mkdtemp(prefix="orvel-frame-store-")
    results, trouble = {"seconds": args.seconds}, []
    runners = {"stores": run_stores, "uhd": run_uhd, "idle": run_idle, "transparency": run_transparency}
    try:
        for section in SECTIONS:
            if section in sections:
                runners[section](orvel, scratch, clips, args.seconds, results, trouble)
    except (RuntimeError, OSError, subprocess.SubprocessError) as problem:
        trouble.append(f"benchmark failed: {problem}")
        sys.exit(f"benchmark failed: {problem}")
    finally:
        results["daemon_log_trouble"] = trouble
        if trouble:
            print("\nwarnings and errors:")
            for line in trouble:
                print(f"  {line}")
        shutil.rmtree(scratch, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
