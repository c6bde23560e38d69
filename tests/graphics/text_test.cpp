// Text drawables against the real font, and nine-slice panels, in a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/element.h"
#include "core/globals.h"
#include "graphics/graphics.h"
#include "graphics/text.h"
#include "rlgl.h"

namespace {

// A source is the font file, a size and then the text, separated by the first two colons, so the
// text itself may hold more colons.
const std::string FONT = "assets/neodgm.ttf:16:";

// IsWindowReady is false unless a global environment opened a window; each test then skips.
class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        RESOLUTION = {400, 300};
    }
    // Every element is removed so that each test starts with an empty ELEMENTS.
    void TearDown() override {
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
    }
    // The wrap width goes in size.x and the spacing in size.y.
    static Drawable text(const std::string &source, float wrap = 0, float spacing = 0) {
        Drawable d;
        d.kind = TEXT;
        d.source = source;
        d.size = {wrap, spacing};
        d.color = BLACK;
        return d;
    }
    // Splits at each '\n' and keeps empty pieces, so "a\n" gives {"a", ""} and any string gives at
    // least one line.
    static std::vector<std::string> lines(const std::string &t) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(t.substr(start, nl - start));
        out.push_back(t.substr(start));
        return out;
    }
    // Measured with the same font and size 16 that FONT names, at zero spacing.
    static float width(const std::string &s) { return MeasureTextEx(fetchFont("assets/neodgm.ttf"), s.c_str(), 16, 0).x; }
};

// The wrapping rule measured from scratch for every candidate, as simply as it can be said.
std::string referenceWrap(Font font, const std::string &text, float size, float wrap, float spacing) {
    // The candidate grows one byte at a time from s; once its measured width passes wrap, the
    // candidate, overflowing byte included, becomes a line and the next line starts after it. At
    // wrap 1 every single letter of "abcdef" overflows, giving six lines.
    if (text.empty()) return "";
    // The negated test also sends NaN down the no-wrap path.
    if (!(wrap > 0)) return text;
    std::string out;
    size_t s = 0;
    for (size_t e = 1;; e++) {
        std::string candidate = text.substr(s, e - s);
        // Truncating to int means a width of 60.9 counts as 60 and does not overflow a wrap of 60.
        if ((float)(int)MeasureTextEx(font, candidate.c_str(), size, spacing).x > wrap) {
            out += candidate + "\n";
            s = e;
        }
        if (e >= text.size()) {
            if (s < text.size()) out += text.substr(s) + "\n";
            break;
        }
    }
    // out is never empty here, since the text is not: this removes the newline after the last
    // line.
    out.pop_back();
    return out;
}

TEST_F(TextTest, SourceSplitsAtTheFirstTwoColons) {
    CompiledText ct = compileText(nullptr, text(FONT + "a:b"));
    EXPECT_EQ(ct.fontSize, 16);
    EXPECT_EQ(ct.text, "a:b");
    // A nonzero texture id means the font loaded; FONTS is keyed by the file path without the
    // size.
    EXPECT_NE(ct.font.texture.id, 0u);
    EXPECT_EQ(FONTS.count("assets/neodgm.ttf"), 1u);
    // Each malformed source gives empty text and a zero size rather than failing.
    for (const char *bad : {"no colon at all", "assets/neodgm.ttf:16", ""}) {
        CompiledText none = compileText(nullptr, text(bad));
        EXPECT_EQ(none.text, "") << bad;
        Vector2 size = getDrawableSize(nullptr, text(bad));
        EXPECT_EQ(size.x, 0) << bad;
        EXPECT_EQ(size.y, 0) << bad;
    }
}

TEST_F(TextTest, FontSizesThatCannotBeAreClamped) {
    // Found by fuzzing: 999999999999999932 wrapped to a negative int and measured negative.
    for (const char *size : {"999999999999999932", "-16", "-2147483648"}) {
        Vector2 m = getDrawableSize(nullptr, text(std::string("assets/neodgm.ttf:") + size + ":abc"));
        EXPECT_GE(m.x, 0) << size;
        EXPECT_GE(m.y, 0) << size;
    }
}

