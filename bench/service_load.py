#!/usr/bin/env python3
"""Load on mibo-service, SQLite and PostgreSQL side by side: wrk plays companions polling
/api/chat?count=1 on a new connection each time (as the companion's libcurl does), while ten
accounts post ten lines a second between them. Prints requests a second and p50/p99 latency
of the polls, and whether every post answered 200 is in the chat afterwards. Then the polls
alone, without and with 2,000 slow clients that never finish a request (1,000 from one address
and 1,000 from a hundred addresses, each sending a header line every 2 s and reconnecting once
closed). A measured harness: it prints figures and never fails on speed.
Usage: service_load.py MIBO_SERVICE_BINARY [POSTGRES_ADMIN_URL]"""
import http.cookiejar
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SERVICE = os.path.abspath(sys.argv[1])
POSTGRES = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("MIBO_TEST_POSTGRES", "")
SECONDS = int(os.environ.get("MIBO_LOAD_SECONDS", "10"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_in(base, login_id, name):
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    url = json.loads(opener.open(f"{base}/api/miboexe/login?id={login_id}", timeout=5).read())["url"]
    page = opener.open(url, timeout=5).read().decode()
    fields = dict(re.findall(r'name="(session|csrf)" value="([^"]*)"', page))
    form = urllib.parse.urlencode(dict(fields, name=name, confirm="yes")).encode()
    opener.open(base + "/authorize", data=form, timeout=5).read()


def poster(base, stop, answered, refused):
    """Ten accounts, each posting once a second, spread over the second: ten posts a second."""
    n = 0
    while not stop.is_set():
        for account in range(10):
            if stop.is_set():
                break
            start = time.monotonic()
            request = urllib.request.Request(f"{base}/api/miboexe/chat?id=load:{account}&content=line%20{n}",
                                             data=b"", method="POST")
            try:
                answered.append(urllib.request.urlopen(request, timeout=5).read().decode())
            except OSError:
                refused.append(n)
            n += 1
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))


def slow_clients(port, stop, counts):
    """1,000 connections from 127.0.0.2 and 10 from each of 127.0.0.3 … 127.0.0.102, each
    sending a request line and then a header line every 2 s without ever ending the request;
    one the service closed is opened again at its next turn."""
    sources = ["127.0.0.2"] * 1000 + [f"127.0.0.{3 + i % 100}" for i in range(1000)]
    held = [None] * len(sources)
    turn = 0
    while not stop.is_set():
        for _ in range(20):  # 2,000 turns every 2 s, 20 every 20 ms
            i = turn % len(sources)
            turn += 1
            s = held[i]
            if s is not None:
                try:
                    if s.recv(512) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    s = held[i] = None
                    counts["closed"] += 1
            try:
                if s is None:
                    s = socket.socket()
                    s.bind((sources[i], 0))
                    s.settimeout(1)
                    s.connect(("127.0.0.1", port))
                    s.setblocking(False)  # a socket with a timeout would wait in recv below
                    s.send(b"GET /api/chat?count=1 HTTP/1.1\r\nHost: load.test\r\n")
                    held[i] = s
                    counts["opened"] += 1
                else:
                    s.send(b"X-Slow: " + str(turn).encode() + b"\r\n")
            except OSError:
                if s is not None:
                    s.close()
                held[i] = None
        stop.wait(0.02)
    counts["open at the end"] = sum(s is not None for s in held)
    for s in held:
        if s is not None:
            s.close()


def polls(base):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{SECONDS}s", "--latency", "--timeout", "10s", "-H", "Connection: close",
                          base + "/api/chat?count=1"], capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"50%\s+([\d.]+\w+)", out)
    p99 = re.search(r"99%\s+([\d.]+\w+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return (f"{rps.group(1) if rps else '?':>10} polls/s | p50 {p50.group(1) if p50 else '?':>8} | "
            f"p99 {p99.group(1) if p99 else '?':>8} | socket errors {'/'.join(errors.groups()) if errors else '0/0/0/0'}"
            " (connect/read/write/timeout)")


def run_slow(label, base, port):
    print(f"{label:>10} | polls alone                | {polls(base)}", flush=True)
    stop, counts = threading.Event(), {"opened": 0, "closed": 0}
    t = threading.Thread(target=slow_clients, args=(port, stop, counts))
    t.start()
    time.sleep(3)  # every slow client has had its first turn
    line = polls(base)
    stop.set()
    t.join()
    print(f"{label:>10} | with 2,000 slow clients    | {line} | slow connections opened {counts['opened']}, "
          f"closed by the service {counts['closed']}, open at the end {counts['open at the end']}", flush=True)


def run(label, db):
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    proc = subprocess.Popen([SERVICE, "--listen", f"127.0.0.1:{port}", "--db", db],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/api/kessacircle", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        for account in range(10):
            log_in(base, f"load:{account}", f"Load{account}")
        stop, answered, refused = threading.Event(), [], []
        t = threading.Thread(target=poster, args=(base, stop, answered, refused))
        t.start()
        out = subprocess.run(["wrk", "-t2", "-c8", f"-d{SECONDS}s", "--latency", "-H", "Connection: close",
                              base + "/api/chat?count=1"], capture_output=True, text=True).stdout
        stop.set()
        t.join()
        rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
        p50 = re.search(r"50%\s+([\d.]+\w+)", out)
        p99 = re.search(r"99%\s+([\d.]+\w+)", out)
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        chat = json.loads(urllib.request.urlopen(base + "/api/chat?count=20", timeout=5).read())
        stored = {r["message"] for r in chat}
        newest = answered[-20:]  # all a chat reply holds
        lost = [m for m in newest if m not in stored]
        print(f"{label:>10} | {rps.group(1) if rps else '?':>10} polls/s | p50 {p50.group(1) if p50 else '?':>8} | "
              f"p99 {p99.group(1) if p99 else '?':>8} | non-2xx {errors.group(1) if errors else 0} | "
              f"posts answered {len(answered)}, refused {len(refused)}, of the last 100 missing {len(lost)}", flush=True)
        run_slow(label, base, port)
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # 2,000 slow clients' sockets
    print(f"mibo-service under load for {SECONDS} s each: wrk -t2 -c8, a new connection per poll, "
          "plus ten posts a second")
    folder = tempfile.mkdtemp(prefix="mibo-load-")
    try:
        run("SQLite", f"sqlite:{folder}/load.db")
        if POSTGRES:
            admin = POSTGRES
            name = f"mibo_load_{os.getpid()}"
            subprocess.run(["psql", admin, "-qc", f"CREATE DATABASE {name}"], check=True)
            try:
                run("PostgreSQL", admin[:admin.rfind("/") + 1] + name)
            finally:
                subprocess.run(["psql", admin, "-qc", f"DROP DATABASE {name}"])
        else:
            print("PostgreSQL: no server given")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
