/**********************************************************************************************
*   mibo: scene setup and shutdown, and the mascot's behaviour.
*
*   Velocities are in the physics units (pixels per millisecond); the divisions by 60 and 20
*   and the factor 0.5 in the moves turn screen distances into gentle walks and jumps.
**********************************************************************************************/
#include "companion/mibo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "companion/block_spawner.h"
#include "companion/looks.h"
#include "companion/menu.h"
#include "companion/monitors.h"
#include "companion/overlay.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "core/input.h"
#include "core/schedule.h"
#include "online/bsky.h"
#include "online/chat.h"
#include "online/commune.h"
#include "online/live_notif.h"
#include "online/login.h"
#include "online/rss.h"
#include "online/twitch.h"
#include "online/web.h"
#include "physics/physics.h"
#include "platform/platform.h"

Element *mibo = nullptr;
bool MIBO_LIVE = false;
bool MIBO_SNOOZED = false;

namespace {

MiboState state = {
    randf() * 5,  // drawn at program start, before the generator is seeded
    0, -1, 0, false, false, 3, 5, false, -1,
};

}  // namespace

MiboState &mibo_state() { return state; }

// --- scene -----------------------------------------------------------------------------------------

void game_close(Element *) { saveConfig(); }

Element *game_init() {
    loadConfig();  // saves at once when there was no usable file
    service::configure(CONFIG);

    Element *e = newElement(0);
    e->id = "mibo";
    // It appears where the person is looking: on the monitor holding the pointer.
    Vector2 pointer;
    if (platform().pointerAnywhere(&pointer)) {
        Rectangle m = monitorAt(pointer);
        e->position = {m.x + m.width * 0.5f, m.y + m.height * 0.5f};
    }
    e->rotates = false;
    e->autoFlip = true;
    e->size = {128, 128};
    Drawable sprite;
    sprite.kind = SPRITE;
    sprite.source = "assets/guy";
    sprite.size = {128, 128};
    sprite.color = {255, 255, 255, 255};
    e->drawables.push_back(sprite);
    enablePhysics(e);
    e->click = mibo_click;
    e->drag = mibo_drag;
    e->release = mibo_release;
    e->update = mibo_update;
    e->destroy = [](Element *self) {
        game_close(self);
        if (mibo == self) mibo = nullptr;
    };
    mibo = e;
    return e;
}

namespace {
bool liveAndAwake() { return MIBO_LIVE && !MIBO_SNOOZED; }
bool loggedOut() { return USER.is_null() || USER.is_discarded(); }
}  // namespace

void mainMenu_chosen(Element *, int index) {
    if (index == 2) {
        // Whoever logged in since the menu opened gets the Commune already.
        if (loggedOut()) login_spawn();
        else commune_spawn();
    } else if (index == 3) {
        blockspawner_spawn();
    }
}

// --- input -----------------------------------------------------------------------------------------

void mibo_click(Element *, Vector2, MouseButton button) {
    if (button != MOUSE_BUTTON_RIGHT || menu || liveAndAwake()) return;
    spawn_menu({"hi hii ~", loggedOut() ? " - Log In" : " - Commune", " - Spawn Blocks", " - Dismiss"}, {0, 20, 40, 60},
               mainMenu_chosen);
}

void mibo_drag(Element *e, Vector2 previous, Vector2 mouse, MouseButton button) {
    if (liveAndAwake()) {
        releaseDrag(e);  // live, it stands still even while held
        return;
    }
    genericDragElement(e, previous, mouse, button);
}

void mibo_release(Element *, Vector2, Vector2, MouseButton) {
    state.was_thrown = true;
    state.was_grounded = false;
}

// --- behaviour -------------------------------------------------------------------------------------

