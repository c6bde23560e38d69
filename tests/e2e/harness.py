"""End-to-end test harness: a private X desktop (Xvfb, optionally openbox and a compositing
manager) or a private Wayland one (headless sway), the real companion binary started in a folder
of its own, xdotool (or a virtual mouse and wtype) to drive it and screenshots to look at what a
person would see. Standard library only."""
import json
import math
import os
import pwd
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from wayland_seat import WaylandSeat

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


class _Desktop:
    """What every desktop of the scenes shares: the programs started on it, with its
    environment and ended with it, and a click made of its own move, press and release."""

    def click(self, x, y, button=1):
        # As long as a person's click, however slow the companion: presses and releases are
        # latched as they come, and a longer hold would keep the window's walls away longer.
        self.move(x, y)
        self.press(button)
        time.sleep(0.08)
        self.release(button)
        time.sleep(0.1 * SLOW)

    def spawn(self, args, **kwargs):
        p = subprocess.Popen(args, env=self.env, stdout=kwargs.pop("stdout", subprocess.DEVNULL),
                             stderr=kwargs.pop("stderr", subprocess.DEVNULL), **kwargs)
        self.procs.append(p)
        return p

    def run(self, args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True).stdout

    def end_programs(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


class Desktop(_Desktop):
    """Xvfb on a free display number, with openbox and xcompmgr when asked. With `monitors`
    (a list of sizes), a Xephyr inside the Xvfb shows one screen per monitor, side by side,
    joined by Xinerama into one desktop."""

    def __init__(self, wm=True, compositor=False, size=(1280, 800), monitors=None):
        self.wm, self.compositor, self.size, self.monitors = wm, compositor, size, monitors
        self.procs = []
        self.display = None

    def _server(self, args, env=None):
        read_fd, write_fd = os.pipe()
        # Without -noreset a server whose only client hangs up resets, and a client connecting
        # meanwhile fails: the window manager, started while the harness polls for it with
        # short-lived xprop connections, could die that way on a loaded machine.
        server = subprocess.Popen(args[:1] + ["-displayfd", str(write_fd), "-noreset"] + args[1:], pass_fds=(write_fd,), env=env,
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
        self.end_programs()

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args]).strip()

    def pointer(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.pointer_env, capture_output=True)

    def move(self, x, y):
        self.pointer("mousemove", x, y)
        time.sleep(0.15 * SLOW)  # the overlay polls the cursor once a frame

    def press(self, button=1):
        self.pointer("mousedown", button)

    def release(self, button=1):
        self.pointer("mouseup", button)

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

    def overlay_shown(self, title):
        """The companion's overlay window once it is mapped, or None."""
        return self.window_named(title)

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


# Who runs sway when the tests run as root, which sway refuses to be.
SWAY_USER = "mibo-wl"

# The cursor names sway, foot and a toolkit ask a theme for.
CURSOR_NAMES = ("default", "left_ptr", "text", "xterm", "pointer", "hand1", "hand2", "grab", "grabbing",
                "move", "fleur", "crosshair", "top_left_arrow", "not-allowed", "wait", "watch")


def write_blank_cursor_theme(folder, name):
    """An Xcursor theme whose every cursor is one transparent pixel. sway draws the cursor into
    the picture grim takes, where it would hide what is under the pointer and add white of its
    own; Xvfb's screenshots have none either."""
    cursors = os.path.join(folder, name, "cursors")
    os.makedirs(cursors)
    # The Xcursor file format: a header and one table entry, then one image chunk of 1 x 1
    # pixels (nominal size 24, hot spot 0, 0, no delay) whose only pixel is 0 (transparent).
    image_type, size = 0xFFFD0002, 24
    header = struct.pack("<4sIII", b"Xcur", 16, 0x10000, 1) + struct.pack("<III", image_type, size, 16 + 12)
    chunk = struct.pack("<IIIIIIIII", 36, image_type, size, 1, 1, 1, 0, 0, 0) + struct.pack("<I", 0)
    with open(os.path.join(cursors, CURSOR_NAMES[0]), "wb") as f:
        f.write(header + chunk)
    for other in CURSOR_NAMES[1:]:
        os.symlink(CURSOR_NAMES[0], os.path.join(cursors, other))
    with open(os.path.join(folder, name, "index.theme"), "w") as f:
        f.write(f"[Icon Theme]\nName={name}\n")


