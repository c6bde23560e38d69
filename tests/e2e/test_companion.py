"""The mascot on a real desktop: it lands, opens its menu, drops blocks that rest on the
focused window, and can be thrown."""
import math
import time
import unittest

from fake_service import FakeService
from harness import (BlockPlacing, Companion, Desktop, DesktopTestCase, centre_of, is_block, line_box, lines_of, mascot,
                     mascot_box, moving, of_kind, open_spot, states_seen, wait_until, ORANGE)

W, H = 1280, 800
MAIN_MENU = ["hi hii ~", " - Log In", " - Spawn Blocks", " - Dismiss"]


def white_near(shot, x0, y0, x1, y1):
    return sum(1 for y in range(max(0, y0), min(H, y1), 3) for x in range(max(0, x0), min(W, x1), 3)
               if shot.pixel(x, y) == (255, 255, 255))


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


class CompanionTest(BlockPlacing, DesktopTestCase):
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
            state, centre = self.still_mascot(app)
            self.click_element(app, lambda es: of_kind(es, "mascot")[0], what="the mascot", margin=24)
            time.sleep(0.4)
            self.assertFalse(of_kind(app.elements(), "menu"), "a left click opens nothing")
            self.assertLess(white_near(d.screenshot(), centre[0] + 32, centre[1] - 140, centre[0] + 300, centre[1] - 20),
                            20, "and nothing shows")
            menu = self.open_main_menu(app)
            self.keep_screenshot(d, "main-menu")
            box = [round(v) for v in menu["box"]]
            self.assertGreater(white_near(d.screenshot(), box[0], box[1], box[2], box[3]), 0.6 * (box[2] - box[0]) * (box[3] - box[1]) / 9,
                               "the menu shows where it is said to be: " + self.keep_screenshot(d, "main-menu-shown"))
            # Its second line is " - Log In": choosing it asks the service for the login.
            self.click_line(app, " - Log In")
            self.assertTrue(wait_until(lambda: service.seen("/api/miboexe/login?id="), 5))

    def test_the_main_menu_is_described_line_by_line_and_a_line_clicked_from_that_is_chosen(self):
        with Desktop() as d:
            app, service = self.start(d)
            menu = self.open_main_menu(app)
            self.assertEqual(lines_of(menu), MAIN_MENU)
            mascot = of_kind(app.elements(), "mascot")[0]
            self.assertGreater(menu["index"], mascot["index"], "the menu is drawn over the mascot")
            # Lines stacked top to bottom inside the menu's panel, none overlapping the next.
            outer = menu["box"]
            self.assertEqual(menu["drawables"][0]["kind"], "nineslice")
            self.assertEqual(menu["drawables"][0]["box"], outer, "the panel fills the menu")
            boxes = [line_box(menu, text) for text in MAIN_MENU]
            for text, box in zip(MAIN_MENU, boxes):
                self.assertTrue(outer[0] <= box[0] < box[2] <= outer[2] and outer[1] <= box[1] < box[3] <= outer[3],
                                f"{text!r} at {box} inside the menu at {outer}")
            for upper, lower in zip(boxes, boxes[1:]):
                self.assertLessEqual(upper[3], lower[1], f"{upper} above {lower}")
            # The menu hangs beside the mascot's head, to its right.
            self.assertGreater(outer[0], mascot["position"][0])
            self.assertLess(outer[1], mascot["box"][1])
            # The middle of " - Spawn Blocks", as described, chooses it: placing mode begins.
            x, y = centre_of(boxes[2])
            d.click(round(x), round(y))
            self.assertTrue(wait_until(lambda: d.screenshot().pixel(3, 3) == ORANGE, 5),
                            "the placing frame shows: " + self.keep_screenshot(d, "described-spawn-blocks"))
            spawner = of_kind(app.elements(), "spawner")
            self.assertEqual(len(spawner), 1)
            self.assertEqual(spawner[0]["box"], [0, 0, W, H], "the spawner covers the screen")

    def test_blocks_drop_pile_up_and_go(self):
        with Desktop() as d:
            # Left to its schedule the mascot may walk under the column and catch the pile on
            # its head.
            app, service = self.start(d, env={"MIBO_STAND_STILL": "1"})
            centre = self.enter_placing_mode(app)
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
            # A right click on the top block of the pile removes it. The pile may still shift a
            # little as it settles: the top block is the highest one in the column at each look.
            column = lambda es: sorted((b for b in of_kind(es, "block") if b["box"][0] <= x <= b["box"][2]),
                                       key=lambda b: b["position"][1])
            self.assertEqual(len(column(app.elements())), 3, "three blocks described in that column")
            top = self.click_element(app, lambda es: next(iter(column(es)), None), button=3, what="the top block")
            self.assertLess(abs(top["position"][1] - (H - 320)), 20, "the top block is the third one up")
            self.dump_until(app, lambda es: len(column(es)) == 2, 5, "two blocks left")
            time.sleep(0.3)
            self.assertFalse(is_block(d.screenshot().pixel(x, H - 320)))
            self.assertTrue(is_block(d.screenshot().pixel(x, H - 192)))

    def test_blocks_rest_on_the_focused_window_which_moves_and_lets_go_while_a_button_is_down(self):
        with Desktop() as d:
            xterm = self.start_xterm(d, "40x10+700+450")
            # The mascot stays where it lands: on its schedule it may jump onto the window and
            # stand under the block (which then rests on its head).
            app, service = self.start(d, env={"MIBO_STAND_STILL": "1"})

            def left_and_top():
                frame = self.frame_of(d, xterm)
                return frame["x"], frame["y"]

            left, top = left_and_top()
            bottom = self.drop_block(app, left + 30, top)
            self.assertAlmostEqual(bottom, top - 16 - 1, delta=4, msg=self.keep_screenshot(d, "window-block"))
            d.click(W // 2, 30, button=3)

            d.xdotool("windowmove", xterm, 200, 300)
            time.sleep(1.0)
            left, top = left_and_top()
            bottom = self.drop_block(app, left + 30, top)
            self.assertAlmostEqual(bottom, top - 16 - 1, delta=4, msg=self.keep_screenshot(d, "window-moved"))

            # A button held down takes the walls away: the block falls past the window's top.
            d.move(W // 2, 30)
            d.xdotool("mousedown", 3)
            time.sleep(1.5)
            first_met = block_bottom(d.screenshot(), left + 30)
            d.xdotool("mouseup", 3)
            self.assertGreaterEqual(first_met, top, "nothing rests above the window any more: " +
                                    self.keep_screenshot(d, "walls-gone"))

    def test_a_window_that_draws_its_own_shadows_gets_walls_at_its_visible_edges(self):
        with Desktop() as d:
            # An xterm that says, as GTK's client-side decorations do, that its outer 40 px at
            # the top (and 10 px on the sides) are invisible shadow.
            xterm = self.start_xterm(d, "40x10+700+450")
            d.run(["xprop", "-id", xterm, "-f", "_GTK_FRAME_EXTENTS", "32c", "-set", "_GTK_FRAME_EXTENTS", "10,10,40,0"])
            client = d.run(["xwininfo", "-id", xterm])
            client_top = int(client.split("Absolute upper-left Y:")[1].split()[0])
            client_left = int(client.split("Absolute upper-left X:")[1].split()[0])
            # Left to its schedule the mascot may jump onto the focused terminal and catch the
            # block on its head.
            app, service = self.start(d, env={"MIBO_STAND_STILL": "1"})

            def first_block_bottom():
                # Down the column from below the placing frame: the first thing drawn over the
                # black desktop is the block (the terminal's own top is lower down).
                shot = d.screenshot()
                x, y = client_left + 30, 30
                while y < client_top and shot.pixel(x, y) == (0, 0, 0):
                    y += 1
                if y >= client_top:
                    return None
                colour = shot.pixel(x, y)
                while shot.pixel(x, y + 1) == colour:
                    y += 1
                return y
            bottom = self.drop_block(app, client_left + 30, client_top + 40, first_block_bottom)
            self.assertAlmostEqual(bottom, client_top + 40 - 16 - 1, delta=4,
                                   msg=self.keep_screenshot(d, "frame-extents-block"))

    def test_placing_without_a_compositor_shows_the_desktop_and_takes_clicks_everywhere(self):
        with Desktop() as d:
            # A terminal to see through, and a small focused one elsewhere for the mascot to climb.
            xterm = self.start_xterm(d, "60x20+600+300")
            self.start_xterm(d, "20x3+20+20")
            frame = self.frame_of(d, xterm)
            before = d.screenshot()
            app, service = self.start(d)
            self.enter_placing_mode(app)
            time.sleep(1.0)  # the menu that was clicked bursts and its letters fly off
            shot = d.screenshot()
            self.keep_screenshot(d, "placing-without-compositor")
            self.assertEqual(shot.pixel(3, 3), ORANGE, "the placing frame shows")

            def unchanged(x0, y0, x1, y1):
                samples = [(x, y) for y in range(y0, y1, 7) for x in range(x0, x1, 7)]
                return sum(1 for p in samples if shot.pixel(*p) == before.pixel(*p)) / len(samples)
            terminal = (frame["x"] + 10, frame["y"] + 30, frame["x"] + frame["width"] - 10, frame["y"] + frame["height"] - 10)
            self.assertGreater(unchanged(*terminal), 0.8, "the terminal shows through, unveiled")
            self.assertGreater(unchanged(20, 150, W - 20, H - 200), 0.8, "and so does the bare desktop")

            # A click over the terminal and one on the bare desktop each drop a block onto the
            # floor; the terminal never sees its click.
            over_terminal = frame["x"] + frame["width"] - 60
            d.click(over_terminal, frame["y"] + 60)
            d.click(200, 150)
            # Each falls straight down; where it stops depends on what stands below (the mascot
            # may be walking there), so the description says where it came to rest.
            for x in (over_terminal, 200):
                self.dump_until(app, lambda es: any(abs(b["position"][0] - x) < 12 and b["position"][1] > 160
                                                    and not moving(b) for b in of_kind(es, "block")),
                                15, f"a block resting under {x}")
            self.assertNotEqual(d.xdotool("getwindowfocus"), xterm)
            d.click(W // 2, 30, button=3)  # ends the placing mode
            self.assertTrue(wait_until(lambda: d.screenshot().pixel(3, 3) != ORANGE, 5))
            # Out of placing mode, a click on the terminal goes to the terminal again.
            d.click(over_terminal, frame["y"] + 60)
            self.assertTrue(wait_until(lambda: d.xdotool("getwindowfocus") == xterm, 5))

    def test_a_thrown_mascot_flies_lands_and_recovers(self):
        with Desktop() as d:
            app, service = self.start(d)
            state, centre = self.still_mascot(app)
            x, y = centre
            d.move(x, y)
            d.xdotool("mousedown", 1)
            for step in range(1, 9):
                d.xdotool("mousemove", x + 20 * step, y - 50 * step)
                time.sleep(0.05)
            time.sleep(0.3)
            held = mascot(d.screenshot())
            d.xdotool("mouseup", 1)
            seen = states_seen(d, 6)
            self.assertTrue(held and held[0].startswith("held_"), f"held: {held}")
            # The pull lifted it well towards the cursor against gravity (a spring: it trails).
            cursor = (x + 160, y - 400)
            travelled = math.hypot(cursor[0] - x, cursor[1] - y) - math.hypot(cursor[0] - held[1][0], cursor[1] - held[1][1])
            self.assertGreater(travelled, 120, f"held at {held[1]}, from {centre} towards the cursor at {cursor}")
            self.assertIn("thrown", seen, seen)
            self.assertIn("landed", seen, seen)
            self.assertLess(seen.index("thrown"), seen.index("landed"), seen)
            self.assertIn(seen[-1], ("idle", "walk", "jump", "fall"), seen)


if __name__ == "__main__":
    unittest.main()
