// The real overlay and frame loop with one fixed element: a 128 x 128 mascot sprite whose
// centre is at (300, 300) and which prints a line for each click, drag start and release.
// End-to-end tests use it to see transparency, pass-through and stacking as a person would.
#include <iostream>

#include "app/app.h"
#include "core/element.h"
#include "core/file.h"

namespace {

void onClick(Element *, Vector2 mouse, MouseButton button) {
    std::cout << "testbed click " << (int)button << " at " << (int)mouse.x << "," << (int)mouse.y << std::endl;
}
void onRelease(Element *, Vector2, Vector2, MouseButton) { std::cout << "testbed release" << std::endl; }

Element *scene() {
    loadConfig();
    Element *e = newElement(0);
    e->id = "testbed";
    e->position = {300, 300};
    e->size = {128, 128};
    Drawable sprite;
    sprite.kind = SPRITE;
    sprite.source = "assets/mibo/idle";
    sprite.size = {128, 128};
    sprite.color = WHITE;
    e->drawables.push_back(sprite);
    e->click = onClick;
    e->release = onRelease;
    std::cout << "testbed ready" << std::endl;
    return e;
}

}  // namespace

int main() { return run(scene); }