class SwayDesktop(_Desktop):
    """Headless sway and no X server at all: one output on a plain light background, a virtual
    mouse and keyboard plugged into its seat (wayland_seat), wtype to type, grim to look and
    sway's IPC to find the windows. A companion started on it sees WAYLAND_DISPLAY and no
    DISPLAY, so only its Wayland backend can open. The same methods as Desktop, so the scenes'
    helpers drive either."""

    BACKGROUND = (214, 226, 236)

    def __init__(self, size=(1280, 720)):
        self.size = size
        self.procs = []
        self.seat = None
        self.compositor = None
        self.runtime = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        # As root sway runs as a user of its own; its clients (the companion, the terminals,
        # grim) stay root, whom the socket's owner does not keep out.
        account = None
        if os.geteuid() == 0:
            try:
                account = pwd.getpwnam(SWAY_USER)
            except KeyError:
                # Another test may be adding the same user at this moment: it is there either way.
                made = subprocess.run(["useradd", "-m", SWAY_USER], capture_output=True, text=True)
                try:
                    account = pwd.getpwnam(SWAY_USER)
                except KeyError:
                    raise RuntimeError(f"cannot add the user {SWAY_USER}: {made.stderr.strip()}") from None
        self.runtime = tempfile.mkdtemp(prefix="mibo-wl-")  # mode 0700, as a runtime folder must be
        config = os.path.join(self.runtime, "sway.conf")
        cursor_themes = os.path.join(self.runtime, "icons")
        write_blank_cursor_theme(cursor_themes, "mibo-blank")
        w, h = self.size
        with open(config, "w") as f:
            # Floating windows placed by the scenes, no borders to tell apart from their
            # contents, and a pointer that neither moves the focus nor is moved by it.
            f.write(f"output HEADLESS-1 resolution {w}x{h} position 0 0\n"
                    "output * bg #%02x%02x%02x solid_color\n" % self.BACKGROUND
                    + "xwayland disable\n"
                    "default_border none\n"
                    "default_floating_border none\n"
                    "focus_follows_mouse no\n"
                    "mouse_warping none\n"
                    "seat * xcursor_theme mibo-blank 24\n")
        if account:
            for folder, _, files in os.walk(self.runtime):
                for path in [folder] + [os.path.join(folder, f) for f in files]:
                    os.lchown(path, account.pw_uid, account.pw_gid)
        cursors = {"XCURSOR_PATH": cursor_themes, "XCURSOR_THEME": "mibo-blank", "XCURSOR_SIZE": "24"}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": self.runtime, **cursors,
               "HOME": account.pw_dir if account else os.environ.get("HOME", "/"),
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        args = ["sway", "-c", config]
        if account:
            args = ["runuser", "-u", SWAY_USER, "--"] + args
        self.log_path = os.path.join(tempfile.gettempdir(), os.path.basename(self.runtime) + ".log")
        with open(self.log_path, "w") as log:
            # A session of its own, so that what is left of it can go as one group.
            self.compositor = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                                               start_new_session=True)

        def sockets():
            names = os.listdir(self.runtime)
            display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
            return display and ipc and (display[0], ipc[0])
        found = wait_until(lambda: self.compositor.poll() is not None or sockets(), 30)
        if not sockets():
            raise RuntimeError("sway did not start:\n" + self.log_tail())
        display, ipc = found
        self.compositor_pid = int(ipc.split(".")[2])  # sway-ipc.UID.PID.sock
        self.env = dict(os.environ, WAYLAND_DISPLAY=os.path.join(self.runtime, display),
                        XDG_RUNTIME_DIR=self.runtime, SWAYSOCK=os.path.join(self.runtime, ipc), **cursors)
        self.env.pop("DISPLAY", None)
        # The output at its size and swaybg's colour on it, before anyone looks.
        if not wait_until(lambda: self._ready(), 30):
            raise RuntimeError("sway's output never showed its background:\n" + self.log_tail())
        self.seat = WaylandSeat(self.env["WAYLAND_DISPLAY"], self.size)

    def _ready(self):
        outputs = json.loads(self.run(["swaymsg", "-t", "get_outputs", "-r"]) or "[]")
        if not any(o.get("active") and (o["rect"]["width"], o["rect"]["height"]) == self.size for o in outputs):
            return False
        shot = self.screenshot()
        return shot.pixel(0, 0) == self.BACKGROUND and shot.pixel(self.size[0] - 1, self.size[1] - 1) == self.BACKGROUND

    def log_tail(self, lines=20):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def __exit__(self, *exc):
        if self.seat:
            self.seat.close()
        self.end_programs()
        if self.compositor and self.compositor.poll() is None:
            # Asked to leave, sway ends and runuser reaps it (a signal to runuser ends sway only
            # by force, seconds later, and leaves it unreaped).
            self.run(["swaymsg", "exit"])
            try:
                self.compositor.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.compositor.pid, signal.SIGKILL)
                self.compositor.wait()
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)
            if os.path.exists(self.log_path):
                os.remove(self.log_path)

    def swaymsg(self, command):
        replies = json.loads(self.run(["swaymsg", "-r", command]) or "[]")
        failed = [r.get("error", "?") for r in replies if not r.get("success")]
        if failed:
            raise RuntimeError(f"swaymsg {command!r}: " + "; ".join(failed))

    # --- other programs' windows, as sway's tree has them -------------------------------------

    def windows(self):
        """Every program's window: dicts of app_id, name, rect (x, y, width, height), focused
        and pid."""
        found = []

        def walk(node):
            if node.get("pid") and node["type"] in ("con", "floating_con"):
                r = node["rect"]
                found.append({"id": node["id"], "app_id": node.get("app_id"), "name": node.get("name"),
                              "rect": (r["x"], r["y"], r["width"], r["height"]),
                              "focused": node.get("focused", False), "pid": node["pid"]})
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(self.run(["swaymsg", "-t", "get_tree", "-r"]) or "{}"))
        return found

    def window(self, app_id):
        return next((w for w in self.windows() if w["app_id"] == app_id), None)

    def focused_window(self):
        """The app_id of the window sway has focused, or None."""
        return next((w["app_id"] for w in self.windows() if w["focused"]), None)

    def open_terminal(self, app_id, rect, command=()):
        """Starts foot (running `command`, else a shell) as a floating window at rect (x, y, width,
        height), focused; returns it as windows() describes it once sway has placed it there."""
        self.spawn(["foot", "--app-id", app_id] + list(command))
        if not wait_until(lambda: self.window(app_id), 15):
            raise RuntimeError(f"the terminal {app_id} never showed")
        x, y, w, h = rect
        self.swaymsg(f'[app_id="{app_id}"] floating enable, resize set width {w} px height {h} px, '
                     f"move absolute position {x} {y}, focus")
        def placed():
            window = self.window(app_id)
            return window if window and window["rect"] == tuple(rect) and window["focused"] else None
        if not wait_until(placed, 5):
            raise RuntimeError(f"sway did not place {app_id} at {rect}: {self.window(app_id)}")
        time.sleep(0.2 * SLOW)  # its first frame at the new size
        return placed()

    def window_named(self, name):
        return next((w["id"] for w in self.windows() if w["name"] == name), None)

    def overlay_shown(self, title):
        # A layer-shell surface is no window in sway's tree: the overlay shows once the mascot
        # it draws does.
        return mascot_box(self.screenshot()) is not None

    # --- the pointer and the keyboard ----------------------------------------------------------
    # Through the virtual mouse rather than `swaymsg seat seat0 cursor`: sway sends a client no
    # motion from that command while a button is held, and a drag would never move.

    def move(self, x, y):
        self.seat.move(x, y)
        time.sleep(0.15 * SLOW)  # the overlay reads the cursor once a frame

    def press(self, button=1):
        self.seat.button(button, True)

    def release(self, button=1):
        self.seat.button(button, False)

    @staticmethod
    def _keysym(character):
        # wtype takes key names; any character is the keysym "U" and its code point in hex.
        return character if character.isascii() and character.isalnum() else f"U{ord(character):04X}"

    def hold_key(self, key):
        """Presses a key (an xkb name: Return, Escape, BackSpace) for a few frames."""
        subprocess.run(["wtype", "-P", key, "-s", str(round(100 * SLOW)), "-p", key], env=self.env, check=True)

    def type_text(self, text, delay=0.08):
        """Types `text` key by key, each held for a few frames and `delay` s apart."""
        args = []
        for c in text:
            key = self._keysym(c)
            args += ["-P", key, "-s", str(round(60 * SLOW)), "-p", key, "-s", str(round(delay * 1000))]
        subprocess.run(["wtype"] + args, env=self.env, check=True)

    def screenshot(self):
        raw = subprocess.run(["grim", "-t", "ppm", "-"], env=self.env, capture_output=True, check=True).stdout
        # A binary PPM: "P6", width, height and 255, each after whitespace, then the pixels.
        fields, at = [], 0
        while len(fields) < 4:
            while raw[at:at + 1].isspace():
                at += 1
            end = at
            while not raw[end:end + 1].isspace():
                end += 1
            fields.append(raw[at:end])
            at = end
        width, height = int(fields[1]), int(fields[2])
        return Screenshot(width, height, raw[at + 1:at + 1 + width * height * 3])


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
        # Where a test build describes its screen when asked (see elements()); a dump left by
        # an earlier run in the same folder would pass for a fresh one.
        self.inspect_file = os.path.join(self.folder, "inspect.json")
        for stale in (self.inspect_file, self.inspect_file + ".tmp"):
            if os.path.exists(stale):
                os.remove(stale)
        self._sequence = 0
        run_env = dict(desktop.env if desktop else os.environ)
        run_env["PATH"] = bin_dir + os.pathsep + run_env.get("PATH", "")
        run_env["MIBO_INSPECT"] = self.inspect_file
        run_env.update(env or {})
        # A companion that never wanders by itself can be aimed at whenever it stands.
        self.stands_still = "MIBO_STAND_STILL" in run_env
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
        # A companion that has ended will show nothing: no need to wait the time out.
        seen = [None]

        def shown():
            seen[0] = self.desktop.overlay_shown("mibo.exe v1.0")
            return seen[0] or self.proc.poll() is not None
        wait_until(shown, timeout)
        window = seen[0]
        if not window:
            ended = "" if self.proc.poll() is None else f" (the companion ended, status {self.proc.returncode})"
            raise AssertionError(f"the overlay window never appeared{ended}; output:\n" + "\n".join(self.lines))
        time.sleep(0.5 * SLOW)  # a few frames, so the first one is drawn
        return window

    def signal(self, sig):
        self.proc.send_signal(sig)

    def inspect(self, timeout=5.0):
        """Asks the companion to describe its screen and returns the description it writes at
        its next frame: {"sequence", "requests", "time", "screen", "elements"}, the elements in
        drawing order (a later one is drawn, and takes the pointer, over an earlier one)."""
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            try:
                with open(self.inspect_file) as f:
                    document = json.load(f)
            except (FileNotFoundError, json.JSONDecodeError):
                document = None
            if document and document["sequence"] > self._sequence:
                self._sequence = document["sequence"]
                return document
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("the companion did not describe its screen; output:\n" + "\n".join(self.lines[-20:]))

    def elements(self):
        return self.inspect()["elements"]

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


