/*
 * Bridges Twitch into the service: chat lines read anonymously over IRC become stored posts, and a
 * poll of the streams API marks which channels are live. TwitchBridge hands both loops to run when
 * it is built. readChat opens an IrcConnection, joins every channel and passes each line through
 * parseIrcLine to keep, connecting again after a back-off. followLive keeps an application token
 * and polls on an interval. twitchAuthorizeUrl and twitchUserFromCode carry a person's login: the
 * first builds the link to Twitch, and the second trades the code that comes back for the user's
 * id and names.
 */
#include "twitch.h"

#include "metrics.h"

#include <chrono>
#include <set>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "log.h"
#include "text.h"

using nlohmann::json;

namespace {

// Parses without throwing: a body that is not JSON gives a discarded value, on which textMember
// and the is_object checks find nothing.
json parsedOrNull(const std::string &body) { return json::parse(body, nullptr, false); }

// An application's own token (client credentials), for the streams endpoint.
std::string applicationToken(const TwitchSettings &s, const std::atomic<bool> *cancel, std::string &why) {
    // Trades the client id and secret for a token; an empty return means no token, with the reason
    // left in why.
    HttpCall call;
    call.method = "POST";
    call.url = s.authUrl + "/token";
    call.headers = {"Content-Type: application/x-www-form-urlencoded"};
    call.body = formEncode({{"client_id", s.clientId}, {"client_secret", s.clientSecret}, {"grant_type", "client_credentials"}});
    call.caFile = s.caFile;
    call.cancel = cancel;
    HttpReply reply = httpCall(call);
    std::string token = textMember(parsedOrNull(reply.body), "access_token");
    if (reply.status == 200 && !token.empty()) return token;
    // A status of 0 means no HTTP answer arrived, so the transport error is reported instead of a
    // status.
    why = reply.status ? "Twitch refused the application's credentials (" + std::to_string(reply.status) + ")"
                       : "Twitch cannot be reached: " + reply.error;
    return "";
}

// --- the chat: IRC over TLS ------------------------------------------------------------------

class IrcConnection {
public:
    // Line means a full line was taken from the buffer, Idle means the one-second read timeout
    // passed with nothing new, and Closed means the link ended, failed or overran the buffer
    // limit.
    enum class Read { Line, Idle, Closed };

    // TLS is shut down and freed before the socket it uses is closed, and each part is released
    // only if open got that far.
    ~IrcConnection() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (context) SSL_CTX_free(context);
        if (fd >= 0) close(fd);
    }

    // address: "ircs://HOST:PORT" or "irc://HOST:PORT".
    bool open(const std::string &address, const std::string &caFile, const std::atomic<bool> &stop, std::string &why) {
        bool tls = address.rfind("ircs://", 0) == 0;
        if (!tls && address.rfind("irc://", 0) != 0) return fail(why, "the chat address must start with ircs:// or irc://");
        std::string rest = address.substr(tls ? 7 : 6);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return fail(why, "the chat address has no port");
        std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
            return fail(why, "cannot find " + host + ": " + gai_strerror(e));
        // Each resolved address is tried in turn until one connects; fd stays -1 when none does.
        for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            // The send timeout bounds connect() too; reads wake every second to see the stop flag.
            timeval send{10, 0}, receive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
            if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        if (fd < 0) return fail(why, "cannot connect to " + host + ":" + port);
        if (!tls) return true;

        // The context uses the default certificate locations plus caFile when one is given, and
        // SSL_VERIFY_PEER makes the handshake fail on a certificate that does not verify.
        context = SSL_CTX_new(TLS_client_method());
        if (!context) return fail(why, "cannot start TLS");
        SSL_CTX_set_default_verify_paths(context);
        if (!caFile.empty() && SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
            return fail(why, "cannot read the certificates in " + caFile);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(context);
        if (!ssl) return fail(why, "cannot start TLS");
        // The certificate must name the host we asked for (or its address, for a literal one).
        in6_addr literal;
        in_addr literal4;
        // A literal address is checked against the certificate's IP entries; a host name is sent
        // as SNI and must match the certificate's names.
        if (inet_pton(AF_INET, host.c_str(), &literal4) == 1 || inet_pton(AF_INET6, host.c_str(), &literal) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        }
        SSL_set_fd(ssl, fd);
        // waited counts WANT_READ retries, so the handshake gives up after ten of them or as soon
        // as stop is set.
        for (int waited = 0;; waited++) {
            int r = SSL_connect(ssl);
            if (r == 1) return true;
            // Each wait is the one-second read timeout: a server that never answers is left after ten.
            if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && waited < 10 && !stop) continue;
            // A failed certificate check is reported with its reason; any other failure gets the
            // general message.
            long verified = SSL_get_verify_result(ssl);
            return fail(why, verified != X509_V_OK ? std::string("the chat server's certificate: ") +
                                                         X509_verify_cert_error_string(verified)
                                                   : "the TLS handshake failed");
        }
    }

