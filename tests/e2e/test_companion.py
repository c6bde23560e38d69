"""The mascot on a real desktop: it lands, opens its menu, drops blocks that rest on the
focused window, and can be thrown."""
import time
import unittest

from fake_service import FakeService
from harness import Companion, Desktop, DesktopTestCase, mascot, mascot_box, wait_until

W, H = 1280, 800
MAIN_MENU = {"hi": -22, "login": -2, "blocks": 18, "dismiss": 38}
ORANGE = (255, 128, 0)


def white_near(shot, x0, y0, x1, y1):
    return sum(1 for y in range(max(0, y0), min(H, y1), 3) for x in range(max(0, x0), min(W, x1), 3)
               if shot.pixel(x, y) == (255, 255, 255))


def is_block(colour):
    """Anything drawn on the black desktop, where only blocks can be."""
    return colour != (0, 0, 0)


def block_bottom(shot, x):
    """The lowest row of the first block met going down column x from the top of the screen."""
    y = 0
    while y < H and shot.pixel(x, y) == (0, 0, 0):
        y += 1
    if y == H:
        return None
    colour = shot.pixel(x, y)
    while y + 1 < H and shot.pixel(x, y + 1) == colour:
        y += 1
    return y


class CompanionTest(DesktopTestCase):
    def enter_placing_mode(self, d):
        """Chooses " - Spawn Blocks" until the spawner's orange frame shows (the mascot may
        still have been settling when the line was clicked)."""
        for _ in range(4):
            centre = self.open_main_menu(d)
            d.click(*self.menu_line(centre, MAIN_MENU["blocks"]))
            if wait_until(lambda: d.screenshot().pixel(3, 3) == ORANGE, 1.5):
                return centre
        self.fail("placing mode never began: " + self.keep_screenshot(d, "no-spawner"))

    def start(self, d, **kwargs):
        service = FakeService().__enter__()
        self.addCleanup(service.__exit__)
        app = Companion(d, **kwargs)
        self.addCleanup(app.stop)
        app.wait_for_window()
        return app, service

    def test_mascot_lands_on_the_bottom_edge(self):
        with Desktop() as d:
            self.start(d)
            reached = wait_until(lambda: (mascot_box(d.screenshot()) or (0, 0, 0, 0))[3] >= H - 6, 20, 0.2)
            self.assertTrue(reached, self.keep_screenshot(d, "mascot-bottom"))

    def test_right_click_opens_the_main_menu_and_a_left_click_does_not(self):
        with Desktop() as d:
            app, service = self.start(d)
            state, centre = self.still_mascot(d)
            d.click(*centre, button=1)
            time.sleep(0.4)
            self.assertLess(white_near(d.screenshot(), centre[0] + 32, centre[1] - 140, centre[0] + 300, centre[1] - 20),
                            20, "a left click opens nothing")
            centre = self.open_main_menu(d)
            self.keep_screenshot(d, "main-menu")
            # Its second line is " - Log In": choosing it asks the service for the login.
            d.click(*self.menu_line(centre, MAIN_MENU["login"]))
            self.assertTrue(wait_until(lambda: service.seen("/api/miboexe/login?id="), 5))

    def test_blocks_drop_pile_up_and_go(self):
        with Desktop() as d:
            app, service = self.start(d)
            centre = self.enter_placing_mode(d)
            x = 150 if centre[0] > W / 2 else W - 150
            for _ in range(3):
                d.click(x, 200)
                time.sleep(0.7)
            time.sleep(2.5)
            d.click(W // 2, 60, button=3)  # ends the placing mode
            time.sleep(0.6)
            shot = d.screenshot()
            self.keep_screenshot(d, "blocks")
            self.assertNotEqual(shot.pixel(3, 3), ORANGE)
            for level in (64, 192, 320):
                self.assertTrue(is_block(shot.pixel(x, H - level)), f"a block {level} px up")
            self.assertFalse(is_block(shot.pixel(x, H - 448)), "three, not four")
            d.click(x, H - 320, button=3)  # removes the top block
            time.sleep(0.6)
            self.assertFalse(is_block(d.screenshot().pixel(x, H - 320)))
            self.assertTrue(is_block(d.screenshot().pixel(x, H - 192)))

    def test_blocks_rest_on_the_focused_window_which_moves_and_lets_go_while_a_button_is_down(self):
        with Desktop() as d:
            d.spawn(["xterm", "-geometry", "40x10+700+450"])
            xterm = wait_until(lambda: d.xdotool("search", "--class", "xterm").split())[0]
            d.xdotool("windowactivate", xterm)
            time.sleep(0.5)
            app, service = self.start(d)

            def drop_block(x, top):
                # Any click takes the window's walls away for a moment, so the block is
                # measured while placing mode is still on. A loaded machine slows the world
                # down rather than letting it fall behind, so the fall may take a while.
                self.enter_placing_mode(d)
                d.click(x, 70)
                # It has settled when two looks half a second apart agree (it may pass its place
                # on the way down and bounce up again).
                seen = [None]

                def settled():
                    now = resting_bottom(x, top)
                    same = now == seen[0]
                    seen[0] = now
                    return same
                time.sleep(1.0)
                wait_until(settled, 30, step=0.5)
                return seen[0]

            def resting_bottom(x, top):
                # Up from the window's top edge: the first thing drawn is what rests on it
                # (the mascot may stand higher up in the same column).
                shot = d.screenshot()
                veil = shot.pixel(x, 20)
                y = top - 1
                while y > 21 and shot.pixel(x, y) == veil:
                    y -= 1
                return y

            def left_and_top():
                frame = self.frame_of(d, xterm)
                return frame["x"], frame["y"]

            left, top = left_and_top()
            bottom = drop_block(left + 30, top)  # clear of the window's middle, where the mascot jumps
            self.assertAlmostEqual(bottom, top - 16 - 1, delta=4, msg=self.keep_screenshot(d, "window-block"))
            d.click(W // 2, 30, button=3)

            d.xdotool("windowmove", xterm, 200, 300)
            time.sleep(1.0)
            left, top = left_and_top()
            bottom = drop_block(left + 30, top)
            self.assertAlmostEqual(bottom, top - 16 - 1, delta=4, msg=self.keep_screenshot(d, "window-moved"))

            # A button held down takes the walls away: the block falls past the window's top.
            d.move(W // 2, 30)
            d.xdotool("mousedown", 3)
            time.sleep(1.5)
            first_met = block_bottom(d.screenshot(), left + 30)
            d.xdotool("mouseup", 3)
            self.assertGreaterEqual(first_met, top, "nothing rests above the window any more: " +
                                    self.keep_screenshot(d, "walls-gone"))

    @staticmethod
    def frame_of(d, window):
        """Position of the window manager's frame around a window."""
        tree = d.run(["xwininfo", "-id", window, "-tree"])
        parent = tree.split("Parent window id:")[1].split()[0]
        info = d.run(["xwininfo", "-id", parent])
        return {"x": int(info.split("Absolute upper-left X:")[1].split()[0]),
                "y": int(info.split("Absolute upper-left Y:")[1].split()[0])}

    def test_a_thrown_mascot_flies_lands_and_recovers(self):
        with Desktop() as d:
            self.start(d)
            state, centre = self.still_mascot(d)
            x, y = centre
            d.move(x, y)
            d.xdotool("mousedown", 1)
            for step in range(1, 9):
                d.xdotool("mousemove", x + 20 * step, y - 50 * step)
                time.sleep(0.05)
            time.sleep(0.3)
            held = mascot(d.screenshot())
            d.xdotool("mouseup", 1)
            seen = []
            deadline = time.monotonic() + 6
            while time.monotonic() < deadline:
                found = mascot(d.screenshot())
                if found and (not seen or seen[-1] != found[0]):
                    seen.append(found[0])
                time.sleep(0.05)
            self.assertTrue(held and held[0].startswith("held_"), f"held: {held}")
            self.assertIn("thrown", seen, seen)
            self.assertIn("landed", seen, seen)
            self.assertLess(seen.index("thrown"), seen.index("landed"), seen)
            self.assertIn(seen[-1], ("idle", "walk", "jump", "fall"), seen)


if __name__ == "__main__":
    unittest.main()
