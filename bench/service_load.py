#!/usr/bin/env python3
"""Load on mibo-service beside nginx serving the same chat reply as a static file, in one run.
50 companions poll /api/chat?count=1, first with a new connection per poll (ab -c 50, as the
companion's libcurl asks), then over kept-alive connections (wrk -c 50), while ten accounts
post ten lines a second between them: on SQLite, and on PostgreSQL with two instances sharing
the load. Each is measured again with 2,000 slow clients open that never finish a request
(1,000 from one address and 1,000 from a hundred addresses, each sending a header line every
2 s and reconnecting once closed). Every figure is printed as polls a second, p99 latency and
the ratio to nginx's rate. Afterwards the service is killed with SIGKILL and every post it
answered is looked for in the database. A measured harness: it prints figures and never
fails on speed.
Usage: service_load.py MIBO_SERVICE_BINARY [POSTGRES_ADMIN_URL]"""
import http.cookiejar
import signal
import sqlite3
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


def poster(bases, stop, answered, refused):
    """Ten accounts, each posting once a second, spread over the second: ten posts a second,
    taking turns among the instances."""
    n = 0
    while not stop.is_set():
        for account in range(10):
            if stop.is_set():
                break
            start = time.monotonic()
            base = bases[n % len(bases)]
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


CLIENTS = 50
PATH = "/api/chat?count=1"


def together(commands, read):
    """Runs the load tools at once; their rates summed, the worst p99 (ms), failures summed.
    `read` takes one tool's output to (rate, p99 ms, failures)."""
    runs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for c in commands]
    figures = [read(run.communicate()[0]) for run in runs]
    return sum(f[0] for f in figures), max(f[1] for f in figures), sum(f[2] for f in figures)


def number(pattern, text, default=0.0):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else default


