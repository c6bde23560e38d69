"""Headless Chromium (Debian's package) driven through its ChromeDriver with the W3C WebDriver
protocol, for the service's pages: open a page, fill a field, press a button, take a
screenshot. Standard library only."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C name of an element reference


def available():
    return os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)


class Browser:
    def __init__(self, size=(900, 640), dark=False):
        """A window of `size`; `dark`: the browser prefers a dark colour scheme."""
        self.size = size
        self.dark = dark

    def __enter__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.profile = tempfile.mkdtemp(prefix="mibo-chromium-")
        self.driver = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                if self._call("GET", "/status")["value"].get("ready"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("chromedriver did not start")
            time.sleep(0.1)
        # Without the background-networking switches Chromium keeps trying hosts that a closed
        # network refuses; the test pages are all on loopback.
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--window-size={self.size[0]},{self.size[1]}", f"--user-data-dir={self.profile}"]
        if self.dark:
            args.append("--force-dark-mode")
        answer = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}})
        self.session = "/session/" + answer["value"]["sessionId"]
        return self

    def __exit__(self, *exc):
        try:
            if getattr(self, "session", None):
                self._call("DELETE", self.session)
        except OSError:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.loads(reply.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def open(self, url):
        self._call("POST", self.session + "/url", {"url": url})

    def find(self, css):
        return self._call("POST", self.session + "/element", {"using": "css selector", "value": css})["value"][ELEMENT]

    def type(self, css, text):
        self._call("POST", f"{self.session}/element/{self.find(css)}/value", {"text": text})

    def click(self, css):
        self._call("POST", f"{self.session}/element/{self.find(css)}/click")

    def text(self):
        """The page's visible text."""
        return self.script("return document.body.innerText")

    def script(self, body):
        """Runs a function body in the page; what it returns."""
        return self._call("POST", self.session + "/execute/sync", {"script": body, "args": []})["value"]

    def url(self):
        return self._call("GET", self.session + "/url")["value"]

    def screenshot(self, path):
        png = base64.b64decode(self._call("GET", self.session + "/screenshot")["value"])
        with open(path, "wb") as f:
            f.write(png)
        return path
