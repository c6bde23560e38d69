/**********************************************************************************************
*   rate_limit: who a request comes from, how often they may ask and how many connections they
*   may hold. Behind a reverse proxy every request comes from the proxy, so the client is read
*   from X-Forwarded-For, but only when a proxy the operator trusts sent it (anyone else could
*   write any address there).
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The client of a request that came from `remote` carrying `forwardedFor` (empty when absent):
// the last address in it that no trusted proxy holds, or `remote` itself when `remote` is not
// trusted or the header names nobody usable.
std::string clientAddress(const std::string &remote, const std::string &forwardedFor,
                          const std::vector<std::string> &trustedProxies);

// What one person is limited by: an IPv4 address, or the /64 an IPv6 address lies in (one
// household or server usually holds a whole /64).
std::string limitKey(const std::string &address);

// Requests a key may make in a second, per kind of request.
class RateLimit {
public:
    explicit RateLimit(int perSecond, size_t keysKept = 100000) : perSecond(perSecond), keysKept(keysKept) {}
    bool allow(const std::string &key, int64_t now);

private:
    int perSecond;
    size_t keysKept;
    std::mutex mutex;
    std::map<std::string, std::pair<int64_t, int>> seen;  // key -> (second, requests in it)
    int64_t sweptAt = -1;
};

// The connections each client holds, by its limit key, kept within a cap (0: none). Threads
// may share one.
class ConnectionCap {
public:
    explicit ConnectionCap(unsigned cap) : cap(cap) {}
    // Whether the client of this address holds fewer connections than the cap.
    bool admits(const std::string &address);
    // Counts a connection from this address if its client holds fewer than the cap; false, and
    // nothing counted, if not. Each connection counted is to be given back once, as it closes.
    bool opened(const std::string &address);
    void closed(const std::string &address);

private:
    unsigned cap;
    std::mutex mutex;
    std::map<std::string, unsigned> held;  // key -> connections open; no key holds none
};

// Whether the text is an IPv4 or IPv6 address.
bool ipAddress(const std::string &text);
// Whether it is one of this machine's own loopback addresses (127.0.0.0/8, ::1).
bool loopbackAddress(const std::string &text);
