/**********************************************************************************************
*   web: see web.h.
*
*   Threads: queueLock guards the request queue and the worker's existence; mainLock guards
*   the list of steps waiting for the main thread. Both queues live on the heap and are never
*   freed, so a worker still finishing a transfer while the process exits touches nothing that
*   static destruction has taken away.
**********************************************************************************************/
#include "online/web.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <pthread.h>
#include <spawn.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/wait.h>

#include "core/globals.h"

extern char **environ;

namespace {

struct Request {
    std::string url;
    std::string method;
    ReplyCallback callback;
    void (*noReply)();
};

struct Shared {
    std::mutex queueLock;
    std::condition_variable workerGone;
    std::deque<Request *> queue;
    bool workerRunning = false;
    bool shuttingDown = false;

    std::mutex mainLock;
    std::vector<std::function<void()>> forMain;
    // Counts posts not yet drained; a main thread waiting in poll() on it wakes at the first.
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex logLock;
};
Shared &shared() {
    static Shared *s = new Shared();  // never freed: see the banner
    return *s;
}

// A reply larger than this is cut off: nothing the companion asks for comes near it, and an
// endless reply must not eat the memory.
constexpr size_t MAX_REPLY = 16u << 20;

size_t write_callback(char *data, size_t size, size_t count, void *body) {
    size_t n = size * count;
    logLine("[curl] recieved " + std::to_string(n) + " bytes");
    std::string *text = static_cast<std::string *>(body);
    if (text->size() + n > MAX_REPLY) return 0;  // aborts the transfer
    text->append(data, n);
    return n;
}

void perform(const Request &r) {
    std::string body;
    long code = 0;
    CURL *curl = curl_easy_init();
    logLine("[curl] Sending request to: " + loggedUrl(r.url));
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // A stalled service must not hold every later request (and a waiting poll) for ever.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (r.method != "GET") {
            logLine("SET METHOD: " + r.method);
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            // No body, said as HTTP asks: "Content-Length: 0". Without it a server may wait
            // for a body or refuse the request (the service's HTTP library answers 400).
            if (r.method == "POST") {
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
            }
        }
        CURLcode result = curl_easy_perform(curl);
        // A transfer cut off (too large, too slow, the connection gone) left part of a reply,
        // which is no reply at all.
        if (result != CURLE_OK) {
            logLine(std::string("[curl] transfer failed: ") + curl_easy_strerror(result));
            body.clear();
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_cleanup(curl);
    }
    logLine("[curl] HTTP status: " + std::to_string(code));
    // A callback that throws must not take the process with it; each handler absorbs what
    // it cannot decode, and this is the last line of defence.
    try {
        if (code == 0 || (code >= 200 && code <= 299)) r.callback(body);
        else if (r.noReply) r.noReply();
    } catch (const std::exception &e) {
        logLine(std::string("reply handler failed: ") + e.what());
    }
}

void fetch_loop() {
    pthread_setname_np(pthread_self(), "mibo-http");
    Shared &s = shared();
    for (;;) {
        Request *r;
        {
            std::lock_guard<std::mutex> lock(s.queueLock);
            r = s.queue.front();
        }
        perform(*r);
        std::lock_guard<std::mutex> lock(s.queueLock);
        s.queue.pop_front();
        delete r;
        if (s.queue.empty()) {
            s.workerRunning = false;
            s.workerGone.notify_all();
            return;
        }
    }
}

}  // namespace

void logLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(shared().logLock);
    std::cout << line << std::endl;
}

bool fetch(std::string url, std::string method, ReplyCallback callback, void (*noReply)()) {
    if (!ONLINE) return false;
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.queueLock);
    if (s.shuttingDown) return false;
    s.queue.push_back(new Request{std::move(url), std::move(method), callback, noReply});
    if (s.queue.size() == 1) {
        s.workerRunning = true;
        std::thread(fetch_loop).detach();
    }
    return true;
}