TEST_F(TextTest, WrappingCases) {
    struct Case {
        const char *why;
        std::string text;
        float wrap;
    };
    const Case cases[] = {
        {"no wrapping at width 0", "a long line that would wrap at any real width", 0},
        {"no wrapping at a negative width", "another long line of text here", -5},
        {"a word wider than the width splits mid-word", "supercalifragilistic", 60},
        {"every character wider than the width", "abcdef", 1},
        {"explicit line breaks are ordinary bytes", "ab\ncdefghij\nk", 40},
        {"multi-byte characters may split", "caf\xc3\xa9 \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 20},
    };
    // Each case must match referenceWrap exactly, never end with a newline, and, when the width is
    // not positive, come back unchanged.
    for (const Case &c : cases) {
        std::string wrapped = compileText(nullptr, text(FONT + c.text, c.wrap)).text;
        EXPECT_EQ(wrapped, referenceWrap(fetchFont("assets/neodgm.ttf"), c.text, 16, c.wrap, 0)) << c.why;
        ASSERT_FALSE(wrapped.empty());
        EXPECT_NE(wrapped.back(), '\n') << c.why;
        if (c.wrap <= 0) {
            EXPECT_EQ(wrapped, c.text) << c.why;
        }
    }
    std::vector<std::string> split = lines(compileText(nullptr, text(FONT + "supercalifragilistic", 60)).text);
    ASSERT_GT(split.size(), 1u);
    // Every line but the last is wider than 60 only because of its final byte.
    for (size_t i = 0; i + 1 < split.size(); i++) {
        EXPECT_GT(width(split[i]), 60) << "keeps the byte that overflowed";
        EXPECT_LE(width(split[i].substr(0, split[i].size() - 1)), 60);
    }
    EXPECT_EQ(lines(compileText(nullptr, text(FONT + "abcdef", 1)).text).size(), 6u);
}

TEST_F(TextTest, LinearWrappingMatchesMeasuringEveryCandidate) {
    Font font = fetchFont("assets/neodgm.ttf");
    // A fixed seed makes every round reproducible; the pieces mix plain letters, spaces, line
    // breaks, tabs, multi-byte sequences and stray bytes.
    std::mt19937 random(1234);
    const std::vector<std::string> pieces = {"a", "W", " ", "i", ":", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "\xff", "\x80", "\xe2", "mm", "\t"};
    for (int round = 0; round < 200; round++) {
        std::string t;
        // One to 40 pieces, a wrap from 0 to 119, where 0 checks the no-wrap path, and a spacing
        // from 0 to 2.
        int n = 1 + (int)(random() % 40);
        for (int i = 0; i < n; i++) t += pieces[random() % pieces.size()];
        float wrap = (float)(random() % 120);
        float spacing = (float)(random() % 3);
        ASSERT_EQ(wrapText(font, t, 16, wrap, spacing), referenceWrap(font, t, 16, wrap, spacing))
            << "round " << round << " wrap " << wrap << " spacing " << spacing;
    }
}

TEST_F(TextTest, CacheKeysAndMeasuredHeight) {
    // TEXT_CACHE may already hold entries from earlier tests, so only the growth is checked.
    size_t before = TEXT_CACHE.size();
    Drawable narrow = text(FONT + "the same source, two widths", 50);
    Drawable wide = text(FONT + "the same source, two widths", 480);
    std::string a = compileText(nullptr, narrow).text, b = compileText(nullptr, wide).text;
    EXPECT_NE(a, b);
    EXPECT_EQ(TEXT_CACHE.size(), before + 2);
    // The key is the wrap width printed with six decimals, a colon, and the whole source.
    EXPECT_EQ(TEXT_CACHE.count("480.000000:" + FONT + "the same source, two widths"), 1u);
    EXPECT_EQ(compileText(nullptr, narrow).text, a) << "the same text every time";

    Drawable one = text(FONT + "hi hii ~", 200);
    // One line of 16-pixel text measures 16 high, both when first measured and when read again
    // afterwards.
    EXPECT_EQ(getDrawableSize(nullptr, one).y, 16) << "first measurement";
    EXPECT_EQ(getDrawableSize(nullptr, one).y, 16) << "and every later one";
}

// --- rendering --------------------------------------------------------------------------------

class PanelTest : public TextTest {
protected:
    Image frame{};
    void TearDown() override {
        if (frame.data) UnloadImage(frame);
        TextTest::TearDown();
    }
    // The same capture as RenderTest::render, without the dump.
    void render(Element *e) {
        if (frame.data) UnloadImage(frame);
        BeginDrawing();
        ClearBackground({0, 0, 0, 255});
        drawElement(e);
        rlDrawRenderBatchActive();
        frame = LoadImageFromScreen();
        EndDrawing();
    }
    Color at(int x, int y) { return GetImageColor(frame, x, y); }
    // Nine pieces, each a solid colour of its own, with the given border sizes.
    static void makePieces(const std::string &base, int left, int right, int top, int bottom) {
        // Piece i has red 20 × i + 40, from 40 up to 200, so pieceAt recovers i as (r − 40) / 20;
        // columns are left, 8 and right wide, rows top, 8 and bottom high, and the files go under
        // cwd.
        const char *names[9] = {"tl", "tc", "tr", "ml", "mc", "mr", "bl", "bc", "br"};
        const int widths[3] = {left, 8, right}, heights[3] = {top, 8, bottom};
        for (int i = 0; i < 9; i++) {
            Image image = GenImageColor(widths[i % 3], heights[i / 3], {(unsigned char)(20 * i + 40), 0, 0, 255});
            ExportImage(image, (cwd + base + "." + names[i] + ".png").c_str());
            UnloadImage(image);
        }
    }
    // Black background or any colour other than one of the nine pieces gives -1.
    static int pieceAt(Color c) { return c.g == 0 && c.b == 0 && c.r >= 40 ? (c.r - 40) / 20 : -1; }
};

TEST_F(PanelTest, PiecesSitAroundTheInnerRectangle) {
    struct Case {
        const char *why;
        const char *base;
        int left;
        bool flipped;
        int x, y;  // a screen point, with the panel offset at (200, 150)
        int piece;
    };
    makePieces("assets/even", 8, 8, 8, 8);
    makePieces("assets/uneven", 4, 8, 8, 8);
    // Panels are 100 × 50 about (200,150), so x 150 to 250 and y 125 to 175; with 8-pixel borders
    // (154,129) lies in the top-left corner and (150,150) in the left column.
    const Case cases[] = {
        {"tl corner", "assets/even", 8, false, 200 - 46, 150 - 21, 0},
        {"tc edge", "assets/even", 8, false, 200, 150 - 21, 1},
        {"mc centre", "assets/even", 8, false, 200, 150, 4},
        {"br corner", "assets/even", 8, false, 200 + 46, 150 + 21, 8},
        {"outer left column", "assets/even", 8, false, 200 - 50, 150, 3},
        {"outside the 100 x 50 box", "assets/even", 8, false, 200 - 51, 150, -1},
        {"4-pixel left border: panel starts at -48", "assets/uneven", 4, false, 200 - 48, 150, 3},
        {"...and reaches +52", "assets/uneven", 4, false, 200 + 51, 150, 5},
        {"...not -50", "assets/uneven", 4, false, 200 - 50, 150, -1},
        {"mirrored: tl shows at the top right", "assets/even", 8, true, 200 + 46, 150 - 21, 0},
        {"mirrored: tr at the top left", "assets/even", 8, true, 200 - 46, 150 - 21, 2},
    };
    for (const Case &c : cases) {
        Element *e = newElement(0);
        e->position = {200, 150};
        e->flipped = c.flipped;
        Drawable d;
        d.kind = NINE_SLICE;
        d.source = c.base;
        d.size = {100, 50};
        d.color = WHITE;
        e->drawables = {d};
        render(e);
        EXPECT_EQ(pieceAt(at(c.x, c.y)), c.piece) << c.why;
        // Removed before the next case, so elements do not pile up.
        _removeElement(e);
    }
}

TEST_F(PanelTest, TextIsDrawnCentredOnItsPlace) {
    Element *e = newElement(0);
    e->position = {200, 150};
    Drawable d = text(FONT + "mmmm", 0);
    d.color = WHITE;
    e->drawables = {d};
    render(e);
    Vector2 size = getDrawableSize(e, d);
    // Bounds start inverted, so x1 stays -1 unless some pixel is bright.
    int x0 = 400, x1 = -1, y0 = 300, y1 = -1;
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 400; x++)
            if (at(x, y).r > 128) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    ASSERT_GE(x1, 0) << "something was drawn";
    // The horizontal middle of the drawn pixels lies within 3 px of the placement point, and their
    // width and height stay within the measured size plus a pixel.
    EXPECT_NEAR((x0 + x1) / 2.0, 200, 3);
    EXPECT_LE(x1 - x0 + 1, size.x + 1);
    EXPECT_GE(y0, 150 - size.y / 2 - 1);
    EXPECT_LE(y1, 150 + size.y / 2 + 1);
}

}  // namespace