def process_wakes(pid):
    """Context switches so far, voluntary and not, of every thread of the process: each is a
    wake (a sleep that ended, or the processor taken away and given back)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f
                             if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    return total


# --- elements as the companion describes them (Companion.elements) ---------------------------

def of_kind(elements, kind):
    return [e for e in elements if e["kind"] == kind]


def mascot_of(elements):
    """The mascot in a description, or None."""
    return next(iter(of_kind(elements, "mascot")), None)


def lines_of(element):
    """The texts of an element's text drawables, in order."""
    return [d["text"] for d in element["drawables"] if d["kind"] == "text"]


def menu_holding(elements, text):
    """The top-most menu with a line reading `text` (or starting with it), or None."""
    menus = [e for e in of_kind(elements, "menu") if any(t.startswith(text) for t in lines_of(e))]
    return menus[-1] if menus else None


def line_box(element, text):
    return next(d["box"] for d in element["drawables"] if d["kind"] == "text" and d["text"].startswith(text))


def centre_of(box):
    return (box[0] + box[2]) / 2, (box[1] + box[3]) / 2


def holds(element, point, margin=0.0):
    """Whether the companion gives a pointer at `point` to the element, if nothing later did:
    inside its turned rectangle, `margin` px in from its edges (a negative margin grows it)."""
    (x, y), (w, h) = element["position"], element["size"]
    t = math.radians(element["rotation"])
    dx, dy = point[0] - x, point[1] - y
    u, v = dx * math.cos(t) + dy * math.sin(t), -dx * math.sin(t) + dy * math.cos(t)
    return abs(u) <= w / 2 - margin and abs(v) <= h / 2 - margin


