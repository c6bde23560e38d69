// Drawables rendered into a real window (Xvfb under `make test`), checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <GL/gl.h>

#include "app/app.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "graphics/card.h"
#include "graphics/damage.h"
#include "graphics/graphics.h"
#include "graphics/sprite.h"
#include "graphics/text.h"
#include "platform/platform.h"
#include "rlgl.h"
#include "window_capture.h"

namespace {

// Each channel is either 0 or 255, so a pixel read back can be matched exactly by same(), which
// compares red, green and blue and ignores alpha.
const Color PURE_RED = {255, 0, 0, 255}, PURE_BLUE = {0, 0, 255, 255}, PURE_GREEN = {0, 255, 0, 255};

// One window for the whole test program, opened before the first test and closed after the last;
// fixtures check IsWindowReady and skip their tests when this setup did nothing.
class Window : public ::testing::Environment {
public:
    void SetUp() override {
        // Without DISPLAY no window is made, so IsWindowReady stays false, every window test skips
        // and TearDown returns at once.
        if (!getenv("DISPLAY")) return;
        SetTraceLogLevel(LOG_ERROR);
        SetConfigFlags(FLAG_WINDOW_UNDECORATED);
        InitWindow(400, 300, "render test");
        platform_adoptWindow();
        // A folder of its own holding the real assets and the test images below.
        getCWD();
        // The assets folder under the starting directory, taken before cwd is pointed at the
        // temporary folder below.
        std::string real = cwd + "assets";
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/mibo-render-XXXXXX";
        // From here on cwd names the temporary folder, and the images the tests write under cwd go
        // there rather than into the real assets.
        cwd = std::string(mkdtemp(pattern)) + "/";
        // The single quotes keep the shell from splitting either path.
        std::system(("cp -r '" + real + "' '" + cwd + "assets'").c_str());
        // A 20 x 10 image, red on the left half and blue on the right.
        Image image = GenImageColor(20, 10, PURE_RED);
        // Columns 0 to 9 are red and 10 to 19 are blue, so a test can tell the left half from the
        // right and so see stretching and mirroring.
        ImageDrawRectangle(&image, 10, 0, 10, 10, PURE_BLUE);
        ExportImage(image, (cwd + "assets/halves.png").c_str());
        UnloadImage(image);
    }
    void TearDown() override {
        if (!IsWindowReady()) return;
        // Textures and fonts are freed while the GL context still exists, that is before
        // CloseWindow below.
        for (auto &entry : SPRITES) UnloadTexture(entry.second);
        for (auto &entry : FONTS) UnloadFont(entry.second);
        unloadCards();
        SPRITES.clear();
        FONTS.clear();
        platform_close();
        CloseWindow();
        // Removes the temporary folder together with its copy of the assets and any test images.
        std::system(("rm -rf " + cwd).c_str());
    }
};
// Registering at static initialisation puts the environment in place before main runs the tests;
// gtest owns the object from then on.
const auto *const window = ::testing::AddGlobalTestEnvironment(new Window);

class RenderTest : public ::testing::Test {
protected:
    Image frame{};
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        // Matches the 400 x 300 window opened by Window.
        RESOLUTION = {400, 300};
    }
    void TearDown() override {
        // Frees the last captured frame and removes every element, so the next test starts with an
        // empty ELEMENTS.
        if (frame.data) UnloadImage(frame);
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
    }
    // Draws one element alone on black and keeps the screen's pixels in frame for at().
    void render(Element *e) {
        if (frame.data) UnloadImage(frame);
        BeginDrawing();
        ClearBackground(BLACK);
        drawElement(e);
        rlDrawRenderBatchActive();  // drawing is batched until the frame ends
        // Read after the flush but before EndDrawing swaps buffers, so the back buffer still holds
        // this frame.
        frame = LoadImageFromScreen();
        // MIBO_RENDER_DUMP names a file that receives each captured frame, to look at a failing
        // picture; every render overwrites it.
        if (getenv("MIBO_RENDER_DUMP")) ExportImage(frame, getenv("MIBO_RENDER_DUMP"));
        EndDrawing();
    }
    Color at(int x, int y) { return GetImageColor(frame, x, y); }
};

bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
#define EXPECT_PIXEL(x, y, colour, why) EXPECT_TRUE(same(at(x, y), colour)) << why << " at " << x << "," << y

// Every piece uses the halves image, named without an extension; the cache key checked further
// down shows ".png" added. The defaults, no rotation and a WHITE tint, leave a sprite in its own
// colours.
Drawable piece(DrawableKind kind, Vector2 offset, Vector2 size, float rotation = 0, Color color = WHITE) {
    Drawable d;
    d.kind = kind;
    d.source = "assets/halves";
    d.offset = offset;
    d.size = size;
    d.rotation = rotation;
    d.color = color;
    return d;
}

// A 20 x 10 rectangle centred on (100,100) covers x 90 to 110 and y 95 to 105; each probe sits one
// or two pixels inside or outside an edge, clear of rounding.
TEST_F(RenderTest, RectangleIsCentredOnItsPlacementPoint) {
    Element *e = newElement(0);
    e->position = {100, 100};
    e->drawables = {piece(RECTANGLE, {0, 0}, {20, 10}, 0, PURE_GREEN)};
    render(e);
    EXPECT_PIXEL(91, 100, PURE_GREEN, "left edge inside");
    EXPECT_PIXEL(108, 104, PURE_GREEN, "bottom right inside");
    EXPECT_PIXEL(88, 100, BLACK, "left of it");
    EXPECT_PIXEL(100, 107, BLACK, "below it");
}

// Turned 90 degrees, offset (30,0) becomes (0,30), so the centre is (100,130) and the box covers x
// 95 to 105 and y 120 to 140: 138 is inside, 108 outside, and (130,100) is where the unturned
// offset would put it.
TEST_F(RenderTest, OffsetTurnsWithTheElement) {
    Element *e = newElement(0);
    e->position = {100, 100};
    e->rotation = 90;
    e->drawables = {piece(RECTANGLE, {30, 0}, {20, 10}, 0, PURE_GREEN)};
    render(e);
    // The piece lands 30 px below the element and stands upright: 10 wide, 20 tall.
    EXPECT_PIXEL(100, 130, PURE_GREEN, "centre");
    EXPECT_PIXEL(100, 138, PURE_GREEN, "lower end");
    EXPECT_PIXEL(108, 130, BLACK, "beside it");
    EXPECT_PIXEL(130, 100, BLACK, "where it would be unturned");
}

// Stretched to 40 x 20 about (200,100), red covers x 180 to 200 and blue 200 to 220, so 185 is
// red, 215 blue and 225 outside.
TEST_F(RenderTest, SpriteIsStretchedPlacedAndMirrored) {
    Element *e = newElement(0);
    e->position = {200, 100};
    e->drawables = {piece(SPRITE, {0, 0}, {40, 20})};
    render(e);
    EXPECT_PIXEL(185, 100, PURE_RED, "left half");
    EXPECT_PIXEL(215, 100, PURE_BLUE, "right half");
    EXPECT_PIXEL(225, 100, BLACK, "outside the stretched size");

    // Mirrored, offset 30 becomes -30: the piece covers x 150 to 190, blue now on 150 to 170 and
    // red on 170 to 190; 230 lies inside where the unmirrored piece would cover 210 to 250.
    e->flipped = true;
    e->drawables = {piece(SPRITE, {30, 0}, {40, 20})};
    render(e);
    // Mirrored: the piece moves to the left of the element and its image is flipped.
    EXPECT_PIXEL(160, 100, PURE_BLUE, "mirrored left half");
    EXPECT_PIXEL(180, 100, PURE_RED, "mirrored right half");
    EXPECT_PIXEL(230, 100, BLACK, "the unmirrored place");
}

