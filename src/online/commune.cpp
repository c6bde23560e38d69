/**********************************************************************************************
*   commune: chat polling and the Commune entry.
*
*   Threads: a poll's waiting runs on a poll thread of its own (poll_chat_start), so the frame
*   loop never waits for the service; what it read is handed to the main thread, which moves
*   the marker and queues the lines. The poll waits for each reply: it queues the request with
*   fulfill_promise as callback and blocks on the promise, which the worker fulfils (also with
*   the empty text when no reply will come); promiseLock guards that hand-off. The entry runs on
*   the main thread.
*
*   The user's own posts: the worker records each post's identifier (ownLock) the moment the
*   reply comes, so a poll whose requests run after it never shows the post back, whatever the
*   frames do meanwhile. The chat marker only moves forward: a post's identifier becomes the
*   marker only if no poll has read the chat since the post was answered (that poll's newest
*   record is the post or something after it), and a poll's newest record only if no post was
*   answered after the poll read the chat.
**********************************************************************************************/
#include "online/commune.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <pthread.h>

#include "companion/menu.h"
#include "core/globals.h"
#include "core/input.h"
#include "graphics/string.h"
#include "graphics/text.h"
#include "online/web.h"
#include "platform/platform.h"

using nlohmann::json;

std::vector<std::string> chat_to_spawn;
std::map<std::string, std::string> ID_TO_NAME;

// --- the hand-off ----------------------------------------------------------------------------------

namespace {

std::mutex promiseLock;
std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
bool delivered = false;
std::mutex poll_chat_busy;
std::atomic<bool> stopPolls{false};

// Written by the worker, read by the poll (ownLock).
std::mutex ownLock;
std::set<std::string> ownPosts;     // identifiers the service gave the user's posts this run
uint64_t postsAnswered = 0;         // posts answered so far
// Posts handed to the worker, and those whose reply (or failure) came back. A poll may meet a
// post the service stored before the post's own reply names it the user's: the poll waits for
// the posts on their way before it decides which of its lines are the user's own.
uint64_t postsSent = 0, postsSettled = 0;
std::condition_variable postSettled;
uint64_t answeredAtLastReply = 0;   // postsAnswered when the last poll reply was handed over
// Main thread: postsAnswered as it stood for the poll that last set the marker.
uint64_t answeredAtMarker = 0;

bool isOwnPost(const json &message) {
    std::lock_guard<std::mutex> lock(ownLock);
    return ownPosts.count(str(message)) > 0;
}

void fulfill_empty() { fulfill_promise(""); }

// The reply to one service request; the empty text when there is none (offline, transport
// failure, a status outside 200-299).
std::string waitForReply(const std::string &url) {
    if (!ONLINE) return "";
    std::future<std::string> future;
    {
        std::lock_guard<std::mutex> lock(promiseLock);
        future = promise->get_future();
    }
    fetch(url, "GET", fulfill_promise, fulfill_empty);
    // A closing program stops waiting: requests dropped at shutdown never answer.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stopPolls) {
            reset_promise();
            return "";
        }
    std::string reply = future.get();
    reset_promise();
    return reply;
}

struct PollInterrupted {};

ChatReplySource replySource = nullptr;

std::string ask(const std::string &url) { return replySource ? replySource(url) : waitForReply(url); }

}  // namespace

void fulfill_promise(std::string reply) {
    {
        std::lock_guard<std::mutex> own(ownLock);
        answeredAtLastReply = postsAnswered;
    }
    std::lock_guard<std::mutex> lock(promiseLock);
    if (delivered) return;
    delivered = true;
    promise->set_value(std::move(reply));
}

void chat_setReplySource(ChatReplySource source) { replySource = source; }

void reset_promise() {
    std::lock_guard<std::mutex> lock(promiseLock);
    promise = std::make_shared<std::promise<std::string>>();
    delivered = false;
}

// --- chat records ----------------------------------------------------------------------------------