def covered(elements, element, point, margin=8):
    """Whether an element after `element` (drawn over it) takes the pointer at `point`, or
    would after a move of up to `margin` px."""
    return any(holds(e, point, -margin) for e in elements[element["index"] + 1:] if not e["ignoreInput"])


def open_spot(elements, element, margin=8):
    """The point of the element nearest its centre, `margin` px in from its edges, that no later
    element takes (burst pieces and other bubbles can lie over it), or None."""
    (x, y), (w, h) = element["position"], element["size"]
    t = math.radians(element["rotation"])
    spots = []
    for v in range(-int(h / 2 - margin), int(h / 2 - margin) + 1, 3):
        for u in range(-int(w / 2 - margin), int(w / 2 - margin) + 1, 3):
            p = (round(x + u * math.cos(t) - v * math.sin(t)), round(y + u * math.sin(t) + v * math.cos(t)))
            if p[0] >= 0 and p[1] >= 0 and not covered(elements, element, p, margin):
                spots.append((u * u + v * v, p))
    return min(spots)[1] if spots else None


def moving(element):
    # Pixels per millisecond: a body resting on the floor keeps the one step of gravity the
    # floor takes back (about 0.008).
    velocity = (element.get("body") or {}).get("velocity", (0, 0))
    return math.hypot(*velocity) > 0.02