// The bar's half length is 40 and (225,125) is about 35 px from the centre on the up-right
// diagonal, so it lies on the bar only if the turn was negated; (225,175) lies on the diagonal the
// unmirrored bar would take.
TEST_F(RenderTest, MirroringNegatesTheDrawablesOwnRotation) {
    Element *e = newElement(0);
    e->position = {200, 150};
    e->flipped = true;
    // A long thin bar turned 45 degrees; mirrored it must lean the other way.
    e->drawables = {piece(RECTANGLE, {0, 0}, {80, 4}, 45, PURE_GREEN)};
    render(e);
    EXPECT_PIXEL(225, 125, PURE_GREEN, "upper right arm");
    EXPECT_PIXEL(225, 175, BLACK, "lower right stays empty");
}

// Two copies centred 50 px either side of (100,100) cover x 40 to 60 and 140 to 160, so 45 falls
// in the first copy's red half and 155 in the second copy's blue half.
TEST_F(RenderTest, TexturesAreCachedOnceAndMissingImagesDrawNothing) {
    Element *e = newElement(0);
    e->position = {100, 100};
    Drawable missing = piece(SPRITE, {0, 0}, {40, 40});
    missing.source = "assets/nothing-here";
    e->drawables = {piece(SPRITE, {-50, 0}, {20, 10}), piece(SPRITE, {50, 0}, {20, 10}), missing};
    render(e);
    render(e);
    // Two renders of two drawables with the same source still leave a single cache entry.
    EXPECT_EQ(SPRITES.count("assets/halves.png"), 1u);
    // A missing image is still cached, as an entry whose texture id is 0, raylib's value for no
    // texture, and drawing it leaves the centre black.
    ASSERT_EQ(SPRITES.count("assets/nothing-here.png"), 1u);
    EXPECT_EQ(SPRITES["assets/nothing-here.png"].id, 0u);
    EXPECT_PIXEL(100, 100, BLACK, "the missing image");
    EXPECT_PIXEL(45, 100, PURE_RED, "first copy");
    EXPECT_PIXEL(155, 100, PURE_BLUE, "second copy");
}

}  // namespace

// --- drawing only what changed -----------------------------------------------------------------

namespace {

// What the window shows, not what was drawn last.
std::vector<unsigned char> shownPicture() {
    // glFinish waits until every queued GL command has completed, so the capture sees the finished
    // frame.
    glFinish();
    return captureShownWindow(400, 300);
}

// Both pictures are 3 bytes per pixel and must have the same length; a pixel counts once when any
// of its three bytes differ.
size_t differingPixels(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 3) n += memcmp(&a[i], &b[i], 3) != 0;
    return n;
}

}  // namespace

