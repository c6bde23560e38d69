"""The companion against a fake companion web service on loopback: chat bubbles, login,
Commune, live notices, and an unreachable service."""
import json
import signal
import time
import unittest

from fake_service import PORT, FakeService
from harness import (Companion, Desktop, DesktopTestCase, mascot, mascot_box, mascot_of, mascot_state, lines_of, menu_holding, of_kind,
                     open_spot, wait_until)

W, H = 1280, 800


def white_pixels(shot, mascot=None):
    """White samples outside the mascot (whose eyes shine white): bubbles, tiles and panels. The
    mascot is within the box `mascot` when given; else where its outline's colour is found in
    the picture (which twice counted its eyes as leftover tiles)."""
    box = [round(v) for v in mascot] if mascot else (mascot_box(shot) or (-1, -1, -1, -1))
    return sum(1 for y in range(0, H, 2) for x in range(0, W, 2)
               if shot.pixel(x, y) == (255, 255, 255) and not (box[0] <= x <= box[2] and box[1] <= y <= box[3]))


def white_beside_mascot(d, app):
    """White samples of a picture outside the mascot as the companion describes it. The mascot
    may walk or jump between a description and the picture (its eyes were counted as tiles
    twice), so the picture is taken between two descriptions and both boxes are left out."""
    before = mascot_of(app.elements())
    shot = d.screenshot()
    after = mascot_of(app.elements())
    boxes = [m["box"] for m in (before, after) if m]
    if not boxes:
        return white_pixels(shot)
    return white_pixels(shot, [min(b[0] for b in boxes), min(b[1] for b in boxes),
                               max(b[2] for b in boxes), max(b[3] for b in boxes)])


