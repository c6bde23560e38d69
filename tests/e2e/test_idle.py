"""A companion with nothing to do does nothing: once the mascot stands still its process hardly
wakes, and still answers the pointer at once and hands clicks elsewhere through."""
import os
import subprocess
import threading
import time
import unittest

from fake_service import FakeService
from harness import Companion, Desktop, DesktopTestCase, mascot_box, menu_holding, process_wakes, wait_until

# Wakes a second of the whole process (every thread) that a resting companion stays below. A
# frame loop that runs frames without need wakes over a hundred times a second; one that waits
# wakes for its few timers and the chat polls. Generous: the machine may be loaded.
RESTING_WAKES = 20


def wakes_a_second(pid, seconds):
    before, start = process_wakes(pid), time.monotonic()
    time.sleep(seconds)
    return (process_wakes(pid) - before) / (time.monotonic() - start)


class IdleTest(DesktopTestCase):
    def start(self, d, env=None):
        service = FakeService().__enter__()
        self.addCleanup(service.__exit__)
        service.add_messages(1)
        app = Companion(d, config='{"login_id":"1:2:3","last_chat":"%s"}' % service.newest(), env=env)
        self.addCleanup(app.stop)
        app.wait_for_window()
        return app, service

    def test_a_resting_companion_hardly_wakes_and_still_answers_the_pointer(self):
        with Desktop() as d:
            # A window beneath the overlay that reports every click it gets.
            xev = d.spawn(["xev", "-geometry", "300x200+40+40", "-event", "button"], stdout=subprocess.PIPE, text=True)
            self.assertTrue(wait_until(lambda: d.xdotool("search", "--name", "Event Tester")), "xev shows")
            presses = []
            threading.Thread(target=lambda: [presses.append(l) for l in xev.stdout], daemon=True).start()

            def pressed():
                return sum(1 for line in presses if line.startswith("ButtonPress"))

            app, _ = self.start(d, env={"MIBO_STAND_STILL": "1"})
            self.still_mascot(app)
            d.move(900, 100)  # away from everything the companion shows
            # Past the start's busy seconds: the first checks, and the first two chat polls
            # (finding nothing, each waits twice as long for the next: then twenty seconds).
            self.assertTrue(wait_until(lambda: sum("/api/chat?count=1" in l for l in app.lines) >= 2, 30),
                            "the chat is polled")
            time.sleep(1.5)
            rate = wakes_a_second(app.proc.pid, 6)
            self.assertLess(rate, RESTING_WAKES, f"a resting companion woke {rate:.0f} times a second")

            # After a long wait the pointer over the mascot is noticed, and a click there is its.
            time.sleep(2)
            shot = d.screenshot()
            box = mascot_box(shot)
            self.assertIsNotNone(box, self.keep_screenshot(d, "idle-no-mascot"))
            d.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2, button=3)
            self.assertTrue(wait_until(lambda: menu_holding(app.elements(), "hi hii ~"), 5),
                            "a right click after a wait opens the menu: " + self.keep_screenshot(d, "idle-no-menu"))
            self.assertEqual(pressed(), 0, "the click stayed with the overlay")

            # Closed again, the companion rests; a click beside it after a wait reaches the window beneath.
            self.click_line(app, " - Dismiss")
            d.move(900, 100)
            self.dump_until(app, lambda es: not menu_holding(es, "hi hii ~"), 5, "the menu gone")
            time.sleep(3)
            d.click(150, 140)
            self.assertTrue(wait_until(lambda: pressed() == 1, 3),
                            "a click where nothing is drawn passes through: " + self.keep_screenshot(d, "idle-no-pass"))


if __name__ == "__main__":
    unittest.main()