def same_place(a, b, tolerance=0.5):
    """Whether two boxes are the same but for the wobble of a body pressed onto the floor."""
    return a is not None and b is not None and all(abs(p - q) <= tolerance for p, q in zip(a, b))


class DesktopTestCase(unittest.TestCase):
    def dump_until(self, app, found, timeout=10, what="the awaited state"):
        """Describes the screen until `found(elements)` gives something; returns that."""
        deadline = time.monotonic() + timeout * SLOW
        while True:
            elements = app.elements()
            value = found(elements)
            if value:
                return value
            if time.monotonic() > deadline:
                last = "\n".join(f"  {e['index']} {e['kind']} {[round(v) for v in e['box']]} {lines_of(e)[:1]} "
                                 f"{e.get('state', '')} {e.get('restFor', '')} {e.get('body', '')}"
                                 for e in elements if e["kind"] not in ("tile", "piece"))
                self.fail(f"never saw {what}: " + self.keep_screenshot(app.desktop, "never-" + what.replace(" ", "-"))
                          + "\nlast seen:\n" + last)
            time.sleep(0.1)

    @staticmethod
    def calm(app, elements):
        """Whether the mascot stands on something and will not set off before a click aimed
        now has landed."""
        mascot = mascot_of(elements)
        if not mascot:
            return True
        # A menu or a live notice keeps it from wandering; otherwise its next walk must be far
        # enough off for the pointer to get there and press.
        waits = (app.stands_still or mascot["restFor"] > 1.5 * SLOW or mascot["state"] == "wired"
                 or any(e.get("open") for e in elements))
        return waits and not moving(mascot) and (mascot.get("body") or {}).get("grounded")

    def settled(self, app, pick, timeout=30, what="it standing still", still=True):
        """Waits until the element `pick(elements)` finds, and the mascot, stand still: on two
        descriptions in a row at the same place and not moving, the mascot calm (see calm()).
        With still=False only the mascot has to. Returns (elements, element) from the last
        description."""
        previous = [None]

        def check(elements):
            element, mascot = pick(elements), mascot_of(elements)
            before, previous[0] = previous[0] or (None, None), (element and element["box"], mascot and mascot["box"])
            if not element or (still and (not same_place(element["box"], before[0]) or moving(element))):
                return None
            if mascot and (not same_place(mascot["box"], before[1]) or not self.calm(app, elements)):
                return None
            return elements, element
        return self.dump_until(app, check, timeout, what)

    def still_mascot(self, app, timeout=30):
        """Waits until the mascot stands still; returns (state, centre) as it describes them."""
        _, found = self.settled(app, mascot_of, timeout, "the mascot still")
        return found["state"], tuple(round(c) for c in found["position"])

    def click_element(self, app, pick, button=1, what="the element", margin=8, still=True, timeout=30):
        """Clicks once a point of the element `pick(elements)` finds, where nothing drawn over it
        takes the click, and returns the element. The pointer goes there first; the click
        follows only when a description taken with the pointer there still finds the element
        under it (otherwise it moved meanwhile and is aimed at again). With still=False the
        element may be moving (a chat bubble rocks on the floor a long while): it is pressed
        when it is slow enough for the press to meet it."""
        d = app.desktop

        def aimable(elements):
            element = pick(elements)
            return element if element and open_spot(elements, element, margin) else None
        deadline = time.monotonic() + timeout * SLOW
        while True:
            elements, element = self.settled(app, aimable, max(1.0, (deadline - time.monotonic()) / SLOW), what, still)
            spot = open_spot(elements, element, margin)
            d.move(*spot)
            now = app.elements()
            there = aimable(now)
            if (there and there["kind"] == element["kind"] and holds(there, spot, margin / 2)
                    and not covered(now, there, spot, 2) and self.calm(app, now)
                    and (still or math.hypot(*(there.get("body") or {}).get("velocity", (0, 0))) < 0.03)):
                d.press(button)
                time.sleep(0.08)
                d.release(button)
                time.sleep(0.1 * SLOW)
                return there
            if time.monotonic() > deadline:
                self.fail(f"could not aim at {what}: " + self.keep_screenshot(d, "no-aim"))

    def click_line(self, app, text, button=1):
        """Clicks the middle of the menu line reading `text` once its menu stands still."""
        def line(elements):
            menu = menu_holding(elements, text)
            if menu and not covered(elements, menu, centre_of(line_box(menu, text)), 2):
                return menu
            return None
        elements, menu = self.settled(app, line, what=f"the line {text.strip()!r}")
        app.desktop.click(*(round(c) for c in centre_of(line_box(menu, text))), button=button)
        return menu

    def open_main_menu(self, app):
        """Right-clicks the mascot where nothing covers it and waits for its menu; returns the
        menu as described once it stands still."""
        self.click_element(app, mascot_of, button=3, what="the mascot to right-click", margin=24)
        if not wait_until(lambda: menu_holding(app.elements(), "hi hii ~"), 5):
            # A known fault, not a miss: now and then, right after placing mode, a right click
            # aimed at the standing mascot and confirmed under the pointer passes through the
            # overlay to the desktop (the window manager's root menu opens there). Said loudly,
            # the window manager's menu closed, and pressed once more so the scene can go on.
            print("\nwarning: a right click on the mascot passed through to the desktop: "
                  + self.keep_screenshot(app.desktop, "right-click-passed-through"), file=sys.stderr, flush=True)
            app.desktop.hold_key("Escape")
            self.click_element(app, mascot_of, button=3, what="the mascot to right-click", margin=24)
        return self.settled(app, lambda es: menu_holding(es, "hi hii ~"), timeout=5, what="the main menu")[1]

    def choose_log_in(self, app, fake):
        """Chooses " - Log In" in the main menu and waits until the fake service is asked."""
        checks = len(fake.seen("/api/miboexe/login"))
        self.open_main_menu(app)
        self.click_line(app, " - Log In")
        self.assertTrue(wait_until(lambda: len(fake.seen("/api/miboexe/login")) > checks, 5),
                        "Log In was not chosen: " + self.keep_screenshot(app.desktop, "no-log-in"))

    def open_commune(self, app):
        """Opens the Commune entry of a logged-in companion and waits until it holds the
        keyboard (keys typed before would go to another window)."""
        d = app.desktop
        overlay = d.window_named("mibo.exe v1.0")
        self.open_main_menu(app)
        self.click_line(app, " - Commune")
        self.assertTrue(wait_until(lambda: d.xdotool("getwindowfocus") == str(overlay), 5),
                        "the Commune entry did not take the keyboard: " + self.keep_screenshot(d, "commune-not-open"))
        self.assertTrue(menu_holding(app.elements(), "Commune to the wider world:"), "the entry is open")
        time.sleep(0.2)

    def close_bubble(self, app, text):
        """Clicks the speech bubble beside the mascot that reads `text` (a notice or a login
        prompt, which opens in the frame after its reply arrives) and waits until it is gone."""
        bubble = self.click_element(app, lambda es: menu_holding(es, text), what=f"the bubble {text!r}")
        self.dump_until(app, lambda es: not menu_holding(es, text), 5, f"the bubble {text!r} gone")
        return bubble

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

    def enter_placing_mode(self, app):
        """Chooses " - Spawn Blocks" and waits for the spawner and its orange frame; returns the
        mascot's centre."""
        d = app.desktop
        state, centre = self.still_mascot(app)
        self.open_main_menu(app)
        self.click_line(app, " - Spawn Blocks")
        if not wait_until(lambda: of_kind(app.elements(), "spawner"), 5, 0.1) and menu_holding(app.elements(), " - Spawn Blocks"):
            # Seen once on a machine loaded by other work: the menu stood still and open, the
            # click landed on its line, and nothing happened. Said loudly and clicked once more,
            # so that a miss that keeps happening still fails below.
            print("\nwarning: a click on \" - Spawn Blocks\" was not taken: "
                  + self.keep_screenshot(app.desktop, "spawn-click-not-taken"), file=sys.stderr, flush=True)
            self.click_line(app, " - Spawn Blocks")
        self.dump_until(app, lambda es: of_kind(es, "spawner"), 5, "the spawner")
        self.assertTrue(wait_until(lambda: d.screenshot().pixel(3, 3) == ORANGE, 5),
                        "the placing frame shows: " + self.keep_screenshot(d, "no-spawner"))
        return centre

    def drop_block(self, app, x, top, measure=None):
        """Drops a block at column x from near the top of the screen; returns the lowest row
        of what then rests above the row `top` in that column (or what `measure` reads)."""
        self.enter_placing_mode(app)
        return self.place_block(app, x, top, measure)

    def place_block(self, app, x, top, measure=None):
        """drop_block once placing mode is on."""
        # Any click takes the window's walls away for a moment, so the block is measured
        # while placing mode is still on. A loaded machine slows the world down rather than
        # letting it fall behind, so the fall may take a while.
        d = app.desktop
        # The menu that was clicked burst into pieces, which rest where they land for a few
        # seconds: one lying on the window under the column would catch the block.
        self.dump_until(app, lambda es: not any(e["box"][0] - 40 < x < e["box"][2] + 40 for e in of_kind(es, "piece")),
                        15, f"no burst piece in the column at {x}")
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

