// The rectangles that cut the overlay to what it drew, when no compositor blends it.
#include <gtest/gtest.h>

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

std::string describe(const std::vector<VisibleRect> &rects) {
    std::string s;
    for (const VisibleRect &r : rects)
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
        std::vector<VisibleRect> rects;
        opaqueRects(rgba.data(), 10, 20, (int)c.rows[0].size(), (int)c.rows.size(), rects);
        EXPECT_EQ(describe(rects), c.expected) << c.why;
    }
}

}  // namespace
