// The service's routes against a real SQLite file, served on a loopback port and asked with
// an HTTP client, as the companion and a browser ask them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <httplib.h>
#include <pqxx/pqxx>
#include <sqlite3.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "http_server.h"
#include "rate_limit.h"
#include "template.h"
#include "text.h"
#include "routes.h"
#include "store.h"
#include "twitch.h"

using nlohmann::json;

namespace {

// Percent-encodes every byte except ASCII letters, digits and the four unreserved marks, so a
// value can go into a query string or a form body whatever it holds. The encoding is per byte of
// UTF-8: "é" (bytes C3 A9) becomes "%C3%A9", a space "%20" and "&" (0x26) "%26". Tests use it for
// both queries and form bodies.
std::string encoded(const std::string &text) {
    static const char *const HEX = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps every byte in 0..255, so that isalnum gets a value it
    // accepts and c >> 4 stays within 0..15 as an index into HEX, even for bytes above 0x7F.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            // High nibble first, then low: 0x0A (a newline) becomes "%0A".
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// A TCP connection from this loopback address (any 127.x is this machine's, an IPv6 one once
// lo holds it) to the port; -1 when it cannot be made. IPv6 reaches a service on "::" only.
int connectFrom(const char *address, int port) {
    // A colon can only appear in an IPv6 literal, so it alone picks the family. Both address pairs
    // are then prepared, and only the one for that family is used.
    bool v6 = strchr(address, ':') != nullptr;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    sockaddr_in6 from6{}, to6{};
    from.sin_family = to.sin_family = AF_INET;
    from6.sin6_family = to6.sin6_family = AF_INET6;
    // inet_pton for the family that does not match fails and leaves that struct zeroed; that
    // struct is never passed on.
    inet_pton(AF_INET, address, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    inet_pton(AF_INET6, address, &from6.sin6_addr);
    inet_pton(AF_INET6, "::1", &to6.sin6_addr);
    to.sin_port = to6.sin6_port = htons((uint16_t)port);
    sockaddr *source = v6 ? (sockaddr *)&from6 : (sockaddr *)&from, *target = v6 ? (sockaddr *)&to6 : (sockaddr *)&to;
    socklen_t size = v6 ? sizeof from6 : sizeof from;
    // Binding before connecting fixes the source address, so the service sees the connection as
    // coming from `address`. This is how the tests play several clients on one machine. A source
    // that lo does not hold fails bind, and the caller gets -1.
    if (fd >= 0 && bind(fd, source, size) == 0 && connect(fd, target, size) == 0) return fd;
    // On any failure the socket is closed so no descriptor is left behind; -1 also covers socket()
    // itself failing.
    if (fd >= 0) close(fd);
    return -1;
}

// Whether lo holds these IPv6 addresses, so that connections can come from them. A network
// namespace with nothing but lo in it (the tests' own, where lo has only ::1) is the tests' to
// change: there the addresses are added for as long as it lives. Anywhere else they are left
// to whoever runs the tests.
bool loopbackHolds(const std::vector<std::string> &addresses, std::string &why) {
    // An address is held when a socket can bind to it; binding to an address no interface carries
    // fails. The socket binds to port 0 and is closed at once, so the probe occupies nothing.
    auto held = [](const std::string &address) {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address.c_str(), &at.sin6_addr);
        bool bound = fd >= 0 && bind(fd, (sockaddr *)&at, sizeof at) == 0;
        if (fd >= 0) close(fd);
        return bound;
    };
    // Stays true when every interface is named "lo", and also when the list cannot be read at all.
    // Only then does the function add addresses itself.
    bool loopbackOnly = true;
    if (struct if_nameindex *names = if_nameindex()) {
        for (struct if_nameindex *n = names; n->if_index; n++)
            if (strcmp(n->if_name, "lo") != 0) loopbackOnly = false;
        if_freenameindex(names);
    }
    for (const std::string &address : addresses) {
        if (held(address)) continue;
        // The command's result is not looked at, because the second probe below is the real test.
        // nodad skips duplicate address detection, so the address can be bound at once instead of
        // staying tentative.
        if (loopbackOnly) std::system(("ip -6 addr add " + address + "/128 dev lo nodad 2>/dev/null").c_str());
        // The message in `why` tells apart an environment where adding was tried and failed from
        // one where adding is left to the person running the tests. The caller hands it to
        // GTEST_SKIP.
        if (!held(address)) {
            why = "lo does not hold " + address + (loopbackOnly ? " and it could not be added (not root?)"
                                                              : "; add it to lo to run this test");
            return false;
        }
    }
    return true;
}

// One send call that must take the whole text; a short write counts as failure like an error does.
// MSG_NOSIGNAL makes a peer that already closed return an error instead of raising SIGPIPE, which
// would end the test process.
bool sendAll(int fd, const std::string &text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

// Each test runs once on a SQLite file and once on a database of its own in the private
// PostgreSQL that `make test` starts (MIBO_TEST_POSTGRES).
class ServiceTest : public ::testing::TestWithParam<std::string> {
protected:
    // folder is a fresh temporary directory per test and dbPath the SQLite file inside it. where
    // is what openStore is given: "sqlite:" plus the path, or a PostgreSQL URL. pgDatabase stays
    // empty for SQLite, which is how TearDown knows whether there is a database to drop.
    std::string folder, dbPath, where, pgDatabase;
    std::unique_ptr<Store> store;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    // The service's clock, in seconds, read by settings.now. Tests step it with += to cross the
    // one-post-a-second rule and the expiries. It is atomic because handler threads read it while
    // the test thread moves it.
    std::atomic<int64_t> clock{1'000'000};

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/mibo-service-XXXXXX";
        folder = mkdtemp(pattern);
        dbPath = folder + "/chat.db";
        where = "sqlite:" + dbPath;
        if (GetParam() == "postgres") {
            const char *admin = getenv("MIBO_TEST_POSTGRES");
            ASSERT_TRUE(admin) << "make test starts a private PostgreSQL and names it in MIBO_TEST_POSTGRES";
            // The process id keeps concurrent test processes apart, and the counter keeps
            // successive tests in one process apart. An example name is "mibo_test_4711_3".
            pgDatabase = "mibo_test_" + std::to_string(getpid()) + "_" + std::to_string(++databases);
            pqxx::connection c(admin);
            // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence a
            // nontransaction.
            pqxx::nontransaction(c).exec0("CREATE DATABASE " + pgDatabase);
            std::string url = admin;
            where = url.substr(0, url.rfind('/') + 1) + pgDatabase;
        }
        start();
    }
    void TearDown() override {
        // The server is null only when SetUp stopped before start() built it. A test that stopped
        // and restarted the service leaves it set.
        if (server) stop();
        std::system(("rm -rf '" + folder + "'").c_str());
        if (!pgDatabase.empty()) {
            pqxx::connection c(getenv("MIBO_TEST_POSTGRES"));
            // IF EXISTS because one test drops its database itself, with FORCE, to see the health
            // check fail.
            pqxx::nontransaction(c).exec0("DROP DATABASE IF EXISTS " + pgDatabase);
        }
    }
    // Counts databases made by this process across all tests, so each name stays unique.
    static inline int databases = 0;
    // guests, twitch, trustedProxies, blogFile, publicUrl, limits and host are read only by
    // start(). A test changes them between stop() and start() to serve with other settings.
    bool guests = true;
    TwitchSettings twitch;
    std::vector<std::string> trustedProxies;
    std::string blogFile;
    std::string publicUrl = "http://service.test";
    HttpLimits limits;
    std::string host = "127.0.0.1";
    void start() {
        // A new Store for each start, on the same file or URL, so a stop and start is a restart
        // that must find everything the last run stored.
        store = openStore(where);
        server = std::make_unique<HttpServer>(limits);
        ServiceSettings settings;
        settings.guests = guests;
        settings.trustedProxies = trustedProxies;
        settings.blogFile = blogFile;
        settings.twitch = twitch;
        settings.publicUrl = publicUrl;
        // Every route's sense of time is the test clock, never the wall clock, so expiries and
        // per-second limits follow the test's += steps exactly.
        settings.now = [this] { return clock.load(); };
        addRoutes(*server, *store, settings);
        std::string why;
        // Port 0 lets the system pick a free port. start returns the port actually bound, or a
        // value of 0 or less with the reason in `why`.
        port = server->start(host, 0, why);
        ASSERT_GT(port, 0) << why;
    }
    void stop() {
        // The server stops before the store is released, so no handler still runs against a store
        // that is being destroyed.
        server->stop();
        store.reset();
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", port); }

    // The token in a page's form; empty when the page has no form.
    static std::string formTokenOf(const httplib::Result &page) {
        std::smatch token;
        // Takes the hex digits of the hidden csrf field. A missing reply or a page without the
        // field gives "", which callers assert against.
        if (!page || !std::regex_search(page->body, token, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""))) return "";
        return token[1].str();
    }

    // The form key a page's answer gave the browser, as the Cookie header sends it back.
    static std::string formCookie(const httplib::Result &page) {
        if (!page) return "";
        // A reply may carry several Set-Cookie headers. rfind(..., 0) == 0 is a starts-with test
        // for the CSRF one. The cut at the first ';' drops attributes such as HttpOnly, leaving
        // "mibo_csrf=value" as a Cookie header sends it.
        auto range = page->headers.equal_range("Set-Cookie");
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.rfind("mibo_csrf=", 0) == 0) return it->second.substr(0, it->second.find(';'));
        return "";
    }

    // Rows of a table as the database holds them, read beside the running service.
    // `table` may go on with a WHERE clause.
    long rowsIn(const std::string &table) {
        // The table text is pasted into the SQL as it stands, so only the tests' own fixed strings
        // may be passed.
        std::string sql = "SELECT count(*) FROM " + table;
        if (GetParam() == "postgres") {
            pqxx::connection c(where);
            // exec1 expects exactly one row, which count(*) always gives.
            return pqxx::nontransaction(c).exec1(sql)[0].as<long>();
        }
        sqlite3 *db = nullptr;
        sqlite3_stmt *s = nullptr;
        long n = -1;
        // Opened read-only, so counting takes no write lock from the running service. n stays -1
        // when the open, the prepare or the step fails. Finalize and close both accept null, so
        // the cleanup below runs on every path.
        if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        return n;
    }

    // A GET from another loopback address (as a companion elsewhere asks): the whole reply.
    std::string getFrom(const char *address, const std::string &path) {
        int fd = connectFrom(address, port);
        std::string reply;
        if (fd >= 0) {
            // HTTP/1.0 with no keep-alive, so the server closes after its reply and the read loop
            // below ends at end of file. The reply comes back with its status line and headers.
            std::string request = "GET " + path + " HTTP/1.0\r\nHost: service.test\r\n\r\n";
            if (write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
                char buffer[4096];
                for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, (size_t)n);
            }
        }
        if (fd >= 0) close(fd);
        return reply;
    }

    // Asks a poll on each connection in turn: how many are answered. HTTP/1.1 keeps each
    // answered connection open, so none gives its place to a later one.
    static int served(const std::vector<int> &connections) {
        int answered = 0;
        for (int fd : connections) {
            // HTTP/1.1 keeps each connection open after its answer, so a connection that was
            // served keeps holding its place in the cap while the later ones are asked.
            sendAll(fd, "GET /api/chat?count=1 HTTP/1.1\r\nHost: service.test\r\n\r\n");
            // A connection that is held but never answered makes recv fail after 5 seconds and is
            // counted as unanswered. One that the service closed returns 0 at once.
            timeval wait{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[64] = "";
            ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
            // Only the status line is needed. The first 63 bytes hold "HTTP/1.1 200 OK", and
            // anything else is not counted.
            if (n > 0 && std::string(buffer, (size_t)n).find(" 200 ") != std::string::npos) answered++;
        }
        return answered;
    }

    // EXPECT rather than ASSERT, because the helper returns a value. A wrong status is recorded
    // and the test goes on with null JSON. A 200 whose body is not JSON makes json::parse throw.
    json getJson(const std::string &path, int expect = 200) {
        auto r = client().Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, expect) << path << ": " << r->body;
        return r->status == 200 ? json::parse(r->body) : json(nullptr);
    }
    int post(const std::string &loginId, const std::string &content, std::string *body = nullptr) {
        // The login id goes into the query unencoded; the ids the tests use hold only letters,
        // digits and colons. The content is encoded. The request body is empty because both fields
        // travel in the query.
        auto r = client().Post("/api/miboexe/chat?id=" + loginId + "&content=" + encoded(content),
                               "", "text/plain");
        // 0 means no reply at all, which no HTTP status can be.
        if (!r) return 0;
        if (body) *body = r->body;
        return r->status;
    }

