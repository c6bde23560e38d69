/**********************************************************************************************
*   routes: see routes.h.
*
*   The login id is the companion's only credential: it never appears in a link, a page, a
*   log line or the database (only its SHA-256 does). The authorize link carries a session
*   token instead, good for ten minutes and one use. The authorize form is protected by a
*   CSRF token kept in an HttpOnly, SameSite cookie and repeated in the form.
**********************************************************************************************/
#include "routes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "http_server.h"
#include "rate_limit.h"
#include "template.h"
#include "log.h"
#include "embedded.h"
#include "metrics.h"
#include "text.h"

using nlohmann::json;

namespace {

constexpr int64_t SESSION_SECONDS = 600;
constexpr int64_t BROWSER_SESSION_SECONDS = 30 * 86400;
constexpr size_t MAX_NAME_CODE_POINTS = 40;
constexpr int MAX_CHAT_COUNT = 20;  // a companion asks for at most 8
constexpr int CHAT_PAGE_LINES = 50;
constexpr int MODERATION_LOG_LINES = 200;

void sendJson(HttpResponse &res, const json &value) {
    res.setContent(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(HttpResponse &res, int status, const std::string &why) {
    res.status = status;
    res.setContent(why + "\n", "text/plain; charset=utf-8");
}

// The replies to polls, built once for each state of the chat: a poll then costs a look at the
// store's version and a copy, whatever the number of companions polling.
class ChatReplies {
public:
    explicit ChatReplies(Store &store) : store(store) {}

    std::string reply(int count) {  // 1 to MAX_CHAT_COUNT
        // Read before the lines: a change after this makes the next poll build again.
        uint64_t version = store.chatVersion();
        std::shared_ptr<const Built> built;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // While one poll reads the new lines, the others are answered as a moment before
            // rather than all asking the database the same at once.
            if (cached && (cachedVersion == version || building)) built = cached;
            else building = true;
        }
        if (!built) {
            struct Done {
                ChatReplies &replies;
                ~Done() {
                    std::lock_guard<std::mutex> lock(replies.mutex);
                    replies.building = false;
                }
            } done{*this};
            auto fresh = std::make_shared<Built>();
            std::vector<ChatMessage> newest = store.newestMessages(MAX_CHAT_COUNT);
            for (int k = 1; k <= MAX_CHAT_COUNT; k++) {
                json records = json::array();
                for (size_t i = newest.size() - std::min(newest.size(), (size_t)k); i < newest.size(); i++) {
                    const ChatMessage &m = newest[i];
                    records.push_back({{"message", m.id}, {"text", m.text}, {"chatter", {{m.platform, m.chatter}}}});
                }
                fresh->replies[k] = records.dump(-1, ' ', false, json::error_handler_t::replace);
            }
            std::lock_guard<std::mutex> lock(mutex);
            cached = fresh, cachedVersion = version;
            built = fresh;
        }
        return built->replies[count];
    }

private:
    struct Built {
        std::string replies[MAX_CHAT_COUNT + 1];
    };
    Store &store;
    std::mutex mutex;
    std::shared_ptr<const Built> cached;
    uint64_t cachedVersion = 0;
    bool building = false;
};

// A page's markup lives in its template (service/pages/, built in); a repeated part (a chat
// line, a table row) in one of its own.
std::string fromTemplate(const char *name, const TemplateValues &values) {
    return renderTemplate(embeddedFile(name), values);
}

void sendHtml(HttpResponse &res, const std::string &title, const char *bodyTemplate, const TemplateValues &values) {
    res.setContent(fromTemplate("layout.html", {{"title", title}, {"body", fromTemplate(bodyTemplate, values)}}),
                   "text/html; charset=utf-8");
}

std::string cookieValue(const HttpRequest &req, const std::string &name) {
    std::string header = req.header("Cookie");
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        std::string pair = trim(header.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

// The query as sent, each pair split at its first "=": a look-up's value holds another "="
// (where=P.id=I), which the server's own parsing would cut off.
std::vector<std::pair<std::string, std::string>> rawQuery(const HttpRequest &req) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t q = req.target.find('?');
    if (q == std::string::npos) return out;
    std::string query = req.target.substr(q + 1);
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(at, end - at);
        size_t eq = pair.find('=');
        if (!pair.empty())
            out.push_back({percentDecoded(pair.substr(0, eq), false), eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1), false)});
        at = end + 1;
    }
    return out;
}

