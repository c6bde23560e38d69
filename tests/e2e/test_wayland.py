"""The companion on a Wayland desktop with no X server anywhere (headless sway, DISPLAY unset, so
only its Wayland overlay can open): its menu, a block resting on the focused terminal, a throw, a
chat bubble bursting, a Commune line posted, and clicks passing through to the windows beneath
wherever nothing of it is."""
import math
import os
import time
import unittest
import urllib.parse

from fake_service import FakeService
from harness import (BlockPlacing, Companion, DesktopTestCase, SwayDesktop, holds, line_box, lines_of,
                     mascot, mascot_of, menu_holding, moving, of_kind, open_spot, state_of, states_seen,
                     wait_until, ORANGE)

W, H = 1280, 720
MAIN_MENU = ["hi hii ~", " - Log In", " - Spawn Blocks", " - Dismiss"]
WHITE = (255, 255, 255)
# Two terminals off the floor, which stays the mascot's: the blocks rest on the focused one, and
# the other is there to be clicked into. The mascot appears in the middle of the screen, and
# falls from there to the floor beside the focused terminal.
BACK = "mibo-back"
BACK_RECT = (760, 300, 480, 240)
SIDE = "mibo-side"
SIDE_RECT = (40, 40, 300, 180)


def count(shot, box, test, step=3):
    """Samples every `step` px of the box (x0, y0, x1, y1) of a picture that pass `test`."""
    x0, y0, x1, y1 = (round(v) for v in box)
    return sum(1 for y in range(max(0, y0), min(shot.height, y1), step) for x in range(max(0, x0), min(shot.width, x1), step)
               if test(shot.pixel(x, y)))


def white_beside_mascot(shot, elements):
    """White samples of the whole picture outside the mascot (whose eyes shine white)."""
    m = mascot_of(elements)
    box = [round(v) for v in m["box"]] if m else (-1, -1, -1, -1)
    return sum(1 for y in range(0, H, 2) for x in range(0, W, 2)
               if shot.pixel(x, y) == WHITE and not (box[0] - 4 <= x <= box[2] + 4 and box[1] - 4 <= y <= box[3] + 4))


