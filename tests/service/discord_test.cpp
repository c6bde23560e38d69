// The Discord bridge against a fake gateway on loopback: a WebSocket server over TLS with a
// certificate made for the test, written with the same library the bridge uses, storing into
// a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "discord.h"
#include "store.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {

// Checked in the identify and resume frames, and searched for in the log to show it never appears
// there.
constexpr const char *TOKEN = "bot-token-of-the-tests";

// Evaluates the condition before each check of the deadline, every 20 ms. Returns true as soon as
// the condition holds, and false once `seconds` pass without it.
bool waitUntil(const std::function<bool()> &condition, double seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A self-signed certificate for 127.0.0.1, made by openssl as the end-to-end tests make theirs.
struct Certificate {
    std::string folder, cert, key;
    Certificate() {
        char pattern[] = "/tmp/mibo-discord-cert-XXXXXX";
        folder = mkdtemp(pattern);
        cert = folder + "/cert.pem";
        key = folder + "/key.pem";
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                              "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) cert.clear();
    }
    // Runs at program exit, since the only instance is a function-local static.
    ~Certificate() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

const Certificate &certificate() {
    // Made on first use and shared by every test, so openssl runs once per test run.
    static Certificate made;
    return made;
}

using ServerSocket = websocket::stream<beast::ssl_stream<net::ip::tcp::socket>>;

// One connection as the gateway sees it. Every frame the bot sends is recorded, and its
// heartbeats are acknowledged unless a test says not to.
class Peer {
public:
    // ws belongs to the talk() call that built this Peer and lives only as long as that call.
    // record appends to that connection's entry in the gateway.
    Peer(ServerSocket &ws, std::function<void(const json &)> record) : ws(ws), record(std::move(record)) {}
    bool ackHeartbeats = true;

    // Write errors are ignored, so a script may keep sending after the bot has gone.
    void send(const json &frame) {
        beast::error_code e;
        ws.write(net::buffer(frame.dump()), e);
    }
    // The next frame with opcode `op`; nullopt when the connection ended first.
    std::optional<json> expect(int op) {
        // Frames with other opcodes are skipped, but next() has already recorded them and
        // acknowledged any heartbeat.
        while (std::optional<json> frame = next())
            if ((*frame)["op"] == op) return frame;
        return std::nullopt;
    }
    std::optional<json> next() {
        if (over) return std::nullopt;
        beast::flat_buffer buffer;
        beast::error_code e;
        ws.read(buffer, e);
        if (e) {
            over = true;
            return std::nullopt;
        }
        // With exceptions off, text that is not JSON becomes a discarded value instead of
        // throwing, and it is recorded as such.
        json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        record(frame);
        // is_object() is checked first because indexing a non-object json by key throws. An op 1
        // heartbeat is answered with op 11 before the frame is returned.
        if (ackHeartbeats && frame.is_object() && frame["op"] == 1) send({{"op", 11}});
        return frame;
    }
    // Sends a WebSocket close frame carrying the given code, which the bot reads as the reason.
    void close(uint16_t code) {
        beast::error_code e;
        ws.close(websocket::close_reason(code), e);
        over = true;
    }
    // Gone without a word, as a connection that breaks.
    void drop() {
        beast::error_code e;
        // Shuts the TCP socket underneath, with no TLS or WebSocket closing handshake.
        beast::get_lowest_layer(ws).shutdown(net::ip::tcp::socket::shutdown_both, e);
        over = true;
    }
    bool over = false;

private:
    ServerSocket &ws;
    std::function<void(const json &)> record;
};

class FakeGateway {
public:
    // Plays each connection the bot opens; `index` counts them from 0. When it returns with the
    // connection still open, the gateway listens on until the bot leaves.
    using Script = std::function<void(Peer &peer, int index)>;

    // The listener binds loopback with port 0, so the kernel picks a free port, which getsockname
    // reads back. The acceptor thread starts only after port is known.
    explicit FakeGateway(Script script) : script(std::move(script)), tls(net::ssl::context::tls_server) {
        tls.use_certificate_chain_file(certificate().cert);
        tls.use_private_key_file(certificate().key, net::ssl::context::pem);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        bind(listener, (sockaddr *)&a, sizeof a);
        listen(listener, 8);
        getsockname(listener, (sockaddr *)&a, &size);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { accept(); });
    }
    // The stop flag is set and the acceptor joined first. It is the only thread that adds to
    // talks, so talks can then be walked. Shutting each accepted socket ends any read a talk
    // thread is blocked in.
    ~FakeGateway() {
        stop = true;
        acceptor.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int fd : open) shutdown(fd, SHUT_RDWR);  // wakes a read that waits on the bot
        }
        for (std::thread &t : talks) t.join();
        close(listener);
    }

    std::string address() const { return "wss://127.0.0.1:" + std::to_string(port); }
    int port = 0;

    // What each connection heard, in order, and the path it asked for.
    std::vector<std::vector<json>> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex);
        return targets;
    }
    // Counts accepted sockets, including those whose TLS or WebSocket handshake failed: accept()
    // adds their entry before any handshake.
    int connections() { return (int)frames().size(); }

