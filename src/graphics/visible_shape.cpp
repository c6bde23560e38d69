/**********************************************************************************************
*   visible_shape: see visible_shape.h.
**********************************************************************************************/
#include "graphics/visible_shape.h"

#include <algorithm>
#include <cmath>

#include <GL/gl.h>

#include "core/element.h"
#include "core/globals.h"
#include "rlgl.h"

namespace {

// Opaque pixels [x0, x1) of one row.
struct Span {
    int x0, x1;
};

// A span read back on a screen row, before it joins the row's spans.
struct RowRun {
    int y, x0, x1;
};

ScreenBox meet(const ScreenBox &a, const ScreenBox &b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

bool isEmpty(const ScreenBox &b) { return b.x0 >= b.x1 || b.y0 >= b.y1; }

// Spans come in by x0; one that touches or overlaps the last joins it, so each row keeps
// maximal runs, the ones a scan of the whole row would find.
void append(std::vector<Span> &row, Span s) {
    if (!row.empty() && row.back().x1 >= s.x0)
        row.back().x1 = std::max(row.back().x1, s.x1);
    else
        row.push_back(s);
}

// The opaque runs of `part` within `clip`.
void scan(const ScreenPixels &part, const ScreenBox &clip, std::vector<RowRun> &out) {
    const int w = part.box.x1 - part.box.x0, h = part.box.y1 - part.box.y0;
    for (int y = clip.y0; y < clip.y1; y++) {
        const int row = part.bottomUp ? h - 1 - (y - part.box.y0) : y - part.box.y0;
        const unsigned char *line = part.rgba + (size_t)row * (size_t)w * 4;
        const int x0 = clip.x0 - part.box.x0, x1 = clip.x1 - part.box.x0;
        for (int x = x0; x < x1;) {
            if (line[(size_t)x * 4 + 3] < 128) {
                x++;
                continue;
            }
            const int start = x;
            while (x < x1 && line[(size_t)x * 4 + 3] >= 128) x++;
            out.push_back({y, part.box.x0 + start, part.box.x0 + x});
        }
    }
}

}  // namespace

struct VisibleSpans::Rows {
    int width = 0, height = 0;
    std::vector<std::vector<Span>> spans;  // one sorted list of maximal runs per screen row
    // Kept between calls so that a frame allocates nothing.
    std::vector<RowRun> fresh;
    std::vector<Span> scratch;
};

VisibleSpans::VisibleSpans() : rows(new Rows) {}
VisibleSpans::~VisibleSpans() = default;

void VisibleSpans::reset(int width, int height) {
    rows->width = std::max(width, 0);
    rows->height = std::max(height, 0);
    rows->spans.resize((size_t)rows->height);
    for (std::vector<Span> &row : rows->spans) row.clear();
}

int VisibleSpans::width() const { return rows->width; }
int VisibleSpans::height() const { return rows->height; }

void VisibleSpans::replace(const ScreenBox &damaged, const std::vector<ScreenPixels> &parts) {
    const ScreenBox box = meet(damaged, {0, 0, rows->width, rows->height});
    if (isEmpty(box)) return;
    std::vector<RowRun> &fresh = rows->fresh;
    fresh.clear();
    for (const ScreenPixels &part : parts) {
        const ScreenBox clip = meet(part.box, box);
        if (!isEmpty(clip)) scan(part, clip, fresh);
    }
    // Parts may overlap and come in any order.
    std::sort(fresh.begin(), fresh.end(),
              [](const RowRun &a, const RowRun &b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });

    size_t next = 0;
    for (int y = box.y0; y < box.y1; y++) {
        std::vector<Span> &row = rows->spans[(size_t)y];
        while (next < fresh.size() && fresh[next].y < y) next++;
        const bool adds = next < fresh.size() && fresh[next].y == y;
        // Rows are sorted, so the first span that reaches into the box says whether any does.
        auto reach = std::lower_bound(row.begin(), row.end(), box.x0, [](const Span &s, int x) { return s.x1 <= x; });
        if (!adds && (reach == row.end() || reach->x0 >= box.x1)) continue;

        std::vector<Span> &out = rows->scratch;
        out.assign(row.begin(), reach);
        size_t i = (size_t)(reach - row.begin());
        // A span that crosses an edge of the box keeps its part outside.
        if (i < row.size() && row[i].x0 < box.x0) out.push_back({row[i].x0, box.x0});
        for (; next < fresh.size() && fresh[next].y == y; next++) append(out, {fresh[next].x0, fresh[next].x1});
        while (i < row.size() && row[i].x1 <= box.x1) i++;
        for (; i < row.size(); i++) append(out, {std::max(row[i].x0, box.x1), row[i].x1});
        std::swap(row, out);
    }
}

void VisibleSpans::rects(std::vector<PlatformRect> &out) const {
    out.clear();
    // The spans of the row above, each with the rectangle it extends.
    struct Open {
        Span span;
        size_t rect;
    };
    std::vector<Open> previous, current;
    for (int y = 0; y < rows->height; y++) {
        current.clear();
        size_t j = 0;
        for (const Span &s : rows->spans[(size_t)y]) {
            while (j < previous.size() && previous[j].span.x0 < s.x0) j++;
            if (j < previous.size() && previous[j].span.x0 == s.x0 && previous[j].span.x1 == s.x1) {
                out[previous[j].rect].height++;
                current.push_back({s, previous[j].rect});
            } else {
                out.push_back({s.x0, y, s.x1 - s.x0, 1});
                current.push_back({s, out.size() - 1});
            }
        }
        std::swap(previous, current);
    }
}

namespace {

VisibleSpans shape;
std::vector<unsigned char> pixels;
std::vector<size_t> offsets;
std::vector<ScreenPixels> parts;
std::vector<PlatformRect> rects;

}  // namespace

void opaqueRects(const unsigned char *rgba, int x, int y, int width, int height, std::vector<PlatformRect> &out) {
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

void updateVisibleShape(const std::vector<ScreenBox> &damaged) {
    Platform &windows = platform();
    const int W = windows.width(), H = windows.height();
    if (!windows.needsVisibleShape()) {
        windows.catchClicksEverywhere(false);  // a compositor shows the whole window, which takes the clicks
        // Where the window system keeps what takes the pointer apart from what is seen
        // (Wayland's input region), the pointer is taken where the elements that want it are.
        if (windows.pointerByShape()) {
            rects.clear();
            for (const ScreenBox &b : elementsTakingPointer(W, H)) rects.push_back({b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0});
            windows.setVisibleShape(rects);
        }
        // Frames drawn meanwhile are not read: a cut needed again later starts from nothing.
        shape.reset(0, 0);
        return;
    }
    rlDrawRenderBatchActive();  // the frame must be complete before it is read

    // A window cut to its drawn pixels takes clicks only there: an element that takes clicks
    // all over the screen (the block spawner's placing mode) gets them from the click pane,
    // while only its frame is shown and its see-through veil is left out.
    bool everywhere = false;
    for (Element *e : ELEMENTS)
        everywhere = everywhere || (!e->ignoreInput && e->size.x >= (float)W && e->size.y >= (float)H);
    windows.catchClicksEverywhere(everywhere);

    // Spans from another screen size, or from before a time with a compositor, say nothing
    // about this picture: all of it is read, whatever was drawn again.
    const std::vector<ScreenBox> whole = {{0, 0, W, H}};
    const bool fresh = shape.width() != W || shape.height() != H;
    if (fresh) shape.reset(W, H);

    // Where no element reaches nothing was drawn, so only the parts of a box that meet an
    // element are read back.
    const std::vector<ScreenBox> elements = elementsOnScreen(W, H);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (const ScreenBox &box : fresh ? whole : damaged) {
        parts.clear();
        offsets.clear();
        size_t total = 0;
        for (const ScreenBox &e : elements) {
            const ScreenBox part = meet(meet(box, e), whole[0]);
            if (isEmpty(part)) continue;
            parts.push_back({part, nullptr, true});
            offsets.push_back(total);
            total += (size_t)(part.x1 - part.x0) * (size_t)(part.y1 - part.y0) * 4;
        }
        if (pixels.size() < total) pixels.resize(total);
        for (size_t i = 0; i < parts.size(); i++) {
            const ScreenBox &b = parts[i].box;
            // Rows come bottom-up, and are scanned as they come.
            glReadPixels(b.x0, H - b.y1, b.x1 - b.x0, b.y1 - b.y0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data() + offsets[i]);
            parts[i].rgba = pixels.data() + offsets[i];
        }
        shape.replace(box, parts);
    }
    shape.rects(rects);
    windows.setVisibleShape(rects);
}
