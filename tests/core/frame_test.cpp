// The frame loop's update pass: hover candidate and the contact report hand-over.
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/element.h"
#include "core/globals.h"
#include "physics/physics.h"

namespace {

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { RESOLUTION = {800, 600}; }
    void TearDown() override {
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        ClosePhysics();
    }
    Element *at(int layer, Vector2 p) {
        Element *e = newElement(layer);
        e->position = p;
        e->size = {100, 100};
        return e;
    }
};

TEST_F(FrameTest, CandidateIsTheTopmostElementThatTakesInput) {
    Element *low = at(0, {100, 100});
    Element *high = at(1, {120, 100});
    EXPECT_EQ(updateElements({110, 100}, 0.016f, 0), high);
    high->ignoreInput = true;
    EXPECT_EQ(updateElements({110, 100}, 0.016f, 0), low);
    EXPECT_EQ(updateElements({500, 500}, 0.016f, 0), nullptr);
}

int collisions = 0;
int lastOther = -2;
Vector2 lastNormal;
void record(Element *, int, int other, Vector2 normal, Vector2) {
    collisions++;
    lastOther = other;
    lastNormal = normal;
}

TEST_F(FrameTest, ContactReportIsHandedOverOnceAndClearedEvenWithoutCallback) {
    Element *withCallback = at(0, {100, 100});
    Element *without = at(0, {300, 100});
    PhysicsBody a = CreatePhysicsBodyRectangle({100, 100}, 10, 10, 1);
    PhysicsBody b = CreatePhysicsBodyRectangle({300, 100}, 10, 10, 1);
    withCallback->bodyId = (int)a->id;
    without->bodyId = (int)b->id;
    withCallback->collide = record;
    for (PhysicsBody body : {a, b}) {
        body->contactId = 7;
        body->contactNormal = {0, -1};
        body->contactImpulse = {0, 2};
    }
    collisions = 0;
    updateElements({0, 0}, 0.016f, 0);
    EXPECT_EQ(collisions, 1);
    EXPECT_EQ(lastOther, 7);
    EXPECT_FLOAT_EQ(lastNormal.y, -1);
    EXPECT_EQ(b->contactId, -1);
    EXPECT_FLOAT_EQ(b->contactImpulse.y, 0);
    updateElements({0, 0}, 0.016f, 0);
    EXPECT_EQ(collisions, 1) << "a report is delivered once";
}

TEST_F(FrameTest, DisabledBodiesReportNothing) {
    Element *e = at(0, {100, 100});
    PhysicsBody a = CreatePhysicsBodyRectangle({100, 100}, 10, 10, 1);
    e->bodyId = (int)a->id;
    e->collide = record;
    a->enabled = false;
    a->contactId = 3;
    collisions = 0;
    updateElements({0, 0}, 0.016f, 0);
    EXPECT_EQ(collisions, 0);
}

}  // namespace