    // Adds the IRC line ending and loops because one write may take only part of the data.
    // MSG_NOSIGNAL makes a closed plain socket return an error here instead of raising SIGPIPE.
    bool send(const std::string &line) {
        std::string data = line + "\r\n";
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ssl ? SSL_write(ssl, data.data() + sent, (int)(data.size() - sent))
                            : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += (size_t)n;
        }
        return true;
    }

    // Hands out buffered lines first and reads more only when no newline is left. Bytes after the
    // last newline stay in buffer for the next call, and a returned line keeps any trailing
    // carriage return, which parseIrcLine strips.
    Read readLine(std::string &line) {
        while (true) {
            size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return Read::Line;
            }
            if (buffer.size() > 64 * 1024) return Read::Closed;  // no line is that long
            char chunk[4096];
            ssize_t n;
            if (ssl) {
                n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) {
                    int e = SSL_get_error(ssl, (int)n);
                    // With TLS, WANT_READ here is the receive timeout running out; on the plain
                    // socket the same timeout shows as EAGAIN or EWOULDBLOCK.
                    return e == SSL_ERROR_WANT_READ ? Read::Idle : Read::Closed;
                }
            } else {
                n = recv(fd, chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Idle;
                if (n <= 0) return Read::Closed;
            }
            buffer.append(chunk, (size_t)n);
        }
    }

private:
    // fd, context and ssl are set by open and freed only by the destructor, so each IrcConnection
    // object is used for a single connection attempt.
    int fd = -1;
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    // Bytes received but not yet returned as a complete line.
    std::string buffer;

    // Clears this thread's OpenSSL error queue so that a failure here leaves no stale errors for
    // later TLS calls.
    static bool fail(std::string &why, const std::string &text) {
        why = text;
        ERR_clear_error();
        return false;
    }
};

// Undoes IRCv3 tag escaping: "\:" becomes ";", "\s" a space, "\r" and "\n" the control characters,
// and any other escaped character stands for itself. A lone trailing backslash is dropped. For
// example, "a\sb\:c" gives "a b;c".
std::string unescapeTag(const std::string &value) {
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) break;
        switch (value[i]) {
        case ':': out += ';'; break;
        case 's': out += ' '; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        default: out += value[i];
        }
    }
    return out;
}

class TwitchBridge : public Bridge {
public:
    // Both loops start at construction and run until stopAll in the destructor; the live poll
    // starts only when settings.application() is true.
    TwitchBridge(Store &store, const TwitchSettings &settings) : store(store), settings(settings) {
        run([this] { readChat(); });
        if (settings.application()) run([this] { followLive(); });
    }
    ~TwitchBridge() override { stopAll(); }

private:
    Store &store;
    TwitchSettings settings;

