/**********************************************************************************************
*   rss: see rss.h. `blogs` belongs to the worker: only the reply callback touches it.
**********************************************************************************************/
#include "online/rss.h"

#include <algorithm>
#include <vector>

#include "online/web.h"

namespace {
// Holds the guids of the previous non-empty reply in feed order. Each such reply replaces them.
std::vector<std::string> blogs;
}

void fetchBlog() { fetch(service::blog(), "GET", fetchBlog_inner); }

void fetchBlog_inner(std::string reply) {
    if (reply.empty()) return;
    std::vector<std::string> guids;
    for (size_t pos = 0;;) {
        size_t open = reply.find("<guid>", pos);
        if (open == std::string::npos) break;
        // Skips the 6 characters of "<guid>" so the next search starts inside the entry. A guid
        // with no closing tag runs to the end of the reply.
        pos = open + 6;
        size_t close = reply.find("</guid>", pos);
        if (close == std::string::npos) close = reply.size();
        guids.push_back(reply.substr(pos, close - pos));
    }
    // Guids are logged only when their count differs from last time, so the first reply logs every
    // guid. A swapped entry that keeps the count the same goes unreported.
    if (guids.size() != blogs.size() && !guids.empty())
        for (const std::string &guid : guids)
            if (std::find(blogs.begin(), blogs.end(), guid) == blogs.end()) logLine("new blog: " + guid);
    blogs = std::move(guids);
}
