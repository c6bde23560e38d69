/**********************************************************************************************
*   element: the one kind of on-screen object. Every visible or interactive thing is an
*   Element in ELEMENTS (sorted by layer, oldest first among equal layers), carrying drawables,
*   callbacks and optionally the id of a physics body.
*
*   Creation is immediate; removal is requested with removeElement and carried out at the next
*   frame start. Main thread only.
**********************************************************************************************/
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "raylib.h"

enum DrawableKind : int32_t { SPRITE = 0, NINE_SLICE = 1, TEXT = 2, RECTANGLE = 3 };

struct Drawable {
    DrawableKind kind = SPRITE;
    std::string source;       // image path, or "font:size:text" for TEXT
    Vector2 offset = {0, 0};  // centre relative to the element, in its rotated frame
    Vector2 size = {0, 0};    // TEXT: x = wrap width, y = letter spacing
    float rotation = 0;       // degrees, added to the element's
    Color color = {0, 0, 0, 0};
};

struct Element;
typedef void (*ElementDestroy)(Element *);
typedef void (*ElementUpdate)(Element *, float dt, double time);
typedef void (*ElementDraw)(Element *, float dt);
typedef void (*ElementClick)(Element *, Vector2 mouse, MouseButton button);
typedef void (*ElementMove)(Element *, Vector2 previous, Vector2 mouse, MouseButton button);
typedef void (*ElementCollide)(Element *, int bodyId, int otherId, Vector2 normal, Vector2 impulse);
typedef void (*ElementHandler)();  // untyped; cast back to the type its user stored

struct Element {
    std::string id;
    std::vector<Drawable> drawables;
    Vector2 position = {0, 0};
    Vector2 size = {1, 1};
    float rotation = 0;
    float restitution = 0.5f;
    float layer = 0;
    bool ignoreInput = false;
    int32_t bodyId = -1;
    bool rotates = true;
    bool autoFlip = false;
    bool flipped = false;
    std::map<std::string, ElementHandler> handlers;  // not owned
    std::map<std::string, std::any> data;            // owned, released with the element

    ElementDestroy destroy = nullptr;
    ElementUpdate update = nullptr;
    ElementDraw draw = nullptr;
    ElementClick click = nullptr;
    ElementMove drag = nullptr;
    ElementMove release = nullptr;
    ElementCollide collide = nullptr;
};

Element *newElement(int layer);
Element *getElementByID(const std::string &id);
void removeElement(Element *e);
void _removeElement(Element *e);
void updateElement(Element *e, float dt);
void drawElement(Element *e);
Vector2 getDrawableSize(Element *e, const Drawable &d);
int getDrawableAtPosition(Element *e, Vector2 p);

// A uniform pseudo-random number in [0, 1] from the C library's generator (1.0 can occur).
float randf();

struct PhysicsBodyData;

// Gives e a rectangle body of its size (density 1) with its restitution and its layer
// truncated to an integer, orientation frozen unless e->rotates. Null (and no body) when
// the world is full.
PhysicsBodyData *enablePhysics(Element *e);
// drag callback: pulls the body towards the cursor like a damped spring, on every physics step
// until the next frame pulls again (or DRAG_HOLD_MS pass without one).
void genericDragElement(Element *e, Vector2 previous, Vector2 cursor, MouseButton button);
// Ends the pull of a drag at once (the hold is over).
void releaseDrag(Element *e);
constexpr double DRAG_FRAME_MS = 1000.0 / 60.0;
constexpr double DRAG_HOLD_MS = 50.0;
// update callback: counts data["life"] (a float, seconds) down and removes e when it runs out.
void genericTemporaryElement(Element *e, float dt, double time);
// Replaces e by one loose physical element per drawable, flying outwards with the given
// speed; each lives between life and twice life seconds (forever when life is 0).
void explodeIntoDrawables(Element *e, float speed, float life);
// One diagnostic line: each drawable's label, then "at (x, y)".
std::string describeElement(Element *e);
