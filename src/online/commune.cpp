/**********************************************************************************************
*   commune: chat polling and the Commune entry.
*
*   Threads: poll_chat, to_chat, to_chatter and the entry run on the main thread. A poll waits
*   for each reply: it queues the request with fulfill_promise as callback and blocks on the
*   promise, which the worker fulfils (also with the empty text when no reply will come). That
*   hand-off is the one thing a reply completes on the worker; promiseLock guards it.
**********************************************************************************************/
#include "online/commune.h"

#include <future>
#include <memory>
#include <mutex>

#include "companion/menu.h"
#include "core/globals.h"
#include "core/overlay_x11.h"
#include "graphics/string.h"
#include "graphics/text.h"
#include "online/web.h"

using nlohmann::json;

std::vector<std::string> chat_to_spawn;
std::map<std::string, std::string> ID_TO_NAME;

// --- the hand-off ----------------------------------------------------------------------------------

namespace {

std::mutex promiseLock;
std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
bool delivered = false;
std::mutex poll_chat_busy;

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
    std::string reply = future.get();
    reset_promise();
    return reply;
}

struct PollInterrupted {};

}  // namespace

void fulfill_promise(std::string reply) {
    std::lock_guard<std::mutex> lock(promiseLock);
    if (delivered) return;
    delivered = true;
    promise->set_value(std::move(reply));
}

void reset_promise() {
    std::lock_guard<std::mutex> lock(promiseLock);
    promise = std::make_shared<std::promise<std::string>>();
    delivered = false;
}

// --- chat records ----------------------------------------------------------------------------------

std::string to_chatter(const json &record) {
    static const char *const PLATFORMS[] = {"twitch", "discord", "web", "matrix", "dunmere"};
    const json &chatter = record.at("chatter");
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

    std::string reply = waitForReply(service::user(platform, id));
    if (reply.empty()) return "anonymous";
    logLine("to chatter parse result: " + reply);
    try {
        json parsed = json::parse(reply);
        const json &first = parsed.at(0);
        if (!first.is_object()) return "";
        auto entry = first.find(platform);
        json name = entry == first.end() || entry->is_null() ? json(nullptr) : entry->value("name", json(nullptr));
        return ID_TO_NAME[id] = str(name);
    } catch (const json::exception &) {
        return "";
    }
}

std::string to_chat(const json &record) {
    std::string text = str(record.at("text"));
    return to_chatter(record) + ": " + text;
}

bool poll_chat() {
    std::lock_guard<std::mutex> busy(poll_chat_busy);
    if (!CONFIG.contains("last_chat") || CONFIG["last_chat"].is_null()) CONFIG["last_chat"] = "";

    std::string reply = waitForReply(service::chat(1));
    if (reply.empty()) return false;
    logLine("poll chat parse result: " + reply);

    bool foundNew = false;
    try {
        json first = json::parse(reply);
        if (first.is_array() && first.empty()) return false;  // an empty chat: nothing is new
        const json &newest = first.at(0).at("message");
        if (newest == CONFIG["last_chat"]) return false;
        foundNew = true;

        std::vector<std::string> lines = {to_chat(first.at(0))};
        for (int count = 2; count <= 8; count *= 2) {
            std::string more = waitForReply(service::chat(count));
            if (more.empty()) break;
            logLine("poll chat parse result: " + more);
            json batch = json::parse(more);
            if (!batch.is_array()) throw PollInterrupted();
            // The records the previous, half as large reply did not hold. A reply shorter
            // than asked for (a young chat) holds fewer of them, or none.
            bool metMarker = false;
            for (int i = (int)batch.size() - count / 2 - 1; i >= 0; i--) {
                const json &message = batch.at((size_t)i).at("message");
                bool same = message == CONFIG["last_chat"];
                logLine("testing: " + std::to_string(i) + ", " + jsonText(CONFIG["last_chat"]) + " - " +
                        jsonText(message) + ": " + (same ? "1" : "0"));
                if (same) {
                    metMarker = true;
                    break;
                }
                lines.push_back(to_chat(batch.at((size_t)i)));
            }
            if (metMarker || (int)batch.size() <= count / 2) break;
        }

        CONFIG["last_chat"] = newest;
        logLine(jsonText(first));
        logLine("last chat is now " + jsonText(CONFIG["last_chat"]));
        chat_to_spawn.insert(chat_to_spawn.end(), lines.begin(), lines.end());
        return true;
    } catch (...) {
        // Not JSON, or a record of the wrong shape: nothing is shown and the marker stays,
        // so the same messages are tried again at the next poll.
        logLine("chat poll inturrupted, classic curl error");
        return foundNew;
    }
}

// --- the Commune entry -----------------------------------------------------------------------------

namespace {

std::string commune_content;
Vector2 commune_size = {0, 0};
float commune_left = 0;

void commune_destroyed(Element *) { x11_releaseKeyboard(); }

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
    x11_takeKeyboard();
    return entry;
}

void commune_update(Element *entry, float dt, float time) {
    menu_update(entry, dt, time);
    if (entry->drawables.size() < 4) return;
    int c = GetCharPressed();
    if (IsKeyPressed(KEY_ENTER)) {
        fetch(service::post(str(CONFIG["login_id"]), commune_content), "POST", commune_update_entered);
        return;
    }
    if (IsKeyPressed(KEY_BACKSPACE) && !commune_content.empty()) {
        commune_content.pop_back();
    } else if (c != 0) {
        // Every character typed since the last frame: the library forgets the ones not taken
        // in this frame, and a frame held up by a chat poll may have gathered several.
        for (; c != 0; c = GetCharPressed()) commune_content += (char)(c & 0xff);
    } else {
        return;
    }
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
}

void commune_update_entered(std::string reply) {
    post_to_main([reply] {
        CONFIG["last_chat"] = reply;
        if (menu) menu_destroy();
    });
}