std::string url_encode(const std::string &text) {
    static const char *const HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += (char)c;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool open(std::string url) {
    if (!ONLINE) return false;
    // Schemes are case-insensitive ("HTTPS://" is a web address too).
    auto startsWith = [&](const char *prefix) { return strncasecmp(url.c_str(), prefix, strlen(prefix)) == 0; };
    if (!startsWith("http://") && !startsWith("https://")) {
        logLine("not opening " + url + ": only http and https pages are opened");
        return false;
    }
    char *argv[] = {const_cast<char *>("xdg-open"), const_cast<char *>(url.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        logLine("could not start xdg-open to open " + url);
        return false;
    }
    // Reaped beside the caller, which is the HTTP worker: requests behind it (a chat poll the
    // frame loop waits for) must not wait for the browser.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::string loggedUrl(const std::string &url) {
    std::string out = url;
    size_t query = out.find('?');
    for (size_t at = query; at != std::string::npos && at < out.size(); at = out.find('&', at + 1)) {
        if (out.compare(at + 1, 3, "id=") != 0) continue;
        size_t start = at + 4, end = out.find_first_of("&#", start);
        out.replace(start, (end == std::string::npos ? out.size() : end) - start, "<hidden>");
    }
    return out;
}

void post_to_main(std::function<void()> step) {
    Shared &s = shared();
    std::lock_guard<std::mutex> lock(s.mainLock);
    s.forMain.push_back(std::move(step));
    if (s.wake >= 0) {
        const uint64_t one = 1;
        // Only a counter at its limit refuses, and it is then readable anyway.
        if (write(s.wake, &one, sizeof one) < 0) {
        }
    }
}

void online_drain() {
    Shared &s = shared();
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard<std::mutex> lock(s.mainLock);
        steps.swap(s.forMain);
        // Emptied under the same hold: a step posted after this read signals afresh.
        uint64_t count;
        if (s.wake >= 0 && read(s.wake, &count, sizeof count) < 0) {
        }
    }
    for (auto &step : steps) step();
}

int online_wakeFd() { return shared().wake; }

bool online_shutdown(double seconds) {
    Shared &s = shared();
    std::unique_lock<std::mutex> lock(s.queueLock);
    s.shuttingDown = true;
    // Everything behind the running request goes unperformed.
    while (s.queue.size() > 1) {
        delete s.queue.back();
        s.queue.pop_back();
    }
    return s.workerGone.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !s.workerRunning; });
}

namespace service {
namespace {
std::string base = MIBO_SERVICE_URL;

// An absolute http or https address with a host, and nothing in it that could end or bend a URL.
bool usableAddress(const std::string &url) {
    size_t scheme = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
    if (!scheme || url.size() == scheme || url.size() > 512 || url[scheme] == '/') return false;
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '\\') return false;
    return true;
}
}  // namespace

std::string configure(const nlohmann::json &config) {
    base = MIBO_SERVICE_URL;
    auto it = config.is_object() ? config.find("service_url") : config.end();
    if (it == config.end() || it->is_null()) return base;
    std::string url = it->is_string() ? it->get<std::string>() : std::string();
    if (!usableAddress(url)) {
        std::cout << "service_url in config.json is not an http:// or https:// address; using " << base << std::endl;
        return base;
    }
    while (url.size() > 8 && url.back() == '/') url.pop_back();
    return base = url;
}

std::string login(const std::string &loginId) { return base + "/api/miboexe/login?id=" + loginId; }
std::string chat(int count) { return base + "/api/chat?count=" + std::to_string(count); }
std::string user(const std::string &platform, const std::string &id) {
    std::string p = url_encode(platform);
    return base + "/api/user?select=" + p + ".name&where=" + p + ".id=" + url_encode(id);
}
std::string post(const std::string &loginId, const std::string &content) {
    return base + "/api/miboexe/chat?id=" + loginId + "&content=" + url_encode(content);
}
std::string kessacircle() { return base + "/api/kessacircle"; }
std::string blog() { return base + "/data/blog.xml"; }
}  // namespace service