    // Logs the login id in through the authorize page with this display name, as a browser does.
    void logIn(const std::string &loginId, const std::string &name) {
        // The first check of an unknown id must say it is not tied and hand out an authorize link.
        json check = getJson("/api/miboexe/login?id=" + loginId);
        ASSERT_EQ(check["status"], false);
        std::string url = check["url"];
        ASSERT_EQ(url.rfind("http://service.test/authorize?session=", 0), 0u) << url;
        EXPECT_EQ(url.find(loginId), std::string::npos) << "the link never carries the login id";
        // The link is built on publicUrl, which nothing listens on. Cutting off the origin leaves
        // a path to ask of the loopback server.
        std::string path = url.substr(std::string("http://service.test").size());
        auto form = client().Get(path);
        ASSERT_TRUE(form);
        std::string csrf = formTokenOf(form);
    ASSERT_FALSE(csrf.empty());
        std::string cookie = form->get_header_value("Set-Cookie");
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
        httplib::Headers headers = {{"Cookie", formCookie(form)}};
        // The link's path carries only the session parameter, so the token is everything after the
        // first '='.
        std::string session = path.substr(path.find('=') + 1);
        auto done = client().Post("/authorize", headers,
                                  "session=" + session + "&csrf=" + csrf + "&name=" + encoded(name) + "&confirm=yes",
                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE(done);
        ASSERT_EQ(done->status, 200) << done->body;
        // Keeps only name=value from the Set-Cookie header the answer carries, for later requests
        // made as the signed-in browser. Each call replaces the previous value.
        browserCookie = done->get_header_value("Set-Cookie");
        browserCookie = browserCookie.substr(0, browserCookie.find(';'));
    }
    std::string browserCookie;  // the signed-in browser's, after logIn

    // The chat page's form, sent with the page's own CSRF cookie (and the sign-in, when given).
    httplib::Result chatForm(const std::string &fields, const std::string &signedIn = "") {
        // The GET yields both the page's token and the CSRF cookie the token belongs to. Both are
        // needed, because a POST with only one of them is refused with 403.
        auto page = client().Get("/chat", signedIn.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", signedIn}});
        std::string csrf = formTokenOf(page);
        // When a sign-in is given, the Cookie header carries both the form key and the sign-in,
        // separated by "; " as browsers join cookies.
        std::string cookie = formCookie(page) + (signedIn.empty() ? "" : "; " + signedIn);
        // The caller's fields follow the token unchanged, so they must already be form-encoded.
        return client().Post("/chat", {{"Cookie", cookie}}, "csrf=" + csrf + "&" + fields,
                             "application/x-www-form-urlencoded");
    }
};

// Goes through the whole browser flow, then checks the JSON the companion reads. The name comes
// back exactly as typed, "<3" included, because JSON carries text unescaped.
TEST_P(ServiceTest, ALoginIsTiedThroughTheAuthorizePageAndGreetsByName) {
    logIn("11:22:33", "Ada <3");
    json check = getJson("/api/miboexe/login?id=11:22:33");
    EXPECT_EQ(check["status"], true);
    EXPECT_EQ(check["user"]["twitch"]["name"], "Ada <3") << "the shape the companion greets";
    EXPECT_EQ(getJson("/api/miboexe/login?id=other")["status"], false) << "another id is not tied";
}

TEST_P(ServiceTest, AnAuthorizeLinkIsSingleUseShortLivedAndNeedsItsForm) {
    json check = getJson("/api/miboexe/login?id=a:b:c");
    std::string path = check["url"].get<std::string>().substr(std::string("http://service.test").size());
    std::string session = path.substr(path.find('=') + 1);
    auto form = client().Get(path);
    std::string csrf = formTokenOf(form);
    ASSERT_FALSE(csrf.empty());
    httplib::Headers cookie = {{"Cookie", formCookie(form)}};
    // `confirm` defaults to a ticked box; passing "" leaves the field out entirely.
    auto send = [&](const httplib::Headers &h, const std::string &token, const std::string &name,
                    const std::string &confirm = "&confirm=yes") {
        return client().Post("/authorize", h, "session=" + session + "&csrf=" + token + "&name=" + name + confirm,
                              "application/x-www-form-urlencoded")->status;
    };
    // Every refusal comes before the single accepted post at the end, because once a name has been
    // accepted the session is used up and any later post would be refused for that reason alone.
    EXPECT_EQ(send({}, csrf, "Eve"), 403) << "no cookie: another site's form";
    EXPECT_EQ(send(cookie, csrf, "Eve", ""), 400) << "the box that says the companion is theirs, left unticked";
    EXPECT_EQ(send(cookie, csrf, "Eve", "&confirm=no"), 400) << "not ticked either";
    EXPECT_EQ(send(cookie, "0000", "Eve"), 403) << "a token that is not the cookie's";
    EXPECT_EQ(send(cookie, csrf, ""), 400) << "an empty name";
    // 41 characters are refused. Elsewhere, 40 composed characters are accepted, so 40 is the
    // largest length that passes.
    EXPECT_EQ(send(cookie, csrf, std::string(41, 'x')), 400) << "a name too long";
    // encoded() turns each UTF-8 byte of the two invisible characters into its own %XX escape, so
    // the route receives the raw bytes.
    EXPECT_EQ(send(cookie, csrf, encoded("\u200b\u200b")), 400) << "a name that shows nothing";
    EXPECT_EQ(send(cookie, csrf, encoded("Bob\nAda")), 400) << "a name of two lines";
    EXPECT_EQ(send(cookie, csrf, encoded("\xed\xa0\x80")), 400) << "a surrogate";
    EXPECT_EQ(send(cookie, csrf, "Bob"), 200);
    EXPECT_EQ(send(cookie, csrf, "Mallory"), 403) << "used up";
    EXPECT_EQ(getJson("/api/miboexe/login?id=a:b:c")["user"]["twitch"]["name"], "Bob");
    // A session value that is not a token at all is a 400, where a well-formed token that was
    // never handed out, below, is a 403.
    EXPECT_EQ(client().Get("/authorize?session=<script>")->status, 400) << "a link that cannot be one";

    // A second link, for another id. It is used ten minutes and one second later with the first
    // form's token and cookie.
    json late = getJson("/api/miboexe/login?id=d:e:f");
    path = late["url"].get<std::string>().substr(std::string("http://service.test").size());
    session = path.substr(path.find('=') + 1);
    // 601 seconds is one past the ten minutes (600 seconds) a link lives, so both the post and the
    // page are refused.
    clock += 601;
    EXPECT_EQ(send(cookie, csrf, "Late"), 403) << "expired after ten minutes";
    EXPECT_EQ(client().Get(path)->status, 403) << "an expired link's page offers no form";
    // 64 'a's have the form of a token, so this one reaches the lookup and fails there with 403
    // instead of 400.
    EXPECT_EQ(client().Get("/authorize?session=" + std::string(64, 'a'))->status, 403) << "a link never given out";
}

// A link somebody sends to another person: the page tells who asked, and from where, before
// anything is tied; the person who was sent it sees that it was not their own browser's address.
TEST_P(ServiceTest, TheAuthorizePageSaysWhichCompanionAskedAndWhenAndFromWhere) {
    clock = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    json check = getJson("/api/miboexe/login?id=att:ack");
    std::string path = check["url"].get<std::string>().substr(std::string("http://service.test").size());
    // 180 seconds after the link was made, so the page's wording is "3 minutes ago".
    clock += 180;
    auto form = client().Get(path);
    ASSERT_EQ(form->status, 200);
    EXPECT_NE(form->body.find("3 minutes ago (2023-11-14 22:13 UTC) from the address <b>127.0.0.1</b>"), std::string::npos)
        << form->body;
    EXPECT_NE(form->body.find("name=\"confirm\" value=\"yes\" required"), std::string::npos) << "a box to tick";
    EXPECT_EQ(form->body.find("not the address this browser comes from"), std::string::npos)
        << "the browser asking is on the companion's address";
    // no-store keeps the page, whose form holds a token, out of any cache.
    EXPECT_EQ(form->get_header_value("Cache-Control"), "no-store");

    // A companion on another address asks; the link is opened here: the page warns.
    std::string reply = getFrom("127.0.0.2", "/api/miboexe/login?id=far:away");
    std::smatch link;
    ASSERT_TRUE(std::regex_search(reply, link, std::regex("http://service\\.test(/authorize\\?session=[0-9a-f]+)"))) << reply;
    auto warned = client().Get(link[1].str());
    EXPECT_NE(warned->body.find("from the address <b>127.0.0.2</b>"), std::string::npos) << warned->body;
    EXPECT_NE(warned->body.find("That is not the address this browser comes from (127.0.0.1)"), std::string::npos);
}

// A signed-in person sees every companion that posts as them and unties one they do not
// know; nobody else can untie it.
TEST_P(ServiceTest, ASignedInPersonSeesTheirCompanionsAndUntiesOne) {
    logIn("mine:1", "Ada");
    // logIn replaces browserCookie each time, so each person's sign-in is copied before the next
    // log-in.
    std::string ada = browserCookie;
    logIn("other:2", "Bob");
    std::string bob = browserCookie;

    auto companionsOf = [&](const std::string &signedIn) { return client().Get("/companions", {{"Cookie", signedIn}}); };
    auto page = companionsOf(ada);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Companions of Ada"), std::string::npos);
    // The time shown is the test clock's starting value, 1,000,000 seconds, formatted in UTC to
    // the minute.
    EXPECT_NE(page->body.find("asked from 127.0.0.1 at 1970-01-12 13:46 UTC"), std::string::npos) << page->body;
    std::smatch ref;
    std::string csrf = formTokenOf(page);
    ASSERT_FALSE(csrf.empty());
    // Each companion is named in the form by a 16-hex-digit reference. The next line checks that
    // the full SHA-256 of the login id never appears on the page.
    ASSERT_TRUE(std::regex_search(page->body, ref, std::regex("name=\"login\" value=\"([0-9a-f]{16})\"")));
    EXPECT_EQ(page->body.find(sha256Hex("mine:1")), std::string::npos) << "never the whole hash";
    EXPECT_EQ(client().Get("/companions")->status, 403) << "signed out: nothing to show";

    // Every untie is sent with the form key from Ada's page; only the sign-in and the token vary
    // from case to case.
    auto untie = [&](const std::string &signedIn, const std::string &token, const std::string &login) {
        return client().Post("/companions/untie", {{"Cookie", formCookie(page) + "; " + signedIn}},
                             "csrf=" + token + "&login=" + login, "application/x-www-form-urlencoded")->status;
    };
    struct Refused {
        const char *why;
        std::string signedIn, token, login;
        int status;
    };
    // Bob's own form, from the same browser (the same form key).
    auto bobsPage = client().Get("/companions", {{"Cookie", formCookie(page) + "; " + bob}});
    std::string bobsToken = formTokenOf(bobsPage);
    ASSERT_FALSE(bobsToken.empty());
    // A form that fails its key, token or sign-in checks is refused with 403. A form that passes
    // them but names a companion that is not the signer's own gets 404, as does a value that names
    // no companion, the SQL-looking one included.
    const std::vector<Refused> refused = {
        {"another site's form", ada, "0000", ref[1].str(), 403},
        {"signed out", "x=y", csrf, ref[1].str(), 403},
        {"Ada's form, sent with Bob's sign-in", bob, csrf, ref[1].str(), 403},
        {"somebody else's companion", bob, bobsToken, ref[1].str(), 404},
        {"not a companion's name", ada, csrf, "'; DROP TABLE logins; --", 404},
    };
    for (const Refused &r : refused) EXPECT_EQ(untie(r.signedIn, r.token, r.login), r.status) << r.why;
    EXPECT_EQ(getJson("/api/miboexe/login?id=mine:1")["status"], true) << "nothing untied by a refused form";

    // 303 sends the browser back to the list. The same reference sent again below is a 404,
    // because it names nothing now.
    EXPECT_EQ(untie(ada, csrf, ref[1].str()), 303);
    EXPECT_EQ(getJson("/api/miboexe/login?id=mine:1")["status"], false) << "the companion has to log in again";
    // The untied id has to log in again before posting; a post now is refused with 403.
    EXPECT_EQ(post("mine:1", "still me?"), 403);
    EXPECT_NE(companionsOf(ada)->body.find("No companion posts as you."), std::string::npos);
    EXPECT_EQ(getJson("/api/miboexe/login?id=other:2")["status"], true) << "Bob's companion stays";
    EXPECT_EQ(untie(ada, csrf, ref[1].str()), 404) << "untied already";
}

TEST_P(ServiceTest, PostsAndTheChatSpeakTheCompanionsShapes) {
    logIn("1:2:3", "Ada");
    std::string first, second;
    ASSERT_EQ(post("1:2:3", "hello there", &first), 200);
    // The one-post-a-second rule would answer 429 to a second post by this account in the same
    // second.
    clock += 1;
    ASSERT_EQ(post("1:2:3", "é 한", &second), 200);
    EXPECT_NE(first, second);

    json two = getJson("/api/chat?count=2");
    ASSERT_EQ(two.size(), 2u);
    // The chat lists oldest first, and each line's "message" is the identifier the post returned
    // as its body.
    EXPECT_EQ(two[0]["message"], first) << "oldest first; the post's reply is the record's identifier";
    EXPECT_EQ(two[1]["message"], second);
    EXPECT_EQ(two[1]["text"], "é 한");
    // A web account's chatter is an object keyed by its platform, "web", holding the account's
    // chatter id.
    ASSERT_TRUE(two[1]["chatter"].contains("web"));
    EXPECT_EQ(getJson("/api/chat?count=8").size(), 2u) << "fewer when the chat holds fewer";
    EXPECT_EQ(getJson("/api/chat?count=1")[0]["message"], second);

    // The chatter's name is looked up as the companion asks for it.
    std::string id = two[0]["chatter"]["web"];
    // The only query shape the user route takes: one field of one platform, looked up by that
    // platform's id. An id that matches nothing gives an empty array, not an error.
    json name = getJson("/api/user?select=web.name&where=web.id=" + id);
    EXPECT_EQ(name, json::parse(R"([{"web":{"name":"Ada"}}])"));
    EXPECT_EQ(getJson("/api/user?select=web.name&where=web.id=nobody"), json::array()) << "unknown: empty";
}

TEST_P(ServiceTest, EveryRefusedPostStoresNothing) {
    logIn("1:2:3", "Ada");
    struct Case {
        const char *why;
        std::string id, content;
        int status;
    };
    // A post is refused for being too long at 413 from 501 characters on; exactly 500 are accepted
    // below.
    const std::vector<Case> cases = {
        {"an untied id", "9:9:9", "hi", 403},
        {"no id", "", "hi", 403},
        {"an empty text", "1:2:3", "", 400},
        {"only spaces", "1:2:3", "   ", 400},
        {"over 500 characters", "1:2:3", std::string(501, 'a'), 413},
        {"not UTF-8", "1:2:3", std::string("\xff\xfe"), 400},
        {"an overlong '<'", "1:2:3", "\xc0\xbc", 400},
        {"an overlong '/' in three bytes", "1:2:3", "\xe0\x80\xaf", 400},
        {"a surrogate", "1:2:3", "\xed\xa0\x80", 400},
        {"a lead byte past F4", "1:2:3", "\xf5\x80\x80\x80", 400},
        {"past U+10FFFF", "1:2:3", "\xf4\x90\x80\x80", 400},
        {"a NUL", "1:2:3", std::string("a\0b", 3), 400},
        {"only invisible characters", "1:2:3", "\u200b\u3000\u00a0\u2060\ufeff", 400},
        {"a text turned around, and nothing else", "1:2:3", "\u202e", 400},
        {"a vertical tab", "1:2:3", "\v", 400},
        {"a terminal's escape sequence", "1:2:3", "\x1b[31mred", 400},
        {"a C1 control", "1:2:3", "a\u0085b", 400},
    };
    // All of these fall in the same second, and none of them keeps the 500-character post from
    // being accepted at once, so a refused post does not use up the account's post for that
    // second.
    for (const Case &c : cases) EXPECT_EQ(post(c.id, c.content), c.status) << c.why;
    EXPECT_EQ(post("1:2:3", std::string(500, 'a')), 200) << "500 characters are fine";
    // The second post in the same clock second is answered 429.
    EXPECT_EQ(post("1:2:3", "again"), 429) << "a second post within the second";
    clock += 1;
    EXPECT_EQ(post("1:2:3", "later"), 200);
    clock += 1;
    EXPECT_EQ(post("1:2:3", "\u00e9 \ud55c \U0001f389"), 200) << "letters of every plane";
    clock += 1;
    EXPECT_EQ(post("1:2:3", "line one\n\tline two"), 200) << "a newline and a tab";
    // Four posts were accepted: the 500-character one, "later", the one with letters of every
    // plane, and the two-line one.
    EXPECT_EQ(getJson("/api/chat?count=20").size(), 4u) << "only the four accepted posts";

    // Guests' names on the web chat page: something that shows, on one line.
    for (const char *name : {"\u200b", "Eve\nAda: I am leaving", "\u202eevE", "\xc0\xbc", "\u3164"})
        EXPECT_EQ(chatForm("name=" + encoded(name) + "&text=hi")->status, 400) << name;
    EXPECT_EQ(getJson("/api/chat?count=20").size(), 4u);
}

TEST_P(ServiceTest, QueriesOfAnyOtherShapeAreRefused) {
    // Each path changes one thing in the one accepted shape: no where, another platform in where,
    // a select without a field, an empty id, an extra parameter, a platform name with a semicolon.
    for (const char *path : {"/api/user?select=web.name", "/api/user?select=web.name&where=twitch.id=1",
                             "/api/user?select=web&where=web.id=1", "/api/user?select=web.name&where=web.id=",
                             "/api/user?select=web.name&where=web.id=1&x=2", "/api/user?select=a;drop.name&where=a;drop.id=1"})
        EXPECT_EQ(client().Get(path)->status, 400) << path;
    // count must be a whole number from 1 to 20. 0, 21, 101, -1, trailing text and a missing count
    // are all refused, while 20 is accepted.
    for (const char *path : {"/api/chat", "/api/chat?count=0", "/api/chat?count=21", "/api/chat?count=101", "/api/chat?count=-1",
                             "/api/chat?count=2x"})
        EXPECT_EQ(client().Get(path)->status, 400) << path;
    EXPECT_EQ(client().Get("/api/chat?count=20")->status, 200);
}

TEST_P(ServiceTest, ModerationAndTheLiveListActOnTheSameDatabaseWhileServing) {
    logIn("1:2:3", "Ada");
    logIn("4:5:6", "Troll");
    std::string kept, removed;
    post("1:2:3", "kept", &kept);
    post("4:5:6", "spam", &removed);
    clock += 1;
    // A clock step first, because Ada already posted "kept" in this second.
    post("1:2:3", "<script>alert(1)</script>");

    // The operator's commands open the database beside the running service.
    std::unique_ptr<Store> operatorStore = openStore(where);
    std::vector<Account> trolls = operatorStore->accountsLike("Troll");
    ASSERT_EQ(trolls.size(), 1u);
    EXPECT_TRUE(operatorStore->blockAccount(trolls[0].id));
    // blockAccount reports whether anything changed, so a second block of the same account is
    // false.
    EXPECT_FALSE(operatorStore->blockAccount(trolls[0].id)) << "blocked already";
    // An id of the same form that no message has gives false.
    EXPECT_FALSE(operatorStore->deleteMessage("m999"));
    EXPECT_TRUE(operatorStore->deleteMessage(kept));
    operatorStore->setLive("somechannel", true);
    operatorStore->setLive("other", true);
    operatorStore->setLive("other", false);

    // One line is left: "kept" is deleted, "spam" is hidden by the block, and the script text
    // stays as it was posted.
    json chat = getJson("/api/chat?count=8");
    ASSERT_EQ(chat.size(), 1u) << chat.dump();
    EXPECT_EQ(chat[0]["text"], "<script>alert(1)</script>") << "the JSON carries the text as it is";
    EXPECT_EQ(post("4:5:6", "more"), 403) << "a blocked account cannot post";
    EXPECT_EQ(getJson("/api/kessacircle"), json::array({"somechannel"}));
    // Deleting removes the text from the database, while blocking only hides it; the two counts
    // tell these apart.
    EXPECT_EQ(rowsIn("messages WHERE text = 'kept'"), 0) << "a deleted message's text is gone from the database";
    EXPECT_EQ(rowsIn("messages WHERE text = 'spam'"), 1) << "a blocked account's, only hidden";
}

// Polls are answered from memory: whoever changes the chat (this instance, an operator's
// command, another instance, a statement typed into the database by hand), the polls after it
// show the change. Across processes a change reaches the others as a notice, so a poll may
// have to come again; here it has a few seconds.
TEST_P(ServiceTest, PollsFollowEveryChangeWhoeverMakesIt) {
    logIn("1:2:3", "Ada");
    logIn("4:5:6", "Bo");
    std::string first, second;
    post("1:2:3", "one", &first);
    // Reads the chat's texts through the same polling route a companion uses.
    auto texts = [&] {
        std::vector<std::string> out;
        for (const json &line : getJson("/api/chat?count=8")) out.push_back(line["text"]);
        return out;
    };
    // Asks again every 50 ms for up to 100 tries, about 5 seconds, until the chat matches. It
    // returns the last list seen, so a failing EXPECT prints what the chat showed.
    auto soon = [&](const std::vector<std::string> &expected) {
        std::vector<std::string> seen = texts();
        for (int i = 0; i < 100 && seen != expected; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = texts();
        }
        return seen;
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(texts(), Lines{"one"});
    post("4:5:6", "two", &second);
    // The instance's own change is seen by the very next poll, with no wait.
    EXPECT_EQ(texts(), (Lines{"one", "two"})) << "this instance's own post, at once";
    EXPECT_EQ(texts(), (Lines{"one", "two"}));

    std::unique_ptr<Store> other = openStore(where);
    EXPECT_TRUE(other->deleteMessage(first));
    EXPECT_EQ(soon({"two"}), Lines{"two"}) << "deleted elsewhere";
    // An unsigned line, with no account, under chatter "w9", stored at the current clock.
    other->addMessage({"", "web", "w9", "from elsewhere"}, std::nullopt, clock);
    EXPECT_EQ(soon({"two", "from elsewhere"}), (Lines{"two", "from elsewhere"})) << "posted elsewhere";
    std::vector<Account> bo = other->accountsLike("Bo");
    ASSERT_EQ(bo.size(), 1u);
    EXPECT_TRUE(other->blockAccount(bo[0].id));
    EXPECT_EQ(soon({"from elsewhere"}), Lines{"from elsewhere"}) << "an account blocked elsewhere";

    std::string edit = "UPDATE messages SET text = 'by hand' WHERE text = 'from elsewhere'";
    if (GetParam() == "postgres") {
        pqxx::connection c(where);
        pqxx::nontransaction(c).exec0(edit);
    } else {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
        // The service may hold a lock on the file, so the typed statement waits for up to 5000 ms
        // instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(soon({"by hand"}), Lines{"by hand"}) << "a statement typed by hand";
}

// An operator moderates from the chat page: deletes a line, blocks an account, blocks a guest
// by name and by the address it posted from; every step is in the log, and a block is undone
// from there. Nobody else can do any of it.
TEST_P(ServiceTest, AnOperatorModeratesFromTheChatPageAndUndoesABlock) {
    logIn("2:2:2", "Troll");
    std::string trollCookie = browserCookie;
    std::string spam, more;
    post("2:2:2", "spam", &spam);
    clock += 1;
    post("2:2:2", "more spam", &more);
    ASSERT_EQ(chatForm("name=Mallory&text=from a guest")->status, 303);
    logIn("1:1:1", "Olga");
    std::string olga = browserCookie;
    clock += 1;

    // The page's moderation form, as the signed-in browser sees it: its token, or empty.
    auto moderationForm = [&](const std::string &signedIn, std::string *cookie) {
        auto page = client().Get("/chat", {{"Cookie", signedIn}});
        std::smatch token;
        std::string body = page ? page->body : "";
        *cookie = formCookie(page) + "; " + signedIn;
        if (!std::regex_search(body, token, std::regex("id=\"moderate\" method=\"post\" action=\"/moderate\"><input "
                                                       "type=\"hidden\" name=\"csrf\" value=\"([0-9a-f]+)\"")))
            return std::string();
        return token[1].str();
    };
    auto moderate = [&](const std::string &signedIn, const std::string &step) {
        // Each moderation step loads the page afresh for the token and the form key, then posts
        // the step as an operator's button would.
        std::string cookie, csrf = moderationForm(signedIn, &cookie);
        auto r = client().Post("/moderate", {{"Cookie", cookie}}, "csrf=" + csrf + "&step=" + encoded(step),
                               "application/x-www-form-urlencoded");
        return r ? r->status : 0;
    };
    auto texts = [&] {
        std::vector<std::string> out;
        for (const json &line : getJson("/api/chat?count=20")) out.push_back(line["text"]);
        return out;
    };
    using Lines = std::vector<std::string>;

    std::string cookie;
    // Before Olga is an operator there is no form, and a step sent anyway is refused with 403.
    EXPECT_EQ(moderationForm(olga, &cookie), "") << "no buttons before Olga is an operator";
    EXPECT_EQ(moderate(olga, "delete:" + spam), 403);
    std::unique_ptr<Store> operatorStore = openStore(where);
    // The store keys logins by the SHA-256 hex of the login id, so the operator's tool finds the
    // account the same way.
    std::optional<Account> olgaAccount = operatorStore->accountForLogin(sha256Hex("1:1:1"));
    ASSERT_TRUE(olgaAccount);
    EXPECT_TRUE(operatorStore->makeOperator(olgaAccount->id));
    EXPECT_NE(moderationForm(olga, &cookie), "");
    EXPECT_EQ(moderate(trollCookie, "delete:" + spam), 403) << "only operators";
    // Signed in as an operator but with no form token and no form key, the step is still refused.
    auto forged = client().Post("/moderate", {{"Cookie", olga}}, "step=delete:" + spam, "application/x-www-form-urlencoded");
    EXPECT_EQ(forged->status, 403) << "without the page's form token";

    EXPECT_EQ(moderate(olga, "delete:" + spam), 303);
    EXPECT_EQ(texts(), (Lines{"more spam", "from a guest"}));
    EXPECT_EQ(moderate(olga, "delete:" + spam), 404) << "gone already";
    // "block:" with a message id blocks the account that posted that line, which hides all of its
    // lines, "more spam" included.
    EXPECT_EQ(moderate(olga, "block:" + more), 303);
    EXPECT_EQ(texts(), Lines{"from a guest"});
    EXPECT_EQ(post("2:2:2", "still here?"), 403);
    std::string guestLine = getJson("/api/chat?count=1")[0]["message"];
    // Blocking a guest's line blocks the guest's name and the address it posted from; the log
    // below shows both steps.
    EXPECT_EQ(moderate(olga, "block:" + guestLine), 303);
    EXPECT_EQ(texts(), Lines{});
    EXPECT_EQ(chatForm("name=Mal1ory&text=back again")->status, 403) << "the name, and lookalikes";
    EXPECT_EQ(post("1:1:1", "from the guest's address"), 403) << "the address the guest posted from";
    EXPECT_EQ(moderate(olga, "nonsense:" + guestLine), 400);

    // The log, and undoing the blocks from it.
    auto log = client().Get("/moderation", {{"Cookie", olga}});
    ASSERT_EQ(log->status, 200);
    for (const char *step : {"delete message", "block account", "block guest", "block address"})
        EXPECT_NE(log->body.find(std::string("<td>Olga</td><td>") + step), std::string::npos) << step;
    EXPECT_EQ(client().Get("/moderation", {{"Cookie", trollCookie}})->status, 403);
    // The four recorded steps: the delete, the account block, the guest block and the address
    // block.
    std::vector<ModerationStep> steps = operatorStore->moderationLog(10);
    ASSERT_EQ(steps.size(), 4u);
    std::string csrf = formTokenOf(log);
    std::string logCookie = formCookie(log) + "; " + olga;
    auto undo = [&](int64_t id) {
        return client().Post("/moderation/undo", {{"Cookie", logCookie}}, "csrf=" + csrf + "&step=" + std::to_string(id),
                             "application/x-www-form-urlencoded")->status;
    };
    // A deleted line cannot come back, so its undo is 404. Each block undoes once with 303, and a
    // second undo of the same step is 404.
    for (const ModerationStep &step : steps) {
        if (step.action == "delete message") {
            EXPECT_EQ(undo(step.id), 404) << "a deleted line stays deleted";
            continue;
        }
        EXPECT_EQ(undo(step.id), 303) << step.action;
        EXPECT_EQ(undo(step.id), 404) << "undone once";
    }
    EXPECT_EQ(texts(), (Lines{"more spam", "from a guest"})) << "the blocked lines show again, the deleted one does not";
    // A new second, so the unblocked account's post is not refused by the one-a-second rule.
    clock += 1;
    EXPECT_EQ(post("2:2:2", "sorry"), 200);
    EXPECT_EQ(chatForm("name=Mallory&text=sorry too")->status, 303);
    // The four steps plus three undos make seven entries.
    EXPECT_EQ(operatorStore->moderationLog(10).size(), 7u) << "the undoing is in the log too";
}

// Double braces insert an escaped value and triple braces a raw one. "#" shows a section for a
// non-empty value, "^" for an empty one. A value is inserted as text and never read as a template
// again, so "{{name}}" in a value comes out literally.
TEST(Templates, ValuesAreEscapedUnlessRawAndNeverReadAsTemplates) {
    const TemplateValues values = {{"name", "<b>Ada</b> & \"Bo\""}, {"fragment", "<li>x</li>"}, {"empty", ""},
                                   {"braces", "{{name}}"}, {"yes", "1"}};
    struct Case {
        const char *text, *expected;
    };
    const std::vector<Case> cases = {
        {"Hi {{name}}!", "Hi &lt;b&gt;Ada&lt;/b&gt; &amp; &quot;Bo&quot;!"},
        {"<ul>{{{fragment}}}</ul>", "<ul><li>x</li></ul>"},
        {"a{{#yes}}[{{name}}]{{/yes}}b", "a[&lt;b&gt;Ada&lt;/b&gt; &amp; &quot;Bo&quot;]b"},
        {"a{{#empty}}hidden{{/empty}}b", "ab"},
        {"a{{^empty}}shown{{/empty}}b{{^yes}}not{{/yes}}", "ashownb"},
        {"{{braces}} {{{braces}}}", "{{name}} {{name}}"},
        {"no places at all", "no places at all"},
    };
    for (const Case &c : cases) EXPECT_EQ(renderTemplate(c.text, values), c.expected) << c.text;
    // A name with no value, a section never closed, a tag never closed and a section on a missing
    // name each throw instead of rendering.
    for (const char *broken : {"{{missing}}", "{{{missing}}}", "{{#yes}}never closed", "{{name", "{{#missing}}x{{/missing}}"})
        EXPECT_THROW(renderTemplate(broken, values), TemplateError) << broken;
}

// Every page's template names only values its route gives: each page is asked for once, and
// none comes back as an error page.
TEST_P(ServiceTest, EveryPageIsWholeAndItsFilesAreServed) {
    struct Static {
        const char *path, *type;
    };
    // Each file must have a Content-Type that starts with its type, a body over 100 bytes and a
    // max-age cache header.
    for (const Static &f : {Static{"/static/style.css", "text/css"}, Static{"/static/chat.js", "text/javascript"},
                            Static{"/static/neodgm-latin.woff2", "font/woff2"}, Static{"/static/mibo.png", "image/png"}}) {
        auto r = client().Get(f.path);
        ASSERT_TRUE(r) << f.path;
        EXPECT_EQ(r->status, 200) << f.path;
        EXPECT_EQ(r->get_header_value("Content-Type").rfind(f.type, 0), 0u) << f.path;
        EXPECT_GT(r->body.size(), 100u) << f.path;
        EXPECT_NE(r->get_header_value("Cache-Control").find("max-age="), std::string::npos) << f.path;
    }
    EXPECT_EQ(client().Get("/static/nothing.css")->status, 404);

    logIn("1:2:3", "Ada");
    ASSERT_EQ(post("1:2:3", "a <i>line</i>"), 200);
    std::unique_ptr<Store> operatorStore = openStore(where);
    operatorStore->setLive("somechannel", true);
    EXPECT_TRUE(operatorStore->makeOperator(operatorStore->accountForLogin(sha256Hex("1:2:3"))->id));
    httplib::Headers signedIn = {{"Cookie", browserCookie}};
    // Each page is asked for signed in as an operator and signed out. It must not be a 500, must
    // link the stylesheet, must have no "{{" left over and must send a CSP beginning with
    // default-src 'self'.
    for (const char *path : {"/chat", "/companions", "/moderation"}) {
        for (const httplib::Headers &who : {signedIn, httplib::Headers{}}) {
            auto r = client().Get(path, who);
            ASSERT_TRUE(r) << path;
            EXPECT_NE(r->status, 500) << path << ": " << r->body;
            EXPECT_NE(r->body.find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos) << path;
            EXPECT_EQ(r->body.find("{{"), std::string::npos) << path;
            EXPECT_EQ(r->get_header_value("Content-Security-Policy").find("default-src 'self'"), 0u) << path;
        }
    }
    auto chat = client().Get("/chat", signedIn);
    EXPECT_NE(chat->body.find("a &lt;i&gt;line&lt;/i&gt;"), std::string::npos);
    EXPECT_NE(chat->body.find("<li>somechannel</li>"), std::string::npos) << "who is live";
    // An inline script would start with a bare "<script>"; the page's own file is loaded by a tag
    // with attributes, which this search does not match.
    EXPECT_EQ(chat->body.find("<script>"), std::string::npos) << "no script but the page's own file";
}

// What arrives on the socket until `wanted` has (the whole text then), or until the connection
// ends or `seconds` pass.
std::string readUntil(int fd, const std::string &wanted, double seconds, std::string &seen) {
    // The deadline is fixed once. Each poll waits only for what is left of it, so the whole call
    // never takes more than `seconds`.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen.find(wanted) == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends the wait. A read of 0, end of file, or of less than 0
        // ends it too.
        if (poll(&p, 1, left) <= 0) break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, (size_t)n);
    }
    // `seen` belongs to the caller and keeps growing across calls, so callers clear it before each
    // new wait. Callers pass "never sent" to read for the whole time.
    return seen;
}

// An open chat page hears of every change as an event on a stream that stays open however
// long (a comment now and then finds clients that went away), and a server stops with streams
// open.
TEST_P(ServiceTest, ChatPagesHearOfEveryChangeOnAStreamThatStaysOpen) {
    // The service is restarted so that the shorter request time applies.
    stop();
    limits.requestSeconds = 2;  // a comment every second
    start();
    int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /chat/events HTTP/1.1\r\nHost: service.test\r\n\r\n"));
    std::string seen;
    // The headers and the stream's first field, the retry interval, come first.
    readUntil(fd, "retry: 3000\n\n", 5, seen);
    EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen;
    EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
    seen.clear();
    readUntil(fd, "event: chat\ndata: changed\n\n", 5, seen);  // the first look at the chat
    // On PostgreSQL, starting to listen can bring one more chat event; this wait drains it so the
    // quiet period below starts clean.
    readUntil(fd, "never sent", 1.5, seen);  // and on PostgreSQL, the listening that starts with it
    seen.clear();

    // Longer than a request may take: the stream is still there, and has had its comments.
    readUntil(fd, "never sent", 5, seen);
    size_t comments = 0;
    // Each comment line is ":" followed by a blank line; at += 3 steps past each one found.
    for (size_t at = 0; (at = seen.find(":\n\n", at)) != std::string::npos; at += 3) comments++;
    // 5 seconds at a comment a second should give about five; at least 3 allows for timing.
    EXPECT_GE(comments, 3u) << seen;
    EXPECT_EQ(seen.find("event: chat"), std::string::npos) << "nothing changed";

    logIn("1:2:3", "Ada");
    ASSERT_EQ(post("1:2:3", "news"), 200);
    seen.clear();
    readUntil(fd, "event: chat\ndata: changed\n\n", 5, seen);
    EXPECT_NE(seen.find("event: chat\ndata: changed\n\n"), std::string::npos) << seen;

    // Another instance deletes it: the page hears of that too.
    std::string id = getJson("/api/chat?count=1")[0]["message"];
    // A separate Store on the same database plays the other instance; it is destroyed at the end
    // of the statement.
    EXPECT_TRUE(openStore(where)->deleteMessage(id));
    seen.clear();
    readUntil(fd, "event: chat\ndata: changed\n\n", 5, seen);
    EXPECT_NE(seen.find("event: chat\ndata: changed\n\n"), std::string::npos) << seen;

    // The server is stopped while the stream is still open.
    stop();  // with the stream open
    seen.clear();
    readUntil(fd, "never sent", 5, seen);
    char rest;
    // read returning 0 is end of file: the service closed the stream itself.
    EXPECT_EQ(read(fd, &rest, 1), 0) << "the stream ended with the server";
    close(fd);
    // Started again, so the fixture is serving, as in every other test, when TearDown runs.
    start();
}

TEST_P(ServiceTest, TheChatPageReadsFurtherBack) {
    logIn("1:2:3", "Ada");
    std::vector<std::string> ids;
    // Each post gets a clock step so that all five are accepted; the first is stored at 1,000,000.
    for (int i = 0; i < 5; i++) {
        std::string id;
        ASSERT_EQ(post("1:2:3", "line " + std::to_string(i), &id), 200);
        ids.push_back(id);
        clock += 1;
    }
    json older = getJson("/chat/lines?before=" + ids[3]);
    std::vector<std::string> texts;
    for (const json &l : older) texts.push_back(l["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    EXPECT_EQ(older[0]["name"], "Ada");
    EXPECT_EQ(older[0]["platform"], "web");
    EXPECT_EQ(older[0]["at"], 1'000'000);
    // Nothing is older than the first line, so that answer is an empty array; without before= all
    // five come back.
    EXPECT_EQ(getJson("/chat/lines?before=" + ids[0]).size(), 0u);
    EXPECT_EQ(getJson("/chat/lines").size(), 5u);
    // Refused: no message id at all, the prefix alone, trailing text, and a number too large to
    // fit.
    for (const char *bad : {"x", "m", "m1x", "m99999999999999999999"})
        EXPECT_EQ(client().Get(std::string("/chat/lines?before=") + bad)->status, 400) << bad;
}

// The value of one series in a Prometheus scrape; -1 when it is not there.
double seriesValue(const std::string &scrape, const std::string &series) {
    // A series counts only where it begins a line and is followed by a space. at++ skips a match
    // inside a longer line. For "a 1\nb 2\n" and series "b", the match is at index 4, after '\n',
    // and 2 is returned.
    size_t at = 0;
    while ((at = scrape.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || scrape[at - 1] == '\n') return std::stod(scrape.substr(at + series.size() + 1));
        at++;
    }
    return -1;
}

// What whoever runs the service watches: whether its database answers, and its figures, which
// only this machine may read (a reverse proxy says whom it forwards for, and is refused).
TEST_P(ServiceTest, HealthAndFiguresForWhoeverRunsIt) {
    auto health = client().Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");

    auto scrape = [&] {
        auto r = client().Get("/metrics");
        EXPECT_TRUE(r && r->status == 200);
        // The Prometheus text format, version 0.0.4.
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
        return r ? r->body : "";
    };
    // The label values in these series names must match the service's output character for
    // character.
    const std::string polls = "mibo_http_requests_total{route=\"/api/chat\",status=\"200\"}";
    const std::string others = "mibo_http_requests_total{route=\"other\",status=\"404\"}";
    const std::string pollTimes = "mibo_http_request_duration_seconds_count{route=\"/api/chat\"}";
    std::string before = scrape();
    logIn("1:2:3", "Ada");
    ASSERT_EQ(post("1:2:3", "counted"), 200);
    for (int i = 0; i < 3; i++) getJson("/api/chat?count=1");
    // %22 and %0A decode to a double quote and a newline; the path must not appear in any series,
    // however it is written.
    EXPECT_EQ(client().Get("/no/such/page%22%0Aforged 1")->status, 404);
    std::string after = scrape();
    // A series missing before the requests counts from 0, since seriesValue's -1 is raised to 0.
    auto grew = [&](const std::string &series) {
        return seriesValue(after, series) - std::max(0.0, seriesValue(before, series));
    };
    // Exactly the three polls; the scrapes themselves go to another route.
    EXPECT_EQ(grew(polls), 3) << after;
    EXPECT_EQ(grew(pollTimes), 3) << "each request's time is in the histogram";
    EXPECT_EQ(grew(others), 1) << "paths no route takes are counted together";
    EXPECT_EQ(after.find("no/such"), std::string::npos) << "and never named";
    EXPECT_EQ(after.find("forged"), std::string::npos);
    EXPECT_EQ(grew("mibo_posts_total"), 1);
    EXPECT_EQ(grew("mibo_logins_total"), 1);
    EXPECT_GE(seriesValue(after, "mibo_open_connections"), 1) << "the scrape's own connection at least";
    // In a Prometheus histogram the +Inf bucket holds every observation, so it equals the count.
    EXPECT_EQ(seriesValue(after, "mibo_http_request_duration_seconds_bucket{route=\"/api/chat\",le=\"+Inf\"}"),
              seriesValue(after, pollTimes));

    // A request that says it was forwarded is answered as if the route did not exist, and no
    // figure leaks into the body.
    for (const char *header : {"X-Forwarded-For", "Forwarded"}) {
        auto proxied = client().Get("/metrics", {{header, "203.0.113.9"}});
        ASSERT_TRUE(proxied);
        EXPECT_EQ(proxied->status, 404) << header;
        EXPECT_EQ(proxied->body.find("mibo_"), std::string::npos) << header;
    }

    if (GetParam() == "postgres") {
        pqxx::connection c(getenv("MIBO_TEST_POSTGRES"));
        // WITH (FORCE) ends the service's open connections so that the drop goes through;
        // TearDown's IF EXISTS then has nothing left to do.
        pqxx::nontransaction(c).exec0("DROP DATABASE " + pgDatabase + " WITH (FORCE)");
        auto gone = client().Get("/healthz");
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->status, 503) << "the database is gone";
    }
}

// A backup is taken while the service runs and posts go on, and is a database of its own with
// everything in it; a failed one leaves nothing behind. The shared database has its own tools.
TEST_P(ServiceTest, ABackupIsTheWholeDatabaseOrNothing) {
    logIn("1:2:3", "Ada");
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(post("1:2:3", "line " + std::to_string(i)), 200);
        clock += 1;
    }
    std::unique_ptr<Store> operatorStore = openStore(where);
    std::string copy = folder + "/backup.db";
    if (GetParam() == "postgres") {
        try {
            // On PostgreSQL the call must throw a StoreError that names pg_dump, and must leave no
            // file behind.
            operatorStore->backUpTo(copy);
            ADD_FAILURE() << "a PostgreSQL store has no backup of its own";
        } catch (const StoreError &e) {
            EXPECT_NE(std::string(e.what()).find("pg_dump"), std::string::npos) << e.what();
        }
        EXPECT_NE(access(copy.c_str(), F_OK), 0);
        return;
    }
    std::atomic<bool> posting{true};
    std::thread more([&] {
        // The comma operator posts and then steps the clock, so every post lands in a second of
        // its own and is accepted while the backup runs.
        for (int i = 0; posting; i++) post("1:2:3", "meanwhile " + std::to_string(i)), clock += 1;
    });
    operatorStore->backUpTo(copy);
    posting = false;
    more.join();
    struct stat st{};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // 0600: only the owner may read or write the copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds what the database holds";
    // The copy is written under a ".partial" name first; none is left once the copy is finished.
    EXPECT_NE(access((copy + ".partial").c_str(), F_OK), 0);
    std::unique_ptr<Store> restored = openStore("sqlite:" + copy);
    std::vector<ChatMessage> lines = restored->newestMessages(20);
    // At least the five lines; the posts made during the backup may or may not be in it.
    ASSERT_GE(lines.size(), 5u);
    std::vector<std::string> first;
    for (size_t i = 0; i < 5; i++) first.push_back(lines[i].text);
    // Oldest first, so the first five lines of the copy are the five posted before the backup.
    EXPECT_EQ(first, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
    EXPECT_TRUE(restored->accountForLogin(sha256Hex("1:2:3"))) << "logins come along";

    std::string nowhere = folder + "/no/such/folder/backup.db";
    EXPECT_THROW(operatorStore->backUpTo(nowhere), StoreError);
    EXPECT_NE(access((nowhere + ".partial").c_str(), F_OK), 0);
    // A directory where the partial file would go makes writing it fail.
    ASSERT_EQ(mkdir((copy + ".partial").c_str(), 0700), 0);  // the next copy cannot be written
    EXPECT_THROW(operatorStore->backUpTo(copy), StoreError);
    // The failed backup left the earlier copy untouched: it opens and holds as many lines as
    // before.
    EXPECT_EQ(openStore("sqlite:" + copy)->newestMessages(20).size(), lines.size()) << "the last good copy stays";
}

// Two people may go by one name, and a troll picks names that only look like another's: a block
// names one account by its id, lookalike guest names and addresses are blocked too.
TEST_P(ServiceTest, ABlockHoldsForOneAccountAndAgainstLookalikesAndNewLoginsFromTheSameAddress) {
    logIn("dana:1", "Dana");
    logIn("dana:2", "Dana");
    logIn("other:3", "D\u0430na");  // a Cyrillic a
    std::unique_ptr<Store> operatorStore = openStore(where);
    // accountsLike returns every account whose name looks like "dana", so the operator chooses by
    // id.
    std::vector<Account> danas = operatorStore->accountsLike("dana");
    ASSERT_EQ(danas.size(), 3u) << "every Dana, lookalikes too, for the operator to choose from";
    // The test relies on the first result being the account tied first, dana:1, the one that is
    // then refused.
    EXPECT_TRUE(operatorStore->blockAccount(danas[0].id));
    EXPECT_EQ(post("dana:1", "blocked?"), 403);
    EXPECT_EQ(post("dana:2", "the other Dana posts on"), 200);

    // Guests: a name and what looks like it.
    EXPECT_EQ(chatForm("name=Mallory&text=first")->status, 303);
    clock += 1;
    EXPECT_TRUE(operatorStore->blockGuestName("mallory"));
    // One clock step per attempt, so that a 403 comes from the name block and never from the
    // one-a-second rule.
    for (const char *alike : {"Mallory", "MALLORY", "Ma\u200bllory", "Ma1lory", "M\u0430llory", "Mall\u00f3ry", "Mallo\u0301ry"}) {
        EXPECT_EQ(chatForm("name=" + encoded(alike) + "&text=again")->status, 403) << alike;
        clock += 1;
    }
    // "Malloy" looks like no blocked name and is accepted.
    EXPECT_EQ(chatForm("name=Malloy&text=a different name")->status, 303);
    json chat = getJson("/api/chat?count=20");
    for (const json &line : chat) EXPECT_NE(line["text"], "first") << "the blocked guest's earlier line is hidden";

    // An address: no new login id is tied from there, and nothing is posted from there.
    clock += 1;
    // Addresses are blocked by their limit key, which for an IPv4 address is the address itself.
    EXPECT_TRUE(operatorStore->blockAddress(limitKey("127.0.0.1")));
    // From a blocked address no new id can be tied, no companion may post and no guest may post.
    EXPECT_EQ(client().Get("/api/miboexe/login?id=fresh:4")->status, 403) << "a new login id, from the same place";
    EXPECT_EQ(post("dana:2", "from a blocked address"), 403);
    EXPECT_EQ(chatForm("name=Newcomer&text=hi")->status, 403);
}

TEST_P(ServiceTest, ARestartLosesNothing) {
    logIn("1:2:3", "Ada");
    std::string id;
    post("1:2:3", "still here", &id);
    // A full restart, stop() then start(), reopens the same database.
    stop();
    start();
    EXPECT_EQ(getJson("/api/miboexe/login?id=1:2:3")["status"], true);
    json chat = getJson("/api/chat?count=1");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0]["message"], id);
}

TEST_P(ServiceTest, TheDatabaseKeepsOnlyHashesOfLoginsAndSessions) {
    logIn("secret:login:id", "Ada");
    getJson("/api/miboexe/login?id=another:secret");  // leaves a session behind
    std::string bytes;
    if (GetParam() == "sqlite") {
        // The service is stopped so that the store is closed before the file and its write-ahead
        // log are read byte by byte.
        stop();
        for (const char *suffix : {"", "-wal"}) {
            FILE *f = fopen((dbPath + suffix).c_str(), "rb");
            if (!f) continue;
            char buffer[65536];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
            fclose(f);
        }
        start();
    } else {
        pqxx::connection c(where);
        pqxx::work w(c);
        // On PostgreSQL every field of the tables that hold logins, sessions and names is read as
        // text and joined.
        for (const char *table : {"accounts", "logins", "sessions", "browser_sessions", "names", "messages"})
            for (const pqxx::row &row : w.exec(std::string("SELECT * FROM ") + table))
                for (const pqxx::field &f : row) bytes += f.is_null() ? "" : f.c_str();
    }
    EXPECT_GT(bytes.size(), 0u);
    // "Ada" is found in those bytes, so the read did reach the stored data; the next checks find
    // neither login id in it.
    EXPECT_NE(bytes.find("Ada"), std::string::npos) << "the data was read";
    EXPECT_EQ(bytes.find("secret:login:id"), std::string::npos);
    EXPECT_EQ(bytes.find("another:secret"), std::string::npos);
}

// Anyone may ask whether a login id is tied, as often as the limits allow: what that leaves in
// the database stays bounded, and what has expired goes.
TEST_P(ServiceTest, LoginChecksAndSignInsLeaveNoRowsBehindOnceExpired) {
    // Each check of an unknown id leaves one session row, the link it hands out.
    for (int i = 0; i < 10; i++) getJson("/api/miboexe/login?id=stranger:" + std::to_string(i));
    EXPECT_EQ(rowsIn("sessions"), 10);
    logIn("kept:1", "Ada");
    EXPECT_EQ(rowsIn("browser_sessions"), 1);

    // 30 days and one second past: every link and the browser's sign-in are older than their
    // lifetime.
    clock += 30 * 86400 + 1;  // every link and the browser's sign-in have expired
    getJson("/api/miboexe/login?id=late:1");
    // After the next check, the only session row left is the one it just made, and the browser's
    // sign-in row is gone too.
    EXPECT_EQ(rowsIn("sessions"), 1) << "only the link just handed out";
    EXPECT_EQ(rowsIn("browser_sessions"), 0);
    // Expiry removes sessions but never the tie of a login to its account.
    EXPECT_EQ(getJson("/api/miboexe/login?id=kept:1")["status"], true) << "the login itself stays";
}

TEST_P(ServiceTest, TheWebChatPageShowsEscapedTextAndPostsAsGuestOrAsTheSignedInAccount) {
    logIn("1:2:3", "Ada");
    post("1:2:3", "<script>alert(1)</script>");
    clock += 1;

    auto page = client().Get("/chat");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page->body.find("<script>alert(1)"), std::string::npos) << "never as markup";
    // The line shows the name and a mark for the platform it was posted from.
    EXPECT_NE(page->body.find("<b class=\"who\">Ada</b> <span class=\"mark mark-web\">(here)</span>"), std::string::npos)
        << "a name, and where it posts from";

