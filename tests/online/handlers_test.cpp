// Reply handlers against good and malformed replies, and the chat poll against a scripted
// service on the loopback address the test build points the companion at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <curl/curl.h>

#include "companion/mibo.h"
#include "companion/menu.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "core/input.h"
#include "test_window.h"
#include "fake_server.h"
#include "online/bsky.h"
#include "online/commune.h"
#include "online/login.h"
#include "online/rss.h"
#include "online/live_notif.h"
#include "online/twitch.h"
#include "online/web.h"
#include "graphics/string.h"
#include "physics/physics.h"

namespace {

// libcurl is set up once for the whole run, as the program does at start.
const bool online = ONLINE = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
const auto *const window = ::testing::AddGlobalTestEnvironment(new TestWindow("handlers test"));

// The port of the service address compiled in (the test build's is on loopback).
int servicePort() {
    std::string url = MIBO_SERVICE_URL;
    size_t colon = url.rfind(':');
    return colon == std::string::npos ? 80 : std::atoi(url.c_str() + colon + 1);
}

std::string capture(const std::function<void()> &run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        RESOLUTION = {1000, 800};
        USER = nullptr;
        MIBO_LIVE = MIBO_SNOOZED = false;
        livesToSpawn.clear();
        chat_to_spawn.clear();
        capture([] { game_init(); });
        CONFIG = nlohmann::json::parse(R"({"login_id":"1:2:3","last_chat":""})");
    }
    void TearDown() override {
        online_drain();
        menu = nullptr;
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        ClosePhysics();
    }
};

TEST_F(HandlersTest, MalformedRepliesChangeNothingAndNeverThrow) {
    const std::vector<std::string> replies = {
        "", "not json", "null", "[]", "{}", "[1,2", "\"text\"", "42", "{\"status\":\"yes\"}", "{\"status\":null}",
        "{\"feed\":[]}", "{\"feed\":[{\"post\":{\"record\":{\"createdAt\":5}}}]}", "[1,\"x\"]", "[null]",
        std::string("{\"status\":false,\"url\":\"\xff\xfe\"}"), std::string(200000, '['),
    };
    for (const std::string &reply : replies) {
        capture([&] {
            EXPECT_NO_THROW(login_spawn_inner(reply)) << reply.substr(0, 40);
            EXPECT_NO_THROW(login_click_1_inner(reply)) << reply.substr(0, 40);
            EXPECT_NO_THROW(fetchKessa_inner(reply)) << reply.substr(0, 40);
            EXPECT_NO_THROW(fetchBsky_inner(reply)) << reply.substr(0, 40);
            EXPECT_NO_THROW(fetchBlog_inner(reply)) << reply.substr(0, 40);
            online_drain();
        });
        EXPECT_TRUE(USER.is_null()) << reply.substr(0, 40);
        EXPECT_FALSE(MIBO_LIVE);
    }
    EXPECT_EQ(livesToSpawn, (std::vector<std::string>{})) << "only string names are announced";
    // A login reply that is not a web address opens nothing and still shows the prompt.
    std::string out = capture([] {
        login_spawn_inner(R"({"status":false,"url":"file:///etc/passwd"})");
        online_drain();
    });
    EXPECT_NE(out.find("only http and https pages are opened"), std::string::npos) << out;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->drawables[1].source, "assets/neodgm.ttf:16:An error has occured. Try logging in again.")
        << "nothing was opened, so nothing may say it was";
}

