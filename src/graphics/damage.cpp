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

// What an element looked like when last drawn, and where.
struct Seen {
    size_t look = 0;
    DrawnPose pose = {{0, 0}, 0};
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

// Everything of an element's picture but where it stands and how it is turned.
size_t lookOf(const Element *e) {
    size_t h = 0;
    mixFloat(h, e->size.x);
    mixFloat(h, e->size.y);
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

// Whether e stands within the tolerance of the pose it was drawn at: no point of a box that
// reaches `reach` pixels from its centre has moved further.
bool closeTo(const DrawnPose &drawn, const Element *e, float reach) {
    const float dx = e->position.x - drawn.position.x, dy = e->position.y - drawn.position.y;
    float turn = fmodf(e->rotation - drawn.rotation, 360.0f);
    if (turn > 180) turn -= 360;
    if (turn < -180) turn += 360;
    const float swing = fabsf(turn) * 3.1415927f / 180.0f * reach;
    return sqrtf(dx * dx + dy * dy) + swing <= DRAWN_POSE_TOLERANCE_PX;
}

}  // namespace

DrawnPose damage_drawnPose(const Element *e) {
    auto found = seen.find(e);
    return found != seen.end() ? found->second.pose : DrawnPose{e->position, e->rotation};
}

ScreenBox elementBounds(Element *e) {
    float minX = e->position.x, minY = e->position.y, maxX = minX, maxY = minY;
    auto reach = [&](Vector2 centre, float ex, float ey) {
        minX = std::min(minX, centre.x - ex);
        minY = std::min(minY, centre.y - ey);
        maxX = std::max(maxX, centre.x + ex);
        maxY = std::max(maxY, centre.y + ey);
    };
    // A turned box's own extent, not the circle it can turn in: a wide chat bubble lying on
    // its side would otherwise damage three times its area at every move. Two pixels more
    // cover the rasteriser's rounding and the filtered edge of a turned picture.
    auto turned = [&](Vector2 centre, Vector2 size, float degrees) {
        const float phi = degrees * 3.1415927f / 180.0f;
        const float c = fabsf(cosf(phi)), s = fabsf(sinf(phi));
        reach(centre, 0.5f * (size.x * c + size.y * s) + 2, 0.5f * (size.x * s + size.y * c) + 2);
    };
    turned(e->position, e->size, e->rotation);
    for (const Drawable &d : e->drawables) {
        const Placement p = placeOnElement(e, d.offset, d.rotation);
        const Vector2 size = getDrawableSize(e, d);
        if (d.kind == NINE_SLICE) {
            // A panel's borders may differ side to side, which moves it off its offset: the
            // circle around it holds it whichever way it lies.
            const float r = 0.5f * sqrtf(size.x * size.x + size.y * size.y) + 2;
            reach(p.centre, r, r);
        } else {
            turned(p.centre, size, p.rotation);
        }
    }
    return {(int)floorf(minX), (int)floorf(minY), (int)ceilf(maxX), (int)ceilf(maxY)};
}

namespace {

double areaOf(const ScreenBox &b) { return (double)(b.x1 - b.x0) * (double)(b.y1 - b.y0); }

ScreenBox unionOf(const ScreenBox &a, const ScreenBox &b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Each box swallows every later box `joins` pairs it with in one sweep; a grown box may then
// join an earlier one, so sweeps repeat until nothing merges (a burst of a hundred tiles takes
// a few).
template <typename Joins>
void mergeWhile(std::vector<ScreenBox> &boxes, Joins joins) {
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes.size(); i++)
            for (size_t j = i + 1; j < boxes.size();) {
                if (!joins(boxes[i], boxes[j])) {
                    j++;
                    continue;
                }
                boxes[i] = unionOf(boxes[i], boxes[j]);
                boxes[j] = boxes.back();
                boxes.pop_back();
                merged = true;
            }
    }
}

}  // namespace

void mergeOverlapping(std::vector<ScreenBox> &boxes) { mergeWhile(boxes, boxesMeet); }

void mergeWhereCheaper(std::vector<ScreenBox> &boxes) {
    mergeWhile(boxes, [](const ScreenBox &a, const ScreenBox &b) {
        return areaOf(unionOf(a, b)) <= areaOf(a) + areaOf(b) + BOX_COST_PIXELS;
    });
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

std::vector<ScreenBox> elementsTakingPointer(int width, int height) {
    std::vector<ScreenBox> boxes;
    for (Element *e : ELEMENTS)
        if (!e->ignoreInput) addClipped(boxes, elementBounds(e), width, height);
    mergeOverlapping(boxes);
    return boxes;
}

void damage_everything() { everything = true; }

std::vector<ScreenBox> damage_collect(int width, int height) {
    std::vector<ScreenBox> boxes;
    for (auto &entry : seen) entry.second.present = false;
    for (Element *e : ELEMENTS) {
        const size_t look = lookOf(e);
        auto found = seen.find(e);
        if (found != seen.end() && found->second.look == look) {
            const ScreenBox &b = found->second.box;
            const float reach = 0.5f * hypotf((float)(b.x1 - b.x0), (float)(b.y1 - b.y0));
            if (closeTo(found->second.pose, e, reach)) {
                found->second.present = true;
                continue;
            }
        }
        ScreenBox box = elementBounds(e);
        // A new element that took a removed one's address still damages the old place.
        if (found != seen.end()) boxes.push_back(found->second.box);
        boxes.push_back(box);
        seen[e] = {look, {e->position, e->rotation}, box, true};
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
    mergeWhereCheaper(clipped);
    // Past half the screen, one whole redraw costs less than many pieces.
    double area = 0;
    for (const ScreenBox &b : clipped) area += areaOf(b);
    if (area > 0.5 * width * height) return {screen};
    return clipped;
}