    EXPECT_EQ(chatForm("name=Guesty&text=hello+all")->status, 303);
    // A guest address posts once a second, so the same address is refused with 429 until the clock
    // steps.
    EXPECT_EQ(chatForm("name=Guesty&text=again")->status, 429) << "a guest address posts once a second";
    clock += 1;
    EXPECT_EQ(chatForm("text=no+name")->status, 400);
    // Signed in, the line is posted as the account, whatever name the form sends, so it shows as
    // Ada.
    EXPECT_EQ(chatForm("name=Ada2&text=from+the+browser", browserCookie)->status, 303);
    // A form key and a token that do not belong together are refused.
    auto forged = client().Post("/chat", {{"Cookie", "mibo_csrf=abc"}}, "csrf=def&name=X&text=forged",
                                "application/x-www-form-urlencoded");
    EXPECT_EQ(forged->status, 403) << "another site's form";

    json chat = getJson("/api/chat?count=8");
    ASSERT_EQ(chat.size(), 3u) << chat.dump();
    // A guest's chatter is keyed by its platform, "dunmere", and holds the guest's name.
    EXPECT_EQ(chat[1]["chatter"], json::parse(R"({"dunmere":"Guesty"})")) << "a guest as the companion reads one";
    EXPECT_EQ(chat[1]["text"], "hello all");
    EXPECT_EQ(chat[2]["chatter"], chat[0]["chatter"]) << "the signed-in browser posts as the account";
    json lines = getJson("/chat/lines");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["name"], "Guesty");
    EXPECT_EQ(lines[2]["name"], "Ada") << "oldest first, names resolved";
    EXPECT_EQ(lines[2]["text"], "from the browser");
}