private:
    Script script;
    net::io_context io;
    net::ssl::context tls;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::vector<std::thread> talks;
    // Guards open, heard and targets, which the acceptor, the talk threads and the test thread all
    // touch.
    std::mutex mutex;
    std::vector<int> open;
    std::vector<std::vector<json>> heard;
    std::vector<std::string> targets;

    void accept() {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 100 ms poll timeout lets the loop see stop within about a tenth of a second.
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int index;
            {
                std::lock_guard<std::mutex> lock(mutex);
                open.push_back(fd);
                // Connections are numbered in the order they are accepted, starting from 0.
                index = (int)heard.size();
                heard.emplace_back();
                targets.emplace_back();
            }
            talks.emplace_back([this, fd, index] { talk(fd, index); });
        }
    }

    void talk(int fd, int index) {
        // Only blocking calls are made on this socket, so io is never run.
        net::ip::tcp::socket raw(io);
        raw.assign(net::ip::tcp::v4(), fd);
        ServerSocket ws(std::move(raw), tls);
        beast::error_code e;
        ws.next_layer().handshake(net::ssl::stream_base::server, e);
        beast::flat_buffer buffer;
        beast::http::request<beast::http::empty_body> request;
        // The upgrade request is read here instead of inside ws.accept so its target path can be
        // recorded. Any failure before the accept returns with nothing heard on this connection.
        if (!e) beast::http::read(ws.next_layer(), buffer, request, e);
        if (!e) ws.accept(request, e);
        if (e) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets[index] = std::string(request.target());
        }
        Peer peer(ws, [this, index](const json &frame) {
            std::lock_guard<std::mutex> lock(mutex);
            heard[index].push_back(frame);
        });
        script(peer, index);
        // After the script returns, frames from the bot are still read, recorded and their
        // heartbeats acknowledged, until the bot leaves or the destructor shuts the socket.
        while (peer.next()) {
        }
    }
};

// The first frame on a connection: op 10 with the heartbeat interval in milliseconds.
json hello(int intervalMs) { return {{"op", 10}, {"d", {{"heartbeat_interval", intervalMs}}}}; }

// A dispatch (op 0) READY at sequence seq. It names the session and the address the bot should
// resume at.
json ready(int seq, const std::string &session, const std::string &resumeAt) {
    return {{"op", 0}, {"t", "READY"}, {"s", seq},
            {"d", {{"v", 10}, {"session_id", session}, {"resume_gateway_url", resumeAt},
                   {"user", {{"id", "900"}, {"username", "mibo"}, {"bot", true}}}}}};
}

