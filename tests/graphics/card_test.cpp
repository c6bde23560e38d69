// Cards (a box with text in it) drawn from their pictures, against the same cards drawn piece
// by piece. The window is render_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/element.h"
#include "core/globals.h"
#include "graphics/card.h"
#include "graphics/graphics.h"
#include "graphics/text.h"
#include "rlgl.h"

namespace {

const Color INK = {0, 0, 0, 255};
const Color PAPER = {255, 255, 255, 255};

class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        RESOLUTION = {400, 300};
        unloadCards();
    }
    void TearDown() override {
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        unloadCards();
    }

    // A box with text in it, dressed as the chat dresses its bubbles and letter tiles: the box
    // is the text's measured size plus 8.
    static Element *card(const std::string &text, Vector2 wrap, Color box = PAPER, Color ink = INK) {
        Element *e = newElement(0);
        Drawable b;
        b.kind = RECTANGLE;
        b.color = box;
        Drawable t;
        t.kind = TEXT;
        t.source = TEXT_FONT + text;
        t.size = wrap;
        t.color = ink;
        e->drawables = {b, t};
        Vector2 m = getDrawableSize(e, e->drawables[1]);
        e->size = {m.x + 8, m.y + 8};
        e->drawables[0].size = e->size;
        return e;
    }

    // Puts e near `at` where its text starts on whole pixels (a pixel font's glyphs then land on
    // whole pixels too), so that its picture is sampled texel for texel: drawn there, the card
    // must look exactly as its pieces do.
    static void placeOnPixels(Element *e, Vector2 at) {
        Vector2 m = getDrawableSize(e, e->drawables.back());
        const bool onItsSide = fmodf(fabsf(e->rotation), 180) == 90;
        if (onItsSide) std::swap(m.x, m.y);
        e->position = {floorf(at.x) + fmodf(m.x * 0.5f, 1), floorf(at.y) + fmodf(m.y * 0.5f, 1)};
    }

    // The window's picture of e drawn over stripes and a translucent band (so that anything
    // translucent in it would show): from its picture, by drawElement, or piece by piece.
    enum Way { FROM_PICTURE, BY_ELEMENT, PIECE_BY_PIECE };
    static Image render(Element *e, Way way) {
        BeginDrawing();
        ClearBackground({0, 0, 0, 0});
        for (int x = 0; x < 400; x += 10) DrawRectangle(x, 0, 5, 300, {200, 30, 60, 255});
        DrawRectangle(0, 120, 400, 60, {20, 200, 90, 140});
        if (way == FROM_PICTURE) EXPECT_TRUE(drawCard(e)) << "a picture was ready";
        else if (way == BY_ELEMENT) drawElement(e);
        else
            for (const Drawable &d : e->drawables) drawElement(e, d);
        rlDrawRenderBatchActive();
        Image frame = LoadImageFromScreen();
        EndDrawing();
        return frame;
    }
};

int difference(Color a, Color b) { return std::max({abs(a.r - b.r), abs(a.g - b.g), abs(a.b - b.b)}); }
bool sameColour(Color a, Color b) { return difference(a, b) == 0; }

// The largest difference between a pixel of `seen` and the closest of the pixels of `wanted`
// at most `reach` pixels from it.
int worstDifference(const Image &seen, const Image &wanted, int reach) {
    int worst = 0;
    for (int y = 0; y < seen.height; y++)
        for (int x = 0; x < seen.width; x++) {
            const Color s = GetImageColor(seen, x, y);
            int best = 256;
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++) {
                    const int u = std::clamp(x + dx, 0, seen.width - 1), v = std::clamp(y + dy, 0, seen.height - 1);
                    best = std::min(best, difference(s, GetImageColor(wanted, u, v)));
                }
            worst = std::max(worst, best);
        }
    return worst;
}

int differingPixels(const Image &a, const Image &b) {
    int n = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) n += !sameColour(GetImageColor(a, x, y), GetImageColor(b, x, y));
    return n;
}

int count(const Image &frame, Color c) {
    int n = 0;
    for (int y = 0; y < frame.height; y++)
        for (int x = 0; x < frame.width; x++) n += sameColour(GetImageColor(frame, x, y), c);
    return n;
}

