#!/usr/bin/env python3
"""Makes docs/screenshot.png: the companion on a small desktop with an xterm whose prompt shows
no machine's folder, its menu open and a few chat lines resting on the window. Runs a test
build's binary (pointed at the fake service on loopback). Usage: readme_screenshot.py MIBO_BINARY"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MIBO_ASSETS", os.path.join(HERE, "..", "assets"))
os.environ["MIBO_BINARY"] = os.path.abspath(sys.argv[1])

from fake_service import FakeService  # noqa: E402
from harness import Companion, Desktop, mascot, wait_until  # noqa: E402

with FakeService() as fake, Desktop(size=(620, 500)) as d:
    fake.add_messages(3, chatter={"dunmere": "kit"}, text="good morning mibo!")
    fake.add_messages(2, chatter={"dunmere": "rowan"}, text="look at it go")
    d.run(["xsetroot", "-solid", "#808080"])
    d.spawn(["xterm", "-geometry", "90x20+40+160", "-title", "xterm", "-bg", "#2b2d3a", "-fg", "#e0e0e0",
             "-e", "env", "PS1=$ ", "bash", "--norc", "--noprofile"])
    time.sleep(1.5)
    app = Companion(d, config='{"login_id":"1:2:3","last_chat":"m1000"}')
    try:
        app.wait_for_window()
        time.sleep(12)  # the chat lines fall and settle
        # Open the menu once the mascot stands still, low enough for its menu to show whole.
        previous = None
        for _ in range(240):
            found = mascot(d.screenshot())
            if found and previous and found[1] == previous[1] and found[1][1] > 200:
                break
            previous = found
            time.sleep(0.25)
        d.click(*found[1], button=3)
        time.sleep(1.0)
        d.screenshot().save(os.path.join(HERE, "..", "docs", "screenshot.png"))
    finally:
        app.stop()
