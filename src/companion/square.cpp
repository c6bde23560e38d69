/**********************************************************************************************
*   square: see square.h.
**********************************************************************************************/
#include "companion/square.h"

#include "graphics/color.h"

namespace {

void onSquareClick(Element *e, Vector2 mouse, MouseButton) { getDrawableAtPosition(e, mouse); }
// Pulls the body towards the cursor with a held force, instead of moving the element directly.
void onSquareDrag(Element *e, Vector2 previous, Vector2 mouse, MouseButton button) {
    genericDragElement(e, previous, mouse, button);
}
void onSquareRelease(Element *, Vector2, Vector2, MouseButton) {}
void onSquareCollide(Element *, int, int, Vector2, Vector2) {}

}  // namespace

Element *addSquare(Vector2 position, int layer, Vector2 size) {
    Element *e = newElement(layer);
    e->position = position;
    e->size = size;
    e->rotates = false;
    e->click = onSquareClick;
    e->drag = onSquareDrag;
    e->release = onSquareRelease;
    e->collide = onSquareCollide;
    // Last: the body is built from the size, layer, restitution and rotates set above; with the
    // world full, bodyId stays -1.
    enablePhysics(e);
    return e;
}

// Later subsquares draw on top, and hit-testing walks drawables from the last, so they also catch
// clicks first.
void addSubsquare(Element *square, std::string colour, Vector2 size, Vector2 offset) {
    Drawable d;
    d.kind = RECTANGLE;
    d.color = ColorFromHex(colour);
    d.size = size;
    d.offset = offset;
    square->drawables.push_back(d);
}

Element *squareInit(Vector2 position) {
    Element *e = addSquare(position, 0, {128, 128});
    // Random saturation and hue at full brightness: s = 0 gives white whatever the hue.
    float s = randf();
    Color c = ColorFromHSV(randf() * 360, s, 1);
    addSubsquare(e, ColorToHex(c), {128, 128}, {0, 0});
    return e;
}
