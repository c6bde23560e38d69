/**********************************************************************************************
*   chat: see chat.h.
**********************************************************************************************/
#include "online/chat.h"

#include <algorithm>
#include <iostream>

#include "companion/mibo.h"
#include "companion/monitors.h"
#include "core/globals.h"
#include "graphics/text.h"

namespace {

std::vector<Element *> bubbles;  // oldest first

void forgetBubble(Element *bubble) { bubbles.erase(std::remove(bubbles.begin(), bubbles.end(), bubble), bubbles.end()); }

// Bursts the oldest bubbles until those left cover at most a third of the screen.
void makeRoom() {
    const float limit = RESOLUTION.x * RESOLUTION.y / 3;
    float covered = 0;
    for (Element *b : bubbles) covered += b->size.x * b->size.y;
    while (covered > limit && bubbles.size() > 1) {
        Element *oldest = bubbles.front();
        covered -= oldest->size.x * oldest->size.y;
        chat_click(oldest, oldest->position, oldest->position, MOUSE_BUTTON_LEFT);
    }
}

// A white box with black text, sized to the text plus a 4-pixel margin.
void dress(Element *e, const std::string &text, Vector2 wrap) {
    Drawable box;
    box.kind = RECTANGLE;
    box.size = e->size;
    box.color = {255, 255, 255, 255};
    e->drawables.push_back(box);
    Drawable words;
    words.kind = TEXT;
    words.source = TEXT_FONT + text;
    words.size = wrap;
    words.color = {0, 0, 0, 255};
    e->drawables.push_back(words);
    Vector2 measured = getDrawableSize(e, e->drawables[1]);
    e->size = {measured.x + 8, measured.y + 8};
    e->drawables[0].size = e->size;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Element *spawn_chat(std::string line) {
    Element *e = newElement(-1);
    e->drag = genericDragElement;
    e->release = chat_click;
    e->size = {256, 128};
    dress(e, line, {256, 0});
    // From the top of the monitor the mascot is on (the screen's top edge, with one monitor).
    Vector2 above = {mibo ? mibo->position.x : e->position.x, 0};
    if (severalMonitors()) {
        Rectangle m = monitorAt(mibo ? mibo->position : e->position);
        above = {insideMonitor(above, e->size, m).x, m.y};
    }
    e->position = above;
    e->data["content"] = line;
    if (!enablePhysics(e)) {
        // Without a body it would hang at the top edge for good.
        std::cout << "no room in the world for the chat line \"" << line << "\"" << std::endl;
        removeElement(e);
        return nullptr;
    }
    e->destroy = forgetBubble;
    bubbles.push_back(e);
    makeRoom();
    return e;
}

const std::vector<Element *> &chat_bubbles() { return bubbles; }

void chat_click(Element *bubble, Vector2, Vector2, MouseButton) {
    const std::string *content = std::any_cast<std::string>(&bubble->data["content"]);
    const std::string text = content ? *content : std::string();
    for (unsigned char c : text) {
        if (isSpace(c)) continue;
        Element *t = newElement(-1);
        t->size = {32, 32};
        dress(t, std::string(1, (char)c), {0, 0});
        t->position = bubble->position;
        t->update = genericTemporaryElement;
        t->rotation = randf() * 360;
        t->data["life"] = randf() * 3 + 3;
        enablePhysics(t);
    }
    forgetBubble(bubble);
    removeElement(bubble);
}
