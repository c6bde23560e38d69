/**********************************************************************************************
*   app: lifecycle of the companion.
*
*   Signals: the handler only records the signal (nothing else is async-signal-safe); the
*   frame loop notices it, and teardown, the configuration save included, runs on the main
*   thread. SIGTERM (sent at logout) is treated like SIGINT.
*
*   Idle: a companion that only stands there costs next to nothing only if its loop does not
*   wake sixty times a second to find nothing to do. So once a frame has seen the world
*   asleep, nothing drawn, nobody at the controls and no element asking for its next frame,
*   the loop sleeps in poll() on the window system's connections, the online worker's wake descriptor and
*   its own (signals, and the physics thread when a body wakes), until one of them speaks or
*   the earliest frame an element asked for is due. The time elements see goes on as the clock does: the first frame after a wait has
*   a long dt, which counts every countdown down by the real time that passed; nothing that
*   animates meets it, since an animation keeps the loop at the usual rate.
**********************************************************************************************/
#include "app/app.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <curl/curl.h>

#include "companion/monitors.h"
#include "companion/overlay.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "core/input.h"
#include "core/schedule.h"
#include "graphics/card.h"
#include "graphics/damage.h"
#include "graphics/text.h"
#include "graphics/visible_shape.h"
#include "online/commune.h"
#include "online/web.h"
#include "physics/physics.h"
#include "platform/platform.h"
#include "rlgl.h"

