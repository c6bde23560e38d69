/**********************************************************************************************
*   routes: see routes.h.
*
*   The login id is the companion's only credential: it never appears in a link, a page, a
*   log line or the database (only its SHA-256 does). The authorize link carries a session
*   token instead, good for ten minutes and one use. The authorize form is protected by a
*   CSRF token kept in an HttpOnly, SameSite cookie and repeated in the form.
**********************************************************************************************/
#include "routes.h"

#include <chrono>
#include <fstream>
#include <map>
#include <vector>
#include <mutex>
#include <regex>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/random.h>

using nlohmann::json;

namespace {

constexpr int64_t SESSION_SECONDS = 600;
constexpr int64_t BROWSER_SESSION_SECONDS = 30 * 86400;
constexpr size_t MAX_POST_CODE_POINTS = 500;
constexpr size_t MAX_NAME_CODE_POINTS = 40;
constexpr int MAX_CHAT_COUNT = 100;
constexpr int CHAT_PAGE_LINES = 50;

size_t codePoints(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

// Well-formed UTF-8 only: what is stored ends up in every companion's JSON and pages.
bool validUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || i + extra >= text.size() + (extra == 0)) return false;
        for (size_t k = 1; k <= extra; k++)
            if (((unsigned char)text[i + k] & 0xc0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

std::string trim(const std::string &text) {
    size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

void sendJson(httplib::Response &res, const json &value) {
    res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// Requests an address may make in a second, per kind of request.
class RateLimit {
public:
    explicit RateLimit(int perSecond) : perSecond(perSecond) {}
    bool allow(const std::string &who, int64_t now) {
        std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() > 100000) seen.clear();  // a bound; the worst is a moment's leniency
        auto &slot = seen[who];
        if (slot.first != now) slot = {now, 0};
        return ++slot.second <= perSecond;
    }

private:
    int perSecond;
    std::mutex mutex;
    std::map<std::string, std::pair<int64_t, int>> seen;
};

std::string page(const std::string &title, const std::string &body) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title><meta name=\"viewport\" content=\"width=device-width\"><style>"
           "body{font-family:sans-serif;max-width:28em;margin:3em auto;padding:0 1em;color:#222}"
           "input,button{font-size:1em;padding:.4em}h1{font-size:1.4em}</style></head><body>" +
           body + "</body></html>";
}

std::string cookieValue(const httplib::Request &req, const std::string &name) {
    std::string header = req.get_header_value("Cookie");
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        std::string pair = trim(header.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hexValue(text[i + 1])) >= 0 && (lo = hexValue(text[i + 2])) >= 0) {
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query as sent, each pair split at its first "=": a look-up's value holds another "="
// (where=P.id=I), which the server's own parsing would cut off.
std::vector<std::pair<std::string, std::string>> rawQuery(const httplib::Request &req) {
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
            out.push_back({percentDecoded(pair.substr(0, eq)), eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1))});
        at = end + 1;
    }
    return out;
}

// How a message's author shows on the page: a guest by the name they gave, anyone else by
// the name known for their id.
std::string displayName(Store &store, const ChatMessage &m) {
    if (m.platform == "dunmere") return m.chatter;
    std::optional<std::string> name = store.nameOf(m.platform, m.chatter);
    return name ? *name : m.platform + " " + m.chatter;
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

std::string htmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

void allowQuickRestart(httplib::Server &server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

void addRoutes(httplib::Server &server, Store &store, const ServiceSettings &settings) {
    auto now = settings.now ? settings.now : [] {
        return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto loginChecks = std::make_shared<RateLimit>(20);
    auto guestPosts = std::make_shared<RateLimit>(1);
    auto postLock = std::make_shared<std::mutex>();  // one post at a time: the rate rule reads, then writes

    server.Get("/api/miboexe/login", [&store, settings, now, loginChecks](const httplib::Request &req, httplib::Response &res) {
        if (!loginChecks->allow(req.remote_addr, now())) return sendError(res, 429, "too many login checks");
        std::string id = req.get_param_value("id");
        if (id.empty() || id.size() > 512) return sendError(res, 400, "a login id is needed");
        std::string login = sha256Hex(id);
        if (std::optional<Account> a = store.accountForLogin(login))
            return sendJson(res, {{"status", true}, {"user", userValue(*a)}});
        std::string token = randomToken();
        store.addSession(sha256Hex(token), login, now() + SESSION_SECONDS);
        sendJson(res, {{"status", false}, {"url", settings.publicUrl + "/authorize?session=" + token}});
    });

    server.Get("/authorize", [](const httplib::Request &req, httplib::Response &res) {
        std::string session = req.get_param_value("session");
        if (session.empty() || session.size() > 128 || session.find_first_not_of("0123456789abcdef") != std::string::npos) {
            res.status = 400;
            return res.set_content(page("mibo", "<h1>This link is not valid.</h1>"), "text/html; charset=utf-8");
        }
        std::string csrf = randomToken();
        res.set_header("Set-Cookie", "mibo_csrf=" + csrf + "; Path=/authorize; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        res.set_content(page("Log in to mibo",
                             "<h1>Log in to mibo</h1><p>Choose the name your companion and the chat will show.</p>"
                             "<form method=\"post\" action=\"/authorize\">"
                             "<input type=\"hidden\" name=\"session\" value=\"" + htmlEscape(session) + "\">"
                             "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">"
                             "<p><label>Display name <input name=\"name\" maxlength=\"40\" required autofocus></label></p>"
                             "<p><button type=\"submit\">Log in</button></p></form>"),
                        "text/html; charset=utf-8");
    });

    server.Post("/authorize", [&store, now](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        std::string csrf = req.get_param_value("csrf");
        if (csrf.empty() || csrf != cookieValue(req, "mibo_csrf")) {
            res.status = 403;
            return res.set_content(page("mibo", "<h1>This form has expired.</h1><p>Open the link from your companion again.</p>"),
                                   "text/html; charset=utf-8");
        }
        std::string name = trim(req.get_param_value("name"));
        if (name.empty() || codePoints(name) > MAX_NAME_CODE_POINTS || !validUtf8(name)) {
            res.status = 400;
            return res.set_content(page("mibo", "<h1>Please choose a name of 1 to 40 characters.</h1>"),
                                   "text/html; charset=utf-8");
        }
        std::optional<std::string> login = store.takeSession(sha256Hex(req.get_param_value("session")), now());
        if (!login) {
            res.status = 403;
            return res.set_content(page("mibo", "<h1>This link has expired or was used already.</h1>"
                                                "<p>Choose “Log In” on your companion again.</p>"),
                                   "text/html; charset=utf-8");
        }
        // A local account of its own per login; its chatter id is not secret.
        Account a = store.tieLogin(*login, "web", sha256Hex("web:" + *login).substr(0, 16), name);
        // This browser is signed in too, for the chat page.
        std::string browser = randomToken();
        store.addBrowserSession(sha256Hex(browser), a.id, now() + BROWSER_SESSION_SECONDS);
        res.set_header("Set-Cookie", "mibo_session=" + browser + "; Path=/; Max-Age=" +
                                         std::to_string(BROWSER_SESSION_SECONDS) + "; HttpOnly; SameSite=Lax");
        res.set_content(page("mibo", "<h1>Logged in as " + htmlEscape(a.name) +
                                         ".</h1><p>You can close this page; your companion knows you now. "
                                         "The <a href=\"/chat\">chat</a> is open to you here too.</p>"),
                        "text/html; charset=utf-8");
    });

    server.Get("/api/chat", [&store](const httplib::Request &req, httplib::Response &res) {
        std::string count = req.get_param_value("count");
        static const std::regex NUMBER("[1-9][0-9]{0,2}");
        if (!std::regex_match(count, NUMBER) || std::stoi(count) > MAX_CHAT_COUNT)
            return sendError(res, 400, "count must be 1 to 100");
        json records = json::array();
        for (const ChatMessage &m : store.newestMessages(std::stoi(count)))
            records.push_back({{"message", m.id}, {"text", m.text}, {"chatter", {{m.platform, m.chatter}}}});
        sendJson(res, records);
    });

    server.Get("/api/user", [&store](const httplib::Request &req, httplib::Response &res) {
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

    server.Post("/api/miboexe/chat", [&store, now, postLock](const httplib::Request &req, httplib::Response &res) {
        std::string id = req.get_param_value("id");
        std::optional<Account> a = id.empty() || id.size() > 512 ? std::nullopt : store.accountForLogin(sha256Hex(id));
        if (!a) return sendError(res, 403, "this login is not tied to an account");
        if (a->blocked) return sendError(res, 403, "this account may not post");
        std::string content = req.get_param_value("content");
        if (trim(content).empty()) return sendError(res, 400, "an empty message");
        if (!validUtf8(content)) return sendError(res, 400, "the message is not UTF-8 text");
        if (codePoints(content) > MAX_POST_CODE_POINTS) return sendError(res, 413, "at most 500 characters");
        std::lock_guard<std::mutex> lock(*postLock);
        int64_t t = now();
        if (store.lastPostOf(a->id) >= t) return sendError(res, 429, "one message a second");
        std::string message = store.addMessage({"", a->platform, a->chatter, content}, a->id, t);
        res.set_content(message, "text/plain; charset=utf-8");
    });

    // The web chat page: the newest messages, refreshed by a small script that reads the same
    // chat reply as the companions (and sets text, never markup), and a form to post.
    server.Get("/chat", [&store, settings, now](const httplib::Request &req, httplib::Response &res) {
        std::optional<Account> me = store.browserAccount(sha256Hex(cookieValue(req, "mibo_session")), now());
        std::string csrf = randomToken();
        res.set_header("Set-Cookie", "mibo_csrf=" + csrf + "; Path=/chat; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        std::string list;
        for (const ChatMessage &m : store.newestMessages(CHAT_PAGE_LINES))
            list = "<li><b>" + htmlEscape(displayName(store, m)) + ":</b> " + htmlEscape(m.text) + "</li>" + list;
        std::string form = "<form method=\"post\" action=\"/chat\"><input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">";
        if (me)
            form += "<p>Posting as <b>" + htmlEscape(me->name) + "</b></p>";
        else if (settings.guests)
            form += "<p><label>Your name <input name=\"name\" maxlength=\"40\" required></label></p>";
        else
            form = "<p>Log in from your companion to post here.</p>";
        if (me || settings.guests)
            form += "<p><input name=\"text\" maxlength=\"500\" required autofocus size=\"40\"> "
                    "<button type=\"submit\">Send</button></p></form>";
        res.set_content(
            page("mibo chat", "<h1>mibo chat</h1>" + form + "<ul id=\"chat\">" + list + "</ul>"
                              "<script>setInterval(async()=>{try{const r=await fetch('/chat/lines');if(!r.ok)return;"
                              "const lines=await r.json();const ul=document.getElementById('chat');ul.textContent='';"
                              "for(const l of lines.reverse()){const li=document.createElement('li');const b=document.createElement('b');"
                              "b.textContent=l.name+':';li.append(b,' '+l.text);ul.append(li);}}catch(e){}},3000);</script>"),
            "text/html; charset=utf-8");
    });

    server.Get("/chat/lines", [&store](const httplib::Request &, httplib::Response &res) {
        json lines = json::array();
        for (const ChatMessage &m : store.newestMessages(CHAT_PAGE_LINES))
            lines.push_back({{"name", displayName(store, m)}, {"text", m.text}});
        sendJson(res, lines);
    });

    server.Post("/chat", [&store, settings, now, postLock, guestPosts](const httplib::Request &req, httplib::Response &res) {
        std::string csrf = req.get_param_value("csrf");
        if (csrf.empty() || csrf != cookieValue(req, "mibo_csrf")) return sendError(res, 403, "this form has expired");
        std::string text = req.get_param_value("text");
        if (trim(text).empty()) return sendError(res, 400, "an empty message");
        if (!validUtf8(text)) return sendError(res, 400, "the message is not UTF-8 text");
        if (codePoints(text) > MAX_POST_CODE_POINTS) return sendError(res, 413, "at most 500 characters");
        std::optional<Account> me = store.browserAccount(sha256Hex(cookieValue(req, "mibo_session")), now());
        std::lock_guard<std::mutex> lock(*postLock);
        int64_t t = now();
        if (me) {
            if (me->blocked) return sendError(res, 403, "this account may not post");
            if (store.lastPostOf(me->id) >= t) return sendError(res, 429, "one message a second");
            store.addMessage({"", me->platform, me->chatter, text}, me->id, t);
        } else {
            if (!settings.guests) return sendError(res, 403, "guests cannot post here");
            std::string name = trim(req.get_param_value("name"));
            if (name.empty() || codePoints(name) > MAX_NAME_CODE_POINTS || !validUtf8(name))
                return sendError(res, 400, "a name of 1 to 40 characters");
            if (!guestPosts->allow(req.remote_addr, t)) return sendError(res, 429, "one message a second");
            store.addMessage({"", "dunmere", name, text}, std::nullopt, t);
        }
        res.status = 303;
        res.set_header("Location", "/chat");
    });

    server.Get("/api/kessacircle", [&store](const httplib::Request &, httplib::Response &res) {
        sendJson(res, store.liveChannels());
    });

    server.Get("/data/blog.xml", [settings](const httplib::Request &, httplib::Response &res) {
        std::ifstream file(settings.blogFile, std::ios::binary);
        if (settings.blogFile.empty() || !file) return sendError(res, 404, "no blog");
        std::ostringstream body;
        body << file.rdbuf();
        res.set_content(body.str(), "application/rss+xml");
    });
}
