#!/usr/bin/env python3
"""The daemon on a headless sway at 1920x1080, beside swaybg and beside itself
on a private Xvfb.

Every sway is a fresh one (WLR_BACKENDS=headless, WLR_RENDERER=pixman), run
as the unprivileged user nobody when this runs as root, since sway refuses
root; the daemon, swaybg and grim connect to its socket by its path.

- time to pixels: from the command's start to the first grim capture of the
  output's middle pixel that shows the new picture, for a 4000x3000 JPEG
  (fill): `orvel set` with the daemon running (kept screens off, so every
  set decodes) beside starting `swaybg -m fill`; the runs alternate between
  two identical sways, one per tool, and each begins from a known picture
  (a magenta still for orvel, no wallpaper for swaybg);
- memory with one still output and with three: the Pss of the daemon (or
  swaybg) plus the growth of sway's Pss from before the client started,
  once the photo shows on every output. Pss splits each shared page between
  the processes mapping it, so a shared-memory buffer both map counts once.
  Each figure comes from a fresh sway, and is shown with and without
  file-backed pages (Pss_File: programs and libraries);
- idle: CPU ticks of the daemon and of swaybg over 10 s with the still shown;
- animation: the three 60-frame clips of bench/make_clips.sh, steady CPU
  (every thread of the daemon plus the display server's, after the first
  pass) and the memory figure above, on sway and on Xvfb;
- fade: CPU of the daemon plus the display server for a 500 ms fade at 60
  steps/s between two 1920x1080 JPEGs, both kept after their first showing,
  median of --runs, on sway and on Xvfb.

    bench/wayland_bench.py [--orvel build/orvel] [--runs 7] [--seconds 10] [--keep DIR]

Needs sway, swaybg and grim (scripts/install-deps.sh --tests), Xvfb,
ImageMagick and ffmpeg.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare_setters import make_pictures, start_xvfb  # noqa: E402
from daemon_bench import cpu_ticks, request, stop_everything  # noqa: E402
from transition_bench import cpu_ns, make_walls, set_request  # noqa: E402

NOBODY = 65534
WIDTH, HEIGHT = 1920, 1080
MAGENTA = (255, 0, 255)
CLIPS = ("life.gif", "mandelbrot.webp", "inset.apng")
# Goals: time at most swaybg's, memory at most 1.25x swaybg's, idle 0 ticks.
TIME_GOAL, MEMORY_GOAL = 1.0, 1.25


def wait_for(condition, timeout, what):
    deadline = time.perf_counter() + timeout
    while not condition():
        if time.perf_counter() > deadline:
            raise RuntimeError(f"gave up waiting for {what}")
        time.sleep(0.02)


class Sway:
    """A private headless sway with `outputs` outputs of 1920x1080."""

    def __init__(self, outputs=1):
        self.home = tempfile.mkdtemp(prefix="orvel-wayland-bench-")
        os.chmod(self.home, 0o711)
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        as_root = os.geteuid() == 0
        if as_root:
            os.chown(self.runtime, NOBODY, NOBODY)
        config = os.path.join(self.home, "config")
        with open(config, "w") as out:
            out.write(f"xwayland disable\ndefault_border none\noutput * mode {WIDTH}x{HEIGHT}\n")
        os.chmod(config, 0o644)
        self.ipc = os.path.join(self.runtime, "sway-ipc.sock")
        drop = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if as_root else []
        env = {key: value for key, value in os.environ.items() if key not in ("WAYLAND_DISPLAY", "DISPLAY")}
        env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime, WLR_BACKENDS="headless",
                   WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1", SWAYSOCK=self.ipc)
        self.log = open(os.path.join(self.home, "sway.log"), "w")
        self.process = subprocess.Popen([*drop, "sway", "-c", config], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for(lambda: self._socket() and os.path.exists(self.ipc), 30, "sway's sockets")
        self.socket = self._socket()
        wait_for(lambda: "HEADLESS-1" in self.command("-t", "get_outputs"), 30, "sway's first output")
        for _ in range(outputs - 1):
            self.command("create_output")
        self.names = [f"HEADLESS-{number}" for number in range(1, outputs + 1)]
        wait_for(lambda: all(name in self.command("-t", "get_outputs") for name in self.names), 30, "the outputs")
        self.env = {"WAYLAND_DISPLAY": self.socket}
        self.places = {}

    def _socket(self):
        names = [name for name in os.listdir(self.runtime) if name.startswith("wayland-") and
                 not name.endswith(".lock")]
        return os.path.join(self.runtime, names[0]) if names else ""

    def command(self, *arguments):
        done = subprocess.run(["swaymsg", "-s", self.ipc, *arguments], capture_output=True, text=True)
        return done.stdout

    def pixel(self, output="HEADLESS-1"):
        """The middle pixel of `output` as (r, g, b), or None."""
        if output not in self.places:
            for each in json.loads(self.command("-t", "get_outputs")):
                rect = each["rect"]
                self.places[each["name"]] = (rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2)
        x, y = self.places[output]
        done = subprocess.run(["grim", "-g", f"{x},{y} 1x1", "-t", "ppm", "-"],
                              env=dict(os.environ, **self.env), capture_output=True)
        return tuple(done.stdout[-3:]) if done.returncode == 0 and len(done.stdout) >= 3 else None

    def close(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def pss_kib(pid):
    """(Pss, Pss without file-backed pages) of a process, in KiB."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        fields = {key: int(value.split()[0]) for key, _, value in (line.partition(":") for line in rollup)
                  if key in ("Pss", "Pss_File")}
    return fields["Pss"], fields["Pss"] - fields["Pss_File"]


