"""How the companion looks while it lives: the mascot steps through the pictures of its walk and
blinks while it stands; its menu is a speech bubble, outlined, its tail pointing at the mascot,
on a light desktop and on a dark one alike, and the chat's bubbles wear the same outline; the
README's animation plays in a browser."""
import os
import subprocess
import time
import unittest

import browser
from fake_service import FakeService
from harness import (SLOW, Companion, Desktop, DesktopTestCase, Screenshot, mascot, mascot_of, menu_holding, of_kind,
                     state_of, wait_until)

W, H = 1024, 600
LIGHT, DARK = (236, 236, 240), (26, 26, 36)
PANEL_OUTLINE = (34, 32, 52)  # the speech bubbles' outline (scripts/make_art.py's "B")
WHITE = (255, 255, 255)
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def grab(d, box):
    """A screenshot of the part (x0, y0, x1, y1) of the screen, clipped to it; with its corner."""
    x0, y0 = max(0, int(box[0])), max(0, int(box[1]))
    x1, y1 = min(W, int(box[2])), min(H, int(box[3]))
    raw = subprocess.run(["import", "-window", "root", "-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage",
                          "-depth", "8", "rgb:-"], env=d.env, capture_output=True, check=True).stdout
    return Screenshot(x1 - x0, y1 - y0, raw), (x0, y0)


def count(shot, colour, box):
    x0, y0, x1, y1 = (max(0, round(box[0])), max(0, round(box[1])),
                      min(shot.width, round(box[2])), min(shot.height, round(box[3])))
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if shot.pixel(x, y) == colour)