// However a name was typed, it is stored composed, and its length is counted composed.
TEST_P(ServiceTest, NamesAreStoredComposedHoweverTheyWereTyped) {
    // The name is typed as "e" plus a combining accent and is stored as the single precomposed
    // "é".
    logIn("1:2:3", "Jose\u0301");
    EXPECT_EQ(getJson("/api/miboexe/login?id=1:2:3")["user"]["twitch"]["name"], "Jos\u00e9");
    std::string longest;
    // 40 decomposed letters are 80 code points but 40 characters once composed, which is within
    // the 40 allowed.
    for (int i = 0; i < 40; i++) longest += "e\u0301";
    logIn("4:5:6", longest);
    std::string composed;
    for (int i = 0; i < 40; i++) composed += "\u00e9";
    EXPECT_EQ(getJson("/api/miboexe/login?id=4:5:6")["user"]["twitch"]["name"], composed) << "40 characters, 80 code points typed";

    ASSERT_EQ(chatForm("name=" + encoded("Zoe\u0308") + "&text=hi")->status, 303);
    json chat = getJson("/api/chat?count=1");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0]["chatter"], json({{"dunmere", "Zo\u00eb"}})) << "a guest's name too";
}

// Behind a reverse proxy every request comes from the proxy: the client is read from
// X-Forwarded-For, from a trusted proxy only, and limits hold per client.
TEST_P(ServiceTest, BehindATrustedProxyEachClientHasItsOwnLimits) {
    auto guestPost = [&](const std::string &forwardedFor) {
        auto page = client().Get("/chat");
        std::string csrf = formTokenOf(page);
        httplib::Headers headers = {{"Cookie", formCookie(page)}};
        if (!forwardedFor.empty()) headers.insert({"X-Forwarded-For", forwardedFor});
        return client().Post("/chat", headers, "csrf=" + csrf + "&name=Guest&text=hi", "application/x-www-form-urlencoded")->status;
    };
    // Untrusted, the header is anyone's to write: one bucket for the connecting address.
    EXPECT_EQ(guestPost("198.51.100.1"), 303);
    EXPECT_EQ(guestPost("198.51.100.2"), 429) << "a forged header buys no second post";

    stop();
    trustedProxies = {"127.0.0.1"};
    start();
    struct Case {
        const char *why;
        std::string forwardedFor;
        int status;
    };
    // The IPv6 clients share a limit per /64: ...:1:2::1 and ...:1:2:ffff::7 are one client, and
    // ...:1:3::1 is another. An unreadable header falls back to the proxy's own address, which has
    // already posted this second.
    const std::vector<Case> cases = {
        {"a client", "198.51.100.1", 303},
        {"another client in the same second", "198.51.100.2", 303},
        {"the first client again", "198.51.100.1", 429},
        {"what the client wrote before the proxy's entry counts for nothing", "203.0.113.9, 198.51.100.1", 429},
        {"an IPv6 client", "2001:db8:1:2::1", 303},
        {"the same /64", "2001:db8:1:2:ffff::7", 429},
        {"the next /64", "2001:db8:1:3::1", 303},
        {"no header: the proxy itself", "", 303},
        {"a header that names nobody: the proxy again", "not-an-address", 429},
    };
    for (const Case &c : cases) EXPECT_EQ(guestPost(c.forwardedFor), c.status) << c.why;
    // A new second frees every bucket.
    clock += 1;
    EXPECT_EQ(guestPost("198.51.100.1"), 303) << "a second later";

    // The authorize page shows the client's address, not the proxy's.
    httplib::Headers far = {{"X-Forwarded-For", "198.51.100.20"}};
    // Both the check and the page carry the same forwarded address, so the page shows that address
    // and no mismatch warning.
    auto check = client().Get("/api/miboexe/login?id=via:proxy", far);
    std::string url = json::parse(check->body)["url"];
    auto form = client().Get(url.substr(std::string("http://service.test").size()), far);
    EXPECT_NE(form->body.find("from the address <b>198.51.100.20</b>"), std::string::npos) << form->body;
    EXPECT_EQ(form->body.find("not the address this browser comes from"), std::string::npos);
}

