/**********************************************************************************************
*   overlay: screen and window walls.
**********************************************************************************************/
#include "companion/overlay.h"

#include <cmath>

#include "core/globals.h"
#include "core/schedule.h"
#include "physics/physics.h"
#include "platform/platform.h"

int *wallIDs = nullptr;
Rectangle wallRect = {0, 0, 0, 0};

int *createWalls(Rectangle r, float t, int layer) {
    const float x = r.x, y = r.y, w = r.width, h = r.height;
    // The horizontal walls reach over the corners, so the frame is closed.
    const Rectangle walls[4] = {
        {x + w / 2, y - t / 2, w + 2 * t, t},      // top
        {x + w / 2, y + h + t / 2, w + 2 * t, t},  // bottom
        {x - t / 2, y + h / 2, t, h + 2 * t},      // left
        {x + w + t / 2, y + h / 2, t, h + 2 * t},  // right
    };
    int *ids = new int[4];
    PhysicsWorldLock lock = LockPhysicsWorld();
    for (int i = 0; i < 4; i++) ids[i] = createWallBody({walls[i].x, walls[i].y}, walls[i].width, walls[i].height, layer);
    return ids;
}

int createWallBody(Vector2 centre, float width, float height, int layer) {
    PhysicsWorldLock lock = LockPhysicsWorld();
    PhysicsBody body = CreatePhysicsBodyRectangle(centre, width, height, 3.4028235e38f);
    if (!body) return -1;
    body->enabled = false;
    body->staticFriction = 0;
    body->dynamicFriction = 1;
    body->restitution = 1;
    body->layer = layer;
    return (int)body->id;
}

bool everyInterval(double time, float dt, float interval, float offset) {
    // In double: the run time reaches millions of seconds, where a float has no room left
    // for a frame's worth of change. Counting whole intervals rather than comparing remainders
    // also sees a boundary passed by a frame longer than the interval.
    return floor((time + dt - offset) / interval) > floor((time - offset) / interval);
}

double untilInterval(double time, float dt, float interval, float offset) {
    const double now = time + dt;
    return offset + (floor((now - offset) / interval) + 1) * interval - now;
}

namespace {

void destroyWalls() {
    if (!wallIDs) return;
    PhysicsWorldLock lock = LockPhysicsWorld();
    for (int i = 3; i >= 0; i--) DestroyPhysicsBody(GetPhysicsBodyByID(wallIDs[i]));
    delete[] wallIDs;
    wallIDs = nullptr;
}

}  // namespace

void overlay_update(double time, float dt) {
    // Whatever can move the walls is news from the window system (a window moved, restacked
    // or focused, a button pressed anywhere), which brings a catch-up frame; the turns guard
    // against news missed while frames run.
    if (!app_catchingUp() && (app_resting() || !everyInterval(time, dt, 0.1f, 0))) return;
    // Nothing may get caught on a window that is being dragged, nor may a thrown object.
    Rectangle r;
    if (platform().buttonDownAnywhere() || !platform().focusedWindow(&r)) {
        destroyWalls();
        return;
    }
    if (r.x == 0 && r.y == 0 && (r.height == 0 || r.width == 0 || (r.width > RESOLUTION.x && r.height > RESOLUTION.y)))
        r = wallRect;
    if (wallIDs && r.x == wallRect.x && r.y == wallRect.y && r.width == wallRect.width && r.height == wallRect.height)
        return;
    destroyWalls();
    wallIDs = createWalls(r, 16, INT32_MAX);
    wallRect = r;
}
