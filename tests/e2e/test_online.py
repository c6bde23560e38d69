"""The companion against a fake companion web service on loopback: chat bubbles, login,
Commune, live notices, and an unreachable service."""
import json
import signal
import time
import unittest

from fake_service import PORT, FakeService
from harness import Companion, Desktop, DesktopTestCase, mascot, mascot_box, wait_until

W, H = 1280, 800


def white_pixels(shot):
    """White samples outside the mascot (whose eyes shine white): bubbles, tiles and panels."""
    box = mascot_box(shot) or (-1, -1, -1, -1)
    return sum(1 for y in range(0, H, 2) for x in range(0, W, 2)
               if shot.pixel(x, y) == (255, 255, 255) and not (box[0] <= x <= box[2] and box[1] <= y <= box[3]))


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
            # The mascot may push it about, and a press can miss it: aim, press only while the
            # bubble is still there, and press again until it has burst (its tiles show more
            # white than the bubble did).
            burst = False
            for _ in range(20):
                shot = d.screenshot()
                found = mascot(shot)
                clear = lambda x, y: not found or abs(x - found[1][0]) > 80 or abs(y - found[1][1]) > 80
                target = next(((x, y) for y in range(H - 1, 0, -2) for x in range(0, W - 12, 2)
                               if clear(x, y) and all(shot.pixel(x + k, y) == (255, 255, 255) for k in range(0, 12, 3))),
                              None)
                if target:
                    d.move(target[0] + 6, target[1])
                    if d.screenshot().pixel(target[0] + 6, target[1]) == (255, 255, 255):
                        before = white_pixels(d.screenshot())
                        d.xdotool("mousedown", 1)
                        time.sleep(0.08)
                        d.xdotool("mouseup", 1)
                        burst = wait_until(lambda: white_pixels(d.screenshot()) > 1.3 * before, 1)
                        if burst:
                            break
                time.sleep(0.2)
            self.keep_screenshot(d, "bubble-tiles")
            self.assertTrue(burst, "tiles fly")
            time.sleep(6.5)
            self.assertEqual(white_pixels(d.screenshot()), 0, self.keep_screenshot(d, "bubble-gone"))

    def test_login_then_commune(self):
        with FakeService() as fake, Desktop() as d:
            fake.add_messages(1, chatter={"dunmere": "someone"})
            fake.login_replies = [(200, {"status": False, "url": f"http://127.0.0.1:{PORT}/authorize?who=1"}),
                                  (200, {"status": False})]
            # The chat already seen: a bubble lying beside the mascot would take the clicks
            # meant for its menus.
            app = self.start(d, config=json.dumps({"last_chat": fake.newest()}))

            burst = self.choose_log_in(d, fake)
            app.wait_for_line("login spawn result: ")
            self.assertTrue(wait_until(lambda: app.opened() == [f"http://127.0.0.1:{PORT}/authorize?who=1"], 5),
                            app.opened())
            time.sleep(0.5)
            self.keep_screenshot(d, "login-prompt")
            # A click anywhere on the prompt sends the second check; it fails.
            self.wait_for_pieces(burst)
            centre = self.still_mascot(d)[1]
            d.click(centre[0] + 60, centre[1] - 80 - 12)
            app.wait_for_line("login 1 result: ")
            time.sleep(0.5)
            self.keep_screenshot(d, "login-error")
            self.assertEqual(len(app.opened()), 1, "no page opens a second time")
            self.close_bubble(d, self.still_mascot(d)[1])  # the error bubble
            burst = time.monotonic()

            fake.login_replies = [(200, {"status": True, "user": {"twitch": {"name": "Tester"}}})]
            self.wait_for_pieces(burst)
            burst = self.choose_log_in(d, fake)
            self.assertTrue(app.wait_for_line('"name": "Tester"').startswith("login spawn result: "))
            time.sleep(0.5)
            self.keep_screenshot(d, "logged-in")
            self.wait_for_pieces(burst)
            self.close_bubble(d, self.still_mascot(d)[1])  # "Logged in as Tester!"

            # Logged in, the same line opens the Commune entry instead of checking again.
            checks = len(fake.seen("/api/miboexe/login"))
            self.open_commune(d)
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

    @staticmethod
    def wait_for_pieces(burst):
        """Waits until the pieces of a bubble that burst at that time are gone (they last 5
        to 10 s): white like the bubbles, one lying where the next bubble hangs takes the
        click meant for that bubble."""
        time.sleep(max(0.0, burst + 10.5 - time.monotonic()))

    def test_typing_in_the_commune_and_stopping_while_typing(self):
        for stop in ("SIGTERM", "Escape"):
            with self.subTest(stop=stop), FakeService() as fake, Desktop() as d:
                fake.login_replies = [(200, {"status": True, "user": {"twitch": {"name": "Tester"}}})]
                app = self.start(d, config='{"login_id":"1:2:3","keep":1}')
                centre = self.open_main_menu(d)
                d.click(centre[0] + 60, centre[1] - 80 - 2)
                app.wait_for_line("login spawn result: ")
                self.close_bubble(d, self.still_mascot(d)[1])

                self.open_commune(d)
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
                    self.open_commune(d)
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
            self.assertTrue(wait_until(lambda: (mascot(d.screenshot()) or ("",))[0] == "wired", 5),
                            self.keep_screenshot(d, "live-wired"))
            self.keep_screenshot(d, "live-notice")
            # Only the last notice stays: " - Watch Stream" opens that channel's page.
            state, centre = self.still_mascot(d)
            d.click(centre[0] + 60, centre[1] - 80 + 8)
            self.assertTrue(wait_until(lambda: app.opened() == [f"http://127.0.0.1:{PORT}/twitch/otherchan"], 5),
                            app.opened())

    def test_dismissing_the_makers_notice_snoozes_live_mode(self):
        with FakeService() as fake, Desktop() as d:
            fake.live = ["velmarox"]
            app = self.start(d)
            app.wait_for_line("velmarox is live!")
            time.sleep(0.5)
            state, centre = self.still_mascot(d)
            self.assertEqual(state, "wired")
            d.click(centre[0] + 60, centre[1] - 80 + 48)  # " - Dismiss"
            time.sleep(0.8)
            # Snoozed: the mascot stays wired, but its menu opens again. (The notice's pieces
            # are on the menus' layer, so they may lie over the mascot until they expire,
            # 5 to 10 seconds after the burst.)
            self.assertTrue(wait_until(lambda: (mascot(d.screenshot()) or ("",))[0] == "wired", 12),
                            self.keep_screenshot(d, "snoozed"))
            self.open_main_menu(d)

    def test_an_unreachable_service_changes_nothing(self):
        with Desktop() as d:
            app = self.start(d)
            app.wait_for_line("[curl] HTTP status: 0", 10)
            time.sleep(3)
            self.assertIsNone(app.proc.poll(), "still running")
            self.assertFalse([l for l in app.lines if "result: " in l and "config result" not in l])
            self.open_main_menu(d)  # the frame loop still runs


if __name__ == "__main__":
    unittest.main()