// How a message's author shows on the page: a guest by the name they gave, anyone else by
// the name known for their id, looked up once for the page.
class DisplayNames {
public:
    explicit DisplayNames(Store &store) : store(store) {}
    const std::string &of(const ChatMessage &m) {
        auto known = names.find({m.platform, m.chatter});
        if (known != names.end()) return known->second;
        std::string name = m.chatter;  // a guest's is the name they typed
        if (m.platform != "dunmere") {
            std::optional<std::string> found = store.nameOf(m.platform, m.chatter);
            name = found ? *found : m.platform + " " + m.chatter;
        }
        return names.emplace(std::make_pair(m.platform, m.chatter), name).first->second;
    }

private:
    Store &store;
    std::map<std::pair<std::string, std::string>, std::string> names;
};

// Where an author posts from, beside their name on the page: two people may pick one name.
std::string origin(const ChatMessage &m) {
    if (m.platform == "dunmere") return "guest";
    if (m.platform == "web") return "here";
    return m.platform;
}

bool validToken(const std::string &token) {
    return !token.empty() && token.size() <= 128 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A page of a heading and a line of text, both escaped.
void sendPage(HttpResponse &res, int status, const std::string &heading, const std::string &text) {
    res.status = status;
    sendHtml(res, "mibo", "message.html", {{"heading", heading}, {"text", text}});
}

void sendLoggedIn(HttpResponse &res, const std::string &name) { sendHtml(res, "mibo", "logged_in.html", {{"name", name}}); }

std::string timeText(int64_t at, const char *format, const char *otherwise) {
    time_t t = (time_t)at;
    struct tm parts;
    char text[40];
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, format, &parts)) return otherwise;
    return text;
}

std::string utcText(int64_t at) { return timeText(at, "%Y-%m-%d %H:%M UTC", "an unknown time"); }

// The time as a machine reads it, for the page's script to show in the reader's own zone.
std::string isoTime(int64_t at) { return timeText(at, "%Y-%m-%dT%H:%M:%SZ", ""); }

std::string agoText(int64_t at, int64_t now) {
    int64_t minutes = (now - at) / 60;
    if (minutes < 1) return "just now";
    return minutes == 1 ? "a minute ago" : std::to_string(minutes) + " minutes ago";
}

// Whoever opens an authorize link ties that companion to their account, and a link is easily
// sent to somebody else: the page says which companion asked (and warns when it was not from
// where this browser is), and the form goes through only with its box ticked.
bool confirmed(const HttpRequest &req) { return req.param("confirm") == "yes"; }

void sendUnconfirmed(HttpResponse &res) {
    sendPage(res, 400, "Please confirm that the companion is your own.",
             "Go back, read who asked, and tick the box if it was you.");
}

// Every cookie is out of scripts' reach, and over https never sent in the clear.
std::string cookieHeader(const ServiceSettings &settings, const std::string &name, const std::string &value,
                   const std::string &path, const char *sameSite, std::optional<int64_t> maxAge = std::nullopt) {
    std::string text = name + "=" + value + "; Path=" + path;
    if (maxAge) text += "; Max-Age=" + std::to_string(*maxAge);
    text += "; HttpOnly; SameSite=" + std::string(sameSite);
    if (settings.publicUrl.rfind("https://", 0) == 0) text += "; Secure";
    return text;
}

// Forms: the browser holds a key in a cookie, made once and kept across pages and tabs, and
// each form carries a token drawn from that key and from what the form acts for (an authorize
// link, or the browser's sign-in). Another site can read neither; a key it manages to plant
// still gives it no token for a sign-in or a link it does not know.
const char *const FORM_KEY = "mibo_csrf";

std::string formToken(const std::string &key, const std::string &purpose) {
    return sha256Hex("form:" + purpose + ":" + key);  // the secret last: nothing to extend
}