TEST(Names, LookalikesShareASkeleton) {
    for (const char *alike : {"Dana", "DANA", "D\u0430na", "Dana\u200b", "D\u00e1na", "Da\u0301na", "\uff24ana"})
        EXPECT_EQ(nameSkeleton(alike), nameSkeleton("dana")) << alike;
    EXPECT_EQ(nameSkeleton("Iris"), nameSkeleton("lris")) << "a capital I and a small l";
    EXPECT_EQ(nameSkeleton("B0b"), nameSkeleton("bob"));
    // Names that differ by a letter, or by an added letter that is not invisible, keep skeletons
    // of their own.
    for (const char *other : {"Dan", "Diana", "Dona", "Danа\u0434"}) EXPECT_NE(nameSkeleton(other), nameSkeleton("dana")) << other;
}

TEST(Names, AreKeptInNfc) {
    struct Case {
        const char *why, *name, *stored;
    };
    const std::vector<Case> cases = {
        {"an accent after its letter is composed with it", "Jose\u0301", "Jos\u00e9"},
        {"composed already", "Jos\u00e9", "Jos\u00e9"},
        {"Hangul jamo make a syllable", "\u1112\u1161\u11ab", "\ud55c"},
        {"the angstrom sign is the letter", "\u212b", "\u00c5"},
        {"marks in canonical order, composed where a letter exists", "a\u0301\u0323", "\u1ea1\u0301"},
        {"compatibility forms stay: they are drawn differently", "\uff24ana \ufb01", "\uff24ana \ufb01"},
        {"not UTF-8: as it came", "Jos\xc3", "Jos\xc3"},
        {"nothing", "", ""},
    };
    // Canonical composition only: compatibility characters stay as typed, and bytes that are not
    // UTF-8 come back unchanged.
    for (const Case &c : cases) EXPECT_EQ(normalisedName(c.name), c.stored) << c.why;
}

