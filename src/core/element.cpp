/**********************************************************************************************
*   element: registry of on-screen objects, deferred removal, physics pull, piece hit-testing.
**********************************************************************************************/
#include "element.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/globals.h"
#include "core/input.h"
#include "core/schedule.h"
#include "graphics/card.h"
#include "graphics/color.h"
#include "graphics/graphics.h"
#include "graphics/text.h"
#include "physics/physics.h"

namespace {
constexpr float PI_F = 3.1415927f;
}

Element *newElement(int layer) {
    Element *e = new Element();
    e->position = {RESOLUTION.x * 0.5f, RESOLUTION.y * 0.5f};
    e->layer = (float)layer;
    auto at = std::find_if(ELEMENTS.begin(), ELEMENTS.end(),
                           [&](const Element *other) { return other->layer > e->layer; });
    ELEMENTS.insert(at, e);
    return e;
}

Element *getElementByID(const std::string &id) {
    for (Element *e : ELEMENTS)
        if (e->id == id) return e;
    return nullptr;
}

void removeElement(Element *e) {
    ELEMENTS_TO_BE_REMOVED.push_back(e);
    input_deleted(e);
    // The removal is carried out, and its place drawn again, at the next frame's start: a
    // quiet loop must not wait for news meanwhile (a tile whose life ran out stayed on screen).
    app_wakeSoon();
}

void _removeElement(Element *e) {
    if (e->destroy) e->destroy(e);
    // Whatever path destroys an element (and whatever its destroy callback asked for), no
    // removal request for it may survive: a stale pointer in the queue would be freed twice.
    ELEMENTS_TO_BE_REMOVED.erase(std::remove(ELEMENTS_TO_BE_REMOVED.begin(), ELEMENTS_TO_BE_REMOVED.end(), e),
                                 ELEMENTS_TO_BE_REMOVED.end());
    input_deleted(e);
    auto it = std::find(ELEMENTS.begin(), ELEMENTS.end(), e);
    if (it != ELEMENTS.end()) ELEMENTS.erase(it);
    if (e->bodyId != -1) {
        DestroyPhysicsBody(GetPhysicsBodyByID(e->bodyId));
        e->bodyId = -1;
    }
    delete e;  // data values, maps and drawables release themselves
}

void updateElement(Element *e, float) {
    if (e->bodyId == -1) return;
    PhysicsWorldLock lock = LockPhysicsWorld();
    PhysicsBody body = GetPhysicsBodyByID(e->bodyId);
    if (!body) return;  // the body can vanish (world closed, wall rebuilt); keep the last state
    e->position = body->position;
    if (e->rotates) {
        Vector2 v = GetPhysicsShapeVertex(body, 0);
        float a1 = atan2f(-(v.y - body->position.y), v.x - body->position.x);
        float a2 = atan2f(e->size.y, e->size.x);
        e->rotation = (a2 - a1) * 180.0f / PI_F;
    }
    if (e->autoFlip && fabsf(body->velocity.x) > 0.1f) e->flipped = body->velocity.x < 0;
}

void drawElement(Element *e) {
    if (drawCard(e)) return;
    for (const Drawable &d : e->drawables) drawElement(e, d);
}

Vector2 getDrawableSize(Element *e, const Drawable &d) {
    if (d.kind == TEXT) return measureText(e, d);
    return d.size;
}

int getDrawableAtPosition(Element *e, Vector2 p) {
    float theta = e->rotation * PI_F / 180.0f;
    float c = cosf(theta), s = sinf(theta);
    for (int i = (int)e->drawables.size() - 1; i >= 0; i--) {
        const Drawable &d = e->drawables[i];
        float qx = (p.x - e->position.x) - (d.offset.x * c - d.offset.y * s);
        float qy = (p.y - e->position.y) - (d.offset.x * s + d.offset.y * c);
        float phi = -d.rotation * PI_F / 180.0f;
        float c2 = cosf(phi), s2 = sinf(phi);
        float u = qx * c2 - qy * s2;
        float v = qx * s2 + qy * c2;
        Vector2 wh = getDrawableSize(e, d);
        if (-wh.x / 2 <= u && u <= wh.x / 2 && -wh.y / 2 <= v && v <= wh.y / 2) return i;
    }
    return -1;
}

float randf() { return (float)rand() * 4.656613e-10f; }

