/**********************************************************************************************
*   rate_limit: see rate_limit.h.
**********************************************************************************************/
#include "rate_limit.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

#include "text.h"

namespace {

// An IPv4 address written the IPv6 way (::ffff:a.b.c.d), as a dual-stack socket reports it.
std::string plainIpv4(const std::string &address) {
    const std::string mapped = "::ffff:";
    if (address.size() > mapped.size() && address.compare(0, mapped.size(), mapped) == 0) {
        std::string rest = address.substr(mapped.size());
        in_addr v4;
        if (inet_pton(AF_INET, rest.c_str(), &v4) == 1) return rest;
    }
    return address;
}

}  // namespace

bool ipAddress(const std::string &text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool loopbackAddress(const std::string &text) {
    unsigned char buffer[16];
    std::string plain = plainIpv4(text);
    if (inet_pton(AF_INET, plain.c_str(), buffer) == 1) return buffer[0] == 127;
    static const unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, text.c_str(), buffer) == 1 && std::equal(buffer, buffer + 16, LOOPBACK);
}

std::string clientAddress(const std::string &remote, const std::string &forwardedFor,
                          const std::vector<std::string> &trustedProxies) {
    auto trusted = [&](const std::string &a) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), plainIpv4(a)) != trustedProxies.end();
    };
    if (!trusted(remote) || forwardedFor.empty()) return plainIpv4(remote);
    // Each proxy appends the address it was reached from: the entries on the right are the
    // trusted chain's own, and the first one from the right that is not is the client.
    std::string rest = forwardedFor;
    while (!rest.empty()) {
        size_t comma = rest.rfind(',');
        std::string entry = trim(comma == std::string::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string::npos ? "" : rest.substr(0, comma);
        if (!ipAddress(entry)) break;
        if (!trusted(entry)) return plainIpv4(entry);
    }
    return plainIpv4(remote);
}

std::string limitKey(const std::string &address) {
    std::string plain = plainIpv4(address);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, plain.c_str(), v6) != 1) return plain;
    char key[40];
    snprintf(key, sizeof key, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", v6[0], v6[1], v6[2], v6[3], v6[4], v6[5], v6[6],
             v6[7]);
    return key;
}

bool RateLimit::allow(const std::string &key, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen.find(key);
    if (it == seen.end()) {
        // Only this second's counts matter; older ones go once the map is full (at most once a
        // second, so that a flood of new keys does not sweep on every request).
        if (seen.size() >= keysKept && sweptAt != now) {
            sweptAt = now;
            for (auto i = seen.begin(); i != seen.end();) i = i->second.first < now ? seen.erase(i) : std::next(i);
        }
        // Still full: as many keys asked within this very second. A newcomer waits for the next
        // one rather than every limit being forgotten.
        if (seen.size() >= keysKept) return false;
        it = seen.emplace(key, std::make_pair(now, 0)).first;
    }
    auto &slot = it->second;
    if (slot.first != now) slot = {now, 0};
    return ++slot.second <= perSecond;
}

bool ConnectionCap::admits(const std::string &address) {
    if (!cap) return true;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = held.find(limitKey(address));
    return it == held.end() || it->second < cap;
}

bool ConnectionCap::opened(const std::string &address) {
    if (!cap) return true;
    std::lock_guard<std::mutex> lock(mutex);
    unsigned &count = held[limitKey(address)];
    if (count >= cap) return false;
    count++;
    return true;
}

void ConnectionCap::closed(const std::string &address) {
    if (!cap) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = held.find(limitKey(address));
    if (it != held.end() && --it->second == 0) held.erase(it);
}
