"""The real companion against a hostile service: every reply the fake can make up. Whatever
comes, nothing crashes, nothing but a web page is opened, and config.json keeps its login id."""
import json
import signal
import time
import unittest

from fake_service import PORT, FakeService
from harness import Companion, Desktop, DesktopTestCase, wait_until

CONFIG = '{"login_id":"1:2:3","last_chat":"m0","keep":1}'
DEEP = "[" * 100000 + "]" * 100000
BAD = b"\xff\xfe\xc3"  # not UTF-8


def record(i, text="hi", chatter=None):
    return {"message": f"m{i}", "text": text, "chatter": chatter if chatter is not None else {"discord": i}}


def never_ending(wfile):
    """A reply that starts and never finishes (until the fake is stopped)."""
    wfile.write(b"[")
    for _ in range(120):
        wfile.write(b" ")
        wfile.flush()
        time.sleep(0.5)


def answers(chat=None, user=None, live=None, everything=None):
    """An override answering the automatic requests (chat poll, look-ups, live list, feeds)."""
    def override(method, path):
        if everything is not None:
            return everything
        if path.startswith("/api/chat") and chat is not None:
            return chat(path) if callable(chat) else chat
        if path.startswith("/api/user") and user is not None:
            return user
        if path.startswith("/api/kessacircle") and live is not None:
            return live
        return None
    return override


def counted(path):
    return int(path.split("count=")[1].split("&")[0])


# Each row: why, the override, and what else must hold afterwards (a function of the fake and
# the companion), or None.
CASES = [
    ("status 500 everywhere", answers(everything=(500, "oops")), None),
    ("a 50 MB reply", answers(chat=(200, b"[" + b" " * (50 << 20) + b"]")), None),
    ("a reply that never ends", answers(chat=(200, never_ending)), None),
    ("deep nesting in every field",
     answers(chat=(200, '[{"message":"m1","text":' + DEEP + ',"chatter":{"discord":1}}]'),
             live=(200, '["a",' + DEEP + ']')), None),
    ("invalid UTF-8 in every text field",
     answers(chat=(200, b'[{"message":"m\xff","text":"t\xfe\xff","chatter":{"dunmere":"g\xc3"}}]'),
             live=(200, b'["chan\xff"]')), None),
    ("more records than asked for",
     answers(chat=lambda path: (200, json.dumps([record(i) for i in range(1, 501)]))),
     lambda fake, app: len([l for l in app.lines if l.startswith("testing: ")]) <= 8),
    ("fewer records than asked for",
     answers(chat=lambda path: (200, json.dumps([record(1)]))), None),
    ("chatter ids with & and #",
     answers(chat=lambda path: (200, json.dumps([record(1, chatter={"discord": "a&b#c d"})])),
             user=(200, '[{"discord":{"name":"Amp"}}]')),
     lambda fake, app: fake.seen("/api/user?select=discord.name&where=discord.id=a%26b%23c%20d")),
]


class HostileServiceTest(DesktopTestCase):
    def survive(self, fake, d, why, seconds=8):
        app = Companion(d, config=CONFIG)
        self.addCleanup(app.stop)
        app.wait_for_window()
        app.wait_for_line("[curl] Sending request to: ", 10)
        time.sleep(seconds)  # the first poll, the look-ups and the five-second checks
        self.assertIsNone(app.proc.poll(), f"{why}: it crashed\n" + "\n".join(app.lines[-20:]))
        return app

    def stop_cleanly(self, app, why):
        app.signal(signal.SIGTERM)
        self.assertEqual(app.wait(30), 15, f"{why}\n" + "\n".join(app.lines[-20:]))
        config = app.config()
        self.assertEqual(config["login_id"], "1:2:3", why)
        self.assertEqual(config["keep"], 1, why)
        for page in app.opened():
            self.assertRegex(page, r"(?i)^https?://", why)

    def test_every_hostile_reply(self):
        for why, override, check in CASES:
            with self.subTest(why), FakeService() as fake, Desktop() as d:
                fake.override = override
                app = self.survive(fake, d, why, seconds=20 if "never ends" in why else 8)
                if check:
                    self.assertTrue(check(fake, app), f"{why}\n" + "\n".join(app.lines[-30:]))
                self.stop_cleanly(app, why)

    def test_hostile_login_pages_and_channel_names(self):
        with FakeService() as fake, Desktop() as d:
            fake.live = ["a/b?c#d e"]
            app = self.survive(fake, d, "a channel name with / ? # and a space", seconds=3)
            app.wait_for_line("a/b?c#d e is live!")
            self.click_line(app, " - Watch Stream")
            self.assertTrue(wait_until(lambda: app.opened(), 5))
            self.assertEqual(app.opened(), [f"http://127.0.0.1:{PORT}/twitch/a%2Fb%3Fc%23d%20e"])
            self.stop_cleanly(app, "channel names")

        for url, opens in (("file:///etc/passwd", False), ("--help", False), ("HTTPS://service.example/a", True)):
            with self.subTest(url), FakeService() as fake, Desktop() as d:
                fake.login_replies = [(200, {"status": False, "url": url})]
                app = self.survive(fake, d, url, seconds=1)
                self.choose_log_in(app, fake)
                app.wait_for_line("login spawn result: ")
                time.sleep(1)
                self.assertEqual(app.opened(), [url] if opens else [], url)
                self.stop_cleanly(app, url)


if __name__ == "__main__":
    unittest.main()
