/**********************************************************************************************
*   monitors: see monitors.h.
**********************************************************************************************/
#include "companion/monitors.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "companion/overlay.h"
#include "core/globals.h"
#include "core/schedule.h"
#include "physics/physics.h"
#include "platform/platform.h"

namespace {

// The layout in use. monitors() reads it on first use, and monitors_start and monitors_set replace
// it. Once read, it holds at least one rectangle.
std::vector<Rectangle> screens;
// Ids of the wall bodies built by buildWalls. Each rebuild destroys them first, so walls from an
// old layout never linger.
std::vector<int> wallBodies;

bool same(const Rectangle &a, const Rectangle &b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Monitors of zero or negative size are dropped. If none are left, the whole resolution stands in
// as one screen, which keeps screens non-empty.
std::vector<Rectangle> readMonitors() {
    std::vector<Rectangle> out;
    for (const PlatformRect &a : platform().monitors())
        if (a.width > 0 && a.height > 0) out.push_back({(float)a.x, (float)a.y, (float)a.width, (float)a.height});
    if (out.empty()) out.push_back({0, 0, RESOLUTION.x, RESOLUTION.y});
    return out;
}

// Returns the squared distance, which is 0 on or inside the rectangle; callers only compare it.
// Example: r = {0, 0, 100, 100} and p = (130, 50) give dx 30, dy 0, so 900.
float distanceTo(const Rectangle &r, Vector2 p) {
    float dx = std::max({r.x - p.x, 0.0f, p.x - (r.x + r.width)});
    float dy = std::max({r.y - p.y, 0.0f, p.y - (r.y + r.height)});
    return dx * dx + dy * dy;
}

// The parts of a that b does not cover.
std::vector<Rectangle> cutAway(const Rectangle &a, const Rectangle &b) {
    float ax1 = a.x + a.width, ay1 = a.y + a.height, bx1 = b.x + b.width, by1 = b.y + b.height;
    // Rectangles that only touch along an edge count as not overlapping, so a is returned whole.
    if (b.x >= ax1 || bx1 <= a.x || b.y >= ay1 || by1 <= a.y) return {a};
    std::vector<Rectangle> out;
    // The top and bottom bands span a's full width, while the side bands cover only the shared
    // rows y0..y1, so the pieces never overlap. Example: a {0,0,10,10} minus b {4,4,2,2} gives
    // {0,0,10,4}, {0,6,10,4}, {0,4,4,2} and {6,4,4,2}.
    if (b.y > a.y) out.push_back({a.x, a.y, a.width, b.y - a.y});
    if (by1 < ay1) out.push_back({a.x, by1, a.width, ay1 - by1});
    float y0 = std::max(a.y, b.y), y1 = std::min(ay1, by1);
    if (b.x > a.x) out.push_back({a.x, y0, b.x - a.x, y1 - y0});
    if (bx1 < ax1) out.push_back({bx1, y0, ax1 - bx1, y1 - y0});
    return out;
}

// The stretches of [from, to] left when the given stretches are taken out.
std::vector<std::pair<float, float>> subtract(float from, float to, std::vector<std::pair<float, float>> taken) {
    // Once sorted by start, a single sweep suffices: `at` only advances, so overlapping stretches
    // merge. Example: [0, 10] minus (2,4) and (3,6) gives (0,2), then at becomes 4 and then 6,
    // leaving (6,10).
    std::sort(taken.begin(), taken.end());
    std::vector<std::pair<float, float>> out;
    float at = from;
    for (const auto &[a, b] : taken) {
        if (b <= at || a >= to) continue;
        if (a > at) out.push_back({at, a});
        at = std::max(at, b);
    }
    if (at < to) out.push_back({at, to});
    return out;
}

void destroyWallBodies() {
    PhysicsWorldLock lock = LockPhysicsWorld();
    for (int id : wallBodies) DestroyPhysicsBody(GetPhysicsBodyByID(id));
    wallBodies.clear();
}

void buildWalls() {
    destroyWallBodies();
    // One monitor exactly filling the resolution gets the two four-piece frames from createWalls.
    // This function owns the returned id array and frees it after copying.
    if (!severalMonitors() && same(screens[0], {0, 0, RESOLUTION.x, RESOLUTION.y})) {
        // The two permanent screen frames: one for everything, one for the jumping mascot.
        for (int layer : {INT32_MAX, INT32_MIN}) {
            int *ids = createWalls(screens[0], 256, layer);
            wallBodies.insert(wallBodies.end(), ids, ids + 4);
            delete[] ids;
        }
        return;
    }
    // Every wall is made twice. Layer INT32_MAX stops every body, and layer INT32_MIN is the one a
    // jumping mascot still meets. Walls whose body could not be created (id -1) are left out.
    const std::vector<Rectangle> walls = monitorWalls(screens, 256);
    PhysicsWorldLock lock = LockPhysicsWorld();
    for (int layer : {INT32_MAX, INT32_MIN})
        for (const Rectangle &w : walls) {
            int id = createWallBody({w.x + w.width / 2, w.y + w.height / 2}, w.width, w.height, layer);
            if (id >= 0) wallBodies.push_back(id);
        }
}

// Bodies where no monitor shows (a monitor went away under them) come back onto the nearest one.
void bringBodiesIn() {
    PhysicsWorldLock lock = LockPhysicsWorld();
    for (int i = 0, n = GetPhysicsBodiesCount(); i < n; i++) {
        PhysicsBody body = GetPhysicsBody(i);
        // Wall bodies are created disabled, so this skip also leaves the walls where they are.
        if (!body || !body->enabled) continue;
        bool seen = false;
        for (const Rectangle &m : screens) seen = seen || CheckCollisionPointRec(body->position, m);
        if (seen) continue;
        Rectangle m = monitorAt(body->position);
        // The body is clamped to 64 px inside the nearest monitor's edges.
        body->position = {std::clamp(body->position.x, m.x + 64, m.x + m.width - 64),
                          std::clamp(body->position.y, m.y + 64, m.y + m.height - 64)};
        body->velocity = {0, 0};  // moved, it wakes if it slept
    }
}

}  // namespace

const std::vector<Rectangle> &monitors() {
    // Lazy read, for callers that run before monitors_start.
    if (screens.empty()) screens = readMonitors();
    return screens;
}

bool severalMonitors() { return monitors().size() > 1; }

Rectangle monitorAt(Vector2 p) {
    const std::vector<Rectangle> &all = monitors();
    // Only a strictly nearer monitor replaces the current best, so among monitors at equal
    // distance (a point on shared edges) the first listed wins.
    const Rectangle *best = &all[0];
    for (const Rectangle &m : all)
        if (distanceTo(m, p) < distanceTo(*best, p)) best = &m;
    return *best;
}

Vector2 insideMonitor(Vector2 centre, Vector2 size, Rectangle m) {
    auto into = [](float c, float half, float lo, float hi) {
        // A box wider than the span is centred in it; otherwise it is clamped so both halves fit.
        // Example: a span of 0..1920, half 150 and centre 1850 gives 1770.
        return hi - lo < 2 * half ? (lo + hi) / 2 : std::clamp(c, lo + half, hi - half);
    };
    return {into(centre.x, size.x / 2, m.x, m.x + m.width), into(centre.y, size.y / 2, m.y, m.y + m.height)};
}

std::vector<Rectangle> monitorWalls(const std::vector<Rectangle> &all, float t) {
    std::vector<Rectangle> walls;
    for (const Rectangle &m : all) {
        const float x0 = m.x, y0 = m.y, x1 = m.x + m.width, y1 = m.y + m.height;
        // Each edge, with the stretches where a neighbour continues the screen across it.
        std::vector<std::pair<float, float>> top, bottom, left, right;
        for (const Rectangle &n : all) {
            if (&n == &m) continue;
            const float nx1 = n.x + n.width, ny1 = n.y + n.height;
            // A neighbour counts only when its edge meets this one exactly; subtract then clips
            // its stretch to this edge.
            if (ny1 == y0) top.push_back({n.x, nx1});
            if (n.y == y1) bottom.push_back({n.x, nx1});
            if (nx1 == x0) left.push_back({n.y, ny1});
            if (n.x == x1) right.push_back({n.y, ny1});
        }
        std::vector<Rectangle> pieces;
        // Each free stretch gets a wall t thick outside the edge, reaching t past both ends.
        // Example: a top edge 0..1920 with t 256 gives {-256, -256, 2432, 256}.
        for (const auto &[a, b] : subtract(x0, x1, top)) pieces.push_back({a - t, y0 - t, b - a + 2 * t, t});
        for (const auto &[a, b] : subtract(x0, x1, bottom)) pieces.push_back({a - t, y1, b - a + 2 * t, t});
        for (const auto &[a, b] : subtract(y0, y1, left)) pieces.push_back({x0 - t, a - t, t, b - a + 2 * t});
        for (const auto &[a, b] : subtract(y0, y1, right)) pieces.push_back({x1, a - t, t, b - a + 2 * t});
        // Nothing may stand where some monitor shows.
        for (const Rectangle &other : all) {
            std::vector<Rectangle> kept;
            for (const Rectangle &p : pieces)
                for (const Rectangle &q : cutAway(p, other)) kept.push_back(q);
            pieces.swap(kept);
        }
        for (const Rectangle &p : pieces)
            if (p.width > 0 && p.height > 0) walls.push_back(p);
    }
    return walls;
}

void monitors_start() {
    screens = readMonitors();
    platform().setMonitors(screens);
    if (severalMonitors()) std::cout << "monitors: " << screens.size() << std::endl;
    buildWalls();
}

void monitors_update(double time, float dt) {
    // A waiting loop hears of a new layout from the window system (RandR, a resized root, an output added) and
    // catches up in the frame after.
    if (!app_catchingUp() && (app_resting() || !everyInterval(time, dt, 1.0f, 0.5f))) return;
    std::vector<Rectangle> now = readMonitors();
    bool changed = now.size() != screens.size();
    // The comparison is positional, so the same monitors listed in another order also count as a
    // change.
    for (size_t i = 0; !changed && i < now.size(); i++) changed = !same(now[i], screens[i]);
    if (changed) monitors_set(now);
}

void monitors_set(const std::vector<Rectangle> &layout) {
    // An empty layout falls back to the whole screen, keeping screens non-empty for monitorAt.
    screens = layout.empty() ? std::vector<Rectangle>{{0, 0, RESOLUTION.x, RESOLUTION.y}} : layout;
    platform().setMonitors(screens);
    std::cout << "monitors changed: " << screens.size() << std::endl;
    buildWalls();
    // This runs after the walls are rebuilt, so bodies are placed against the new layout in
    // screens.
    bringBodiesIn();
}
