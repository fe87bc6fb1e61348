#!/usr/bin/env python3
"""Workspace switches under the daemon on a private 1920x1080 Xvfb.

Two 4000x3000 JPEGs of clearly different colour are the wallpapers of
workspaces 1 and 2. With no window manager on the screen, the bench plays one
by writing the root's EWMH _NET_CURRENT_DESKTOP itself and times each switch
from the property write until the new picture is on the root, reading one
root pixel back until it shows the expected colour.

- (a) a switch between two pictures both already shown, which the daemon
  keeps on the server; and the same switch back to a kept picture right
  after a new one was shown, which is the first return to a workspace;
- (b) a switch to a picture not shown yet: workspace 2's file is replaced by
  a fresh copy with a new modification time before every run, so nothing the
  daemon kept matches it;
- (c) `orvel set` of a fresh copy of the same JPEG through the daemon, the
  wall time of the command.

Every timed step starts from a quiet screen, as a person's switch would. The
runs of (b), (a) after (b) and (c) interleave so that they share the
machine's state. The pixel is polled over libxcb through ctypes, so one poll
is a round trip of some tens of microseconds and any python3 will do.

    bench/workspace_bench.py [--orvel build/orvel] [--runs 15] [--keep DIR]
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from compare_setters import make_pictures, start_xvfb  # noqa: E402
from daemon_bench import start_daemon, stop_everything, timed  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
# The scaled pictures are compared at the centre, well inside what fill mode
# keeps of a 4:3 picture on a 16:9 screen.
PROBE_X, PROBE_Y = WIDTH // 2, HEIGHT // 2
SWITCH_TIMEOUT = 10.0
QUIET = 0.2


class _Cookie(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint)]


class _ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("rem", ctypes.c_int), ("index", ctypes.c_int)]


class RootProbe:
    """A connection of the bench's own to the X server: writes the desktop
    properties on the root window and reads a root pixel back.

    libxcb through ctypes rather than a binding package: the bench then
    needs nothing beyond the library orvel itself links against, whichever
    python3 runs it, and a poll costs one round trip."""

    _CARDINAL = 6
    _PROP_MODE_REPLACE = 0
    _Z_PIXMAP = 2

    def __init__(self, display):
        self._xcb = ctypes.CDLL(ctypes.util.find_library("xcb") or "libxcb.so.1")
        self._libc = ctypes.CDLL(None)
        self._declare()
        screen_number = ctypes.c_int(0)
        self._link = self._xcb.xcb_connect(display.encode(), ctypes.byref(screen_number))
        if not self._link or self._xcb.xcb_connection_has_error(self._link):
            raise RuntimeError(f"cannot connect to X display {display}")
        screens = self._xcb.xcb_setup_roots_iterator(self._xcb.xcb_get_setup(self._link))
        for _ in range(screen_number.value):
            self._xcb.xcb_screen_next(ctypes.byref(screens))
        # xcb_screen_t starts with the root window's id.
        self.root = ctypes.c_uint32.from_address(screens.data).value
        self._current = self._atom("_NET_CURRENT_DESKTOP")
        self._count = self._atom("_NET_NUMBER_OF_DESKTOPS")

    def _declare(self):
        xcb, void, u8, u16, u32 = self._xcb, ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32
        signatures = {
            "xcb_connect": ([ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)], void),
            "xcb_connection_has_error": ([void], ctypes.c_int),
            "xcb_disconnect": ([void], None),
            "xcb_flush": ([void], ctypes.c_int),
            "xcb_get_setup": ([void], void),
            "xcb_setup_roots_iterator": ([void], _ScreenIterator),
            "xcb_screen_next": ([ctypes.POINTER(_ScreenIterator)], None),
            "xcb_intern_atom": ([void, u8, u16, ctypes.c_char_p], _Cookie),
            "xcb_intern_atom_reply": ([void, _Cookie, void], void),
            "xcb_change_property": ([void, u8, u32, u32, u32, u8, u32, void], _Cookie),
            "xcb_get_image": ([void, u8, u32, ctypes.c_int16, ctypes.c_int16, u16, u16, u32], _Cookie),
            "xcb_get_image_reply": ([void, _Cookie, void], void),
            "xcb_get_image_data": ([void], ctypes.POINTER(ctypes.c_uint8)),
            "xcb_get_image_data_length": ([void], ctypes.c_int),
        }
        for name, (arguments, result) in signatures.items():
            function = getattr(xcb, name)
            function.argtypes, function.restype = arguments, result
        self._libc.free.argtypes, self._libc.free.restype = [void], None

    def _atom(self, name):
        encoded = name.encode()
        reply = self._xcb.xcb_intern_atom_reply(
            self._link, self._xcb.xcb_intern_atom(self._link, 0, len(encoded), encoded), None)
        if not reply:
            raise RuntimeError(f"cannot intern {name}")
        try:
            return ctypes.c_uint32.from_address(reply + 8).value  # after type, pad, sequence, length
        finally:
            self._libc.free(reply)

    def _write_cardinal(self, atom, value):
        data = ctypes.c_uint32(value)
        self._xcb.xcb_change_property(self._link, self._PROP_MODE_REPLACE, self.root, atom, self._CARDINAL, 32, 1,
                                      ctypes.byref(data))
        self._xcb.xcb_flush(self._link)

    def set_desktop_count(self, count):
        self._write_cardinal(self._count, count)

    def set_current_desktop(self, index):
        self._write_cardinal(self._current, index)

    def pixel(self, x=PROBE_X, y=PROBE_Y, drawable=None):
        """One pixel of the root window (what the screen shows there, windows
        included) or of another drawable of the root's depth, such as a pixmap."""
        reply = self._xcb.xcb_get_image_reply(
            self._link,
            self._xcb.xcb_get_image(self._link, self._Z_PIXMAP, drawable or self.root, x, y, 1, 1, 0xFFFFFFFF),
            None)
        if not reply:
            raise RuntimeError(f"GetImage on drawable 0x{drawable or self.root:x} failed")
        try:
            if self._xcb.xcb_get_image_data_length(reply) < 4:
                raise RuntimeError("unexpected pixel format (not 32 bits a pixel)")
            data = self._xcb.xcb_get_image_data(reply)
            return data[0] | data[1] << 8 | data[2] << 16  # 24-bit depth: blue, green, red, padding
        finally:
            self._libc.free(reply)

    def close(self):
        if self._link:
            self._xcb.xcb_disconnect(self._link)
            self._link = None


