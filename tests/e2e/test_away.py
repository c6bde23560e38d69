"""The companion while the person looks elsewhere: a full-screen program with a lively chat
going on meanwhile, and a window manager that leaves the focus on the root window."""
import ctypes
import json
import random
import threading
import time
import unittest

from fake_service import FakeService
from harness import Companion, Desktop, DesktopTestCase, mascot_box, wait_until

W, H = 1280, 800


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def longest_frames(lines):
    """The "longest" figure of each frame statistics line, in milliseconds."""
    return [float(l.split("longest ")[1].split()[0]) for l in lines if l.startswith("frames: ")]


class LivelyChat:
    """Eight lines of 20 to 200 characters every five seconds, as a busy evening brings."""

    def __init__(self, fake):
        self.fake, self.stop = fake, threading.Event()
        self.random = random.Random(7)
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            for _ in range(8):
                words = " ".join("word%d" % self.random.randrange(1000) for _ in range(self.random.randrange(2, 25)))
                self.fake.add_messages(1, chatter={"dunmere": "chatter"}, text=words[:self.random.randrange(20, 200)])
            self.stop.wait(5)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class AwayTest(DesktopTestCase):
    def test_a_lively_chat_while_a_full_screen_program_has_the_screen(self):
        with FakeService() as fake, Desktop(size=(W, H)) as d:
            fake.add_messages(1, chatter={"dunmere": "earlier"})
            d.spawn(["xterm", "-bg", "black", "-geometry", "60x20+300+200"])
            xterm = wait_until(lambda: d.xdotool("search", "--class", "xterm").split())[0]
            d.xdotool("windowactivate", xterm)
            app = Companion(d, config=json.dumps({"last_chat": fake.newest()}), env={"MIBO_FRAME_STATS": "1"})
            self.addCleanup(app.stop)
            app.wait_for_window()
            app.wait_for_line("poll chat parse result: ")
            time.sleep(3)  # the first frames and the first poll are behind it
            before = resident_mb(app.proc.pid)

            with LivelyChat(fake):
                d.run(["wmctrl", "-i", "-r", xterm, "-b", "add,fullscreen"])
                app.wait_for_line("stepping aside for a full-screen window")
                away = len(fake.chat)
                time.sleep(40)
                lines_meanwhile = len(fake.chat) - away
                polled = len(fake.seen("/api/chat?count=1"))
                d.run(["wmctrl", "-i", "-r", xterm, "-b", "remove,fullscreen"])
                back = len(app.lines)
                app.wait_for_line("back from a full-screen window")
            self.assertGreaterEqual(lines_meanwhile, 48, "a lively chat went on meanwhile")
            self.assertTrue([l for l in app.lines if "older lines dropped unseen" in l],
                            "what waited was cut to one poll's lines")

            # What waited falls now: bubbles, and none burst into tiles unseen.
            self.assertTrue(wait_until(lambda: mascot_box(d.screenshot()) is not None, 5),
                            self.keep_screenshot(d, "away-not-back"))
            time.sleep(10)
            self.keep_screenshot(d, "away-back")
            after = resident_mb(app.proc.pid)
            worst = max(longest_frames(app.lines[back:]) or [0])
            print(f"\nbacklog: {lines_meanwhile} chat lines in 40 s away ({polled} polls); "
                  f"on return the longest frame was {worst:.1f} ms; "
                  f"resident memory {before:.1f} MB before, {after:.1f} MB 10 s after return", flush=True)
            self.assertFalse([l for l in app.lines[back:] if "dropped unseen, the screen holds no more" in l])
            self.assertLess(after - before, 20, "memory returns to within 20 MB of where it was")

    def test_a_focus_left_on_the_root_window_keeps_the_mascot(self):
        with FakeService(), Desktop(wm="fluxbox", size=(W, H)) as d:
            app = Companion(d, env={"MIBO_STAND_STILL": "1"})
            self.addCleanup(app.stop)
            app.wait_for_window()
            self.assertTrue(wait_until(lambda: mascot_box(d.screenshot()) is not None, 10),
                            self.keep_screenshot(d, "root-focus-no-mascot"))
            # As fluxbox does when the last window closes: the focus stays on the root window.
            x11 = ctypes.CDLL("libX11.so.6")
            x11.XOpenDisplay.restype = ctypes.c_void_p
            x11.XDefaultRootWindow.restype = ctypes.c_ulong
            x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
            x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
            x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
            display = x11.XOpenDisplay(d.display.encode())
            self.assertTrue(display)
            root = x11.XDefaultRootWindow(display)
            x11.XSetInputFocus(display, root, 1, 0)  # RevertToPointerRoot, CurrentTime
            x11.XFlush(display)
            x11.XCloseDisplay(display)
            self.assertEqual(int(d.xdotool("getwindowfocus") or 0), root, "the focus is on the root window")
            time.sleep(2)
            self.assertFalse([l for l in app.lines if "stepping aside" in l], app.lines[-5:])
            self.assertIsNotNone(mascot_box(d.screenshot()), self.keep_screenshot(d, "root-focus-mascot-gone"))


if __name__ == "__main__":
    unittest.main()
