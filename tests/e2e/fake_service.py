"""A fake companion web service on the loopback port the test build points the companion at
(MIBO_SERVICE_URL; the Bluesky API under /bsky and the Twitch pages under /twitch). Each test scripts its
replies and reads back every request it received. Standard library only; loopback only."""
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(urllib.parse.urlsplit(os.environ.get("MIBO_SERVICE_URL", "http://127.0.0.1:18787")).port or 80)


class FakeService:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []          # (method, path with query), in arrival order
        self.chat = []              # records, oldest first
        self.names = {}             # (platform, id) -> display name
        self.login_replies = []     # consumed one per login check; the last one repeats
        self.live = []              # channel names live now
        self.blog = "<rss></rss>"
        self.bsky = None            # None: 404
        self.next_id = 1000
        # A test's own answer to any request: (status, body) where body is text, bytes or a
        # function that writes to the connection itself; None falls through to the scripted chat.
        self.override = None

    # --- scripting ---
    def add_messages(self, n, chatter=None, text="hello"):
        with self.lock:
            for _ in range(n):
                self.next_id += 1
                who = chatter if chatter is not None else {"web": None, "discord": self.next_id % 3}
                self.chat.append({"message": f"m{self.next_id}", "text": f"{text} {self.next_id}", "chatter": who})

    def newest(self):
        with self.lock:
            return self.chat[-1]["message"] if self.chat else None

    def seen(self, prefix, method=None):
        with self.lock:
            return [p for m, p in self.requests if p.startswith(prefix) and (method is None or m == method)]

    # --- serving ---
    def reply(self, method, path):
        with self.lock:
            self.requests.append((method, path))
            if self.override:
                answer = self.override(method, path)
                if answer is not None:
                    return answer
            url = urllib.parse.urlsplit(path)
            query = urllib.parse.parse_qs(url.query)
            if url.path == "/api/chat":
                n = int(query.get("count", ["1"])[0])
                return 200, json.dumps(self.chat[-n:])
            if url.path == "/api/user":
                platform = query["select"][0].split(".")[0]
                ident = query["where"][0].split("=", 1)[1] if "where" in query else ""
                name = self.names.get((platform, ident), f"{platform}-{ident}")
                return 200, json.dumps([{platform: {"name": name}}])
            if url.path == "/api/miboexe/login":
                if not self.login_replies:
                    return 404, ""
                status, body = self.login_replies[0]
                if len(self.login_replies) > 1:
                    self.login_replies.pop(0)
                return status, json.dumps(body)
            if url.path == "/api/miboexe/chat" and method == "POST":
                self.next_id += 1
                content = query.get("content", [""])[0]
                ident = f"m{self.next_id}"
                self.chat.append({"message": ident, "text": content, "chatter": {"dunmere": "me"}})
                return 200, ident
            if url.path == "/api/kessacircle":
                return 200, json.dumps(self.live)
            if url.path == "/data/blog.xml":
                return 200, self.blog
            if url.path.startswith("/bsky/xrpc/app.bsky.feed.getAuthorFeed"):
                return (404, "") if self.bsky is None else (200, json.dumps(self.bsky))
            return 404, ""

    def __enter__(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def handle_any(self):
                status, body = service.reply(self.command, self.path)
                try:
                    if callable(body):
                        self.send_response(status)
                        self.end_headers()
                        body(self.wfile)
                        return
                    data = body if isinstance(body, bytes) else body.encode("utf-8", "surrogateescape")
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the companion hung up, as it should on a reply it will not take

            do_GET = do_POST = handle_any

            def log_message(self, *args):
                pass

        ThreadingHTTPServer.allow_reuse_address = True
        self.server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