class LooksTest(DesktopTestCase):
    def start(self, d, env, config=None):
        service = FakeService().__enter__()
        self.addCleanup(service.__exit__)
        app = Companion(d, config=config, env=env)
        self.addCleanup(app.stop)
        app.wait_for_window()
        return app, service

    def test_walking_the_mascot_steps_through_four_pictures(self):
        with Desktop(size=(W, H)) as d:
            # The same walk every time: 256 px one way in a second, a second's rest, back.
            app, _ = self.start(d, {"MIBO_FIXED_WALK": "1"})
            # Its first walk starts within about 4 s, once it has landed and its first rest is over.
            seen, walk = [], []
            deadline = time.monotonic() + 9 * SLOW
            while len(walk) < 4 and time.monotonic() < deadline:
                shot, _ = grab(d, (0, H - 180, W, H))
                found = mascot(shot)
                if found:
                    seen.append(found[0])
                walk = sorted({p for p in seen if state_of(p) == "walk"})
            self.assertGreaterEqual(len(walk), 4, f"the walk's pictures on screen: {walk}, of {len(seen)} looks: "
                                    + self.keep_screenshot(d, "looks-walk"))

    def test_standing_it_blinks_and_its_speech_is_an_outlined_bubble_pointing_at_it(self):
        with Desktop(size=(W, H)) as d:
            d.run(["xsetroot", "-solid", "#%02x%02x%02x" % LIGHT])
            service = FakeService().__enter__()
            self.addCleanup(service.__exit__)
            service.add_messages(1, text="outlined")
            app = Companion(d, config='{"login_id":"1:2:3","last_chat":"m1000"}', env={"MIBO_STAND_STILL": "1"})
            self.addCleanup(app.stop)
            app.wait_for_window()
            _, (x, y) = self.still_mascot(app)
            d.move(W - 20, 20)  # away from it: a hovered mascot is still the same picture, but out of the way

            # Standing: a blink within 10 s (its first comes 3 to 6 s after it stood), and
            # between blinks the eyes open.
            seen = set()
            deadline = time.monotonic() + 10 * SLOW
            while "idle_blink" not in seen and time.monotonic() < deadline:
                shot, _ = grab(d, (x - 80, y - 80, x + 80, y + 80))
                found = mascot(shot, among=("idle", "idle_blink"))
                if found:
                    seen.add(found[0])
            self.assertEqual(seen, {"idle", "idle_blink"}, self.keep_screenshot(d, "looks-no-blink"))

            # The chat line has fallen: its bubble is outlined in the panels' dark colour all round.
            _, bubble = self.settled(app, lambda es: (of_kind(es, "bubble") or [None])[0], 15, "the chat bubble")
            shot = d.screenshot()
            x0, y0, x1, y1 = bubble["box"]
            outline = count(shot, PANEL_OUTLINE, (x0 - 1, y0 - 1, x1 + 1, y1 + 1))
            self.assertGreater(outline, 2 * (x1 - x0 + y1 - y0), "the bubble's outline: "
                               + self.keep_screenshot(d, "looks-bubble"))
            self.assertGreater(count(shot, WHITE, bubble["box"]), (x1 - x0) * (y1 - y0) / 3)

            menu = self.open_main_menu(app)
            mascot_now = mascot_of(app.elements())
            for name, background in (("light", LIGHT), ("dark", DARK)):
                d.run(["xsetroot", "-solid", "#%02x%02x%02x" % background])
                time.sleep(0.5)
                _, menu = self.settled(app, lambda es: menu_holding(es, "hi hii ~"), 5, "the menu")
                path = self.keep_screenshot(d, f"looks-menu-{name}")
                shot = d.screenshot()
                panel, tail = menu["drawables"][0], menu["drawables"][-1]
                self.assertEqual(panel["kind"], "nineslice")
                self.assertTrue(tail["source"].endswith("tail_l"), tail["source"])
                px0, py0, px1, py1 = panel["box"]
                tx0, ty0, tx1, ty1 = tail["box"]
                mx = mascot_now["position"][0]
                # The desktop shows as it is set, beside the panel.
                self.assertEqual(shot.pixel(round(px1) + 40, round(py0) + 4), background, path)
                # The panel's edge is the dark outline, its inside white.
                row = round((py0 + py1) / 2)
                self.assertIn(PANEL_OUTLINE, [shot.pixel(round(px0) + i, row) for i in range(3)], f"{name}: {path}")
                self.assertIn(PANEL_OUTLINE, [shot.pixel(round(px1) - i, row) for i in range(1, 4)], f"{name}: {path}")
                self.assertEqual(shot.pixel(round(px0) + 12, row), WHITE, f"{name}: {path}")
                # The tail leaves the panel's side that faces the mascot, white inside a dark
                # outline, its tip below and outside the panel, towards the mascot.
                self.assertLess(mx, (px0 + px1) / 2, "the mascot is on the panel's left")
                self.assertLess(tx0, px0 - 10, f"the tail sticks out on the left: {path}")
                self.assertGreater(count(shot, WHITE, (tx0, ty0, px0, ty1)), 40, f"{name}: {path}")
                self.assertGreater(count(shot, PANEL_OUTLINE, (tx0, ty0, px0, ty1)), 40, f"{name}: {path}")
                tip = max(((xx, yy) for yy in range(round(ty0), round(ty1)) for xx in range(round(tx0), round(px0))
                           if shot.pixel(xx, yy) == PANEL_OUTLINE), key=lambda p: p[1] - p[0])
                self.assertLess(tip[0], px0 - 15, f"{name}: the tip at {tip}: {path}")
                self.assertGreater(tip[1], py1 - 12, f"{name}: the tip at {tip}, the panel's bottom at {py1}: {path}")
                self.assertLess(abs(tip[0] - mx), abs(px0 - mx) + 1, "the tip is nearer the mascot than the panel")

    @unittest.skipUnless(browser.available(), "needs Debian's chromium and chromium-driver")
    def test_the_readmes_animation_plays_in_a_browser(self):
        found = [n for n in ("mibo.webp", "mibo.apng", "mibo.gif") if os.path.exists(os.path.join(DOCS, n))]
        self.assertTrue(found, "scripts/make_readme_media.py made the README's animation in docs/")
        page = os.path.abspath(os.path.join(DOCS, found[0]))
        folder = self.shots_dir
        os.makedirs(folder, exist_ok=True)
        with browser.Browser(size=(700, 420)) as b:
            b.open("file://" + page)
            shots = []
            for i in range(2):
                time.sleep(1.2)
                path = os.path.join(folder, f"looks-animation-{i}.png")
                b.screenshot(path)
                with open(path, "rb") as f:
                    shots.append(f.read())
        self.assertGreater(min(len(s) for s in shots), 10000, "the browser shows a picture: " + folder)
        self.assertNotEqual(shots[0], shots[1], "a second later it shows another picture: " + folder)


if __name__ == "__main__":
    unittest.main()
