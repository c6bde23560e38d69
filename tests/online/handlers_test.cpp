// Reply handlers against good and malformed replies, and the chat poll against a scripted
// service on the loopback address the test build points the companion at.
#include <gtest/gtest.h>

#include <cstdlib>

#include <curl/curl.h>

#include "companion/mibo.h"
#include "companion/menu.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "test_window.h"
#include "fake_server.h"
#include "online/bsky.h"
#include "online/commune.h"
#include "online/login.h"
#include "online/rss.h"
#include "online/twitch.h"
#include "online/web.h"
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
    EXPECT_EQ(menu->drawables[1].source, "assets/neodgm.ttf:16:We've opened a webpage for you.");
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

TEST_F(PollTest, UndecodableRepliesInterruptThePollAndKeepTheMarker) {
    for (const char *reply : {"not json", "{}", "[{}]", "[{\"message\":\"x\"}]", "[{\"message\":\"x\",\"text\":1,\"chatter\":{\"dunmere\":7}}]",
                              "[1]"}) {
        broken = reply;
        chat_to_spawn.clear();
        std::string out = capture([] { poll_chat(); });
        EXPECT_NE(out.find("chat poll inturrupted, classic curl error"), std::string::npos) << reply;
        EXPECT_EQ(CONFIG["last_chat"], "") << reply;
        EXPECT_TRUE(chat_to_spawn.empty()) << reply;
    }
}

TEST_F(PollTest, AServiceThatAnswersWithErrorsEndsEveryWait) {
    server->reply = [](const std::string &, const std::string &) { return FakeServer::Reply{500, "oops"}; };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(poll_chat());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