    void readChat() {
        int failures = 0;
        std::string channels;
        // All channels are joined in one command: channels {"a","b"} give "#a,#b".
        for (const std::string &c : settings.channels) channels += (channels.empty() ? "#" : ",#") + c;
        while (!stopping) {
            std::string why;
            IrcConnection irc;
            if (irc.open(settings.chatAddress, settings.caFile, stopping, why)) {
                unsigned int nick = 0;
                // The random number is folded into 10000 to 99999 for the nick: 123456 gives 10000
                // + 33456, so "justinfan43456".
                getrandom(&nick, sizeof nick, 0);
                // The tags capability brings the user-id, id and display-name tags that keep
                // relies on.
                irc.send("CAP REQ :twitch.tv/tags twitch.tv/commands");
                irc.send("NICK justinfan" + std::to_string(10000 + nick % 90000));  // anonymous, read-only
                irc.send("JOIN " + channels);
                why = readUntilBroken(irc, failures);
            }
            if (stopping) break;
            // failures grows with each ended connection and is reset by readUntilBroken once the
            // server welcomes the client, so back-off grows only across attempts that never got
            // in.
            failures++;
            double wait = backOff(failures);
            logLine(LogLevel::Warn, "Twitch chat: " + why + "; connecting again in " + std::to_string((int)wait) + " s");
            pause(wait);
        }
    }

    // Reads and stores chat lines; returns why the connection ended.
    std::string readUntilBroken(IrcConnection &irc, int &failures) {
        // heard is the time of the last line of any kind; only Idle reads are checked against it,
        // so the six minutes are counted across read timeouts.
        auto heard = std::chrono::steady_clock::now();
        bool welcomed = false;
        std::string line;
        while (!stopping) {
            IrcConnection::Read r = irc.readLine(line);
            if (r == IrcConnection::Read::Closed) return "the chat server closed the connection";
            auto now = std::chrono::steady_clock::now();
            if (r == IrcConnection::Read::Idle) {
                // The server pings every five minutes or so: silence beyond that is a dead link.
                if (now - heard > std::chrono::minutes(6)) return "no word from the chat server for six minutes";
                continue;
            }
            heard = now;
            std::optional<IrcMessage> m = parseIrcLine(line);
            if (!m) continue;
            if (m->command == "PING") {
                // Echoes the PING's last parameter back in the PONG.
                if (!irc.send("PONG :" + (m->params.empty() ? std::string() : m->params.back())))
                    return "the chat server cannot be written to";
            } else if (m->command == "001") {
                // welcomed marks the 001 reply: a NOTICE before it ends the connection as a
                // refusal, while later NOTICEs are ignored.
                welcomed = true;
                failures = 0;
                logLine(LogLevel::Info, "Twitch chat: reading " + std::to_string(settings.channels.size()) + " channel(s)");
            } else if (m->command == "RECONNECT") {
                return "the chat server asked to reconnect";
            } else if (m->command == "NOTICE" && !welcomed) {
                return "the chat server refused: " + (m->params.empty() ? std::string() : m->params.back());
            } else if (m->command == "PRIVMSG") {
                keep(*m);
            }
        }
        return "stopping";
    }

    // Turns a PRIVMSG into a bridged post. It needs the user-id and id tags, at least a channel
    // and a text parameter, and text that passes postableText. The message id is passed to
    // addBridged as "twitch:<id>".
    void keep(const IrcMessage &m) {
        auto tag = [&](const char *name) {
            auto it = m.tags.find(name);
            return it == m.tags.end() ? std::string() : it->second;
        };
        std::string user = tag("user-id"), id = tag("id");
        if (user.empty() || id.empty() || m.params.size() < 2) return;
        std::string text = m.params.back();
        // "/me waves" arrives as a CTCP ACTION.
        if (text.rfind("\x01" "ACTION ", 0) == 0) {
            // Strips "\x01ACTION " (eight bytes) and the closing \x01, so "\x01ACTION waves\x01"
            // leaves "waves".
            text = text.substr(8);
            if (!text.empty() && text.back() == '\x01') text.pop_back();
        }
        if (!postableText(text)) return;
        // The display-name tag is put in NFC; when it is empty, the login before '!' in the prefix
        // "login!user@host" is used.
        std::string name = normalisedName(tag("display-name"));
        if (name.empty()) name = m.prefix.substr(0, m.prefix.find('!'));  // a login: ASCII
        try {
            // A name that fails validName is not remembered, but the line is still stored under
            // the user id, with its text cut to MAX_POST_CODE_POINTS.
            if (validName(name)) store.rememberName("twitch", user, name);
            if (store.addBridged({"", "twitch", user, clipped(text, MAX_POST_CODE_POINTS)}, "twitch:" + id, unixSeconds()))
                metrics::bridged("twitch");
        } catch (const std::exception &e) {
            // A store failure loses only this line; reading carries on.
            logLine(LogLevel::Error, std::string("Twitch chat: a line was not stored: ") + e.what());
        }
    }

