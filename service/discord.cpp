/*
 * Keeps one Discord gateway connection alive on a bridge thread and stores plain human messages
 * from the watched channels. follow loops over connectOnce, which checks the wss address, sets up
 * TLS with host or IP verification, then resolves, connects and does both handshakes, each within
 * ten seconds, before handing the socket to talk. talk drives one io_context: it reads frames,
 * answers HELLO with an identify or a resume, keeps the heartbeat, sends queued frames within a
 * per-minute budget and turns each ending into an Ending. The session id, resume address and
 * sequence outlive each connection so a drop can resume; an Identify ending clears them, and a
 * Stop ending ends the thread.
 */
#include "discord.h"

#include <functional>
#include <optional>
#include <set>

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "log.h"
#include "metrics.h"
#include "text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using boost::system::error_code;

// Accepts one to twenty ASCII digits and nothing else: an empty id, a sign, a space or a letter
// fails, so "0012" passes but "-1" and "12a" do not.
bool validSnowflake(const std::string &id) {
    if (id.empty() || id.size() > 20) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

// Drops sends at least 60 s old from the front, which stays the oldest because spend only appends,
// then allows one more while fewer than PER_MINUTE remain; sends at 0 s and 30 s both still count
// at 59 s, and the first leaves at 60 s.
bool GatewaySendBudget::allows(Clock::time_point now) {
    while (!sent.empty() && now - sent.front() >= std::chrono::seconds(60)) sent.pop_front();
    return sent.size() < PER_MINUTE;
}

// Only records the send; allows never counts one itself, so each write that allows lets through
// must be followed by spend, as talk does.
void GatewaySendBudget::spend(Clock::time_point now) { sent.push_back(now); }

namespace {

using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// GUILDS, GUILD_MESSAGES and MESSAGE_CONTENT: without the last, messages arrive with no text.
constexpr int INTENTS = 1 << 0 | 1 << 9 | 1 << 15;

// Finds key only in an object; a missing key, a non-object or a discarded parse all give one
// shared null json, so chained lookups such as at(at(d, "author"), "bot") never throw.
const json &at(const json &object, const char *key) {
    static const json NOTHING;
    auto it = object.is_object() ? object.find(key) : object.end();
    return it == object.end() ? NOTHING : *it;
}

// Divides a random 32-bit value by 2^32, so the share lies in [0, 1): 0 gives 0 and the largest
// value stays just below 1.
double randomShare() {
    uint32_t r = 0;
    getrandom(&r, sizeof r, 0);
    return r / 4294967296.0;
}

struct Address {
    std::string host, port, target;
};

// "wss://HOST[:PORT][/PATH][?QUERY]"; nullopt for anything else.
std::optional<Address> parseAddress(const std::string &url) {
    // The target is everything from the first / or ?, or "/" when neither appears, and the port is
    // 443 unless one is named.
    if (url.rfind("wss://", 0) != 0) return std::nullopt;
    std::string rest = url.substr(6);
    size_t end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    Address a{"", "443", end == std::string::npos ? "/" : rest.substr(end)};
    if (a.target[0] == '?') a.target = "/" + a.target;
    size_t colon = authority.rfind(':');
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            a.port = authority.substr(close + 2);
        }
    } else if (colon != std::string::npos) {
        a.host = authority.substr(0, colon);
        a.port = authority.substr(colon + 1);
    } else {
        a.host = authority;
    }
    if (a.host.empty() || a.port.empty() || a.port.size() > 5) return std::nullopt;
    for (char c : a.port)
        if (c < '0' || c > '9') return std::nullopt;
    return a;
}

// The gateway names where to resume without the version and encoding, which every
// connection must ask for again: they are taken from the configured address.
std::string withQueryOf(const std::string &url, const std::string &configured) {
    size_t query = configured.find('?');
    if (url.find('?') != std::string::npos || query == std::string::npos) return url;
    bool hasPath = url.find('/', 6) != std::string::npos;
    return url + (hasPath ? "" : "/") + configured.substr(query);
}

// Once constructed it runs follow on a thread of its own; its destructor stops and joins that
// thread first, before the store reference and settings the thread reads are gone.
class DiscordBridge : public Bridge {
public:
    DiscordBridge(Store &store, const DiscordSettings &settings)
        : store(store), settings(settings), watched(settings.channels.begin(), settings.channels.end()) {
        run([this] { follow(); });
    }
    ~DiscordBridge() override { stopAll(); }

private:
    Store &store;
    DiscordSettings settings;
    // The channel ids from the settings as a set, so keep tests each message's channel with one
    // lookup.
    std::set<std::string> watched;
    // What a resume after a drop needs; a session id is empty until READY.
    std::string sessionId, resumeUrl;
    // The s of the last dispatch (op 0) that carried one; empty until then and after an Identify
    // ending, and a resume needs it.
    std::optional<int64_t> sequence;