std::string to_chatter(const json &record) {
    static const char *const PLATFORMS[] = {"twitch", "discord", "web", "matrix", "dunmere"};
    // A record without a chatter reads like one with a null chatter: no platform, id "null".
    auto found = record.find("chatter");
    const json chatter = found == record.end() ? json(nullptr) : *found;
    std::string platform;
    json member;  // null when no platform is named
    if (chatter.is_object()) {
        for (const char *p : PLATFORMS) {
            auto it = chatter.find(p);
            if (it != chatter.end() && !it->is_null()) {
                platform = p;
                member = *it;
                break;
            }
        }
    }
    if (platform == "dunmere") return member.get<std::string>();  // not a string: the poll is interrupted

    std::string id = str(member);
    auto known = ID_TO_NAME.find(id);
    if (known != ID_TO_NAME.end()) return known->second;

    std::string reply = ask(service::user(platform, id));
    if (reply.empty()) return "anonymous";
    logLine("to chatter parse result: " + reply);
    try {
        json parsed = parseJson(reply);
        const json &first = parsed.at(0);
        if (!first.is_object()) return "";
        auto entry = first.find(platform);
        json name = entry == first.end() || entry->is_null() ? json(nullptr) : entry->value("name", json(nullptr));
        // Names are asked again after a while rather than remembering every chatter ever seen.
        if (ID_TO_NAME.size() >= 4096) ID_TO_NAME.clear();
        return ID_TO_NAME[id] = str(name);
    } catch (const json::exception &) {
        return "";
    }
}

std::string to_chat(const json &record) {
    std::string text = str(record.at("text"));
    return to_chatter(record) + ": " + text;
}

namespace {

// A record's "message", or null for a record that has none (or is no object at all).
json messageOf(const json &record) {
    if (!record.is_object()) return nullptr;
    auto it = record.find("message");
    return it == record.end() ? json(nullptr) : *it;
}

void logSkipped(const json &record) { logLine("skipping a malformed chat record: " + jsonText(messageOf(record))); }

// The display line of a record, or nothing for a record that cannot be shown (no text, a
// name that is not text): one such record must not hold up the lines around it.
std::optional<std::string> lineOf(const json &record) {
    try {
        return to_chat(record);
    } catch (const json::exception &) {
        logSkipped(record);
        return std::nullopt;
    }
}

// The `count` newest records of a chat reply (its end): a service that sends more than asked
// for must not make one poll show more than the eight lines it can.
std::vector<const json *> newestRecords(const json &batch, int count) {
    if (!batch.is_array()) throw PollInterrupted();
    std::vector<const json *> out;
    size_t n = std::min(batch.size(), (size_t)count);
    for (size_t i = batch.size() - n; i < batch.size(); i++) out.push_back(&batch[i]);
    return out;
}

}  // namespace

