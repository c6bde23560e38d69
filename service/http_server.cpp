/**********************************************************************************************
*   http_server: see http_server.h.
*
*   libmicrohttpd's own timeout is one of silence: a client that sends a byte now and then keeps
*   its connection forever. The deadline for a whole request is kept here instead: every
*   connection is in a table with the time its request must have arrived by, and a watcher
*   thread shuts down the socket of any connection past it (libmicrohttpd then sees the
*   connection end and closes it in its own thread). A connection leaves the table before its
*   socket is closed (libmicrohttpd says a connection is closed before closing the socket), and
*   the table's lock is held across each shutdown, so a socket number that has been reused by a
*   newer connection is never shut down in its place.
*
*   libmicrohttpd's own cap per address counts each address apart, and one IPv6 client holds a
*   whole /64 of them: connections are counted here by the key the rate limits use. The accept
*   policy turns a client at its cap away before anything is made for the connection; the count
*   itself is taken when libmicrohttpd reports the connection started, as only then is it sure
*   to report it closed too, and a connection another thread let in meanwhile past the cap is
*   shut down there.
**********************************************************************************************/
#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "log.h"
#include "metrics.h"
#include "rate_limit.h"

namespace {

using Clock = std::chrono::steady_clock;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


void addFields(const std::string &text, std::vector<std::pair<std::string, std::string>> &fields) {
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(at, end - at);
        size_t eq = pair.find('=');
        std::string key = percentDecoded(pair.substr(0, eq), true);
        if (!key.empty()) fields.emplace_back(key, eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1), true));
        at = end + 1;
    }
}

bool startsWithIgnoringCase(const std::string &text, const char *prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string addressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (!address) return "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in *)address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr &a6 = ((const sockaddr_in6 *)address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
}

void mhdLog(void *, const char *format, va_list arguments) {
    // Refused connections are logged here one by one: under a flood that is noise, so it stays
    // at debug.
    if (!logging(LogLevel::Debug)) return;
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    logLine(LogLevel::Debug, "http: " + line);
}

}  // namespace