    // Resume connects again keeping any session, Identify forgets the session so the next
    // connection identifies afresh, and Stop ends the bridge's thread for good.
    enum class Next { Resume, Identify, Stop };
    struct Ending {
        Next next;
        std::string why;
        double wait = 0;       // at least this long before the next connection
        bool failure = true;   // counts towards the growing pause
    };

    // failures counts failing endings in a row; dispatch resets it through the reference on READY
    // or RESUMED, so only connections that never got that far make the pause grow.
    void follow() {
        int failures = 0;
        while (!stopping) {
            Ending end = connectOnce(failures);
            // A shutdown ends connectOnce with a stopping reason; breaking here keeps it from
            // being logged as a failure.
            if (stopping) break;
            if (end.next == Next::Stop) {
                logLine(LogLevel::Error, "Discord: " + end.why + "; the Discord bridge stops");
                return;
            }
            if (end.next == Next::Identify) {
                sessionId.clear();
                resumeUrl.clear();
                sequence.reset();
            }
            double wait = end.wait;
            // A deliberate ending waits only its own wait; a failure waits at least backOff of the
            // new count, so the third failure in a row waits 4 s and the seventh 60 s.
            if (end.failure) wait = std::max(wait, backOff(++failures));
            logLine(LogLevel::Warn, "Discord: " + end.why + "; connecting again in " + std::to_string((int)wait) + " s");
            // pause returns early when the bridge stops, and the loop condition then ends the
            // thread.
            pause(wait);
        }
    }

    // Runs the connection's work until `done`; past the deadline, or when the bridge stops,
    // `cut` ends whatever waits at once.
    bool runUntil(net::io_context &io, const std::function<void()> &cut, const bool &done, Clock::time_point deadline) {
        // Wakes at least every 100 ms to check stopping and the deadline, and calls cut only once;
        // it then keeps running until the cut operation's handler, finishing with an error, sets
        // done. Returns false whenever cut was called.
        bool wasCut = false;
        while (!done) {
            if (!wasCut && (stopping || Clock::now() > deadline)) {
                cut();
                wasCut = true;
            }
            io.run_one_for(std::chrono::milliseconds(100));
            // run_one_for leaves the context stopped once it runs out of work; restart lets the
            // next call run handlers again.
            if (io.stopped()) io.restart();
        }
        return !wasCut;
    }

    // Connects, talks until the connection ends, and says why it did and what comes next.
    Ending connectOnce(int &failures) {
        // Resuming needs both a session id from READY and a sequence; otherwise the connection
        // identifies.
        bool resuming = !sessionId.empty() && sequence;
        std::string url = resuming && !resumeUrl.empty() ? resumeUrl : settings.gatewayUrl;
        std::optional<Address> address = parseAddress(url);
        if (!address) {
            // A bad configured address can never work, so the bridge stops; a bad resume address
            // is dropped, and the next try, not counted as a failure, uses the configured one
            // while still resuming the session.
            if (url == settings.gatewayUrl) return {Next::Stop, "the gateway address is not a wss:// address"};
            resumeUrl.clear();
            return {Next::Resume, "the gateway named a place to resume that is not a wss:// address", 0, false};
        }

        net::io_context io;
        net::ssl::context tls(net::ssl::context::tls_client);
        tls.set_default_verify_paths();
        if (!settings.caFile.empty()) {
            error_code e;
            tls.load_verify_file(settings.caFile, e);
            // An unreadable CA file ends this try as a failure, so it is retried after the growing
            // pause.
            if (e) return {Next::Resume, "cannot read the certificates in " + settings.caFile};
        }
        tls.set_verify_mode(net::ssl::verify_peer);
        Socket ws(io, tls);
        SSL *ssl = ws.next_layer().native_handle();
        // The certificate must name the host we asked for (or its address, for a literal one).
        in6_addr literal6;
        in_addr literal4;
        // A literal IPv4 or IPv6 host is checked against the certificate's IP addresses; a name is
        // sent as SNI and checked against its DNS names.
        if (inet_pton(AF_INET, address->host.c_str(), &literal4) == 1 ||
            inet_pton(AF_INET6, address->host.c_str(), &literal6) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address->host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, address->host.c_str());
            SSL_set1_host(ssl, address->host.c_str());
        }

