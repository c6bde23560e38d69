/**********************************************************************************************
*   visible_shape: see visible_shape.h.
**********************************************************************************************/
#include "graphics/visible_shape.h"

#include <algorithm>
#include <cmath>

#include <GL/gl.h>

#include "core/element.h"
#include "core/globals.h"
#include "graphics/damage.h"
#include "rlgl.h"

namespace {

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
    if (!x11_needsVisibleShape()) {
        x11_catchClicksEverywhere(false);  // a compositor shows the whole window, which takes the clicks
        return;
    }
    rlDrawRenderBatchActive();  // the frame must be complete before it is read
    const int W = GetScreenWidth(), H = GetScreenHeight();

    // A window cut to its drawn pixels takes clicks only there: an element that takes clicks
    // all over the screen (the block spawner's placing mode) gets them from the click pane,
    // while only its frame is shown and its see-through veil is left out.
    bool everywhere = false;
    for (Element *e : ELEMENTS)
        everywhere = everywhere || (!e->ignoreInput && e->size.x >= (float)W && e->size.y >= (float)H);
    x11_catchClicksEverywhere(everywhere);

    const std::vector<ScreenBox> boxes = elementsOnScreen(W, H);

    rects.clear();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (const ScreenBox &b : boxes) {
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
