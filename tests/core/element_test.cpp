// Element registry: order invariant, deferred removal, physics pull, hit-testing.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "core/element.h"
#include "core/globals.h"
#include "core/input.h"
#include "physics/physics.h"

namespace {

// Fixture shared by the element tests; each test starts with an 800 by 600 resolution, so new
// elements begin at (400, 300).
class ElementTest : public ::testing::Test {
protected:
    void SetUp() override { RESOLUTION = {800, 600}; }
    // Destroys every element directly rather than through the queue, so nothing carries into the
    // next test; physics is closed afterwards, so bodies made in a test are gone too.
    void TearDown() override {
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        ClosePhysics();
    }
};

// Returns a copy of ELEMENTS so the expected order can be compared as one vector.
std::vector<Element *> order() { return ELEMENTS; }

// ELEMENTS is kept sorted by layer, lowest first, with equal layers in creation order. So c at
// layer -1 goes in front of a and b, and the second layer-5 element goes after the first but
// before layer 9.
TEST_F(ElementTest, NewElementKeepsLayerOrderOldestFirst) {
    Element *a = newElement(0);
    Element *b = newElement(0);
    Element *c = newElement(-1);
    EXPECT_EQ(order(), (std::vector<Element *>{c, a, b}));

    Element *nine = newElement(9);
    Element *five = newElement(5);
    Element *fiveAgain = newElement(5);
    EXPECT_EQ(order(), (std::vector<Element *>{c, a, b, five, fiveAgain, nine}));
}

TEST_F(ElementTest, NewElementDefaults) {
    Element *e = newElement(3);
    // The default position is the middle of RESOLUTION: 800 / 2 = 400 and 600 / 2 = 300.
    EXPECT_FLOAT_EQ(e->position.x, 400);
    EXPECT_FLOAT_EQ(e->position.y, 300);
    EXPECT_FLOAT_EQ(e->size.x, 1);
    EXPECT_FLOAT_EQ(e->restitution, 0.5f);
    EXPECT_FLOAT_EQ(e->layer, 3);
    // A bodyId of -1 marks an element with no physics body.
    EXPECT_EQ(e->bodyId, -1);
    EXPECT_TRUE(e->rotates);
    EXPECT_FALSE(e->autoFlip);
}

// getElementByID scans ELEMENTS in order. With two elements sharing "mibo", named at layer 1 sits
// before twin at layer 2 and is the one found.
TEST_F(ElementTest, GetElementByIdFindsFirstInListOrder) {
    Element *named = newElement(1);
    named->id = "mibo";
    Element *unnamed = newElement(0);
    Element *twin = newElement(2);
    twin->id = "mibo";
    EXPECT_EQ(getElementByID("mibo"), named);
    EXPECT_EQ(getElementByID(""), unnamed);  // the first element never given an id
    EXPECT_EQ(getElementByID("nobody"), nullptr);
}

// Counters shared by the destroy callbacks below; each test that reads them resets destroyCount
// first.
int destroyCount = 0;
Element *chained = nullptr;
void countDestroy(Element *) { destroyCount++; }
// Destroy callback that asks for the removal of chained while the queue is being emptied. It then
// clears chained, so a second call would ask for nothing.
void destroyAndRequestAnother(Element *) {
    destroyCount++;
    if (chained) removeElement(chained);
    chained = nullptr;
}

// removeElement only queues the element, which stays in ELEMENTS until removeQueuedElements. That
// call runs its destroy callback once even though it was queued twice, and leaves the queue empty.
TEST_F(ElementTest, RemovalIsDeferredToTheNextFrameStartAndHappensOnce) {
    destroyCount = 0;
    Element *e = newElement(0);
    e->destroy = countDestroy;
    removeElement(e);
    removeElement(e);  // asked twice in one frame
    EXPECT_NE(std::find(ELEMENTS.begin(), ELEMENTS.end(), e), ELEMENTS.end()) << "still listed this frame";
    removeQueuedElements();
    EXPECT_EQ(std::find(ELEMENTS.begin(), ELEMENTS.end(), e), ELEMENTS.end());
    EXPECT_EQ(destroyCount, 1);
    EXPECT_TRUE(ELEMENTS_TO_BE_REMOVED.empty());
}

// A removal queued from inside a destroy callback is carried out by the same removeQueuedElements
// call: both elements are gone and both callbacks ran.
TEST_F(ElementTest, RemovalRequestedByADestroyCallbackIsNotLost) {
    destroyCount = 0;
    Element *first = newElement(0);
    chained = newElement(0);
    chained->destroy = countDestroy;
    first->destroy = destroyAndRequestAnother;
    removeElement(first);
    removeQueuedElements();
    EXPECT_TRUE(ELEMENTS.empty());
    EXPECT_EQ(destroyCount, 2);
}

// _removeElement destroys at once and also drops the pending request. The later
// removeQueuedElements therefore finds nothing, and destroy stays at one call.
TEST_F(ElementTest, DirectDestructionDropsPendingRequests) {
    destroyCount = 0;
    Element *e = newElement(0);
    e->destroy = countDestroy;
    removeElement(e);
    _removeElement(e);  // e.g. teardown while a request is pending
    removeQueuedElements();
    EXPECT_EQ(destroyCount, 1);
}

// Destroying an element also destroys the physics body named by its bodyId; afterwards that id no
// longer resolves to a body.
TEST_F(ElementTest, DestroyingAnElementDestroysItsBody) {
    Element *e = newElement(0);
    PhysicsBody body = CreatePhysicsBodyRectangle({100, 100}, 10, 10, 1);
    ASSERT_NE(body, nullptr);
    int id = (int)body->id;
    e->bodyId = id;
    removeElement(e);
    removeQueuedElements();
    EXPECT_EQ(GetPhysicsBodyByID(id), nullptr);
}

// updateElement copies the body's position and its orientation, converted from radians to degrees
// (pi / 2 gives 90). With autoFlip set, it faces the element by the sign of the body's horizontal
// velocity.
TEST_F(ElementTest, UpdatePullsPositionRotationAndFacingFromTheBody) {
    Element *e = newElement(0);
    e->size = {40, 20};
    e->autoFlip = true;
    PhysicsBody body = CreatePhysicsBodyRectangle({100, 100}, 40, 20, 1);
    e->bodyId = (int)body->id;
    body->position = {150, 90};
    SetPhysicsBodyRotation(body, 3.1415927f / 2);
    body->velocity = {-0.5f, 0};
    updateElement(e, 0.016f);
    EXPECT_FLOAT_EQ(e->position.x, 150);
    EXPECT_FLOAT_EQ(e->position.y, 90);
    EXPECT_NEAR(e->rotation, 90, 0.01);
    EXPECT_TRUE(e->flipped);

    body->velocity = {0.05f, 0};  // too slow to turn around
    updateElement(e, 0.016f);
    EXPECT_TRUE(e->flipped);
    // 0.2 is enough to turn back, so the speed needed to change facing lies between 0.05 and 0.2.
    body->velocity = {0.2f, 0};
    updateElement(e, 0.016f);
    EXPECT_FALSE(e->flipped);
}

// An id that names no body is ignored, and the element keeps its own position.
TEST_F(ElementTest, UpdateCopesWithAVanishedBody) {
    Element *e = newElement(0);
    e->bodyId = 4000;  // no such body
    e->position = {1, 2};
    updateElement(e, 0.016f);
    EXPECT_FLOAT_EQ(e->position.x, 1);
}

// Builds a rectangle drawable with an offset from the element's centre, a size and its own
// rotation in degrees.
Drawable rect(Vector2 offset, Vector2 size, float rotation = 0) {
    Drawable d;
    d.kind = RECTANGLE;
    d.offset = offset;
    d.size = size;
    d.rotation = rotation;
    return d;
}

// With the element at (100, 100), drawable 0 spans 80 to 120 on both axes. Drawable 1, 20 wide at
// offset (10, 0), spans x 100 to 120 and y 90 to 110. When several contain the point, the last in
// the list is returned; -1 means none.
TEST_F(ElementTest, DrawableHitTesting) {
    Element *e = newElement(0);
    e->position = {100, 100};
    EXPECT_EQ(getDrawableAtPosition(e, {100, 100}), -1) << "no drawables";
    e->drawables = {rect({0, 0}, {40, 40}), rect({10, 0}, {20, 20})};

    struct Case {
        const char *why;
        float rotation;
        Vector2 point;
        int expected;
    };
    // Edges count as inside: (80, 120) is a corner of drawable 0. Turning the element 90 degrees
    // clockwise moves offset (10, 0) to (0, 10), so drawable 1 then spans x 90 to 110 and y 100 to
    // 120.
    const Case cases[] = {
        {"overlap: the later drawable wins", 0, {110, 100}, 1},
        {"only the first covers it", 0, {85, 100}, 0},
        {"edge of the first is inside", 0, {80, 120}, 0},
        {"just outside everything", 0, {79.9f, 100}, -1},
        {"element turned 90: the offset piece moves below", 90, {100, 110}, 1},
        {"element turned 90: nothing to the right any more", 90, {115, 100}, 0},
    };
    for (const Case &c : cases) {
        e->rotation = c.rotation;
        EXPECT_EQ(getDrawableAtPosition(e, c.point), c.expected) << c.why;
    }
}

// A 100 by 20 box turned 90 degrees reaches 50 up and down but only 10 sideways, so (0, 45) hits
// it and (45, 0) misses.
TEST_F(ElementTest, DrawableOwnRotationTurnsItsBox) {
    Element *e = newElement(0);
    e->position = {0, 0};
    e->drawables = {rect({0, 0}, {100, 20}, 90)};
    EXPECT_EQ(getDrawableAtPosition(e, {0, 45}), 0);
    EXPECT_EQ(getDrawableAtPosition(e, {45, 0}), -1);
}

// input_check tests the element's own size turned by its rotation, not its drawables. A 100 by 20
// element at (200, 200) reaches x 250 unturned; at 90 degrees it reaches y 250 but only x 210.
TEST_F(ElementTest, ElementHitBoxIsItsRotatedSize) {
    Element *e = newElement(0);
    e->position = {200, 200};
    e->size = {100, 20};
    EXPECT_TRUE(input_check(e, {250, 200})) << "|u| = size.x / 2 is inside";
    EXPECT_FALSE(input_check(e, {250.5f, 200}));
    e->rotation = 90;
    EXPECT_TRUE(input_check(e, {200, 249}));
    EXPECT_FALSE(input_check(e, {215, 200})) << "turned: 20 wide on screen";
    // Turned 30 degrees clockwise (y grows downwards), the long axis points down to the right.
    e->rotation = 30;
    // Multiplying by cos 30 and sin 30 puts the point 45 along the turned long axis, inside its
    // half length of 50.
    EXPECT_TRUE(input_check(e, {200 + 45 * 0.8660254f, 200 + 45 * 0.5f})) << "along the turned axis";
    EXPECT_FALSE(input_check(e, {200 + 45 * 0.8660254f, 200 - 45 * 0.5f})) << "not along its mirror image";
}

}  // namespace