def shared_and_anonymous_kib(pid):
    """Pss of a process's shared-memory mappings (the wl_shm buffers, from a
    memfd or an unlinked POSIX shared-memory file) and of its anonymous
    memory (heap, canvases, kept screens), in KiB."""
    shared, anonymous, name = 0, 0, ""
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Pss:":
                if name.startswith(("/memfd:", "/dev/shm/")):
                    shared += int(fields[1])
                elif name in ("", "[heap]"):
                    anonymous += int(fields[1])
    return shared, anonymous


class Daemon:
    """`orvel daemon` in a private session on a display; `display_env` names
    the display (WAYLAND_DISPLAY or DISPLAY)."""

    def __init__(self, orvel, display_env, backend, config=""):
        self.orvel = orvel
        self.session = tempfile.mkdtemp(prefix="orvel-wayland-bench-session-")
        os.makedirs(os.path.join(self.session, "config", "orvel"))
        with open(os.path.join(self.session, "config", "orvel", "config.toml"), "w") as out:
            out.write(config)
        self.env = {key: value for key, value in os.environ.items() if key not in ("WAYLAND_DISPLAY", "DISPLAY")}
        self.env.update(display_env, NO_COLOR="1", XDG_RUNTIME_DIR=self.session, HOME=self.session,
                        XDG_CACHE_HOME=os.path.join(self.session, "cache"),
                        XDG_CONFIG_HOME=os.path.join(self.session, "config"))
        self.log_path = os.path.join(self.session, "daemon.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([orvel, "daemon", "--backend", backend], env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT)
        self.socket = os.path.join(self.session, "orvel.sock")
        wait_for(lambda: os.path.exists(self.socket) or self.process.poll() is not None, 15, "the daemon's socket")
        if self.process.poll() is not None:
            raise RuntimeError(f"the daemon ended: {open(self.log_path).read()}")

    def set(self, *arguments):
        done = subprocess.run([self.orvel, "set", *arguments], env=self.env, capture_output=True, text=True,
                              timeout=120)
        if done.returncode:
            raise RuntimeError(f"orvel set {' '.join(arguments)}: {done.stderr.strip()}")

    def close(self):
        stop_everything(self.process, [], [self.session])


def solid_png(folder, name, colour):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        subprocess.run(["convert", "-size", "64x48", f"xc:rgb{colour}", path], check=True)
    return path


def time_to_pixels(orvel, jpeg, magenta, runs):
    """Median seconds from command to pixels: (orvel set, swaybg)."""
    orvel_sway, swaybg_sway = Sway(), Sway()
    daemon = None
    try:
        daemon = Daemon(orvel, orvel_sway.env, "wayland", "[cache]\nscreen_memory_mb = 0\n")
        empty = swaybg_sway.pixel()
        samples = {"orvel": [], "swaybg": []}
        for run in range(runs + 1):  # the first of each warms the page cache
            daemon.set(magenta)
            wait_for(lambda: orvel_sway.pixel() == MAGENTA, 15, "the magenta still")
            started = time.perf_counter()
            client = subprocess.Popen([orvel, "set", jpeg, "--mode", "fill"], env=daemon.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: orvel_sway.pixel() not in (MAGENTA, None), 30, "orvel's photo")
            elapsed = time.perf_counter() - started
            client.wait()
            if run:
                samples["orvel"].append(elapsed)

            started = time.perf_counter()
            swaybg = subprocess.Popen(["swaybg", "-o", "*", "-m", "fill", "-i", jpeg],
                                      env=dict(os.environ, **swaybg_sway.env), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wait_for(lambda: swaybg_sway.pixel() not in (empty, None), 30, "swaybg's photo")
            elapsed = time.perf_counter() - started
            swaybg.kill()
            swaybg.wait()
            wait_for(lambda: swaybg_sway.pixel() == empty, 15, "the output without swaybg")
            if run:
                samples["swaybg"].append(elapsed)
        return statistics.median(samples["orvel"]), statistics.median(samples["swaybg"])
    finally:
        if daemon:
            daemon.close()
        orvel_sway.close()
        swaybg_sway.close()


def still_memory(orvel, jpeg, tool, outputs, idle_seconds):
    """(Pss + sway's growth, the same without file-backed pages, the client's
    shared-memory and anonymous Pss) in KiB, and
    the client's CPU ticks over `idle_seconds` afterwards (None: not measured)."""
    sway = Sway(outputs)
    daemon, swaybg = None, None
    try:
        time.sleep(1.0)  # sway settles
        empty = {name: sway.pixel(name) for name in sway.names}
        before = pss_kib(sway.process.pid)
        if tool == "orvel":
            daemon = Daemon(orvel, sway.env, "wayland")
            daemon.set(jpeg, "--mode", "fill")
            pid = daemon.process.pid
        else:
            swaybg = subprocess.Popen(["swaybg", "-o", "*", "-m", "fill", "-i", jpeg],
                                      env=dict(os.environ, **sway.env), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            pid = swaybg.pid
        for name in sway.names:
            wait_for(lambda: sway.pixel(name) not in (None, empty[name]), 30, f"the photo on {name}")
        time.sleep(1.0)
        ticks = None
        if idle_seconds:
            start = cpu_ticks(pid)
            time.sleep(idle_seconds)
            ticks = cpu_ticks(pid) - start
        client, after = pss_kib(pid), pss_kib(sway.process.pid)
        parts = shared_and_anonymous_kib(pid)
        return tuple(client[i] + after[i] - before[i] for i in range(2)) + parts, ticks
    finally:
        if swaybg:
            swaybg.kill()
            swaybg.wait()
        if daemon:
            daemon.close()
        sway.close()


class Stage:
    """A fresh display server (sway or Xvfb) at 1920x1080 with a fresh daemon."""

    def __init__(self, orvel, server):
        self.sway, self.xvfb = None, None
        if server == "sway":
            self.sway = Sway()
            self.server_pid, display_env = self.sway.process.pid, self.sway.env
        else:
            self.xvfb, display = start_xvfb(WIDTH, HEIGHT)
            self.server_pid, display_env = self.xvfb.pid, {"DISPLAY": display}
        time.sleep(1.0)
        self.server_before = pss_kib(self.server_pid)
        self.daemon = Daemon(orvel, display_env, "wayland" if server == "sway" else "x11",
                             "[animation]\nframe_memory_mb = 4096\n")

    def cpu_ns(self):
        return cpu_ns(self.daemon.process.pid) + cpu_ns(self.server_pid)

    def memory_kib(self):
        daemon, server = pss_kib(self.daemon.process.pid), pss_kib(self.server_pid)
        return tuple(daemon[i] + server[i] - self.server_before[i] for i in range(2))

    def close(self):
        self.daemon.close()
        if self.sway:
            self.sway.close()
        if self.xvfb:
            self.xvfb.kill()
            self.xvfb.wait()


def animation(orvel, clip, server, seconds):
    """(steady CPU as % of one core, memory KiB, memory KiB without files)."""
    stage = Stage(orvel, server)
    try:
        started = time.perf_counter()
        stage.daemon.set(clip, "--animate")
        loaded = None
        while loaded is None and time.perf_counter() - started < 60:
            for line in open(stage.daemon.log_path):
                if "Animation loaded: " in line:
                    loaded = line
            time.sleep(0.05)
        if loaded is None:
            raise RuntimeError(f"{clip} did not load on {server}")
        time.sleep(60 / 25 + 0.5)  # one pass of the 25 fps clip
        before, start = stage.cpu_ns(), time.perf_counter()
        time.sleep(seconds)
        share = (stage.cpu_ns() - before) / 1e9 / (time.perf_counter() - start)
        memory = stage.memory_kib()
        return share * 100, memory[0], memory[1]
    finally:
        stage.close()


def fade_cpu(orvel, walls, server, runs):
    """Median CPU ms of daemon + server over one 500 ms fade."""
    stage = Stage(orvel, server)
    try:
        for wall in walls:
            request(stage.daemon.socket, set_request(wall, "none"))
        samples = []
        for run in range(runs):
            before = stage.cpu_ns()
            reply = request(stage.daemon.socket, set_request(walls[run % 2], "fade"))
            if not reply.get("success"):
                raise RuntimeError(f"fade failed: {reply}")
            time.sleep(0.5 + 0.25)
            samples.append((stage.cpu_ns() - before) / 1e6)
        return statistics.median(samples)
    finally:
        stage.close()


def mib(kib):
    return kib / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(HERE, "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--keep", help="folder for the generated pictures and clips (kept between runs)")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    for program in ("sway", "swaybg", "grim", "Xvfb"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing: scripts/install-deps.sh --tests installs it")

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        jpeg, _ = make_pictures(folder)
        magenta = solid_png(folder, "magenta.png", MAGENTA)
        clips = os.path.join(folder, "clips")
        subprocess.run(["bash", os.path.join(HERE, "make_clips.sh"), clips], check=True)
        walls_folder = os.path.join(folder, "walls")
        os.makedirs(walls_folder, exist_ok=True)
        walls = make_walls(walls_folder)

        orvel_time, swaybg_time = time_to_pixels(orvel, jpeg, magenta, args.runs)
        ratio = orvel_time / swaybg_time
        print(f"4000x3000 JPEG to pixels on a 1920x1080 headless sway, median of {args.runs} alternating runs")
        print(f"  orvel set (daemon)   {orvel_time * 1000:7.1f} ms")
        print(f"  swaybg -m fill       {swaybg_time * 1000:7.1f} ms   ratio {ratio:.2f}x "
              f"(goal <= {TIME_GOAL}x: {'ok' if ratio <= TIME_GOAL else 'MISSED'})")

        print("memory with the photo shown (Pss of the client + growth of sway's Pss; without file-backed pages)")
        idle = {}
        for outputs in (1, 3):
            figures = {}
            for tool in ("orvel", "swaybg"):
                figures[tool], ticks = still_memory(orvel, jpeg, tool, outputs, args.seconds if outputs == 1 else 0)
                if ticks is not None:
                    idle[tool] = ticks
            ratio = figures["orvel"][0] / figures["swaybg"][0]
            print(f"  {outputs} output{'s' if outputs > 1 else ' '}  orvel {mib(figures['orvel'][0]):6.1f} MiB "
                  f"({mib(figures['orvel'][1]):5.1f})  swaybg {mib(figures['swaybg'][0]):6.1f} MiB "
                  f"({mib(figures['swaybg'][1]):5.1f})  ratio {ratio:.2f}x "
                  f"({figures['orvel'][1] / figures['swaybg'][1]:.2f}x)  "
                  f"(goal <= {MEMORY_GOAL}x: {'ok' if ratio <= MEMORY_GOAL else 'MISSED'})")
            for tool in ("orvel", "swaybg"):
                print(f"    {tool}'s own Pss: shared-memory buffers {mib(figures[tool][2]):5.1f} MiB, "
                      f"anonymous {mib(figures[tool][3]):5.1f} MiB")
        print(f"idle, still shown: orvel daemon {idle['orvel']} CPU ticks in {args.seconds:.0f} s "
              f"(goal 0), swaybg {idle['swaybg']}")

        print(f"60-frame clips at 25 fps, steady playback over {args.seconds:.0f} s: CPU of daemon + display "
              "server, memory (daemon Pss + server growth; without file-backed pages)")
        for clip in CLIPS:
            row = {server: animation(orvel, os.path.join(clips, clip), server, args.seconds)
                   for server in ("sway", "xvfb")}
            sway, xvfb = row["sway"], row["xvfb"]
            print(f"  {clip:16} sway {sway[0]:5.1f} % {mib(sway[1]):6.1f} MiB ({mib(sway[2]):6.1f})   "
                  f"Xvfb {xvfb[0]:5.1f} % {mib(xvfb[1]):6.1f} MiB ({mib(xvfb[2]):6.1f})   "
                  f"CPU {sway[0] / xvfb[0]:.2f}x, memory {sway[1] / xvfb[1]:.2f}x")

        fade = {server: fade_cpu(orvel, walls, server, args.runs) for server in ("sway", "xvfb")}
        print(f"500 ms fade at 60 steps/s, 1920x1080, CPU of daemon + display server, median of {args.runs}: "
              f"sway {fade['sway']:.1f} ms, Xvfb {fade['xvfb']:.1f} ms ({fade['sway'] / fade['xvfb']:.2f}x)")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
