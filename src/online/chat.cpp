/**********************************************************************************************
*   chat: see chat.h.
**********************************************************************************************/
#include "online/chat.h"

#include "companion/mibo.h"
#include "graphics/text.h"

namespace {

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
    e->position = {mibo ? mibo->position.x : e->position.x, 0};
    e->data["content"] = line;
    enablePhysics(e);
    return e;
}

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
    removeElement(bubble);
}