namespace {

// What one poll read, handed from wherever it ran to the main thread.
struct PollOutcome {
    bool found = false;           // a record newer than the marker was there
    bool readChat = false;        // the chat was read (the marker stays right or moves)
    bool moveMarker = false;
    json newest;                  // the marker to be, when moveMarker
    uint64_t answered = 0;        // posts answered when the chat was read
    std::vector<std::string> lines;
    std::string firstReply;       // logged when the marker moves
};

// The waiting part of a poll; touches no main-thread state but ID_TO_NAME, which only polls
// use and only one poll runs at a time (poll_chat_busy).
PollOutcome readChat(const json &marker) {
    PollOutcome out;
    std::string reply = ask(service::chat(1));
    if (reply.empty()) return out;
    {
        std::lock_guard<std::mutex> lock(ownLock);
        out.answered = answeredAtLastReply;
    }
    logLine("poll chat parse result: " + reply);

    try {
        json first = parseJson(reply);
        if (first.is_array() && first.empty()) return out;  // an empty chat: nothing is new
        const json &newestRecord = *newestRecords(first, 1).at(0);
        const json &newest = newestRecord.at("message");
        if (newest == marker) {
            out.readChat = true;
            return out;
        }
        out.found = true;

        std::vector<std::pair<json, std::string>> lines;  // each line with its message
        if (auto line = lineOf(newestRecord)) lines.push_back({newest, std::move(*line)});
        for (int count = 2; count <= 8; count *= 2) {
            std::string more = ask(service::chat(count));
            if (more.empty()) break;
            logLine("poll chat parse result: " + more);
            json batch = parseJson(more);
            std::vector<const json *> records = newestRecords(batch, count);
            // The records the previous, half as large reply did not hold. A reply shorter
            // than asked for (a young chat) holds fewer of them, or none.
            bool metMarker = false;
            for (int i = (int)records.size() - count / 2 - 1; i >= 0; i--) {
                const json message = messageOf(*records[(size_t)i]);
                if (message.is_null()) {  // nothing to tell it by: neither the marker nor shown
                    logSkipped(*records[(size_t)i]);
                    continue;
                }
                bool same = message == marker;
                logLine("testing: " + std::to_string(i) + ", " + jsonText(marker) + " - " + jsonText(message) + ": " +
                        (same ? "1" : "0"));
                if (same) {
                    metMarker = true;
                    break;
                }
                if (auto line = lineOf(*records[(size_t)i])) lines.push_back({message, std::move(*line)});
            }
            if (metMarker || (int)records.size() <= count / 2) break;
        }
        {
            // Up to a post's own time limit, and ending within 50 ms of a stop.
            std::unique_lock<std::mutex> lock(ownLock);
            for (int slice = 0; slice < 400 && !stopPolls; slice++)
                if (postSettled.wait_for(lock, std::chrono::milliseconds(50), [] { return postsSettled >= postsSent; })) break;
        }
        out.readChat = out.moveMarker = true;
        out.newest = newest;
        out.firstReply = jsonText(first);
        // The user's own posts are never shown back; they still move the marker.
        for (auto &line : lines)
            if (!isOwnPost(line.first)) out.lines.push_back(std::move(line.second));
    } catch (...) {
        // Not JSON, not a list, or a newest record without a message to set the marker to:
        // nothing is shown and the marker stays, so the same messages are tried again at the
        // next poll.
        logLine("chat poll inturrupted, classic curl error");
    }
    return out;
}

// Main thread. A post answered after this poll read the chat is newer than anything the poll
// saw, so the marker a post set (answeredAtMarker above the poll's count) stays.
bool applyPoll(const PollOutcome &o) {
    if (o.moveMarker && o.answered >= answeredAtMarker) CONFIG["last_chat"] = o.newest;
    if (o.readChat) answeredAtMarker = std::max(answeredAtMarker, o.answered);
    if (o.moveMarker) {
        logLine(o.firstReply);
        logLine("last chat is now " + jsonText(CONFIG["last_chat"]));
    }
    // Lines wait only while nobody sees the chat (a full-screen program has the screen). What
    // waits then is what one poll shows, the newest lines first: older ones are dropped unseen
    // rather than heaped up for a burst of bubbles on return.
    if (!o.lines.empty()) {
        std::vector<std::string> waiting = o.lines;
        waiting.insert(waiting.end(), chat_to_spawn.begin(), chat_to_spawn.end());
        if (waiting.size() > CHAT_LINES_WAITING) {
            logLine("chat: " + std::to_string(waiting.size() - CHAT_LINES_WAITING) + " older lines dropped unseen");
            waiting.resize(CHAT_LINES_WAITING);
        }
        chat_to_spawn.swap(waiting);
    }
    return o.moveMarker ? !o.lines.empty() : o.found;
}

json currentMarker() {
    if (!CONFIG.contains("last_chat") || CONFIG["last_chat"].is_null()) CONFIG["last_chat"] = "";
    return CONFIG["last_chat"];
}

std::atomic<bool> pollRunning{false};  // from the start until the main thread has its outcome
// The poll thread is detached (a joinable one left at exit would end the process); the stop
// waits on this instead.
std::mutex threadLock;
std::condition_variable threadGone;
bool threadAlive = false;

}  // namespace

bool poll_chat() {
    std::lock_guard<std::mutex> busy(poll_chat_busy);
    return applyPoll(readChat(currentMarker()));
}

bool poll_chat_start(std::function<void(bool found)> done) {
    if (stopPolls || pollRunning.exchange(true)) return false;
    json marker = currentMarker();
    {
        std::lock_guard<std::mutex> lock(threadLock);
        threadAlive = true;
    }
    std::thread([marker, done] {
        pthread_setname_np(pthread_self(), "mibo-poll");
        PollOutcome outcome;
        {
            std::lock_guard<std::mutex> busy(poll_chat_busy);
            outcome = readChat(marker);
        }
        post_to_main([outcome, done] {
            pollRunning = false;
            // A poll that ended while the program was closing shows nothing and leaves the
            // marker, so its lines come at the next start.
            if (stopPolls) return;
            bool found = applyPoll(outcome);
            if (done) done(found);
        });
        std::lock_guard<std::mutex> lock(threadLock);
        threadAlive = false;
        threadGone.notify_all();
    }).detach();
    return true;
}

void poll_chat_stop() {
    stopPolls = true;
    // A wait ends within 50 ms of the stop; a look-up or decode in progress finishes first.
    std::unique_lock<std::mutex> lock(threadLock);
    threadGone.wait_for(lock, std::chrono::seconds(2), [] { return !threadAlive; });
}