// An op 0 MESSAGE_CREATE in guild 500 with type 0. global_name and the member's nick are both
// null, so the author's username is the only name it gives.
json message(int seq, const std::string &id, const std::string &channel, const std::string &userId,
             const std::string &content) {
    return {{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", seq},
            {"d", {{"id", id}, {"channel_id", channel}, {"guild_id", "500"}, {"type", 0}, {"content", content},
                   {"author", {{"id", userId}, {"username", "user" + userId}, {"global_name", nullptr}}},
                   {"member", {{"nick", nullptr}}}}}};
}

// The service's log, where logLine writes it, read while the test runs.
class CapturedLog {
public:
    CapturedLog() {
        // Output buffered for the old stderr is flushed first, so it does not land in the capture
        // file. The file name uses the pid.
        std::fflush(stderr);
        path = "/tmp/mibo-discord-log-" + std::to_string(getpid());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The original fd 2 is kept so the destructor can restore it.
        saved = dup(2);
        dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedLog() {
        std::fflush(stderr);
        dup2(saved, 2);
        ::close(saved);
        std::remove(path.c_str());
    }
    // Reads the whole file on every call, so a polling waitUntil sees lines as they are written.
    std::string text() const {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string path;
    int saved = -1;
};

class DiscordBridgeTest : public ::testing::Test {
protected:
    std::string folder;
    std::unique_ptr<Store> store;
    DiscordSettings settings;

    // Each test gets a fresh folder with its own SQLite file. Channels 111 and 112 are the watched
    // ones.
    void SetUp() override {
        ASSERT_FALSE(certificate().cert.empty()) << "openssl made no certificate";
        char pattern[] = "/tmp/mibo-discord-XXXXXX";
        folder = mkdtemp(pattern);
        store = openStore("sqlite:" + folder + "/chat.db");
        settings.token = TOKEN;
        settings.channels = {"111", "112"};
        settings.caFile = certificate().cert;
        settings.heartbeatJitter = 1;  // no beat before a whole interval: the tests' frames come in a known order
    }
    void TearDown() override {
        // The store is closed before its folder is deleted.
        store.reset();
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::unique_ptr<Bridge> start(const FakeGateway &gateway) {
        // The path "/" and this query are what the paths() checks compare against.
        settings.gatewayUrl = gateway.address() + "/?v=10&encoding=json";
        return startDiscordBridge(*store, settings);
    }
    // Returns at most 50 texts, in the order newestMessages gives them. The tests compare that
    // order with the order the lines were sent.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const ChatMessage &m : store->newestMessages(50)) out.push_back(m.text);
        return out;
    }
    bool stored(const std::string &text) {
        std::vector<std::string> all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
};

TEST(Discord, ChannelIdsAreSnowflakes) {
    // 18446744073709551615 is 2^64 - 1 and is accepted. The 21-digit id is refused.
    for (const char *good : {"1", "112233445566778899", "18446744073709551615"}) EXPECT_TRUE(validSnowflake(good)) << good;
    for (const char *bad : {"", "12a", "-5", "1 2", "#general", "123456789012345678901"})
        EXPECT_FALSE(validSnowflake(bad)) << bad;
}

TEST(Discord, NoMoreThan120FramesAMinute) {
    GatewaySendBudget budget;
    auto t0 = GatewaySendBudget::Clock::now();
    // 120 frames are spent in the first 120 ms.
    for (int i = 0; i < 120; i++) {
        ASSERT_TRUE(budget.allows(t0 + std::chrono::milliseconds(i))) << i;
        budget.spend(t0 + std::chrono::milliseconds(i));
    }
    // At 59 s all 120 frames still fall within the last minute.
    EXPECT_FALSE(budget.allows(t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(budget.allows(t0 + std::chrono::seconds(60))) << "the first frame is a minute old";
    budget.spend(t0 + std::chrono::seconds(60));
    // The frame spent at t0 + 1 ms is still inside the minute that ends at 60 s.
    EXPECT_FALSE(budget.allows(t0 + std::chrono::seconds(60))) << "the second is not";
}

TEST_F(DiscordBridgeTest, IdentifiesAndKeepsTheWatchedChannelsMembersLinesOnce) {
    struct Case {
        const char *what;
        json author, member;
        std::string channel, content;
        int type;
        const char *name;  // nullptr: not stored
    };
    const std::vector<Case> cases = {
        {"the nick over the global name", {{"id", "201"}, {"username", "ada_l"}, {"global_name", "Ada G"}},
         {{"nick", "Ada N"}}, "111", "one", 0, "Ada N"},
        {"the global name over the username", {{"id", "202"}, {"username", "bob_b"}, {"global_name", "Bob G"}},
         {{"nick", nullptr}}, "112", "two", 0, "Bob G"},
        {"the username when neither is set", {{"id", "203"}, {"username", "cyd"}, {"global_name", nullptr}}, json(), "111",
         "three", 19, "cyd"},
        {"names that turn text around stand aside", {{"id", "204"}, {"username", "dee"}, {"global_name", "Ade\u0300le\u202e"}},
         {{"nick", "\u202eeeD"}}, "111", "four", 0, "dee"},
        {"a decomposed name", {{"id", "205"}, {"username", "eve"}, {"global_name", "Ade\u0300le"}}, json(), "111", "five", 0,
         "Ad\u00e8le"},
        {"another channel", {{"id", "206"}, {"username", "fay"}}, json(), "999", "elsewhere", 0, nullptr},
        {"a bot", {{"id", "207"}, {"username", "beeper"}, {"bot", true}}, json(), "111", "beep", 0, nullptr},
        {"no content (no Message Content intent)", {{"id", "208"}, {"username", "gus"}}, json(), "111", "", 0, nullptr},
        {"nothing visible", {{"id", "209"}, {"username", "hal"}}, json(), "111", " \u200b ", 0, nullptr},
        {"a pin notice", {{"id", "210"}, {"username", "ivy"}}, json(), "111", "pinned a message", 6, nullptr},
    };
    json identify;
    std::atomic<bool> askedBeatAnswered{false};
    FakeGateway gateway([&](Peer &peer, int index) {
        // Only the first connection is scripted. A second one would show up in connections() at
        // the end.
        if (index > 0) return;
        peer.send(hello(45000));
        // If the connection ended before an identify arrived, this holds null.
        identify = peer.expect(2).value_or(json());
        peer.send(ready(1, "sess-a", "wss://127.0.0.1:1"));
        int seq = 1;
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &c = cases[i];
            // Message ids run 7000 upward. The author and member are then replaced by the case's
            // own.
            json m = message(++seq, std::to_string(7000 + i), c.channel, "", c.content);
            m["d"]["author"] = c.author;
            m["d"]["type"] = c.type;
            // A null member in a case means the message carries no member field at all.
            if (c.member.is_null()) m["d"].erase("member");
            else m["d"]["member"] = c.member;
            peer.send(m);
            if (i == 0) {
                // Same id 7000 under a new sequence number, so the store must keep only one copy.
                m["s"] = ++seq;
                peer.send(m);  // the same message again, as after a resume
            }
        }
        peer.send(message(++seq, "7999", "111", "300", "the last line"));
        peer.send({{"op", 1}, {"d", nullptr}});  // the gateway asks for a heartbeat now
        std::optional<json> beat = peer.expect(1);
        // seq ends at 13: READY is 1, the first case and its repeat are 2 and 3, the other nine
        // cases are 4 to 12, and the last line is 13.
        askedBeatAnswered = beat && (*beat)["d"] == seq;
    });
    std::unique_ptr<Bridge> bridge = start(gateway);
    ASSERT_TRUE(waitUntil([&] { return stored("the last line"); })) << ::testing::PrintToString(texts());
    EXPECT_EQ(identify["d"]["token"], TOKEN);
    // Intent bits 0, 9 and 15, that is 1 + 512 + 32768 = 33281.
    EXPECT_EQ(identify["d"]["intents"], 1 << 0 | 1 << 9 | 1 << 15);
    // The bot's own first beat is 45 s away: one within the wait answers the gateway's request.
    EXPECT_TRUE(waitUntil([&] { return askedBeatAnswered.load(); })) << "a heartbeat at once, with the last sequence number";

    std::vector<std::string> expected;
    // The stored lines are those of the five cases with a name, in sending order, followed by the
    // last line.
    for (const Case &c : cases)
        if (c.name) expected.push_back(c.content);
    expected.push_back("the last line");
    EXPECT_EQ(texts(), expected) << "the watched channels' lines by members, the one sent twice kept once";
    for (const ChatMessage &m : store->newestMessages(50)) EXPECT_EQ(m.platform, "discord") << m.text;
    for (const Case &c : cases) {
        std::string user = c.author["id"];
        // Cases whose global name or nick carries U+202E fall back to the username. A decomposed
        // global name is kept composed.
        if (c.name) EXPECT_EQ(store->nameOf("discord", user).value_or("(none)"), c.name) << c.what;
        else EXPECT_FALSE(store->nameOf("discord", user)) << c.what;
    }
    // chatter holds the author's id, not a display name.
    EXPECT_EQ(store->newestMessages(50)[0].chatter, "201");
    EXPECT_EQ(gateway.connections(), 1);
}

TEST_F(DiscordBridgeTest, AnsweredHeartbeatsKeepTheConnection) {
    std::vector<json> beats;
    FakeGateway gateway([&](Peer &peer, int index) {
        if (index > 0) return;
        // A 100 ms interval brings four beats in well under a second. Peer acknowledges each one.
        peer.send(hello(100));
        peer.expect(2);
        peer.send(ready(5, "sess-b", "wss://127.0.0.1:1"));
        for (int i = 0; i < 4; i++)
            if (std::optional<json> beat = peer.expect(1)) beats.push_back(*beat);
        // Sent only after the four beats, so storing it shows the connection outlived them.
        peer.send(message(6, "8000", "111", "301", "still here"));
    });
    std::unique_ptr<Bridge> bridge = start(gateway);
    ASSERT_TRUE(waitUntil([&] { return stored("still here"); }));
    ASSERT_EQ(beats.size(), 4u) << "the connection stayed up through four acknowledged beats";
    // READY was sequence 5 and nothing followed before the beats, so each one carries 5.
    EXPECT_EQ(beats.back()["d"], 5) << "a beat carries the last sequence number";
    EXPECT_EQ(gateway.connections(), 1);
}

// Whatever ends the first connection after a line was read, the bot connects again and either
// resumes (at the address READY named, with the session and the last sequence number) or
// identifies afresh, and what is said then is kept.
TEST_F(DiscordBridgeTest, AfterAConnectionEndsTheBotResumesOrIdentifiesAgain) {
    struct Case {
        const char *what;
        std::function<void(Peer &)> end;
        bool resumes;
        bool unanswered = false;  // heartbeats left without an ack
    };
    const std::vector<Case> cases = {
        {"a dropped connection", [](Peer &p) { p.drop(); }, true},
        {"the gateway asks to reconnect", [](Peer &p) { p.send({{"op", 7}, {"d", nullptr}}); }, true},
        {"a heartbeat left unanswered", [](Peer &p) {
             p.expect(1);
             p.expect(1);  // never comes: the bot leaves first
         }, true, true},
        {"rate limited (4008)", [](Peer &p) { p.close(4008); }, true},
        {"the session may be resumed", [](Peer &p) { p.send({{"op", 9}, {"d", true}}); }, true},
        {"the session is invalid", [](Peer &p) { p.send({{"op", 9}, {"d", false}}); }, false},
        {"the session timed out (4009)", [](Peer &p) { p.close(4009); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case's index, 0 to 6, keeps each case's message ids and texts apart from the
        // others'.
        std::string tag = std::to_string(&c - &cases[0]);  // each case looks for lines of its own
        json again;
        std::string resumeAddress;
        FakeGateway gateway([&](Peer &peer, int index) {
            if (index == 0) {
                peer.ackHeartbeats = !c.unanswered;
                // With acks off, a 1 s interval lets the bot notice the missing ack quickly. Every
                // other case uses 45 s so no beat arrives mid-script.
                peer.send(hello(c.unanswered ? 1000 : 45000));
                peer.expect(2);
                peer.send(ready(1, "sess-" + tag, resumeAddress));
                peer.send(message(2, "81" + tag, "111", "302", "before " + tag));
                // Waiting for the stored line makes sequence 2 the last one the bot saw, which a
                // resume must carry.
                waitUntil([&] { return stored("before " + tag); });
                c.end(peer);
            } else if (index == 1) {
                peer.send(hello(45000));
                std::optional<json> first = peer.next();
                while (first && (*first)["op"] == 1) first = peer.next();
                again = first.value_or(json());
                // A resume (op 6) is answered with RESUMED, anything else with a new READY.
                if (again["op"] == 6) peer.send({{"op", 0}, {"t", "RESUMED"}, {"s", 3}, {"d", nullptr}});
                else peer.send(ready(1, "sess-new", resumeAddress));
                peer.send(message(4, "82" + tag, "112", "302", "after " + tag));
            }
        });
        resumeAddress = gateway.address() + "/resume";
        std::unique_ptr<Bridge> bridge = start(gateway);
        ASSERT_TRUE(waitUntil([&] { return stored("after " + tag); })) << ::testing::PrintToString(texts());
        // The bridge is stopped before the checks. The gateway, declared earlier, outlives it and
        // is destroyed at the end of the iteration.
        bridge.reset();
        if (c.resumes) {
            EXPECT_EQ(again["op"], 6);
            EXPECT_EQ(again["d"]["token"], TOKEN);
            EXPECT_EQ(again["d"]["session_id"], "sess-" + tag);
            EXPECT_EQ(again["d"]["seq"], 2);
            // The path is the "/resume" from READY with the configured query carried over.
            EXPECT_EQ(gateway.paths()[1], "/resume?v=10&encoding=json") << "at the address READY named, version and all";
        } else {
            EXPECT_EQ(again["op"], 2);
            EXPECT_EQ(again["d"]["token"], TOKEN);
            EXPECT_EQ(gateway.paths()[1], "/?v=10&encoding=json");
        }
    }
}

TEST_F(DiscordBridgeTest, ARefusedTokenOrIntentsStopTheBridgeWithAClearLine) {
    const std::vector<std::pair<uint16_t, const char *>> cases = {
        {4004, "the gateway refused the bot's token (4004)"},
        {4014, "enable the Message Content intent in Discord's developer portal (4014)"},
        {4013, "(4013)"},
    };
    for (auto [code, said] : cases) {
        SCOPED_TRACE(code);
        // code is copied into its own capture because C++17 lambdas cannot capture structured
        // bindings.
        FakeGateway gateway([&, code = code](Peer &peer, int) {
            peer.send(hello(45000));
            peer.expect(2);
            peer.close(code);
        });
        // Set up before the bridge starts, so the bridge's first lines already go to the file.
        CapturedLog log;
        std::unique_ptr<Bridge> bridge = start(gateway);
        ASSERT_TRUE(waitUntil([&] { return log.text().find("the Discord bridge stops") != std::string::npos; }))
            << log.text();
        EXPECT_NE(log.text().find(said), std::string::npos) << log.text();
        // Past the first pause a bridge that knocks again would take: it does not.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(gateway.connections(), 1);
        // Checked across everything the bridge wrote to stderr during the case.
        EXPECT_EQ(log.text().find(TOKEN), std::string::npos) << "the token is never logged";
    }
}

TEST_F(DiscordBridgeTest, AGatewayWhoseCertificateIsNotTrustedHearsNothing) {
    // Only the hello is scripted. Without TLS, not even that reaches the bot.
    FakeGateway gateway([](Peer &peer, int) { peer.send(hello(45000)); });
    // With no CA file, the bridge is not given the test certificate to trust.
    settings.caFile.clear();
    CapturedLog log;
    std::unique_ptr<Bridge> bridge = start(gateway);
    ASSERT_TRUE(waitUntil([&] { return log.text().find("the gateway's certificate: ") != std::string::npos; })) << log.text();
    bridge.reset();
    // The TCP connection is accepted even though TLS then fails, so at least one connection is
    // counted.
    EXPECT_GE(gateway.connections(), 1);
    // A connection that failed its handshake keeps an empty entry: the bot sent nothing over it.
    for (const std::vector<json> &frames : gateway.frames()) EXPECT_TRUE(frames.empty()) << "not even the token";
}

}  // namespace
