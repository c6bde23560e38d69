// Drawables rendered into a real window (Xvfb under `make test`), checked pixel by pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "graphics/graphics.h"
#include "graphics/sprite.h"
#include "rlgl.h"

namespace {

const Color PURE_RED = {255, 0, 0, 255}, PURE_BLUE = {0, 0, 255, 255}, PURE_GREEN = {0, 255, 0, 255};

class Window : public ::testing::Environment {
public:
    void SetUp() override {
        if (!getenv("DISPLAY")) return;
        SetTraceLogLevel(LOG_ERROR);
        SetConfigFlags(FLAG_WINDOW_UNDECORATED);
        InitWindow(400, 300, "render test");
        // A folder of its own holding the real assets and the test images below.
        getCWD();
        std::string real = cwd + "assets";
        char pattern[] = "/tmp/mibo-render-XXXXXX";
        cwd = std::string(mkdtemp(pattern)) + "/";
        std::system(("cp -r '" + real + "' '" + cwd + "assets'").c_str());
        // A 20 x 10 image, red on the left half and blue on the right.
        Image image = GenImageColor(20, 10, PURE_RED);
        ImageDrawRectangle(&image, 10, 0, 10, 10, PURE_BLUE);
        ExportImage(image, (cwd + "assets/halves.png").c_str());
        UnloadImage(image);
    }
    void TearDown() override {
        if (!IsWindowReady()) return;
        for (auto &entry : SPRITES) UnloadTexture(entry.second);
        for (auto &entry : FONTS) UnloadFont(entry.second);
        SPRITES.clear();
        FONTS.clear();
        CloseWindow();
        std::system(("rm -rf " + cwd).c_str());
    }
};
const auto *const window = ::testing::AddGlobalTestEnvironment(new Window);

class RenderTest : public ::testing::Test {
protected:
    Image frame{};
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        RESOLUTION = {400, 300};
    }
    void TearDown() override {
        if (frame.data) UnloadImage(frame);
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
    }
    void render(Element *e) {
        if (frame.data) UnloadImage(frame);
        BeginDrawing();
        ClearBackground(BLACK);
        drawElement(e);
        rlDrawRenderBatchActive();  // drawing is batched until the frame ends
        frame = LoadImageFromScreen();
        if (getenv("MIBO_RENDER_DUMP")) ExportImage(frame, getenv("MIBO_RENDER_DUMP"));
        EndDrawing();
    }
    Color at(int x, int y) { return GetImageColor(frame, x, y); }
};

bool same(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
#define EXPECT_PIXEL(x, y, colour, why) EXPECT_TRUE(same(at(x, y), colour)) << why << " at " << x << "," << y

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

TEST_F(RenderTest, SpriteIsStretchedPlacedAndMirrored) {
    Element *e = newElement(0);
    e->position = {200, 100};
    e->drawables = {piece(SPRITE, {0, 0}, {40, 20})};
    render(e);
    EXPECT_PIXEL(185, 100, PURE_RED, "left half");
    EXPECT_PIXEL(215, 100, PURE_BLUE, "right half");
    EXPECT_PIXEL(225, 100, BLACK, "outside the stretched size");

    e->flipped = true;
    e->drawables = {piece(SPRITE, {30, 0}, {40, 20})};
    render(e);
    // Mirrored: the piece moves to the left of the element and its image is flipped.
    EXPECT_PIXEL(160, 100, PURE_BLUE, "mirrored left half");
    EXPECT_PIXEL(180, 100, PURE_RED, "mirrored right half");
    EXPECT_PIXEL(230, 100, BLACK, "the unmirrored place");
}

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

TEST_F(RenderTest, TexturesAreCachedOnceAndMissingImagesDrawNothing) {
    Element *e = newElement(0);
    e->position = {100, 100};
    Drawable missing = piece(SPRITE, {0, 0}, {40, 40});
    missing.source = "assets/nothing-here";
    e->drawables = {piece(SPRITE, {-50, 0}, {20, 10}), piece(SPRITE, {50, 0}, {20, 10}), missing};
    render(e);
    render(e);
    EXPECT_EQ(SPRITES.count("assets/halves.png"), 1u);
    ASSERT_EQ(SPRITES.count("assets/nothing-here.png"), 1u);
    EXPECT_EQ(SPRITES["assets/nothing-here.png"].id, 0u);
    EXPECT_PIXEL(100, 100, BLACK, "the missing image");
    EXPECT_PIXEL(45, 100, PURE_RED, "first copy");
    EXPECT_PIXEL(155, 100, PURE_BLUE, "second copy");
}

}  // namespace