class WaylandTest(BlockPlacing, DesktopTestCase):
    @classmethod
    def setUpClass(cls):
        # One desktop for every scene: each scene starts its own companion, and sway and the
        # terminals are the same for all.
        cls.desktop = SwayDesktop((W, H)).__enter__()
        # What the focused terminal hears typed, a line at a time.
        cls.heard = os.path.join(cls.desktop.runtime, "heard.txt")
        try:
            cls.desktop.open_terminal(SIDE, SIDE_RECT)
            cls.desktop.open_terminal(BACK, BACK_RECT, ["sh", "-c", f"cat > {cls.heard}"])
        except BaseException:
            cls.desktop.__exit__()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__()

    def start(self, prepare=None, back_at=BACK_RECT[:2], **kwargs):
        """A fake service (`prepare(service)` scripts it first) and a companion on the desktop,
        the terminal BACK focused at `back_at`."""
        d = self.desktop
        d.swaymsg(f'[app_id="{BACK}"] move absolute position {back_at[0]} {back_at[1]}, focus')
        if not wait_until(lambda: d.window(BACK)["rect"][:2] == tuple(back_at) and d.focused_window() == BACK, 5):
            self.fail(f"the terminal is not focused at {back_at}: {d.window(BACK)}")
        service = FakeService().__enter__()
        self.addCleanup(service.__exit__)
        if prepare:
            prepare(service)
        app = Companion(d, **kwargs)
        self.addCleanup(app.stop)
        app.wait_for_window()  # with no DISPLAY, only the Wayland overlay can have opened
        return app, service

    def test_the_main_menu_opens_on_a_right_click_and_a_block_rests_on_the_focused_terminal(self):
        d = self.desktop
        # Left to its schedule the mascot may jump onto the terminal and catch the block.
        app, service = self.start(env={"MIBO_STAND_STILL": "1"})
        self.still_mascot(app)
        menu = self.open_main_menu(app)
        self.assertEqual(lines_of(menu), MAIN_MENU)
        shot = d.screenshot()
        path = self.keep_screenshot(d, "wayland-main-menu")
        # The panel is white, each line's letters dark on it, where the description says.
        box = menu["box"]
        self.assertGreater(count(shot, box, lambda c: c == WHITE), 0.5 * (box[2] - box[0]) * (box[3] - box[1]) / 9,
                           "the menu shows: " + path)
        for text in MAIN_MENU:
            self.assertGreater(count(shot, line_box(menu, text), lambda c: sum(c) < 200, 1), 10, f"{text!r} shows: {path}")
        self.assertGreater(menu["box"][0], mascot_of(app.elements())["position"][0], "beside the mascot, to its right")

        self.click_line(app, " - Spawn Blocks")
        self.dump_until(app, lambda es: of_kind(es, "spawner"), 5, "the spawner")
        if not wait_until(lambda: d.screenshot().pixel(3, 3) == ORANGE, 5):
            self.fail("the placing frame shows: " + self.keep_screenshot(d, "wayland-no-spawner"))
        # Walls from sway's tree: the block stops on the terminal's top edge, not the floor.
        left, top = d.window(BACK)["rect"][:2]
        bottom = self.place_block(app, left + 40, top)
        self.assertAlmostEqual(bottom, top - 16 - 1, delta=4, msg=self.keep_screenshot(d, "wayland-block"))
        resting = [b for b in of_kind(app.elements(), "block") if abs(b["position"][0] - (left + 40)) < 12]
        self.assertEqual(len(resting), 1, "one block in that column")
        self.assertAlmostEqual(resting[0]["box"][3], top - 16, delta=4, msg="described resting there too")

    def test_a_dragged_mascot_follows_the_pointer_and_flies_when_let_go(self):
        d = self.desktop
        app, service = self.start()
        state, (x, y) = self.still_mascot(app)
        side = 1 if x < W / 2 else -1
        d.move(x, y)
        d.press(1)
        for step in range(1, 9):
            d.seat.move(x + side * 20 * step, y - 50 * step)
            time.sleep(0.05)
        time.sleep(0.3)
        held = mascot(d.screenshot())
        described = mascot_of(app.elements())
        d.release(1)
        seen = states_seen(d, 6)
        self.keep_screenshot(d, "wayland-thrown")
        self.assertTrue(held and held[0].startswith("held_"), f"held: {held} ({described and described['state']})")
        # Pulled well towards the cursor against gravity (a spring: it trails behind).
        cursor = (x + side * 160, y - 400)
        travelled = math.hypot(cursor[0] - x, cursor[1] - y) - math.hypot(cursor[0] - held[1][0], cursor[1] - held[1][1])
        self.assertGreater(travelled, 120, f"held at {held[1]}, from {(x, y)} towards the cursor at {cursor}")
        self.assertIn("thrown", seen, seen)
        self.assertIn("landed", seen, seen)
        self.assertLess(seen.index("thrown"), seen.index("landed"), seen)
        self.assertIn(seen[-1], ("idle", "walk", "jump", "fall"), seen)

    def test_a_held_mascot_is_not_caught_by_the_focused_windows_walls(self):
        d = self.desktop
        # The terminal over the middle of the screen: the mascot appears inside its walls and
        # stands on the bottom one. As on X11, a button held down takes the walls away, so the
        # pull brings the mascot up through the top one.
        app, service = self.start(back_at=(520, 300), env={"MIBO_STAND_STILL": "1"})
        state, (x, y) = self.still_mascot(app)
        left, top, w, h = d.window(BACK)["rect"]
        self.assertTrue(left < x < left + w and top < y < top + h, f"the mascot at {(x, y)} stands inside the terminal")
        d.move(x, y)
        d.press(1)
        for step in range(1, 11):
            d.seat.move(x, y - (y - 20) * step // 10)
            time.sleep(0.05)
        # It swings on the spring below the pointer: its highest point of a second.
        held = []
        for _ in range(5):
            time.sleep(0.2)
            held.append(mascot_of(app.elements()))
        shot = self.keep_screenshot(d, "wayland-held-in-a-window")
        d.release(1)
        self.assertTrue(all(state_of(m["state"]) == "held" for m in held), [m["state"] for m in held])
        highest = min(m["box"][1] for m in held)
        self.assertLess(highest, top - 16, f"held as high as {highest:.0f}, pulled towards {(x, 20)} through the "
                        f"terminal's top at {top}: {shot}")

    def test_a_chat_line_falls_as_a_bubble_that_bursts_into_its_letters(self):
        d = self.desktop
        app, service = self.start(lambda s: s.add_messages(1, chatter={"dunmere": "guest7"}, text="hi there"),
                                  env={"MIBO_STAND_STILL": "1"})
        app.wait_for_line("last chat is now")

        def uncovered_bubble(elements):
            bubble = next(iter(of_kind(elements, "bubble")), None)
            return bubble if bubble and open_spot(elements, bubble) else None
        elements, bubble = self.settled(app, uncovered_bubble, what="the bubble, uncovered", still=False)
        self.assertIn("hi there", lines_of(bubble)[0])
        # It may still be falling: the whole picture is looked at, not where it was described.
        self.assertGreater(white_beside_mascot(d.screenshot(), elements), 300,
                           "the bubble shows: " + self.keep_screenshot(d, "wayland-bubble"))
        bubble = self.click_element(app, uncovered_bubble, what="the bubble, uncovered", still=False)
        tiles = self.dump_until(app, lambda es: not of_kind(es, "bubble") and of_kind(es, "tile"), 2, "tiles")
        self.assertEqual(sorted(lines_of(t)[0] for t in tiles), sorted(c for c in lines_of(bubble)[0] if c != " "),
                         "a tile for each letter")
        # They fly and come to rest for a while, each a white tile where it is described (but
        # those behind the mascot, which is drawn over them).
        def at_rest(elements):
            tiles = of_kind(elements, "tile")
            return tiles if tiles and not any(moving(t) for t in tiles) else None
        tiles = self.dump_until(app, at_rest, 5, "the tiles at rest")
        shot = d.screenshot()
        path = self.keep_screenshot(d, "wayland-bubble-tiles")
        shown = [t for t in tiles if count(shot, t["box"], lambda c: c == WHITE, 2) > 5]
        self.assertGreater(len(shown), len(tiles) / 2, f"{len(shown)} of {len(tiles)} tiles show: {path}")

    def test_a_commune_line_typed_is_posted_as_typed(self):
        d = self.desktop
        def logs_in(s):
            s.login_replies = [(200, {"status": True, "user": {"twitch": {"name": "Tester"}}})]
        app, service = self.start(logs_in, config='{"login_id":"1:2:3"}', env={"MIBO_STAND_STILL": "1"})
        self.choose_log_in(app, service)
        app.wait_for_line("login spawn result: ")
        self.close_bubble(app, "Logged in as Tester!")
        self.open_main_menu(app)
        self.click_line(app, " - Commune")
        self.dump_until(app, lambda es: menu_holding(es, "Commune to the wider world:"), 5, "the Commune entry")
        time.sleep(0.3)
        text = "a b&c \u00e9"
        d.type_text(text)
        time.sleep(0.3)
        self.keep_screenshot(d, "wayland-commune-typed")
        d.hold_key("Return")
        if not wait_until(lambda: service.seen("/api/miboexe/chat", "POST"), 5):
            self.fail("nothing posted: " + self.keep_screenshot(d, "wayland-commune-not-posted"))
        posts = service.seen("/api/miboexe/chat", "POST")
        self.assertEqual(len(posts), 1, posts)
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(posts[0]).query)["content"], [text], posts[0])
        with open(self.heard) as f:
            self.assertEqual(f.read(), "", "the terminal focused before heard none of it")

    def test_clicks_pass_through_to_the_windows_beneath_except_on_the_mascot(self):
        d = self.desktop
        app, service = self.start(env={"MIBO_STAND_STILL": "1"})
        self.still_mascot(app)
        self.assertEqual(d.focused_window(), BACK)
        # A left click on the mascot is the companion's: nothing beneath hears it (on the bare
        # desktop sway would have focused the workspace, and no window would be focused).
        self.click_element(app, mascot_of, what="the mascot", margin=24)
        time.sleep(0.3)
        self.assertEqual(d.focused_window(), BACK, "a click on the mascot stays with the companion")

        def free(point):
            elements = app.elements()
            return not any(holds(e, point, -8) for e in elements if not e["ignoreInput"])
        x, y, w, h = SIDE_RECT
        side_spot = next(p for p in ((x + w // 2, y + h // 2), (x + 30, y + 30), (x + w - 30, y + h - 30)) if free(p))
        d.click(*side_spot)
        self.assertTrue(wait_until(lambda: d.focused_window() == SIDE, 3),
                        f"a click at {side_spot} reached the terminal beneath: focused {d.focused_window()}; "
                        + self.keep_screenshot(d, "wayland-click-through"))
        bare = next(p for p in ((W // 2 - 100, 120), (W // 2, 200), (W - 60, 60)) if free(p))
        d.click(*bare)
        self.assertTrue(wait_until(lambda: d.focused_window() is None, 3),
                        f"a click at {bare} reached the bare desktop: focused {d.focused_window()}")


if __name__ == "__main__":
    unittest.main()
