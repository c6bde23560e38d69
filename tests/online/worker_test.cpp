// The HTTP worker under many concurrent fetch calls: one worker at a time, requests in call
// order, every status handled. Built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "core/globals.h"
#include "fake_server.h"
#include "online/web.h"

namespace {

// Guards delivered, and waitFor reads its size under the same lock, so a worker's push and the
// test's count never race.
std::mutex lock;
std::vector<std::string> delivered;
// inside counts the callbacks running right now, most is the highest value inside has reached, and
// dropped counts failure callbacks.
std::atomic<int> inside{0}, most{0}, dropped{0};

void record(std::string body) {
    // A compare_exchange_weak loop raises most to at least now. A failed exchange reloads seen, so
    // the loop ends once most already holds now or more. With one callback at a time, now is 1 and
    // most stays 1. An overlap would make now 2, and most would become 2.
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        delivered.push_back(body);
    }
    // The pause keeps each callback inside long enough that an overlapping one would be counted by
    // most.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
}
void noReply() { ++dropped; }

// Polls up to 600 times at 50 ms each, about 30 seconds. It counts deliveries and drops together,
// so failed requests also end the wait.
bool waitFor(size_t n) {
    for (int i = 0; i < 600; i++) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (delivered.size() + (size_t)dropped.load() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class WorkerTest : public ::testing::Test {
protected:
    FakeServer server;
    void SetUp() override {
        // The counters are globals, so each test resets them after curl's global init sets ONLINE.
        ONLINE = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
        delivered.clear();
        inside = most = dropped = 0;
        // The server echoes the path as the body, so each delivered body names its request. A path
        // starting with /missing gets a 404 instead.
        server.reply = [](const std::string &, const std::string &path) -> FakeServer::Reply {
            if (path.rfind("/missing", 0) == 0) return {404, "nope"};
            return {200, path};
        };
    }
};

TEST_F(WorkerTest, ManyCallersOneWorkerCallOrderKept) {
    const int threads = 4, each = 25;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; t++)
        callers.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                fetch(server.base() + "/t" + std::to_string(t) + "/" + std::to_string(i), i % 2 ? "POST" : "GET", record);
        });
    for (std::thread &t : callers) t.join();
    ASSERT_TRUE(waitFor(threads * each));
    // A value of 1 shows that no two callbacks ever ran at the same moment.
    EXPECT_EQ(most.load(), 1) << "callbacks never overlap: one worker at a time";
    ASSERT_EQ(delivered.size(), (size_t)(threads * each));
    // Each caller's requests come back in the order it made them.
    for (int t = 0; t < threads; t++) {
        int next = 0;
        for (const std::string &body : delivered) {
            // rfind(prefix, 0) == 0 is a prefix test that picks out caller t's bodies. next must
            // rise 0, 1, 2 in call order.
            if (body.rfind("/t" + std::to_string(t) + "/", 0) == 0) {
                EXPECT_EQ(body, "/t" + std::to_string(t) + "/" + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, each);
    }
    // The server saw them in the same order as they were delivered.
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), delivered.size());
    // Text after the first space drops the request's method, leaving what must equal the echoed
    // path at the same position.
    for (size_t i = 0; i < requests.size(); i++) EXPECT_EQ(requests[i].substr(requests[i].find(' ') + 1), delivered[i]);
}

TEST_F(WorkerTest, StatusesAndUnreachableHosts) {
    fetch(server.base() + "/missing", "GET", record, noReply);
    fetch(server.base() + "/after", "GET", record, noReply);
    fetch("http://127.0.0.1:1/nothing-listens", "GET", record, noReply);
    ASSERT_TRUE(waitFor(3));
    // Only the 404 counts as dropped. The unreachable host still reaches record, and the later
    // request is delivered first.
    EXPECT_EQ(dropped.load(), 1) << "a 404 never reaches the callback";
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], "/after") << "the next request still runs";
    EXPECT_EQ(delivered[1], "") << "no connection: status 0 and the empty body";
}

TEST_F(WorkerTest, OfflineQueuesNothing) {
    // ONLINE is cleared after SetUp. The 200 ms wait gives a worker time to send anything it might
    // have queued.
    ONLINE = false;
    fetch(server.base() + "/x", "GET", record, noReply);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(delivered.empty());
}

TEST(UrlEncode, UnreservedStayEverythingElseIsEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"+", "%2B"},
        {"\xc3\xbc", "%C3%BC"},
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    // The cases cover empty input, kept unreserved characters, reserved characters, '+', multibyte
    // bytes, and NUL or 0xFF as uppercase hex.
    for (const Case &c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(ServiceAddresses, RepliesCannotAddQueryKeys) {
    std::string base = MIBO_SERVICE_URL;
    EXPECT_EQ(service::user("discord", "42"), base + "/api/user?select=discord.name&where=discord.id=42");
    // '&' and '=' in the id are escaped, so the id cannot add a query key such as admin.
    EXPECT_EQ(service::user("web", "1&admin=1"), base + "/api/user?select=web.name&where=web.id=1%26admin%3D1");
    EXPECT_EQ(service::post("1:2:3", "a b"), base + "/api/miboexe/chat?id=1:2:3&content=a%20b");
    EXPECT_EQ(service::login("1:2:3"), base + "/api/miboexe/login?id=1:2:3");
    EXPECT_EQ(service::chat(8), base + "/api/chat?count=8");
}

TEST(ServiceAddresses, ConfigCanNameAnotherServiceButOnlyAWebAddress) {
    struct Case {
        const char *config, *used;
    };
    const std::string builtIn = MIBO_SERVICE_URL;
    const Case cases[] = {
        {R"({})", builtIn.c_str()},
        {R"({"service_url": null})", builtIn.c_str()},
        {R"({"service_url": "https://chat.example.org"})", "https://chat.example.org"},
        {R"({"service_url": "http://10.0.0.5:8787/mibo/"})", "http://10.0.0.5:8787/mibo"},
        {R"({"service_url": "file:///etc/passwd"})", builtIn.c_str()},
        {R"({"service_url": "ftp://example.org"})", builtIn.c_str()},
        {R"({"service_url": "https://"})", builtIn.c_str()},
        {R"({"service_url": "https://a.example?x=1"})", builtIn.c_str()},
        {R"({"service_url": "https://a.example/ b"})", builtIn.c_str()},
        {R"({"service_url": 42})", builtIn.c_str()},
    };
    for (const Case &c : cases) {
        // configure's printed output is captured here, and GetCapturedStdout ends the capture.
        testing::internal::CaptureStdout();
        // A trailing slash is trimmed. A non-web scheme, empty host, query, space or non-string
        // value falls back to the built-in address.
        EXPECT_EQ(service::configure(nlohmann::json::parse(c.config)), c.used) << c.config;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(service::chat(1), std::string(c.used) + "/api/chat?count=1") << c.config;
    }
    // Restores the built-in address for later tests.
    service::configure(nlohmann::json::object());
}

}  // namespace