TEST_F(RenderTest, DrawingOnlyWhatChangedShowsWhatDrawingEverythingShows) {
    // Partial presenting needs a driver that can show part of a frame; otherwise the test skips.
    if (!platform().canShowRects()) GTEST_SKIP() << "the OpenGL driver cannot show part of a frame";
    auto make = [](Vector2 at, std::vector<Drawable> pieces) {
        Element *e = newElement(0);
        e->position = at;
        e->size = {40, 20};
        e->drawables = std::move(pieces);
        return e;
    };
    Element *sprite = make({100, 100}, {piece(SPRITE, {0, 0}, {40, 20})});
    // A half-transparent green box over the sprite, so a partial redraw has to blend exactly as a
    // whole redraw does.
    Element *box = make({130, 110}, {piece(RECTANGLE, {0, 0}, {30, 30}, 0, {0, 200, 0, 180})});
    Element *words = make({300, 200}, {piece(TEXT, {0, 0}, {200, 0}, 0, WHITE)});
    words->drawables[0].source = std::string(TEXT_FONT) + "hello";
    Element *doomed = make({250, 60}, {piece(RECTANGLE, {0, 0}, {50, 20}, 0, PURE_RED)});
    // A whole first frame gives the loop below its starting picture.
    damage_everything();
    drawFrame(0.016f, false);
    // Any other length means the window could not be read, and every comparison below would mean
    // nothing.
    ASSERT_EQ(shownPicture().size(), 400u * 300 * 3) << "the window can be read";

    // Each change alone, then the picture against a whole redraw (which leaves the next
    // partial frame a true starting point).
    const std::vector<std::pair<const char *, std::function<void()>>> changes = {
        {"a fractional move", [&] { sprite->position.x += 3.37f; }},
        {"a turn over another element", [&] { box->rotation = 33; }},
        {"mirrored", [&] { sprite->flipped = true; }},
        {"new text", [&] { words->drawables[0].source = std::string(TEXT_FONT) + "changed words"; }},
        {"a new colour", [&] { box->drawables[0].color = {0, 0, 255, 120}; }},
        {"removed", [&] { removeElement(doomed); removeQueuedElements(); }},
        {"added on top", [&] { make({110, 105}, {piece(RECTANGLE, {0, 0}, {16, 16}, 10, PURE_GREEN)}); }},
        {"moved partly off the screen", [&] { box->position = {390, 295}; }},
        {"a wide picture turned on its side", [&] { sprite->rotation = 90; }},
        {"a wide picture turned half way", [&] { sprite->rotation = 135; }},
        {"turned text", [&] { words->rotation = 60; }},
        {"a turned piece on a turned element", [&] {
             box->position = {200, 150};
             box->drawables[0].rotation = 25;
             box->rotation = 70;
         }},
    };
    // Each change is drawn with a partial frame, which must alter the window, and then with a
    // whole redraw, which must match it pixel for pixel.
    for (const auto &change : changes) {
        SCOPED_TRACE(change.first);
        const std::vector<unsigned char> earlier = shownPicture();
        change.second();
        drawFrame(0.016f, false);
        std::vector<unsigned char> partial = shownPicture();
        // A change that showed nothing would let the equality check below pass trivially.
        EXPECT_GT(differingPixels(earlier, partial), 0u) << "the change shows";
        damage_everything();
        drawFrame(0.016f, false);
        EXPECT_EQ(differingPixels(partial, shownPicture()), 0u);
    }

    // Only the changed boxes cross to the window: a mark left in the back buffer outside them
    // never shows, neither in a frame without changes nor in one with a change elsewhere.
    BeginDrawing();
    // A magenta square drawn into the back buffer without ending the frame: it reaches the window
    // only if some frame presents the region it covers.
    DrawRectangle(0, 250, 40, 40, {255, 0, 255, 255});
    rlDrawRenderBatchActive();
    // The window before any frame shows the mark.
    const std::vector<unsigned char> clean = shownPicture();
    drawFrame(0.016f, false);
    EXPECT_EQ(differingPixels(clean, shownPicture()), 0u) << "nothing changed, nothing shown";
    sprite->position.x += 1;
    drawFrame(0.016f, false);
    std::vector<unsigned char> after = shownPicture();
    // Byte offset of pixel (10,260), inside the mark's x 0 to 40 and y 250 to 290: (260 × 400 +
    // 10) × 3 = 312030.
    size_t markPixel = ((size_t)260 * 400 + 10) * 3;
    // The sprite's damage near (101,100) lies far from the mark, so presenting it must not bring
    // the mark along.
    EXPECT_EQ(after[markPixel], clean[markPixel]) << "the mark stayed in the back buffer";
    EXPECT_GT(differingPixels(clean, after), 0u) << "the move itself was shown";
    // The last whole redraw paints over the mark, leaving the back buffer clean for later tests.
    damage_everything();
    drawFrame(0.016f, false);
}