namespace {

volatile sig_atomic_t pendingSignal = 0;

void handleSignal(int signal) {
    pendingSignal = signal;
    app_wakeFromSignal();
}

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
    uint64_t count = 0, drawn = 0, slow = 0;  // slow: frames over 20 ms, a third of a frame late
    FrameStats() {
        const char *every = getenv("MIBO_FRAME_STATS");
        period = every ? atof(every) : 0;
        next = period;
    }
    void add(float dt, double time, bool drew) {
        if (period <= 0) return;
        count++;
        drawn += drew;
        slow += dt > 0.020f;
        if (dt > worst) worst = dt;
        if (time < next) return;
        char line[160];
        snprintf(line, sizeof line, "frames: %llu, drawn %llu, longest %.1f ms, over 20 ms %llu", (unsigned long long)count,
                 (unsigned long long)drawn, worst * 1000, (unsigned long long)slow);
        std::cout << line << std::endl;
        count = drawn = slow = 0;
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

PlatformRect asRect(const ScreenBox &b) { return {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0}; }

// Puts an element at a pose for the life of the holder, and back where it was after.
class AtPose {
public:
    AtPose(Element *e, const DrawnPose &pose) : e(e), position(e->position), rotation(e->rotation) {
        e->position = pose.position;
        e->rotation = pose.rotation;
    }
    ~AtPose() {
        e->position = position;
        e->rotation = rotation;
    }
    AtPose(const AtPose &) = delete;
    AtPose &operator=(const AtPose &) = delete;

private:
    Element *e;
    Vector2 position;
    float rotation;
};

// A timed wait ends this far past the moment asked for: a countdown kept in float seconds may
// still hold a sliver at the moment itself, and its frame would only ask for another.
constexpr double LATE_WAKE_SECONDS = 0.004;

bool pointerIn(const std::vector<ScreenBox> &boxes, Vector2 at) {
    for (const ScreenBox &b : boxes)
        if (at.x >= b.x0 - 1 && at.x < b.x1 + 1 && at.y >= b.y0 - 1 && at.y < b.y1 + 1) return true;
    return false;
}

bool newsWaiting = false;  // the last wait ended with news from the window system

// Sleeps until `deadline` (monotonic seconds) or until one of the descriptors speaks. Events
// already read into a queue are news that poll() would not see: then it does not sleep at all.
// True when the window system spoke (rather than the clock, a reply or a signal).
bool waitForNews(double deadline) {
    Platform &windows = platform();
    if (windows.beginWait()) return true;
    // The window system's descriptors first: they are the ones that bring news.
    std::vector<int> news;
    windows.newsDescriptors(news);
    std::vector<pollfd> fds;
    for (int fd : news) fds.push_back({fd, POLLIN, 0});
    const size_t windowSystem = fds.size();
    for (int fd : {online_wakeFd(), app_wakeDescriptor()})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    bool spoke = false;
    while (!pendingSignal) {
        double left = deadline - monotonicSeconds();
        if (left <= 0) break;
        timespec wait = {};
        if (left < 1e9) {
            wait.tv_sec = (time_t)left;
            wait.tv_nsec = (long)((left - (double)wait.tv_sec) * 1e9);
        }
        int ready = ppoll(fds.data(), fds.size(), left < 1e9 ? &wait : nullptr, nullptr);
        if (ready < 0 && errno == EINTR) continue;  // a signal: the loop condition looks
        if (ready < 0) break;                        // poll() itself failed: frames go on
        if (ready == 0) continue;                    // the clock: `left` says whether it is time
        for (size_t i = 0; i < windowSystem; i++) spoke = spoke || fds[i].revents != 0;
        break;
    }
    spoke = windows.endWait() && spoke;
    app_takeWake();
    return spoke;
}

}  // namespace

// raylib counts frames only inside EndDrawing, which this loop never calls (it shows what
// changed itself), so its frame rate reads 0: the loop keeps its own, over the last 30 frames.
void measureFrameRate(float dt) {
    static float recent[30] = {};
    static int next = 0, count = 0;
    if (!(dt > 0)) return;
    recent[next] = dt;
    next = (next + 1) % 30;
    count = std::min(count + 1, 30);
    float total = 0;
    for (int i = 0; i < count; i++) total += recent[i];
    FRAME_RATE = (float)count / total;
}

// Each box that changed is cleared and every element that reaches into it drawn again, in
// order, clipped to it. The back buffer always holds the whole picture, so an exposed window
// only needs it shown again. Every view (one per output on Wayland) gets the same picture.
bool drawFrame(float dt, bool exposed) {
    Platform &windows = platform();
    const int W = windows.width(), H = windows.height();
    const bool partial = windows.canShowRects();
    std::vector<ScreenBox> boxes = damage_collect(W, H);
    // Without partial showing, a swap leaves the back buffer undefined: every frame that
    // shows anything draws all of it.
    if (!partial && (exposed || !boxes.empty())) boxes = {{0, 0, W, H}};
    if (!boxes.empty()) {
        prepareCards(ELEMENTS);
        // Each element's bounds once a frame, not once for every box it is tested against,
        // and both bounds and picture where the element was drawn (see damage_drawnPose).
        const std::vector<Element *> pass = ELEMENTS;
        std::vector<ScreenBox> bounds;
        std::vector<DrawnPose> poses;
        bounds.reserve(pass.size());
        poses.reserve(pass.size());
        for (Element *e : pass) {
            poses.push_back(damage_drawnPose(e));
            AtPose drawn(e, poses.back());
            bounds.push_back(elementBounds(e));
        }
        for (int view = 0; view < windows.viewCount(); view++) {
            windows.beginView(view);
            for (const ScreenBox &box : boxes) {
                const bool whole = box.x0 <= 0 && box.y0 <= 0 && box.x1 >= W && box.y1 >= H;
                if (!whole) windows.clipTo(asRect(box));
                ClearBackground({0, 0, 0, 0});
                for (size_t i = 0; i < pass.size(); i++) {
                    Element *e = pass[i];
                    if (!whole && !boxesMeet(box, bounds[i])) continue;
                    AtPose drawn(e, poses[i]);
                    drawElement(e);
                    if (e->draw) e->draw(e, dt);
                }
                if (!whole) windows.clipTo({0, 0, 0, 0});
            }
            rlDrawRenderBatchActive();
        }
        // The window's shape first: a part of it shaped in only now takes pixels from then on.
        updateVisibleShape(boxes);
    }
    if (!partial) {
        if (!boxes.empty()) windows.present();
        return !boxes.empty();
    }
    std::vector<PlatformRect> shown;
    for (const ScreenBox &b : boxes) shown.push_back(asRect(b));
    if (exposed) {
        // Cut to its elements, the window shows nothing else; otherwise all of it is shown.
        if (windows.needsVisibleShape()) {
            for (const ScreenBox &b : elementsOnScreen(W, H)) shown.push_back(asRect(b));
        } else {
            shown = {{0, 0, W, H}};
        }
    }
    if (!shown.empty()) windows.showRects(shown);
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
    unloadCards();
    SPRITES.clear();
    FONTS.clear();
    platform_close();
    // A transfer still running keeps the HTTP library; the process ends around it.
    if (ONLINE && workerEnded) curl_global_cleanup();
    cleaned_up = true;
}

int run(Element *(*scene)()) {
    app_openWakeDescriptor();
    installSignalHandlers();
    getCWD();
    SetTraceLogLevel(LOG_WARNING);
    if (!platform_open(WINDOW_NAME)) return 1;
    Platform &windows = platform();
    ONLINE = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    InitPhysics();
    SetPhysicsWakeListener(app_wakeFromSignal);
    RESOLUTION = {(float)windows.width(), (float)windows.height()};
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
    float lastFrame = (float)FRAME;  // the last frame's length, as the statistics count it
    bool waited = false;             // the last frame ended in a wait for news
    bool shaped = windows.needsVisibleShape();
    damage_everything();
    while (!windows.shouldClose() && !pendingSignal) {
        if (app_beginFrame(frameStart, waited && !newsWaiting)) windows.checkStackingSoon();
        removeQueuedElements();
        online_drain();
        monitors_update(time, dt);
        overlay_update(time, dt);
        if (!app_resting()) windows.keepOnTop();
        Vector2 mouse = input_poll();
        Element *candidate = updateElements(mouse, dt, time);
        input_update(candidate, mouse);
        // A wait's pointer watch ends with the frame that heard the pointer come.
        windows.endPointerWatch(!input_passingThrough());
        if (app_frameHook()) app_frameHook()();
        saveConfig();  // no-op unless something changed it this frame
        if (++frames % 60 == 0) {
            pruneTextCache();
            pruneCards();
        }

        // A compositor started or stopped: the window is shown whole, or cut anew.
        if (windows.needsVisibleShape() != shaped) {
            shaped = !shaped;
            damage_everything();
        }
        // Beside a full-screen program nothing is drawn; the world and the schedule go on.
        if (windows.focusedFullscreen() != windows.hidden()) {
            windows.hide(windows.focusedFullscreen());
            std::cout << (windows.hidden() ? "stepping aside for a full-screen window" : "back from a full-screen window")
                      << std::endl;
            damage_everything();
        }
        FrameActivity activity;
        if (windows.hidden()) {
            input_takeExposed();
        } else {
            activity.drew = drawFrame(dt, input_takeExposed());
            stats.add(lastFrame, time, activity.drew);
        }
        windows.pollEvents();
        time += dt;

        activity.news = windows.drainNews() || newsWaiting;
        newsWaiting = false;
        activity.worldAsleep = IsPhysicsWorldAsleep();
        // Asked of the X server only when nothing else keeps the loop going. Over an element the
        // overlay takes the whole screen's pointer, and each move is an event that ends a wait;
        // passing through, it hears nothing of a pointer that stays among the elements' boxes
        // without reaching one, and the watch for the wait would take it at once.
        std::vector<ScreenBox> boxes;
        const bool passing = input_passingThrough();
        if (activity.worldAsleep && !activity.drew && !activity.news) {
            boxes = elementsTakingPointer(windows.width(), windows.height());
            activity.attended = input_held() || windows.keyboardHeld() ||
                                (passing && !windows.hidden() && pointerIn(boxes, mouse)) || windows.buttonDownAnywhere();
        }
        bool waits = false;
        const double wakeAt = app_planNextFrame(activity, frameStart, nextFrame, &waits);
        const double workEnd = monotonicSeconds();
        if (waits) {
            std::vector<PlatformRect> watched;
            for (const ScreenBox &b : boxes) watched.push_back(asRect(b));
            if (passing && !windows.hidden()) windows.watchPointerIn(watched);
            newsWaiting = waitForNews(wakeAt + LATE_WAKE_SECONDS);
            // The frame that wakes to the news catches up at once.
            if (newsWaiting) app_newsArrived();
        } else {
            // Sleep to the next frame; a frame that ran late starts the next at once, and the
            // schedule starts again from now rather than catching up with a burst of frames.
            sleepUntil(nextFrame);
        }
        double now = monotonicSeconds();
        dt = (float)(now - frameStart);
        // A wait is no frame: the rate and the statistics count the frame's own length.
        lastFrame = waits ? (float)std::max(workEnd - frameStart, FRAME) : dt;
        waited = waits;
        frameStart = now;
        measureFrameRate(lastFrame);
        nextFrame = waits ? now + FRAME : std::max(nextFrame + FRAME, now);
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
