/*
 * Bridges one Matrix room into the store. startMatrixBridge builds a MatrixBridge, whose
 * constructor hands follow to run. follow long-polls the homeserver's /sync with a filter limited
 * to that room, turns each reply into lines with matrixLinesFromSync, and stores them through
 * keep. The first sync only records the next_batch token, so nothing the room said earlier is
 * stored; each later sync resumes from the token of the one before. A failed reply raises a
 * failure count and waits a backOff delay, and a good reply resets the count. Each line is stored
 * under the source "matrix:" plus its event id, so the store can recognise a line it already
 * holds.
 */
#include "matrix.h"

#include "metrics.h"

#include <map>

#include "http_client.h"
#include "log.h"
#include "text.h"

using nlohmann::json;

namespace {

// Looks up a key without throwing. Anything that is not an object, and any missing key, yields a
// shared null value, so chains like at(at(at(sync, "rooms"), "join"), room) are always safe to
// write.
const json &at(const json &object, const char *key) {
    static const json NOTHING;
    auto it = object.is_object() ? object.find(key) : object.end();
    return it == object.end() ? NOTHING : *it;
}

class MatrixBridge : public Bridge {
public:
    MatrixBridge(Store &store, const MatrixSettings &settings) : store(store), settings(settings) {
        // follow runs for the bridge's whole life and ends only when stopping is set.
        run([this] { follow(); });
    }
    // stopAll runs here, in the derived destructor, so that follow is stopped while the store
    // reference and settings it reads still exist. The base destructor would run only after they
    // are gone.
    ~MatrixBridge() override { stopAll(); }

private:
    Store &store;
    MatrixSettings settings;

    void follow() {
        std::string since;
        int failures = 0;
        // The filter asks only for the configured room and at most 50 timeline events per reply.
        // The empty type lists leave presence and account data out.
        json filter = {{"room", {{"rooms", {settings.room}}, {"timeline", {{"limit", 50}}}}},
                       {"presence", {{"types", json::array()}}},
                       {"account_data", {{"types", json::array()}}}};
        while (!stopping) {
            // The first sync only learns where the room stands now.
            std::vector<std::pair<std::string, std::string>> query = {{"filter", filter.dump()},
                                                                      {"timeout", since.empty() ? "0" : std::to_string(settings.longPollMs)}};
            if (!since.empty()) query.push_back({"since", since});
            HttpCall call;
            // formEncode builds the query string from the pairs. The filter is sent inline as JSON
            // each time, so no filter is registered on the server.
            call.url = settings.homeserver + "/_matrix/client/v3/sync?" + formEncode(query);
            call.headers = {"Authorization: Bearer " + settings.token};
            call.caFile = settings.caFile;
            // The client timeout outlasts the server's long poll by 30 s. With the default 30000
            // ms this is 60 s, so an idle room ends the poll normally and not as a client timeout.
            call.timeoutSeconds = settings.longPollMs / 1000 + 30;
            call.cancel = &stopping;
            HttpReply reply = httpCall(call);
            // Checked right after the call so that a stop during a long poll leaves the loop
            // without counting or logging a failure.
            if (stopping) break;
            json sync = json::parse(reply.body, nullptr, false);
            std::string why;
            // A 200 reply without a next_batch token also counts as a failure. It is reported as
            // "the homeserver answered 200".
            if (reply.status != 200 || textMember(sync, "next_batch").empty()) {
                // Status 0 means no HTTP answer arrived, so the transport error is reported. A 401
                // or 403 is reported as a refused token, and any other status by its number.
                why = reply.status == 401 || reply.status == 403 ? "the access token was refused"
                      : reply.status                             ? "the homeserver answered " + std::to_string(reply.status)
                                                                 : "the homeserver cannot be reached: " + reply.error;
            } else {
                // Only syncs after the first carry new lines. The first one only marks where the
                // room stands now.
                if (!since.empty()) keep(matrixLinesFromSync(sync, settings.room));
                else logLine(LogLevel::Info, "Matrix: following the room");
                since = textMember(sync, "next_batch");
                failures = 0;
            }
            if (!why.empty()) {
                failures++;
                // The wait grows with consecutive failures through backOff, and the logged delay
                // is truncated to whole seconds.
                double wait = backOff(failures);
                logLine(LogLevel::Warn, "Matrix: " + why + "; trying again in " + std::to_string((int)wait) + " s");
                pause(wait);
            }
        }
    }

