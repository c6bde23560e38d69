#!/usr/bin/env python3
"""Makes the README's pictures from the real program: docs/mibo.webp, an animation of seven or
eight seconds (the mascot walking, jumping onto a terminal window, its menu opening, a chat
bubble bursting into letters), and docs/hero.png, a still at 1280 x 720 with the menu open.

The companion runs under Xvfb and openbox on a drawn wallpaper (an ImageMagick gradient set as
the root window's background), beside an xterm that has the focus, against the end-to-end
tests' fake service (loopback), so a test build's binary is needed:

    python3 scripts/make_readme_media.py build-test/mibo

The mascot wanders by its own schedule, so the script watches it (the test build describes its
screen on request) while screenshots go into a ring of the last few seconds, and keeps the
stretch of pictures around a walk and around a jump that lands on the window; the menu and the
burst it brings about itself. Standard library, ImageMagick and the X tools `make deps` installs."""
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MIBO_ASSETS", os.path.join(HERE, "..", "assets"))
os.environ["MIBO_BINARY"] = os.path.abspath(sys.argv[1])

from fake_service import FakeService  # noqa: E402
from harness import BlockPlacing, Companion, Desktop, mascot_of, menu_holding, of_kind  # noqa: E402

DOCS = os.path.join(HERE, "..", "docs")
W, H = 1280, 720
SHOWN = (854, 480)       # the animation's size: a README column, and a small file
FRAME_SECONDS = 0.08     # pictures closer together than this are dropped: a smaller file, as smooth
RING_SECONDS = 5         # screenshots kept while waiting for the mascot to do something worth showing
WANDER_LIMIT = 60        # seconds to wait for a walk and a jump onto the window before giving up


class Recorder:
    """Screenshots as fast as they come, each with its time; the last RING_SECONDS kept."""

    def __init__(self, desktop):
        self.desktop, self.frames, self.lock = desktop, collections.deque(), threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=self.desktop.env,
                                 capture_output=True).stdout
            now = time.monotonic()
            if len(raw) != W * H * 3:
                continue
            with self.lock:
                self.frames.append((now, raw))
                while self.frames and self.frames[0][0] < now - RING_SECONDS:
                    self.frames.popleft()

    def between(self, t0, t1):
        with self.lock:
            return [f for f in self.frames if t0 <= f[0] <= t1]

    def stop(self):
        self.running = False
        self.thread.join()


def wallpaper(path):
    """A soft dusk gradient with a few pale hills, drawn here so that no picture is borrowed."""
    subprocess.run(["convert", "-size", f"{W}x{H}", "gradient:#8fb3ff-#ffc7a8",
                    "-fill", "#f6e1d3", "-draw", f"ellipse 260,{H + 60} 520,200 180,360",
                    "-fill", "#e9cfc6", "-draw", f"ellipse 1040,{H + 90} 560,230 180,360",
                    "-fill", "#fff6e0", "-draw", "circle 1080,130 1080,170", path], check=True)


