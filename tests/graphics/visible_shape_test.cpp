// The rectangles that cut the overlay to what it drew, when no compositor blends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "graphics/visible_shape.h"

namespace {

// Rows of '#' (opaque) and '.' (transparent) turned into RGBA, with half-transparent '+'.
std::vector<unsigned char> pixels(const std::vector<std::string> &rows) {
    std::vector<unsigned char> out;
    for (const std::string &row : rows)
        for (char c : row) {
            unsigned char alpha = c == '#' ? 255 : c == '+' ? 100 : 0;
            out.insert(out.end(), {0, 0, 0, alpha});
        }
    return out;
}

std::string describe(const std::vector<PlatformRect> &rects) {
    std::string s;
    for (const PlatformRect &r : rects)
        s += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + ";";
    return s;
}

TEST(VisibleShape, OpaqueSpansBecomeRectanglesMergedDownwards) {
    struct Case {
        const char *why;
        std::vector<std::string> rows;
        std::string expected;  // rectangles at screen offset (10, 20)
    };
    const Case cases[] = {
        {"nothing drawn", {"....", "...."}, ""},
        {"half-transparent pixels stay see-through", {"++++", ".++."}, ""},
        {"a block of equal rows is one rectangle", {".##.", ".##.", ".##."}, "11,20 2x3;"},
        {"two spans on a row", {"#..#", "#..#"}, "10,20 1x2;13,20 1x2;"},
        {"a span that changes starts a new rectangle", {".##.", "####", "####"}, "11,20 2x1;10,21 4x2;"},
        {"a gap in between rows", {"##", "..", "##"}, "10,20 2x1;10,22 2x1;"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> rgba = pixels(c.rows);
        std::vector<PlatformRect> rects;
        opaqueRects(rgba.data(), 10, 20, (int)c.rows[0].size(), (int)c.rows.size(), rects);
        EXPECT_EQ(describe(rects), c.expected) << c.why;
    }
}

// An RGBA screen that tests change a box at a time, as frames draw it.
struct Screen {
    int width, height;
    std::vector<unsigned char> rgba;
    unsigned char &alpha(int x, int y) { return rgba[((size_t)y * (size_t)width + (size_t)x) * 4 + 3]; }
};

ScreenBox meet(const ScreenBox &a, const ScreenBox &b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

bool isEmpty(const ScreenBox &b) { return b.x0 >= b.x1 || b.y0 >= b.y1; }

// Runs of one alpha, around the threshold too, and rows repeated now and then, so that spans
// end and start everywhere and rectangles grow over several rows.
void paint(Screen &screen, const ScreenBox &area, std::mt19937 &rng) {
    static const unsigned char alphas[] = {0, 0, 100, 127, 128, 200, 255};
    const ScreenBox b = meet(area, {0, 0, screen.width, screen.height});
    for (int y = b.y0; y < b.y1; y++) {
        if (y > b.y0 && rng() % 3 == 0) {
            for (int x = b.x0; x < b.x1; x++) screen.alpha(x, y) = screen.alpha(x, y - 1);
            continue;
        }
        for (int x = b.x0; x < b.x1;) {
            unsigned char a = alphas[rng() % 7];
            for (int n = 1 + (int)(rng() % 10); n > 0 && x < b.x1; n--, x++) screen.alpha(x, y) = a;
        }
    }
}

void clear(Screen &screen, const ScreenBox &area) {
    const ScreenBox b = meet(area, {0, 0, screen.width, screen.height});
    for (int y = b.y0; y < b.y1; y++)
        for (int x = b.x0; x < b.x1; x++) screen.alpha(x, y) = 0;
}

// Draws a box again: new pixels where elements reach into it, nothing elsewhere in it. Then
// reads back what the overlay would, the elements' parts of the box, and hands them over; a
// part is sometimes the element's whole box with opaque pixels that belong to no frame around
// the damaged box, which must be left out, and rows come either way up.
void redraw(Screen &screen, VisibleSpans &spans, const ScreenBox &box, const std::vector<ScreenBox> &elements,
            std::mt19937 &rng) {
    const ScreenBox all = {0, 0, screen.width, screen.height};
    clear(screen, box);
    for (const ScreenBox &e : elements) paint(screen, meet(box, e), rng);

    std::vector<std::vector<unsigned char>> buffers;
    std::vector<ScreenPixels> parts;
    for (const ScreenBox &e : elements) {
        const bool wide = rng() % 2 == 0;
        const ScreenBox part = wide ? meet(e, all) : meet(meet(e, box), all);
        if (isEmpty(part)) continue;
        const bool bottomUp = rng() % 2 == 0;
        const int w = part.x1 - part.x0, h = part.y1 - part.y0;
        std::vector<unsigned char> buffer((size_t)w * (size_t)h * 4);
        for (int y = part.y0; y < part.y1; y++)
            for (int x = part.x0; x < part.x1; x++) {
                const bool inBox = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
                const int row = bottomUp ? part.y1 - 1 - y : y - part.y0;
                buffer[((size_t)row * (size_t)w + (size_t)(x - part.x0)) * 4 + 3] = inBox ? screen.alpha(x, y) : 255;
            }
        buffers.push_back(std::move(buffer));
        parts.push_back({part, nullptr, bottomUp});
    }
    for (size_t i = 0; i < parts.size(); i++) parts[i].rgba = buffers[i].data();
    spans.replace(box, parts);
}

// Empty when the spans' rectangles cover exactly the opaque pixels of the screen, each once,
// and are the list a scan of the whole screen gives; otherwise what differs.
std::string mismatch(Screen &screen, const VisibleSpans &spans) {
    std::vector<PlatformRect> rects, expected;
    spans.rects(rects);
    opaqueRects(screen.rgba.data(), 0, 0, screen.width, screen.height, expected);
    std::vector<int> covered((size_t)screen.width * (size_t)screen.height, 0), wanted(covered.size(), 0);
    for (const PlatformRect &r : expected)
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++) wanted[(size_t)y * (size_t)screen.width + (size_t)x]++;
    for (const PlatformRect &r : rects) {
        if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > screen.width ||
            r.y + r.height > screen.height)
            return "a rectangle off the screen or empty: " + describe({r});
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++) covered[(size_t)y * (size_t)screen.width + (size_t)x]++;
    }
    for (int y = 0; y < screen.height; y++)
        for (int x = 0; x < screen.width; x++) {
            const int got = covered[(size_t)y * (size_t)screen.width + (size_t)x];
            const int want = wanted[(size_t)y * (size_t)screen.width + (size_t)x];
            if (got != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is covered " + std::to_string(got) +
                       " times, should be " + std::to_string(want);
        }
    // The same picture must give the same list, or an unchanged shape would be sent again.
    if (describe(rects) != describe(expected)) return "the list differs: " + describe(rects) + " instead of " + describe(expected);
    return "";
}

TEST(VisibleShape, SpansChangedBoxByBoxMatchAScanOfTheWholeScreen) {
    struct Damage {
        ScreenBox box;
        std::vector<ScreenBox> elements;  // where new pixels may be; none elsewhere in the box
    };
    struct Case {
        const char *why;
        std::vector<std::vector<Damage>> frames;  // none: random frames from the seed
        unsigned seed;
        int largest;  // of a random box's sides
    };
    const int W = 40, H = 30;
    const Case cases[] = {
        {"small random boxes", {}, 1, 12},
        {"random boxes up to the whole screen", {}, 2, 45},
        {"random boxes, another screen", {}, 3, 20},
        {"boxes at the screen's edges and corners",
         {{{{0, 0, 6, H}, {{0, 0, 3, 20}}}, {{W - 7, 0, W, 9}, {{W - 7, 0, W, 9}}}},
          {{{0, H - 4, W, H}, {{-5, H - 8, W + 5, H + 5}}}}},
         0, 0},
        {"a box in the middle of the full rows cuts their spans in two",
         {{{{15, 8, 25, 16}, {}}}, {{{12, 9, 28, 15}, {{12, 9, 28, 15}}}}},
         0, 0},
        {"the whole screen", {{{{0, 0, W, H}, {{3, 3, 20, 12}, {10, 8, 35, 29}}}}, {{{0, 0, W, H}, {}}}}, 0, 0},
        {"no box: nothing changes", {{}, {}}, 0, 0},
        {"a box no element reaches: its opaque pixels go", {{{{5, 5, 20, 20}, {{30, 0, 40, 30}}}}}, 0, 0},
        {"boxes and elements overlapping in one frame",
         {{{{0, 0, 20, 20}, {{2, 2, 14, 14}, {8, 8, 30, 25}}}, {{10, 10, 30, 30}, {{8, 8, 30, 25}, {0, 20, 40, 30}}}}},
         0, 0},
        {"boxes reaching past the screen", {{{{-10, -10, 8, 8}, {{-10, -10, 8, 8}}}, {{35, 25, 60, 60}, {{0, 0, 60, 60}}}}},
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937 rng(c.seed);
        std::vector<std::vector<Damage>> frames = c.frames;
        // A random box anywhere on the screen, now and then a little past it.
        auto randomBox = [&](int largest) {
            int x0 = (int)(rng() % (W + 4)) - 2, y0 = (int)(rng() % (H + 4)) - 2;
            return ScreenBox{x0, y0, x0 + 1 + (int)(rng() % (unsigned)largest), y0 + 1 + (int)(rng() % (unsigned)largest)};
        };
        if (frames.empty())
            for (int f = 0; f < 150; f++) {
                std::vector<Damage> frame((size_t)(rng() % 4));
                for (Damage &d : frame) {
                    d.box = meet(randomBox(c.largest), {0, 0, W, H});
                    if (isEmpty(d.box)) d.box = {0, 0, 1, 1};
                    d.elements.resize((size_t)(rng() % 4));
                    for (ScreenBox &e : d.elements) e = randomBox(c.largest);
                }
                frames.push_back(frame);
            }

        Screen screen{W, H, std::vector<unsigned char>((size_t)W * H * 4, 0)};
        paint(screen, {0, 0, W, H}, rng);
        // Full rows, which boxes in the middle cut.
        for (int y = 10; y < 14; y++)
            for (int x = 0; x < W; x++) screen.alpha(x, y) = 255;
        VisibleSpans spans;
        spans.reset(W, H);
        const std::vector<ScreenPixels> whole = {{{0, 0, W, H}, screen.rgba.data(), false}};
        spans.replace({0, 0, W, H}, whole);
        std::string wrong = mismatch(screen, spans);
        EXPECT_EQ(wrong, "") << "the full build";

        // Each case stops at its first wrong frame, whose spans would spoil the rest.
        for (size_t f = 0; f < frames.size() && wrong.empty(); f++) {
            for (const Damage &d : frames[f]) redraw(screen, spans, d.box, d.elements, rng);
            wrong = mismatch(screen, spans);
            EXPECT_EQ(wrong, "") << "after frame " << f;
        }
    }
}

}  // namespace