// --- the Commune entry -----------------------------------------------------------------------------

namespace {

std::string commune_content;
Vector2 commune_size = {0, 0};
float commune_left = 0;

void commune_destroyed(Element *entry) {
    menu_forget(entry);
    platform().releaseKeyboard();
}

}  // namespace

Element *commune_spawn() {
    Element *entry = spawn_menu({"Commune to the wider world:", "(type your message to have it show here)", ""},
                                {0, 20, 40}, onChosen_noop);
    entry->update = commune_update;
    entry->destroy = commune_destroyed;
    Vector2 m = getDrawableSize(entry, entry->drawables[3]);
    commune_size = {entry->size.x, entry->size.y - m.y};
    commune_content.clear();
    commune_left = entry->drawables[3].offset.x;
    // The overlay never gets the keyboard from the window manager; take it while typing.
    platform().takeKeyboard();
    return entry;
}

namespace {

void appendUtf8(std::string &text, int codepoint) {
    uint32_t c = (uint32_t)codepoint;
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
    if (c < 0x80) {
        text += (char)c;
    } else if (c < 0x800) {
        text += (char)(0xc0 | (c >> 6));
        text += (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        text += (char)(0xe0 | (c >> 12));
        text += (char)(0x80 | ((c >> 6) & 0x3f));
        text += (char)(0x80 | (c & 0x3f));
    } else {
        text += (char)(0xf0 | (c >> 18));
        text += (char)(0x80 | ((c >> 12) & 0x3f));
        text += (char)(0x80 | ((c >> 6) & 0x3f));
        text += (char)(0x80 | (c & 0x3f));
    }
}

// The service answered a post with an error status: the post did not go through.
void postRefused() { commune_update_entered(""); }

// Backspace takes the last whole character, never half of one.
void removeLastCharacter(std::string &text) {
    while (!text.empty() && ((unsigned char)text.back() & 0xc0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
}

}  // namespace

void commune_update(Element *entry, float dt, double time) {
    menu_update(entry, dt, time);
    if (entry->drawables.size() < 4) return;
    // Everything typed since the last frame, in order: a frame held up by a chat poll may
    // have gathered several characters and keys.
    bool changed = false;
    for (const TypedInput &typed : input_typed()) {
        if (typed.key == KEY_ENTER) {
            {
                std::lock_guard<std::mutex> lock(ownLock);
                postsSent++;
            }
            // A post that never leaves, or that the service refuses, is settled all the same:
            // polls wait for every post on its way.
            if (!fetch(service::post(str(CONFIG["login_id"]), commune_content), "POST", commune_update_entered,
                       postRefused))
                commune_update_entered("");
            break;
        }
        if (typed.key == KEY_BACKSPACE) {
            if (commune_content.empty()) continue;
            removeLastCharacter(commune_content);
        } else if (typed.codepoint > 0) {
            appendUtf8(commune_content, typed.codepoint);
        } else {
            continue;
        }
        changed = true;
    }
    if (!changed) return;
    Drawable &input = entry->drawables[3];
    input.size = {entry->size.x, 0};
    input.source = TEXT_FONT + commune_content;
    Vector2 s = getDrawableSize(entry, input);
    float t = -commune_size.y * 0.5f - s.y * 0.5f;
    entry->drawables[1].offset.y = t + 20;
    entry->drawables[2].offset.y = t + 40;
    input.offset = {commune_left + s.x * 0.5f, 40};
    entry->size = {commune_size.x, commune_size.y + s.y};
    entry->drawables[0].size = entry->size;
    menu_update(entry, dt, time);  // the panel grew or shrank: its place and its tail follow now
}

void commune_update_entered(std::string reply) {
    // No identifier means the post did not go through (the transfer failed or the service
    // refused it): the entry stays open with its text, and the marker stays where it is.
    // Known as the user's own in the same hold that settles it, so a waiting poll never
    // sees it settled yet unknown.
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(ownLock);
        if (!reply.empty()) {
            ownPosts.insert(reply);
            number = ++postsAnswered;
        }
        postsSettled++;
    }
    postSettled.notify_all();
    if (reply.empty()) {
        logLine("commune: the post did not go through");
        return;
    }
    post_to_main([reply, number] {
        // A poll that read the chat after this post was answered has moved the marker to
        // the post or past it already.
        if (number > answeredAtMarker) {
            CONFIG["last_chat"] = reply;
            answeredAtMarker = number;
        }
        if (menu) menu_destroy();
    });
}