std::string percentDecoded(const std::string &text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hexDigit(text[i + 1])) >= 0 &&
            (lo = hexDigit(text[i + 2])) >= 0) {
            out += (char)(hi * 16 + lo);
            i += 2;
        } else {
            out += plusIsSpace && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::string HttpRequest::header(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

std::string HttpRequest::param(const std::string &name) const {
    for (const auto &p : params)
        if (p.first == name) return p.second;
    return "";
}

bool HttpRequest::hasParam(const std::string &name) const {
    return std::any_of(params.begin(), params.end(), [&](const auto &p) { return p.first == name; });
}

struct HttpServer::State {
    explicit State(const HttpLimits &limits) : limits(limits), perClient(limits.maxConnectionsPerAddress) {}
    HttpLimits limits;
    ConnectionCap perClient;
    struct Route {
        HttpHandler handler;
        bool quick = false;
    };
    std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path)
    MHD_Daemon *daemon = nullptr;

    // One per TCP connection, from libmicrohttpd's "started" to its "closed".
    struct Connection {
        State *state;
        int fd;
        std::string target;  // of the request being received
        std::string body;
        bool headersSeen = false, tooLarge = false;
        std::string client;    // the address it came from
        bool counted = false;  // in perClient
        // A request a handler thread answers, while libmicrohttpd holds the connection aside.
        struct Answer {
            HttpRequest req;
            HttpResponse res;
            std::atomic<bool> ready{false};
        };
        std::unique_ptr<Answer> answer;
        bool lent = false;  // its request went to a handler thread and is not answered yet
    };

    // The handler threads and what waits for them.
    std::mutex jobLock;
    std::condition_variable jobWaiting;
    std::deque<std::pair<Connection *, MHD_Connection *>> jobs;
    bool jobsClosing = false;  // stopping: every handler runs where it is asked
    std::vector<std::thread> handlers;
    size_t unanswered = 0;  // lent requests whose answers have not gone out yet (under jobLock)
    std::condition_variable allAnswered;

    // Hands the request to a handler thread and sets the connection aside; false (the request
    // untouched) when the server is stopping.
    bool lend(Connection *c, MHD_Connection *connection, HttpRequest &req) {
        std::lock_guard<std::mutex> lock(jobLock);
        if (jobsClosing || handlers.empty()) return false;
        c->answer = std::make_unique<Connection::Answer>();
        c->answer->req = std::move(req);
        c->lent = true;
        unanswered++;
        MHD_suspend_connection(connection);
        jobs.emplace_back(c, connection);
        jobWaiting.notify_one();
        return true;
    }

    // A suspended connection is neither closed nor freed, so `c` lives until it is resumed here.
    void handle() {
        std::unique_lock<std::mutex> lock(jobLock);
        for (;;) {
            jobWaiting.wait(lock, [this] { return !jobs.empty() || jobsClosing; });
            if (jobs.empty()) return;  // closing, and nothing left
            auto [c, connection] = jobs.front();
            jobs.pop_front();
            lock.unlock();
            dispatch(c->answer->req, c->answer->res);
            c->answer->ready.store(true, std::memory_order_release);
            MHD_resume_connection(connection);
            lock.lock();
        }
    }

    // Each connection and the time its request must have arrived by (max: a request is being
    // answered, no deadline runs).
    std::mutex tableLock;
    std::unordered_map<Connection *, Clock::time_point> deadlines;

    std::thread watcher;
    std::mutex watcherLock;
    std::condition_variable watcherWake;
    bool stopping = false;

    struct Task {
        std::chrono::milliseconds period;
        std::function<void()> work;
        Clock::time_point due;
    };
    std::vector<Task> tasks;  // run by the watcher

    // Server-sent events. A stream with nothing to send is suspended (libmicrohttpd neither
    // polls nor times it out) until something is published to it.
    struct Stream {
        State *state;
        MHD_Connection *connection;
        std::string pending;
        bool suspended = false, ending = false;
    };
    std::string eventsPath;
    std::mutex streamLock;
    std::set<Stream *> streams;
    bool closing = false;  // stopping: no stream opens or waits any more
    Clock::time_point heartbeatDue;

    // Under streamLock: a suspended stream can be neither closed nor freed meanwhile, and only
    // this resumes it.
    void sendLocked(Stream *s, const std::string &text) {
        s->pending += text;
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
    }

    void sendToAll(const std::string &text) {
        std::lock_guard<std::mutex> lock(streamLock);
        for (Stream *s : streams) sendLocked(s, text);
    }

    static ssize_t readStream(void *cls, uint64_t, char *buffer, size_t max) {
        Stream *s = (Stream *)cls;
        std::lock_guard<std::mutex> lock(s->state->streamLock);
        if (!s->pending.empty()) {
            size_t n = std::min(max, s->pending.size());
            memcpy(buffer, s->pending.data(), n);
            s->pending.erase(0, n);
            return (ssize_t)n;
        }
        if (s->ending || s->state->closing) return MHD_CONTENT_READER_END_OF_STREAM;
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }

    static void freeStream(void *cls) {
        Stream *s = (Stream *)cls;
        {
            std::lock_guard<std::mutex> lock(s->state->streamLock);
            s->state->streams.erase(s);
        }
        delete s;
    }

    MHD_Result openStream(MHD_Connection *connection) {
        Stream *s = new Stream{this, connection, "retry: 3000\n\n"};  // also sends the headers at once
        {
            std::lock_guard<std::mutex> lock(streamLock);
            if (closing) {
                delete s;
                return MHD_NO;
            }
            streams.insert(s);
        }
        MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, &readStream, s, &freeStream);
        if (!response) {
            freeStream(s);
            return MHD_NO;
        }
        MHD_add_response_header(response, "Content-Type", "text/event-stream");
        MHD_add_response_header(response, "Cache-Control", "no-store");
        MHD_add_response_header(response, "X-Accel-Buffering", "no");  // a proxy passes each event on at once
        MHD_Result queued = MHD_queue_response(connection, 200, response);
        MHD_destroy_response(response);
        return queued;
    }

    // A comment line: no event for the page, but a write that fails when the client is gone.
    // Sent well within the time an idle connection is given.
    std::chrono::seconds heartbeat() const { return std::chrono::seconds(std::max(1u, limits.requestSeconds / 2)); }

    void setDeadline(Connection *c, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(tableLock);
        auto found = deadlines.find(c);
        if (found != deadlines.end()) found->second = at;
    }
    Clock::time_point fromNow() const { return Clock::now() + std::chrono::seconds(limits.requestSeconds); }

    void watch() {
        std::unique_lock<std::mutex> wait(watcherLock);
        while (!watcherWake.wait_for(wait, std::chrono::milliseconds(250), [this] { return stopping; })) {
            Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(tableLock);
                for (auto &[c, deadline] : deadlines)
                    if (deadline <= now) {
                        shutdown(c->fd, SHUT_RDWR);
                        deadline = Clock::time_point::max();  // once is enough
                    }
            }
            for (Task &t : tasks)
                if (t.due <= now) {
                    t.due = now + t.period;
                    try {
                        t.work();
                    } catch (const std::exception &e) {
                        logLine(LogLevel::Error, std::string("a periodic task failed: ") + e.what());
                    }
                }
            if (!eventsPath.empty() && heartbeatDue <= now) {
                heartbeatDue = now + heartbeat();
                sendToAll(":\n\n");
            }
        }
    }

    static void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                             enum MHD_ConnectionNotificationCode code) {
        State *state = (State *)cls;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            Connection *c = new Connection{state, info ? info->connect_fd : -1, "", "", false, false, "", false, nullptr};
            *socketContext = c;
            const MHD_ConnectionInfo *from = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            c->client = from ? addressText(from->client_addr) : "";
            c->counted = state->perClient.opened(c->client);
            metrics::connectionOpened();
            if (c->fd < 0) return;
            // Let in by the accept policy while another thread let in one of the same client's.
            if (!c->counted) shutdown(c->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> lock(state->tableLock);
            state->deadlines[c] = state->fromNow();
        } else if (Connection *c = (Connection *)*socketContext) {
            {
                std::lock_guard<std::mutex> lock(state->tableLock);
                state->deadlines.erase(c);
            }
            if (c->counted) state->perClient.closed(c->client);
            metrics::connectionClosed();
            delete c;
            *socketContext = nullptr;
        }
    }

    static MHD_Result onAccept(void *cls, const sockaddr *address, socklen_t) {
        return ((State *)cls)->perClient.admits(addressText(address)) ? MHD_YES : MHD_NO;
    }

    // Called as a request's first line has arrived, before its headers: the only place the
    // target is seen as sent (the handler gets the path without its query, and decoded).
    static void *onRequestLine(void *, const char *uri, MHD_Connection *connection) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        Connection *c = info ? (Connection *)info->socket_context : nullptr;
        if (!c) return nullptr;
        c->target = uri ? uri : "";
        c->body.clear();
        c->headersSeen = c->tooLarge = false;
        return c;
    }

    static void onCompleted(void *cls, MHD_Connection *, void **requestContext, enum MHD_RequestTerminationCode) {
        State *state = (State *)cls;
        Connection *c = (Connection *)*requestContext;
        if (!c) return;
        // The next request on a kept-alive connection has the whole deadline again.
        state->setDeadline(c, state->fromNow());
        if (c->lent) {
            c->lent = false;
            std::lock_guard<std::mutex> lock(state->jobLock);
            if (--state->unanswered == 0) state->allAnswered.notify_all();
        }
    }

    static MHD_Result reply(MHD_Connection *connection, const HttpResponse &res) {
        MHD_Response *response =
            MHD_create_response_from_buffer(res.body.size(), (void *)res.body.data(), MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        if (!res.contentType.empty()) MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
        for (const auto &[name, value] : res.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
        MHD_Result queued = MHD_queue_response(connection, (unsigned)res.status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *, const char *method, const char *,
                                const char *upload, size_t *uploadSize, void **requestContext) {
        State *state = (State *)cls;
        Connection *c = (Connection *)*requestContext;
        if (!c) return MHD_NO;
        if (c->answer) {  // back from a handler thread
            if (!c->answer->ready.load(std::memory_order_acquire)) return MHD_YES;
            std::unique_ptr<Connection::Answer> answer = std::move(c->answer);
            if (logging(LogLevel::Debug))
                logLine(LogLevel::Debug, answer->req.method + " " + answer->req.path + " " + std::to_string(answer->res.status));
            return reply(connection, answer->res);
        }
        if (!c->headersSeen) {
            c->headersSeen = true;
            // A body announced too large is refused before it is read; the connection closes.
            const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length && strtoull(length, nullptr, 10) > state->limits.maxBodyBytes) {
                c->tooLarge = true;
                state->setDeadline(c, Clock::time_point::max());
                return reply(connection, tooLarge());
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // A chunked body has no length to check in advance: what goes past the bound is dropped
            // and the request refused once it ends (the deadline bounds how long that takes).
            if (!c->tooLarge && c->body.size() + *uploadSize <= state->limits.maxBodyBytes)
                c->body.append(upload, *uploadSize);
            else
                c->tooLarge = true, c->body.clear();
            *uploadSize = 0;
            return MHD_YES;
        }
        state->setDeadline(c, Clock::time_point::max());
        if (c->tooLarge) return reply(connection, tooLarge());

        HttpRequest req;
        req.method = method;
        req.target = c->target;
        req.body = std::move(c->body);
        c->body.clear();
        size_t q = req.target.find('?');
        req.path = percentDecoded(req.target.substr(0, q), false);
        if (q != std::string::npos) addFields(req.target.substr(q + 1), req.params);
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void *into, enum MHD_ValueKind, const char *key, const char *value) {
                ((HttpRequest *)into)->headers.emplace_back(key ? key : "", value ? value : "");
                return MHD_YES;
            },
            &req);
        if (startsWithIgnoringCase(req.header("Content-Type"), "application/x-www-form-urlencoded"))
            addFields(req.body, req.params);
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        req.remoteAddress = info ? addressText(info->client_addr) : "";

        if (req.path == state->eventsPath && (req.method == "GET" || req.method == "HEAD") && !state->eventsPath.empty()) {
            metrics::requestServed(req.path, 200, 0);
            return state->openStream(connection);
        }
        auto route = state->routes.find({req.method == "HEAD" ? "GET" : req.method, req.path});
        if (route != state->routes.end() && !route->second.quick && state->lend(c, connection, req)) return MHD_YES;
        HttpResponse res;
        state->dispatch(req, res);
        if (logging(LogLevel::Debug)) logLine(LogLevel::Debug, req.method + " " + req.path + " " + std::to_string(res.status));
        return reply(connection, res);
    }

    static HttpResponse tooLarge() {
        HttpResponse res;
        res.status = 413;
        res.setContent("the request is too large\n", "text/plain; charset=utf-8");
        return res;
    }

    void dispatch(const HttpRequest &req, HttpResponse &res) {
        auto began = std::chrono::steady_clock::now();
        auto found = routes.find({req.method == "HEAD" ? "GET" : req.method, req.path});
        if (found == routes.end()) {
            res.status = 404;
        } else {
            // A failure (the database's, say) answers 500 and is logged without the request's
            // query, which may hold a login id.
            try {
                found->second.handler(req, res);
            } catch (const std::exception &e) {
                failed(req, res, e.what());
            } catch (...) {
                failed(req, res, "unknown error");
            }
        }
        metrics::requestServed(found == routes.end() ? "" : found->first.second, res.status,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }

    static void failed(const HttpRequest &req, HttpResponse &res, const std::string &why) {
        logLine(LogLevel::Error, req.method + " " + req.path + " failed: " + why);
        res = HttpResponse();
        res.status = 500;
        res.setContent("the service failed\n", "text/plain");
    }
};

HttpServer::HttpServer(HttpLimits limits) : state(std::make_unique<State>(limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string &path, HttpHandler handler, Handler kind) {
    state->routes[{"GET", path}] = {std::move(handler), kind == Handler::Quick};
}

void HttpServer::post(const std::string &path, HttpHandler handler, Handler kind) {
    state->routes[{"POST", path}] = {std::move(handler), kind == Handler::Quick};
}

void HttpServer::events(const std::string &path) { state->eventsPath = path; }

void HttpServer::publish(const std::string &event, const std::string &data) {
    std::string text = "event: " + event + "\n";
    for (size_t at = 0;;) {  // a line of its own for each line of the data
        size_t end = data.find('\n', at);
        text += "data: " + data.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    state->sendToAll(text + "\n");
}

void HttpServer::every(std::chrono::milliseconds period, std::function<void()> work) {
    state->tasks.push_back({period, std::move(work), {}});
}

int HttpServer::start(const std::string &host, int port, std::string &why) {
    if (state->daemon) {
        why = "already serving";
        return 0;
    }
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (int error = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        why = std::string("cannot resolve ") + host + ": " + gai_strerror(error);
        return 0;
    }
    sockaddr_storage address{};
    memcpy(&address, found->ai_addr, std::min((size_t)found->ai_addrlen, sizeof address));
    freeaddrinfo(found);

    const HttpLimits &limits = state->limits;
    unsigned threads = limits.threads ? limits.threads : std::max(2u, std::thread::hardware_concurrency());
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
    // As the system would bind it: "::" takes IPv4 clients too.
    if (address.ss_family == AF_INET6) flags |= MHD_USE_DUAL_STACK;
    // Left at libmicrohttpd's default, the listening socket gets SO_REUSEADDR: a restart binds
    // at once despite the last run's connections in TIME_WAIT. Asking for address reuse would
    // add SO_REUSEPORT, and a second service started on the same port by mistake would then
    // quietly share its clients instead of failing to start.
    struct MHD_OptionItem options[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, (intptr_t)&mhdLog, nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, std::max(limits.maxConnections, threads), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits.requestSeconds, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, (intptr_t)&State::onConnection, state.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, (intptr_t)&State::onCompleted, state.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, (intptr_t)&State::onRequestLine, state.get()},
        {MHD_OPTION_END, 0, nullptr},
    };
    state->daemon = MHD_start_daemon(flags, (uint16_t)port, &State::onAccept, state.get(), &State::onRequest,
                                     state.get(), MHD_OPTION_ARRAY, options, MHD_OPTION_END);
    if (!state->daemon) {
        why = "cannot listen on " + host + ":" + std::to_string(port);
        return 0;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_BIND_PORT);
    state->stopping = false;
    {
        std::lock_guard<std::mutex> lock(state->streamLock);
        state->closing = false;
    }
    state->watcher = std::thread([s = state.get()] { s->watch(); });
    {
        std::lock_guard<std::mutex> lock(state->jobLock);
        state->jobsClosing = false;
    }
    for (unsigned i = 0; i < limits.handlerThreads; i++) state->handlers.emplace_back([s = state.get()] { s->handle(); });
    return info ? info->port : port;
}

void HttpServer::stop() {
    if (!state->daemon) return;
    // The handlers finish what they have (each gives its connection back); what comes after is
    // answered where it arrives. libmicrohttpd stops no suspended connection.
    {
        std::lock_guard<std::mutex> lock(state->jobLock);
        state->jobsClosing = true;
    }
    state->jobWaiting.notify_all();
    for (std::thread &t : state->handlers) t.join();
    state->handlers.clear();
    {
        // And their answers go out (a client that reads nothing is not waited for long).
        std::unique_lock<std::mutex> lock(state->jobLock);
        state->allAnswered.wait_for(lock, std::chrono::seconds(2), [this] { return state->unanswered == 0; });
    }
    {
        // Streams end (libmicrohttpd stops no suspended connection).
        std::lock_guard<std::mutex> lock(state->streamLock);
        state->closing = true;
        for (State::Stream *s : state->streams) {
            s->ending = true;
            state->sendLocked(s, "");
        }
    }
    MHD_stop_daemon(state->daemon);
    state->daemon = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->watcherLock);
        state->stopping = true;
    }
    state->watcherWake.notify_all();
    if (state->watcher.joinable()) state->watcher.join();
}

unsigned long raiseOpenFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return (unsigned long)files.rlim_cur;
}
