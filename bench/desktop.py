#!/usr/bin/env python3
"""Desktop benchmark: the real companion under Xvfb and openbox (without a compositor and with
xcompmgr), beside xpenguins on a display of the same size, at 1280 x 720, 1920 x 1080 and
3840 x 2160. Prints CPU per second of each program and of its X server, resident memory, and
the companion's frames (how many a second, how many drawn, the longest) in four scenes:
resting (the mascot stands still), wandering (its own schedule, which walks and jumps further on
a larger screen), walking (the same walk on every screen) and 30 chat bubbles falling and
settling. Then the longest frame while a service that answers every request after 2 s is
polled. A measured harness: it prints figures and never fails on speed.
Usage: desktop.py MIBO_BINARY (a build pointed at the fake service's loopback address)."""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MIBO_ASSETS", os.path.join(HERE, "..", "assets"))
os.environ["MIBO_BINARY"] = os.path.abspath(sys.argv[1])

from fake_service import FakeService  # noqa: E402
from harness import Companion, Desktop  # noqa: E402

SIZES = [tuple(int(v) for v in s.split("x")) for s in os.environ.get("MIBO_BENCH_SIZES", "1280x720,1920x1080,3840x2160").split(",")]
MEASURE_S = float(os.environ.get("MIBO_BENCH_SECONDS", "10"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure(pids, seconds, during=None):
    """CPU share (% of one core) of each pid over `seconds` of wall time; `during` runs meanwhile,
    called once a second."""
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    start = time.monotonic()
    tick = 0
    while time.monotonic() - start < seconds:
        if during:
            during(tick)
        tick += 1
        time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - start))))
    wall = time.monotonic() - start
    return {k: 100 * (cpu_seconds(p) - before[k]) / wall for k, p in pids.items()}


def frame_figures(lines, since):
    """From the 'frames: N, drawn M, longest X ms' lines printed after index `since`: frames a
    second, frames drawn a second, the longest frame in ms."""
    stats = [l for l in lines[since:] if l.startswith("frames: ")]
    if not stats:
        return 0, 0, 0
    frames = sum(int(l.split("frames: ")[1].split(",")[0]) for l in stats)
    drawn = sum(int(l.split("drawn ")[1].split(",")[0]) for l in stats)
    longest = max(float(l.split("longest ")[1].split(" ")[0]) for l in stats)
    return frames / len(stats), drawn / len(stats), longest


