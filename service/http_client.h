/**********************************************************************************************
*   http_client: the service's outgoing requests (Twitch's OAuth and Helix, a Matrix
*   homeserver), through libcurl. Blocking; bridges call it from their own threads.
**********************************************************************************************/
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

struct HttpReply {
    long status = 0;    // 0 when no answer came
    std::string body;
    std::string error;  // why no answer came
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty (or when the method is POST)
    long timeoutSeconds = 15;
    std::string caFile;                       // trusted certificates beside the system's; empty: the system's
    const std::atomic<bool> *cancel = nullptr;  // set: the request is given up at once
};

HttpReply httpCall(const HttpCall &call);

// application/x-www-form-urlencoded (also right for a query string).
std::string formEncode(const std::vector<std::pair<std::string, std::string>> &fields);
