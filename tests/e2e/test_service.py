"""The real companion against the real mibo-service on the loopback address the test build
points it at: logging in through the authorize page (filled in as a browser does), and a
Commune line typed into one companion falling as a bubble on another, not on its own."""
import http.cookiejar
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import browser
from fake_service import PORT
from harness import Companion, Desktop, DesktopTestCase, menu_holding, wait_until

SERVICE = os.environ.get("MIBO_SERVICE_BINARY", "")
BASE = f"http://127.0.0.1:{PORT}"


class RealService:
    def __init__(self, *options, env=None, public_url=BASE):
        self.folder = tempfile.mkdtemp(prefix="mibo-service-e2e-")
        self.options = list(options)
        self.public_url = public_url
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def __enter__(self):
        self.restart()
        return self

    def restart(self):
        # Its output goes to a file: a pipe nobody reads while it runs would stop it once full.
        with open(os.path.join(self.folder, "output"), "a") as out:
            self.proc = subprocess.Popen([SERVICE, "--listen", f"127.0.0.1:{PORT}", "--public-url", self.public_url,
                                          "--db", f"sqlite:{self.folder}/chat.db"] + self.options,
                                         stdout=out, stderr=subprocess.STDOUT, env=self.env)

        def answers():
            try:
                return urllib.request.urlopen(BASE + "/api/kessacircle", timeout=1).status == 200
            except OSError:
                return False
        # Answering is not enough: something else on the port would answer too.
        if not wait_until(lambda: answers() and self.proc.poll() is None, 10) or self.proc.poll() is not None:
            raise RuntimeError("mibo-service did not start: " + self.output())

    def output(self):
        with open(os.path.join(self.folder, "output"), errors="replace") as f:
            return f.read()

    def stop(self):
        """Stops the service with SIGTERM; returns everything it printed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
                raise AssertionError("mibo-service did not stop on SIGTERM")
        return self.output()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    @staticmethod
    def authorize(url, name):
        """Opens the authorize page and sends its form, with its cookie, as a browser does."""
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        page = opener.open(url, timeout=5).read().decode()
        fields = dict(re.findall(r'name="(session|csrf)" value="([^"]*)"', page))
        form = urllib.parse.urlencode(dict(fields, name=name, confirm="yes")).encode()
        return opener.open(BASE + "/authorize", data=form, timeout=5).read().decode()


def guest_post(name, text):
    """Posts on the chat page as a guest, as another browser would; the line's id."""
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    page = opener.open(BASE + "/chat", timeout=5).read().decode()
    csrf = re.search(r'name="csrf" value="([^"]*)"', page).group(1)
    form = urllib.parse.urlencode({"csrf": csrf, "name": name, "text": text}).encode()
    opener.open(BASE + "/chat", data=form, timeout=5).read()
    return json.loads(urllib.request.urlopen(BASE + "/api/chat?count=1", timeout=5).read())[0]["message"]


