#!/usr/bin/env python3
"""Desktop benchmark: the real companion under Xvfb and openbox (without a compositor and with
xcompmgr), beside xpenguins on a display of the same size, at 1280 x 720, 1920 x 1080 and
3840 x 2160. Prints CPU per second of each program and of its X server, resident memory, and
the companion's frames (how many a second, how many drawn, the longest) in four scenes:
resting (the mascot stands still), wandering (its own schedule, which walks and jumps further on
a larger screen), walking (the same walk on every screen) and 30 chat bubbles falling and
settling. Then the longest frame while a service that answers every request after 2 s is
polled. Then, for the resting scene and with the mascot's main menu open (opened by a right
click on it, the pointer left where it clicked), the companion and xpenguins side by side: CPU,
their ratio, and wakes a second of each process (context switches of all its threads).
A measured harness: it prints figures and never fails on speed.
Usage: desktop.py MIBO_BINARY (a build pointed at the fake service's loopback address).
Then a lively chat for 5 minutes (MIBO_BENCH_LIVELY_SECONDS) at 1280 x 720, 1920 x 1080 (also with
xcompmgr) and 3840 x 2160 (MIBO_BENCH_LIVELY_SIZES): CPU over the run and per 30 s, frames,
frames over 20 ms, resident memory at the start and the end.
Then the companion resting under headless sway (no X server), its CPU and sway's, beside the
same resting on Xvfb in this run, and their ratio.
MIBO_BENCH_PARTS=idle (or frames, wayland, lively) runs one part alone."""
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("MIBO_ASSETS", os.path.join(HERE, "..", "assets"))
os.environ["MIBO_BINARY"] = os.path.abspath(sys.argv[1])

from fake_service import FakeService  # noqa: E402
from harness import Companion, Desktop, DesktopTestCase, SwayDesktop, of_kind, open_spot, process_wakes  # noqa: E402

SIZES = [tuple(int(v) for v in s.split("x")) for s in os.environ.get("MIBO_BENCH_SIZES", "1280x720,1920x1080,3840x2160").split(",")]
MEASURE_S = float(os.environ.get("MIBO_BENCH_SECONDS", "10"))
PARTS = os.environ.get("MIBO_BENCH_PARTS", "frames,idle,wayland,lively").split(",")
LIVELY_SIZES = [tuple(int(v) for v in s.split("x")) for s in
                os.environ.get("MIBO_BENCH_LIVELY_SIZES", "1280x720,1920x1080,3840x2160").split(",")]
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


def cpu_ns(pid):
    """Time on a processor so far of every thread of the process, in nanoseconds: finer than the
    clock ticks of /proc/PID/stat, which a process that hardly runs may never reach."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def measure(pids, seconds, during=None, wakes_too=False):
    """CPU share (% of one core) of each pid over `seconds` of wall time; `during` runs meanwhile,
    called once a second. With wakes_too, (CPU, wakes a second) for each."""
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    woken = {k: process_wakes(p) for k, p in pids.items()} if wakes_too else {}
    ran = {k: cpu_ns(p) for k, p in pids.items()} if wakes_too else {}
    start = time.monotonic()
    tick = 0
    while time.monotonic() - start < seconds:
        if during:
            during(tick)
        tick += 1
        time.sleep(min(1.0, max(0.0, seconds - (time.monotonic() - start))))
    wall = time.monotonic() - start
    cpu = {k: 100 * (cpu_seconds(p) - before[k]) / wall for k, p in pids.items()}
    if not wakes_too:
        return cpu
    return {k: (100 * (cpu_ns(p) - ran[k]) / 1e9 / wall, (process_wakes(p) - woken[k]) / wall) for k, p in pids.items()}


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


def caught_up_companion(fake, d, env):
    """A logged-in companion whose chat marker is at the service's newest line, so that only
    what the scene posts falls as bubbles."""
    fake.add_messages(1)
    config = '{"login_id":"1:2:3","last_chat":"%s"}' % fake.newest()
    return Companion(d, config=config, env=env)


def companion_scene(size, compositor, scene):
    with FakeService() as fake, Desktop(size=size, compositor=compositor) as d:
        env = {"MIBO_FRAME_STATS": "1"}
        if scene == "resting":
            env["MIBO_STAND_STILL"] = "1"
        if scene == "walking":
            env["MIBO_FIXED_WALK"] = "1"
        app = caught_up_companion(fake, d, env)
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


def with_xpenguins(size, compositor, figures):
    """What `figures(desktop, pid)` measures of xpenguins running on its own display, or None
    where it does not start."""
    with Desktop(size=size, compositor=compositor) as d:
        p = d.spawn(["xpenguins"])
        time.sleep(3)
        if p.poll() is not None:
            return None
        return figures(d, p.pid)


def xpenguins_scene(size, compositor):
    def figures(d, pid):
        cpu = measure({"xp": pid, "X": d.procs[0].pid}, MEASURE_S)
        return cpu["xp"], cpu["X"], rss_mb(pid)
    return with_xpenguins(size, compositor, figures)


class _Aim(DesktopTestCase):
    """The end-to-end tests' way of aiming at the mascot and opening its menu."""

    def runTest(self):
        pass