namespace {

// Asks for a frame once the run time reaches `moment`. A frame stands for the run time from
// `time` to `time + dt` and shows how things are at its end: what changes at a moment compares
// `time + dt` with it, so the frame that wakes for the moment is the one that shows the change.
void wakeAtRunTime(double moment, float dt, double time) { app_wakeIn(moment - (time + dt)); }

void onlineSchedule(float dt, double time) {
    app_wakeIn(untilInterval(time, dt, 300, 5));
    if (everyInterval(time, dt, 300, 5)) {
        fetchKessa();
        fetchBsky();
        fetchBlog();
    }
    // Notices and chat lines wait, in order, while a full-screen program has the screen.
    const bool away = platform().hidden();
    if (!livesToSpawn.empty() && !away) {
        std::vector<std::string> names;
        names.swap(livesToSpawn);
        for (const std::string &name : names) live_spawn(name);
        state.poll_duration = 5;
        state.next_poll = std::min(state.next_poll, time + 5);
    }
    // The poll waits for the service on a thread of its own; the next one is planned when it
    // has ended, from the time it was due, so a slow service or a stalled frame never stops
    // polling.
    if (state.poll_ended >= 0) {
        state.poll_duration = state.poll_ended ? 5 : std::min(2 * state.poll_duration, 3600.0f);
        state.next_poll += state.poll_duration;
        if (state.next_poll <= time) state.next_poll = time + state.poll_duration;
        state.poll_ended = -1;
        state.polling = false;
    }
    if (!state.polling && time >= state.next_poll)
        state.polling = poll_chat_start([](bool found) { state.poll_ended = found ? 1 : 0; });
    // A poll under way ends with a reply handed to the main thread, which wakes the loop.
    if (!state.polling) wakeAtRunTime(state.next_poll, dt, time);
    if (!chat_to_spawn.empty() && !away) {
        std::vector<std::string> lines;
        lines.swap(chat_to_spawn);
        if (!liveAndAwake()) chat_queueLines(lines);
    }
    if (!away) chat_spawnWaiting(time);
}

void wander(Element *e, PhysicsBody body, float dt) {
    if (state.walk_timer > 0) {
        state.walk_timer -= dt;
        body->velocity.x = state.walk_timer > 0 ? state.target_x : 0;
        if (state.walk_timer > 0) app_wakeIn(state.walk_timer);
        return;
    }
    state.move_timer -= dt;
    if (state.move_timer > 0) {
        app_wakeIn(state.move_timer);  // the rest ends on time, also when nothing else stirs
        return;
    }
#ifdef MIBO_TEST_HOOKS
    // MIBO_STAND_STILL: the mascot starts no walk or jump of its own, so that benchmarks can
    // measure a companion that only stands there.
    static const bool standStill = getenv("MIBO_STAND_STILL") != nullptr;
    if (standStill) return;
    // MIBO_FIXED_WALK: the same walk on every screen (256 px one way in a second, a second's
    // rest, then back), never a jump, so that benchmarks can compare what walking costs on
    // screens of different sizes; its own schedule walks and jumps further on larger ones.
    static const bool fixedWalk = getenv("MIBO_FIXED_WALK") != nullptr;
    if (fixedWalk) {
        static float direction = 1;
        state.walk_timer = 1;
        state.target_x = direction * 256 / state.walk_timer / 60 / 20;
        direction = -direction;
        state.move_timer = 1 + state.walk_timer;
        return;
    }
#endif
    if (wallIDs && wallRect.y > e->size.y && randf() < 0.5f) {
        // Up onto the focused window's top edge.
        float w = 0.5f + randf();
        state.walk_timer = w;
        float targetX = wallRect.x + wallRect.width * 0.5f;
        state.target_x = (targetX - e->position.x) / w / 60 / 20;
        body->velocity.y = (wallRect.y - e->position.y) / 60 * 0.5f;
    } else {
        // Somewhere on its own monitor (the whole screen, with one).
        Rectangle m = monitorAt(e->position);
        float targetX = m.x + randf() * m.width;
        float w = 0.5f + randf();
        state.walk_timer = w;
        state.target_x = (targetX - e->position.x) / w / 60 / 20;
        if (randf() < 0.5f) body->velocity.y = (-m.height * randf()) / 60 * 0.5f;
    }
    state.move_timer = randf() * 10 + state.walk_timer;
}

std::string normalState(PhysicsBody body, float dt, double time) {
    if (menu) {
        wakeAtRunTime(floor((time + dt) * 2) / 2 + 0.5, dt, time);  // it talks in half-second turns
        return fmod(time + dt, 1) > 0.5 ? "talk" : "idle";
    }
    if (body->isGrounded) return state.walk_timer > 0 ? "walk" : "idle";
    return body->velocity.y < 0 ? "jump" : "fall";
}

}  // namespace

void mibo_update(Element *e, float dt, double time) {
    onlineSchedule(dt, time);

    PhysicsWorldLock lock = LockPhysicsWorld();
    PhysicsBody body = GetPhysicsBodyByID(e->bodyId);
    if (!body) return;  // no room in the world for the mascot's body: it keeps its last look
    Element *held = input_held();
    bool isHeld = held && held->id == e->id;

    if (!state.was_thrown && !isHeld && !menu) wander(e, body, dt);

    std::string sprite;
    if (MIBO_LIVE) {
        sprite = "wired";
        body->velocity = {0, 0};
        body->force = {0, 0};
    } else if (isHeld) {
        sprite = "held_" + std::to_string((int)floor(fmod((time + dt) / 0.3, 3)));
        wakeAtRunTime((floor((time + dt) / 0.3) + 1) * 0.3, dt, time);
    } else {
        if (state.was_thrown) {
            if (body->isGrounded) {
                if (!state.was_grounded) state.state_timer = 0.5f - dt;
                else if (state.state_timer > 0) state.state_timer -= dt;
                if (state.state_timer > 0) sprite = "landed";
                else state.was_thrown = false;
                if (state.state_timer > 0) app_wakeIn(state.state_timer);
            } else {
                if (state.was_grounded) state.state_timer = 0.1f - dt;  // it just bounced off
                else if (state.state_timer > 0) state.state_timer -= dt;
                sprite = state.state_timer > 0 ? "bumped" : "thrown";
                if (state.state_timer > 0) app_wakeIn(state.state_timer);
            }
        }
        if (sprite.empty()) sprite = normalState(body, dt, time);
        state.was_grounded = body->isGrounded;
    }
    // Rising, the mascot passes through blocks and window walls and meets only the screen
    // walls of its own layer; falling, it lands on whatever it jumped through.
    body->layer = sprite == "jump" ? INT32_MIN : 0;
    // The state is chosen; which of its pictures shows is the looks' choice, remembered with
    // the element so that a new mascot starts afresh.
    MiboLooks *looks = std::any_cast<MiboLooks>(&e->data["looks"]);
    if (!looks) looks = &e->data["looks"].emplace<MiboLooks>();
    const LooksPick pick = looks_pick(*looks, sprite, e->position.x, dt, time, randf);
    if (std::isfinite(pick.changesAt)) wakeAtRunTime(pick.changesAt, dt, time);
    e->drawables[0].source = "assets/mibo/" + pick.sprite;
}