def wait_for_pixel(probe, expected, started, pause):
    """Polls the root pixel until it is `expected`; returns the seconds since
    `started`."""
    while True:
        if probe.pixel() == expected:
            return time.perf_counter() - started
        if time.perf_counter() - started > SWITCH_TIMEOUT:
            sys.exit(f"the root pixel never became #{expected:06x} within {SWITCH_TIMEOUT:.0f} s")
        # A short pause leaves the two cores to the daemon and the server
        # rather than to the poller, at a cost far below a millisecond.
        time.sleep(pause)


def settled_pixel(probe, away_from=None, quiet=0.3):
    """The root pixel once it has left `away_from` and then held still for
    `quiet` seconds: how the bench learns each picture's colour."""
    deadline = time.perf_counter() + SWITCH_TIMEOUT
    value, since = probe.pixel(), time.perf_counter()
    while time.perf_counter() < deadline:
        time.sleep(0.01)
        now_value = probe.pixel()
        if now_value != value:
            value, since = now_value, time.perf_counter()
        elif value != away_from and time.perf_counter() - since >= quiet:
            return value
    sys.exit("the root picture did not settle")


def make_tinted(photo, folder):
    """Two copies of the photo with strongly different casts, so that one
    pixel tells them apart."""
    pictures = []
    for name, colour in (("blue.jpg", "#1848c8"), ("amber.jpg", "#d88818")):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            subprocess.run(["convert", photo, "-fill", colour, "-colorize", "70%", "-quality", "90", path], check=True)
        pictures.append(path)
    return pictures


def refresh(template, path, stamp):
    """Puts a new copy of `template` at `path` with a modification time no
    earlier run used, so that the daemon must read it again."""
    staging = path + ".new"
    shutil.copyfile(template, staging)
    os.utime(staging, ns=(stamp, stamp))
    os.replace(staging, path)


def describe(samples):
    ms = [value * 1000 for value in samples]
    return statistics.median(ms), min(ms), max(ms)