def wait_for_value(get, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = get()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("gave up waiting")


def describe(app):
    elements = app.elements()
    return elements, mascot_of(elements)


def wait_for(app, found, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        elements = app.elements()
        value = found(elements)
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("the companion never showed what was awaited")


def watch_wandering(app, recorder, window_top):
    """Waits for a walk on the ground and for a jump that ends standing on the window's top edge;
    returns the pictures of each, in that order."""
    walk, jump = None, None
    walk_start = jump_start = None
    deadline = time.monotonic() + WANDER_LIMIT
    while (walk is None or jump is None) and time.monotonic() < deadline:
        _, m = describe(app)
        now = time.monotonic()
        if not m:
            time.sleep(0.1)
            continue
        grounded = (m.get("body") or {}).get("grounded")
        state = m["state"]
        if state == "walk" and grounded and walk_start is None:
            walk_start = now
        elif state != "walk" and walk_start is not None:
            if walk is None and now - walk_start > 0.6:
                walk = recorder.between(walk_start - 0.2, min(now, walk_start + 1.6))
            walk_start = None
        if state == "jump" and jump_start is None:
            jump_start = now
        elif jump_start is not None and grounded and state != "jump":
            on_window = abs(m["box"][3] - window_top) < 24  # on the wall along its top edge
            if jump is None and on_window and now - jump_start < 2.5:
                time.sleep(0.6)  # it lands, squashes and springs back
                jump = recorder.between(jump_start - 0.2, time.monotonic())
            jump_start = None
        time.sleep(0.08)
    if walk is None or jump is None:
        raise SystemExit(f"no {'walk' if walk is None else 'jump onto the window'} in {WANDER_LIMIT} s")
    return walk, jump


def still_mascot(app):
    """Waits until the mascot stands still and will rest a while; returns its description."""
    previous = [None]

    def calm(elements):
        m = mascot_of(elements)
        before, previous[0] = previous[0], m
        if not m or not before or not (m.get("body") or {}).get("grounded") or m["restFor"] < 2.5:
            return None
        return m if all(abs(a - b) < 0.5 for a, b in zip(m["box"], before["box"])) else None
    return wait_for(app, calm, 40)


def save_animation(segments, path, folder):
    """Writes the frames of all segments, shrunk to SHOWN, as one looping animation whose
    pictures last as long as they did on screen."""
    args = ["convert", "-loop", "0"]
    n = 0
    for frames in segments:
        kept = []
        for frame in frames:
            if not kept or frame[0] - kept[-1][0] >= FRAME_SECONDS:
                kept.append(frame)
        frames = kept
        print(f"a scene of {frames[-1][0] - frames[0][0]:.1f} s in {len(frames)} pictures")
        for i, (t, raw) in enumerate(frames):
            nxt = frames[i + 1][0] if i + 1 < len(frames) else t + 0.25  # a beat between scenes
            png = os.path.join(folder, f"frame-{n:04d}.png")
            subprocess.run(["convert", "-size", f"{W}x{H}", "-depth", "8", "rgb:-", "-resize",
                            f"{SHOWN[0]}x{SHOWN[1]}", png], input=raw, check=True)
            args += ["-delay", str(max(2, round((nxt - t) * 100))), png]
            n += 1
    args += ["-quality", "70", path]
    subprocess.run(args, check=True)
    return n


def main():
    folder = tempfile.mkdtemp(prefix="mibo-media-")
    wall = os.path.join(folder, "wallpaper.png")
    wallpaper(wall)
    with FakeService() as fake, Desktop(size=(W, H)) as d:
        fake.add_messages(1, chatter={"dunmere": "kit"}, text="good morning mibo!")
        fake.add_messages(1, chatter={"dunmere": "rowan"}, text="look at it go")
        d.run(["display", "-window", "root", wall])  # exits with 1 once it has set the background
        if d.screenshot().pixel(4, 4) == (0, 0, 0):
            raise SystemExit("the wallpaper was not set")
        # A terminal in the colours of a dark theme, whose prompt shows no machine's name or folder.
        d.spawn(["xterm", "-geometry", "52x10+770+250", "-title", "xterm", "-bg", "#24283b", "-fg", "#c0caf5",
                 "-e", "env", "PS1=$ ", "bash", "--norc", "--noprofile"])
        xterm = wait_for_value(lambda: d.xdotool("search", "--class", "xterm").split(), 10)[0]
        d.xdotool("windowactivate", xterm)
        time.sleep(0.5)
        d.xdotool("type", "--delay", "20", "make run")
        top = BlockPlacing.frame_of(d, xterm)["y"]
        app = Companion(d, config='{"login_id":"1:2:3","last_chat":"m1000"}')
        recorder = None
        try:
            app.wait_for_window()
            # The terminal keeps the focus: its top edge is where the mascot jumps to.
            d.xdotool("windowactivate", xterm)
            recorder = Recorder(d)
            walk, jump = watch_wandering(app, recorder, top)

            # The menu: a right click on the mascot once it stands still, then " - Dismiss",
            # which bursts the panel.
            m = still_mascot(app)
            start = time.monotonic()
            d.click(round(m["position"][0]), round(m["position"][1]), button=3)
            menu = wait_for(app, lambda es: menu_holding(es, "hi hii ~"), 5)
            time.sleep(0.8)
            hero = os.path.join(DOCS, "hero.png")
            d.screenshot().save(hero)
            line = next(dr for dr in menu["drawables"] if dr.get("text") == " - Dismiss")
            d.click(round((line["box"][0] + line["box"][2]) / 2), round((line["box"][1] + line["box"][3]) / 2))
            time.sleep(0.8)
            talk = recorder.between(start - 0.1, time.monotonic())

            # A chat bubble, clicked, bursts into its letters.
            bubble = wait_for(app, lambda es: (of_kind(es, "bubble") or [None])[0], 20)
            start = time.monotonic()
            d.click(round(bubble["position"][0]), round(bubble["position"][1]))
            time.sleep(1.4)
            burst = recorder.between(start - 0.1, time.monotonic())
        finally:
            if recorder:
                recorder.stop()
            app.stop()
    count = save_animation([walk, jump, talk, burst], os.path.join(DOCS, "mibo.webp"), folder)
    size = os.path.getsize(os.path.join(DOCS, "mibo.webp"))
    print(f"docs/mibo.webp: {count} pictures, {size // 1024} KiB; docs/hero.png: {W} x {H}")
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