def idle_companion_scene(size, compositor, scene, desktop=None, server_too=False):
    """(CPU, wakes a second, all threads) of a companion whose mascot stands still, resting or with its main
    menu open; measured once the start's first checks and chat polls are over. On `desktop` (made
    for the size) instead of Xvfb; with server_too, also (CPU, wakes a second) of its display
    server."""
    with FakeService() as fake, (desktop or Desktop(size=size, compositor=compositor)) as d:
        app = caught_up_companion(fake, d, {"MIBO_STAND_STILL": "1"})
        try:
            app.wait_for_window()
            aim = _Aim()
            aim.still_mascot(app)
            if scene == "menu open":
                aim.open_main_menu(app)  # the pointer stays on the mascot, where it clicked
            else:
                d.move(size[0] - 40, 40)
            # The first chat polls find nothing; each waits twice as long for the next.
            deadline = time.monotonic() + 30
            while sum("/api/chat?count=1" in l for l in app.lines) < 2 and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1.5)
            pids = {"mibo": app.proc.pid}
            if server_too:
                pids["server"] = d.compositor_pid if isinstance(d, SwayDesktop) else d.procs[0].pid
            figures = measure(pids, MEASURE_S, wakes_too=True)
            return (figures["mibo"], figures["server"]) if server_too else figures["mibo"]
        finally:
            app.stop()


def xpenguins_idle_scene(size, compositor):
    return with_xpenguins(size, compositor, lambda d, pid: measure({"xp": pid}, MEASURE_S, wakes_too=True)["xp"])


def sway_idle_scene(size):
    """((CPU, wakes a second) of the companion, of sway) with the mascot resting under headless
    sway, or None where sway does not start."""
    try:
        return idle_companion_scene(size, False, "resting", desktop=SwayDesktop(size), server_too=True)
    except (OSError, RuntimeError, AssertionError) as e:
        print(f"  (sway at {size[0]}x{size[1]}: {str(e).splitlines()[-1] if str(e) else type(e).__name__})", flush=True)
        return None


def idle_part():
    print()
    print("Standing still: CPU in % of one core, wakes a second (context switches of all threads)")
    header = (f"{'screen':>10} {'compositor':>10} {'scene':>10} | {'mibo %':>7} {'wakes/s':>8} | "
              f"{'xpenguins %':>11} {'wakes/s':>8} | {'ratio':>6}")
    print(header)
    print("-" * len(header))
    x11_resting = {}
    for size in SIZES:
        for compositor in (False, True):
            xp = xpenguins_idle_scene(size, compositor)
            for scene in ("resting", "menu open"):
                if scene == "resting" and not compositor:
                    x11_resting[size] = idle_companion_scene(size, compositor, scene, server_too=True)
                    cpu, woke = x11_resting[size][0]
                else:
                    cpu, woke = idle_companion_scene(size, compositor, scene)
                xp_cells = f"{xp[0]:>11.2f} {xp[1]:>8.1f}" if xp else f"{'did not run':>11} {'':>8}"
                ratio = f"{cpu / xp[0]:>5.1f}x" if xp and xp[0] > 0 else f"{'-':>6}"
                print(f"{size[0]:>5}x{size[1]:<4} {'xcompmgr' if compositor else 'none':>10} {scene:>10} | "
                      f"{cpu:>7.2f} {woke:>8.1f} | {xp_cells} | {ratio}", flush=True)
    print("goal: at most 0.5 % of a core and at most 2x xpenguins, at every size")
    return x11_resting


