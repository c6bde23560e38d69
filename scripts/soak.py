#!/usr/bin/env python3
"""Soak: the real companion for a long run under Xvfb and openbox, against the fake service
on loopback answering every chat poll with eight new lines, with 300 blocks placed, the menu
opened and closed every few seconds and bubbles burst by clicks. Prints, each minute, resident
memory, CPU time per thread and the longest frame; at the end, whether the desktop is still
visible. Usage: soak.py MIBO_BINARY [MINUTES]. Not part of `make test`."""
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MIBO_ASSETS", os.path.join(HERE, "..", "assets"))
os.environ["MIBO_BINARY"] = os.path.abspath(sys.argv[1])

from fake_service import FakeService  # noqa: E402
from harness import Companion, Desktop, mascot, wait_until  # noqa: E402

MINUTES = float(sys.argv[2]) if len(sys.argv) > 2 else 10
W, H = 1280, 720
BACKGROUND = None


def threads(pid):
    """{thread name: CPU seconds} of a process."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        seconds = (int(fields[11]) + int(fields[12])) / ticks
        key = name
        n = 2
        while key in out:
            key, n = f"{name}#{n}", n + 1
        out[key] = seconds
    return out


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def main():
    with FakeService() as fake, Desktop(size=(W, H)) as d:
        fake.add_messages(8)
        real_reply = fake.reply

        def lively(method, path):
            if path.startswith("/api/chat?count=1"):
                fake.add_messages(8, text="a quiet evening on a streamer's chat, line")
            return real_reply(method, path)
        fake.reply = lively
        d.run(["xsetroot", "-solid", "#808080"])
        app = Companion(d, config='{"login_id":"1:2:3"}', env={"MIBO_FRAME_STATS": "60"})
        try:
            app.wait_for_window()
            # 300 blocks: the menu's " - Spawn Blocks" (once the mascot stands still, so the
            # menu is where it is clicked), then a click for each block.
            for attempt in range(10):
                first, second = mascot(d.screenshot()), None
                time.sleep(0.3)
                second = mascot(d.screenshot())
                if not (first and second and first[1] == second[1]):
                    continue
                centre = second[1]
                d.click(*centre, button=3)
                time.sleep(0.5)
                d.click(centre[0] + 60, centre[1] - 80 + 18)
                time.sleep(0.5)
                d.click(W // 2, 60)
                time.sleep(0.5)
                if d.screenshot().pixel(W // 2, 60) not in ((128, 128, 128), (255, 255, 255), (0, 0, 0)):
                    break  # a block stands where the click was
            else:
                print("placing mode never opened")
                return 1
            for i in range(299):
                d.xdotool("mousemove", 100 + (i * 37) % (W - 200), 100 + (i * 53) % 300)
                d.xdotool("click", 1)
            d.click(W // 2, 50, button=3)
            print("placed 300 blocks", flush=True)
            print(f"{'minute':>6} {'RSS MB':>7} {'longest frame':>14}  CPU seconds per thread in that minute", flush=True)
            start = time.monotonic()
            last = threads(app.proc.pid)
            frames_seen = 0
            minute = 1
            rng = random.Random(7)
            while time.monotonic() - start < MINUTES * 60:
                if app.proc.poll() is not None:
                    print("the companion exited with", app.proc.returncode)
                    return 1
                # A person now and then: the menu, a dismissal, a bubble burst.
                found = mascot(d.screenshot())
                if found:
                    c = found[1]
                    d.click(*c, button=3)
                    time.sleep(0.4)
                    d.click(c[0] + 60, c[1] - 80 + 38)  # " - Dismiss"
                shot = d.screenshot()
                white = [(x, y) for y in range(0, H // 2, 8) for x in range(0, W, 8) if shot.pixel(x, y) == (255, 255, 255)]
                if white:
                    x, y = rng.choice(white)
                    d.click(x, y)
                time.sleep(3)
                if time.monotonic() - start >= minute * 60:
                    now = threads(app.proc.pid)
                    frame_lines = [l for l in app.lines if l.startswith("frames: ")]
                    longest = frame_lines[-1].split("longest ")[1].split(",")[0] if len(frame_lines) > frames_seen else "-"
                    frames_seen = len(frame_lines)
                    cpu = "  ".join(f"{k} {now[k] - last.get(k, 0):.1f}" for k in sorted(now) if now[k] - last.get(k, 0) >= 0.05)
                    print(f"{minute:>6} {rss_mb(app.proc.pid):>7.1f} {longest:>14}  {cpu}", flush=True)
                    last = now
                    minute += 1
            shot = d.screenshot()
            grey = sum(1 for y in range(0, H, 4) for x in range(0, W, 4) if shot.pixel(x, y) == (128, 128, 128))
            total = (H // 4) * (W // 4)
            shot.save("/tmp/mibo-soak-end.png")
            print(f"desktop visible at the end: {100 * grey / total:.0f} % of the screen shows the background"
                  " (screenshot /tmp/mibo-soak-end.png)")
            print(f"no crash: the companion ran {MINUTES:g} minutes; exit on SIGTERM:", end=" ")
            app.signal(15)
            print(app.wait(30))
            return 0
        finally:
            app.stop()


if __name__ == "__main__":
    sys.exit(main())
