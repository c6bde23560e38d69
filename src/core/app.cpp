/**********************************************************************************************
*   app: lifecycle of the companion.
*
*   Signals: the handler only records the signal (nothing else is async-signal-safe); the
*   frame loop notices it, and teardown, the configuration save included, runs on the main
*   thread. SIGTERM (sent at logout) is treated like SIGINT.
**********************************************************************************************/
#include "core/app.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <vector>

#include <curl/curl.h>

#include "companion/monitors.h"
#include "companion/overlay.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "core/input.h"
#include "core/overlay_x11.h"
#include "core/window.h"
#include "graphics/damage.h"
#include "graphics/text.h"
#include "graphics/visible_shape.h"
#include "online/commune.h"
#include "online/web.h"
#include "physics/physics.h"
#include "rlgl.h"

namespace {

volatile sig_atomic_t pendingSignal = 0;

void handleSignal(int signal) { pendingSignal = signal; }

void installSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A body's contact report since the last frame, taken (and cleared) for its element.
struct Contact {
    int other = -1;
    Vector2 normal = {0, 0}, impulse = {0, 0};
};

// The caller holds the world lock.
Contact takeContact(Element *e) {
    Contact c;
    if (e->bodyId == -1) return c;
    PhysicsBody body = GetPhysicsBodyByID(e->bodyId);
    if (!body || !body->enabled || body->contactId == -1) return c;
    c = {body->contactId, body->contactNormal, body->contactImpulse};
    body->contactId = -1;
    body->contactNormal = {0, 0};
    body->contactImpulse = {0, 0};
    return c;
}

// MIBO_FRAME_STATS=N prints, every N seconds of run time, how many frames there were and the
// longest of them: long runs (the soak) read it to see that no frame stalls.
struct FrameStats {
    double period = 0, next = 0, worst = 0;
    uint64_t count = 0, drawn = 0;
    FrameStats() {
        const char *every = getenv("MIBO_FRAME_STATS");
        period = every ? atof(every) : 0;
        next = period;
    }
    void add(float dt, double time, bool drew) {
        if (period <= 0) return;
        count++;
        drawn += drew;
        if (dt > worst) worst = dt;
        if (time < next) return;
        char line[128];
        snprintf(line, sizeof line, "frames: %llu, drawn %llu, longest %.1f ms", (unsigned long long)count,
                 (unsigned long long)drawn, worst * 1000);
        std::cout << line << std::endl;
        count = drawn = 0;
        worst = 0;
        next = time + period;
    }
};

// The frame clock. raylib's own pacing spins through the end of every wait and presents the
// whole window each frame; this loop sleeps and presents only what changed.
double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

void sleepUntil(double deadline) {
    timespec until;
    until.tv_sec = (time_t)deadline;
    until.tv_nsec = (long)((deadline - (double)until.tv_sec) * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !pendingSignal) {
    }
}

VisibleRect asRect(const ScreenBox &b) { return {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0}; }

}  // namespace

