/**********************************************************************************************
*   block_spawner: see block_spawner.h.
**********************************************************************************************/
#include "companion/block_spawner.h"

#include <cstdlib>

#include "companion/menu.h"
#include "core/globals.h"
#include "graphics/color.h"

// Starts as nullptr, is set by blockspawner_spawn, and is cleared by the right click that removes
// the spawner.
Element *blockspawner = nullptr;

namespace {

// Drops a 128 by 128 block at the click that does not rotate, can be dragged and goes on a right
// click; its colour has a random hue from 0 to 359, a saturation from randf and full value.
void spawnBlock(Vector2 at) {
    Element *e = newElement(0);
    e->rotates = false;
    e->click = block_click;
    e->drag = genericDragElement;
    e->size = {128, 128};
    Drawable d;
    d.kind = RECTANGLE;
    d.size = e->size;
    float s = randf();
    float h = (float)(rand() % 360);
    d.color = ColorFromHSV(h, s, 1.0f);
    e->drawables.push_back(d);
    e->position = at;
    // A block the world has no room for would hang in the air untouchable: drop it.
    if (!enablePhysics(e)) removeElement(e);
}

}  // namespace

Element *blockspawner_spawn() {
    Element *e = newElement(100);
    e->rotates = false;
    // The spawner covers the whole resolution, so a click anywhere lands on it.
    e->size = RESOLUTION;
    Drawable frame;
    frame.kind = NINE_SLICE;
    frame.source = "assets/blockspawner";
    frame.size = e->size;
    frame.color = ColorFromHex("#ff8000");
    e->drawables.push_back(frame);
    e->click = blockspawner_click;
    blockspawner = e;
    // The menu only shows instructions: choosing does nothing, and a right click closes it.
    spawn_menu({"Left click to\nspawn boxes.", "Right click to\nfinish placing."}, {0, 40}, onChosen_noop);
    return e;
}

void blockspawner_click(Element *spawner, Vector2 mouse, MouseButton button) {
    if (button == MOUSE_BUTTON_LEFT) {
        spawnBlock(mouse);
    } else if (button == MOUSE_BUTTON_RIGHT) {
        // Cleared before removal, which only queues the element, so the global never names a
        // spawner due for destruction.
        blockspawner = nullptr;
        removeElement(spawner);
        menu_destroy();
    }
}

void block_click(Element *block, Vector2, MouseButton button) {
    if (button == MOUSE_BUTTON_RIGHT) removeElement(block);
}
