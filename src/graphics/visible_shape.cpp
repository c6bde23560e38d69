/**********************************************************************************************
*   visible_shape: see visible_shape.h.
**********************************************************************************************/
#include "graphics/visible_shape.h"

#include <algorithm>
#include <cmath>

#include <GL/gl.h>

#include "core/element.h"
#include "core/globals.h"
#include "graphics/graphics.h"
#include "rlgl.h"

namespace {

struct Box {
    int x0, y0, x1, y1;  // half-open
};

// Everything an element can draw lies within its drawables' turned boxes (and its own size,
// for what its draw callback adds).
Box boundsOf(Element *e) {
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

bool overlap(const Box &a, const Box &b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Overlapping boxes become their union, so no pixel is read (or reported) twice. Each box
// swallows every later box it meets in one sweep; a grown box may then meet an earlier one,
// so sweeps repeat until nothing merges (a burst of a hundred tiles takes a few).
void mergeOverlapping(std::vector<Box> &boxes) {
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes.size(); i++)
            for (size_t j = i + 1; j < boxes.size();) {
                if (!overlap(boxes[i], boxes[j])) {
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

std::vector<unsigned char> pixels;
std::vector<VisibleRect> rects;

}  // namespace

void opaqueRects(const unsigned char *rgba, int x, int y, int width, int height, std::vector<VisibleRect> &out) {
    struct Span {
        int x0, x1;
        size_t rect;
    };
    std::vector<Span> previous, current;
    for (int row = 0; row < height; row++) {
        current.clear();
        const unsigned char *line = rgba + (size_t)row * (size_t)width * 4;
        for (int i = 0; i < width;) {
            if (line[i * 4 + 3] < 128) {
                i++;
                continue;
            }
            int start = i;
            while (i < width && line[i * 4 + 3] >= 128) i++;
            auto same = std::find_if(previous.begin(), previous.end(),
                                     [&](const Span &s) { return s.x0 == start && s.x1 == i; });
            if (same != previous.end()) {
                out[same->rect].height++;
                current.push_back({start, i, same->rect});
            } else {
                out.push_back({x + start, y + row, i - start, 1});
                current.push_back({start, i, out.size() - 1});
            }
        }
        std::swap(previous, current);
    }
}

void updateVisibleShape() {
    if (!x11_needsVisibleShape()) return;
    rlDrawRenderBatchActive();  // the frame must be complete before it is read
    const int W = GetScreenWidth(), H = GetScreenHeight();

    // A window cut to its drawn pixels takes clicks only there. An element that takes clicks
    // all over the screen (the block spawner's placing mode) therefore shows the whole window,
    // its see-through veil darkening the desktop while the mode lasts.
    for (Element *e : ELEMENTS)
        if (!e->ignoreInput && e->size.x >= (float)W && e->size.y >= (float)H) {
            VisibleRect all = {0, 0, W, H};
            x11_setVisibleShape(&all, 1);
            return;
        }

    std::vector<Box> boxes;
    for (Element *e : ELEMENTS) {
        Box b = boundsOf(e);
        b = {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, W), std::min(b.y1, H)};
        if (b.x0 < b.x1 && b.y0 < b.y1) boxes.push_back(b);
    }
    mergeOverlapping(boxes);

    rects.clear();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (const Box &b : boxes) {
        int w = b.x1 - b.x0, h = b.y1 - b.y0;
        pixels.resize((size_t)w * (size_t)h * 4);
        // GL rows run bottom-up; read them, then hand them over top row first.
        glReadPixels(b.x0, H - b.y1, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        for (int top = 0, bottom = h - 1; top < bottom; top++, bottom--)
            std::swap_ranges(pixels.begin() + (long)top * w * 4, pixels.begin() + (long)(top + 1) * w * 4,
                             pixels.begin() + (long)bottom * w * 4);
        opaqueRects(pixels.data(), b.x0, b.y0, w, h, rects);
    }
    x11_setVisibleShape(rects.data(), (int)rects.size());
}