        bool done = false;
        error_code error;
        net::ip::tcp::resolver resolver(io);
        // Cancelling the lookup and closing the socket makes a pending resolve, connect or
        // handshake complete with an error, so its handler sets done and runUntil can return.
        auto cut = [&] {
            error_code ignored;
            resolver.cancel();  // a name server that never answers
            beast::get_lowest_layer(ws).socket().close(ignored);
        };
        // Waits up to ten seconds for the one operation started just before, then clears done for
        // the next; a stop is reported first, then a timeout, then the handler's error.
        auto step = [&](const char *what) -> std::optional<Ending> {
            bool inTime = runUntil(io, cut, done, Clock::now() + std::chrono::seconds(10));
            done = false;
            if (stopping) return Ending{Next::Resume, "stopping"};
            if (!inTime) return Ending{Next::Resume, std::string(what) + " took too long"};
            if (error) return Ending{Next::Resume, std::string(what) + " failed: " + error.message()};
            return std::nullopt;
        };
        net::ip::tcp::resolver::results_type found;
        resolver.async_resolve(address->host, address->port, [&](error_code e, net::ip::tcp::resolver::results_type r) {
            error = e, found = r, done = true;
        });
        if (auto end = step("finding the gateway")) return *end;
        beast::get_lowest_layer(ws).async_connect(found, [&](error_code e, const net::ip::tcp::endpoint &) {
            error = e, done = true;
        });
        if (auto end = step("connecting to the gateway")) return *end;
        ws.next_layer().async_handshake(net::ssl::stream_base::client, [&](error_code e) { error = e, done = true; });
        if (auto end = step("the TLS handshake")) {
            // When the handshake failed over the certificate, the verify result names why, in
            // place of the bare TLS error.
            long verified = SSL_get_verify_result(ssl);
            if (verified != X509_V_OK) end->why = std::string("the gateway's certificate: ") + X509_verify_cert_error_string(verified);
            return *end;
        }
        // The Host header brackets an IPv6 literal and names the port only when it is not 443, as
        // in [::1]:8443.
        std::string host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
        if (address->port != "443") host += ":" + address->port;
        ws.async_handshake(host, address->target, [&](error_code e) { error = e, done = true; });
        if (auto end = step("the WebSocket handshake")) return *end;
        ws.text(true);
        ws.read_message_max(4 * 1024 * 1024);  // a READY for a bot in many servers is large