    // All lines of one reply share a single timestamp.
    void keep(const std::vector<MatrixLine> &lines) {
        int64_t now = unixSeconds();
        for (const MatrixLine &l : lines) {
            try {
                // A display name from the reply always overwrites the stored one. Without one, the
                // user id's local part is stored only when nothing is stored yet, so a name
                // learned earlier is not overwritten.
                if (!l.senderName.empty()) store.rememberName("matrix", l.sender, l.senderName);
                else if (!store.nameOf("matrix", l.sender)) store.rememberName("matrix", l.sender, localPart(l.sender));
                // The metric counts only lines the store reports as newly added. A line whose
                // source "matrix:" plus event id is already present is not counted again.
                if (store.addBridged({"", "matrix", l.sender, l.text}, "matrix:" + l.eventId, now)) metrics::bridged("matrix");
            } catch (const std::exception &e) {
                logLine(LogLevel::Error, std::string("Matrix: a line was not stored: ") + e.what());
            }
        }
    }

    // "@ada:example.org" -> "ada"
    static std::string localPart(const std::string &user) {
        // The length skips the leading "@" when there is one. Example: "@ada:example.org" has its
        // colon at 4, so substr(1, 3) gives "ada". Without a colon, the rest of the string is
        // kept.
        size_t colon = user.find(':');
        return user.substr(user[0] == '@' ? 1 : 0, colon == std::string::npos ? std::string::npos : colon - (user[0] == '@'));
    }
};

}  // namespace

std::vector<MatrixLine> matrixLinesFromSync(const json &sync, const std::string &room) {
    // Missing keys at any level give null, so a reply that does not mention the room yields no
    // lines.
    const json &joined = at(at(at(sync, "rooms"), "join"), room.c_str());
    std::map<std::string, std::string> names;  // display names the reply itself carries
    // Membership events from both state and timeline are read, in that order. A later event for
    // the same user, for example a rename within the timeline, overwrites the earlier name.
    for (const char *part : {"state", "timeline"})
        for (const json &e : at(at(joined, part), "events"))
            if (textMember(e, "type") == "m.room.member") {
                std::string name = normalisedName(textMember(at(e, "content"), "displayname"));
                // A name that fails validName after normalising is dropped. That sender then gets
                // an empty senderName.
                if (validName(name)) names[textMember(e, "state_key")] = name;
            }
    std::vector<MatrixLine> out;
    const json &events = at(at(joined, "timeline"), "events");
    // Only the timeline carries messages. A missing or non-array events value yields an empty
    // result.
    if (!events.is_array()) return out;
    for (const json &e : events) {
        const json &content = at(e, "content");
        std::string type = textMember(content, "msgtype"), body = textMember(content, "body");
        // Only plain text and emote messages pass. Notices, images and other message types are
        // skipped.
        if (textMember(e, "type") != "m.room.message" || (type != "m.text" && type != "m.emote")) continue;
        std::string id = textMember(e, "event_id"), sender = textMember(e, "sender");
        // Events without an id or sender, with a body postableText rejects, or with a sender that
        // is not valid UTF-8 are dropped.
        if (id.empty() || sender.empty() || !postableText(body) || !validUtf8(sender)) continue;
        auto name = names.find(sender);
        // The body is clipped to MAX_POST_CODE_POINTS code points before it is stored.
        out.push_back({id, sender, name == names.end() ? std::string() : name->second, clipped(body, MAX_POST_CODE_POINTS)});
    }
    return out;
}

std::unique_ptr<Bridge> startMatrixBridge(Store &store, const MatrixSettings &settings) {
    // All three of homeserver, room and token must be set. Otherwise no bridge is started and the
    // caller gets null.
    if (!settings.configured()) return nullptr;
    return std::make_unique<MatrixBridge>(store, settings);
}