def companion_scene(size, compositor, scene):
    with FakeService() as fake, Desktop(size=size, compositor=compositor) as d:
        fake.add_messages(1)
        env = {"MIBO_FRAME_STATS": "1"}
        if scene == "resting":
            env["MIBO_STAND_STILL"] = "1"
        if scene == "walking":
            env["MIBO_FIXED_WALK"] = "1"
        config = '{"login_id":"1:2:3","last_chat":"%s"}' % fake.newest()
        app = Companion(d, config=config, env=env)
        try:
            app.wait_for_window()
            time.sleep(4)  # start-up, the first poll, the mascot landing

            def feed(tick):
                # Eight new lines before each of four polls (five seconds apart): 30 bubbles.
                if scene == "bubbles" and tick % 5 == 0 and tick // 5 < 4:
                    fake.add_messages(8 if tick // 5 < 3 else 6)

            since = len(app.lines)
            seconds = max(MEASURE_S, 22) if scene == "bubbles" else MEASURE_S
            cpu = measure({"mibo": app.proc.pid, "X": d.procs[0].pid}, seconds, feed)
            fps, drawn, longest = frame_figures(app.lines, since)
            return cpu["mibo"], cpu["X"], rss_mb(app.proc.pid), fps, drawn, longest
        finally:
            app.stop()


def xpenguins_scene(size, compositor):
    with Desktop(size=size, compositor=compositor) as d:
        p = d.spawn(["xpenguins"])
        time.sleep(3)
        if p.poll() is not None:
            return None
        cpu = measure({"xp": p.pid, "X": d.procs[0].pid}, MEASURE_S)
        return cpu["xp"], cpu["X"], rss_mb(p.pid)


def slow_service_longest_frame():
    """The longest frame while every request waits 2 s for its answer."""
    with FakeService() as fake, Desktop(size=(1280, 720)) as d:
        fake.add_messages(1)

        def slow(method, path):
            time.sleep(2)
            return None  # then the scripted answer

        app = Companion(d, config='{"login_id":"1:2:3","last_chat":"m0"}', env={"MIBO_FRAME_STATS": "1"})
        try:
            app.wait_for_window()
            fake.override = slow
            since = len(app.lines)
            measure({"mibo": app.proc.pid}, 15, lambda tick: fake.add_messages(1) if tick % 5 == 0 else None)
            polls = len([l for l in app.lines[since:] if "/api/chat?count=" in l])
            return frame_figures(app.lines, since)[2], polls
        finally:
            app.stop()


def main():
    print("CPU in % of one core; memory resident MB; frames a second (drawn a second), longest frame ms")
    header = f"{'screen':>10} {'compositor':>10} {'scene':>10} | {'mibo':>6} {'its X':>6} {'MB':>6} {'fps':>5} {'drawn':>6} {'longest':>8} | {'xpenguins':>9} {'its X':>6} {'MB':>5}"
    print(header)
    print("-" * len(header))
    resting = {}
    moving = {}  # (scene, size, compositor): (CPU, frames drawn a second)
    for size in SIZES:
        for compositor in (False, True):
            xp = xpenguins_scene(size, compositor)
            for scene in ("resting", "wandering", "walking", "bubbles"):
                mibo, x, mb, fps, drawn, longest = companion_scene(size, compositor, scene)
                if scene == "resting":
                    resting[(size, compositor)] = (mibo, xp[0] if xp else None)
                if scene in ("wandering", "walking"):
                    moving[(scene, size, compositor)] = (mibo, drawn)
                xp_cells = f"{xp[0]:>9.1f} {xp[1]:>6.1f} {xp[2]:>5.1f}" if xp and scene == "resting" else f"{'':>9} {'':>6} {'':>5}"
                print(f"{size[0]:>5}x{size[1]:<4} {'xcompmgr' if compositor else 'none':>10} {scene:>10} | "
                      f"{mibo:>6.1f} {x:>6.1f} {mb:>6.1f} {fps:>5.1f} {drawn:>6.1f} {longest:>8.1f} | {xp_cells}",
                      flush=True)
    print()
    for (size, compositor), (mibo, xp) in resting.items():
        ratio = ("xpenguins did not run" if xp is None else f"{mibo / xp:.1f}x xpenguins" if xp > 0
                 else "xpenguins measured 0.0 %")
        print(f"resting {size[0]}x{size[1]} {'xcompmgr' if compositor else 'no compositor'}: mibo {mibo:.1f} % ({ratio})")
    for scene in ("wandering", "walking"):
        for compositor in (False, True):
            (small, small_drawn), (large, large_drawn) = (moving[(scene, SIZES[0], compositor)],
                                                          moving[(scene, SIZES[-1], compositor)])
            per_frame = (large / large_drawn) / (small / small_drawn) if small and small_drawn and large_drawn else float("nan")
            print(f"{scene} {'xcompmgr' if compositor else 'no compositor'}: "
                  f"{SIZES[-1][0]}x{SIZES[-1][1]} / {SIZES[0][0]}x{SIZES[0][1]} = "
                  f"{large / small if small else float('nan'):.2f} (frames drawn {large_drawn:.1f} / {small_drawn:.1f} a second; "
                  f"per frame drawn {per_frame:.2f})")
    longest, polls = slow_service_longest_frame()
    print(f"service answering after 2 s: longest frame {longest:.1f} ms over 15 s ({polls} chat requests)")


if __name__ == "__main__":
    main()