    // token is kept across rounds and fetched again only when empty. live holds the channels seen
    // live in the last good round, so only changes are logged.
    void followLive() {
        std::string token;
        int failures = 0;
        std::set<std::string> live;
        while (!stopping) {
            std::string why;
            if (token.empty()) token = applicationToken(settings, &stopping, why);
            if (!token.empty()) {
                std::vector<std::pair<std::string, std::string>> query;
                // One user_login pair per channel, all sent in a single request.
                for (const std::string &c : settings.channels) query.push_back({"user_login", c});
                HttpCall call;
                call.url = settings.apiUrl + "/streams?" + formEncode(query);
                call.headers = {"Client-Id: " + settings.clientId, "Authorization: Bearer " + token};
                call.caFile = settings.caFile;
                call.cancel = &stopping;
                HttpReply reply = httpCall(call);
                json streams = parsedOrNull(reply.body);
                if (reply.status == 401) {
                    token.clear();  // expired: a new one next time
                    why = "the application's token was refused";
                } else if (reply.status != 200 || !streams.is_object() || !streams["data"].is_array()) {
                    why = reply.status ? "the streams request answered " + std::to_string(reply.status)
                                       : "Twitch cannot be reached: " + reply.error;
                } else {
                    std::set<std::string> now;
                    for (const json &s : streams["data"])
                        if (textMember(s, "type") == "live") now.insert(textMember(s, "user_login"));
                    try {
                        for (const std::string &c : settings.channels) {
                            bool on = now.count(c) > 0;
                            // setLive is called for every configured channel each round, not only
                            // for those that changed.
                            store.setLive(c, on);
                            if (on != (live.count(c) > 0)) logLine(LogLevel::Info, c + (on ? " is live" : " is no longer live"));
                        }
                        // live is replaced only after every setLive succeeded, so after a store
                        // failure the next round sees the same changes again.
                        live = now;
                        failures = 0;
                    } catch (const std::exception &e) {
                        why = std::string("the live list was not stored: ") + e.what();
                    }
                }
            }
            if (stopping) break;
            // An empty why means the poll succeeded, so the full interval is waited. Otherwise the
            // wait is the back-off capped at the interval: a back-off of 60 s with a 30 s interval
            // waits 30 s.
            if (why.empty()) {
                pause(settings.livePollSeconds);
            } else {
                failures++;
                double wait = std::min(backOff(failures), settings.livePollSeconds);
                logLine(LogLevel::Warn, "Twitch streams: " + why + "; trying again in " + std::to_string((int)wait) + " s");
                pause(wait);
            }
        }
    }
};

}  // namespace

// scope is empty, so only the person's identity is asked for; Twitch sends state back to the
// redirect URL unchanged.
std::string twitchAuthorizeUrl(const TwitchSettings &s, const std::string &state) {
    // force_verify: Twitch asks every time, even for an application the person approved before,
    // so that a login never goes through without them seeing whose account it is.
    return s.authUrl + "/authorize?" +
           formEncode({{"response_type", "code"}, {"client_id", s.clientId}, {"redirect_uri", s.redirectUrl},
                       {"scope", ""}, {"state", state}, {"force_verify", "true"}});
}