TEST_F(RenderTest, SliversOfMovementDamageNothingAndANeighboursRedrawMeetsTheElementWhereItShows) {
    if (!platform().canShowRects()) GTEST_SKIP() << "the OpenGL driver cannot show part of a frame";
    auto make = [](Vector2 at, Vector2 size, Color colour) {
        Element *e = newElement(0);
        e->position = at;
        e->size = size;
        e->drawables.push_back(piece(RECTANGLE, {0, 0}, size, 0, colour));
        return e;
    };
    // A's right edge at 130.3, short of the centres of column 130; B lies over that edge.
    Element *a = make({100.3f, 100}, {60, 30}, PURE_RED);
    Element *b = make({120, 100}, {20, 20}, PURE_BLUE);
    damage_everything();
    drawFrame(0.016f, false);
    const std::vector<unsigned char> first = shownPicture();

    // A shakes by less than the tolerance, though far enough to take column 130 if drawn anew.
    a->position.x += 0.4f;
    a->rotation += 0.05f;
    // drawFrame returns false when it draws nothing.
    EXPECT_FALSE(drawFrame(0.016f, false)) << "nothing to draw";
    EXPECT_EQ(differingPixels(first, shownPicture()), 0u);

    // B goes; its old box is drawn again, and A in it as A shows everywhere else.
    b->position = {300, 220};
    EXPECT_TRUE(drawFrame(0.016f, false));
    const std::vector<unsigned char> partial = shownPicture();
    // A's live pose is saved, and A is put back where it was last drawn for a whole redraw; equal
    // pictures mean the partial frame drew A in B's old box at that drawn pose, not at 100.7.
    const Vector2 live = a->position;
    const float turned = a->rotation;
    a->position = {100.3f, 100};
    a->rotation = 0;
    damage_everything();
    drawFrame(0.016f, false);
    EXPECT_EQ(differingPixels(partial, shownPicture()), 0u) << "no seam where B's box ended";

    // Slivers add up: past the tolerance from where it was drawn, A is drawn anew.
    a->position = live;
    a->rotation = turned;
    EXPECT_FALSE(drawFrame(0.016f, false));
    a->position.x += 0.2f;
    EXPECT_TRUE(drawFrame(0.016f, false)) << "0.6 px from where it was drawn";
    // Once drawn anew, the recorded pose follows the live position.
    EXPECT_EQ(damage_drawnPose(a).position.x, a->position.x);
}

// Runs without a window: only element bookkeeping and damage collection are tested.
TEST(Damage, ChangedElementsDamageTheirOldAndNewBoxesAndNothingElse) {
    RESOLUTION = {400, 300};
    Element *a = newElement(0);
    a->position = {50, 50};
    a->size = {20, 20};
    Element *b = newElement(0);
    b->position = {300, 200};
    b->size = {20, 20};
    damage_everything();
    // Collecting clears the damage: the first call returns the whole screen, the second nothing.
    EXPECT_EQ(damage_collect(400, 300).size(), 1u) << "the whole screen first";
    EXPECT_TRUE(damage_collect(400, 300).empty()) << "then nothing while nothing changes";

    // From (50,50) to (200,200) the old and new 20 × 20 boxes are far apart; with the 2-pixel
    // margin each is about 24 px wide, under the 40 checked.
    a->position = {a->position.x + 150, a->position.y + 150};  // far from its old place: two boxes
    std::vector<ScreenBox> boxes = damage_collect(400, 300);
    ASSERT_EQ(boxes.size(), 2u);
    for (const ScreenBox &box : boxes) {
        EXPECT_LE(box.x1 - box.x0, 40);
        EXPECT_LE(box.y1 - box.y0, 40);
        EXPECT_FALSE(boxesMeet(box, elementBounds(b))) << "b did not change";
    }
    // Five pixels away the old and new boxes overlap, and they come back as one.
    a->position.x += 5;  // near its old place: one merged box
    EXPECT_EQ(damage_collect(400, 300).size(), 1u);

    // A new drawable counts as a change even though b did not move.
    b->drawables.push_back(Drawable{});
    EXPECT_EQ(damage_collect(400, 300).size(), 1u) << "a new drawable";
    removeElement(b);
    removeQueuedElements();
    boxes = damage_collect(400, 300);
    ASSERT_EQ(boxes.size(), 1u) << "a removed element leaves its old box";
    // b centred at 300 with half width 10 and a 2-pixel margin starts near 288.
    EXPECT_GE(boxes[0].x0, 280);

    // A box of 390 × 290 covers most of the 400 × 300 screen, and the result is the whole screen.
    a->size = {390, 290};  // most of the screen: one whole redraw
    boxes = damage_collect(400, 300);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].x1 - boxes[0].x0, 400);
    EXPECT_EQ(boxes[0].y1 - boxes[0].y0, 300);
    // Removed at once rather than queued, since no fixture TearDown runs for this test.
    _removeElement(a);
}