class OnlineTest(DesktopTestCase):
    def start(self, d, **kwargs):
        app = Companion(d, **kwargs)
        self.addCleanup(app.stop)
        app.wait_for_window()
        return app

    def test_chat_lines_fall_as_bubbles_that_burst(self):
        with FakeService() as fake, Desktop() as d:
            fake.add_messages(6)                               # discord chatters, ids 0, 1, 2
            fake.add_messages(4, chatter={"dunmere": "guest7"})  # named as they are
            app = self.start(d)
            first = app.wait_for_line("last chat is now")
            self.assertEqual(first, f'last chat is now "{fake.newest()}"')
            self.assertEqual(fake.seen("/api/chat?count="), [f"/api/chat?count={n}" for n in (1, 2, 4, 8)])
            lookups = fake.seen("/api/user?")
            self.assertTrue(lookups, "discord names are looked up")
            self.assertEqual(len(lookups), len(set(lookups)), "once per id")
            self.assertTrue(all(l.startswith("/api/user?select=discord.name&where=discord.id=") for l in lookups))

            # Bubbles fall from the top and settle.
            self.assertTrue(wait_until(lambda: white_pixels(d.screenshot()) > 2000, 5), "bubbles on screen")
            time.sleep(2)
            self.keep_screenshot(d, "chat-bubbles")

            # Three more: the next poll asks for 1, 2 and 4 records and meets the marker.
            marker = fake.newest()
            fake.add_messages(3, chatter={"dunmere": "late"})
            before = len(fake.seen("/api/chat?count="))
            second = app.wait_for_line(f'last chat is now "{fake.newest()}"', 20)
            self.assertEqual(fake.seen("/api/chat?count=")[before:], [f"/api/chat?count={n}" for n in (1, 2, 4)])
            tests = [l for l in app.lines if l.startswith("testing: ")][-3:]
            self.assertEqual(tests[0], f'testing: 0, "{marker}" - "{fake.chat[-2]["message"]}": 0')
            self.assertEqual(tests[1], f'testing: 1, "{marker}" - "{fake.chat[-3]["message"]}": 0')
            self.assertEqual(tests[2], f'testing: 0, "{marker}" - "{marker}": 1')

            # The marker survives a restart.
            app.signal(signal.SIGTERM)
            self.assertEqual(app.wait(), 15)
            self.assertEqual(app.config()["last_chat"], fake.newest())
            again = Companion(d, folder=app.folder)
            self.addCleanup(again.stop)
            self.assertIn(fake.newest(), again.wait_for_line("config result: "))

    def test_a_released_bubble_bursts_into_tiles_that_vanish(self):
        with FakeService() as fake, Desktop() as d:
            fake.add_messages(1, chatter={"dunmere": "guest7"}, text="hi there")
            app = self.start(d)
            app.wait_for_line("last chat is now")
            # It falls from the top edge onto the mascot, which may hide it a while.
            self.assertTrue(wait_until(lambda: white_pixels(d.screenshot()) > 300, 10),
                            self.keep_screenshot(d, "one-bubble"))
            # Pressed where the bubble lies and nothing drawn over it (the mascot, in front of
            # bubbles) takes the press, once both stand still; released, it bursts.
            def uncovered_bubble(elements):
                bubble = next(iter(of_kind(elements, "bubble")), None)
                return bubble if bubble and open_spot(elements, bubble) else None
            self.settled(app, uncovered_bubble, what="the bubble, uncovered", still=False)
            before = white_pixels(d.screenshot())
            # Alone on the floor it rocks a long while: it is pressed when slow.
            bubble = self.click_element(app, uncovered_bubble, what="the bubble, uncovered", still=False)
            tiles = self.dump_until(app, lambda es: not of_kind(es, "bubble") and of_kind(es, "tile"), 2, "tiles")
            self.assertIn("hi there", lines_of(bubble)[0])
            self.assertEqual(sorted(lines_of(t)[0] for t in tiles), sorted(c for c in lines_of(bubble)[0] if c != " "),
                             "a tile for each letter")
            burst = wait_until(lambda: white_pixels(d.screenshot()) > 1.3 * before, 1)
            self.keep_screenshot(d, "bubble-tiles")
            self.assertTrue(burst, "tiles fly")
            time.sleep(6.5)
            self.assertEqual(white_beside_mascot(d, app), 0, self.keep_screenshot(d, "bubble-gone"))
            self.assertFalse(of_kind(app.elements(), "tile"), "the tiles are gone")

    def test_login_then_commune(self):
        with FakeService() as fake, Desktop() as d:
            fake.add_messages(1, chatter={"dunmere": "someone"})
            fake.login_replies = [(200, {"status": False, "url": f"http://127.0.0.1:{PORT}/authorize?who=1"}),
                                  (200, {"status": False})]
            # The chat already seen: a bubble lying beside the mascot would take the clicks
            # meant for its menus.
            app = self.start(d, config=json.dumps({"last_chat": fake.newest()}))

            self.choose_log_in(app, fake)
            app.wait_for_line("login spawn result: ")
            self.assertTrue(wait_until(lambda: app.opened() == [f"http://127.0.0.1:{PORT}/authorize?who=1"], 5),
                            app.opened())
            time.sleep(0.5)
            self.keep_screenshot(d, "login-prompt")
            # A click anywhere on the prompt sends the second check; it fails.
            self.click_element(app, lambda es: menu_holding(es, "We've opened a webpage for you."),
                               what="the login prompt")
            app.wait_for_line("login 1 result: ")
            time.sleep(0.5)
            self.keep_screenshot(d, "login-error")
            self.assertEqual(len(app.opened()), 1, "no page opens a second time")
            self.close_bubble(app, "An error has occured.")

            fake.login_replies = [(200, {"status": True, "user": {"twitch": {"name": "Tester"}}})]
            self.choose_log_in(app, fake)
            self.assertTrue(app.wait_for_line('"name": "Tester"').startswith("login spawn result: "))
            time.sleep(0.5)
            self.keep_screenshot(d, "logged-in")
            self.close_bubble(app, "Logged in as Tester!")

            # Logged in, the same line opens the Commune entry instead of checking again.
            checks = len(fake.seen("/api/miboexe/login"))
            self.open_commune(app)
            self.assertEqual(len(fake.seen("/api/miboexe/login")), checks)
            d.xdotool("type", "--delay", "80", "a b&c")
            time.sleep(0.3)
            self.keep_screenshot(d, "commune-typed")
            # A person holds a key for a few frames; raylib sees a press only across frames.
            d.hold_key("Return")
            self.assertTrue(wait_until(lambda: fake.seen("/api/miboexe/chat", "POST"), 5))
            post = fake.seen("/api/miboexe/chat", "POST")[0]
            self.assertTrue(post.endswith("&content=a%20b%26c"), post)
            app.wait_for_line("SET METHOD: POST")
            posted = fake.newest()
            time.sleep(1)
            app.signal(signal.SIGTERM)
            app.wait()
            self.assertEqual(app.config()["last_chat"], posted, "the own post is marked as seen")
            self.assertNotIn(f'last chat is now "{posted}"', app.lines, "and never shown back")

    def test_typing_in_the_commune_and_stopping_while_typing(self):
        for stop in ("SIGTERM", "Escape"):
            with self.subTest(stop=stop), FakeService() as fake, Desktop() as d:
                fake.login_replies = [(200, {"status": True, "user": {"twitch": {"name": "Tester"}}})]
                app = self.start(d, config='{"login_id":"1:2:3","keep":1}')
                self.choose_log_in(app, fake)
                app.wait_for_line("login spawn result: ")
                self.close_bubble(app, "Logged in as Tester!")

                self.open_commune(app)
                # Characters beyond ASCII, and quick taps that press and release within a frame.
                d.xdotool("type", "--delay", "120", "\u00e9\ud55c")
                d.xdotool("key", "BackSpace")
                time.sleep(0.3)
                if stop == "SIGTERM":
                    # The service takes its time to answer the post; the program is stopped
                    # meanwhile. The answer still reaches the saved configuration.
                    real_reply = fake.reply

                    def slow(method, path):
                        answer = real_reply(method, path)
                        if method == "POST":
                            time.sleep(0.8)
                        return answer
                    fake.reply = slow
                d.xdotool("key", "Return")
                self.assertTrue(wait_until(lambda: fake.requests and fake.requests[-1][0] == "POST", 5), app.lines[-20:])
                post = fake.seen("/api/miboexe/chat", "POST")[0]
                self.assertTrue(post.endswith("&content=%C3%A9"), post)
                self.assertNotIn("1:2:3", "\n".join(app.lines), "the login id stays out of the log")
                if stop == "SIGTERM":
                    # Stopping with the entry open (it holds the keyboard) is a clean stop.
                    app.signal(signal.SIGTERM)
                    self.assertEqual(app.wait(), 15)
                    posted = fake.newest()
                else:
                    posted = fake.newest()
                    time.sleep(1)
                    self.open_commune(app)
                    d.xdotool("type", "--delay", "80", "unsent")
                    d.hold_key("Escape")
                    self.assertEqual(app.wait(), 0)
                self.assertEqual(app.config(), {"login_id": "1:2:3", "keep": 1, "last_chat": posted})
                self.assertFalse([l for l in app.lines if "WARNING" in l], app.lines[-10:])

    def test_live_notices(self):
        with FakeService() as fake, Desktop() as d:
            fake.live = ["velmarox", "otherchan"]
            app = self.start(d)
            app.wait_for_line("kessa result: ")
            app.wait_for_line("velmarox is live!")
            app.wait_for_line("otherchan is live!")
            self.assertTrue(wait_until(lambda: mascot_state(d.screenshot()) == "wired", 5),
                            self.keep_screenshot(d, "live-wired"))
            self.keep_screenshot(d, "live-notice")
            # Only the last notice stays: " - Watch Stream" opens that channel's page.
            self.dump_until(app, lambda es: [lines_of(m)[0] for m in of_kind(es, "menu")] == ["otherchan is live!"],
                            5, "only the last notice")
            self.click_line(app, " - Watch Stream")
            self.assertTrue(wait_until(lambda: app.opened() == [f"http://127.0.0.1:{PORT}/twitch/otherchan"], 5),
                            app.opened())

    def test_dismissing_the_makers_notice_snoozes_live_mode(self):
        with FakeService() as fake, Desktop() as d:
            fake.live = ["velmarox"]
            app = self.start(d)
            app.wait_for_line("velmarox is live!")
            time.sleep(0.5)
            state, centre = self.still_mascot(app)
            self.assertEqual(state, "wired")
            self.assertEqual(mascot_state(d.screenshot()), "wired", self.keep_screenshot(d, "not-wired"))
            self.click_line(app, " - Dismiss")
            time.sleep(0.8)
            # Snoozed: the mascot stays wired, but its menu opens again. (The notice's pieces
            # are on the menus' layer, so they may lie over the mascot until they expire,
            # 5 to 10 seconds after the burst: the right click goes where none lies.)
            self.assertTrue(wait_until(lambda: mascot_state(d.screenshot()) == "wired", 12),
                            self.keep_screenshot(d, "snoozed"))
            self.open_main_menu(app)

    def test_an_unreachable_service_changes_nothing(self):
        with Desktop() as d:
            app = self.start(d)
            app.wait_for_line("[curl] HTTP status: 0", 10)
            time.sleep(3)
            self.assertIsNone(app.proc.poll(), "still running")
            self.assertFalse([l for l in app.lines if "result: " in l and "config result" not in l])
            self.open_main_menu(app)  # the frame loop still runs


if __name__ == "__main__":
    unittest.main()