// Runs the OAuth code exchange, then uses that user token on the users endpoint to get the
// person's id, login and display name. Any failure fills why and returns nullopt.
std::optional<TwitchUser> twitchUserFromCode(const TwitchSettings &s, const std::string &code, std::string &why) {
    HttpCall exchange;
    exchange.method = "POST";
    exchange.url = s.authUrl + "/token";
    exchange.headers = {"Content-Type: application/x-www-form-urlencoded"};
    // The redirect_uri sent here is the same value twitchAuthorizeUrl put in the authorize link.
    exchange.body = formEncode({{"client_id", s.clientId}, {"client_secret", s.clientSecret}, {"code", code},
                                {"grant_type", "authorization_code"}, {"redirect_uri", s.redirectUrl}});
    exchange.caFile = s.caFile;
    HttpReply tokenReply = httpCall(exchange);
    std::string token = textMember(parsedOrNull(tokenReply.body), "access_token");
    if (tokenReply.status != 200 || token.empty()) {
        why = tokenReply.status ? "Twitch did not accept the login (" + std::to_string(tokenReply.status) + ")"
                                : "Twitch cannot be reached: " + tokenReply.error;
        return std::nullopt;
    }
    HttpCall users;
    users.url = s.apiUrl + "/users";
    users.headers = {"Client-Id: " + s.clientId, "Authorization: Bearer " + token};
    users.caFile = s.caFile;
    HttpReply reply = httpCall(users);
    json data = parsedOrNull(reply.body);
    // An empty data array also counts as a failure, since element 0 is read next.
    if (reply.status != 200 || !data.is_object() || !data["data"].is_array() || data["data"].empty()) {
        why = reply.status ? "Twitch did not name the user (" + std::to_string(reply.status) + ")"
                           : "Twitch cannot be reached: " + reply.error;
        return std::nullopt;
    }
    const json &u = data["data"][0];
    TwitchUser user{textMember(u, "id"), textMember(u, "login"), normalisedName(textMember(u, "display_name"))};
    // A display name that fails validName falls back to the login; the user is refused only when
    // the id or the resulting name is empty.
    if (!validName(user.displayName)) user.displayName = user.login;
    if (user.id.empty() || user.displayName.empty()) {
        why = "Twitch did not name the user";
        return std::nullopt;
    }
    return user;
}

// Accepts 1 to 25 characters of lowercase letters, digits and underscore: "some_channel" passes,
// and "Some" fails on the capital.
bool validChannelName(const std::string &name) {
    if (name.empty() || name.size() > 25) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Splits a raw line into tags, prefix, command and parameters. For example, "@id=7;user-id=9
// :nick!nick@host PRIVMSG #chan :hi there" gives the tags id=7 and user-id=9, the prefix
// "nick!nick@host", the command PRIVMSG, and the params "#chan" and "hi there".
std::optional<IrcMessage> parseIrcLine(const std::string &raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    IrcMessage m;
    size_t at = 0;
    // word takes the text up to the next space and moves at past any run of spaces, or to the end
    // when none follow.
    auto word = [&]() {
        size_t end = line.find(' ', at);
        std::string w = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? line.size() : line.find_first_not_of(' ', end);
        if (at == std::string::npos) at = line.size();
        return w;
    };
    if (!line.empty() && line[0] == '@') {
        std::string tags = word().substr(1);
        // Using p <= size lets the pair after the final ';' be read. Empty pairs from ";;" are
        // skipped, and a key without '=' gets an empty value.
        for (size_t p = 0; p <= tags.size();) {
            size_t end = tags.find(';', p);
            if (end == std::string::npos) end = tags.size();
            std::string pair = tags.substr(p, end - p);
            size_t eq = pair.find('=');
            if (!pair.empty()) m.tags[pair.substr(0, eq)] = eq == std::string::npos ? "" : unescapeTag(pair.substr(eq + 1));
            p = end + 1;
        }
    }
    if (at < line.size() && line[at] == ':') {
        at++;
        m.prefix = word();
    }
    m.command = word();
    // A line with no command, such as an empty line or one holding only tags, yields no message.
    if (m.command.empty()) return std::nullopt;
    while (at < line.size()) {
        // A parameter starting with ':' is the trailing one and takes the rest of the line, spaces
        // included.
        if (line[at] == ':') {
            m.params.push_back(line.substr(at + 1));
            break;
        }
        m.params.push_back(word());
    }
    return m;
}

std::unique_ptr<Bridge> startTwitchBridge(Store &store, const TwitchSettings &settings) {
    // With no channels there is no bridge at all: the caller gets null and neither loop starts.
    if (settings.channels.empty()) return nullptr;
    return std::make_unique<TwitchBridge>(store, settings);
}
