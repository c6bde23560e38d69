/**********************************************************************************************
*   twitch: see twitch.h. previousKessaOnline belongs to the worker; the names to announce
*   and the end of live mode reach the main thread through post_to_main, in reply order.
**********************************************************************************************/
#include "online/twitch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "companion/mibo.h"
#include "graphics/string.h"
#include "online/live_notif.h"
#include "online/web.h"

std::vector<std::string> livesToSpawn;

namespace {
std::vector<std::string> previousKessaOnline;
}

void fetchKessa() { fetch(service::kessacircle(), "GET", fetchKessa_inner); }

void fetchKessa_inner(std::string reply) {
    if (reply.empty()) return;
    logLine("kessa result: " + reply);
    nlohmann::json live = parseJson(reply);
    if (!live.is_array()) return;
    std::vector<std::string> fresh, online;
    bool self = false, whole = true;
    for (const nlohmann::json &v : live) {
        bool known = v.is_string() && std::find(previousKessaOnline.begin(), previousKessaOnline.end(),
                                                v.get<std::string>()) != previousKessaOnline.end();
        if (!known) logLine(str(v) + " is live!");
        if (!v.is_string()) {  // stop here; what was queued so far still goes
            whole = false;
            break;
        }
        if (!known) fresh.push_back(v.get<std::string>());
        if (v.get<std::string>() == LIVE_SELF) self = true;
        online.push_back(v.get<std::string>());
    }
    if (whole) previousKessaOnline = online;
    bool ended = whole && !self;
    post_to_main([fresh, ended] {
        livesToSpawn.insert(livesToSpawn.end(), fresh.begin(), fresh.end());
        if (ended) MIBO_LIVE = false;
    });
}