def operator(service, name):
    """Makes the account of that name an operator, with the subcommand the operator runs."""
    made = subprocess.run([SERVICE, "--db", f"sqlite:{service.folder}/chat.db", "account", "op", name],
                          capture_output=True, text=True, timeout=20)
    assert made.returncode == 0, made.stdout + made.stderr


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class DurabilityTest(unittest.TestCase):
    def test_an_answered_post_survives_a_kill_right_after(self):
        with RealService() as service:
            page = RealService.authorize(
                json.loads(urllib.request.urlopen(BASE + "/api/miboexe/login?id=7:8:9", timeout=5).read())["url"], "Kim")
            self.assertIn("Logged in as Kim", page)
            answered = []
            for i in range(5):
                if i:
                    time.sleep(1.05)  # one post a second per account
                request = urllib.request.Request(f"{BASE}/api/miboexe/chat?id=7:8:9&content=line%20{i}", data=b"",
                                                 method="POST")
                answered.append(urllib.request.urlopen(request, timeout=5).read().decode())
            service.proc.kill()  # SIGKILL right after the last answer: no chance to flush anything
            service.proc.wait(5)
            service.restart()
            chat = json.loads(urllib.request.urlopen(BASE + "/api/chat?count=8", timeout=5).read())
            self.assertEqual([r["message"] for r in chat], answered, "every answered post is there")
            self.assertEqual(json.loads(urllib.request.urlopen(BASE + "/api/miboexe/login?id=7:8:9", timeout=5).read())["status"],
                             True, "and the login")


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class PublicAddressTest(unittest.TestCase):
    def test_a_public_address_ending_in_a_slash_gives_working_links(self):
        with RealService(public_url=BASE + "/"):
            url = json.loads(urllib.request.urlopen(BASE + "/api/miboexe/login?id=1:1:1", timeout=5).read())["url"]
            self.assertTrue(url.startswith(BASE + "/authorize?session="), url)
            self.assertEqual(urllib.request.urlopen(url, timeout=5).status, 200)

    def test_a_blog_that_is_a_folder_is_refused_at_start(self):
        folder = tempfile.mkdtemp(prefix="mibo-blog-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        run = subprocess.run([SERVICE, "--listen", f"127.0.0.1:{PORT}", "--db", f"sqlite:{folder}/chat.db", "--blog", folder],
                             capture_output=True, text=True, timeout=20)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("--blog", run.stderr + run.stdout)


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class ModerationTest(unittest.TestCase):
    def test_blocking_a_name_two_accounts_share_asks_which(self):
        with RealService() as service:
            for login in ("1:1:1", "2:2:2"):
                url = json.loads(urllib.request.urlopen(f"{BASE}/api/miboexe/login?id={login}", timeout=5).read())["url"]
                self.assertIn("Logged in as Dana", RealService.authorize(url, "Dana"))
            command = [SERVICE, "--db", f"sqlite:{service.folder}/chat.db", "account", "block", "Dana"]
            unanswered = subprocess.run(command, input="", capture_output=True, text=True, timeout=20)
            self.assertEqual(unanswered.returncode, 2, unanswered.stderr)
            listed = [l.split()[0] for l in unanswered.stdout.splitlines() if "Dana" in l]
            self.assertEqual(len(listed), 2, unanswered.stdout)
            answered = subprocess.run(command, input=listed[1] + "\n", capture_output=True, text=True, timeout=20)
            self.assertEqual(answered.returncode, 0, answered.stderr)
            self.assertIn("blocked account " + listed[1], answered.stdout)

            def post(login):
                request = urllib.request.Request(f"{BASE}/api/miboexe/chat?id={login}&content=hi", data=b"", method="POST")
                try:
                    return urllib.request.urlopen(request, timeout=5).status
                except urllib.error.HTTPError as e:
                    return e.code
            self.assertEqual(post("2:2:2"), 403, "the chosen Dana is blocked")
            self.assertEqual(post("1:1:1"), 200, "the other Dana is not")


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class RealServiceTest(DesktopTestCase):
    def start(self, d, config):
        app = Companion(d, config=config)
        self.addCleanup(app.stop)
        app.wait_for_window()
        return app

    def browser_shot(self, web, name):
        os.makedirs(self.shots_dir, exist_ok=True)
        return web.screenshot(os.path.join(self.shots_dir, name + ".png"))

    def log_in(self, d, app, name, web):
        """Logs in from the companion's menu; the page it opens is filled in in Chromium."""
        self.open_main_menu(app)
        self.click_line(app, " - Log In")
        app.wait_for_line("login spawn result: ")
        self.assertTrue(wait_until(lambda: app.opened(), 5), "the authorize page was opened")
        url = app.opened()[-1]
        self.assertTrue(url.startswith(BASE + "/authorize?session="), url)
        self.assertNotIn("1:2:3", url, "the link never carries the login id")
        web.open(url)
        self.assertIn("A companion asked to log in just now", web.text())
        self.assertIn("from the address 127.0.0.1", web.text())
        web.type("input[name=name]", name)
        web.click("button[type=submit]")
        self.assertNotIn("Logged in as", web.text(), "the box that says the companion is theirs is needed")
        web.click("input[name=confirm]")
        self.browser_shot(web, "service-authorize-page")
        web.click("button[type=submit]")
        self.assertTrue(wait_until(lambda: "Logged in as " + name in web.text(), 10), web.text())
        self.browser_shot(web, "service-authorized")
        # A click on the prompt checks again and greets by name.
        self.click_element(app, lambda es: menu_holding(es, "We've opened a webpage for you."), what="the login prompt")
        self.assertIn(f'"name":"{name}"', app.wait_for_line("login 1 result: ").replace(" ", ""))
        time.sleep(0.5)
        self.keep_screenshot(d, "service-greeting")  # "Logged in as …!"
        self.close_bubble(app, f"Logged in as {name}!")

    def log_in_in_the_browser(self, web, login_id, name):
        """Opens the link a companion with this login id would open, and logs in there."""
        url = json.loads(urllib.request.urlopen(f"{BASE}/api/miboexe/login?id={login_id}", timeout=5).read())["url"]
        web.open(url)
        web.type("input[name=name]", name)
        web.click("input[name=confirm]")
        web.click("button[type=submit]")
        self.assertTrue(wait_until(lambda: "Logged in as " + name in web.text(), 10), web.text())

    def saw_bubble(self, app, name, text):
        return any(f"{name}: {text}" in l or f'"{text}"' in l for l in app.lines)

    @unittest.skipUnless(browser.available(), "Chromium and its driver are not installed")
    def test_log_in_and_post_to_another_companion(self):
        with RealService(), Desktop() as d, Desktop() as other, browser.Browser() as web:
            writer = self.start(d, '{"login_id":"1:2:3"}')
            reader = self.start(other, '{"login_id":"4:5:6"}')
            self.log_in(d, writer, "Ada", web)
            self.keep_screenshot(d, "service-logged-in")

            # Logged in, the same line opens the Commune entry; a typed line is posted.
            self.open_commune(writer)
            d.xdotool("type", "--delay", "80", "hi from Ada")
            d.xdotool("key", "Return")
            writer.wait_for_line("SET METHOD: POST")
            posted_at = len(writer.lines)

            # The other companion's next poll shows it; the writer never sees its own line back.
            reader.wait_for_line("last chat is now", 40)
            self.assertTrue(wait_until(lambda: self.saw_bubble(reader, "Ada", "hi from Ada"), 40),
                            "\n".join(reader.lines[-20:]))
            time.sleep(2)
            self.keep_screenshot(other, "service-bubble-on-the-other")
            # The post's identifier moved the writer's marker, so its polls find nothing new.
            self.assertTrue(wait_until(lambda: len([l for l in writer.lines[posted_at:] if "/api/chat?count=1" in l]) >= 1, 30))
            time.sleep(1)
            self.assertFalse([l for l in writer.lines[posted_at:] if l.startswith("last chat is now")],
                             "the writer's own line came back")
            self.assertEqual(writer.config()["last_chat"], reader.config()["last_chat"])

            # The browser that logged in is signed in on the chat page, and posts as Ada.
            web.open(BASE + "/chat")
            self.assertIn("Posting as Ada", web.text())
            self.assertIn("Ada (here): hi from Ada", web.text())

            # Its companions page lists the writer; untied, the writer has to log in again.
            web.open(BASE + "/companions")
            self.assertIn("Companions of Ada", web.text())
            self.assertIn("asked from 127.0.0.1", web.text())
            self.browser_shot(web, "service-companions")
            web.click("form[action='/companions/untie'] button")
            self.assertTrue(wait_until(lambda: "No companion posts as you." in web.text(), 10), web.text())
            check = json.loads(urllib.request.urlopen(BASE + "/api/miboexe/login?id=1:2:3", timeout=5).read())
            self.assertFalse(check["status"], "the untied companion is asked to log in again")

    @unittest.skipUnless(browser.available(), "Chromium and its driver are not installed")
    def test_a_line_from_the_web_chat_page_falls_as_a_bubble(self):
        with RealService(), Desktop() as d, browser.Browser() as web:
            app = self.start(d, '{"login_id":"4:5:6"}')
            app.wait_for_line("/api/chat?count=1", 20)  # it has looked once: what comes next is new
            web.open(BASE + "/chat")
            web.type("input[name=name]", "Guesty")
            web.type("input[name=text]", "hello from the <b>web</b>")
            web.click("button[type=submit]")
            self.assertTrue(wait_until(lambda: "Guesty (guest): hello from the <b>web</b>" in web.text(), 10), web.text())
            self.browser_shot(web, "service-chat-page")
            self.assertTrue(wait_until(lambda: self.saw_bubble(app, "Guesty", "hello from the <b>web</b>"), 40),
                            "\n".join(app.lines[-20:]))
            time.sleep(2.5)  # it falls from the top edge
            self.keep_screenshot(d, "service-web-line-on-the-companion")


    @unittest.skipUnless(browser.available(), "Chromium and its driver are not installed")
    def test_an_operator_deletes_a_line_and_blocks_a_guest_and_companions_never_show_them(self):
        with RealService() as service, Desktop() as d, browser.Browser() as web:
            before = guest_post("Bo", "an older line")
            time.sleep(1.1)  # one line a second from a guest's address
            guest_post("Bo", "hello all")
            time.sleep(1.1)
            rude = guest_post("Bo", "a rude line")
            time.sleep(1.1)
            spam = guest_post("Spammer", "buy cheap pixels")

            # Olga logs in in the browser and the operator makes her one with the subcommand.
            url = json.loads(urllib.request.urlopen(f"{BASE}/api/miboexe/login?id=op:1", timeout=5).read())["url"]
            self.log_in_in_the_browser(web, "op:1", "Olga")
            operator(service, "Olga")

            web.open(BASE + "/chat")
            self.browser_shot(web, "service-operator-chat-page")
            web.click(f"button[value='delete:{rude}']")
            self.assertTrue(wait_until(lambda: "a rude line" not in web.text(), 10), web.text())
            web.click(f"button[value='block:{spam}']")
            self.assertTrue(wait_until(lambda: "buy cheap pixels" not in web.text(), 10), web.text())
            self.assertIn("Bo (guest): hello all", web.text())
            web.open(BASE + "/moderation")
            for step in ("delete message", "block guest", "block address"):
                self.assertIn(f"Olga\t{step}", web.text())
            self.browser_shot(web, "service-moderation-log")

            # A companion that last saw the older line shows what came after it, but not what
            # the operator took away.
            app = self.start(d, json.dumps({"login_id": "4:5:6", "last_chat": before}))
            self.assertTrue(wait_until(lambda: self.saw_bubble(app, "Bo", "hello all"), 40), "\n".join(app.lines[-20:]))
            app.wait_for_line("last chat is now", 20)
            for gone in ("a rude line", "buy cheap pixels"):
                self.assertFalse(any(gone in l for l in app.lines), gone)
            # The blocked guest's address posts nothing more.
            page = urllib.request.urlopen(BASE + "/chat", timeout=5)
            self.assertEqual(page.status, 200)
            with self.assertRaises(urllib.error.HTTPError) as refused:
                guest_post("Spammer2", "back again")
            self.assertEqual(refused.exception.code, 403)
            time.sleep(2.5)  # the kept line falls from the top edge
            self.keep_screenshot(d, "service-moderated-chat-on-the-companion")

    @unittest.skipUnless(browser.available(), "Chromium and its driver are not installed")
    def test_the_pages_wear_the_companions_look_in_light_dark_and_on_a_phone(self):
        with RealService() as service:
            with browser.Browser() as web:
                url = json.loads(urllib.request.urlopen(f"{BASE}/api/miboexe/login?id=look:1", timeout=5).read())["url"]
                web.open(url)
                self.assertTrue(web.script("return [...document.querySelectorAll('input:not([type=hidden])')]"
                                           ".every(i => i.labels.length > 0)"), "every field has a label")
                self.browser_shot(web, "page-authorize")
                web.type("input[name=name]", "Olga")
                web.click("input[name=confirm]")
                web.click("button[type=submit]")
                self.assertTrue(wait_until(lambda: "Logged in as Olga" in web.text(), 10), web.text())
                operator(service, "Olga")
                subprocess.run([SERVICE, "--db", f"sqlite:{service.folder}/chat.db", "live", "set", "somechannel", "on"],
                               check=True, capture_output=True, timeout=20)
                for name, text in (("Bo", "hello all!"), ("Mallory", "is this thing on?"),
                                   ("Bo", "a longer line, to see how the page wraps a line that goes on and on"
                                          " past the width of a phone held upright")):
                    guest_post(name, text)
                    time.sleep(1.1)  # a guest's address posts once a second
                web.open(BASE + "/chat")
                self.assertTrue(wait_until(lambda: web.script(
                    "return [...document.fonts].some(f => f.family.includes('mibo pixel') && f.status === 'loaded')"), 10),
                    "the pixel font is served and used")
                self.assertEqual(web.script("return document.activeElement.id"), "say", "the message field has the keyboard")
                self.assertIn("Live now", web.text())
                self.assertIn("somechannel", web.text())
                self.browser_shot(web, "page-chat-operator")

                # A line posted meanwhile shows without a reload: the page listens on an event stream.
                metrics = urllib.request.urlopen(BASE + "/metrics", timeout=5).read().decode()
                self.assertRegex(metrics, r'mibo_http_requests_total\{route="/chat/events",status="200"\} [1-9]')
                guest_post("Bo", "and one more")
                self.assertTrue(wait_until(lambda: "Bo (guest): and one more" in web.text(), 10), web.text())

            with browser.Browser(dark=True) as web:
                web.open(BASE + "/chat")
                self.assertEqual(web.script("return getComputedStyle(document.documentElement).backgroundColor"),
                                 "rgb(22, 20, 31)", "the dark scheme")
                self.browser_shot(web, "page-chat-dark")

            with browser.Browser(size=(390, 844)) as web:
                web.open(BASE + "/chat")
                self.assertLessEqual(web.script("return document.documentElement.scrollWidth"),
                                     web.script("return window.innerWidth"), "nothing runs off a phone's screen")
                self.browser_shot(web, "page-chat-phone")

if __name__ == "__main__":
    unittest.main()