def wayland_part(x11_resting):
    """The companion resting under headless sway beside the same on Xvfb without a compositor,
    each with its display server: the X11 figures the idle part measured in this run, or, run
    alone, measured here."""
    print()
    print("Resting on Wayland (headless sway) beside X11 (Xvfb, no compositor) in this run: CPU in % of one "
          "core, wakes a second")
    # Headless sway wakes at its output's refresh rate even with no client at all (about 60 a
    # second), so most of its figure is its own.
    header = (f"{'screen':>10} | {'mibo %':>7} {'wakes/s':>8} {'sway %':>7} {'wakes/s':>8} | {'mibo X11 %':>10} "
              f"{'wakes/s':>8} {'Xvfb %':>7} | {'sway/X11':>8}")
    print(header)
    print("-" * len(header))
    for size in SIZES:
        if size not in x11_resting:
            x11_resting[size] = idle_companion_scene(size, False, "resting", server_too=True)
        figures = sway_idle_scene(size)
        (x_cpu, x_woke), (server_cpu, _) = x11_resting[size]
        x_cells = f"{x_cpu:>10.2f} {x_woke:>8.1f} {server_cpu:>7.2f}"
        if figures is None:
            print(f"{size[0]:>5}x{size[1]:<4} | {'did not run':>33} | {x_cells} | {'-':>8}", flush=True)
            continue
        (cpu, woke), (sway_cpu, sway_woke) = figures
        ratio = f"{cpu / x_cpu:>7.1f}x" if x_cpu > 0 else f"{'-':>8}"
        print(f"{size[0]:>5}x{size[1]:<4} | {cpu:>7.2f} {woke:>8.1f} {sway_cpu:>7.2f} {sway_woke:>8.1f} | {x_cells} | {ratio}",
              flush=True)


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


WORDS = ("hey", "gg", "lol", "that jump", "again", "pog", "the boss", "no way", "chat", "one more",
         "streamer", "clip it", "what", "nice", "incredible", "is this live", "hello from far away")


def chat_line(rng):
    """A chat line of 20 to 200 characters, words and spaces as people type them."""
    length = rng.randint(20, 200)
    words = []
    while len(" ".join(words)) < length:
        words.append(rng.choice(WORDS))
    return " ".join(words)[:length]