// The token for this page's form; the key is made (and set) when the browser has none, once
// for a page with several forms.
std::string formTokenFor(const HttpRequest &req, HttpResponse &res, const ServiceSettings &settings,
                         const std::string &purpose) {
    std::string key = cookieValue(req, FORM_KEY);
    const std::string setting = std::string(FORM_KEY) + "=";
    for (const auto &[name, value] : res.headers)
        if (name == "Set-Cookie" && value.rfind(setting, 0) == 0) key = value.substr(setting.size(), 64);
    if (key.size() != 64 || !validToken(key)) {
        key = randomToken();
        res.setHeader("Set-Cookie", cookieHeader(settings, FORM_KEY, key, "/", "Strict"));
    }
    return formToken(key, purpose);
}

bool formTokenValid(const HttpRequest &req, const std::string &purpose) {
    std::string key = cookieValue(req, FORM_KEY), sent = req.param("csrf");
    if (key.size() != 64 || !validToken(key) || sent.size() != 64) return false;
    std::string wanted = formToken(key, purpose);
    return CRYPTO_memcmp(sent.data(), wanted.data(), wanted.size()) == 0;
}

std::string authorizeForm(const std::string &session) { return "authorize:" + session; }
std::string signedInForm(const char *page, const HttpRequest &req) {
    return std::string(page) + ":" + cookieValue(req, "mibo_session");
}

// Every answer: never framed by another site, never read as another type than it says, and
// never telling the next site where the browser came from (an authorize link holds its token).
HttpHandler guarded(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.setHeader("X-Frame-Options", "DENY");
        // The pages' scripts, styles, fonts and pictures are all the service's own files.
        res.setHeader("Content-Security-Policy",
                      "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
        res.setHeader("Referrer-Policy", "no-referrer");
        handler(req, res);
    };
}

struct GuardedRoutes {
    HttpServer &server;
    using Handler = HttpServer::Handler;
    void get(const std::string &path, HttpHandler handler, Handler kind = Handler::MayWait) {
        server.get(path, guarded(std::move(handler)), kind);
    }
    void post(const std::string &path, HttpHandler handler, Handler kind = Handler::MayWait) {
        server.post(path, guarded(std::move(handler)), kind);
    }
};

// The account this browser is signed in to, if any.
std::optional<Account> signedIn(Store &store, const HttpRequest &req, int64_t now) {
    return store.browserAccount(sha256Hex(cookieValue(req, "mibo_session")), now);
}

// A blocked operator moderates no more than they post.
bool operatorAccount(Store &store, const Account &a) { return !a.blocked && store.isOperator(a.id); }

// The operator who sent a moderation form (of the page `form`); nullopt, the refusal answered,
// when the form has expired or its sender is not one.
std::optional<Account> moderator(Store &store, const HttpRequest &req, HttpResponse &res, const char *form,
                                 const char *again, int64_t now) {
    res.setHeader("Cache-Control", "no-store");
    if (!formTokenValid(req, signedInForm(form, req))) {
        sendPage(res, 403, "This form has expired.", again);
        return std::nullopt;
    }
    std::optional<Account> me = signedIn(store, req, now);
    if (!me || !operatorAccount(store, *me)) {
        sendPage(res, 403, "Only operators moderate.", "");
        return std::nullopt;
    }
    return me;
}

std::string chatLine(DisplayNames &names, const ChatMessage &m, bool op) {
    return fromTemplate("chat_line.html", {{"id", m.id},
                                           {"iso", isoTime(m.at)},
                                           {"time", utcText(m.at)},
                                           {"name", names.of(m)},
                                           {"platform", m.platform},
                                           {"from", origin(m)},
                                           {"text", m.text},
                                           {"operator", op ? "1" : ""}});
}

// The browser that logged in is signed in too, for the chat page.
void signInBrowser(Store &store, HttpResponse &res, const ServiceSettings &settings, const Account &a, int64_t now) {
    std::string browser = randomToken();
    store.addBrowserSession(sha256Hex(browser), a.id, now + BROWSER_SESSION_SECONDS);
    res.setHeader("Set-Cookie", cookieHeader(settings, "mibo_session", browser, "/", "Lax", BROWSER_SESSION_SECONDS));
}

json userValue(const Account &a) {
    // The companion greets "twitch" → "name"; the account's own platform is there too.
    json user = {{"twitch", {{"name", a.name}}}};
    user[a.platform] = {{"name", a.name}, {"id", a.chatter}};
    return user;
}

}  // namespace

std::string sha256Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char *const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

