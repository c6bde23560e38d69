// Element utilities, colour codes and JSON text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "app/app.h"
#include "core/element.h"
#include "core/globals.h"
#include "graphics/color.h"
#include "graphics/string.h"
#include "physics/physics.h"

namespace {

// Codes are read after any leading #. One or two digits give a grey with full alpha, and three or
// four give one doubled digit per channel. Five to eight give two-digit channels as if padded with
// a leading 0 to even length, and digits past eight are ignored; an empty code and a lone # give
// all channels 0.
TEST(Color, CodesOfEveryLength) {
    struct Case {
        const char *code;
        Color expected;
    };
    const Case cases[] = {
        {"", {0, 0, 0, 0}},
        {"#", {0, 0, 0, 0}},
        {"a", {0xaa, 0xaa, 0xaa, 0xff}},
        {"80", {0x80, 0x80, 0x80, 0xff}},
        {"f80", {0xff, 0x88, 0x00, 0xff}},
        {"f80c", {0xff, 0x88, 0x00, 0xcc}},
        {"12345", {0x01, 0x23, 0x45, 0xff}},
        {"#ff8000", {255, 128, 0, 255}},
        {"##ff8000", {255, 128, 0, 255}},
        {"1234567", {0x01, 0x23, 0x45, 0x67}},
        {"ff8000ff99", {0xff, 0x80, 0x00, 0xff}},
        {"#fff", {255, 255, 255, 255}},
        {"#0000", {0, 0, 0, 0}},
        {"1g2h3i4j", {1, 2, 3, 4}},       // reading stops at the first non-digit
        {"zz80xxff", {0, 0x80, 0, 0xff}},  // unreadable pieces read as 0
        {"-1-1-1-1", {255, 255, 255, 255}},  // a sign is accepted; low 8 bits kept
    };
    // Colours are compared through their ColorToHex text, lowercase #rrggbbaa.
    for (const Case &c : cases) {
        Color got = ColorFromHex(c.code);
        EXPECT_EQ(ColorToHex(got), ColorToHex(c.expected)) << c.code;
    }
    EXPECT_EQ(ColorToHex(ColorFromHex("abc")), "#aabbccff");
    EXPECT_EQ(ColorToHex({255, 128, 0, 255}), "#ff8000ff");
}

// str gives strings without quotes and other values as compact JSON with object keys sorted. In
// these samples each invalid UTF-8 byte becomes the same substitute sequence.
TEST(JsonText, ValuesBecomeDisplayText) {
    using nlohmann::json;
    EXPECT_EQ(str(json("plain text")), "plain text");
    EXPECT_EQ(str(json(3.5)), "3.5");
    EXPECT_EQ(str(json(42)), "42");
    EXPECT_EQ(str(json(true)), "true");
    EXPECT_EQ(str(json(nullptr)), "null");
    EXPECT_EQ(str(json::parse(R"({"b":[1,2],"a":"é"})")), R"({"a":"é","b":[1,2]})");
    EXPECT_EQ(str(json(std::string("bad \xff byte"))), "bad \xef\xbf\xbd byte");
    EXPECT_EQ(str(json(std::string("cut \xe2\x82"))), "cut \xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(str(json{{"k", std::string("\xc0\xaf")}}), "{\"k\":\"\xef\xbf\xbd\xef\xbf\xbd\"}");
}

class UtilitiesTest : public ::testing::Test {
protected:
    // Gravity is set back for every test, since one of them switches it off.
    void SetUp() override {
        RESOLUTION = {1000, 800};
        SetPhysicsGravity(0, 9.81f);
    }
    void TearDown() override {
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        ClosePhysics();
    }
};

// 100000 seeded draws all stay between 0 and 1 inclusive; the last check shows the scale maps
// RAND_MAX to exactly 1.0f in float.
TEST_F(UtilitiesTest, RandfStaysInItsRange) {
    srand(5);
    for (int i = 0; i < 100000; i++) {
        float r = randf();
        ASSERT_GE(r, 0.0f);
        ASSERT_LE(r, 1.0f);
    }
    EXPECT_EQ((float)RAND_MAX * 4.656613e-10f, 1.0f) << "the largest draw gives exactly 1";
}

// enablePhysics builds a body from the element: layer -2.7 is cut to -2, rotates false freezes the
// body's orientation and restitution is copied. The mass equals the 40 by 20 area, 800.
TEST_F(UtilitiesTest, EnablePhysicsCopiesTheElement) {
    Element *e = newElement(0);
    e->layer = -2.7f;
    e->size = {40, 20};
    e->restitution = 0.25f;
    e->rotates = false;
    PhysicsBody body = enablePhysics(e);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->layer, -2);
    EXPECT_EQ(e->bodyId, (int)body->id);
    EXPECT_FLOAT_EQ(body->restitution, 0.25f);
    EXPECT_TRUE(body->freezeOrient);
    EXPECT_FLOAT_EQ(body->mass, 800);
}

// A box dropped for 1200 steps onto a tilted, disabled floor is hit off-centre, yet its
// orientation and rotation must stay exactly 0.
TEST_F(UtilitiesTest, FrozenOrientationKeepsRotationZeroThroughCollisions) {
    Element *e = newElement(0);
    e->size = {50, 50};
    e->rotates = false;
    e->position = {500, 100};
    enablePhysics(e);
    PhysicsBody floor = CreatePhysicsBodyRectangle({500, 300}, 400, 20, 0);
    floor->enabled = false;
    SetPhysicsBodyRotation(floor, 0.3f);  // a slope, so the hit is off-centre
    for (int i = 0; i < 1200; i++) PhysicsStepOnce();
    updateElement(e, 0.016f);
    EXPECT_EQ(e->rotation, 0);
    EXPECT_EQ(GetPhysicsBodyByID(e->bodyId)->orient, 0);
    EXPECT_NE(e->position.y, 100) << "it did fall and hit the slope";
}

// With gravity off, only the drag pull changes the velocity.
TEST_F(UtilitiesTest, DragPullsOnEveryStepOfAFrameAsHardAsOneFramesPushAndLetsGo) {
    SetPhysicsGravity(0, 0);
    Element *e = newElement(0);
    e->size = {10, 10};
    e->position = {100, 100};
    PhysicsBody body = enablePhysics(e);
    body->velocity = {0.2f, -0.4f};
    genericDragElement(e, {0, 0}, {132, 100}, MOUSE_BUTTON_RIGHT);
    // One frame's push: sqrt(100) * (0.5 * v + 0.15625 * d), spread over a 60 Hz frame's steps.
    const Vector2 push = {10 * (0.1f + 0.15625f * 32), 10 * (-0.2f)};
    // For this drag the 10 by 10 body gives sqrt(100) = 10, v.x gives 0.5 * 0.2 = 0.1 and the
    // 32-pixel gap to 132 gives 5, so push.x = 51; push.y = 10 * (0.5 * -0.4) = -2. Across the
    // frame's 10 steps, the velocity gains push * inverseMass * step in total.
    const double step = GetPhysicsTimeStep();
    const int stepsPerFrame = (int)std::lround(DRAG_FRAME_MS / step);
    ASSERT_EQ(stepsPerFrame, 10);
    for (int i = 0; i < stepsPerFrame; i++) PhysicsStepOnce();
    EXPECT_NEAR(body->velocity.x - 0.2f, push.x * body->inverseMass * step, 1e-5);
    EXPECT_NEAR(body->velocity.y + 0.4f, push.y * body->inverseMass * step, 1e-5);

    // Without a new frame the pull ends after DRAG_HOLD_MS, and a release ends it at once.
    for (int i = stepsPerFrame; i * step < DRAG_HOLD_MS + step; i++) PhysicsStepOnce();
    // After stepping past DRAG_HOLD_MS the pull has stopped, so one more step leaves the velocity
    // as it was.
    Vector2 let = body->velocity;
    PhysicsStepOnce();
    EXPECT_EQ(body->velocity.x, let.x);
    // A new drag starts the pull again, and releaseDrag ends it before any step.
    genericDragElement(e, {0, 0}, {132, 100}, MOUSE_BUTTON_RIGHT);
    releaseDrag(e);
    let = body->velocity;
    PhysicsStepOnce();
    EXPECT_EQ(body->velocity.x, let.x);

    Element *bodiless = newElement(0);
    genericDragElement(bodiless, {0, 0}, {1, 1}, MOUSE_BUTTON_LEFT);  // copes without a body
    releaseDrag(bodiless);
}

// A life of 0.05 s used up by a 0.1 s frame queues the element for removal; it leaves ELEMENTS
// only when the queue is emptied.
TEST_F(UtilitiesTest, TemporaryElementIsRemovedWhenItsLifeRunsOut) {
    Element *e = newElement(0);
    e->data["life"] = 0.05f;
    e->update = genericTemporaryElement;
    updateElements({0, 0}, 0.1f, 0);
    ASSERT_EQ(ELEMENTS_TO_BE_REMOVED.size(), 1u);
    EXPECT_EQ(ELEMENTS.size(), 1u) << "still there until the next frame starts";
    removeQueuedElements();
    EXPECT_TRUE(ELEMENTS.empty());
}

// Rectangle drawable in one fixed colour, which also shows up in describeElement's text.
Drawable rect(Vector2 offset, Vector2 size) {
    Drawable d;
    d.kind = RECTANGLE;
    d.offset = offset;
    d.size = size;
    d.color = {255, 128, 0, 255};
    return d;
}

// Each drawable becomes its own element at the menu's position plus its offset, pushed by force =
// 64 * offset: the line at offset (0, -40) sits at y 160 with force (0, -2560). Pieces keep the
// menu's layer, get their drawable recentred and take genericDragElement. For a given life of 5
// their life is between 5 and 10, and the menu itself is queued for removal.
TEST_F(UtilitiesTest, ExplodingAMenuFlingsItsPiecesOutwards) {
    Element *menu = newElement(1);
    menu->position = {300, 200};
    menu->drawables = {rect({0, 0}, {100, 60}), rect({0, -40}, {80, 16}), rect({10, 20}, {50, 16})};
    explodeIntoDrawables(menu, 64, 5);
    ASSERT_EQ(ELEMENTS.size(), 4u);
    // Pieces come last drawable first, after the menu in its layer.
    Element *third = ELEMENTS[1], *line = ELEMENTS[2], *panel = ELEMENTS[3];
    EXPECT_FLOAT_EQ(line->position.y, 160);
    EXPECT_FLOAT_EQ(line->size.x, 80);
    EXPECT_FLOAT_EQ(third->position.x, 310);
    ASSERT_EQ(line->drawables.size(), 1u);
    EXPECT_FLOAT_EQ(line->drawables[0].offset.y, 0);
    PhysicsBody body = GetPhysicsBodyByID(line->bodyId);
    ASSERT_NE(body, nullptr);
    EXPECT_FLOAT_EQ(body->force.x, 0);
    EXPECT_FLOAT_EQ(body->force.y, -2560);
    EXPECT_EQ(body->layer, 1);
    EXPECT_EQ(panel->drag, genericDragElement);
    float life = std::any_cast<float>(panel->data["life"]);
    EXPECT_GE(life, 5);
    EXPECT_LE(life, 10);
    EXPECT_EQ(ELEMENTS_TO_BE_REMOVED, std::vector<Element *>{menu});
}

// The pieces of a moving element fly on with it: its velocity (pixels per millisecond) times the
// frame rate the frame loop measures is added to each piece's push.
TEST_F(UtilitiesTest, ExplodingAMovingElementPassesItsSpeedOnToThePieces) {
    // The global rate is saved and restored so later tests see it unchanged.
    const float savedRate = FRAME_RATE;
    FRAME_RATE = 50;
    Element *e = newElement(0);
    e->position = {300, 200};
    e->size = {40, 20};
    e->drawables = {rect({10, 0}, {5, 5})};
    ASSERT_NE(enablePhysics(e), nullptr);
    GetPhysicsBodyByID(e->bodyId)->velocity = {0.5f, -0.25f};
    explodeIntoDrawables(e, 2, 0);
    PhysicsBody piece = GetPhysicsBodyByID(ELEMENTS.back()->bodyId);
    ASSERT_NE(piece, nullptr);
    // force.x is 2 * 10 from the offset plus 0.5 * 50 = 25 from the speed, 45 in all; force.y gets
    // only -0.25 * 50 = -12.5.
    EXPECT_FLOAT_EQ(piece->force.x, 2 * 10 + 0.5f * 50);
    EXPECT_FLOAT_EQ(piece->force.y, -0.25f * 50);
    FRAME_RATE = savedRate;
}

// Life 0 gives pieces no update callback and no data, so nothing ever removes them.
TEST_F(UtilitiesTest, ExplodingWithLifeZeroLeavesPiecesForever) {
    Element *e = newElement(0);
    e->rotation = 90;
    e->drawables = {rect({10, 0}, {5, 5})};
    explodeIntoDrawables(e, 2, 0);
    Element *piece = ELEMENTS.back();
    EXPECT_EQ(piece->update, nullptr);
    EXPECT_TRUE(piece->data.empty());
    // The element sits at the centre, (500, 400) at this resolution. Turned 90 degrees, its offset
    // (10, 0) becomes (0, 10), so the piece is at y 410 and its force is 2 * 10 = 20 downwards.
    EXPECT_NEAR(piece->position.y, 400 + 10, 1e-4) << "offset turned with the element";
    EXPECT_NEAR(GetPhysicsBodyByID(piece->bodyId)->force.y, 20, 1e-4);

    Element *empty = newElement(0);
    size_t before = ELEMENTS.size();
    explodeIntoDrawables(empty, 64, 5);
    EXPECT_EQ(ELEMENTS.size(), before) << "nothing to fling";
}

// describeElement writes one line, with the position in %f style; a sprite gives its source. With
// a nine-slice first and a rectangle after, the expected text is the rectangle's colour led by a
// space.
TEST_F(UtilitiesTest, DescribeElement) {
    Element *e = newElement(0);
    e->position = {12, 3.5f};
    Drawable sprite;
    sprite.kind = SPRITE;
    sprite.source = "assets/guy";
    e->drawables = {sprite};
    EXPECT_EQ(describeElement(e), "image: assets/guy at (12.000000, 3.500000)\n");
    Drawable panel;
    panel.kind = NINE_SLICE;
    e->drawables = {panel, rect({0, 0}, {1, 1})};
    EXPECT_EQ(describeElement(e), " color: #ff8000ff at (12.000000, 3.500000)\n");
}

}  // namespace
