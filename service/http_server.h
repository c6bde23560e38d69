/**********************************************************************************************
*   http_server: the service's HTTP server, on libmicrohttpd. A few threads wait on epoll for
*   every connection, so an idle or slow client costs a socket and a little memory, never a
*   thread. Each request must arrive whole (headers and body) within a deadline, each address
*   may hold only so many connections (an IPv6 /64 counts as one address: a single home line
*   holds a whole /64), and a body has a size bound.
**********************************************************************************************/
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // the request target as sent, query included
    std::string body;
    std::string remoteAddress;  // IPv4 as a.b.c.d (also when it came over IPv6), IPv6 plain
    std::vector<std::pair<std::string, std::string>> headers;
    // The query's fields, then those of an application/x-www-form-urlencoded body, decoded.
    std::vector<std::pair<std::string, std::string>> params;

    // The first header of that name, in any case; empty when there is none.
    std::string header(const std::string &name) const;
    // The first field of that name; empty when there is none.
    std::string param(const std::string &name) const;
    bool hasParam(const std::string &name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string contentType;  // no Content-Type header when empty
    std::vector<std::pair<std::string, std::string>> headers;

    void setContent(const std::string &text, const std::string &type) { body = text, contentType = type; }
    // Adds a header: a second Set-Cookie goes beside the first.
    void setHeader(const std::string &name, const std::string &value) { headers.emplace_back(name, value); }
};

using HttpHandler = std::function<void(const HttpRequest &, HttpResponse &)>;

struct HttpLimits {
    unsigned maxConnections = 10000;
    unsigned maxConnectionsPerAddress = 32;  // an IPv6 /64 counting as one address; 0: no cap
    // A request's headers and body must all arrive within this many seconds of the connection
    // opening or of the last reply; a connection silent this long is closed too.
    unsigned requestSeconds = 10;
    size_t maxBodyBytes = 64 * 1024;  // larger bodies are answered 413
    // Threads that wait on the connections and run the quick handlers. 0: one per core, at
    // least 2 (a new connection wakes every thread, so more threads than cores cost more than
    // they give).
    unsigned threads = 0;
    // Threads that run the other handlers, those that may wait (on the database): meanwhile
    // the connection waits aside, and the threads above go on serving everyone else.
    unsigned handlerThreads = 8;
};

class HttpServer {
public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // A handler for one path exactly (HEAD is served by the GET handler). Register before start.
    // A quick one (it never waits on anything but memory) runs on the thread that serves the
    // connection; any other on one of the handler threads.
    enum class Handler { MayWait, Quick };
    void get(const std::string &path, HttpHandler handler, Handler kind = Handler::MayWait);
    void post(const std::string &path, HttpHandler handler, Handler kind = Handler::MayWait);
    // A path (GET) answered with a stream of server-sent events: an event published reaches
    // every stream open then. A comment every few seconds keeps a stream open through proxies
    // and finds the clients that went away. Register before start.
    void events(const std::string &path);
    // One event to every open stream; from any thread.
    void publish(const std::string &event, const std::string &data);
    // Work done every `period` (at best every quarter second) on the server's own thread while
    // it serves, such as watching something to publish it. Register before start.
    void every(std::chrono::milliseconds period, std::function<void()> work);

    // Serves on HOST:PORT (port 0: any free port) until stop. Returns the port, or 0 with the
    // reason in why.
    int start(const std::string &host, int port, std::string &why);
    // Closes every connection; a handler running finishes first.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state;
};

// %XX sequences decoded (a malformed one is kept as written); in a form's fields '+' is a space.
std::string percentDecoded(const std::string &text, bool plusIsSpace);

// Raises the soft limit of open files to the hard limit, so that thousands of connections fit;
// returns the limit now in force.
unsigned long raiseOpenFileLimit();