TEST(Damage, ATurnedBoxReachesAsFarAsItsCornersAndNoFurther) {
    struct Case {
        const char *what;
        float rotation;
        float halfWidth, halfHeight;  // expected reach from the centre, before the 2-pixel margin
    };
    // A 100 × 40 box turned 45 degrees reaches (50 + 20) × 0.7071 ≈ 49.5 px from its centre both
    // across and down.
    const float diagonal = 0.5f * (100 + 40) * 0.70710678f;
    const std::vector<Case> cases = {
        {"level", 0, 50, 20},
        {"on its side", 90, 20, 50},
        {"upside down", 180, 50, 20},
        {"half way", 45, diagonal, diagonal},
        {"the other way", -45, diagonal, diagonal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A stack element made without newElement, so nothing has to be removed afterwards.
        Element e;
        e.position = {200, 150};
        e.size = {100, 40};
        e.rotation = c.rotation;
        Drawable card;
        card.kind = RECTANGLE;
        card.size = e.size;
        e.drawables.push_back(card);
        const ScreenBox b = elementBounds(&e);
        // The tolerance of a little over one pixel allows for edges rounded to whole pixels around
        // the 2-pixel margin.
        EXPECT_NEAR(b.x0, 200 - c.halfWidth - 2, 1.01);
        EXPECT_NEAR(b.x1, 200 + c.halfWidth + 2, 1.01);
        EXPECT_NEAR(b.y0, 150 - c.halfHeight - 2, 1.01);
        EXPECT_NEAR(b.y1, 150 + c.halfHeight + 2, 1.01);
    }
}

TEST(Damage, ACloudOfSmallBoxesStaysSmallAndNeighboursThatNearlyCoincideBecomeOne) {
    auto area = [](const std::vector<ScreenBox> &boxes) {
        double a = 0;
        for (const ScreenBox &b : boxes) a += (double)(b.x1 - b.x0) * (b.y1 - b.y0);
        return a;
    };
    auto inside = [](const ScreenBox &small, const ScreenBox &big) {
        return big.x0 <= small.x0 && big.y0 <= small.y0 && small.x1 <= big.x1 && small.y1 <= big.y1;
    };
    // Letter tiles flying out of a burst: a ring of 24-pixel boxes, each overlapping the next,
    // around a screen-sized hole.
    std::vector<ScreenBox> ring;
    // 160 boxes around an ellipse with radii 600 and 400 lie roughly 20 px apart, so each 24-pixel
    // box overlaps the next.
    for (int i = 0; i < 160; i++) {
        const float a = (float)i / 160 * 2 * 3.1415927f;
        const int x = 960 + (int)(600 * cosf(a)), y = 540 + (int)(400 * sinf(a));
        ring.push_back({x, y, x + 24, y + 24});
    }
    std::vector<ScreenBox> merged = ring;
    mergeWhereCheaper(merged);
    std::vector<ScreenBox> swallowed = ring;
    mergeOverlapping(swallowed);
    // The ring covers 160 × 576 = 92160 square pixels; a box over the hole in the middle would be
    // far larger than four times that.
    EXPECT_LT(area(merged), 4 * area(ring)) << "the hole in the middle stays out";
    EXPECT_LT(area(merged), 0.5 * area(swallowed));
    EXPECT_LT(merged.size(), ring.size()) << "close neighbours share a box";
    for (const ScreenBox &b : ring) {
        bool covered = false;
        for (const ScreenBox &m : merged) covered = covered || inside(b, m);
        // Merging may join boxes but must never drop damage: each original box lies inside some
        // merged box.
        EXPECT_TRUE(covered) << "every damaged box is drawn";
    }

    // An element moved by a pixel damages two boxes that nearly coincide: one box.
    std::vector<ScreenBox> moved = {{100, 100, 130, 124}, {101, 100, 131, 124}};
    mergeWhereCheaper(moved);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(inside({100, 100, 131, 124}, moved[0]));

    // Far apart, two boxes stay two, whatever their order.
    std::vector<ScreenBox> apart = {{0, 0, 30, 30}, {500, 400, 530, 430}, {10, 10, 40, 40}};
    mergeWhereCheaper(apart);
    EXPECT_EQ(apart.size(), 2u);
}
