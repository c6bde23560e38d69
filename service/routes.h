/**********************************************************************************************
*   routes: the companion's six requests and the authorize page, on an HTTP server. The routes
*   see only the Store.
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store.h"
#include "twitch.h"

class HttpServer;

struct ServiceSettings {
    std::string publicUrl = "http://127.0.0.1:8787";  // where the links it hands out point
    std::string blogFile;                              // served as /data/blog.xml; empty: 404
    bool guests = true;
    // Reverse proxies whose X-Forwarded-For names the client; from anyone else it is ignored.
    std::vector<std::string> trustedProxies;
    // With an application configured, logins are Twitch accounts instead of local names.
    TwitchSettings twitch;
    // Seconds since the epoch; tests move it.
    std::function<int64_t()> now;
};

void addRoutes(HttpServer &server, Store &store, const ServiceSettings &settings);

// Lowercase hex SHA-256 of the text: logins and session tokens are kept only as hashes.
std::string sha256Hex(const std::string &text);
// 32 random bytes from the kernel, as hex.
std::string randomToken();