TEST_F(CardTest, ACardFromItsPictureLooksAsItsPiecesDo) {
    const std::string longLine = "a long chat line wraps over several lines of the bubble, at 256 pixels";
    struct Case {
        const char *what;
        std::string text;
        Vector2 wrap;
        Color box, ink;
        Vector2 position;
        float rotation;
        bool flipped;
        bool onPixels;         // moved to where its text starts on whole pixels
        int reach, tolerance;  // how far (pixels) and how much the picture may differ
        bool framed = false;   // on a frame 2 pixels wider on every side, as chat bubbles are
    };
    const std::vector<Case> cases = {
        {"a letter tile", "W", {0, 0}, PAPER, INK, {100, 80}, 0, false, true, 0, 0},
        {"a wrapped bubble", longLine, {256, 0}, PAPER, INK, {200, 150}, 0, false, true, 0, 0},
        {"on its side", "side by side", {64, 0}, PAPER, INK, {150, 150}, 90, false, true, 0, 2},
        {"mirrored upside down", "mirror", {0, 0}, PAPER, INK, {220, 140}, 180, true, true, 0, 2},
        {"in colours, spaced", "Tint", {0, 2}, {40, 90, 200, 255}, {250, 220, 10, 200}, {90, 150}, 0, false, true, 0, 0},
        {"between pixels, turned", "g", {0, 0}, PAPER, INK, {60.3f, 200.8f}, 33, false, false, 1, 64},
        {"a framed bubble", longLine, {256, 0}, PAPER, INK, {200, 150}, 0, false, true, 0, 0, true},
        // Sampled between texels, the picture softens the frame's inner edge as it softens the
        // glyphs: an edge pixel there may be half frame, half box.
        {"framed, turned between pixels", "a framed line, turned", {0, 0}, PAPER, INK, {160.4f, 90.7f}, 20, false, false,
         1, 128, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Element *e = card(c.text, c.wrap, c.box, c.ink);
        const Color FRAME = {34, 32, 52, 255};
        if (c.framed) {
            Drawable frame = e->drawables[0];
            e->size = {e->size.x + 4, e->size.y + 4};
            frame.size = e->size;
            frame.color = FRAME;
            e->drawables.insert(e->drawables.begin(), frame);
        }
        e->rotation = c.rotation;
        e->flipped = c.flipped;
        e->position = c.position;
        if (c.onPixels) placeOnPixels(e, c.position);
        Image pieces = render(e, PIECE_BY_PIECE);
        prepareCards({e});
        const CardCounts made = cardCounts();
        EXPECT_EQ(made.atlasCells + made.ownTextures, 1) << "one picture was made";
        Image picture = render(e, FROM_PICTURE);

        // Not a vacuous comparison: both the box and the text show.
        const int boxPixels = count(pieces, c.box);
        EXPECT_GT(boxPixels, e->size.x * e->size.y / 3);
        const std::vector<Drawable> both = e->drawables;
        e->drawables.pop_back();
        Image bare = render(e, PIECE_BY_PIECE);
        e->drawables = both;
        EXPECT_GT(differingPixels(bare, pieces), 10) << "the text shows";
        UnloadImage(bare);
        EXPECT_LE(worstDifference(picture, pieces, c.reach), c.tolerance);
        // The box's own pixels stay exactly its colour (the end-to-end scenes count pure white).
        int boxKept = 0;
        for (int y = 0; y < pieces.height; y++)
            for (int x = 0; x < pieces.width; x++)
                boxKept += sameColour(GetImageColor(pieces, x, y), c.box) &&
                           sameColour(GetImageColor(picture, x, y), c.box);
        // Between texels a framed card may also lose the ring of box pixels along the frame.
        const int innerEdge = c.framed && c.reach ? (int)(2 * (e->size.x + e->size.y)) : 0;
        EXPECT_GE(boxKept, boxPixels - (c.reach ? boxPixels / 10 : 0) - innerEdge);
        if (c.framed) {
            // The frame shows all around the box: on whole pixels exactly as in the pieces,
            // between them at least half of its pixels in its own colour, the rest blended.
            const int framePixels = count(pieces, FRAME);
            EXPECT_GT(framePixels, 2 * (e->size.x + e->size.y) * 1.5f);
            EXPECT_NEAR(count(picture, FRAME), framePixels, c.reach ? framePixels / 2 : 0);
        }

        UnloadImage(pieces);
        UnloadImage(picture);
        _removeElement(e);
        unloadCards();
    }
}

TEST_F(CardTest, APreparedCardIsDrawnFromItsPicture) {
    Element *tile = card("A", {0, 0});
    placeOnPixels(tile, {100, 100});
    Image asA = render(tile, PIECE_BY_PIECE);
    prepareCards({tile});
    // From now on, piece by piece the tile would read "B"; its picture still reads "A".
    for (auto &wrapping : TEXT_CACHE)
        if (wrapping.second == "A") wrapping.second = "B";
    Image asB = render(tile, PIECE_BY_PIECE);
    Image drawn = render(tile, BY_ELEMENT);
    EXPECT_GT(worstDifference(asA, asB, 0), 100) << "the letter changed";
    EXPECT_EQ(worstDifference(drawn, asA, 0), 0);
    UnloadImage(asA);
    UnloadImage(asB);
    UnloadImage(drawn);
    TEXT_CACHE.clear();
}

TEST_F(CardTest, TilesShareTheAtlasAndABubbleItsTextureUntilNobodyShowsIt) {
    Element *q1 = card("q", {0, 0});
    Element *q2 = card("q", {0, 0});
    Element *red = card("q", {0, 0}, PAPER, {200, 0, 0, 255});
    Element *r = card("r", {0, 0});
    Element *bubble = card("a bubble that is wider than any letter tile", {256, 0});
    prepareCards(ELEMENTS);
    EXPECT_EQ(cardCounts().atlasCells, 3) << "both black q share one cell";
    EXPECT_EQ(cardCounts().ownTextures, 1);

    pruneCards();
    EXPECT_EQ(cardCounts().atlasCells, 3) << "all still shown";
    EXPECT_EQ(cardCounts().ownTextures, 1);

    _removeElement(bubble);
    _removeElement(q1);
    _removeElement(red);
    pruneCards();
    EXPECT_EQ(cardCounts().ownTextures, 0) << "the bubble's texture goes with it";
    EXPECT_EQ(cardCounts().atlasCells, 2) << "the other q still shows the first q's picture";

    // A tile that changed shows its new self, and its old picture goes with the next pruning.
    r->drawables[1].source = std::string(TEXT_FONT) + "s";
    EXPECT_FALSE(drawCard(r)) << "not from the picture of r";
    prepareCards(ELEMENTS);
    EXPECT_EQ(cardCounts().atlasCells, 3);
    pruneCards();
    EXPECT_EQ(cardCounts().atlasCells, 2);
    _removeElement(q2);
    _removeElement(r);
    pruneCards();
    EXPECT_EQ(cardCounts().atlasCells, 0);
}

TEST_F(CardTest, ACardFadingAsAWholeIsItsOpaquePictureDrawnAtItsAlpha) {
    Element *e = card("q", {0, 0});
    placeOnPixels(e, {120, 150});
    prepareCards({e});
    ASSERT_EQ(cardCounts().atlasCells, 1);
    Image opaque = render(e, FROM_PICTURE);
    const Vector2 at = e->position;
    e->position = {-1000, -1000};
    Image bare = render(e, PIECE_BY_PIECE);
    e->position = at;
    for (unsigned char alpha : {200, 96, 1}) {
        SCOPED_TRACE((int)alpha);
        e->drawables[0].color.a = alpha;
        e->drawables[1].color.a = alpha;
        prepareCards({e});
        EXPECT_EQ(cardCounts().atlasCells, 1) << "no picture of its own for a step of the fade";
        Image faded = render(e, FROM_PICTURE);
        int worst = 0;
        for (int y = 0; y < 300; y++)
            for (int x = 0; x < 400; x++) {
                const Color o = GetImageColor(opaque, x, y), b = GetImageColor(bare, x, y), f = GetImageColor(faded, x, y);
                auto mixed = [alpha](unsigned char over, unsigned char under) {
                    return (int)lroundf((over * alpha + under * (255 - alpha)) / 255.0f);
                };
                worst = std::max({worst, abs(f.r - mixed(o.r, b.r)), abs(f.g - mixed(o.g, b.g)), abs(f.b - mixed(o.b, b.b))});
            }
        EXPECT_LE(worst, 2);
        UnloadImage(faded);
    }
    // Box and text at different alphas are no card.
    e->drawables[1].color.a = 255;
    EXPECT_FALSE(drawCard(e));
    UnloadImage(opaque);
    UnloadImage(bare);
}

TEST_F(CardTest, WhatIsNoCardIsDrawnAsBefore) {
    struct Case {
        const char *what;
        void (*change)(Element *);
    };
    const std::vector<Case> cases = {
        {"a third drawable", [](Element *e) { e->drawables.push_back(e->drawables[0]); }},
        {"text off centre", [](Element *e) { e->drawables[1].offset = {3, 0}; }},
        {"turned text", [](Element *e) { e->drawables[1].rotation = 20; }},
        {"a translucent box", [](Element *e) { e->drawables[0].color.a = 128; }},
        {"text wider than its box", [](Element *e) { e->drawables[0].size.x = 10; }},
        {"text first", [](Element *e) { std::swap(e->drawables[0], e->drawables[1]); }},
        {"a frame smaller than its box",
         [](Element *e) {
             Drawable frame = e->drawables[0];
             frame.size = {frame.size.x - 4, frame.size.y};
             frame.color = {34, 32, 52, 255};
             e->drawables.insert(e->drawables.begin(), frame);
         }},
        {"a translucent frame",
         [](Element *e) {
             Drawable frame = e->drawables[0];
             frame.size = {frame.size.x + 4, frame.size.y + 4};
             frame.color = {34, 32, 52, 128};
             e->drawables.insert(e->drawables.begin(), frame);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Element *e = card("Hi", {0, 0});
        e->position = {120, 100};
        c.change(e);
        Image pieces = render(e, PIECE_BY_PIECE);
        prepareCards({e});
        EXPECT_EQ(cardCounts().atlasCells + cardCounts().ownTextures, 0);
        Image drawn = render(e, BY_ELEMENT);
        EXPECT_EQ(worstDifference(drawn, pieces, 0), 0);
        UnloadImage(pieces);
        UnloadImage(drawn);
        _removeElement(e);
        unloadCards();
    }
}

}  // namespace
