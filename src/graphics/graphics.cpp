/**********************************************************************************************
*   graphics: drawable dispatch, placement rule, filled rectangles.
**********************************************************************************************/
#include "graphics/graphics.h"

#include <cmath>

#include "graphics/nineslice.h"
#include "graphics/sprite.h"
#include "graphics/text.h"

// Mirrors, then turns by the element's rotation, then moves to its position: an element at (100,
// 50) turned 90 degrees puts local (10, 0) at (100, 60).
Placement placeOnElement(const Element *element, Vector2 local, float rotation) {
    // Mirroring comes before the turn, so it is across the element's own vertical axis, whatever
    // its rotation.
    if (element->flipped) {
        local.x = -local.x;
        rotation = -rotation;
    }
    float phi = element->rotation / 180.0f * 3.1415927f;
    float c = cosf(phi), s = sinf(phi);
    Placement p;
    p.centre = {local.x * c - local.y * s + element->position.x, local.x * s + local.y * c + element->position.y};
    p.rotation = element->rotation + rotation;
    return p;
}

static void drawRectangle(Element *element, const Drawable &d) {
    Placement p = placeOnElement(element, d.offset, d.rotation);
    // The origin at half the size makes the rectangle turn about its placed centre rather than its
    // corner.
    DrawRectanglePro({p.centre.x, p.centre.y, d.size.x, d.size.y}, {d.size.x * 0.5f, d.size.y * 0.5f}, p.rotation,
                     d.color);
}

void drawElement(Element *element, Drawable drawable) {
    switch (drawable.kind) {
    case SPRITE: drawSprite(element, drawable); break;
    case NINE_SLICE: drawNineSlice(element, drawable); break;
    case TEXT: drawText(element, drawable); break;
    case RECTANGLE: drawRectangle(element, drawable); break;
    default: break;  // unknown kinds draw nothing
    }
}
