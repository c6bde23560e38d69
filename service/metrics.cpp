/*
 * Keeps the process's request, post, login, bridge and connection figures and renders them in
 * Prometheus's text exposition format. Every recorder reaches one function-local Figures instance.
 * The per-route and per-platform maps change only under its mutex, while the plain counters and
 * the connection gauge are atomics updated without the lock. requestServed puts each latency into
 * exactly one bucket. text turns those into cumulative bucket counts, a +Inf bucket, a sum and a
 * count per route, reading everything under the same mutex.
 */
#include "metrics.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace metrics {
namespace {

// Seconds: a poll answered from memory takes well under a millisecond, a post waits on the disk.
constexpr double BOUNDS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// Number of finite bucket bounds; anything above the last bound falls only into +Inf.
constexpr size_t BUCKETS = sizeof BOUNDS / sizeof BOUNDS[0];

struct Latency {
    // Each slot counts only the requests that landed in that bucket. text adds them up, because
    // Prometheus buckets are cumulative.
    uint64_t within[BUCKETS] = {};  // each bucket alone; summed up when written
    uint64_t count = 0;
    double sum = 0;
};

struct Figures {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, uint64_t> requests;  // (route, status)
    std::map<std::string, Latency> latency;                    // by route
    std::map<std::string, uint64_t> bridgedLines;              // by platform
    // Signed, because it is a gauge that goes down when a connection closes.
    std::atomic<int64_t> connections{0};
    std::atomic<uint64_t> posts{0}, logins{0};
};

Figures &figures() {
    // One set of figures per process, created on first use.
    static Figures f;
    return f;
}

std::string number(double value) {
    char out[32];
    // %.9g prints each bound as written, for example 0.0005 and 1, and prints sums without a long
    // tail of digits.
    snprintf(out, sizeof out, "%.9g", value);
    return out;
}

// Routes and platforms are the service's own words, but a label value is escaped all the same.
std::string label(const std::string &value) {
    std::string out;
    for (char c : value) {
        // Backslash, double quote and newline are the three characters the label syntax requires
        // escaping.
        if (c == '\\' || c == '"') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void header(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void requestServed(const std::string &route, int status, double seconds) {
    Figures &f = figures();
    // Requests no handler took share the route "other". This keeps unknown paths from growing the
    // maps.
    const std::string &name = route.empty() ? "other" : route;
    std::lock_guard<std::mutex> lock(f.mutex);
    f.requests[{name, status}]++;
    Latency &l = f.latency[name];
    size_t i = 0;
    while (i < BUCKETS && seconds > BOUNDS[i]) i++;
    // Durations over 2.5 s leave i equal to BUCKETS. They then appear only in count and sum, and
    // so in the +Inf bucket.
    if (i < BUCKETS) l.within[i]++;
    l.count++;
    l.sum += seconds;
}

void connectionOpened() { figures().connections++; }
void connectionClosed() { figures().connections--; }
void posted() { figures().posts++; }
void loggedIn() { figures().logins++; }

void bridged(const std::string &platform) {
    Figures &f = figures();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.bridgedLines[platform]++;
}

std::string text() {
    Figures &f = figures();
    std::string out;
    // One lock for the whole rendering, so each route's buckets, sum and count come from the same
    // moment. The atomics below are read on their own.
    std::lock_guard<std::mutex> lock(f.mutex);
    header(out, "mibo_http_requests_total", "counter", "Requests answered, by route and status.");
    for (const auto &[key, count] : f.requests)
        out += "mibo_http_requests_total{route=\"" + label(key.first) + "\",status=\"" + std::to_string(key.second) +
               "\"} " + std::to_string(count) + "\n";
    header(out, "mibo_http_request_duration_seconds", "histogram",
           "Time from a request's arrival to its answer being ready, by route.");
    for (const auto &[route, l] : f.latency) {
        std::string name = "mibo_http_request_duration_seconds", r = "route=\"" + label(route) + "\"";
        uint64_t below = 0;
        for (size_t i = 0; i < BUCKETS; i++) {
            // Running total of the buckets so far. Example: within = {2, 1, 0, ...} is written as
            // 2, 3, 3, ...
            below += l.within[i];
            out += name + "_bucket{" + r + ",le=\"" + number(BOUNDS[i]) + "\"} " + std::to_string(below) + "\n";
        }
        // The +Inf bucket is the route's full count, which includes requests above the last bound.
        out += name + "_bucket{" + r + ",le=\"+Inf\"} " + std::to_string(l.count) + "\n";
        out += name + "_sum{" + r + "} " + number(l.sum) + "\n";
        out += name + "_count{" + r + "} " + std::to_string(l.count) + "\n";
    }
    header(out, "mibo_posts_total", "counter", "Lines posted through the service.");
    out += "mibo_posts_total " + std::to_string(f.posts.load()) + "\n";
    header(out, "mibo_logins_total", "counter", "Login ids tied to an account.");
    out += "mibo_logins_total " + std::to_string(f.logins.load()) + "\n";
    header(out, "mibo_bridged_lines_total", "counter", "Lines stored from a bridged chat, by platform.");
    for (const auto &[platform, count] : f.bridgedLines)
        out += "mibo_bridged_lines_total{platform=\"" + label(platform) + "\"} " + std::to_string(count) + "\n";
    header(out, "mibo_open_connections", "gauge", "Client connections open now.");
    out += "mibo_open_connections " + std::to_string(f.connections.load()) + "\n";
    return out;
}

}  // namespace metrics
