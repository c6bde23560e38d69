/**********************************************************************************************
*   menu: see menu.h.
**********************************************************************************************/
#include "companion/menu.h"

#include <algorithm>

#include "companion/mibo.h"
#include "companion/monitors.h"
#include "core/globals.h"
#include "graphics/text.h"
#include "physics/physics.h"

Element *menu = nullptr;

namespace {

// The speech bubble's tail: a picture beside the panel's lower corner on the side facing the
// mascot, pointing at it. Its pictures (one for each side) are TAIL_W x TAIL_H, their last
// TAIL_OVERLAP columns on that side laid over the panel's border to open into it, their top
// TAIL_ABOVE pixels above the panel's bottom edge (see scripts/make_art.py).
constexpr float TAIL_W = 24, TAIL_H = 28, TAIL_OVERLAP = 4, TAIL_ABOVE = 24;

// The tail is the last drawable, after the panel and the lines.
Drawable &tailOf(Element *m) { return m->drawables.back(); }

void pointTail(Element *m, bool mascotOnTheLeft) {
    Drawable &tail = tailOf(m);
    const float side = mascotOnTheLeft ? -1 : 1;
    tail.source = mascotOnTheLeft ? "assets/bubble.tail_l" : "assets/bubble.tail_r";
    tail.offset = {side * (m->size.x * 0.5f + TAIL_W * 0.5f - TAIL_OVERLAP),
                   m->size.y * 0.5f - TAIL_ABOVE + TAIL_H * 0.5f};
}

// Bursts a menu element; the global forgets it if it was the open one.
void burst(Element *m) {
    explodeIntoDrawables(m, 64, 5);
    if (menu == m) menu = nullptr;
}

}  // namespace

void menu_forget(Element *m) {
    if (menu == m) menu = nullptr;
}

Drawable menu_addText(Element *m, std::string text) {
    Drawable d;
    d.kind = TEXT;
    d.source = TEXT_FONT + text;
    d.size = {RESOLUTION.x * 0.5f, 0};
    d.color = {0, 0, 0, 255};
    m->drawables.push_back(d);
    return d;
}

Element *spawn_menu(std::vector<std::string> entries, std::vector<float> positions, MenuChosen onChosen) {
    // Every entry needs its position; lines without one (or positions without a line) are
    // left out rather than read past the end.
    const size_t count = std::min(entries.size(), positions.size());
    entries.resize(count);
    positions.resize(count);
    Element *m = newElement(1);
    m->rotates = false;
    menu = m;

    Drawable panel;
    panel.kind = NINE_SLICE;
    panel.source = "assets/bubble";
    panel.color = {255, 255, 255, 255};
    m->drawables.push_back(panel);

    size_t lowest = 0, highest = 0;
    for (size_t i = 1; i < positions.size(); i++) {
        if (positions[i] < positions[lowest]) lowest = i;
        if (positions[i] > positions[highest]) highest = i;
    }
    float widest = 0, top = 0, bottom = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        Vector2 size = getDrawableSize(m, menu_addText(m, entries[i]));
        if (size.x > widest) widest = size.x;
        if (i == lowest) top = positions[i] - size.y / 2;
        if (i == highest) bottom = positions[i] + size.y / 2;
    }
    float span = bottom - top;
    m->size = {widest + 16, span + 16};
    m->drawables[0].size = m->size;
    for (size_t i = 0; i < entries.size(); i++) {
        Drawable &line = m->drawables[1 + i];
        Vector2 size = getDrawableSize(m, line);
        line.offset = {(size.x - widest) / 2, positions[i] - span / 2 + 16};
    }

    Drawable tail;
    tail.kind = SPRITE;
    tail.size = {TAIL_W, TAIL_H};
    tail.color = {255, 255, 255, 255};
    m->drawables.push_back(tail);
    pointTail(m, true);

    m->update = menu_update;
    m->click = menu_click;
    m->destroy = menu_forget;
    m->handlers["onChosen"] = (ElementHandler)onChosen;

    // The mascot stands still while it talks.
    if (mibo) {
        PhysicsWorldLock lock = LockPhysicsWorld();
        if (PhysicsBody body = GetPhysicsBodyByID(mibo->bodyId)) body->velocity = {0, 0};
    }
    return m;
}

void menu_update(Element *m, float, double) {
    Element *mascot = getElementByID("mibo");
    if (!mascot) {  // a menu speaks for the mascot; without it there is nobody to follow
        burst(m);
        return;
    }
    m->position = {mascot->position.x + m->size.x * 0.5f + 32, mascot->position.y - 80};
    // Across several monitors a menu stays whole on the mascot's own.
    if (severalMonitors()) m->position = insideMonitor(m->position, m->size, monitorAt(mascot->position));
    // Pushed back over the mascot by a monitor's edge, it speaks from the mascot's other side.
    pointTail(m, m->position.x >= mascot->position.x);
}

void menu_click(Element *m, Vector2 mouse, MouseButton) {
    int index = getDrawableAtPosition(m, mouse);
    if (index == (int)m->drawables.size() - 1) index = 0;  // the tail is part of the panel
    if (index > 1) burst(m);
    auto chosen = m->handlers.find("onChosen");
    if (chosen != m->handlers.end() && chosen->second) ((MenuChosen)chosen->second)(m, index);
}

void menu_destroy() {
    if (menu) burst(menu);
}

void onChosen_noop(Element *, int) {}
