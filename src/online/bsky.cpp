/**********************************************************************************************
*   bsky: see bsky.h. previousBskyDate belongs to the worker.
**********************************************************************************************/
#include "online/bsky.h"

#include <nlohmann/json.hpp>

#include "graphics/string.h"
#include "online/web.h"

namespace {
// Date of the newest post seen, empty until the first usable reply; that first reply only records
// it, so startup never reports a post.
std::string previousBskyDate;
}

void fetchBsky() {
    fetch(std::string(MIBO_BSKY_API_URL) + "/xrpc/app.bsky.feed.getAuthorFeed?actor=" + url_encode(MIBO_BSKY_HANDLE) +
              "&limit=1",
          "GET", fetchBsky_inner);
}

void fetchBsky_inner(std::string reply) {
    if (reply.empty()) return;
    logLine("bsky result: " + reply);
    std::string date;
    try {
        // An empty feed or any missing key makes at() throw, and the catch then keeps the previous
        // date.
        date = parseJson(reply).at("feed").at(0).at("post").at("record").at("createdAt").get<std::string>();
    } catch (const nlohmann::json::exception &) {
        return;  // not the feed we asked for: keep what we knew
    }
    // Any change in the newest post's createdAt text counts as a new post.
    if (!previousBskyDate.empty() && previousBskyDate != date) logLine("new post!");
    previousBskyDate = date;
}