def poll_period(probe, pause, count=200):
    """The median time from one poll to the next on an idle server: the
    resolution of every figure."""
    periods = []
    for _ in range(count):
        started = time.perf_counter()
        probe.pixel()
        time.sleep(pause)
        periods.append(time.perf_counter() - started)
    return statistics.median(periods)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvel", default=os.path.join(os.path.dirname(__file__), "..", "build", "orvel"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--poll-us", type=float, default=50, help="pause between two pixel polls, microseconds")
    parser.add_argument("--keep", help="folder for the generated pictures (kept between runs)")
    args = parser.parse_args()
    orvel = os.path.abspath(args.orvel)
    pause = args.poll_us / 1e6

    folder = args.keep or tempfile.mkdtemp(prefix="orvel-bench-")
    os.makedirs(folder, exist_ok=True)
    session = tempfile.mkdtemp(prefix="orvel-workspace-bench-")
    server = daemon = probe = None
    try:
        photo, _ = make_pictures(folder)
        first, second_template = make_tinted(photo, folder)
        walls = os.path.join(session, "walls")
        os.makedirs(walls)
        second = os.path.join(walls, "workspace-2.jpg")
        shutil.copyfile(second_template, second)
        # `orvel set` gets a file of its own, so that its fresh copies never
        # touch what workspace 2 names.
        set_target = os.path.join(walls, "set.jpg")
        config_dir = os.path.join(session, "config", "orvel")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.toml"), "w") as config:
            config.write(f'[[workspaces]]\nid = 1\nsource = "{first}"\nmode = "fill"\n\n'
                         f'[[workspaces]]\nid = 2\nsource = "{second}"\nmode = "fill"\n')

        server, display = start_xvfb(WIDTH, HEIGHT)
        probe = RootProbe(display)
        resolution = poll_period(probe, pause)
        # What a window manager would publish; desktop 0 is workspace 1.
        probe.set_desktop_count(2)
        probe.set_current_desktop(0)
        initial = probe.pixel()
        daemon, env, _ = start_daemon(orvel, display, session)
        if daemon.poll() is not None:
            sys.exit("the daemon did not start")

        # Learn both colours; this also shows each picture once.
        colour_of = {0: settled_pixel(probe, away_from=initial)}
        probe.set_current_desktop(1)
        colour_of[1] = settled_pixel(probe, away_from=colour_of[0])
        if colour_of[0] == colour_of[1]:
            sys.exit("the two pictures look alike at the probed pixel")

        def switch(desktop):
            # The previous step's work, the copy the daemon keeps of a new
            # picture included, is over by the time a person switches again.
            time.sleep(QUIET)
            started = time.perf_counter()
            probe.set_current_desktop(desktop)
            return wait_for_pixel(probe, colour_of[desktop], started, pause)

        def command(arguments, desktop_colour):
            time.sleep(QUIET)
            elapsed = timed([orvel, *arguments], env)
            wait_for_pixel(probe, colour_of[desktop_colour], time.perf_counter(), pause)
            return elapsed

        # Both pictures are kept now: flip between them, once untimed so that
        # the server has made room for the pixmaps the flips use, as it has
        # on a desktop in use.
        switch(0)
        switch(1)
        kept = [switch(run % 2) for run in range(args.runs)]
        if args.runs % 2 == 0:
            switch(0)

        stamp = time.time_ns()
        fresh, kept_after_new, set_command = [], [], []
        for _ in range(args.runs):
            stamp += 1_000_000_000
            refresh(second_template, second, stamp)
            fresh.append(switch(1))
            kept_after_new.append(switch(0))
            refresh(second_template, set_target, stamp)
            set_command.append(command(["set", set_target, "--mode", "fill"], 1))
            # Back to the first picture (kept, so quick) for the next switch
            # to workspace 2 to change the screen.
            command(["set", first, "--mode", "fill"], 0)

        if daemon.poll() is not None:
            sys.exit("the daemon exited during the runs")
        print(f"\nworkspace switches, 4000x3000 JPEGs on {WIDTH}x{HEIGHT}, {args.runs} runs each "
              f"(one pixel poll every {resolution * 1e6:.0f} us)")
        print(f"{'':<50}{'median ms':>10}{'min ms':>9}{'max ms':>9}")
        rows = (("(a) switch between two kept pictures", kept),
                ("(a) back to a kept picture after a new one", kept_after_new),
                ("(b) switch to a picture not shown yet", fresh),
                ("(c) orvel set of a new copy (command)", set_command))
        medians = []
        for label, samples in rows:
            median, low, high = describe(samples)
            medians.append(median)
            print(f"{label:<50}{median:>10.2f}{low:>9.2f}{high:>9.2f}")
        kept_ms, after_new_ms, fresh_ms, set_ms = medians
        print(f"goal: (a) under 10 ms -> {'ok' if kept_ms < 10 else 'MISSED'} between kept pictures, "
              f"{'ok' if after_new_ms < 10 else 'MISSED'} after a new one; "
              f"(b) under (c) -> {'ok' if fresh_ms < set_ms else 'MISSED'} ({fresh_ms / set_ms:.2f}x)")
    finally:
        if probe:
            probe.close()
        stop_everything(daemon, [server], [session] if args.keep else [session, folder])


if __name__ == "__main__":
    main()
