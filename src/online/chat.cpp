/**********************************************************************************************
*   chat: see chat.h.
**********************************************************************************************/
#include "online/chat.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>

#include "companion/mibo.h"
#include "companion/monitors.h"
#include "core/globals.h"
#include "core/schedule.h"
#include "graphics/text.h"

namespace {

std::vector<Element *> bubbles;  // oldest first

void forgetBubble(Element *bubble) { bubbles.erase(std::remove(bubbles.begin(), bubbles.end(), bubble), bubbles.end()); }

float screenLimit() { return RESOLUTION.x * RESOLUTION.y / 3; }

// A bubble wears the speech bubbles' dark outline (the menus' panel colour), so a white
// bubble still reads on a white desktop: a frame around the box, which the body includes.
constexpr float OUTLINE_PX = 2;
const Color OUTLINE_COLOR = {34, 32, 52, 255};

// Bursts the oldest bubbles until those left cover at most a third of the screen; the newest
// always stays.
void makeRoom() {
    float covered = 0;
    for (Element *b : bubbles) covered += b->size.x * b->size.y;
    while (covered > screenLimit() && bubbles.size() > 1) {
        Element *oldest = bubbles.front();
        covered -= oldest->size.x * oldest->size.y;
        chat_click(oldest, oldest->position, oldest->position, MOUSE_BUTTON_LEFT);
    }
}

// The area a bubble for the line will take.
float bubbleArea(const std::string &line) {
    Drawable words;
    words.kind = TEXT;
    words.source = TEXT_FONT + line;
    words.size = {256, 0};
    Vector2 measured = measureText(nullptr, words);
    return (measured.x + 8 + 2 * OUTLINE_PX) * (measured.y + 8 + 2 * OUTLINE_PX);
}

// Of one poll's lines (newest first), those that fit in a third of the screen together: the
// oldest lines are dropped unread rather than made into bubbles that burst the newer lines
// of the same poll into tiles of words nobody saw. The newest line always stays.
std::vector<std::string> fitting(const std::vector<std::string> &lines) {
    std::vector<std::string> kept;
    float covered = 0;
    for (const std::string &line : lines) {
        covered += bubbleArea(line);
        if (!kept.empty() && covered > screenLimit()) {
            std::cout << "chat: a line dropped unseen, the screen holds no more bubbles" << std::endl;
            continue;
        }
        kept.push_back(line);
    }
    return kept;
}

// Lines waiting for their turn to fall, in order, and the run time of the next turn.
std::deque<std::string> waiting;
double nextLineAt = 0;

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

void outline(Element *e) {
    Drawable frame = e->drawables[0];
    frame.color = OUTLINE_COLOR;
    e->size = {e->size.x + 2 * OUTLINE_PX, e->size.y + 2 * OUTLINE_PX};
    frame.size = e->size;
    e->drawables.insert(e->drawables.begin(), frame);
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

namespace {

Element *spawnBubble(const std::string &line) {
    Element *e = newElement(-1);
    e->drag = genericDragElement;
    e->release = chat_click;
    e->size = {256, 128};
    dress(e, line, {256, 0});
    outline(e);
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
    return e;
}

}  // namespace

Element *spawn_chat(std::string line) {
    Element *e = spawnBubble(line);
    makeRoom();
    return e;
}

void spawn_chats(const std::vector<std::string> &lines) {
    for (const std::string &line : fitting(lines)) spawn_chat(line);
}

void chat_queueLines(const std::vector<std::string> &lines) {
    for (std::string &line : fitting(lines)) waiting.push_back(std::move(line));
}

void chat_spawnWaiting(double time) {
    if (waiting.empty()) return;
    if (time >= nextLineAt) {
        spawn_chat(waiting.front());
        waiting.pop_front();
        nextLineAt = time + LINE_SPACING_SECONDS;
    }
    if (!waiting.empty()) app_wakeIn(nextLineAt - time);
}

size_t chat_waitingLines() { return waiting.size(); }

const std::vector<Element *> &chat_bubbles() { return bubbles; }

namespace {

// Tiles that have not begun to fade, oldest first.
std::deque<Element *> tiles;

void forgetTile(Element *tile) {
    auto it = std::find(tiles.begin(), tiles.end(), tile);
    if (it != tiles.end()) tiles.erase(it);
}

void setAlpha(Element *tile, float share) {
    const unsigned char alpha = (unsigned char)std::lround(255 * std::clamp(share, 0.0f, 1.0f));
    for (Drawable &d : tile->drawables) d.color.a = alpha;
}

void tileUpdate(Element *tile, float dt, double time) {
    genericTemporaryElement(tile, dt, time);
    if (!tile->data.count("fading")) return;
    const float *life = std::any_cast<float>(&tile->data["life"]);
    setAlpha(tile, life ? *life / TILE_FADE_SECONDS : 0);
    app_wakeSoon();  // the fade is an animation
}

// The oldest tile makes way: it fades out over a moment instead of living its full life.
void fadeOldest() {
    Element *oldest = tiles.front();
    tiles.pop_front();
    float *life = std::any_cast<float>(&oldest->data["life"]);
    if (life) *life = std::min(*life, TILE_FADE_SECONDS);
    oldest->data["fading"] = true;
}

}  // namespace

bool chat_isTile(Element *e) { return e->update == tileUpdate; }

size_t chat_liveTiles() { return tiles.size(); }

void chat_click(Element *bubble, Vector2, Vector2, MouseButton) {
    const std::string *content = std::any_cast<std::string>(&bubble->data["content"]);
    const std::string text = content ? *content : std::string();
    for (unsigned char c : text) {
        if (isSpace(c)) continue;
        if (tiles.size() >= TILE_BUDGET) fadeOldest();
        Element *t = newElement(-1);
        t->size = {32, 32};
        dress(t, std::string(1, (char)c), {0, 0});
        t->position = bubble->position;
        t->update = tileUpdate;
        t->destroy = forgetTile;
        t->rotation = randf() * 360;
        t->data["life"] = randf() * 3 + 3;
        enablePhysics(t);
        tiles.push_back(t);
    }
    forgetBubble(bubble);
    removeElement(bubble);
}
