"""The companion on desktops of other kinds: beside full-screen programs, under other window
managers, with compositors, and across several monitors."""
import time
import unittest

from fake_service import FakeService
from harness import (BlockPlacing, Companion, Desktop, DesktopTestCase, ORANGE, mascot, mascot_box, moving, of_kind,
                     wait_until)

W, H = 1280, 800


def white_pixels(shot, box=None):
    """White samples outside the given box (the mascot's eyes shine white)."""
    box = box or (-1, -1, -1, -1)
    return sum(1 for y in range(0, shot.height, 2) for x in range(0, shot.width, 2)
               if shot.pixel(x, y) == (255, 255, 255) and not (box[0] <= x <= box[2] and box[1] <= y <= box[3]))


class FullScreenTest(DesktopTestCase):
    @staticmethod
    def count(app, text):
        return len([l for l in app.lines if text in l])

    def test_the_companion_steps_aside_for_a_full_screen_window_and_comes_back(self):
        with FakeService() as fake, Desktop() as d:
            # A black terminal, so that what the companion draws stands out against it.
            d.spawn(["xterm", "-bg", "black", "-geometry", "60x20+300+200"])
            xterm = wait_until(lambda: d.xdotool("search", "--class", "xterm").split())[0]
            d.xdotool("windowactivate", xterm)
            app = Companion(d)
            self.addCleanup(app.stop)
            app.wait_for_window()
            app.wait_for_line("poll chat parse result: []")  # the chat is empty; what comes next is new
            self.still_mascot(app)

            d.run(["wmctrl", "-i", "-r", xterm, "-b", "add,fullscreen"])
            app.wait_for_line("stepping aside for a full-screen window")
            self.assertTrue(wait_until(lambda: mascot_box(d.screenshot()) is None, 5),
                            "the mascot is not drawn over it: " + self.keep_screenshot(d, "fullscreen-mascot-shown"))
            # Lines that come meanwhile wait; the world and the polls go on.
            polls = len(fake.seen("/api/chat?count="))
            fake.add_messages(2, chatter={"dunmere": "waiting"})
            app.wait_for_line(f'last chat is now "{fake.newest()}"', 30)
            self.assertGreater(len(fake.seen("/api/chat?count=")), polls)
            time.sleep(1.5)
            shot = d.screenshot()
            self.keep_screenshot(d, "fullscreen-hidden")
            self.assertIsNone(mascot_box(shot))
            self.assertLess(white_pixels(shot), 50, "no bubble falls over the full-screen window")
            # Nothing is taken from it either: a click lands on the terminal.
            d.click(W // 2, H // 2)
            self.assertEqual(d.xdotool("getwindowfocus"), xterm)

            d.run(["wmctrl", "-i", "-r", xterm, "-b", "remove,fullscreen"])
            app.wait_for_line("back from a full-screen window")
            self.assertTrue(wait_until(lambda: mascot_box(d.screenshot()) is not None, 5),
                            self.keep_screenshot(d, "fullscreen-not-back"))
            # The lines that waited fall now.
            self.assertTrue(wait_until(lambda: white_pixels(d.screenshot(), mascot_box(d.screenshot())) > 1000, 10),
                            self.keep_screenshot(d, "fullscreen-no-bubbles-after"))
            time.sleep(1)
            self.keep_screenshot(d, "fullscreen-back")

            # Full screen again, then the focus goes to another window: the companion is back.
            d.run(["wmctrl", "-i", "-r", xterm, "-b", "add,fullscreen"])
            self.assertTrue(wait_until(lambda: self.count(app, "stepping aside for a full-screen window") == 2, 10))
            before = self.count(app, "back from a full-screen window")
            d.spawn(["xterm", "-geometry", "30x5+50+50", "-title", "other"])
            other = wait_until(lambda: d.xdotool("search", "--name", "^other$").split())
            self.assertTrue(other)
            d.xdotool("windowactivate", other[0])
            self.assertTrue(wait_until(
                lambda: self.count(app, "back from a full-screen window") > before, 10),
                f"focus on {d.xdotool('getwindowfocus')}, the other is {other}: " + self.keep_screenshot(d, "fullscreen-other"))


class WindowManagersTest(BlockPlacing, DesktopTestCase):
    def test_walls_hold_and_clicks_pass_under_each_window_manager(self):
        for wm in ("openbox", "fluxbox", "xfwm4"):
            with self.subTest(wm=wm), FakeService(), Desktop(wm=wm) as d:
                other = self.start_xterm(d, "30x5+60+60")
                xterm = self.start_xterm(d, "80x10+720+450")  # clear of the mascot, which starts mid-screen
                # The mascot stays on the floor: jumping onto the window, it would catch blocks.
                app = Companion(d, env={"MIBO_STAND_STILL": "1"})
                self.addCleanup(app.stop)
                overlay = app.wait_for_window()
                frame = self.frame_of(d, xterm)
                # Drops side by side: each rests on the window's top edge.
                for attempt, offset in enumerate((60, 330)):
                    bottom = self.drop_block(app, frame["x"] + offset, frame["y"])
                    self.assertAlmostEqual(bottom, frame["y"] - 16 - 1, delta=4,
                                           msg=f"{wm}, drop {attempt}: " + self.keep_screenshot(d, f"wm-{wm}-block"))
                    d.click(W // 2, 30, button=3)  # ends the placing mode
                    self.assertTrue(wait_until(lambda: d.screenshot().pixel(3, 3) != ORANGE, 5))
                self.keep_screenshot(d, f"wm-{wm}")
                # Still on top, and a click where nothing is drawn reaches the window beneath.
                self.assertEqual(d.stacking()[0], overlay, f"{wm}: the overlay is the top-most window")
                other_frame = self.frame_of(d, other)
                d.click(other_frame["x"] + 40, other_frame["y"] + other_frame["height"] - 10)
                self.assertTrue(wait_until(lambda: d.xdotool("getwindowfocus") == other, 5),
                                f"{wm}: the click went through to the terminal beneath")
                app.stop()


class ClientSideDecorationsTest(BlockPlacing, DesktopTestCase):
    def test_a_real_gtk_window_gets_a_block_on_its_visible_top_edge(self):
        # With a compositor, and a window manager that says it knows _GTK_FRAME_EXTENTS
        # (xfwm4 does, openbox does not), GTK draws its header bar window with shadows around
        # it and says how wide they are.
        with FakeService(), Desktop(wm="xfwm4", compositor="xcompmgr") as d:
            d.spawn(["dbus-run-session", "--", "gtk3-demo"])
            def decorated():
                for w in d.xdotool("search", "--class", "gtk3-demo").split():
                    if "_GTK_FRAME_EXTENTS(CARDINAL)" in d.run(["xprop", "-id", w, "_GTK_FRAME_EXTENTS"]):
                        return w
                return None
            window = wait_until(decorated, 30, step=0.5)
            self.assertTrue(window, "GTK draws its own decorations here")
            d.xdotool("windowmove", window, 500, 300)
            d.xdotool("windowactivate", window)
            time.sleep(1)
            extents = [int(v) for v in d.run(["xprop", "-id", window, "_GTK_FRAME_EXTENTS"]).split("=")[1].split(",")]
            info = d.run(["xwininfo", "-id", window])
            left = int(info.split("Absolute upper-left X:")[1].split()[0])
            top = int(info.split("Absolute upper-left Y:")[1].split()[0])
            visible_top = top + extents[2]
            self.assertGreater(extents[2], 5, f"a shadow margin above the window: {extents}")
            app = Companion(d, env={"MIBO_STAND_STILL": "1"})
            self.addCleanup(app.stop)
            app.wait_for_window()
            column = left + extents[0] + 40
            bottom = self.drop_block(app, column, visible_top)
            self.keep_screenshot(d, "gtk-window-block")
            self.assertAlmostEqual(bottom, visible_top - 16 - 1, delta=4,
                                   msg=f"extents {extents}, window top {top}: " + self.keep_screenshot(d, "gtk-window-block"))


class CompositorsTest(DesktopTestCase):
    @staticmethod
    def terminal_seen(d, app):
        """A screenshot, and the colour of a point of the terminal that nothing of the
        companion's covered just before or just after it (the mascot may jump across it)."""
        before = app.elements()
        shot = d.screenshot()
        boxes = [e["box"] for e in before + app.elements()]
        clear = lambda x, y: all(not (b[0] - 8 <= x <= b[2] + 8 and b[1] - 8 <= y <= b[3] + 8) for b in boxes)
        point = next(((x, y) for y in range(250, 470, 20) for x in range(320, 660, 20) if clear(x, y)), None)
        return shot, point and shot.pixel(*point)

    def test_with_a_compositor_the_desktop_shows_through_and_starting_or_stopping_one_changes_nothing(self):
        for compositor in ("xcompmgr", "picom"):
            with self.subTest(compositor=compositor), FakeService() as fake, Desktop(compositor=compositor) as d:
                d.spawn(["xterm", "-geometry", "60x20+300+200"])
                wait_until(lambda: d.xdotool("search", "--class", "xterm").split())
                app = Companion(d)
                self.addCleanup(app.stop)
                app.wait_for_window()
                fake.add_messages(2, chatter={"dunmere": compositor})
                app.wait_for_line(f'last chat is now "{fake.newest()}"', 30)
                time.sleep(3)
                shot, terminal = self.terminal_seen(d, app)
                self.keep_screenshot(d, f"compositor-{compositor}")
                found = mascot(shot)
                self.assertTrue(found, f"{compositor}: the mascot is drawn")
                self.assertEqual(terminal, (255, 255, 255), f"{compositor}: the terminal shows through")
                self.assertGreater(white_pixels(shot, (300, 200, 670, 480)), 200, f"{compositor}: the bubbles are drawn")

                # Taken away and started again while the companion runs: it stays as it was.
                d.stop_compositor()
                time.sleep(1.5)
                without, terminal = self.terminal_seen(d, app)
                self.keep_screenshot(d, f"compositor-{compositor}-stopped")
                self.assertTrue(mascot(without), f"{compositor} stopped: the mascot is drawn")
                self.assertEqual(terminal, (255, 255, 255), "the terminal still shows, not a black screen")
                d.start_compositor()
                time.sleep(1.5)
                again, terminal = self.terminal_seen(d, app)
                self.keep_screenshot(d, f"compositor-{compositor}-again")
                self.assertTrue(mascot(again), f"{compositor} started again: the mascot is drawn")
                self.assertEqual(terminal, (255, 255, 255), f"{compositor} started again: the terminal shows through")
                app.stop()


# Two monitors of different heights side by side, joined by Xinerama in a Xephyr: heads
# 800 x 600 at 0,0 and 1280 x 720 at 800,0, and a strip 800 x 120 under the first that no
# monitor shows. (The smaller one comes first because Xephyr moves the pointer only on its
# first screen; the physics tests also build the other order.)
MONITORS = [(800, 600), (1280, 720)]
SMALL = (0, 0, 800, 600)


def on_small(point):
    return SMALL[0] <= point[0] < SMALL[2] and SMALL[1] <= point[1] < SMALL[3]


class MonitorsTest(BlockPlacing, DesktopTestCase):
    def test_on_the_smaller_monitor_nothing_is_lost_below_its_bottom(self):
        with FakeService() as fake, Desktop(monitors=MONITORS) as d:
            d.move(400, 300)  # the person looks at the smaller monitor
            # Standing where it starts, the mascot stays on the smaller monitor this scene is about.
            app = Companion(d, env={"MIBO_STAND_STILL": "1"})
            self.addCleanup(app.stop)
            app.wait_for_window()
            app.wait_for_line("monitors: 2")
            state, centre = self.still_mascot(app)
            box = mascot_box(d.screenshot())
            self.assertTrue(on_small(centre), f"the mascot starts where the pointer is: {centre}")
            self.assertAlmostEqual(box[3], 599, delta=6, msg="standing on that monitor's bottom edge: " +
                                   self.keep_screenshot(d, "monitors-mascot"))

            # Chat lines fall on the mascot's monitor and come to rest on its floor.
            fake.add_messages(3, chatter={"dunmere": "small"})
            app.wait_for_line(f'last chat is now "{fake.newest()}"', 30)
            # The mascot in front may hide much of them: where they lie is read from the
            # companion's description, what shows below the monitor from the picture.
            bubbles = self.dump_until(
                app, lambda es: len(of_kind(es, "bubble")) == 3 and not any(moving(b) for b in of_kind(es, "bubble"))
                and of_kind(es, "bubble"), 15, "three bubbles at rest")
            shot = d.screenshot()
            self.keep_screenshot(d, "monitors-bubbles")
            for bubble in bubbles:
                self.assertTrue(on_small(bubble["position"]), f"a bubble on the mascot's monitor: {bubble['box']}")
                self.assertLessEqual(bubble["box"][3], 600 + 2, "resting on its floor")
            whites = [(x, y) for y in range(0, shot.height, 3) for x in range(0, shot.width, 3)
                      if shot.pixel(x, y) == (255, 255, 255)]
            self.assertFalse([p for p in whites if p[0] < 800 and p[1] >= 600], "nothing below its bottom")

            # A block dropped there rests on that monitor's floor, not at y = 719.
            centre = self.enter_placing_mode(app)
            self.assertEqual(d.screenshot().pixel(3, 3), (255, 128, 0), self.keep_screenshot(d, "monitors-no-placing"))
            column = 60 if centre[0] > 300 else 700
            d.click(column, 80)
            time.sleep(3)
            shot = d.screenshot()
            y = 80
            while y < shot.height and shot.pixel(column, y) in ((0, 0, 0), (255, 128, 0)):
                y += 1
            colour = shot.pixel(column, y)
            while y + 1 < shot.height and shot.pixel(column, y + 1) == colour:
                y += 1
            self.assertAlmostEqual(y, 599, delta=3, msg="the block's bottom: " + self.keep_screenshot(d, "monitors-block"))
            d.click(400, 200, button=3)  # ends the placing mode
            self.assertTrue(wait_until(lambda: d.screenshot().pixel(3, 3) != (255, 128, 0), 5))
            self.keep_screenshot(d, "monitors-block")


if __name__ == "__main__":
    unittest.main()
