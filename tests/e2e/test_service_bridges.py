"""The real mibo-service reading its bridged chats from fakes on loopback: Twitch's chat server
(IRC over TLS with a certificate of the test's own), Twitch's token and streams endpoints, a
Matrix homeserver's /sync long poll, and Discord's gateway (a WebSocket over TLS), whose line
falls as a bubble on a companion."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from harness import Companion, Desktop, DesktopTestCase, lines_of, of_kind, wait_until
from test_service import BASE, SERVICE, RealService


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1; returns (certificate, key) paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class TlsFake:
    """A server of the test's own over TLS on loopback, serving each connection on a thread
    (`_serve`, the subclass's); `close` ends the listener and every connection still open."""

    def __init__(self, cert, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.open = []

    def start(self):
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self.listener.close()
        for c in self.open:
            try:
                c.close()
            except OSError:
                pass


class FakeTwitchChat(TlsFake):
    """Twitch's chat server over TLS. The first connection is welcomed, pinged, given one chat
    line and then closed; later ones get that line again (a reconnect replays nothing new) and
    a /me line, and stay open."""

    def __init__(self, cert, key):
        super().__init__(cert, key)
        self.connections = []  # the lines each connection sent us
        self.handshakes_failed = 0
        self.start()

    def _serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._talk, args=(raw,), daemon=True).start()

    def _talk(self, raw):
        raw.settimeout(10)
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            self.handshakes_failed += 1
            return
        self.open.append(conn)
        heard = []
        self.connections.append(heard)
        first = len(self.connections) == 1
        reader = conn.makefile("r", encoding="utf-8", newline="\r\n")

        def send(line):
            conn.sendall((line + "\r\n").encode())

        try:
            for line in reader:
                heard.append(line.rstrip("\r\n"))
                if line.startswith("JOIN"):
                    break
            send(":tmi.twitch.tv 001 justinfan :Welcome, GLHF!")
            line_one = ("@display-name=Ada\\sL;id=msg-1;user-id=4242 :ada!ada@ada.tmi.twitch.tv "
                        "PRIVMSG #velmarox :hello from twitch")
            if first:
                send("PING :tmi.twitch.tv")
                heard.append(reader.readline().rstrip("\r\n"))  # the answer to the ping
                send(line_one)
                time.sleep(0.3)
                conn.close()
                return
            send(line_one)
            send("@display-name=;id=msg-2;user-id=77 :bob!bob@bob.tmi.twitch.tv PRIVMSG #quietone :\x01ACTION waves\x01")
            send("@id=msg-3 :tmi.twitch.tv PRIVMSG #velmarox :a line without a chatter is not kept")
            for line in reader:
                heard.append(line.rstrip("\r\n"))
        except (OSError, ValueError):
            pass


class FakeWeb:
    """Twitch's token and streams endpoints and a Matrix homeserver, on one loopback port."""

    def __init__(self):
        self.requests = []
        self.syncs = 0
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, body, status=200):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length).decode()
                fake.requests.append(("POST", self.path, dict(self.headers), body))
                if self.path == "/oauth2/token" and "grant_type=client_credentials" in body and "client_secret=s3cret" in body:
                    return self.answer({"access_token": "app-token", "expires_in": 5000})
                self.answer({"message": "no"}, 400)

            def do_GET(self):
                fake.requests.append(("GET", self.path, dict(self.headers), ""))
                url = urllib.parse.urlparse(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path == "/helix/streams":
                    if self.headers.get("Authorization") != "Bearer app-token" or self.headers.get("Client-Id") != "app-id":
                        return self.answer({"message": "unauthorized"}, 401)
                    return self.answer({"data": [{"user_login": "velmarox", "type": "live"}]})
                if url.path == "/_matrix/client/v3/sync":
                    if self.headers.get("Authorization") != "Bearer matrix-token":
                        return self.answer({"errcode": "M_UNKNOWN_TOKEN"}, 401)
                    fake.syncs += 1
                    since = query.get("since", [""])[0]
                    room = "!room:hs"
                    if not since:  # where the room stands: its history is not brought over
                        return self.answer({"next_batch": "s1", "rooms": {"join": {room: {"timeline": {"events": [
                            {"type": "m.room.message", "event_id": "$old", "sender": "@ada:hs",
                             "content": {"msgtype": "m.text", "body": "said before the service listened"}}]}}}}})
                    if since == "s1":
                        return self.answer({"next_batch": "s2", "rooms": {"join": {room: {
                            "state": {"events": [{"type": "m.room.member", "state_key": "@ada:hs",
                                                  "content": {"displayname": "Ada M", "membership": "join"}}]},
                            "timeline": {"events": [
                                {"type": "m.room.message", "event_id": "$1", "sender": "@ada:hs",
                                 "content": {"msgtype": "m.text", "body": "hi from matrix"}},
                                {"type": "m.room.message", "event_id": "$2", "sender": "@cy:hs",
                                 "content": {"msgtype": "m.text", "body": "and me"}}]}}}}})
                    # Nothing new: a long poll holds the request for a while, as a homeserver does.
                    time.sleep(min(2.0, int(query.get("timeout", ["0"])[0]) / 1000))
                    return self.answer({"next_batch": since})
                self.answer({"message": "not found"}, 404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FakeDiscordGateway(TlsFake):
    """Discord's gateway over TLS: a WebSocket server just big enough for one bot. It says
    hello, takes the bot's identify, says ready, and then sends what `say` is given to every
    bot connected, as messages created in channel 111."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, cert, key):
        super().__init__(cert, key)
        self.heard = []  # every frame from the bot, as JSON
        self.seq = 1
        self.sending = threading.Lock()  # the test's thread and the connection's both write
        self.start()

    def say(self, message_id, user, text, nick):
        self.seq += 1
        event = {"op": 0, "t": "MESSAGE_CREATE", "s": self.seq, "d": {
            "id": message_id, "channel_id": "111", "guild_id": "500", "type": 0, "content": text,
            "author": {"id": user, "username": "plain" + user, "global_name": None}, "member": {"nick": nick}}}
        for conn in list(self.open):
            self._send(conn, event)

    def _send(self, conn, frame):
        data = json.dumps(frame).encode()
        head = bytes([0x81])  # one text frame, unmasked, as a server sends
        if len(data) < 126:
            head += bytes([len(data)])
        elif len(data) < 65536:
            head += bytes([126]) + struct.pack(">H", len(data))
        else:
            head += bytes([127]) + struct.pack(">Q", len(data))
        with self.sending:
            conn.sendall(head + data)

    @staticmethod
    def _read_exactly(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _receive(self, conn):
        """The next frame's opcode and payload (a client's frames are masked)."""
        first, second = self._read_exactly(conn, 2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._read_exactly(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read_exactly(conn, 8))[0]
        mask = self._read_exactly(conn, 4) if second & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exactly(conn, length)))
        return first & 0x0F, payload

    def _serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._talk, args=(raw,), daemon=True).start()

    def _talk(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            headers = dict(line.split(": ", 1) for line in request.decode().split("\r\n")[1:] if ": " in line)
            key = {k.lower(): v for k, v in headers.items()}["sec-websocket-key"]
            accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            self._send(conn, {"op": 10, "d": {"heartbeat_interval": 41250}})
            while True:
                opcode, payload = self._receive(conn)
                if opcode == 8:  # the bot says goodbye
                    with self.sending:
                        conn.sendall(bytes([0x88, len(payload[:2])]) + payload[:2])
                    return
                if opcode != 1:
                    continue
                frame = json.loads(payload)
                self.heard.append(frame)
                if frame.get("op") == 1:
                    self._send(conn, {"op": 11})
                elif frame.get("op") == 2:
                    self._send(conn, {"op": 0, "t": "READY", "s": 1, "d": {
                        "v": 10, "session_id": "e2e-session", "resume_gateway_url": f"wss://127.0.0.1:{self.port}",
                        "user": {"id": "900", "username": "mibo", "bot": True}}})
                    self.open.append(conn)
        except (OSError, ValueError, KeyError, ssl.SSLError):
            pass


def get_json(path):
    return json.loads(urllib.request.urlopen(BASE + path, timeout=5).read())


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class BridgesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mibo-bridges-")
        self.cert, self.key = make_certificate(self.folder)
        self.chat = FakeTwitchChat(self.cert, self.key)
        self.web = FakeWeb()
        web = f"http://127.0.0.1:{self.web.port}"
        self.twitch = ["--channels", "Velmarox,quietone", "--twitch-chat", f"ircs://127.0.0.1:{self.chat.port}",
                       "--twitch-auth-url", web + "/oauth2", "--twitch-api-url", web + "/helix",
                       "--twitch-client-id", "app-id", "--twitch-client-secret", "s3cret", "--log-level", "debug"]
        self.matrix = ["--matrix-homeserver", web, "--matrix-room", "!room:hs"]

    def tearDown(self):
        self.chat.close()
        self.web.close()

    def test_twitch_chat_live_list_and_a_matrix_room_arrive_in_the_chat(self):
        # The Matrix token comes from the environment, where no process listing shows it.
        service = RealService(*self.twitch, *self.matrix, "--ca-file", self.cert, env={"MIBO_MATRIX_TOKEN": "matrix-token"})
        service.__enter__()
        try:
            texts = lambda: [m["text"] for m in get_json("/api/chat?count=20")]
            self.assertTrue(wait_until(lambda: {"hello from twitch", "waves", "hi from matrix", "and me"} <= set(texts()), 20),
                            texts())
            chat = get_json("/api/chat?count=20")
            self.assertEqual(texts().count("hello from twitch"), 1, "a line replayed after a reconnect is kept once")
            by_text = {m["text"]: m for m in chat}
            self.assertEqual(by_text["hello from twitch"]["chatter"], {"twitch": "4242"})
            self.assertEqual(by_text["waves"]["chatter"], {"twitch": "77"}, "a /me line, without its CTCP wrapping")
            self.assertEqual(by_text["hi from matrix"]["chatter"], {"matrix": "@ada:hs"})
            self.assertNotIn("said before the service listened", texts())
            self.assertNotIn("a line without a chatter is not kept", texts())

            # Names as the companion looks them up.
            def name(platform, chatter):
                q = urllib.parse.quote(chatter, safe="")
                return get_json(f"/api/user?select={platform}.name&where={platform}.id={q}")
            self.assertEqual(name("twitch", "4242"), [{"twitch": {"name": "Ada L"}}])
            self.assertEqual(name("twitch", "77"), [{"twitch": {"name": "bob"}}], "no display name: the login")
            self.assertEqual(name("matrix", "@ada:hs"), [{"matrix": {"name": "Ada M"}}])
            self.assertEqual(name("matrix", "@cy:hs"), [{"matrix": {"name": "cy"}}])

            self.assertTrue(wait_until(lambda: get_json("/api/kessacircle") == ["velmarox"], 10),
                            get_json("/api/kessacircle"))
            streams = [r for r in self.web.requests if r[1].startswith("/helix/streams")][0]
            self.assertIn("user_login=velmarox&user_login=quietone", streams[1], "names are lowercased")

            # The chat server saw an anonymous, read-only login that answers its pings, and
            # the service connected again after the server hung up.
            self.assertGreaterEqual(len(self.chat.connections), 2)
            first = self.chat.connections[0]
            self.assertTrue(any(l.startswith("NICK justinfan") for l in first), first)
            self.assertIn("JOIN #velmarox,#quietone", first)
            self.assertIn("PONG :tmi.twitch.tv", first)
            self.assertFalse([l for l in first if l.startswith("PASS")], "no password is sent")
        finally:
            started = time.monotonic()
            output = service.stop()
            stopping = time.monotonic() - started
            service.__exit__(None, None, None)
        self.assertLess(stopping, 5, "a long poll in progress does not hold up stopping")
        for secret in ("s3cret", "matrix-token", "app-token"):
            self.assertNotIn(secret, output)
        self.assertIn("Twitch chat: reading 2 channel(s)", output)
        self.assertIn("velmarox is live", output)
        self.assertIn("Matrix: following the room", output)

    def test_a_chat_server_whose_certificate_is_not_trusted_is_refused(self):
        with RealService(*self.twitch) as service:
            self.assertTrue(wait_until(lambda: "certificate" in service.output(), 10), service.output())
            time.sleep(1.5)
            self.assertEqual(get_json("/api/chat?count=5"), [], "nothing read from an unverified server")
            self.assertEqual([c for c in self.chat.connections if c], [], "nothing sent to it either")
            self.assertRegex(service.output(), r"Twitch chat: the chat server's certificate: .*; connecting again in \d+ s")


@unittest.skipUnless(SERVICE, "mibo-service is not built")
class DiscordSceneTest(DesktopTestCase):
    def test_a_line_in_a_discord_channel_falls_as_a_bubble_named_by_the_member(self):
        folder = tempfile.mkdtemp(prefix="mibo-discord-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        cert, key = make_certificate(folder)
        gateway = FakeDiscordGateway(cert, key)
        self.addCleanup(gateway.close)
        options = ["--discord-channel", "111", "--discord-gateway", f"wss://127.0.0.1:{gateway.port}/?v=10&encoding=json",
                   "--ca-file", cert]
        # The token comes from the environment only: no process listing shows it.
        with RealService(*options, env={"MIBO_DISCORD_TOKEN": "discord-bot-token"}) as service, Desktop() as d:
            self.assertTrue(wait_until(lambda: gateway.open, 10), service.output())
            identify = [f for f in gateway.heard if f.get("op") == 2][0]
            self.assertEqual(identify["d"]["token"], "discord-bot-token")
            app = Companion(d, config='{"login_id":"4:5:6"}')
            self.addCleanup(app.stop)
            app.wait_for_window()
            app.wait_for_line("/api/chat?count=1", 20)  # it has looked once: what comes next is new
            gateway.say("7001", "4242", "hello from discord", "Ada N")
            self.assertTrue(wait_until(lambda: any(m["text"] == "hello from discord" for m in get_json("/api/chat?count=5")), 10))
            chat = get_json("/api/chat?count=5")
            self.assertEqual([m["chatter"] for m in chat if m["text"] == "hello from discord"], [{"discord": "4242"}])
            self.assertEqual(get_json("/api/user?select=discord.name&where=discord.id=4242"), [{"discord": {"name": "Ada N"}}])
            # Its bubble, as the companion describes what it draws: the line under the member's name.
            self.dump_until(app, lambda es: [b for b in of_kind(es, "bubble")
                                             if "Ada N: hello from discord" in " ".join(" ".join(lines_of(b)).split())],
                            40, "the Discord line's bubble")
            time.sleep(2.5)  # it falls from the top edge
            self.keep_screenshot(d, "service-discord-line-on-the-companion")
            app.stop()
            output = service.stop()
        self.assertIn("Discord: reading 1 channel(s)", output)
        self.assertNotIn("discord-bot-token", output)


if __name__ == "__main__":
    unittest.main()
