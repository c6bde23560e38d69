/**********************************************************************************************
*   damage: see damage.h. An element's picture is fully given by its position, size, rotation,
*   mirroring and drawables (sprites and fonts are looked up by name and never change behind a
*   name), so comparing those with the last frame drawn finds every change.
**********************************************************************************************/
#include "graphics/damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "core/globals.h"
#include "graphics/graphics.h"

namespace {

// What an element looked like when last drawn.
struct Seen {
    size_t picture = 0;
    ScreenBox box = {0, 0, 0, 0};
    bool present = false;  // still in ELEMENTS this time (cleared and set by each collect)
};

std::unordered_map<const Element *, Seen> seen;
bool everything = true;

void mix(size_t &h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }
void mixFloat(size_t &h, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    mix(h, bits);
}

size_t pictureOf(const Element *e) {
    size_t h = 0;
    mixFloat(h, e->position.x);
    mixFloat(h, e->position.y);
    mixFloat(h, e->size.x);
    mixFloat(h, e->size.y);
    mixFloat(h, e->rotation);
    mix(h, e->flipped);
    mix(h, (size_t)(uintptr_t)e->draw);
    for (const Drawable &d : e->drawables) {
        mix(h, (size_t)d.kind);
        mix(h, std::hash<std::string>()(d.source));
        mixFloat(h, d.offset.x);
        mixFloat(h, d.offset.y);
        mixFloat(h, d.size.x);
        mixFloat(h, d.size.y);
        mixFloat(h, d.rotation);
        mix(h, ((size_t)d.color.r << 24) | ((size_t)d.color.g << 16) | ((size_t)d.color.b << 8) | d.color.a);
    }
    return h;
}

}  // namespace

ScreenBox elementBounds(Element *e) {
    float minX = e->position.x, minY = e->position.y, maxX = minX, maxY = minY;
    auto grow = [&](Vector2 centre, Vector2 size) {
        float r = 0.5f * sqrtf(size.x * size.x + size.y * size.y) + 2;
        minX = std::min(minX, centre.x - r);
        minY = std::min(minY, centre.y - r);
        maxX = std::max(maxX, centre.x + r);
        maxY = std::max(maxY, centre.y + r);
    };
    grow(e->position, e->size);
    for (const Drawable &d : e->drawables) grow(placeOnElement(e, d.offset, d.rotation).centre, getDrawableSize(e, d));
    return {(int)floorf(minX), (int)floorf(minY), (int)ceilf(maxX), (int)ceilf(maxY)};
}

// Each box swallows every later box it meets in one sweep; a grown box may then meet an
// earlier one, so sweeps repeat until nothing merges (a burst of a hundred tiles takes a few).
void mergeOverlapping(std::vector<ScreenBox> &boxes) {
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes.size(); i++)
            for (size_t j = i + 1; j < boxes.size();) {
                if (!boxesMeet(boxes[i], boxes[j])) {
                    j++;
                    continue;
                }
                boxes[i] = {std::min(boxes[i].x0, boxes[j].x0), std::min(boxes[i].y0, boxes[j].y0),
                            std::max(boxes[i].x1, boxes[j].x1), std::max(boxes[i].y1, boxes[j].y1)};
                boxes[j] = boxes.back();
                boxes.pop_back();
                merged = true;
            }
    }
}

namespace {

// Adds the part of b on the screen, if any.
void addClipped(std::vector<ScreenBox> &out, const ScreenBox &b, int width, int height) {
    ScreenBox c = {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, width), std::min(b.y1, height)};
    if (c.x0 < c.x1 && c.y0 < c.y1) out.push_back(c);
}

}  // namespace

std::vector<ScreenBox> elementsOnScreen(int width, int height) {
    std::vector<ScreenBox> boxes;
    for (Element *e : ELEMENTS) addClipped(boxes, elementBounds(e), width, height);
    mergeOverlapping(boxes);
    return boxes;
}

void damage_everything() { everything = true; }

std::vector<ScreenBox> damage_collect(int width, int height) {
    std::vector<ScreenBox> boxes;
    for (auto &entry : seen) entry.second.present = false;
    for (Element *e : ELEMENTS) {
        size_t picture = pictureOf(e);
        auto found = seen.find(e);
        if (found != seen.end() && found->second.picture == picture) {
            found->second.present = true;
            continue;
        }
        ScreenBox box = elementBounds(e);
        // A new element that took a removed one's address still damages the old place.
        if (found != seen.end()) boxes.push_back(found->second.box);
        boxes.push_back(box);
        seen[e] = {picture, box, true};
    }
    for (auto it = seen.begin(); it != seen.end();) {
        if (it->second.present) {
            ++it;
            continue;
        }
        boxes.push_back(it->second.box);
        it = seen.erase(it);
    }

    const ScreenBox screen = {0, 0, width, height};
    if (everything) {
        everything = false;
        return {screen};
    }
    std::vector<ScreenBox> clipped;
    for (const ScreenBox &b : boxes) addClipped(clipped, b, width, height);
    mergeOverlapping(clipped);
    // Past half the screen, one whole redraw costs less than many pieces.
    double area = 0;
    for (const ScreenBox &b : clipped) area += (double)(b.x1 - b.x0) * (b.y1 - b.y0);
    if (area > 0.5 * width * height) return {screen};
    return clipped;
}