def lively_chat_scene(size, compositor, seconds):
    """A lively chat: eight new lines of 20 to 200 characters every 5 s, the oldest bubble
    bursting at the cap, and a click bursting one bubble every 10 s. Returns the CPU over the
    whole run and per 30 s, frame figures and resident memory at the start and the end."""
    rng = random.Random(7)
    with FakeService() as fake, Desktop(size=size, compositor=compositor) as d:
        app = caught_up_companion(fake, d, {"MIBO_FRAME_STATS": "1"})
        try:
            app.wait_for_window()
            time.sleep(4)  # start-up, the first poll, the mascot landing
            start_mb = rss_mb(app.proc.pid)
            clicks = [0]

            def burst_one():
                # The oldest bubble that shows a spot nothing else covers; none: no click.
                elements = app.elements()
                for bubble in of_kind(elements, "bubble"):
                    spot = open_spot(elements, bubble)
                    if spot and 0 <= spot[0] < size[0] and 0 <= spot[1] < size[1]:
                        d.click(*spot)
                        clicks[0] += 1
                        return

            def drive(tick):
                if tick % 5 == 0:
                    for _ in range(8):
                        fake.add_messages(1, text=chat_line(rng))
                if tick % 10 == 7:
                    burst_one()

            since = len(app.lines)
            windows = []
            pids = {"mibo": app.proc.pid, "X": d.procs[0].pid}
            whole = {k: cpu_seconds(p) for k, p in pids.items()}
            began = time.monotonic()
            tick = 0
            while time.monotonic() - began < seconds - 1:
                span = min(30, seconds - (time.monotonic() - began))
                windows.append(measure({"mibo": app.proc.pid}, span, lambda t: drive(tick + t))["mibo"])
                tick += int(round(span))
            wall = time.monotonic() - began
            cpu = {k: 100 * (cpu_seconds(p) - whole[k]) / wall for k, p in pids.items()}
            stats = [l for l in app.lines[since:] if l.startswith("frames: ")]
            fps = sum(int(l.split("frames: ")[1].split(",")[0]) for l in stats) / max(1, len(stats))
            longest = max((float(l.split("longest ")[1].split(" ")[0]) for l in stats), default=0)
            slow = sum(int(l.split("over 20 ms ")[1]) for l in stats if "over 20 ms " in l)
            bubbles = sum("chat: a line dropped unseen" in l for l in app.lines[since:])
            return {"cpu": cpu["mibo"], "X": cpu["X"], "windows": windows, "fps": fps,
                    "longest": longest, "slow": slow, "start_mb": start_mb, "end_mb": rss_mb(app.proc.pid),
                    "clicks": clicks[0], "dropped": bubbles}
        finally:
            app.stop()


def lively_part():
    seconds = float(os.environ.get("MIBO_BENCH_LIVELY_SECONDS", "300"))
    print()
    print(f"Lively chat: 8 lines of 20-200 characters every 5 s, a bubble burst by a click every 10 s, "
          f"{seconds:.0f} s; CPU in % of one core")
    header = (f"{'screen':>10} {'compositor':>10} | {'mibo %':>6} {'its X':>6} {'worst 30 s':>10} | {'fps':>5} "
              f"{'longest':>8} {'>20 ms':>6} | {'MB start':>8} {'end':>6} | {'clicks':>6} | {'xpenguins %':>11}")
    print(header)
    print("-" * len(header))
    mean = {}
    for size in LIVELY_SIZES:
        for compositor in (False, True):
            if size != (1920, 1080) and compositor:
                continue
            xp = xpenguins_scene(size, compositor)
            f = lively_chat_scene(size, compositor, seconds)
            mean[size] = f["cpu"] if not compositor else mean.get(size)
            xp_cell = f"{xp[0]:>11.2f}" if xp else f"{'did not run':>11}"
            print(f"{size[0]:>5}x{size[1]:<4} {'xcompmgr' if compositor else 'none':>10} | {f['cpu']:>6.1f} {f['X']:>6.1f} "
                  f"{max(f['windows'] or [0]):>10.1f} | {f['fps']:>5.1f} {f['longest']:>8.1f} {f['slow']:>6} | "
                  f"{f['start_mb']:>8.1f} {f['end_mb']:>6.1f} | {f['clicks']:>6} | {xp_cell}", flush=True)
            print(f"{'':>22} per 30 s: " + ", ".join(f"{w:.1f}" for w in f["windows"]), flush=True)
    small, large = mean.get((1280, 720)), mean.get((3840, 2160))
    if small and large:
        print(f"3840x2160 / 1280x720 without a compositor: {large / small:.2f}")
    print("goal: at most 15 % over the run, no 30 s above 25 %, 60 fps, longest frame under 33 ms, "
          "memory at the end within 30 MB of the start, 3840x2160 at most 1.5x 1280x720")


def main():
    if "frames" in PARTS:
        frames_part()
    x11_resting = idle_part() if "idle" in PARTS else {}
    if "wayland" in PARTS:
        wayland_part(x11_resting)
    if "lively" in PARTS:
        lively_part()


def frames_part():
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