std::string randomToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += (size_t)n;
    }
    static const char *const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}


void addRoutes(HttpServer &plain, Store &store, const ServiceSettings &settings) {
    GuardedRoutes server{plain};
    auto now = settings.now ? settings.now : [] {
        return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto loginChecks = std::make_shared<RateLimit>(20);
    auto guestPosts = std::make_shared<RateLimit>(1);
    auto client = [trusted = settings.trustedProxies](const HttpRequest &req) {
        return clientAddress(req.remoteAddress, req.header("X-Forwarded-For"), trusted);
    };
    auto blockedHere = [&store, client](const HttpRequest &req) { return store.addressBlocked(limitKey(client(req))); };

    server.get("/api/miboexe/login", [&store, settings, now, loginChecks, client](const HttpRequest &req, HttpResponse &res) {
        std::string from = client(req), key = limitKey(from);
        if (!loginChecks->allow(key, now())) return sendError(res, 429, "too many login checks");
        if (store.addressBlocked(key)) return sendError(res, 403, "this address may not log in");
        std::string id = req.param("id");
        if (id.empty() || id.size() > 512) return sendError(res, 400, "a login id is needed");
        std::string login = sha256Hex(id);
        if (std::optional<Account> a = store.accountForLogin(login))
            return sendJson(res, {{"status", true}, {"user", userValue(*a)}});
        std::string token = randomToken();
        int64_t at = now();
        store.addSession(sha256Hex(token), login, at + SESSION_SECONDS, {at, from});
        sendJson(res, {{"status", false}, {"url", settings.publicUrl + "/authorize?session=" + token}});
    });

    server.get("/authorize", [&store, settings, now, client](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::string session = req.param("session");
        if (!validToken(session)) {
            return sendPage(res, 400, "This link is not valid.", "");
        }
        std::optional<LoginRequest> asked = store.peekSession(sha256Hex(session), now());
        if (!asked) return sendPage(res, 403, "This link has expired or was used already.", "Choose “Log In” on your companion again.");
        bool twitch = settings.twitch.application();
        std::string browser = client(req);
        sendHtml(res, "Log in to mibo", "authorize.html",
                 {{"ago", agoText(asked->at, now())},
                  {"askedAt", utcText(asked->at)},
                  {"askedFrom", asked->from},
                  {"otherBrowser", asked->from == browser ? "" : browser},
                  {"action", twitch ? "/authorize/twitch" : "/authorize"},
                  {"session", session},
                  {"csrf", formTokenFor(req, res, settings, authorizeForm(session))},
                  {"twitch", twitch ? "yes" : ""}});
    });

    // Twitch: our form sends the browser to Twitch with a fresh state, which a cookie of this
    // browser's repeats (SameSite=Lax: Twitch sends the browser back as a top-level visit).
    // The session token rides in that cookie, never past Twitch.
    server.post("/authorize/twitch", [settings, blockedHere](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::string session = req.param("session");
        if (!settings.twitch.application() || !validToken(session)) return sendPage(res, 400, "This link is not valid.", "");
        if (!formTokenValid(req, authorizeForm(session)))
            return sendPage(res, 403, "This form has expired.", "Open the link from your companion again.");
        if (!confirmed(req)) return sendUnconfirmed(res);
        if (blockedHere(req)) return sendPage(res, 403, "This address may not log in.", "");
        std::string state = randomToken();
        res.setHeader("Set-Cookie", cookieHeader(settings, "mibo_oauth", state + "." + session, "/authorize", "Lax", SESSION_SECONDS));
        res.status = 303;
        res.setHeader("Location", twitchAuthorizeUrl(settings.twitch, state));
    });

    server.get("/authorize/twitch/done", [&store, settings, now](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::string cookie = cookieValue(req, "mibo_oauth");
        size_t dot = cookie.find('.');
        std::string state = req.param("state");
        if (!settings.twitch.application() || dot == std::string::npos || state.empty() || cookie.substr(0, dot) != state)
            return sendPage(res, 403, "This login has expired.", "Choose “Log In” on your companion again.");
        res.setHeader("Set-Cookie", cookieHeader(settings, "mibo_oauth", "", "/authorize", "Lax", 0));
        if (req.hasParam("error") || req.param("code").empty())
            return sendPage(res, 403, "Logging in was cancelled.", "Choose “Log In” on your companion to try again.");
        std::string why;
        std::optional<TwitchUser> user = twitchUserFromCode(settings.twitch, req.param("code"), why);
        if (!user) {
            logLine(LogLevel::Warn, "a Twitch login failed: " + why);
            return sendPage(res, 502, "Twitch did not confirm the login.", "Choose “Log In” on your companion to try again.");
        }
        std::optional<PendingLogin> login = store.takeSession(sha256Hex(cookie.substr(dot + 1)), now());
        if (!login) return sendPage(res, 403, "This link has expired or was used already.", "Choose “Log In” on your companion again.");
        Account a = store.tieLogin(*login, "twitch", user->id, user->displayName, now());
        metrics::loggedIn();
        signInBrowser(store, res, settings, a, now());
        sendLoggedIn(res, a.name);
    });

    server.post("/authorize", [&store, settings, now, blockedHere](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        if (settings.twitch.application()) return sendPage(res, 403, "This service logs in with Twitch.", "");
        if (!formTokenValid(req, authorizeForm(req.param("session"))))
            return sendPage(res, 403, "This form has expired.", "Open the link from your companion again.");
        if (!confirmed(req)) return sendUnconfirmed(res);
        if (blockedHere(req)) return sendPage(res, 403, "This address may not log in.", "");
        std::string name = normalisedName(trim(req.param("name")));
        if (!validName(name) || codePoints(name) > MAX_NAME_CODE_POINTS)
            return sendPage(res, 400, "Please choose a name of 1 to 40 characters.", "Letters and signs that show; no line breaks.");
        std::optional<PendingLogin> login = store.takeSession(sha256Hex(req.param("session")), now());
        if (!login) return sendPage(res, 403, "This link has expired or was used already.", "Choose “Log In” on your companion again.");
        // A local account of its own per login; its chatter id is not secret.
        Account a = store.tieLogin(*login, "web", sha256Hex("web:" + login->loginHash).substr(0, 16), name, now());
        metrics::loggedIn();
        signInBrowser(store, res, settings, a, now());
        sendLoggedIn(res, a.name);
    });

    // A signed-in person's companions: each tied login, who asked for it, and a button that
    // unties it (a companion somebody else tied through a link they sent stops posting as them).
    server.get("/companions", [&store, settings, now](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::optional<Account> me = signedIn(store, req, now());
        if (!me)
            return sendPage(res, 403, "Sign in first.",
                            "Choose “Log In” on your companion: the browser that finishes it is signed in.");
        std::string csrf = formTokenFor(req, res, settings, signedInForm("companions", req));
        std::string rows;
        for (const TiedLogin &l : store.loginsOf(me->id))
            rows += fromTemplate("companion_row.html", {{"tiedAt", utcText(l.tiedAt)},
                                                        {"askedFrom", l.asked.from},
                                                        {"askedAt", utcText(l.asked.at)},
                                                        {"csrf", csrf},
                                                        {"ref", l.ref}});
        sendHtml(res, "Your companions", "companions.html", {{"name", me->name}, {"rows", rows}});
    });

    server.post("/companions/untie", [&store, now](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        if (!formTokenValid(req, signedInForm("companions", req)))
            return sendPage(res, 403, "This form has expired.", "Open your companions page again.");
        std::optional<Account> me = signedIn(store, req, now());
        if (!me) return sendPage(res, 403, "Sign in first.", "");
        std::string ref = req.param("login");
        if (ref.size() != 16 || !validToken(ref) || !store.untieLogin(me->id, ref))
            return sendPage(res, 404, "No such companion is tied to your account.", "");
        res.status = 303;
        res.setHeader("Location", "/companions");
    });

    auto chatReplies = std::make_shared<ChatReplies>(store);
    server.get("/api/chat", [chatReplies](const HttpRequest &req, HttpResponse &res) {
        std::string count = req.param("count");
        bool number = !count.empty() && count.size() <= 2 && count[0] != '0' &&
                      count.find_first_not_of("0123456789") == std::string::npos;
        if (!number || std::stoi(count) > MAX_CHAT_COUNT) return sendError(res, 400, "count must be 1 to 20");
        res.setContent(chatReplies->reply(std::stoi(count)), "application/json");
    }, HttpServer::Handler::Quick);  // the reply comes from memory while the chat is unchanged

    server.get("/api/user", [&store](const HttpRequest &req, HttpResponse &res) {
        // Exactly select=P.name&where=P.id=I, one platform P on both sides.
        const auto query = rawQuery(req);
        if (query.size() != 2 || query[0].first != "select" || query[1].first != "where")
            return sendError(res, 400, "expected select=P.name&where=P.id=I");
        const std::string &select = query[0].second, &where = query[1].second;
        static const std::regex PLATFORM("([a-z]{1,32})\\.name");
        std::smatch m;
        if (!std::regex_match(select, m, PLATFORM))
            return sendError(res, 400, "expected select=P.name&where=P.id=I");
        std::string platform = m[1];
        std::string prefix = platform + ".id=";
        if (where.rfind(prefix, 0) != 0 || where.size() == prefix.size() || where.size() > 256)
            return sendError(res, 400, "expected select=P.name&where=P.id=I");
        std::optional<std::string> name = store.nameOf(platform, where.substr(prefix.size()));
        sendJson(res, name ? json::array({{{platform, {{"name", *name}}}}}) : json::array());
    });

    server.post("/api/miboexe/chat", [&store, now, blockedHere](const HttpRequest &req, HttpResponse &res) {
        std::string id = req.param("id");
        std::optional<Account> a = id.empty() || id.size() > 512 ? std::nullopt : store.accountForLogin(sha256Hex(id));
        if (!a) return sendError(res, 403, "this login is not tied to an account");
        if (a->blocked || blockedHere(req)) return sendError(res, 403, "this account may not post");
        std::string content = req.param("content");
        if (!validUtf8(content)) return sendError(res, 400, "the message is not UTF-8 text");
        if (!postableText(content)) return sendError(res, 400, "an empty message, or one with control characters");
        if (codePoints(content) > MAX_POST_CODE_POINTS) return sendError(res, 413, "at most 500 characters");
        std::optional<std::string> message = store.postAs(*a, content, now());
        if (!message) return sendError(res, 429, "one message a second");
        metrics::posted();
        res.setContent(*message, "text/plain; charset=utf-8");
    });

    // The web chat page: the newest messages, refreshed by a small script that reads the same
    // chat reply as the companions (and sets text, never markup), and a form to post.
    server.get("/chat", [&store, settings, now](const HttpRequest &req, HttpResponse &res) {
        std::optional<Account> me = signedIn(store, req, now());
        std::string csrf = formTokenFor(req, res, settings, signedInForm("chat", req));
        res.setHeader("Cache-Control", "no-store");
        bool op = me && operatorAccount(store, *me);
        std::string lines;
        DisplayNames names(store);
        for (const ChatMessage &m : store.newestMessages(CHAT_PAGE_LINES)) lines += chatLine(names, m, op);
        std::string live;
        for (const std::string &channel : store.liveChannels()) live += fromTemplate("live_channel.html", {{"channel", channel}});
        sendHtml(res, "mibo chat", "chat.html",
                 {{"live", live},
                  {"operator", op ? "1" : ""},
                  // An operator's buttons on each line belong to one form of their own, with its own token.
                  {"moderateCsrf", op ? formTokenFor(req, res, settings, signedInForm("moderate", req)) : ""},
                  {"lines", lines},
                  {"canPost", me || settings.guests ? "yes" : ""},
                  {"csrf", csrf},
                  {"me", me ? me->name : ""}});
    });

    // The page's lines for its script: the newest, or (before=ID) those before one it shows.
    server.get("/chat/lines", [&store](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::string before = req.param("before");
        if (!before.empty() && !messageSequence(before)) return sendError(res, 400, "before wants a message id");
        std::vector<ChatMessage> shown =
            before.empty() ? store.newestMessages(CHAT_PAGE_LINES) : store.messagesBefore(before, CHAT_PAGE_LINES);
        DisplayNames names(store);
        json lines = json::array();
        for (const ChatMessage &m : shown)
            lines.push_back({{"id", m.id}, {"at", m.at}, {"name", names.of(m)}, {"platform", m.platform},
                             {"from", origin(m)}, {"text", m.text}});
        sendJson(res, lines);
    });

    // Open chat pages learn of every change to the chat (a line posted, deleted or hidden, here
    // or by another instance) as an event, and fetch their lines again.
    plain.events("/chat/events");
    plain.every(std::chrono::milliseconds(500), [&store, &plain, seen = (uint64_t)0]() mutable {
        uint64_t version = store.chatVersion();
        if (version != seen) plain.publish("chat", "changed");
        seen = version;
    });

    // What the pages are made of besides their markup: the same file for every page, kept a day.
    const std::pair<const char *, const char *> STATIC_FILES[] = {
        {"style.css", "text/css; charset=utf-8"},
        {"chat.js", "text/javascript; charset=utf-8"},
        {"neodgm-latin.woff2", "font/woff2"},
        {"mibo.png", "image/png"},
    };
    for (const auto &[name, type] : STATIC_FILES)
        server.get(std::string("/static/") + name, [name = std::string(name), type = std::string(type)](const HttpRequest &,
                                                                                                         HttpResponse &res) {
            std::string_view file = embeddedFile(name);
            res.setContent(std::string(file), type);
            res.setHeader("Cache-Control", "public, max-age=86400");
        }, HttpServer::Handler::Quick);

    server.post("/chat", [&store, settings, now, guestPosts, client, blockedHere](const HttpRequest &req, HttpResponse &res) {
        if (!formTokenValid(req, signedInForm("chat", req))) return sendError(res, 403, "this form has expired");
        std::string text = req.param("text");
        if (!validUtf8(text)) return sendError(res, 400, "the message is not UTF-8 text");
        if (!postableText(text)) return sendError(res, 400, "an empty message, or one with control characters");
        if (codePoints(text) > MAX_POST_CODE_POINTS) return sendError(res, 413, "at most 500 characters");
        std::optional<Account> me = signedIn(store, req, now());
        int64_t t = now();
        if (blockedHere(req)) return sendError(res, 403, "this address may not post");
        if (me) {
            if (me->blocked) return sendError(res, 403, "this account may not post");
            if (!store.postAs(*me, text, t)) return sendError(res, 429, "one message a second");
        } else {
            if (!settings.guests) return sendError(res, 403, "guests cannot post here");
            std::string name = normalisedName(trim(req.param("name")));
            if (!validName(name) || codePoints(name) > MAX_NAME_CODE_POINTS)
                return sendError(res, 400, "a name of 1 to 40 characters that show, without line breaks");
            if (!guestPosts->allow(limitKey(client(req)), t)) return sendError(res, 429, "one message a second");
            if (store.guestNameBlocked(name)) return sendError(res, 403, "this name may not post");
            store.addMessage({"", "dunmere", name, text}, std::nullopt, t, limitKey(client(req)));
        }
        metrics::posted();
        res.status = 303;
        res.setHeader("Location", "/chat");
    });

    // Moderation from the chat page, for operators: a line is deleted, or its author blocked (an
    // account; a guest's name and the address it posted from). Every step goes in the log.
    server.post("/moderate", [&store, now](const HttpRequest &req, HttpResponse &res) {
        std::optional<Account> me = moderator(store, req, res, "moderate", "Open the chat page again.", now());
        if (!me) return;
        std::string step = req.param("step");
        size_t colon = step.find(':');
        std::string what = step.substr(0, colon), id = colon == std::string::npos ? "" : step.substr(colon + 1);
        auto log = [&](const std::string &action, const std::string &target) {
            store.logModeration({0, now(), me->name, action, target, false});
        };
        if (what == "delete") {
            if (!store.deleteMessage(id)) return sendPage(res, 404, "No such line (deleted already?).", "");
            log("delete message", id);
        } else if (what == "block") {
            std::optional<MessageAuthor> author = store.authorOf(id);
            if (!author) return sendPage(res, 404, "No such line (deleted already?).", "");
            if (author->account) {
                if (*author->account == me->id) return sendPage(res, 400, "Operators do not block themselves.", "");
                if (store.blockAccount(*author->account)) log("block account", std::to_string(*author->account));
            } else if (author->platform == "dunmere") {
                if (store.blockGuestName(author->chatter)) log("block guest", author->chatter);
                if (!author->fromKey.empty() && store.blockAddress(author->fromKey)) log("block address", author->fromKey);
            } else {
                return sendPage(res, 400, "This line came from " + author->platform + ".",
                                "Block its author there; here it can be deleted.");
            }
        } else {
            return sendPage(res, 400, "No such moderation step.", "");
        }
        res.status = 303;
        res.setHeader("Location", "/chat");
    });

    // The log of every moderation step, the newest first; a block can be undone from here.
    server.get("/moderation", [&store, settings, now](const HttpRequest &req, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        std::optional<Account> me = signedIn(store, req, now());
        if (!me || !operatorAccount(store, *me)) return sendPage(res, 403, "Only operators read the moderation log.", "");
        std::string csrf = formTokenFor(req, res, settings, signedInForm("moderation", req));
        std::string rows;
        for (const ModerationStep &s : store.moderationLog(MODERATION_LOG_LINES))
            rows += fromTemplate("moderation_row.html",
                                 {{"at", utcText(s.at)},
                                  {"by", s.doneBy},
                                  {"action", s.action},
                                  {"target", s.target},
                                  {"undone", s.undone ? "yes" : ""},
                                  {"undoable", !s.undone && s.action.rfind("block ", 0) == 0 ? "yes" : ""},
                                  {"csrf", csrf},
                                  {"step", std::to_string(s.id)}});
        sendHtml(res, "Moderation log", "moderation.html", {{"rows", rows}});
    });

    server.post("/moderation/undo", [&store, now](const HttpRequest &req, HttpResponse &res) {
        std::optional<Account> me = moderator(store, req, res, "moderation", "Open the moderation log again.", now());
        if (!me) return;
        std::string number = req.param("step");
        std::optional<ModerationStep> step;
        if (!number.empty() && number.size() < 19 && number.find_first_not_of("0123456789") == std::string::npos)
            step = store.moderationStep(std::stoll(number));
        if (!step || step->undone || step->action.rfind("block ", 0) != 0)
            return sendPage(res, 404, "No such block to undo.", "");
        if (!store.markUndone(step->id)) return sendPage(res, 409, "Undone already.", "");
        if (step->action == "block account") store.unblockAccount(std::stoll(step->target));
        else if (step->action == "block guest") store.unblockGuestName(step->target);
        else if (step->action == "block address") store.unblockAddress(step->target);
        store.logModeration({0, now(), me->name, "un" + step->action, step->target, false});
        res.status = 303;
        res.setHeader("Location", "/moderation");
    });

    // For systemd and load balancers: whether this instance can reach its database.
    server.get("/healthz", [&store](const HttpRequest &, HttpResponse &res) {
        res.setHeader("Cache-Control", "no-store");
        bool reachable = false;
        try {
            reachable = store.reachable();
        } catch (const StoreError &e) {
            logLine(LogLevel::Warn, std::string("health check: ") + e.what());
        }
        res.status = reachable ? 200 : 503;
        res.setContent(reachable ? "ok\n" : "the database cannot be reached\n", "text/plain; charset=utf-8");
    });

    // For a Prometheus on this machine: it answers only connections made here directly, so a
    // reverse proxy in front (which says whom it forwards for) never passes it to the world.
    server.get("/metrics", [](const HttpRequest &req, HttpResponse &res) {
        if (!loopbackAddress(req.remoteAddress) || !req.header("X-Forwarded-For").empty() ||
            !req.header("Forwarded").empty())
            return sendError(res, 404, "not found");
        res.setHeader("Cache-Control", "no-store");
        res.setContent(metrics::text(), "text/plain; version=0.0.4; charset=utf-8");
    }, HttpServer::Handler::Quick);

    server.get("/api/kessacircle", [&store](const HttpRequest &, HttpResponse &res) {
        sendJson(res, store.liveChannels());
    });

    server.get("/data/blog.xml", [settings](const HttpRequest &, HttpResponse &res) {
        struct stat info;
        // A folder opens as a stream too, and reads as nothing.
        if (settings.blogFile.empty() || stat(settings.blogFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return sendError(res, 404, "no blog");
        std::ifstream file(settings.blogFile, std::ios::binary);
        if (!file) return sendError(res, 404, "no blog");
        std::ostringstream body;
        body << file.rdbuf();
        res.setContent(body.str(), "application/rss+xml");
    });
}
