/**********************************************************************************************
*   inspect: see inspect.h.
*
*   The signal handler only raises a flag; the frame hook, on the main thread, reads the
*   elements between their update and their drawing, where nothing else changes them. The
*   document is written beside the file and renamed over it, so a reader never meets half of
*   one.
**********************************************************************************************/
#include "inspect/inspect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/block_spawner.h"
#include "companion/looks.h"
#include "companion/menu.h"
#include "companion/mibo.h"
#include "core/element.h"
#include "core/globals.h"
#include "core/schedule.h"
#include "graphics/graphics.h"
#include "online/chat.h"
#include "physics/physics.h"

using nlohmann::json;

namespace {

const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

std::string dumpPath;
std::atomic<unsigned long> requests{0};
unsigned long served = 0;
unsigned long sequence = 0;

void onRequest(int) {
    requests.fetch_add(1, std::memory_order_relaxed);
    app_wakeFromSignal();  // the description is written by a frame, which a waiting loop owes
}

// The screen-aligned box around a w x h rectangle centred at c and turned by `degrees`.
json boxAround(Vector2 c, Vector2 wh, float degrees) {
    const float phi = degrees * 3.1415927f / 180.0f;
    const float hw = 0.5f * (fabsf(wh.x * cosf(phi)) + fabsf(wh.y * sinf(phi)));
    const float hh = 0.5f * (fabsf(wh.x * sinf(phi)) + fabsf(wh.y * cosf(phi)));
    return json::array({c.x - hw, c.y - hh, c.x + hw, c.y + hh});
}

std::string kindOf(Element *e) {
    if (e->id == "mibo") return "mascot";
    if (e == blockspawner) return "spawner";
    // Every speech bubble beside the mascot (main menu, notices, login prompts, the Commune
    // entry) is built by spawn_menu, which leaves its chooser behind.
    if (e == menu || e->handlers.count("onChosen")) return "menu";
    const std::vector<Element *> &bubbles = chat_bubbles();
    if (std::find(bubbles.begin(), bubbles.end(), e) != bubbles.end()) return "bubble";
    if (e->click == block_click) return "block";
    // Both expire; a burst menu's pieces can still be dragged about, a bubble's letters not.
    if (chat_isTile(e)) return "tile";
    if (e->update == genericTemporaryElement) return e->drag == genericDragElement ? "piece" : "tile";
    return "other";
}

const char *drawableKind(DrawableKind kind) {
    switch (kind) {
    case SPRITE: return "sprite";
    case NINE_SLICE: return "nineslice";
    case TEXT: return "text";
    case RECTANGLE: return "rectangle";
    }
    return "unknown";
}

// A TEXT source is "font:size:text".
std::string textOf(const std::string &source) {
    size_t first = source.find(':');
    size_t second = first == std::string::npos ? first : source.find(':', first + 1);
    return second == std::string::npos ? std::string() : source.substr(second + 1);
}

json describe(size_t index, Element *e) {
    json d;
    d["index"] = index;
    d["id"] = e->id;
    d["kind"] = kindOf(e);
    d["layer"] = e->layer;
    d["position"] = json::array({e->position.x, e->position.y});
    d["size"] = json::array({e->size.x, e->size.y});
    d["rotation"] = e->rotation;
    d["flipped"] = e->flipped;
    d["box"] = boxAround(e->position, e->size, e->rotation);
    d["ignoreInput"] = e->ignoreInput;
    d["clicks"] = !e->ignoreInput && e->click != nullptr;
    d["drags"] = !e->ignoreInput && (e->drag != nullptr || e->release != nullptr);
    if (e == menu) d["open"] = true;
    json drawables = json::array();
    for (const Drawable &dr : e->drawables) {
        json one;
        one["kind"] = drawableKind(dr.kind);
        one["source"] = dr.source;
        if (dr.kind == TEXT) one["text"] = textOf(dr.source);
        // Where the drawing puts it: mirrored and turned with the element.
        Placement p = placeOnElement(e, dr.offset, dr.rotation);
        one["box"] = boxAround(p.centre, getDrawableSize(e, dr), p.rotation);
        drawables.push_back(one);
    }
    d["drawables"] = drawables;
    if (d["kind"] == "mascot" && !e->drawables.empty()) {
        const std::string &source = e->drawables[0].source;
        const std::string prefix = "assets/mibo/";
        // The picture shown, and the state it is one of (a walk shows several).
        d["pose"] = source.compare(0, prefix.size(), prefix) == 0 ? source.substr(prefix.size()) : source;
        d["state"] = looks_stateOf(d["pose"].get<std::string>());
        // How long before it sets off on a walk of its own (when it is not walking already):
        // a click aimed at it should land well before that.
        const MiboState &s = mibo_state();
        d["restFor"] = s.walk_timer > 0 ? 0.0f : s.move_timer;
        d["thrown"] = s.was_thrown;
    }
    return d;
}

void write(const json &document) {
    const std::string temporary = dumpPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // Text from the chat may be anything; invalid UTF-8 is replaced rather than refused.
        out << document.dump(1, ' ', false, json::error_handler_t::replace) << '\n';
        if (!out) return;
    }
    std::rename(temporary.c_str(), dumpPath.c_str());
}

void onFrame() {
    const unsigned long asked = requests.load(std::memory_order_relaxed);
    if (asked == served) return;
    served = asked;

    const std::vector<Element *> pass = ELEMENTS;
    json elements = json::array();
    for (size_t i = 0; i < pass.size(); i++) elements.push_back(describe(i, pass[i]));
    {
        // Bodies move on the physics thread: all of them read in one hold of the world.
        PhysicsWorldLock lock = LockPhysicsWorld();
        for (size_t i = 0; i < pass.size(); i++) {
            if (pass[i]->bodyId == -1) continue;
            PhysicsBody body = GetPhysicsBodyByID(pass[i]->bodyId);
            if (!body) continue;
            elements[i]["body"] = {{"velocity", json::array({body->velocity.x, body->velocity.y})},
                                   {"grounded", body->isGrounded}};
        }
    }
    json document;
    document["sequence"] = ++sequence;
    document["requests"] = asked;
    // The process's own clock: the graphics library's needs a window of its own, which the
    // overlay on Wayland is not.
    document["time"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    document["screen"] = json::array({RESOLUTION.x, RESOLUTION.y});
    document["elements"] = elements;
    write(document);
}

}  // namespace

void inspect_install() {
    const char *path = getenv("MIBO_INSPECT");
    if (!path || !*path) return;
    dumpPath = path;
    struct sigaction action = {};
    action.sa_handler = onRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    app_setFrameHook(onFrame);
}