// Each box that changed is cleared and every element that reaches into it drawn again, in
// order, clipped to it. The back buffer always holds the whole picture, so an exposed window
// only needs it shown again.
bool drawFrame(float dt, bool exposed) {
    const int W = GetScreenWidth(), H = GetScreenHeight();
    const bool partial = x11_canShowRects();
    std::vector<ScreenBox> boxes = damage_collect(W, H);
    // Without partial showing, a swap leaves the back buffer undefined: every frame that
    // shows anything draws all of it.
    if (!partial && (exposed || !boxes.empty())) boxes = {{0, 0, W, H}};
    if (!boxes.empty()) {
        BeginDrawing();
        // Each element's bounds once a frame, not once for every box it is tested against.
        const std::vector<Element *> pass = ELEMENTS;
        std::vector<ScreenBox> bounds;
        bounds.reserve(pass.size());
        for (Element *e : pass) bounds.push_back(elementBounds(e));
        for (const ScreenBox &box : boxes) {
            const bool whole = box.x0 <= 0 && box.y0 <= 0 && box.x1 >= W && box.y1 >= H;
            if (!whole) BeginScissorMode(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
            ClearBackground({0, 0, 0, 0});
            for (size_t i = 0; i < pass.size(); i++) {
                Element *e = pass[i];
                if (!whole && !boxesMeet(box, bounds[i])) continue;
                drawElement(e);
                if (e->draw) e->draw(e, dt);
            }
            if (!whole) EndScissorMode();
        }
        rlDrawRenderBatchActive();
        // The window's shape first: a part of it shaped in only now takes pixels from then on.
        updateVisibleShape();
    }
    if (!partial) {
        if (!boxes.empty()) SwapScreenBuffer();
        return !boxes.empty();
    }
    std::vector<VisibleRect> shown;
    for (const ScreenBox &b : boxes) shown.push_back(asRect(b));
    if (exposed) {
        // Cut to its elements, the window shows nothing else; otherwise all of it is shown.
        if (x11_needsVisibleShape()) {
            for (const ScreenBox &b : elementsOnScreen(W, H)) shown.push_back(asRect(b));
        } else {
            shown = {{0, 0, W, H}};
        }
    }
    if (!shown.empty()) x11_showRects(shown.data(), (int)shown.size(), H);
    return !boxes.empty();
}

void removeQueuedElements() {
    // _removeElement takes every request for the element it destroys off the queue, so each
    // element is destroyed once, and requests made by destroy callbacks are served here too.
    while (!ELEMENTS_TO_BE_REMOVED.empty()) _removeElement(ELEMENTS_TO_BE_REMOVED.front());
}

Element *updateElements(Vector2 mouse, float dt, double time) {
    Element *candidate = nullptr;
    // Elements created by callbacks during the pass join from the next frame on.
    const std::vector<Element *> pass = ELEMENTS;
    // Every element reads its body under one hold of the world lock: taken per element, each
    // hold could wait for a step, and hundreds of blocks would hold up the frame.
    std::vector<Contact> contacts(pass.size());
    {
        PhysicsWorldLock lock = LockPhysicsWorld();
        for (size_t i = 0; i < pass.size(); i++) {
            updateElement(pass[i], dt);
            contacts[i] = takeContact(pass[i]);
        }
    }
    for (size_t i = 0; i < pass.size(); i++) {
        Element *e = pass[i];
        if (e->update) e->update(e, dt, time);
        // The report goes to the element, and was cleared either way.
        if (contacts[i].other != -1 && e->collide)
            e->collide(e, e->bodyId, contacts[i].other, contacts[i].normal, contacts[i].impulse);
        if (!e->ignoreInput && input_check(e, mouse)) candidate = e;
    }
    return candidate;
}

void cleanup() {
    if (cleaned_up) return;
    // Replies already in (a post's identifier moves the chat marker) take effect while the
    // elements they speak to still exist; requests not yet started are dropped.
    poll_chat_stop();
    bool workerEnded = !ONLINE || online_shutdown(2.0);
    online_drain();
    // Elements go while the window and its X connection still exist: their destroy callbacks
    // hand the keyboard back and switch pass-through on the live window.
    while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
    saveConfig();
    ClosePhysics();
    // GPU objects go while their context still exists.
    for (auto &entry : SPRITES) UnloadTexture(entry.second);
    for (auto &entry : FONTS) UnloadFont(entry.second);
    SPRITES.clear();
    FONTS.clear();
    x11_forgetWindow();  // closing the window frees the X connection the overlay code holds
    CloseWindow();
    window_disconnect();
    // A transfer still running keeps the HTTP library; the process ends around it.
    if (ONLINE && workerEnded) curl_global_cleanup();
    cleaned_up = true;
}

int run(Element *(*scene)()) {
    installSignalHandlers();
    getCWD();
    int width = 0, height = 0;
    if (!x11_screenSize(&width, &height)) {
        const char *name = getenv("DISPLAY");
        std::cout << "mibo needs an X11 display, and "
                  << (name && *name ? std::string("the display \"") + name + "\" cannot be opened"
                                    : std::string("DISPLAY is not set"))
                  << ": start it from a desktop session." << std::endl;
        return 1;
    }
    ONLINE = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

    SetTraceLogLevel(LOG_WARNING);
    // Unfocused: starting the companion must not take the keyboard from the window in use
    // (some window managers then hand the focus to a window of their own).
    SetConfigFlags(FLAG_WINDOW_UNDECORATED | FLAG_WINDOW_TRANSPARENT | FLAG_WINDOW_ALWAYS_RUN |
                   FLAG_WINDOW_TOPMOST | FLAG_WINDOW_MOUSE_PASSTHROUGH | FLAG_WINDOW_UNFOCUSED);
    InitWindow(width, height, WINDOW_NAME);
    if (!IsWindowReady()) {
        std::cout << "mibo could not open its window on this X display (no OpenGL?)." << std::endl;
        if (ONLINE) curl_global_cleanup();
        return 1;
    }
    x11_makeOverlay();
    InitPhysics();
    RESOLUTION = {(float)GetScreenWidth(), (float)GetScreenHeight()};
    window_connect();
    // The permanent screen walls: one set for everything, one for the jumping mascot.
    monitors_start();
    input_initialize();
    scene();

    double time = 0;  // a float stops advancing after 4.8 days of frames
    uint64_t frames = 0;
    FrameStats stats;
    const double FRAME = 1.0 / 60;
    double frameStart = monotonicSeconds(), nextFrame = frameStart + FRAME;
    float dt = (float)FRAME;
    bool shaped = x11_needsVisibleShape();
    damage_everything();
    while (!WindowShouldClose() && !pendingSignal) {
        removeQueuedElements();
        online_drain();
        monitors_update(time, dt);
        overlay_update(time, dt);
        x11_keepOnTop();
        Vector2 mouse = input_poll();
        Element *candidate = updateElements(mouse, dt, time);
        input_update(candidate, mouse);
        saveConfig();  // no-op unless something changed it this frame
        if (++frames % 60 == 0) pruneTextCache();

        // A compositor started or stopped: the window is shown whole, or cut anew.
        if (x11_needsVisibleShape() != shaped) {
            shaped = !shaped;
            damage_everything();
        }
        // Beside a full-screen program nothing is drawn; the world and the schedule go on.
        if (window_focusedFullscreen() != x11_overlayHidden()) {
            x11_hideOverlay(window_focusedFullscreen());
            std::cout << (x11_overlayHidden() ? "stepping aside for a full-screen window" : "back from a full-screen window")
                      << std::endl;
            damage_everything();
        }
        if (x11_overlayHidden()) input_takeExposed();
        else stats.add(dt, time, drawFrame(dt, input_takeExposed()));
        PollInputEvents();
        time += dt;

        // Sleep to the next frame; a frame that ran late starts the next at once, and the
        // schedule starts again from now rather than catching up with a burst of frames.
        sleepUntil(nextFrame);
        double now = monotonicSeconds();
        dt = (float)(now - frameStart);
        frameStart = now;
        nextFrame = std::max(nextFrame + FRAME, now);
    }

    if (pendingSignal) {
        int signal = pendingSignal;
        std::cout << "Interrupt signal (" << signal << ") received." << std::endl;
        cleanup();
        return signal;
    }
    cleanup();
    return 0;
}