namespace {

// A body for e as enablePhysics describes; the caller holds the world lock.
PhysicsBody giveBody(Element *e) {
    PhysicsBody body = CreatePhysicsBodyRectangle(e->position, e->size.x, e->size.y, 1);
    if (!body) return nullptr;
    body->enabled = true;
    body->restitution = e->restitution;
    body->layer = (int32_t)e->layer;
    e->bodyId = (int32_t)body->id;
    if (!e->rotates) body->freezeOrient = true;
    return body;
}

}  // namespace

PhysicsBodyData *enablePhysics(Element *e) {
    PhysicsWorldLock lock = LockPhysicsWorld();
    return giveBody(e);
}

void genericDragElement(Element *e, Vector2, Vector2 cursor, MouseButton) {
    PhysicsWorldLock lock = LockPhysicsWorld();
    PhysicsBody body = GetPhysicsBodyByID(e->bodyId);
    if (!body) return;
    Vector2 d = {cursor.x - e->position.x, cursor.y - e->position.y};
    float pull = sqrtf(body->mass);
    // This strength is one frame's push at 60 frames a second given in a single step; held on
    // every step until the next frame renews it, it is spread over the steps of that frame, so
    // the pull is as strong as before and as long as the frame. A stalled frame loop lets go.
    const float spread = (float)(GetPhysicsTimeStep() / DRAG_FRAME_MS);
    Vector2 force = {pull * (0.5f * body->velocity.x + 0.5f * 0.3125f * d.x),
                     pull * (0.5f * body->velocity.y + 0.5f * 0.3125f * d.y)};
    PhysicsHoldForce(body, {force.x * spread, force.y * spread}, DRAG_HOLD_MS);
}

void releaseDrag(Element *e) {
    if (!e || e->bodyId == -1) return;
    PhysicsWorldLock lock = LockPhysicsWorld();
    PhysicsHoldForce(GetPhysicsBodyByID(e->bodyId), {0, 0}, 0);
}

void genericTemporaryElement(Element *e, float dt, double) {
    float *life = std::any_cast<float>(&e->data["life"]);
    if (!life) {  // installed without a lifetime: nothing to count, so it goes now
        removeElement(e);
        return;
    }
    *life -= dt;
    if (*life <= 0) removeElement(e);
    else app_wakeIn(*life);  // it may come to rest long before it goes
}

void explodeIntoDrawables(Element *e, float speed, float life) {
    Vector2 base = {0, 0};
    if (e->bodyId != -1) {
        PhysicsWorldLock lock = LockPhysicsWorld();
        if (PhysicsBody body = GetPhysicsBodyByID(e->bodyId)) {
            base = {body->velocity.x * FRAME_RATE, body->velocity.y * FRAME_RATE};
        }
    }
    const float theta = e->rotation * PI_F / 180.0f;
    const float c = cosf(theta), s = sinf(theta);
    // Last drawable first: each piece goes after the existing ones of its layer, so the old
    // background ends up on top of its former text lines.
    for (int i = (int)e->drawables.size() - 1; i >= 0; i--) {
        const Drawable &d = e->drawables[i];
        Element *piece = newElement((int)e->layer);
        Vector2 o = {d.offset.x * c - d.offset.y * s, d.offset.x * s + d.offset.y * c};
        piece->position = {e->position.x + o.x, e->position.y + o.y};
        piece->rotation = e->rotation + d.rotation;
        Drawable copy = d;
        copy.offset = {0, 0};
        copy.rotation = 0;
        piece->drawables.push_back(copy);
        piece->size = getDrawableSize(e, d);
        piece->ignoreInput = e->ignoreInput;
        piece->restitution = e->restitution;
        piece->drag = genericDragElement;
        {
            PhysicsWorldLock lock = LockPhysicsWorld();
            if (PhysicsBody body = giveBody(piece)) body->force = {speed * o.x + base.x, speed * o.y + base.y};
        }
        if (life > 0) {
            piece->update = genericTemporaryElement;
            piece->data["life"] = randf() * life + life;
        }
    }
    removeElement(e);
}

std::string describeElement(Element *e) {
    std::string text;
    for (const Drawable &d : e->drawables) {
        switch (d.kind) {
        case SPRITE: text += "image: " + d.source; break;
        case TEXT: text += "text: " + d.source; break;
        case RECTANGLE: text += "color: " + ColorToHex(d.color); break;
        default: break;
        }
        text += " ";
    }
    char at[96];
    snprintf(at, sizeof at, "at (%f, %f)\n", e->position.x, e->position.y);
    return text + at;
}