def ab(bases):
    """A new connection per poll, the clients shared among the addresses."""
    def read(out):
        failed = number(r"Non-2xx responses:\s+(\d+)", out) + number(r"Exceptions:\s+(\d+)", out)
        return number(r"Requests per second:\s+([\d.]+)", out), number(r"\n\s+99%\s+(\d+)", out, float("nan")), int(failed)
    return together([["ab", "-q", "-r", "-c", str(CLIENTS // len(bases)), "-t", str(SECONDS), "-n", "100000000", "-s", "10",
                      base + PATH] for base in bases], read)


def wrk(bases):
    """Kept-alive connections, shared among the addresses (two client threads in all)."""
    def read(out):
        q = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
        p99 = float(q.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[q.group(2)] if q else float("nan")
        x = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        failed = number(r"Non-2xx or 3xx responses: (\d+)", out) + (sum(map(int, x.groups())) if x else 0)
        return number(r"Requests/sec:\s+([\d.]+)", out), p99, int(failed)
    return together([["wrk", f"-t{max(1, 2 // len(bases))}", f"-c{CLIENTS // len(bases)}", f"-d{SECONDS}s", "--latency",
                      "--timeout", "10s", base + PATH] for base in bases], read)


def line(label, mode, figures, reference):
    rate, p99, bad = figures
    ratio = f"{rate / reference:.2f}x nginx" if reference else ""
    print(f"{label:>26} | {mode:<22} | {rate:>9.0f} polls/s | p99 {p99:>7.1f} ms | {ratio:>11} | failed {bad}",
          flush=True)


def with_slow(port, measure):
    stop, counts = threading.Event(), {"opened": 0, "closed": 0}
    t = threading.Thread(target=slow_clients, args=(port, stop, counts))
    t.start()
    time.sleep(3)  # every slow client has had its first turn
    try:
        return measure(), counts
    finally:
        stop.set()
        t.join()


def start_service(db, port):
    base = f"http://127.0.0.1:{port}"
    # Every load client comes from one address, and at this pace a closed connection is still
    # counted for a moment after a new one arrives: the cap per address leaves room for all 50.
    # Its log goes beside the database, for what it had to say under load (printed at the end).
    folder = db[len("sqlite:"):].rsplit("/", 1)[0] if db.startswith("sqlite:") else tempfile.gettempdir()
    with open(os.path.join(folder, f"service-{port}.log"), "w") as log:
        proc = subprocess.Popen([SERVICE, "--listen", f"127.0.0.1:{port}", "--db", db,
                                 "--max-connections-per-address", "256"], stdout=log, stderr=subprocess.STDOUT)
    proc.log = log.name
    for _ in range(100):
        try:
            urllib.request.urlopen(base + "/api/kessacircle", timeout=1)
            return proc, base
        except OSError:
            time.sleep(0.1)
    return proc, base


def stored_ids(db):
    """The ids of the messages the database holds, read beside the service."""
    if db.startswith("sqlite:"):
        with sqlite3.connect(db[len("sqlite:"):]) as c:
            return {f"m{seq}" for (seq,) in c.execute("SELECT seq FROM messages WHERE deleted = 0")}
    out = subprocess.run(["psql", db, "-Atc", "SELECT seq FROM messages WHERE NOT deleted"],
                         capture_output=True, text=True, check=True).stdout
    return {f"m{seq}" for seq in out.split()}


def run(label, db, instances, nginx_rates):
    ports = [free_port() for _ in range(instances)]
    started = [start_service(db, port) for port in ports]
    bases = [base for _, base in started]
    try:
        for account in range(10):
            log_in(bases[0], f"load:{account}", f"Load{account}")
        stop, answered, refused = threading.Event(), [], []
        t = threading.Thread(target=poster, args=(bases, stop, answered, refused))
        t.start()
        try:
            line(label, "new connection per poll", ab(bases), nginx_rates["ab"])
            line(label, "kept alive", wrk(bases), nginx_rates["wrk"])
            for mode, measure, key in (("new connection per poll", ab, "ab slow"), ("kept alive", wrk, "wrk slow")):
                figures, counts = with_slow(ports[0], lambda: measure(bases))
                line(label + ", 2,000 slow clients", mode, figures, nginx_rates[key])
            print(f"{'':>26} | slow connections opened {counts['opened']}, closed by the service {counts['closed']}, "
                  f"open at the end {counts['open at the end']}", flush=True)
        finally:
            stop.set()
            t.join()
        for base in bases:  # what the instance counted itself, as Prometheus would read it
            scrape = urllib.request.urlopen(base + "/metrics", timeout=5).read().decode()
            counted = [l for l in scrape.splitlines() if l.startswith('mibo_http_requests_total{route="/api/chat"')]
            print(f"{label:>26} | {base}/metrics: " + "; ".join(counted), flush=True)
        for proc, _ in started:
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
        for proc, base in started:
            with open(proc.log, errors="replace") as log:
                said = [l.rstrip() for l in log if "serving on" not in l]
            os.unlink(proc.log)
            for l in said[:5]:
                print(f"{label:>26} | {base} logged: {l}", flush=True)
        missing = [m for m in answered if m not in stored_ids(db)]
        print(f"{label:>26} | posts answered {len(answered)}, refused {len(refused)}; after SIGKILL missing "
              f"{len(missing)}", flush=True)
    finally:
        for proc, _ in started:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)


def nginx_reference(folder, reply):
    """nginx answering the same reply from a file, measured the same ways; its rates."""
    port = free_port()
    os.makedirs(f"{folder}/www/api")
    with open(f"{folder}/www/api/chat.json", "w") as f:
        f.write(reply)
    with open(f"{folder}/nginx.conf", "w") as f:
        f.write(f"""worker_processes auto; daemon off; pid {folder}/nginx.pid; error_log {folder}/nginx.log;
events {{ worker_connections 8192; }}
http {{
    access_log off; client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi; uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    server {{ listen 127.0.0.1:{port}; root {folder}/www; default_type application/json;
             location = /api/chat {{ try_files /api/chat.json =404; }} }}
}}
""")
    proc = subprocess.Popen(["nginx", "-e", f"{folder}/nginx.log", "-c", f"{folder}/nginx.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(base + PATH, timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        rates = {}
        for key, measure, mode in (("ab", ab, "new connection per poll"), ("wrk", wrk, "kept alive")):
            figures = measure([base])
            rates[key] = figures[0]
            line("nginx, a static file", mode, figures, 0)
        for key, measure, mode in (("ab slow", ab, "new connection per poll"), ("wrk slow", wrk, "kept alive")):
            figures, _ = with_slow(port, lambda: measure([base]))
            rates[key] = figures[0]
            line("nginx, 2,000 slow clients", mode, figures, 0)
        return rates
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # 2,000 slow clients' sockets
    print(f"mibo-service beside nginx, {SECONDS} s each, {CLIENTS} clients polling {PATH}, "
          "ten posts a second to the service")
    folder = tempfile.mkdtemp(prefix="mibo-load-")
    os.chmod(folder, 0o755)  # nginx's workers may run as another user
    try:
        # The reply nginx serves is the service's own, of the same size.
        proc, base = start_service(f"sqlite:{folder}/reply.db", free_port())
        try:
            log_in(base, "load:reply", "Load")
            urllib.request.urlopen(urllib.request.Request(f"{base}/api/miboexe/chat?id=load:reply&content=line%201234",
                                                          data=b"", method="POST"), timeout=5).read()
            reply = urllib.request.urlopen(base + PATH, timeout=5).read().decode()
        finally:
            proc.terminate()
            proc.wait(10)
        rates = nginx_reference(folder + "/nginx", reply)
        run("SQLite", f"sqlite:{folder}/load.db", 1, rates)
        if POSTGRES:
            admin = POSTGRES
            name = f"mibo_load_{os.getpid()}"
            subprocess.run(["psql", admin, "-qc", f"CREATE DATABASE {name}"], check=True)
            try:
                run("PostgreSQL, two instances", admin[:admin.rfind("/") + 1] + name, 2, rates)
            finally:
                subprocess.run(["psql", admin, "-qc", f"DROP DATABASE {name}"])
        else:
            print("PostgreSQL: no server given")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