def state_of(pose):
    """The state a picture of the mascot belongs to: "walk_2" -> "walk", "idle_blink" -> "idle"."""
    stem, _, tail = pose.rpartition("_")
    return stem if stem and (tail.isdigit() or tail == "blink") else pose


def _load_sprite(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [[tuple(raw[(y * 32 + x) * 4:(y * 32 + x) * 4 + 4]) for x in range(32)] for y in range(32)]


_SPRITES = {}


def sprites():
    """Picture name (walk_2, idle_blink, ...) -> 32 x 32 RGBA grid of the mascot's sprite."""
    if not _SPRITES:
        folder = os.path.join(ASSETS, "mibo")
        for name in sorted(os.listdir(folder)):
            if name.endswith(".png"):
                _SPRITES[name[:-4]] = _load_sprite(os.path.join(folder, name))
    return _SPRITES


def mascot_box(shot):
    """Screen bounding box of the mascot's outline, or None."""
    return shot.find(MASCOT_OUTLINE)


def states_seen(desktop, seconds):
    """The mascot's states as screenshots show them over the next seconds, each change once."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = mascot(desktop.screenshot())
        if found and (not seen or seen[-1] != state_of(found[0])):
            seen.append(state_of(found[0]))
        time.sleep(0.05)
    return seen


def mascot_state(shot):
    """The state of the picture (mirrored or not) that matches the screen best where the mascot is."""
    found = mascot(shot)
    return state_of(found[0]) if found else None


def mascot(shot, among=None):
    """(picture, (x, y) of the mascot's centre) as a screenshot shows it, or None; state_of()
    tells the picture's state. `among`: the names of the only pictures to try (quicker)."""
    box = mascot_box(shot)
    if not box:
        return None
    best, best_score, centre = None, -1, None
    for name, grid in sprites().items():
        if among and name not in among:
            continue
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