        return talk(io, ws, resuming, failures);
    }

    // Every handler runs only inside run_one_for on this thread, so the locals they set need no
    // lock. At most one read and one write are outstanding at a time, as a Beast WebSocket stream
    // allows, and both end before this function returns.
    Ending talk(net::io_context &io, Socket &ws, bool resuming, int &failures) {
        beast::flat_buffer buffer;
        bool readDone = false, writing = false;
        error_code readError, writeError;
        std::deque<std::string> outbox;  // references stay valid while later frames queue up
        GatewaySendBudget budget;
        auto read = [&] {
            readDone = false;
            ws.async_read(buffer, [&](error_code e, size_t) { readError = e, readDone = true; });
        };
        auto send = [&](const json &frame) { outbox.push_back(frame.dump()); };
        // Carries the last sequence, or null before any dispatch has arrived.
        auto heartbeat = [&] { send({{"op", 1}, {"d", sequence ? json(*sequence) : json()}}); };

        double interval = 0;  // seconds; 0 until HELLO
        // helloBy gives the gateway 20 s after the handshake to say HELLO.
        Clock::time_point nextBeat, helloBy = Clock::now() + std::chrono::seconds(20);
        // Set by each timed beat and cleared by op 11; a beat sent on op 1 changes neither this
        // nor the schedule.
        bool awaitingAck = false;
        auto loop = [&]() -> Ending {
            read();
            while (!stopping) {
                io.run_one_for(std::chrono::milliseconds(50));
                if (io.stopped()) io.restart();
                if (writeError) return {Next::Resume, "the gateway cannot be written to: " + writeError.message()};
                if (readDone) {
                    if (readError == websocket::error::closed) return closed(ws.reason());
                    if (readError) return {Next::Resume, "the connection dropped: " + readError.message()};
                    // Parsed without exceptions: text that is not JSON becomes a discarded value,
                    // at gives null for every key, op becomes -1 and the frame is ignored.
                    json m = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                    // Empties the buffer so the next read holds only the next message.
                    buffer.consume(buffer.size());
                    const json &d = at(m, "d");
                    int op = at(m, "op").is_number_integer() ? at(m, "op").get<int>() : -1;
                    // Only dispatches carry the sequence that resumes and heartbeats report.
                    if (op == 0 && at(m, "s").is_number_integer()) sequence = at(m, "s").get<int64_t>();
                    switch (op) {
                    case 10: {  // HELLO
                        const json &ms = at(d, "heartbeat_interval");
                        // The gateway gives milliseconds: 41250 becomes 41.25 s.
                        interval = ms.is_number() ? ms.get<double>() / 1000 : 0;
                        if (interval <= 0) return {Next::Resume, "the gateway's hello named no heartbeat interval"};
                        // The first beat waits a share of the interval, the configured jitter when
                        // it is 0 or more, else a random one; with share 0.25 and 41.25 s it goes
                        // after about 10.3 s.
                        double share = settings.heartbeatJitter >= 0 ? settings.heartbeatJitter : randomShare();
                        nextBeat = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * share));
                        // resuming was only true with a sequence, so *sequence is set here.
                        if (resuming)
                            send({{"op", 6}, {"d", {{"token", settings.token}, {"session_id", sessionId}, {"seq", *sequence}}}});
                        else
                            send({{"op", 2},
                                  {"d", {{"token", settings.token},
                                         {"intents", INTENTS},
                                         {"properties", {{"os", "linux"}, {"browser", "mibo-service"}, {"device", "mibo-service"}}}}}});
                        break;
                    }
                    case 11: awaitingAck = false; break;
                    case 1: heartbeat(); break;  // the gateway asks for one now
                    // Reconnect and invalid-session endings are the gateway's doing, so they are
                    // not failures and do not grow the pause.
                    case 7: return {Next::Resume, "the gateway asked to reconnect", 0, false};
                    case 9:
                        // d true means the session may be resumed; anything else, a missing d
                        // included, ends it.
                        if (d.is_boolean() && d.get<bool>()) return {Next::Resume, "the gateway ended the session but lets it resume", 0, false};
                        // The gateway asks for a pause of one to five seconds before identifying again.
                        return {Next::Identify, "the gateway ended the session", 1 + 4 * randomShare(), false};
                    // textMember reads the event name from t; dispatch may reset follow's failure
                    // count.
                    case 0: dispatch(textMember(m, "t"), d, failures); break;
                    default: break;
                    }
                    read();
                }
                Clock::time_point now = Clock::now();
                // No HELLO within 20 s of the handshake ends the connection.
                if (interval == 0 && now > helloBy) return {Next::Resume, "the gateway said no hello"};
                // The first timed beat comes at nextBeat, each later one a full interval after the
                // last, and only if op 11 answered the one before.
                if (interval > 0 && now >= nextBeat) {
                    // No answer to the last beat: the connection is a zombie, whatever TCP thinks.
                    if (awaitingAck) return {Next::Resume, "the gateway did not answer a heartbeat"};
                    heartbeat();
                    awaitingAck = true;
                    nextBeat = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
                }
                // One write at a time, and only while the last minute's budget allows; a frame
                // held back stays in the outbox and is tried again on the next pass, at most about
                // 50 ms later.
                if (!writing && !outbox.empty() && budget.allows(now)) {
                    budget.spend(now);
                    writing = true;
                    // The handler pops the frame only after the write ends, so the buffer handed
                    // to async_write stays valid while it runs.
                    ws.async_write(net::buffer(outbox.front()), [&](error_code e, size_t) {
                        writing = false;
                        outbox.pop_front();
                        if (e) writeError = e;
                    });
                }
            }
            return {Next::Resume, "stopping"};
        };
        Ending end = loop();

        if (!stopping) {
            // A drop, not a close: a closing handshake with 1000 would end the session we resume.
            error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        } else {
            // Going away for good: say so, so the bot leaves the member list at once.
            bool closed = false;
            // Waits at most a second for the close frame to go out, then closes the socket anyway.
            ws.async_close(websocket::close_code::normal, [&](error_code) { closed = true; });
            Clock::time_point until = Clock::now() + std::chrono::seconds(1);
            while (!closed && Clock::now() < until) {
                io.run_one_for(std::chrono::milliseconds(100));
                if (io.stopped()) io.restart();
            }
            error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        }
        // The handlers still waiting use this function's variables: they run out here, on
        // the closed socket, before those go.
        Clock::time_point until = Clock::now() + std::chrono::seconds(2);
        // A read is pending unless the loop ended on one's result, since each completed read
        // starts another; closing the socket makes it and any write finish with an error within
        // this wait.
        while ((!readDone || writing) && Clock::now() < until) {
            io.run_one_for(std::chrono::milliseconds(100));
            if (io.stopped()) io.restart();
        }
        return end;
    }

    // Codes that connecting again cannot cure stop the bridge; 4007 and 4009 need a new session;
    // 4008 and every other code resume and count as failures.
    Ending closed(const websocket::close_reason &reason) {
        std::string code = std::to_string(reason.code);
        switch (reason.code) {
        case 4004: return {Next::Stop, "the gateway refused the bot's token (" + code + ")"};
        case 4010:
        case 4011: return {Next::Stop, "the gateway wants the bot sharded (" + code + ")"};
        case 4012: return {Next::Stop, "the gateway does not speak this version (" + code + ")"};
        case 4013:
        case 4014:
            return {Next::Stop, "the bot may not have the intents it asks for: enable the Message Content intent "
                                "in Discord's developer portal (" + code + ")"};
        case 4007:
        case 4009: return {Next::Identify, "the gateway cannot resume the session (" + code + ")"};
        case 4008: return {Next::Resume, "the gateway says the bot sent too much (" + code + ")"};
        default: return {Next::Resume, "the gateway closed the connection (" + code + ")"};
        }
    }

    // READY stores what a resume needs and RESUMED confirms one; both reset follow's failure count
    // through the reference, so the next drop waits only 1 s.
    void dispatch(const std::string &type, const json &d, int &failures) {
        if (type == "READY") {
            sessionId = textMember(d, "session_id");
            resumeUrl = textMember(d, "resume_gateway_url");
            // The resume address gets the configured query, since each connection must ask again
            // for the version and encoding.
            if (!resumeUrl.empty()) resumeUrl = withQueryOf(resumeUrl, settings.gatewayUrl);
            failures = 0;
            logLine(LogLevel::Info, "Discord: reading " + std::to_string(watched.size()) + " channel(s)");
        } else if (type == "RESUMED") {
            failures = 0;
            logLine(LogLevel::Info, "Discord: resumed the session");
        } else if (type == "MESSAGE_CREATE") {
            keep(d);
        }
    }

    // Stores a message only from a watched channel, by a non-bot, of type 0 or 19, with valid ids
    // and postable text; anything else returns quietly.
    void keep(const json &d) {
        if (!watched.count(textMember(d, "channel_id"))) return;
        const json &author = at(d, "author");
        // Bots, the service's own among them, speak for nobody in the chat.
        if (at(author, "bot").is_boolean() && at(author, "bot").get<bool>()) return;
        // A pin, a join or a boost is a notice of Discord's, not somebody's line: only plain
        // messages and replies are.
        const json &type = at(d, "type");
        // A message with no numeric type passes this test.
        if (type.is_number_integer() && type.get<int>() != 0 && type.get<int>() != 19) return;
        std::string id = textMember(d, "id"), user = textMember(author, "id"), text = textMember(d, "content");
        if (!validSnowflake(id) || !validSnowflake(user) || !postableText(text)) return;
        std::string name;
        // The server nickname is tried first, then the global name, then the username; the first
        // that is valid after normalising wins, and when none is, the line is still stored without
        // a name.
        for (const std::string &candidate : {textMember(at(d, "member"), "nick"), textMember(author, "global_name"),
                                             textMember(author, "username")}) {
            name = normalisedName(candidate);
            if (!name.empty() && validName(name)) break;
            name.clear();
        }
        // A store error loses only this line; the connection keeps running.
        try {
            if (!name.empty()) store.rememberName("discord", user, name);
            // The line is keyed as discord:ID; the metric counts only when addBridged returns
            // true.
            if (store.addBridged({"", "discord", user, clipped(text, MAX_POST_CODE_POINTS)}, "discord:" + id, unixSeconds()))
                metrics::bridged("discord");
        } catch (const std::exception &e) {
            logLine(LogLevel::Error, std::string("Discord: a line was not stored: ") + e.what());
        }
    }
};

}  // namespace

// Returns nullptr when the settings are not configured, so no thread starts; otherwise the
// bridge's thread starts in its constructor.
std::unique_ptr<Bridge> startDiscordBridge(Store &store, const DiscordSettings &settings) {
    if (!settings.configured()) return nullptr;
    return std::make_unique<DiscordBridge>(store, settings);
}
