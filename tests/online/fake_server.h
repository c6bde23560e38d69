// A tiny HTTP server on 127.0.0.1 for tests: answers each request with what `reply` returns
// for its path, and records every request line. One connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Serves HTTP on the loopback address from one worker thread, one connection at a time. The
// constructor binds, listens and starts the worker. The destructor ends it. Each request line is
// recorded before `reply` is asked for the answer.
class FakeServer {
public:
    struct Reply {
        int status;
        std::string body;
    };
    // Called on the worker thread for each request. When it is empty, every request gets a 404
    // with an empty body.
    std::function<Reply(const std::string &method, const std::string &path)> reply;

    explicit FakeServer(int wantedPort = 0) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)wantedPort);
        bind(listener, (sockaddr *)&addr, sizeof addr);
        socklen_t len = sizeof addr;
        // With wantedPort 0 the kernel picks a free port, and this reads the real one back for
        // `port` and `base()`.
        getsockname(listener, (sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        listen(listener, 16);
        worker = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        stopping = true;
        // Shutting the listener down makes the blocked accept in serve fail, so the loop returns
        // and join can finish.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        worker.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    // Entries look like "GET /path", guarded by `mutex`; requests() hands out a copy.
    std::vector<std::string> seen;

    void serve() {
        while (!stopping) {
            int client = accept(listener, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads only up to the blank line after the headers, so any request body is ignored;
            // end of stream or an error also stops it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, (size_t)n);
            }
            std::string line = request.substr(0, request.find("\r\n"));
            std::string method = line.substr(0, line.find(' '));
            // The path lies between the first and last space: "GET /a?b HTTP/1.1" gives method
            // length 3, last space at 8, so 8-3-1=4 characters, "/a?b".
            std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(method + " " + path);
            }
            Reply r = reply ? reply(method, path) : Reply{404, ""};
            std::string response = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                                   std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
            for (size_t sent = 0; sent < response.size();) {
                // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE. The loop
                // resends whatever a partial send left.
                ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
            close(client);
        }
    }
};
