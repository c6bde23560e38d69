"""The overlay window on a real X desktop: unmanaged, on top, transparent where nothing is
drawn, and letting clicks through everywhere except over its own elements."""
import subprocess
import threading
import time
import unittest

from harness import MASCOT_OUTLINE, TESTBED, Companion, Desktop, DesktopTestCase, wait_until

BODY = (255, 246, 230)   # the mascot's body colour
XTERM_BG = (32, 160, 64)  # a window beneath the overlay, in a colour nothing else uses


class OverlayTest(DesktopTestCase):
    def start(self, desktop):
        app = Companion(desktop, binary=TESTBED)
        self.addCleanup(app.stop)
        app.wait_for_line("testbed ready")
        window = app.wait_for_window()
        return app, window

    def test_window_is_a_borderless_full_screen_unmanaged_overlay(self):
        with Desktop() as d:
            app, window = self.start(d)
            info = d.run(["xwininfo", "-id", hex(window)])
            self.assertIn("Override Redirect State: yes", info)
            self.assertIn("Absolute upper-left X:  0", info)
            self.assertIn("Absolute upper-left Y:  0", info)
            self.assertIn("Width: 1280", info)
            self.assertIn("Height: 800", info)
            self.assertEqual(d.stacking()[0], window, "top-most window")

    def test_clicks_pass_through_except_over_elements(self):
        with Desktop() as d:
            xev = d.spawn(["xev", "-geometry", "600x400+40+40", "-event", "button"], stdout=subprocess.PIPE,
                          text=True)
            wait_until(lambda: d.window_named("Event Tester"))
            app, window = self.start(d)
            presses = []

            def count():
                return sum(1 for line in presses if line.startswith("ButtonPress"))

            threading.Thread(target=lambda: [presses.append(l) for l in xev.stdout], daemon=True).start()

            d.click(560, 380)  # empty overlay above the xev window
            self.assertTrue(wait_until(lambda: count() == 1, 3), "the click reached the window beneath")

            d.click(300, 300)  # the testbed element
            app.wait_for_line("testbed click 0 at 300,300")
            app.wait_for_line("testbed release")
            time.sleep(0.3)
            self.assertEqual(count(), 1, "a click on an element stays with the overlay")

            d.click(560, 380)  # pass-through is back once the cursor leaves the element
            self.assertTrue(wait_until(lambda: count() == 2, 3))

    def test_stays_above_a_window_that_was_clicked_focused_and_raised(self):
        with Desktop() as d:
            d.spawn(["xterm", "-geometry", "60x20+40+40"])
            xterm = wait_until(lambda: d.xdotool("search", "--class", "xterm").split())
            app, window = self.start(d)
            d.click(500, 200)
            d.xdotool("windowactivate", xterm[0])
            d.xdotool("windowraise", xterm[0])
            time.sleep(0.6)
            self.assertEqual(d.xdotool("getwindowfocus"), xterm[0], "the xterm has the focus")
            self.assertEqual(d.stacking()[0], window, "and the overlay is still above it")

    def check_what_a_person_sees(self, compositor):
        with Desktop(compositor=compositor) as d:
            d.spawn(["xterm", "-bg", "rgb:20/a0/40", "-geometry", "100x40+0+0"])
            wait_until(lambda: d.xdotool("search", "--class", "xterm"))
            time.sleep(0.5)
            app, window = self.start(d)
            shot = d.screenshot()
            name = "overlay-" + ("composited" if compositor else "plain")
            path = self.keep_screenshot(d, name)
            # The window beneath shows wherever the overlay draws nothing: never a black sheet.
            for x, y in ((500, 150), (150, 450), (500, 450)):
                self.assertEqual(shot.pixel(x, y), XTERM_BG, f"window beneath visible at {x},{y} ({path})")
            # The element is drawn, crisp, where it stands.
            self.assertEqual(shot.pixel(300, 300), BODY, path)
            box = shot.find(MASCOT_OUTLINE)
            self.assertIsNotNone(box, path)
            x0, y0, x1, y1 = box
            self.assertTrue(236 <= x0 and x1 <= 364 and 236 <= y0 and y1 <= 364, f"outline inside its box: {box}")

    def test_what_a_person_sees_without_a_compositor(self):
        self.check_what_a_person_sees(compositor=False)

    def test_what_a_person_sees_with_a_compositor(self):
        self.check_what_a_person_sees(compositor=True)


if __name__ == "__main__":
    unittest.main()
