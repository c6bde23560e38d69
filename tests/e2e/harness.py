"""End-to-end test harness: a private X desktop (Xvfb, optionally openbox and a compositing
manager), the real companion binary started in a folder of its own, xdotool to drive it and
screenshots to look at what a person would see. Standard library only."""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("MIBO_BINARY", "")
TESTBED = os.environ.get("MIBO_TESTBED", "")
ASSETS = os.environ.get("MIBO_ASSETS", "")

# The mascot's outline colour: nothing else on screen uses it.
MASCOT_OUTLINE = (60, 30, 90)

# How many times longer than usual the companion may take for anything: a sanitizer build runs
# its frames and its world several times slower, and a click or a reply then shows later.
SLOW = max(1.0, float(os.environ.get("MIBO_E2E_SLOW", "1") or 1))


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Screenshot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def find(self, colour):
        """Bounding box (x0, y0, x1, y1) of every pixel of exactly that colour, or None."""
        target = bytes(colour)
        xs, ys = [], []
        data, w = self.rgb, self.width
        start = data.find(target)
        while start != -1:
            if start % 3 == 0:
                p = start // 3
                xs.append(p % w)
                ys.append(p // w)
            start = data.find(target, start + 1)
        if not xs:
            return None
        return min(xs), min(ys), max(xs), max(ys)

    def save(self, path):
        subprocess.run(["convert", "-size", f"{self.width}x{self.height}", "-depth", "8", "rgb:-", path],
                       input=self.rgb, check=True)


# How each window manager starts here: xfwm4 reads its settings over D-Bus and waits for a
# session bus; its compositor stays off, so only the compositors below ever composite.
WINDOW_MANAGERS = {
    "openbox": ["openbox", "--sm-disable"],
    "fluxbox": ["fluxbox"],
    "xfwm4": ["dbus-run-session", "--", "xfwm4", "--compositor=off"],
}
COMPOSITORS = {
    "xcompmgr": ["xcompmgr"],
    "picom": ["picom", "--backend", "xrender"],
}


class Desktop:
    """Xvfb on a free display number, with openbox and xcompmgr when asked. With `monitors`
    (a list of sizes), a Xephyr inside the Xvfb shows one screen per monitor, side by side,
    joined by Xinerama into one desktop."""

    def __init__(self, wm=True, compositor=False, size=(1280, 800), monitors=None):
        self.wm, self.compositor, self.size, self.monitors = wm, compositor, size, monitors
        self.procs = []
        self.display = None

    def _server(self, args, env=None):
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(args[:1] + ["-displayfd", str(write_fd)] + args[1:], pass_fds=(write_fd,), env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(server)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError(args[0] + " did not start")
        return ":" + number

    def __enter__(self):
        if self.monitors:
            self.size = (sum(w for w, _ in self.monitors), max(h for _, h in self.monitors))
            outer = self._server(["Xvfb", "-screen", "0", f"{self.size[0] + 64}x{self.size[1] + 64}x24", "-nolisten", "tcp"])
            screens = [a for w, h in self.monitors for a in ("-screen", f"{w}x{h}")]
            self.display = self._server(["Xephyr"] + screens + ["+xinerama", "-nolisten", "tcp"],
                                        env=dict(os.environ, DISPLAY=outer))
            # Xephyr's pointer follows the host's pointer over its first screen's window, and
            # warps inside it are undone; so the pointer is moved, and buttons pressed, on the
            # host, with the other screens' windows (all opened at the host's origin) moved
            # out of the way.
            self.pointer_env = dict(os.environ, DISPLAY=outer)
            for line in subprocess.run(["xwininfo", "-root", "-children"], env=self.pointer_env,
                                       capture_output=True, text=True).stdout.splitlines():
                # (Xephyr names its windows before -displayfd has chosen its number.)
                if '"Xephyr on ' in line and '.0 (' not in line:
                    subprocess.run(["xdotool", "windowmove", line.split()[0], str(self.monitors[0][0] + 32), "0"],
                                   env=self.pointer_env)
        else:
            self.display = self._server(["Xvfb", "-screen", "0", f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp"])
        self.env = dict(os.environ, DISPLAY=self.display)
        if not self.monitors:
            self.pointer_env = self.env
        if self.wm:
            name = "openbox" if self.wm is True else self.wm
            self.spawn(WINDOW_MANAGERS[name])
            # A loaded machine (the sanitizer builds) can take a while to start it.
            if not wait_until(lambda: "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 30):
                raise RuntimeError(name + " did not start")
        if self.compositor:
            self.start_compositor()
        return self

    def start_compositor(self):
        name = "xcompmgr" if self.compositor is True else self.compositor
        self.compositor_process = self.spawn(COMPOSITORS[name])
        time.sleep(1.0 * SLOW)  # it takes the screen over within a moment
        if self.compositor_process.poll() is not None:
            raise RuntimeError(name + " did not start")

    def stop_compositor(self):
        self.compositor_process.terminate()
        self.compositor_process.wait(10)

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()

    def spawn(self, args, **kwargs):
        p = subprocess.Popen(args, env=self.env, stdout=kwargs.pop("stdout", subprocess.DEVNULL),
                             stderr=kwargs.pop("stderr", subprocess.DEVNULL), **kwargs)
        self.procs.append(p)
        return p

    def run(self, args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True).stdout

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args]).strip()

    def pointer(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.pointer_env, capture_output=True)

    def move(self, x, y):
        self.pointer("mousemove", x, y)
        time.sleep(0.15 * SLOW)  # the overlay polls the cursor once a frame

    def click(self, x, y, button=1):
        # As long as a person's click, however slow the companion: presses and releases are
        # latched as they come, and a longer hold would keep the window's walls away longer.
        self.move(x, y)
        self.pointer("mousedown", button)
        time.sleep(0.08)
        self.pointer("mouseup", button)
        time.sleep(0.1 * SLOW)

    def hold_key(self, key):
        """Presses a key for a few frames, as a person does: a press and release within one
        frame can be missed by whoever reads the keyboard's state once a frame."""
        self.xdotool("keydown", key)
        time.sleep(0.1 * SLOW)
        self.xdotool("keyup", key)

    def stacking(self):
        """Top-level window ids, top-most first."""
        ids = []
        for line in self.run(["xwininfo", "-root", "-children"]).splitlines():
            line = line.strip()
            if line.startswith("0x"):
                ids.append(int(line.split()[0], 16))
        return ids

    def window_named(self, name):
        for line in self.run(["xwininfo", "-root", "-children"]).splitlines():
            if f'"{name}"' in line:
                return int(line.strip().split()[0], 16)
        return None

    def screenshot(self):
        raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True, check=True).stdout
        if self.monitors:
            # What no monitor shows holds stale pixels: it reads as black, as a person sees it.
            raw = bytearray(raw)
            left = 0
            for w, h in self.monitors:
                for y in range(h, self.size[1]):
                    start = (y * self.size[0] + left) * 3
                    raw[start:start + w * 3] = bytes(w * 3)
                left += w
            raw = bytes(raw)
        return Screenshot(self.size[0], self.size[1], raw)


class Companion:
    """The companion (or the testbed) running from a folder of its own, so that its config.json
    and assets are this test's."""

    def __init__(self, desktop, binary=None, config=None, env=None, folder=None):
        self.desktop = desktop
        self.folder = folder or tempfile.mkdtemp(prefix="mibo-e2e-")
        exe = os.path.join(self.folder, "mibo")
        if not os.path.exists(exe):
            shutil.copy2(binary or BINARY, exe)
            os.symlink(ASSETS, os.path.join(self.folder, "assets"))
        if config is not None:
            with open(os.path.join(self.folder, "config.json"), "w") as f:
                f.write(config)
        # xdg-open is replaced by a recorder of the pages the companion opens.
        bin_dir = os.path.join(self.folder, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        self.opened_file = os.path.join(self.folder, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened_file}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.lines = []
        self._queue = queue.Queue()
        run_env = dict(desktop.env if desktop else os.environ)
        run_env["PATH"] = bin_dir + os.pathsep + run_env.get("PATH", "")
        run_env.update(env or {})
        self.proc = subprocess.Popen([exe], cwd="/", env=run_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace", bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)

    def wait_for_line(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout * SLOW
        for line in list(self.lines):
            if text in line:
                return line
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if text in line:
                return line
        raise AssertionError(f"no line containing {text!r}; output was:\n" + "\n".join(self.lines))

    def wait_for_window(self, timeout=15.0):
        window = wait_until(lambda: self.desktop.window_named("mibo.exe v1.0"), timeout)
        if not window:
            raise AssertionError("the overlay window never appeared; output:\n" + "\n".join(self.lines))
        time.sleep(0.5 * SLOW)  # a few frames, so the first one is drawn
        return window

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        return self.proc.wait(timeout)

    def config(self):
        with open(os.path.join(self.folder, "config.json")) as f:
            return json.load(f)

    def path(self, name):
        return os.path.join(self.folder, name)

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self, keep_folder=False):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not keep_folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class DesktopTestCase(unittest.TestCase):
    def still_mascot(self, desktop, timeout=30):
        """Waits until the mascot stands still on two screenshots; returns (state, centre)."""
        deadline = time.monotonic() + timeout * SLOW
        previous = None
        while time.monotonic() < deadline:
            found = mascot(desktop.screenshot())
            if found and previous and found[1] == previous[1]:
                return found
            previous = found
            time.sleep(0.25)
        self.fail("the mascot never stood still: " + self.keep_screenshot(desktop, "never-still"))

    def menu_showing(self, desktop, centre, width=110, height=80):
        """Whether a bubble stands where menus hang beside the mascot (mostly white there)."""
        shot = desktop.screenshot()
        samples = [(x, y) for y in range(centre[1] - 80 - height // 2, centre[1] - 80 + height // 2, 4)
                   for x in range(centre[0] + 40, centre[0] + 40 + width, 4)]
        inside = [p for p in samples if 0 <= p[0] < shot.width and 0 <= p[1] < shot.height]
        white = sum(1 for x, y in inside if shot.pixel(x, y) == (255, 255, 255))
        return inside and white > 0.6 * len(inside)

    @staticmethod
    def visible_spot(desktop, centre):
        """A point of the mascot that nothing covers (a burst menu's pieces may lie on it):
        the outline pixel nearest its centre."""
        shot = desktop.screenshot()
        box = mascot_box(shot)
        if not box:
            return centre
        spots = [(x, y) for y in range(box[1], box[3] + 1, 2) for x in range(box[0], box[2] + 1, 2)
                 if shot.pixel(x, y) == MASCOT_OUTLINE]
        return min(spots, key=lambda p: (p[0] - centre[0]) ** 2 + (p[1] - centre[1]) ** 2) if spots else centre

    def open_main_menu(self, desktop):
        """Right-clicks the mascot until its menu shows; returns the mascot's settled centre."""
        for _ in range(5):
            state, centre = self.still_mascot(desktop)
            desktop.click(*self.visible_spot(desktop, centre), button=3)
            if wait_until(lambda: self.menu_showing(desktop, centre), 1.0):
                # The mascot stops wandering while its menu is open, but it may still be
                # falling, and the menu follows it: take its place once it has settled.
                return self.still_mascot(desktop)[1]
        self.fail("the main menu never opened: " + self.keep_screenshot(desktop, "no-menu"))

    def choose_log_in(self, d, fake):
        """Chooses "Log In" in the main menu until the fake service is asked: a mascot still
        settling after the menu opened can take the menu from under the click. Returns when
        the menu burst."""
        checks = len(fake.seen("/api/miboexe/login"))
        for _ in range(3):
            centre = self.open_main_menu(d)
            d.click(centre[0] + 60, centre[1] - 80 - 2)  # the main menu's second line
            chosen = time.monotonic()
            if wait_until(lambda: len(fake.seen("/api/miboexe/login")) > checks, 5):
                return chosen  # when the menu burst
        self.fail("Log In was never chosen: " + self.keep_screenshot(d, "no-log-in"))

    def open_commune(self, d):
        """Opens the Commune entry of a logged-in companion; returns the mascot's centre."""
        # Open once the overlay holds the keyboard: keys typed before go to another window. A
        # mascot that set off between being found and being clicked is tried again.
        overlay = d.window_named("mibo.exe v1.0")
        centre = self.open_main_menu(d)
        for attempt in range(3):
            d.click(centre[0] + 60, centre[1] - 80 - 2)
            if wait_until(lambda: d.xdotool("getwindowfocus") == str(overlay), 5):
                time.sleep(0.2)
                return centre
            # A mascot that moved put the next line, Spawn Blocks, under the click: a right
            # click ends the placing it started.
            if d.screenshot().pixel(3, 3) == ORANGE:
                d.click(d.size[0] // 2, 30, button=3)
                wait_until(lambda: d.screenshot().pixel(3, 3) != ORANGE, 5)
            centre = self.still_mascot(d)[1]
            if not self.menu_showing(d, centre):
                centre = self.open_main_menu(d)
        self.fail("the Commune entry did not take the keyboard: " + self.keep_screenshot(d, "commune-not-open"))

    def close_bubble(self, desktop, centre):
        """Clicks the bubble beside the mascot until it is gone. Bubbles hang 32 px right of
        the mascot's centre and about 80 px above it; the white pixel nearest that spot is
        clicked, so a small miss in the mascot's measured place does not matter."""
        def find(c):
            shot = desktop.screenshot()
            aim = (c[0] + 60, c[1] - 72)
            white = [(x, y) for y in range(c[1] - 130, c[1] - 40, 2) for x in range(c[0] + 34, c[0] + 250, 2)
                     if 0 <= x < shot.width and 0 <= y < shot.height and shot.pixel(x, y) == (255, 255, 255)]
            return min(white, key=lambda p: (p[0] - aim[0]) ** 2 + (p[1] - aim[1]) ** 2) if white else None

        for _ in range(3):
            # The bubble opens in the frame after its reply arrives: give it time to show.
            target = wait_until(lambda: find(centre), 3)
            if not target:
                return
            desktop.click(*target)
            if wait_until(lambda: desktop.screenshot().pixel(*target) != (255, 255, 255), 1.5):
                return
            centre = self.still_mascot(desktop)[1]
        self.fail("the bubble stayed: " + self.keep_screenshot(desktop, "bubble-stayed"))

    def menu_line(self, centre, offset_y, into=20):
        """Screen point on a menu line: menus hang 32 px right of the mascot's centre (plus an
        8 px margin) and 80 px above it; offset_y is the line's offset in the menu."""
        return centre[0] + 32 + 8 + into, centre[1] - 80 + offset_y


    """Saves a screenshot of every failing test's desktop next to the build for a look."""

    shots_dir = os.environ.get("MIBO_E2E_SHOTS", os.path.join(tempfile.gettempdir(), "mibo-e2e-shots"))

    def keep_screenshot(self, desktop, name):
        os.makedirs(self.shots_dir, exist_ok=True)
        path = os.path.join(self.shots_dir, name + ".png")
        desktop.screenshot().save(path)
        return path


ORANGE = (255, 128, 0)  # the placing mode's frame


def is_block(colour):
    """Anything drawn on the black desktop, where only blocks can be."""
    return colour != (0, 0, 0)


class BlockPlacing:
    """Scenes with blocks dropped from the placing mode onto windows (for a DesktopTestCase)."""

    def enter_placing_mode(self, d):
        """Chooses " - Spawn Blocks" until the spawner's orange frame shows (the mascot may
        still have been settling when the line was clicked)."""
        centre = None
        for _ in range(4):
            # A frame that showed late still counts: while placing, the mascot is drawn in
            # colours the harness does not look for, so waiting for it to stand would fail.
            if centre and d.screenshot().pixel(3, 3) == ORANGE:
                return centre
            centre = self.open_main_menu(d)
            d.click(*self.menu_line(centre, 18))  # " - Spawn Blocks"
            if wait_until(lambda: d.screenshot().pixel(3, 3) == ORANGE, 1.5):
                return centre
        self.fail("placing mode never began: " + self.keep_screenshot(d, "no-spawner"))

    def drop_block(self, d, x, top, measure=None):
        """Drops a block at column x from near the top of the screen; returns the lowest row
        of what then rests above the row `top` in that column (or what `measure` reads)."""
        # Any click takes the window's walls away for a moment, so the block is measured
        # while placing mode is still on. A loaded machine slows the world down rather than
        # letting it fall behind, so the fall may take a while.
        self.enter_placing_mode(d)
        time.sleep(0.5)
        before = d.screenshot()
        measure = measure or (lambda: self.resting_bottom(d, x, top, before))
        d.click(x, 70)
        # It has settled when two looks half a second apart agree (it may pass its place on
        # the way down and bounce up again).
        seen = [None]

        def settled():
            # Nothing above the window yet is not settled: a slow build may not have dropped
            # the block yet.
            now = measure()
            same = now is not None and now == seen[0]
            seen[0] = now
            return same
        time.sleep(1.0)
        wait_until(settled, 30, step=0.5)
        self.assertIsNotNone(seen[0], "nothing rests above the window: " + self.keep_screenshot(d, "no-block"))
        return seen[0]

    @staticmethod
    def resting_bottom(d, x, top, before):
        # Up from the window's top edge: the first pixel that changed since before the drop is
        # the block resting on it (the mascot may stand higher up in the same column; the
        # desktop behind may be anything a window manager draws).
        shot = d.screenshot()
        y = top - 1
        while y > 21 and shot.pixel(x, y) == before.pixel(x, y):
            y -= 1
        return y if y > 21 else None

    def start_xterm(self, d, geometry):
        """Starts a terminal and gives it the focus; returns its window id."""
        before = set(d.xdotool("search", "--class", "xterm").split())
        d.spawn(["xterm", "-geometry", geometry])
        fresh = wait_until(lambda: set(d.xdotool("search", "--class", "xterm").split()) - before)
        xterm = sorted(fresh)[0]
        d.xdotool("windowactivate", xterm)
        time.sleep(0.5)
        return xterm

    @staticmethod
    def frame_of(d, window):
        """Place and size of the window manager's frame around a window: its ancestor that is a
        child of the root (one level up under openbox and xfwm4, more under fluxbox)."""
        root = d.run(["xwininfo", "-root"]).split("Window id:")[1].split()[0]
        frame = window
        while True:
            parent = d.run(["xwininfo", "-id", frame, "-tree"]).split("Parent window id:")[1].split()[0]
            if int(parent, 16) == int(root, 16):
                break
            frame = parent
        info = d.run(["xwininfo", "-id", frame])
        return {"x": int(info.split("Absolute upper-left X:")[1].split()[0]),
                "y": int(info.split("Absolute upper-left Y:")[1].split()[0]),
                "width": int(info.split("Width:")[1].split()[0]),
                "height": int(info.split("Height:")[1].split()[0])}


# --- finding the mascot and telling its state from a screenshot -------------------------------

def _load_sprite(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(y * 32 + x) * 4:(y * 32 + x) * 4 + 4]) for x in range(32)] for y in range(32)]


_SPRITES = {}


def sprites():
    """State name -> 32 x 32 RGBA grid of the mascot's sprite."""
    if not _SPRITES:
        folder = os.path.join(ASSETS, "mibo")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".png"):
                _SPRITES[name[:-4]] = _load_sprite(os.path.join(folder, name))
    return _SPRITES


def mascot_box(shot):
    """Screen bounding box of the mascot's outline, or None."""
    return shot.find(MASCOT_OUTLINE)


def mascot_state(shot):
    """The state whose sprite (mirrored or not) matches the screen best where the mascot is."""
    found = mascot(shot)
    return found[0] if found else None


def mascot(shot):
    """(state, (x, y) of the mascot's centre) as a screenshot shows it, or None."""
    box = mascot_box(shot)
    if not box:
        return None
    best, best_score, centre = None, -1, None
    for name, grid in sprites().items():
        for mirrored in (False, True):
            cells = [row[::-1] for row in grid] if mirrored else grid
            outline = [(x, y) for y in range(32) for x in range(32) if cells[y][x][:3] == MASCOT_OUTLINE]
            if not outline:
                continue
            # Align the sprite's outline box with the one on screen (each sprite pixel is 4 x 4).
            ox = box[0] - 4 * min(x for x, _ in outline)
            oy = box[1] - 4 * min(y for _, y in outline)
            score = 0
            for y in range(32):
                for x in range(32):
                    c = cells[y][x]
                    if c[3] < 128:
                        continue
                    sx, sy = ox + 4 * x + 2, oy + 4 * y + 2
                    if 0 <= sx < shot.width and 0 <= sy < shot.height and shot.pixel(sx, sy) == c[:3]:
                        score += 1
            if score > best_score:
                best, best_score, centre = name, score, (ox + 64, oy + 64)
    return best, centre
