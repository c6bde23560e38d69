/**********************************************************************************************
*   overlay: screen and window walls.
**********************************************************************************************/
#include "companion/overlay.h"

#include <cmath>

#include "physics/physics.h"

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
    for (int i = 0; i < 4; i++) {
        PhysicsBody body = CreatePhysicsBodyRectangle({walls[i].x, walls[i].y}, walls[i].width, walls[i].height,
                                                      3.4028235e38f);
        if (!body) {
            ids[i] = -1;
            continue;
        }
        body->enabled = false;
        body->staticFriction = 0;
        body->dynamicFriction = 1;
        body->restitution = 1;
        body->layer = layer;
        ids[i] = (int)body->id;
    }
    return ids;
}

bool everyInterval(float time, float dt, float interval, float offset) {
    float a = fmodf(time + interval - offset, interval);
    float b = fmodf(time + dt + interval - offset, interval);
    return a > b;
}