// xdg-open replaced by a script that notes each address (and can take its time, as a browser
// kept in the foreground does).
class BrowserRecorder {
public:
    explicit BrowserRecorder(int seconds = 0) {
        char pattern[] = "/tmp/mibo-xdg-XXXXXX";
        folder = mkdtemp(pattern);
        std::ofstream script(folder + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << folder << "/opened'\nsleep " << seconds << "\n";
        script.close();
        chmod((folder + "/xdg-open").c_str(), 0755);
        oldPath = getenv("PATH");
        setenv("PATH", (folder + ":" + oldPath).c_str(), 1);
    }
    ~BrowserRecorder() {
        setenv("PATH", oldPath.c_str(), 1);
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::vector<std::string> opened(size_t atLeast = 0) {
        std::vector<std::string> lines;
        for (int wait = 0; wait < 100; wait++) {
            lines.clear();
            std::ifstream in(folder + "/opened");
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

private:
    std::string folder, oldPath;
};

TEST_F(HandlersTest, LoginOpensOnlyWebAddressesAndSaysWhatHappened) {
    struct Case {
        const char *why;
        const char *reply;
        bool opens;
    };
    const Case cases[] = {
        {"an https address", R"({"status":false,"url":"https://service.example/authorize?s=1"})", true},
        {"the scheme is case-insensitive", R"({"status":false,"url":"HTTPS://service.example/a"})", true},
        {"a file address", R"({"status":false,"url":"file:///etc/passwd"})", false},
        {"an option for xdg-open", R"({"status":false,"url":"--help"})", false},
        {"not a string", R"({"status":false,"url":5})", false},
        {"no url at all", R"({"status":false})", false},
    };
    for (const Case &c : cases) {
        BrowserRecorder browser;
        menu_destroy();
        online_drain();
        capture([&] {
            login_spawn_inner(c.reply);
            online_drain();
        });
        ASSERT_NE(menu, nullptr) << c.why;
        EXPECT_EQ(menu->drawables[1].source, c.opens ? "assets/neodgm.ttf:16:We've opened a webpage for you."
                                                     : "assets/neodgm.ttf:16:An error has occured. Try logging in again.")
            << c.why;
        EXPECT_EQ(browser.opened(c.opens ? 1 : 0).size(), c.opens ? 1u : 0u) << c.why;
    }
}

TEST_F(HandlersTest, OpeningAPageNeverWaitsForTheBrowser) {
    BrowserRecorder browser(5);  // a browser that stays in the foreground
    auto start = std::chrono::steady_clock::now();
    capture([] { EXPECT_TRUE(open("http://127.0.0.1:1/page")); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(browser.opened(1), (std::vector<std::string>{"http://127.0.0.1:1/page"}));
}

TEST_F(HandlersTest, ChannelNamesStayOneSegmentOfTheChannelAddress) {
    const std::string base = std::string(MIBO_TWITCH_URL) + "/";
    struct Case {
        const char *name;
        const char *opened;  // null: nothing is opened
    };
    const Case cases[] = {
        {"plainname", "plainname"},
        {"x?y#z", "x%3Fy%23z"},
        {"../a", "..%2Fa"},
        {"with space/slash", "with%20space%2Fslash"},
        {"..", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        BrowserRecorder browser;
        capture([&] {
            live_spawn(c.name);
            live_click(menu, 2);
        });
        std::vector<std::string> opened = browser.opened(c.opened ? 1 : 0);
        if (c.opened) EXPECT_EQ(opened, (std::vector<std::string>{base + c.opened})) << c.name;
        else EXPECT_TRUE(opened.empty()) << c.name;
    }
}

TEST_F(HandlersTest, DeeplyNestedRepliesAreRefusedWhole) {
    // 100,000 nested arrays: serialising, copying or comparing them would overflow the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    capture([&] {
        login_spawn_inner(R"({"status":true,"user":)" + deep + "}");
        login_click_1_inner(R"({"status":true,"user":{"twitch":{"name":)" + deep + "}}}");
        fetchKessa_inner("[\"a\"," + deep + "]");
        fetchBsky_inner(R"({"feed":[{"post":{"record":{"createdAt":)" + deep + "}}}]}");
        online_drain();
    });
    EXPECT_TRUE(USER.is_null());
    EXPECT_TRUE(livesToSpawn.empty());
    // A value built deep in memory still prints as something short.
    nlohmann::json built = nlohmann::json::array();
    for (int i = 0; i < 100000; i++) built = nlohmann::json::array({std::move(built)});
    EXPECT_EQ(str(built), "[too deeply nested]");
    EXPECT_EQ(parseJson("[[[1]]]"), nlohmann::json::parse("[[[1]]]")) << "ordinary nesting reads as it is";
    EXPECT_TRUE(parseJson(std::string(65, '[') + std::string(65, ']')).is_discarded());
    EXPECT_FALSE(parseJson("[\"" + std::string(1000, '[') + "\"]").is_discarded()) << "brackets in a string";
}

TEST_F(HandlersTest, TheLoginIdNeverShowsInTheLog) {
    FakeServer server;
    server.reply = [](const std::string &, const std::string &) { return FakeServer::Reply{200, "m1"}; };
    static std::atomic<bool> replied{false};
    std::string out = capture([&] {
        fetch(server.base() + "/api/miboexe/chat?id=1234:5678:9012&content=hi", "POST", [](std::string) { replied = true; });
        for (int i = 0; i < 500 && !replied; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(replied);
    EXPECT_EQ(out.find("1234:5678:9012"), std::string::npos) << out;
    EXPECT_NE(out.find("/api/miboexe/chat?id=<hidden>&content=hi"), std::string::npos) << out;
    EXPECT_EQ(server.requests().at(0), "POST /api/miboexe/chat?id=1234:5678:9012&content=hi") << "the request is unchanged";
    EXPECT_EQ(loggedUrl("http://h/api/miboexe/login?id=1:2:3"), "http://h/api/miboexe/login?id=<hidden>");
    EXPECT_EQ(loggedUrl("http://h/api/user?select=a.name&where=a.id=7"), "http://h/api/user?select=a.name&where=a.id=7");
}

TEST_F(HandlersTest, LoginSetsTheUserBeforeItsBubble) {
    capture([] {
        login_spawn_inner(R"({"status":true,"user":{"twitch":{"name":"Tester"}}})");
        EXPECT_TRUE(USER.is_null()) << "the worker leaves USER alone";
        online_drain();
    });
    EXPECT_EQ(USER["twitch"]["name"], "Tester");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->drawables[1].source, "assets/neodgm.ttf:16:Logged in as Tester!");
    menu_destroy();
    capture([] {
        login_click_1_inner(R"({"status":true,"user":{}})");
        online_drain();
    });
    EXPECT_EQ(menu->drawables[1].source, "assets/neodgm.ttf:16:Logged in as null!");
}

TEST_F(HandlersTest, BlogReportsNewEntriesWhenTheCountChanges) {
    auto feed = [](std::initializer_list<const char *> guids) {
        std::string xml = "<rss>";
        for (const char *g : guids) xml += std::string("<item><guid>") + g + "</guid></item>";
        return xml + "</rss>";
    };
    EXPECT_EQ(capture([&] { fetchBlog_inner(feed({"a", "b", "c"})); }), "new blog: a\nnew blog: b\nnew blog: c\n");
    EXPECT_EQ(capture([&] { fetchBlog_inner(feed({"d", "a", "b", "c"})); }), "new blog: d\n");
    EXPECT_EQ(capture([&] { fetchBlog_inner(feed({"e", "d", "a", "b"})); }), "") << "same count: nothing";
    EXPECT_EQ(capture([&] { fetchBlog_inner("<guid>x</guid><guid>unclosed"); }), "new blog: x\nnew blog: unclosed\n");
}

TEST_F(HandlersTest, BlueskyReportsANewPostAfterTheFirstCheck) {
    auto reply = [](const char *date) {
        return std::string(R"({"feed":[{"post":{"record":{"createdAt":")") + date + "\"}}}]}";
    };
    std::string first = capture([&] { fetchBsky_inner(reply("T1")); });
    EXPECT_EQ(first.find("new post!"), std::string::npos);
    EXPECT_EQ(capture([&] { fetchBsky_inner(reply("T1")); }).find("new post!"), std::string::npos);
    EXPECT_NE(capture([&] { fetchBsky_inner(reply("T2")); }).find("new post!\n"), std::string::npos);
    EXPECT_EQ(capture([&] { fetchBsky_inner("{\"feed\": []}"); }).find("new post!"), std::string::npos);
}

TEST_F(HandlersTest, LiveChecksAnnounceNewChannelsAndEndLiveMode) {
    std::string out = capture([] {
        fetchKessa_inner(R"(["velmarox","otherchan"])");
        online_drain();
    });
    EXPECT_NE(out.find("velmarox is live!\n"), std::string::npos);
    EXPECT_NE(out.find("otherchan is live!\n"), std::string::npos);
    EXPECT_EQ(livesToSpawn, (std::vector<std::string>{"velmarox", "otherchan"}));
    livesToSpawn.clear();
    MIBO_LIVE = true;  // as the maker's notice sets it
    out = capture([] {
        fetchKessa_inner(R"(["velmarox","otherchan"])");
        online_drain();
    });
    EXPECT_EQ(out.find(" is live!"), std::string::npos) << "nothing new";
    EXPECT_TRUE(MIBO_LIVE);
    capture([] {
        fetchKessa_inner(R"(["otherchan"])");
        online_drain();
    });
    EXPECT_FALSE(MIBO_LIVE) << "the maker went offline";
    EXPECT_TRUE(livesToSpawn.empty());
}

// --- the chat poll against a scripted service ------------------------------------------------

template <class F> auto capture_result(F run) {
    testing::internal::CaptureStdout();
    auto result = run();
    testing::internal::GetCapturedStdout();
    return result;
}

nlohmann::json records(int from, int to) {  // messages m<from> .. m<to>, oldest first
    nlohmann::json out = nlohmann::json::array();
    for (int i = from; i <= to; i++)
        out.push_back({{"message", "m" + std::to_string(i)}, {"text", i == 3 ? nlohmann::json(5) : nlohmann::json("t" + std::to_string(i))},
                       {"chatter", i % 2 ? nlohmann::json{{"web", nullptr}, {"discord", 42}} : nlohmann::json{{"dunmere", "guest7"}}}});
    return out;
}

class PollTest : public HandlersTest {
protected:
    std::unique_ptr<FakeServer> server;
    int newest = 10;
    std::string broken;  // when set, every chat reply is this text
    void SetUp() override {
        HandlersTest::SetUp();
        if (IsSkipped()) return;
        server = std::make_unique<FakeServer>(servicePort());
        server->reply = [this](const std::string &, const std::string &path) -> FakeServer::Reply {
            if (path.rfind("/api/chat?count=", 0) == 0) {
                if (!broken.empty()) return {200, broken};
                int n = std::stoi(path.substr(16));
                return {200, records(newest - n + 1, newest).dump()};
            }
            if (path.rfind("/api/user?", 0) == 0) return {200, R"([{"discord":{"name":"Dee"}}])"};
            return {404, ""};
        };
    }
};

TEST_F(PollTest, FirstPollShowsTheEightNewestNewestFirst) {
    bool found;
    std::string out = capture([&] { found = poll_chat(); });
    EXPECT_TRUE(found);
    ASSERT_EQ(chat_to_spawn.size(), 8u);
    EXPECT_EQ(chat_to_spawn[0], "guest7: t10");
    EXPECT_EQ(chat_to_spawn[1], "Dee: t9");
    EXPECT_EQ(chat_to_spawn[7], "Dee: 5") << "a number shows as its digits";
    EXPECT_EQ(CONFIG["last_chat"], "m10");
    std::vector<std::string> lookups;
    for (const std::string &r : server->requests())
        if (r.find("/api/user?") != std::string::npos) lookups.push_back(r);
    EXPECT_EQ(lookups, (std::vector<std::string>{"GET /api/user?select=discord.name&where=discord.id=42"})) << "once per id";
    EXPECT_NE(out.find("last chat is now \"m10\""), std::string::npos);

    chat_to_spawn.clear();
    EXPECT_FALSE(poll_chat()) << "nothing new";
    EXPECT_TRUE(chat_to_spawn.empty());

    newest = 13;
    out = capture([&] { found = poll_chat(); });
    EXPECT_TRUE(found);
    EXPECT_EQ(chat_to_spawn, (std::vector<std::string>{"Dee: t13", "guest7: t12", "Dee: t11"}));
    EXPECT_NE(out.find("testing: 0, \"m10\" - \"m12\": 0"), std::string::npos) << out;
    EXPECT_NE(out.find("testing: 1, \"m10\" - \"m11\": 0"), std::string::npos);
    EXPECT_NE(out.find("testing: 0, \"m10\" - \"m10\": 1"), std::string::npos);
}

// Lines wait while nobody sees the chat (a full-screen program has the screen): what waits is
// what one poll shows, the newest eight, newest first, however many polls came meanwhile.
TEST_F(PollTest, LinesThatWaitAreTheNewestEightNewestFirst) {
    capture([] { poll_chat(); });
    ASSERT_EQ(chat_to_spawn.size(), 8u);
    newest = 13;
    std::string out = capture([] { poll_chat(); });
    EXPECT_EQ(chat_to_spawn, (std::vector<std::string>{"Dee: t13", "guest7: t12", "Dee: t11", "guest7: t10", "Dee: t9",
                                                        "guest7: t8", "Dee: t7", "guest7: t6"}));
    EXPECT_NE(out.find("chat: 3 older lines dropped unseen"), std::string::npos) << out;
    newest = 40;  // far more than a poll reads
    capture([] { poll_chat(); });
    ASSERT_EQ(chat_to_spawn.size(), 8u);
    EXPECT_EQ(chat_to_spawn.front(), "guest7: t40");
    EXPECT_EQ(chat_to_spawn.back(), "Dee: t33");
}

TEST_F(PollTest, UndecodableRepliesInterruptThePollAndKeepTheMarker) {
    // Not JSON, not a list, or a newest record with no message to move the marker to.
    for (const char *reply : {"not json", "{}", "[{}]", "[1]", "[{\"text\":\"hi\",\"chatter\":{\"dunmere\":\"a\"}}]"}) {
        broken = reply;
        chat_to_spawn.clear();
        std::string out = capture([] { poll_chat(); });
        EXPECT_NE(out.find("chat poll inturrupted, classic curl error"), std::string::npos) << reply;
        EXPECT_EQ(CONFIG["last_chat"], "") << reply;
        EXPECT_TRUE(chat_to_spawn.empty()) << reply;
    }
}

// One record that cannot be shown is skipped with a line naming it; the lines around it come,
// and the marker moves past it, so it never holds up the chat.
TEST_F(PollTest, AMalformedRecordIsSkippedAndTheOthersShown) {
    const nlohmann::json good = records(1, 8);
    struct Case {
        const char *why;
        int index;  // which of the eight records (oldest 0) is spoilt
        nlohmann::json record;
        std::string logged;  // its message, as the skip names it
    } cases[] = {
        {"no text, among older records", 3, {{"message", "m4"}, {"chatter", {{"dunmere", "a"}}}}, "\"m4\""},
        {"a dunmere name that is no text", 5, {{"message", "m6"}, {"text", "x"}, {"chatter", {{"dunmere", 7}}}}, "\"m6\""},
        {"no text, the newest record itself", 7, {{"message", "m8"}, {"chatter", {{"dunmere", "a"}}}}, "\"m8\""},
        {"no message at all", 2, {{"text", "x"}, {"chatter", {{"dunmere", "a"}}}}, "null"},
        {"not a record", 4, 17, "null"},
    };
    for (const Case &k : cases) {
        nlohmann::json chat = good;
        chat[(size_t)k.index] = k.record;
        server->reply = [chat](const std::string &, const std::string &path) -> FakeServer::Reply {
            if (path.rfind("/api/chat?count=", 0) == 0) {
                size_t n = std::min((size_t)std::stoi(path.substr(16)), chat.size());
                return {200, nlohmann::json(std::vector<nlohmann::json>(chat.end() - (long)n, chat.end())).dump()};
            }
            return {200, R"([{"discord":{"name":"Dee"}}])"};
        };
        CONFIG["last_chat"] = "";
        chat_to_spawn.clear();
        std::string out = capture([] { poll_chat(); });
        EXPECT_EQ(out.find("chat poll inturrupted"), std::string::npos) << k.why;
        EXPECT_NE(out.find("skipping a malformed chat record: " + k.logged), std::string::npos) << k.why << "\n" << out;
        EXPECT_EQ(chat_to_spawn.size(), 7u) << k.why << ": the seven others are shown";
        for (const std::string &line : chat_to_spawn) EXPECT_EQ(line.find(": x"), std::string::npos) << k.why;
        EXPECT_EQ(CONFIG["last_chat"], "m8") << k.why << ": the marker moves to the newest";
        chat_to_spawn.clear();
        out = capture([] { poll_chat(); });
        EXPECT_TRUE(chat_to_spawn.empty()) << k.why << ": nothing comes twice, and the record is not tried again";
    }
}

TEST_F(PollTest, AServiceThatAnswersWithErrorsEndsEveryWait) {
    server->reply = [](const std::string &, const std::string &) { return FakeServer::Reply{500, "oops"}; };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(poll_chat());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The post's reply comes on the worker before a poll queued after it, but its effect on the
// main thread waits for the next frame: every order of the two must give the same result.
TEST_F(PollTest, OwnPostsNeverComeBackAndTheMarkerOnlyMovesForward) {
    capture([] { poll_chat(); });  // the marker is at m10
    chat_to_spawn.clear();

    // The poll falls due before the frame that hands over the post's reply.
    newest = 11;  // m11 is the user's own post
    commune_update_entered("m11");
    EXPECT_FALSE(capture_result([] { return poll_chat(); }));
    EXPECT_TRUE(chat_to_spawn.empty()) << "the own post is not shown back";
    EXPECT_EQ(CONFIG["last_chat"], "m11");
    online_drain();
    EXPECT_EQ(CONFIG["last_chat"], "m11");

    // Own post m12, then someone else's m13, both before the poll sees them.
    newest = 13;
    commune_update_entered("m12");
    EXPECT_TRUE(capture_result([] { return poll_chat(); }));
    EXPECT_EQ(chat_to_spawn, (std::vector<std::string>{"Dee: t13"}));
    EXPECT_EQ(CONFIG["last_chat"], "m13");
    online_drain();
    EXPECT_EQ(CONFIG["last_chat"], "m13") << "the post's reply must not move the marker back";
    chat_to_spawn.clear();
    EXPECT_FALSE(capture_result([] { return poll_chat(); }));
    EXPECT_TRUE(chat_to_spawn.empty()) << "m13 is not shown twice";

    // A post answered after the last poll moves the marker to itself.
    newest = 14;
    commune_update_entered("m14");
    online_drain();
    EXPECT_EQ(CONFIG["last_chat"], "m14");
    // A post that did not go through changes nothing.
    commune_update_entered("");
    online_drain();
    EXPECT_EQ(CONFIG["last_chat"], "m14");
}

TEST_F(PollTest, APollShowsAtMostEightLinesWhateverTheServiceSends) {
    server->reply = [](const std::string &, const std::string &path) -> FakeServer::Reply {
        if (path.rfind("/api/chat?", 0) == 0) return {200, records(1, 500).dump()};  // 500, whatever was asked
        return {200, R"([{"discord":{"name":"Dee"}}])"};
    };
    CONFIG["last_chat"] = "gone";
    capture([] { poll_chat(); });
    EXPECT_EQ(chat_to_spawn.size(), 8u);
    EXPECT_EQ(chat_to_spawn.front(), "guest7: t500");
    EXPECT_EQ(CONFIG["last_chat"], "m500");
    int lookups = 0;
    for (const std::string &r : server->requests()) lookups += r.find("/api/user?") != std::string::npos;
    EXPECT_LE(lookups, 8);
}

TEST_F(PollTest, ARecordWithoutAChatterIsReadAsANullChatter) {
    server->reply = [](const std::string &, const std::string &path) -> FakeServer::Reply {
        if (path.rfind("/api/chat?", 0) == 0) return {200, R"([{"message":"q1","text":"hi"}])"};
        return {200, "[]"};
    };
    capture([] { poll_chat(); });
    EXPECT_EQ(CONFIG["last_chat"], "q1") << "the poll went through";
    EXPECT_EQ(chat_to_spawn, (std::vector<std::string>{": hi"}));
    bool asked = false;
    for (const std::string &r : server->requests()) asked |= r == "GET /api/user?select=.name&where=.id=null";
    EXPECT_TRUE(asked) << "no platform, id \"null\"";
}

// --- the poll off the main thread ---------------------------------------------------------------------

// Drains the hand-overs until `done` holds (the poll thread posts its outcome when it ends).
bool drainUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 1000 && !done(); i++) {
        online_drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST_F(PollTest, AStartedPollNeverHoldsTheCallerAndHandsItsLinesOverWhenItEnds) {
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    auto scripted = server->reply;
    server->reply = [&](const std::string &method, const std::string &path) {
        std::unique_lock<std::mutex> lock(gateLock);
        gateOpened.wait(lock, [&] { return open; });  // a service that has not answered yet
        return scripted(method, path);
    };
    testing::internal::CaptureStdout();
    std::atomic<int> ended{-1};
    ASSERT_TRUE(poll_chat_start([&](bool found) { ended = found; }));
    EXPECT_FALSE(poll_chat_start([](bool) {})) << "one poll at a time";
    online_drain();
    EXPECT_EQ(ended, -1);
    EXPECT_TRUE(chat_to_spawn.empty());
    EXPECT_EQ(CONFIG["last_chat"], "") << "the marker waits for the main thread";
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateOpened.notify_all();
    EXPECT_TRUE(drainUntil([&] { return ended != -1; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(chat_to_spawn.size(), 8u);
    EXPECT_EQ(chat_to_spawn[0], "guest7: t10");
    EXPECT_EQ(CONFIG["last_chat"], "m10");
    EXPECT_NE(out.find("last chat is now \"m10\""), std::string::npos) << out;

    // The next poll may start once the outcome is in, and finds nothing new.
    ended = -1;
    chat_to_spawn.clear();
    ASSERT_TRUE(capture_result([&] { return poll_chat_start([&](bool found) { ended = found; }); }));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(drainUntil([&] { return ended != -1; }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(chat_to_spawn.empty());
}

// A post answered after a poll has read the chat is newer than all the poll saw; its reply may
// reach the main thread before or after the poll's outcome, and the marker ends at the post
// either way.
TEST_F(PollTest, APostAnsweredWhileAPollIsOutKeepsTheMarkerWhicheverLandsFirst) {
    for (bool postFirst : {true, false}) {
        SCOPED_TRACE(postFirst ? "the post's reply lands first" : "the poll's outcome lands first");
        CONFIG["last_chat"] = "m0";
        newest = 10;
        chat_to_spawn.clear();
        std::promise<void> pollRead, postAnswered;
        std::shared_future<void> answered = postAnswered.get_future().share();
        auto scripted = server->reply;
        server->reply = [&, scripted, answered](const std::string &method, const std::string &path) {
            auto r = scripted(method, path);
            if (path == "/api/chat?count=8") {
                pollRead.set_value();
                answered.wait();  // the poll's last reply leaves after the post was answered
            }
            return r;
        };
        testing::internal::CaptureStdout();
        std::atomic<bool> ended{false};
        ASSERT_TRUE(poll_chat_start([&](bool) { ended = true; }));
        pollRead.get_future().wait();
        commune_update_entered("m11");  // the worker's reply to the user's post
        if (postFirst) online_drain();
        postAnswered.set_value();
        EXPECT_TRUE(drainUntil([&] { return ended.load(); }));
        testing::internal::GetCapturedStdout();
        online_drain();
        EXPECT_EQ(CONFIG["last_chat"], "m11");
        EXPECT_EQ(chat_to_spawn.size(), 8u) << "the lines the poll read still show";
        server->reply = scripted;
    }
}

// The chat as a poll reads it through a source of its own rather than the request worker:
// the service has already stored the user's post (the newest message), whose reply is still
// on its way.
int storedPost = 11;
std::string chatWithThePostStored(const std::string &url) {
    if (url.find("/api/user?") != std::string::npos) return R"([{"discord":{"name":"Dee"}}])";
    const size_t at = url.find("count=");
    if (at == std::string::npos) return "";
    const int n = std::stoi(url.substr(at + 6));
    return records(std::max(1, storedPost - n + 1), storedPost).dump();
}

// A poll that meets a post the service stored before the post's reply came back waits for
// that reply before it decides which lines are the user's own: the post is never shown back.
// A post the service refuses ends the wait as soon as the refusal comes, and the line (not
// known as the user's) shows.
TEST_F(PollTest, APollThatMeetsAPostOnItsWayWaitsForItsReply) {
    struct Case {
        const char *why;
        int status;
        bool shownBack;
    };
    const Case cases[] = {{"answered with its identifier", 200, false}, {"refused by the service", 500, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        storedPost++;
        const std::string id = "m" + std::to_string(storedPost), text = ": t" + std::to_string(storedPost);
        CONFIG["last_chat"] = "m" + std::to_string(storedPost - 1);
        chat_to_spawn.clear();
        std::mutex gateLock;
        std::condition_variable gateOpened;
        bool open = false;
        std::promise<void> posted;
        server->reply = [&](const std::string &, const std::string &path) -> FakeServer::Reply {
            if (path.rfind("/api/miboexe/chat?", 0) != 0) return {404, ""};
            posted.set_value();
            std::unique_lock<std::mutex> lock(gateLock);
            gateOpened.wait(lock, [&] { return open; });  // stored, and answered later
            return {c.status, c.status == 200 ? id : ""};
        };
        testing::internal::CaptureStdout();
        Element *entry = commune_spawn();
        input_type({'x', 0});
        input_type({0, KEY_ENTER});
        commune_update(entry, 0.016f, 1);
        input_update(nullptr, {0, 0});
        posted.get_future().wait();

        chat_setReplySource(chatWithThePostStored);
        std::atomic<int> ended{-1};
        ASSERT_TRUE(poll_chat_start([&](bool found) { ended = found; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        online_drain();
        EXPECT_EQ(ended, -1) << "the poll waits for the post's reply";
        EXPECT_TRUE(chat_to_spawn.empty());
        {
            std::lock_guard<std::mutex> lock(gateLock);
            open = true;
        }
        gateOpened.notify_all();
        // Well within the wait's own limit (20 s): the reply or the refusal ends it.
        EXPECT_TRUE(drainUntil([&] { return ended != -1; }));
        chat_setReplySource(nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        const bool shown = std::any_of(chat_to_spawn.begin(), chat_to_spawn.end(), [&](const std::string &line) {
            return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
        });
        EXPECT_EQ(shown, c.shownBack) << out;
        EXPECT_EQ(chat_to_spawn.size(), c.shownBack ? 1u : 0u) << "the older lines were read before";
        online_drain();
        menu_destroy();
    }
}

TEST_F(PollTest, TheOwnCommunePostIsNotShownBack) {
    capture([] { poll_chat(); });
    chat_to_spawn.clear();
    newest = 11;  // the user's own post is m11
    commune_update_entered("m11");
    online_drain();
    EXPECT_EQ(CONFIG["last_chat"], "m11");
    EXPECT_FALSE(poll_chat());
    EXPECT_TRUE(chat_to_spawn.empty());
}

}  // namespace