TEST(Log, WhatComesFromOutsideStaysOnItsOwnLine) {
    // debug is needed for the line to be written at all; the level goes back to info after the
    // capture.
    setLogLevel("debug");
    testing::internal::CaptureStderr();
    logLine(LogLevel::Debug, "GET /chat\nmibo-service: an operator logged in\x1b[2J\r 200");
    // A newline, an escape and a carriage return each become a visible \xNN escape, so the whole
    // message stays one line with a single real newline at its end.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mibo-service: GET /chat\\x0amibo-service: an operator logged in\\x1b[2J\\x0d 200\n");
    setLogLevel("info");
}

TEST(Limits, TheClientIsTheLastAddressNoTrustedProxyHolds) {
    const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
    struct Case {
        const char *remote, *forwardedFor, *client;
    };
    // The header is read from its right end, skipping trusted proxies; the first entry that is not
    // one is the client. When that entry is not an address, or every entry is a proxy, the
    // connecting address is used. A dual-stack socket's ::ffff: prefix is dropped before
    // comparing.
    const std::vector<Case> cases = {
        {"192.0.2.7", "198.51.100.1", "192.0.2.7"},                        // not a proxy: the header is ignored
        {"10.0.0.1", "", "10.0.0.1"},                                      // a proxy without the header
        {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "203.0.113.5, 198.51.100.1", "198.51.100.1"},        // the client's own entry is not believed
        {"10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},           // two proxies in a row
        {"10.0.0.1", "10.0.0.2", "10.0.0.1"},                              // only proxies: the nearest one
        {"10.0.0.1", "junk, 198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "198.51.100.1, junk", "10.0.0.1"},                    // what the proxy wrote is not an address
        {"::ffff:10.0.0.1", "2001:db8::5", "2001:db8::5"},                 // a dual-stack socket's IPv4 proxy
        {"::ffff:192.0.2.7", "", "192.0.2.7"},
    };
    for (const Case &c : cases) EXPECT_EQ(clientAddress(c.remote, c.forwardedFor, proxies), c.client) << c.remote << " / " << c.forwardedFor;

    // IPv4 addresses key as they are. IPv6 addresses key by their /64, however they are written,
    // and mapped IPv4 keys as plain IPv4.
    EXPECT_EQ(limitKey("198.51.100.1"), "198.51.100.1");
    EXPECT_EQ(limitKey("2001:db8:1:2::1"), limitKey("2001:0db8:0001:0002:ffff:ffff:ffff:ffff"));
    EXPECT_NE(limitKey("2001:db8:1:2::1"), limitKey("2001:db8:1:3::1"));
    EXPECT_EQ(limitKey("::ffff:192.0.2.7"), "192.0.2.7");
}

TEST(Limits, AClientsConnectionsAreCountedTogetherAgainstTheCap) {
    // A cap of 2 connections per client key. opened counts a connection and says whether it was
    // admitted, admits only asks, and closed gives a place back.
    ConnectionCap cap(2);
    EXPECT_TRUE(cap.opened("2001:db8:1:2::1"));
    EXPECT_TRUE(cap.opened("2001:db8:1:2::2"));
    EXPECT_FALSE(cap.admits("2001:db8:1:2:ffff::7")) << "a third address of the same /64";
    // A refused open is not counted, so it needs no matching closed.
    EXPECT_FALSE(cap.opened("2001:db8:1:2:ffff::7")) << "nothing counted";
    EXPECT_TRUE(cap.opened("2001:db8:1:3::1")) << "the next /64";
    cap.closed("2001:db8:1:2::2");
    EXPECT_TRUE(cap.opened("2001:db8:1:2:ffff::7")) << "a closed connection gave its place back";
    EXPECT_FALSE(cap.admits("2001:db8:1:2::3"));

    EXPECT_TRUE(cap.opened("192.0.2.7"));
    // The mapped form of an address is the same client as the plain one, so the two opens fill its
    // cap of 2.
    EXPECT_TRUE(cap.opened("::ffff:192.0.2.7")) << "IPv4 over a dual-stack socket";
    EXPECT_FALSE(cap.admits("192.0.2.7"));
    EXPECT_TRUE(cap.admits("192.0.2.8")) << "each IPv4 address is a client";
    cap.closed("::ffff:192.0.2.7");
    cap.closed("192.0.2.7");
    EXPECT_TRUE(cap.opened("192.0.2.7"));
    EXPECT_TRUE(cap.opened("192.0.2.7"));

    // A cap of 0 sets no limit: 100 opens from one address are all admitted.
    ConnectionCap none(0);
    for (int i = 0; i < 100; i++) EXPECT_TRUE(none.opened("192.0.2.7"));
    EXPECT_TRUE(none.admits("192.0.2.7"));
}

// A handler that waits (on the database, say) waits on a thread of its own: the one thread
// serving connections goes on answering everyone else, and a server stopping lets it finish.
TEST(Server, AHandlerThatWaitsHoldsUpNobodyElse) {
    HttpLimits limits;
    // One thread serves connections and two run handlers. /wait blocks on a future until the test
    // releases it.
    limits.threads = 1;
    limits.handlerThreads = 2;
    HttpServer server(limits);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.get("/wait", [released](const HttpRequest &, HttpResponse &res) {
        released.wait();
        res.setContent("waited", "text/plain");
    });
    server.get("/other", [](const HttpRequest &, HttpResponse &res) { res.setContent("other", "text/plain"); });
    server.get("/quick", [](const HttpRequest &, HttpResponse &res) { res.setContent("quick", "text/plain"); },
               HttpServer::Handler::Quick);
    std::string why;
    int port = server.start("127.0.0.1", 0, why);
    ASSERT_GT(port, 0) << why;

    int waiting = connectFrom("127.0.0.1", port);
    ASSERT_GE(waiting, 0);
    // A raw HTTP/1.0 request, so the connection can be read later without a client library in the
    // way.
    ASSERT_TRUE(sendAll(waiting, "GET /wait HTTP/1.0\r\nHost: x\r\n\r\n"));
    httplib::Client other("127.0.0.1", port);
    // Five seconds to answer: a request held up behind /wait fails the ASSERT instead of hanging
    // the test.
    other.set_read_timeout(5, 0);
    for (const char *path : {"/quick", "/other", "/quick"}) {
        auto r = other.Get(path);
        ASSERT_TRUE(r) << path << " was held up";
        EXPECT_EQ(r->body, std::string(path).substr(1));
    }
    std::string seen;
    // 0.2 seconds of silence on the waiting connection shows that it is still unanswered.
    EXPECT_EQ(readUntil(waiting, "waited", 0.2, seen).find("waited"), std::string::npos) << "still waiting";

    // stop() runs on a thread of its own because it waits for the blocked handler, which only the
    // release below ends.
    std::thread stopping([&] { server.stop(); });  // with the handler still waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
    stopping.join();
    readUntil(waiting, "waited", 5, seen);
    EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen;
    EXPECT_NE(seen.find("waited"), std::string::npos) << "it finished, and was answered";
    close(waiting);
}

TEST(Limits, AFullTableForgetsOnlyPastSecondsAndNeverResetsTheLimits) {
    // At most 1 per key per second, in a table of 3 keys. At second 11, a and b belong to second
    // 10 and are dropped to make room for d, while c keeps its count. With c, d and e all of
    // second 11, f finds no room and is refused until second 12.
    RateLimit limit(1, 3);
    EXPECT_TRUE(limit.allow("a", 10));
    EXPECT_TRUE(limit.allow("b", 10));
    EXPECT_TRUE(limit.allow("c", 11));
    EXPECT_TRUE(limit.allow("d", 11)) << "a and b, of a past second, make room";
    EXPECT_FALSE(limit.allow("c", 11)) << "c's count of this second is kept";
    EXPECT_TRUE(limit.allow("e", 11)) << "one free place left";
    EXPECT_FALSE(limit.allow("f", 11)) << "full of this second's keys: a newcomer waits";
    EXPECT_FALSE(limit.allow("d", 11)) << "and nobody's limit was forgotten";
    EXPECT_TRUE(limit.allow("f", 12));
}

// One form key per browser, made once: a second tab's form still goes through. Signed in, the
// form's token is tied to the sign-in too: a key another site plants, with the token it was
// given for it, does not post as the person.
TEST_P(ServiceTest, FormsSurviveASecondTabAndAPlantedKeyPostsNothingAsThePerson) {
    logIn("1:2:3", "Ada");
    std::string ada = browserCookie;
    auto firstTab = client().Get("/chat", {{"Cookie", ada}});
    // The first visit makes the browser's form key, carried in Set-Cookie.
    std::string key = formCookie(firstTab);
    ASSERT_FALSE(key.empty());
    std::string first = formTokenOf(firstTab);
    ASSERT_FALSE(first.empty());
    auto secondTab = client().Get("/chat", {{"Cookie", key + "; " + ada}});
    // With the key already sent, the page sets none, so a first tab's token stays valid.
    EXPECT_TRUE(formCookie(secondTab).empty()) << "the key is kept, not made anew";
    auto send = [&](const std::string &cookies, const std::string &token, const std::string &text) {
        return client().Post("/chat", {{"Cookie", cookies}}, "csrf=" + token + "&text=" + text, "application/x-www-form-urlencoded")->status;
    };
    EXPECT_EQ(send(key + "; " + ada, first, "from%20the%20first%20tab"), 303);

    // Another site's own visit gives it a key and a token for a signed-out browser; planted in
    // Ada's browser, they post nothing as Ada.
    auto attackers = client().Get("/chat");
    std::string theirs = formTokenOf(attackers);
    ASSERT_FALSE(theirs.empty());
    // A new second, so that the one-a-second rule is not what refuses the planted post.
    clock += 1;
    // The planted key and token are valid together but were not made for Ada's sign-in, so posting
    // as Ada is refused.
    EXPECT_EQ(send(formCookie(attackers) + "; " + ada, theirs, "planted"), 403);
    EXPECT_EQ(getJson("/api/chat?count=1")[0]["text"], "from the first tab");
}

TEST_P(ServiceTest, CookiesAreSecureOverHttpsAndNoPageCanBeFramedOrSniffed) {
    auto chat = client().Get("/chat");
    EXPECT_EQ(chat->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(chat->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_NE(chat->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    // no-referrer keeps an authorize link's session token out of the Referer header sent to other
    // sites.
    EXPECT_EQ(chat->get_header_value("Referrer-Policy"), "no-referrer") << "an authorize link's token goes nowhere else";
    EXPECT_EQ(client().Get("/api/chat?count=1")->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(formCookie(chat).find("Secure"), std::string::npos);
    EXPECT_EQ(chat->get_header_value("Set-Cookie").find("; Secure"), std::string::npos) << "plain http: a Secure cookie would be lost";

    stop();
    // An https public URL turns on Secure cookies, although the test still talks plain http on
    // loopback.
    publicUrl = "https://service.test";
    start();
    std::string url = getJson("/api/miboexe/login?id=9:9:9")["url"];
    auto form = client().Get(url.substr(std::string("https://service.test").size()));
    std::string csrf = formTokenOf(form);
    ASSERT_FALSE(csrf.empty());
    EXPECT_NE(form->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    // The full URL holds only the session parameter, so the token follows the first '='.
    std::string session = url.substr(url.find('=') + 1);
    auto done = client().Post("/authorize", {{"Cookie", formCookie(form)}},
                              "session=" + session + "&csrf=" + csrf + "&name=Ada&confirm=yes",
                              "application/x-www-form-urlencoded");
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_NE(done->get_header_value("Set-Cookie").find("mibo_session="), std::string::npos);
    EXPECT_NE(done->get_header_value("Set-Cookie").find("; Secure"), std::string::npos) << "the sign-in too";
}

TEST_P(ServiceTest, GuestsOffRefusesGuestPosts) {
    stop();
    guests = false;
    start();
    // A guest post is refused, and the chat stays empty.
    EXPECT_EQ(chatForm("name=Guesty&text=hello")->status, 403);
    EXPECT_EQ(getJson("/api/chat?count=1"), json::array());
}

TEST_P(ServiceTest, TheBlogIsServedOnlyWhenConfigured) {
    // With no blog file configured the route is a 404.
    EXPECT_EQ(client().Get("/data/blog.xml")->status, 404);
    std::string feed = "<rss><channel><title>news</title></channel></rss>";
    FILE *f = fopen((folder + "/blog.xml").c_str(), "w");
    ASSERT_TRUE(f);
    fputs(feed.c_str(), f);
    fclose(f);
    struct Case {
        std::string file;
        int status;
        std::string body;
    };
    // A directory can be opened but reads as nothing, so it is answered like a missing file.
    const std::vector<Case> cases = {
        {folder + "/blog.xml", 200, feed},
        {folder, 404, "no blog\n"},  // a folder opens, and reads as nothing
        {folder + "/missing.xml", 404, "no blog\n"},
    };
    for (const Case &c : cases) {
        // Each case restarts the service, because the blog file is a setting read at start.
        stop();
        blogFile = c.file;
        start();
        auto r = client().Get("/data/blog.xml");
        EXPECT_EQ(r->status, c.status) << c.file;
        EXPECT_EQ(r->body, c.body) << c.file;
    }
}

// Clients that send a request a header line a second and never finish it, from a hundred
// addresses and, past the cap, from one: they hold no thread, so other clients' polls are
// answered meanwhile, and each is closed once its deadline for the whole request has passed
// although it never fell silent.
TEST_P(ServiceTest, SlowClientsNeitherStarvePollsNorOutstayTheirDeadline) {
    stop();
    // A cap of 20 per address and a 3-second deadline for a whole request.
    limits.maxConnectionsPerAddress = 20;
    limits.requestSeconds = 3;
    start();
    std::vector<int> slow;
    for (int i = 0; i < 200; i++) slow.push_back(connectFrom(("127.0.0." + std::to_string(2 + i % 100)).c_str(), port));
    for (int i = 0; i < 100; i++) slow.push_back(connectFrom("127.0.0.200", port));
    for (int fd : slow) ASSERT_GE(fd, 0) << "a slow client could not connect";
    // Each request gets a start line and Host but no blank line, so it never ends.
    for (int fd : slow) sendAll(fd, "GET /api/chat?count=1 HTTP/1.1\r\nHost: service.test\r\n");

    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // Sends one more header line to every connection each second, for up to 60 seconds. It
        // sleeps in 100 ms ticks so that `done` stops it quickly.
        for (int second = 0; second < 60 && !done; second++) {
            for (int fd : slow) sendAll(fd, "X-Slow: " + std::to_string(second) + "\r\n");
            for (int tick = 0; tick < 10 && !done; tick++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int answered = 0;
    for (int i = 0; i < 10; i++) {
        httplib::Client poller("127.0.0.1", port);
        poller.set_connection_timeout(5);
        poller.set_read_timeout(5);
        // Each poll has its own client and 5-second timeouts, so a poll held up counts as
        // unanswered instead of blocking the test.
        auto r = poller.Get("/api/chat?count=1");
        if (r && r->status == 200) answered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 10) << "every poll answered while the slow clients trickle";

    // Each slow connection ends from the service's side: end of file or a reset.
    size_t ended = 0;
    std::vector<bool> over(slow.size(), false);
    // Up to 300 rounds of at most 100 ms, about 30 seconds, for every slow connection to end.
    for (int round = 0; round < 300 && ended < slow.size(); round++) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < slow.size(); i++)
            if (!over[i]) waiting.push_back({slow[i], POLLIN, 0});
        poll(waiting.data(), waiting.size(), 100);
        for (const pollfd &p : waiting) {
            if (!p.revents) continue;
            char buffer[512];
            // recv of 0 is end of file and of less than 0 is an error such as a reset; both mean
            // the service ended the connection.
            ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;  // a reply to a request never finished would be a bug; read on to the end
            // Recovers the connection's index from its descriptor to mark it over.
            size_t i = std::find(slow.begin(), slow.end(), p.fd) - slow.begin();
            over[i] = true;
            ended++;
        }
    }
    done = true;
    trickle.join();
    EXPECT_EQ(ended, slow.size()) << "a client that keeps sending but never finishes its request is closed";
    for (int fd : slow) close(fd);
}

// Past the cap, one address's further connections are closed as they come; others are served.
TEST_P(ServiceTest, OneAddressHoldsOnlyItsCapOfConnections) {
    stop();
    // A cap of 5 connections for any one address.
    limits.maxConnectionsPerAddress = 5;
    start();
    std::vector<int> held;
    // 12 connections from one address: 5 are served, and the other 7 either fail their recv or
    // wait out the 5-second receive timeout.
    for (int i = 0; i < 12; i++) held.push_back(connectFrom("127.0.0.9", port));
    EXPECT_EQ(served(held), 5);
    EXPECT_NE(getFrom("127.0.0.10", "/api/chat?count=1").find(" 200 "), std::string::npos) << "another address is served";
    for (int fd : held) close(fd);
}

// An IPv6 client holds a whole /64: its addresses share one cap, and the next /64 is another
// client.
TEST_P(ServiceTest, OneSlash64HoldsOnlyItsCapOfConnections) {
    // Four addresses in 2001:db8:1::/64; the last differs only in its lower 64 bits.
    const std::vector<std::string> household = {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1:0:ffff::4"};
    std::string why;
    // The test is skipped when lo cannot be given these addresses, with the reason from
    // loopbackHolds.
    if (!loopbackHolds(household, why) || !loopbackHolds({"2001:db8:2::1"}, why)) GTEST_SKIP() << why;
    stop();
    limits.maxConnectionsPerAddress = 5;
    // "::" because connections from IPv6 sources reach only a service listening there.
    host = "::";
    start();
    std::vector<int> held;
    for (const std::string &address : household)
        for (int i = 0; i < 3; i++) held.push_back(connectFrom(address.c_str(), port));
    for (int fd : held) ASSERT_GE(fd, 0);
    EXPECT_EQ(served(held), 5) << "four addresses of one /64";
    EXPECT_NE(getFrom("2001:db8:2::1", "/api/chat?count=1").find(" 200 "), std::string::npos) << "another /64 is served";
    for (int fd : held) close(fd);
}

// Connections that close give their places back: the cap can be filled again and again.
TEST_P(ServiceTest, ClosedConnectionsGiveTheirPlacesBack) {
    stop();
    limits.maxConnectionsPerAddress = 5;
    // One thread closes a connection and only then accepts the next: once the client has seen
    // its connections end, their places are free.
    limits.threads = 1;
    start();
    for (int round = 0; round < 3; round++) {
        std::vector<int> held;
        for (int i = 0; i < 5; i++) held.push_back(connectFrom("127.0.0.9", port));
        EXPECT_EQ(served(held), 5) << "round " << round;
        for (int fd : held) {
            // Closing the write side and reading to end of file waits until the service has closed
            // its end too, so the place is free before the next round connects.
            shutdown(fd, SHUT_WR);
            char buffer[256];
            while (recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            close(fd);
        }
    }
}

TEST_P(ServiceTest, ABodyPastTheBoundIsRefused) {
    // 70 KiB with its Content-Length given.
    std::string big = "text=" + std::string(70 * 1024, 'a');
    EXPECT_EQ(client().Post("/chat", big, "application/x-www-form-urlencoded")->status, 413) << "its length given";
    int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string chunk = std::string(16 * 1024, 'a');
    char size[16];
    // The chunk size is written in hex: 16384 bytes is "4000\r\n".
    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    std::string request = "POST /chat HTTP/1.1\r\nHost: service.test\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n";
    // Five 16 KiB chunks, 80 KiB in all, then the last chunk of size 0.
    for (int i = 0; i < 5; i++) request += size + chunk + "\r\n";
    request += "0\r\n\r\n";
    sendAll(fd, request);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, (size_t)n);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << "chunked, its length not given: " << reply.substr(0, 40);
    // 1000 bytes is within the bound; the route answers 403 only because the form has no token.
    EXPECT_EQ(client().Post("/chat", "text=" + std::string(1000, 'a'), "application/x-www-form-urlencoded")->status, 403)
        << "a body within the bound reaches the route (which wants its form's token)";
}

// Twitch's OAuth and Helix on loopback: it hands out one code, takes it back once for a token,
// and names the user that token belongs to.
class FakeTwitch {
public:
    // exchanges counts token requests. lastExchange keeps the last request body, so the test can
    // see what the service sent.
    std::atomic<int> exchanges{0};
    std::string lastExchange;
    // Inserted into the JSON text unescaped, so a test can give JSON escapes such as a backslash-u
    // sequence.
    std::string displayName = "Velmarox";  // as Helix names the user: JSON text
    FakeTwitch() {
        server.Post("/oauth2/token", [this](const httplib::Request &req, httplib::Response &res) {
            exchanges++;
            lastExchange = req.body;
            if (req.get_param_value("code") != "good-code" || req.get_param_value("client_secret") != "s3cret")
                return res.status = 400, void();
            res.set_content(R"({"access_token":"user-token","token_type":"bearer"})", "application/json");
        });
        server.Get("/helix/users", [this](const httplib::Request &req, httplib::Response &res) {
            if (req.get_header_value("Authorization") != "Bearer user-token" || req.get_header_value("Client-Id") != "app-id")
                return res.status = 401, void();
            res.set_content(R"({"data":[{"id":"4242","login":"velmarox","display_name":")" + displayName + R"("}]})",
                            "application/json");
        });
        // Binds a free loopback port before listening, so settings() can name the port at once.
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~FakeTwitch() {
        // Stopping ends listen_after_bind, which lets the serving thread be joined.
        server.stop();
        serving.join();
    }
    TwitchSettings settings() const {
        TwitchSettings t;
        t.clientId = "app-id";
        t.clientSecret = "s3cret";
        t.redirectUrl = "http://service.test/authorize/twitch/done";
        // The service sends browsers to authUrl + "/authorize" and exchanges codes at authUrl +
        // "/token", the path this fake serves.
        t.authUrl = "http://127.0.0.1:" + std::to_string(port) + "/oauth2";
        t.apiUrl = "http://127.0.0.1:" + std::to_string(port) + "/helix";
        return t;
    }

private:
    httplib::Server server;
    std::thread serving;
    int port = 0;
};

TEST_P(ServiceTest, WithATwitchApplicationALoginIsATwitchAccountThroughOAuth) {
    FakeTwitch fake;
    stop();
    // The service is restarted so that the Twitch settings apply.
    twitch = fake.settings();
    start();
    json check = getJson("/api/miboexe/login?id=7:7:7");
    std::string path = check["url"].get<std::string>().substr(std::string("http://service.test").size());
    std::string session = path.substr(path.find('=') + 1);
    auto form = client().Get(path);
    ASSERT_NE(form->body.find("Log in with Twitch"), std::string::npos);
    std::string csrf = formTokenOf(form);
    ASSERT_FALSE(csrf.empty());
    httplib::Headers csrfCookie = {{"Cookie", formCookie(form)}};
    // With Twitch configured, a locally typed name is refused.
    EXPECT_EQ(client().Post("/authorize", csrfCookie, "session=" + session + "&csrf=" + csrf + "&name=Local",
                            "application/x-www-form-urlencoded")->status, 403)
        << "no local names beside Twitch";

    // Our form sends the browser to Twitch with a state that a cookie of this browser repeats.
    auto toTwitch = [&] {
        return client().Post("/authorize/twitch", csrfCookie, "session=" + session + "&csrf=" + csrf + "&confirm=yes",
                             "application/x-www-form-urlencoded");
    };
    // Without the confirm field the form is 400; without the form key it is 403.
    EXPECT_EQ(client().Post("/authorize/twitch", csrfCookie, "session=" + session + "&csrf=" + csrf,
                            "application/x-www-form-urlencoded")->status, 400)
        << "Twitch only once the person ticked that the companion is theirs";
    EXPECT_EQ(client().Post("/authorize/twitch", {}, "session=" + session + "&csrf=" + csrf,
                            "application/x-www-form-urlencoded")->status, 403) << "another site's form";
    auto sent = toTwitch();
    ASSERT_EQ(sent->status, 303);
    std::string location = sent->get_header_value("Location");
    EXPECT_EQ(location.rfind(fake.settings().authUrl + "/authorize?", 0), 0u) << location;
    EXPECT_NE(location.find("client_id=app-id"), std::string::npos);
    // Twitch is asked to show its consent screen again, even for an application already approved.
    EXPECT_NE(location.find("force_verify=true"), std::string::npos) << "Twitch asks again, even for an approved app";
    // (This client hands the Location header over decoded.)
    EXPECT_NE(location.find("redirect_uri=http://service.test/authorize/twitch/done"), std::string::npos) << location;
    // Only the state goes to Twitch; the session token stays with the service and the browser's
    // cookie.
    EXPECT_EQ(location.find(session), std::string::npos) << "the session token never goes to Twitch";
    std::smatch state;
    ASSERT_TRUE(std::regex_search(location, state, std::regex("state=([0-9a-f]+)")));
    std::string cookie = sent->get_header_value("Set-Cookie");
    // Lax, because the return from Twitch is a top-level GET from another site, which carries a
    // Lax cookie but not a Strict one.
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    httplib::Headers oauthCookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

    auto back = [&](const httplib::Headers &h, const std::string &query) {
        return client().Get("/authorize/twitch/done?" + query, h);
    };
    struct Refused {
        const char *why;
        httplib::Headers headers;
        std::string query;
        int status;
    };
    // A forged return, another state or a refusal is answered 403. A code that Twitch refuses is
    // 502, an error from the upstream service.
    const std::vector<Refused> refused = {
        {"no cookie: a forged return", {}, "code=good-code&state=" + state[1].str(), 403},
        {"another state", oauthCookie, "code=good-code&state=0123", 403},
        {"the person said no", oauthCookie, "error=access_denied&state=" + state[1].str(), 403},
        {"a code Twitch does not know", oauthCookie, "code=bad&state=" + state[1].str(), 502},
    };
    for (const Refused &r : refused) EXPECT_EQ(back(r.headers, r.query)->status, r.status) << r.why;
    EXPECT_EQ(getJson("/api/miboexe/login?id=7:7:7")["status"], false) << "nothing tied by a refused return";

    auto done = back(oauthCookie, "code=good-code&state=" + state[1].str());
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_NE(done->body.find("Logged in as Velmarox."), std::string::npos);
    EXPECT_NE(fake.lastExchange.find("grant_type=authorization_code"), std::string::npos);
    // The redirect URI is sent to the token endpoint form-encoded.
    EXPECT_NE(fake.lastExchange.find("redirect_uri=http%3A%2F%2Fservice.test%2Fauthorize%2Ftwitch%2Fdone"), std::string::npos);
    json user = getJson("/api/miboexe/login?id=7:7:7");
    EXPECT_EQ(user["status"], true);
    EXPECT_EQ(user["user"]["twitch"]["name"], "Velmarox");
    EXPECT_EQ(user["user"]["twitch"]["id"], "4242") << "tied to the Twitch account itself";
    // The same return again is refused, because the state has been used.
    EXPECT_EQ(back(oauthCookie, "code=good-code&state=" + state[1].str())->status, 403) << "the link is used up";

    ASSERT_EQ(post("7:7:7", "hi from Twitch"), 200);
    json chat = getJson("/api/chat?count=1");
    // A Twitch account's lines are keyed by the Twitch user id, not by its name.
    EXPECT_EQ(chat[0]["chatter"], json::parse(R"({"twitch":"4242"})"));
    EXPECT_EQ(getJson("/api/user?select=twitch.name&where=twitch.id=4242"), json::parse(R"([{"twitch":{"name":"Velmarox"}}])"));
}

// The name Twitch gives is outside text like any other: composed, and never one that would
// break a line or turn the text around wherever it is shown (the login stands in then).
TEST(Twitch, TheDisplayNameOfALoginIsANameOrTheLoginStandsIn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Velmarox", "Velmarox"},
        {"Jose\\u0301", "Jos\u00e9"},
        {"Vel\\nmarox", "velmarox"},
        {"\\u202exoramlev", "velmarox"},
        {"\\u200b", "velmarox"},
        {"", "velmarox"},
    };
    for (const auto &[given, stored] : cases) {
        // A fresh fake for each case, with its displayName set before the service asks for it.
        FakeTwitch fake;
        fake.displayName = given;
        std::string why;
        std::optional<TwitchUser> user = twitchUserFromCode(fake.settings(), "good-code", why);
        ASSERT_TRUE(user) << why;
        EXPECT_EQ(user->displayName, stored) << given;
    }
}

TEST_P(ServiceTest, TheOnePostASecondRuleHoldsAcrossInstancesAndBridgedLinesAreStoredOnce) {
    logIn("1:2:3", "Ada");
    std::optional<Account> ada = store->accountForLogin(sha256Hex("1:2:3"));
    ASSERT_TRUE(ada);
    // A second instance on the same database, posting for the same account in the same second.
    std::unique_ptr<Store> other = openStore(where);
    std::atomic<int> accepted{0};
    std::vector<std::thread> posters;
    // Eight threads post for one account in the same second, alternating between this instance's
    // store and the other.
    for (int i = 0; i < 8; i++)
        posters.emplace_back([&, i] {
            if ((i % 2 ? *other : *store).postAs(*ada, "race " + std::to_string(i), clock.load())) accepted++;
        });
    for (std::thread &t : posters) t.join();
    // Exactly one post wins, whichever instance it came through.
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_FALSE(other->postAs(*ada, "same second", clock.load()));
    // The next second allows a post again.
    EXPECT_TRUE(other->postAs(*ada, "next second", clock.load() + 1));

    ChatMessage line{"", "twitch", "99", "from the stream"};
    // The key identifies a line brought in from the stream; the same key from either instance
    // stores the line once.
    std::optional<std::string> first = store->addBridged(line, "twitch:abc", clock.load());
    ASSERT_TRUE(first);
    EXPECT_FALSE(other->addBridged(line, "twitch:abc", clock.load())) << "the other instance bridged it already";
    EXPECT_TRUE(other->addBridged(line, "twitch:abd", clock.load()));
    json chat = getJson("/api/chat?count=20");
    // Four lines: the race's winner, "next second" and the two bridged lines with different keys.
    EXPECT_EQ(chat.size(), 4u) << chat.dump();
}

// The instantiation runs every ServiceTest once per store and names each run by its parameter,
// "sqlite" or "postgres".
INSTANTIATE_TEST_SUITE_P(Stores, ServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(StoreOpening, TwoInstancesOnOnePostgresServeOneChat) {
    const char *admin = getenv("MIBO_TEST_POSTGRES");
    ASSERT_TRUE(admin) << "make test starts a private PostgreSQL and names it in MIBO_TEST_POSTGRES";
    std::string name = "mibo_shared_" + std::to_string(getpid());
    {
        pqxx::connection c(admin);
        pqxx::nontransaction(c).exec0("CREATE DATABASE " + name);
    }
    // The admin URL with its database name replaced by the shared one.
    std::string url = std::string(admin).substr(0, std::string(admin).rfind('/') + 1) + name;
    {
        std::unique_ptr<Store> one = openStore(url), two = openStore(url);  // the second finds the schema made
        Account a = one->tieLogin({"hash", {4, "192.0.2.1"}}, "web", "w1", "Ada", 5);
        std::string id = one->addMessage({"", "web", "w1", "from one"}, a.id, 5);
        std::vector<ChatMessage> seen = two->newestMessages(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, id);
        EXPECT_EQ(two->nameOf("web", "w1"), std::optional<std::string>("Ada"));

        // The server ends every connection (a restart, a failover): the next calls open new ones.
        pqxx::connection c(admin);
        // pg_terminate_backend is run for every connection to this database; one row per
        // connection ended comes back, and two are expected.
        EXPECT_EQ(pqxx::nontransaction(c).exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'").size(), 2u);
        // Each store opens a new connection on its next call, and the data is still there.
        EXPECT_EQ(one->newestMessages(1).size(), 1u);
        EXPECT_EQ(two->newestMessages(1).size(), 1u);

        // What the other instance changes moves this one's chat version, also after the
        // connection it listens on was ended.
        // Unchanged from one call to the next once listening (until then every call differs).
        auto settled = [&] {
            for (int i = 0; i < 50; i++) {
                uint64_t v = one->chatVersion();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (one->chatVersion() == v) return true;
            }
            return false;
        };
        // Waits until the version is still, makes the change through the other store, then polls
        // up to 100 times 50 ms, about 5 seconds, for this store's version to move.
        auto movesWhen = [&](const std::function<void()> &change) {
            if (!settled()) return false;
            uint64_t before = one->chatVersion();
            change();
            for (int i = 0; i < 100; i++) {
                if (one->chatVersion() != before) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        EXPECT_TRUE(movesWhen([&] { two->addMessage({"", "web", "w1", "second"}, a.id, 6); }));
        EXPECT_TRUE(movesWhen([&] { two->deleteMessage(id); }));
        pqxx::nontransaction(c).exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
        // 300 ms for the listener to find its connection gone, before settled() is asked again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the listener finds its connection gone
        EXPECT_TRUE(settled()) << "listening again";
        EXPECT_TRUE(movesWhen([&] { two->addMessage({"", "web", "w1", "third"}, a.id, 7); }));
    }
    pqxx::connection c(admin);
    pqxx::nontransaction(c).exec0("DROP DATABASE " + name);
}

// A database as the previous release of the service left it (schema 2): opening it migrates
// it, and nothing in it is lost or changes meaning.
TEST(StoreOpening, ADatabaseOfTheLastReleaseIsMigratedWithEverythingInIt) {
    char pattern[] = "/tmp/mibo-migrate-XXXXXX";
    std::string folder = mkdtemp(pattern), path = folder + "/old.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The schema at user_version 2 with one account, its login, its name and three lines. The
    // guest line at time 650 is inserted last, so it has the highest seq.
    const char *old = R"sql(
        CREATE TABLE accounts (id INTEGER PRIMARY KEY, platform TEXT NOT NULL, chatter TEXT NOT NULL, name TEXT NOT NULL,
                               blocked INTEGER NOT NULL DEFAULT 0, UNIQUE (platform, chatter));
        CREATE TABLE logins (login_hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id));
        CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, login_hash TEXT NOT NULL, expires_at INTEGER NOT NULL);
        CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, platform TEXT NOT NULL, chatter TEXT NOT NULL,
                               text TEXT NOT NULL, account INTEGER REFERENCES accounts(id), at INTEGER NOT NULL,
                               deleted INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX messages_by_account ON messages (account, seq);
        CREATE TABLE names (platform TEXT NOT NULL, chatter TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (platform, chatter));
        CREATE TABLE live (name TEXT PRIMARY KEY);
        CREATE TABLE browser_sessions (token_hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id),
                                       expires_at INTEGER NOT NULL);
        INSERT INTO accounts (id, platform, chatter, name) VALUES (1, 'web', 'w1', 'Ada');
        INSERT INTO logins VALUES ('hash-of-login', 1);
        INSERT INTO names VALUES ('web', 'w1', 'Ada');
        INSERT INTO messages (platform, chatter, text, account, at) VALUES ('web', 'w1', 'before', 1, 500);
        INSERT INTO messages (platform, chatter, text, account, at) VALUES ('web', 'w1', 'last', 1, 700);
        INSERT INTO messages (platform, chatter, text, at) VALUES ('dunmere', 'Guest', 'a guest', 650);
        PRAGMA user_version = 2;)sql";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::unique_ptr<Store> store = openStore("sqlite:" + path);
    std::vector<ChatMessage> chat = store->newestMessages(10);
    ASSERT_EQ(chat.size(), 3u);
    // Lines come in seq order, not by time: "before", "last", then the guest line at 650.
    EXPECT_EQ(chat[0].text, "before");
    EXPECT_EQ(chat[2].text, "a guest");
    std::optional<Account> ada = store->accountForLogin("hash-of-login");
    ASSERT_TRUE(ada);
    // The account's last post was at 700, so a post in that same second is refused after
    // migration.
    EXPECT_FALSE(store->postAs(*ada, "same second as the last post", 700)) << "the last post time is carried over";
    // Message ids are "m" and the sequence number; after seqs 1 to 3 the next is "m4".
    EXPECT_EQ(store->postAs(*ada, "new", 701), std::optional<std::string>("m4"));
    std::vector<TiedLogin> companions = store->loginsOf(1);
    ASSERT_EQ(companions.size(), 1u) << "a login tied before shows among the account's companions";
    // A login tied before the migration can be untied like any other.
    EXPECT_TRUE(store->untieLogin(1, companions[0].ref));
    EXPECT_FALSE(store->accountForLogin("hash-of-login"));
    store.reset();
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Two instances started together on a database file that does not exist yet: both make it
// ready and serve, whichever comes first.
TEST(StoreOpening, TwoInstancesOnANewSqliteFileStartTogether) {
    char pattern[] = "/tmp/mibo-together-XXXXXX";
    std::string folder = mkdtemp(pattern);
    // Twenty rounds, each on a new file, to give both orders of opening a chance.
    for (int round = 0; round < 20; round++) {
        std::string where = "sqlite:" + folder + "/chat" + std::to_string(round) + ".db";
        std::atomic<int> ready{0};
        std::string problems[2];
        std::unique_ptr<Store> stores[2];
        auto open = [&](int i) {
            // Each thread waits until both have started, so the two openStore calls begin
            // together.
            ready++;
            while (ready < 2) std::this_thread::yield();
            try {
                stores[i] = openStore(where);
            } catch (const StoreError &e) {
                problems[i] = e.what();
            }
        };
        std::thread first(open, 0), second(open, 1);
        first.join();
        second.join();
        // Neither open may fail, whichever thread made the file first.
        ASSERT_EQ(problems[0] + problems[1], "") << "round " << round;
        std::string id = stores[0]->addMessage({"", "dunmere", "Guest", "hi"}, std::nullopt, 5);
        // A line added through one store is read through the other, so both use the one file.
        ASSERT_EQ(stores[1]->newestMessages(1).size(), 1u);
        EXPECT_EQ(stores[1]->newestMessages(1)[0].id, id);
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(StoreOpening, ABadDatabaseIsOneClearError) {
    // Port 1 refuses the connection, and openStore throws StoreError instead of returning a store.
    EXPECT_THROW(openStore("postgresql://nobody@127.0.0.1:1/none"), StoreError) << "nothing listens on port 1";
    EXPECT_THROW(openStore("sqlite:/nonexistent-folder/x.db"), StoreError);
    // "sqlite:" with no path is refused too.
    EXPECT_THROW(openStore("sqlite:"), StoreError);
    try {
        openStore("sqlite:/nonexistent-folder/x.db");
    } catch (const StoreError &e) {
        // The message names the path that could not be opened.
        EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/x.db"), std::string::npos) << e.what();
    }
}

}  // namespace
