// The physics world stepped by hand (no thread): bodies, collision, the step, shatter, and
// scenes that catch real faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <malloc.h>
#include <vector>

#include "companion/overlay.h"
#include "physics/physics.h"

namespace {

class PhysicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPhysicsGravity(0, 9.81f);
        SetPhysicsTimeStep(1.0 / 60.0 / 10.0 * 1000.0);
        SetPhysicsBroadPhase(true);
    }
    void TearDown() override {
        ClosePhysics();
        SetPhysicsBroadPhase(true);
        SetPhysicsSleeping(true);
    }
    static void steps(int n) {
        for (int i = 0; i < n; i++) PhysicsStepOnce();
    }
    // A box like a toy block: density 1, restitution 0.5, orientation frozen.
    static PhysicsBody block(Vector2 at, float size = 128) {
        PhysicsBody b = CreatePhysicsBodyRectangle(at, size, size, 1);
        b->restitution = 0.5f;
        b->freezeOrient = true;
        return b;
    }
    static void screen(float w = 1920, float h = 1080) { delete[] createWalls({0, 0, w, h}, 256, INT32_MAX); }
};

// --- bodies --------------------------------------------------------------------------------------

TEST_F(PhysicsTest, RectangleMassAndModelSpaceVertices) {
    PhysicsBody a = CreatePhysicsBodyRectangle({0, 0}, 100, 50, 1);
    PhysicsBody b = CreatePhysicsBodyRectangle({500, 300}, 100, 50, 1);
    EXPECT_FLOAT_EQ(a->mass, 5000);
    EXPECT_FLOAT_EQ(b->mass, 5000);
    const Vector2 expected[4] = {{50, -25}, {50, 25}, {-50, 25}, {-50, -25}};
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(a->shape.vertexData.positions[i].x, expected[i].x, 1e-3);
        EXPECT_NEAR(a->shape.vertexData.positions[i].y, expected[i].y, 1e-3);
        EXPECT_NEAR(b->shape.vertexData.positions[i].x, expected[i].x, 1e-2);
        EXPECT_NEAR(b->shape.vertexData.positions[i].y, expected[i].y, 1e-2);
    }
    EXPECT_GT(b->inertia, a->inertia * 10) << "taken about the screen origin";
    EXPECT_FLOAT_EQ(a->inverseMass, 1.0f / 5000);
}

TEST_F(PhysicsTest, CircleMassInertiaAndVertices) {
    PhysicsBody c = CreatePhysicsBodyCircle({10, 20}, 10, 1);
    EXPECT_NEAR(c->mass, 314.159, 1e-2);
    EXPECT_NEAR(c->inertia, 31415.9, 1);
    EXPECT_EQ(GetPhysicsShapeVerticesCount(0), 24);
    Vector2 v = GetPhysicsShapeVertex(c, 6);
    EXPECT_NEAR(v.x, 10, 1e-4);
    EXPECT_NEAR(v.y, 30, 1e-4);
    EXPECT_EQ(GetPhysicsShapeType(0), PHYSICS_CIRCLE);
    EXPECT_EQ(GetPhysicsShapeType(1), -1);
    EXPECT_EQ(GetPhysicsShapeVerticesCount(1), 0);
}

TEST_F(PhysicsTest, ZeroDensityNeverMovesButAWrittenVelocityDoes) {
    PhysicsBody still = CreatePhysicsBodyRectangle({100, 100}, 10, 10, 0);
    EXPECT_EQ(still->inverseMass, 0);
    EXPECT_EQ(still->inverseInertia, 0);
    PhysicsAddForce(still, {1000, 1000});
    steps(10);
    EXPECT_FLOAT_EQ(still->position.y, 100);
    still->velocity = {1, 0};
    steps(1);
    EXPECT_GT(still->position.x, 100);
}

TEST_F(PhysicsTest, IdsAreReusedSmallestFirstAndTheTableStaysPacked) {
    PhysicsBody b0 = CreatePhysicsBodyCircle({0, 0}, 1, 1);
    PhysicsBody b1 = CreatePhysicsBodyCircle({0, 0}, 1, 1);
    PhysicsBody b2 = CreatePhysicsBodyCircle({0, 0}, 1, 1);
    EXPECT_EQ(b2->id, 2u);
    DestroyPhysicsBody(b1);
    EXPECT_EQ(GetPhysicsBodiesCount(), 2);
    EXPECT_EQ(GetPhysicsBody(1), b2) << "later slots move down";
    EXPECT_EQ(GetPhysicsBodyByID(1), nullptr);
    DestroyPhysicsBody(b1);  // already gone: nothing changes
    EXPECT_EQ(GetPhysicsBodiesCount(), 2);
    PhysicsBody again = CreatePhysicsBodyCircle({0, 0}, 1, 1);
    EXPECT_EQ(again->id, 1u);
    EXPECT_EQ(GetPhysicsBody(2), again) << "new bodies go to the end";
    EXPECT_EQ(GetPhysicsBodyByID(0), b0);
    EXPECT_EQ(GetPhysicsBodyByID(-1), nullptr);
}

TEST_F(PhysicsTest, AStalePointerNeverDestroysTheBodyThatReusedItsId) {
    PhysicsBody a = CreatePhysicsBodyCircle({0, 0}, 1, 1);
    DestroyPhysicsBody(a);
    PhysicsBody c = CreatePhysicsBodyCircle({5, 5}, 1, 1);
    ASSERT_EQ(c->id, 0u) << "the freed id is taken again";
    DestroyPhysicsBody(a);  // the caller kept a pointer it should have looked up again
    EXPECT_EQ(GetPhysicsBodiesCount(), 1);
    EXPECT_EQ(GetPhysicsBodyByID(0), c);
}

TEST_F(PhysicsTest, ATimeStepThatDoesNotAdvanceIsRefused) {
    // With such a step the thread would owe steps for ever and never see its stop flag.
    for (double bad : {0.0, -1.0, std::nan(""), (double)INFINITY}) {
        SetPhysicsTimeStep(bad);
        PhysicsBody b = CreatePhysicsBodyCircle({0, 0}, 1, 1);
        steps(1);
        EXPECT_NEAR(b->velocity.y, 9.81 * (1.0 / 60 / 10), 1e-6) << bad << ": the step kept its length";
        ClosePhysics();
    }
    InitPhysics();
    SetPhysicsTimeStep(0);
    auto start = std::chrono::steady_clock::now();
    ClosePhysics();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PhysicsTest, CreationRefusesWhatCannotExist) {
    EXPECT_EQ(CreatePhysicsBodyPolygon({0, 0}, 10, 5, 1), nullptr) << "more than four sides";
    EXPECT_EQ(CreatePhysicsBodyPolygon({0, 0}, 10, 0, 1), nullptr);
    for (int i = 0; i < PHYSICS_MAX_BODIES; i++) ASSERT_NE(CreatePhysicsBodyCircle({0, 0}, 1, 1), nullptr);
    EXPECT_EQ(CreatePhysicsBodyRectangle({0, 0}, 1, 1, 1), nullptr) << "every id in use";
    // Many destructions between two steps must all be queued safely.
    while (GetPhysicsBodiesCount() > 0) DestroyPhysicsBody(GetPhysicsBody(0));
    steps(1);
    EXPECT_NE(CreatePhysicsBodyRectangle({0, 0}, 1, 1, 1), nullptr);
}

// --- collision -----------------------------------------------------------------------------------

TEST_F(PhysicsTest, LayersDecideWhichPairsAreTested) {
    struct Case {
        const char *why;
        int a, b;
        bool tested;
    };
    const Case cases[] = {
        {"different ordinary layers", 3, 4, false},
        {"same layer", 3, 3, true},
        {"the everything layer meets ordinary ones", 3, INT32_MAX, true},
        {"the jump layer meets only itself", INT32_MIN, 3, false},
        {"...either way round", 3, INT32_MIN, false},
        {"...not even the everything layer", INT32_MAX, INT32_MIN, false},
        {"jump layer with jump layer", INT32_MIN, INT32_MIN, true},
    };
    SetPhysicsGravity(0, 0);
    for (const Case &c : cases) {
        PhysicsBody a = CreatePhysicsBodyRectangle({0, 0}, 10, 10, 1);
        PhysicsBody b = CreatePhysicsBodyRectangle({5, 0}, 10, 10, 1);
        a->layer = c.a;
        b->layer = c.b;
        steps(1);
        EXPECT_EQ(GetPhysicsManifoldsCount() > 0, c.tested) << c.why;
        ClosePhysics();
    }
}

TEST_F(PhysicsTest, TwoImmovableBodiesAreNeverTested) {
    CreatePhysicsBodyRectangle({0, 0}, 10, 10, 0);
    CreatePhysicsBodyRectangle({5, 0}, 10, 10, 0);
    steps(1);
    EXPECT_EQ(GetPhysicsManifoldsCount(), 0);
}

TEST_F(PhysicsTest, TwoSquaresClipToTwoContactsAndEveryTouchingPairIsDoubled) {
    SetPhysicsGravity(0, 0);
    CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);
    CreatePhysicsBodyRectangle({90, 0}, 100, 100, 1);
    steps(1);
    ASSERT_EQ(GetPhysicsManifoldsCount(), 2);
    for (int i = 0; i < 2; i++) {
        PhysicsManifold m = GetPhysicsManifold(i);
        EXPECT_EQ(m->id, (uint32_t)i + 1);
        EXPECT_NEAR(m->normal.x, 1, 1e-5);
        EXPECT_NEAR(m->normal.y, 0, 1e-5);
        EXPECT_NEAR(m->penetration, 10, 1e-3);
        ASSERT_EQ(m->contactsCount, 2u);
        EXPECT_NEAR(m->contacts[0].x, 50, 1e-3);
        EXPECT_NEAR(m->contacts[0].y, -50, 1e-3);
        EXPECT_NEAR(m->contacts[1].x, 50, 1e-3);
        EXPECT_NEAR(m->contacts[1].y, 50, 1e-3);
    }
}

TEST_F(PhysicsTest, CirclesOnTheSameCentre) {
    SetPhysicsGravity(0, 0);
    CreatePhysicsBodyCircle({50, 50}, 7, 1);
    CreatePhysicsBodyCircle({50, 50}, 12, 1);
    steps(1);
    ASSERT_GE(GetPhysicsManifoldsCount(), 1);
    PhysicsManifold m = GetPhysicsManifold(0);
    EXPECT_FLOAT_EQ(m->normal.x, 1);
    EXPECT_FLOAT_EQ(m->penetration, 7);
}

TEST_F(PhysicsTest, CircleAgainstPolygonNormalPointsFromFirstToSecond) {
    SetPhysicsGravity(0, 0);
    CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);  // A: polygon
    CreatePhysicsBodyCircle({0, 55}, 10, 1);         // B: circle resting into its bottom face
    steps(1);
    ASSERT_GE(GetPhysicsManifoldsCount(), 1);
    PhysicsManifold m = GetPhysicsManifold(0);
    EXPECT_EQ(m->contactsCount, 1u);
    EXPECT_NEAR(m->normal.x, 0, 1e-5);
    EXPECT_NEAR(m->normal.y, 1, 1e-5);
    EXPECT_NEAR(m->penetration, 5, 1e-3);
}

TEST_F(PhysicsTest, GroundingDoesNotDependOnTableOrder) {
    struct Case {
        const char *why;
        bool floorFirst;
    };
    const Case cases[] = {
        {"floor created before the box", true},
        {"floor created after the box (walls around a window are rebuilt later)", false},
    };
    for (const Case &c : cases) {
        PhysicsBody floor = nullptr, box = nullptr;
        if (c.floorFirst) floor = CreatePhysicsBodyRectangle({500, 1000}, 1000, 100, 0);
        box = block({500, 900}, 100.5f);
        if (!c.floorFirst) floor = CreatePhysicsBodyRectangle({500, 1000}, 1000, 100, 0);
        floor->enabled = false;
        PhysicsBody ceiling = CreatePhysicsBodyRectangle({500, 700}, 1000, 100, 0);  // touches nothing
        ceiling->enabled = false;
        steps(3);
        EXPECT_TRUE(box->isGrounded) << c.why;
        EXPECT_FALSE(floor->isGrounded) << c.why << ": the floor is not supported by the box on it";
        ClosePhysics();
    }
    // A box pressed against the underside of a ceiling is not standing on anything.
    PhysicsBody ceiling = CreatePhysicsBodyRectangle({500, 700}, 1000, 100, 0);
    ceiling->enabled = false;
    PhysicsBody box = block({500, 799.5f}, 100);
    SetPhysicsGravity(0, -9.81f);
    steps(3);
    EXPECT_FALSE(box->isGrounded);
}

// --- the step ------------------------------------------------------------------------------------

TEST_F(PhysicsTest, FreeFallGainsGravityTimesTheStepEachStep) {
    PhysicsBody b = CreatePhysicsBodyCircle({0, 0}, 5, 1);
    steps(1);
    float v1 = b->velocity.y;
    steps(1);
    EXPECT_NEAR(b->velocity.y - v1, 9.81 * (1.0 / 60 / 10), 1e-6);
    EXPECT_NEAR(v1, 0.01635, 1e-5);
}

TEST_F(PhysicsTest, DisabledBodyStaysButPushesAndIsTested) {
    SetPhysicsGravity(0, 0);
    PhysicsBody wall = CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);
    wall->enabled = false;
    wall->restitution = 1;
    PhysicsBody ball = CreatePhysicsBodyCircle({58, 0}, 10, 1);
    ball->restitution = 1;
    ball->velocity = {-0.5f, 0};
    steps(1);
    EXPECT_GT(GetPhysicsManifoldsCount(), 0) << "a disabled body still collides";
    steps(4);
    EXPECT_FLOAT_EQ(wall->position.x, 0);
    EXPECT_GT(ball->velocity.x, 0) << "bounced off";
}

TEST_F(PhysicsTest, ContactReportNamesTheOtherBodyWithOppositeNormals) {
    SetPhysicsGravity(0, 0);
    PhysicsBody a = CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);
    PhysicsBody b = CreatePhysicsBodyRectangle({95, 0}, 100, 100, 1);
    a->velocity = {0.2f, 0};
    steps(1);
    EXPECT_EQ(a->contactId, (int32_t)b->id);
    EXPECT_EQ(b->contactId, (int32_t)a->id);
    EXPECT_FLOAT_EQ(a->contactNormal.x, -b->contactNormal.x);
    EXPECT_LT(a->contactImpulse.x, 0);
    EXPECT_GT(b->contactImpulse.x, 0);
}

// The report adds up every impulse of the step (both points, both of the doubled pairs, every
// iteration) and keeps adding until the frame loop clears it: with no gravity and no sliding,
// what it holds is exactly the velocity the contact took from each body.
TEST_F(PhysicsTest, ContactReportHoldsTheWholeVelocityChangeUntilCleared) {
    SetPhysicsGravity(0, 0);
    PhysicsBody a = CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);
    PhysicsBody b = CreatePhysicsBodyRectangle({99.5f, 0}, 100, 100, 1);
    for (PhysicsBody body : {a, b}) body->freezeOrient = true;
    a->velocity = {0.2f, 0};
    steps(1);
    ASSERT_EQ(a->contactId, (int32_t)b->id);
    EXPECT_NEAR(a->contactImpulse.x, a->velocity.x - 0.2f, 1e-6);
    EXPECT_NEAR(b->contactImpulse.x, b->velocity.x, 1e-6);
    EXPECT_GT(b->contactImpulse.x, 0.05f) << "most of a's speed went over to b";
    const Vector2 first = b->contactImpulse;
    b->velocity = {-0.1f, 0};  // pushed into a again
    Vector2 before = b->velocity;
    steps(1);
    EXPECT_NEAR(b->contactImpulse.x - first.x, b->velocity.x - before.x, 1e-6) << "the second step adds to the first";
}

// A held force pushes on every step until its time runs out or it is released; a force set
// once pushes on one step only.
TEST_F(PhysicsTest, AHeldForceActsOnEveryStepUntilItsTimeRunsOutOrItIsReleased) {
    SetPhysicsGravity(0, 0);
    PhysicsBody held = CreatePhysicsBodyRectangle({0, 0}, 10, 10, 1);
    PhysicsBody once = CreatePhysicsBodyRectangle({0, 5000}, 10, 10, 1);
    const double step = GetPhysicsTimeStep();
    const float perStep = (float)(held->inverseMass * step);  // the speed a force of 1 adds in a step
    PhysicsHoldForce(held, {1, 0}, 10 * step);
    once->force = {1, 0};
    steps(5);
    EXPECT_NEAR(held->velocity.x, 5 * perStep, 1e-6);
    EXPECT_NEAR(once->velocity.x, perStep, 1e-6);
    steps(10);
    EXPECT_NEAR(held->velocity.x, 10 * perStep, 1e-6) << "it stops when its time has run";
    EXPECT_FLOAT_EQ(held->heldForce.x, 0);

    PhysicsHoldForce(held, {1, 0}, 1000);
    steps(2);
    PhysicsHoldForce(held, {0, 0}, 1000);  // released
    steps(3);
    EXPECT_NEAR(held->velocity.x, 12 * perStep, 1e-6);
    PhysicsHoldForce(held, {-1, 0}, 1000);  // held again: it replaces, never adds
    steps(12);
    EXPECT_NEAR(held->velocity.x, 0, 1e-6);
}

TEST_F(PhysicsTest, RestingContactDoesNotBounce) {
    PhysicsBody floor = CreatePhysicsBodyRectangle({500, 1000}, 1000, 100, 0);
    floor->enabled = false;
    floor->restitution = 1;
    PhysicsBody box = CreatePhysicsBodyRectangle({500, 900.2f}, 100, 100, 1);
    box->restitution = 1;
    box->freezeOrient = true;
    steps(1);
    ASSERT_GT(GetPhysicsManifoldsCount(), 0);
    EXPECT_EQ(GetPhysicsManifold(0)->restitution, 0);
    steps(600);
    EXPECT_NEAR(box->position.y, 900, 1) << "still resting a second later";
}

TEST_F(PhysicsTest, AHeavyBlockFallsUntilItTouchesSomething) {
    // Its inverse mass and a wall's sum to under 10^-6, so touching stops it; walls it does
    // not touch must not hold it in the air, with or without the broad phase.
    for (bool broad : {true, false}) {
        SetPhysicsBroadPhase(broad);
        screen(3000, 2000);
        PhysicsBody heavy = CreatePhysicsBodyRectangle({1500, 800}, 1100, 1000, 1);
        heavy->freezeOrient = true;
        ASSERT_LE(heavy->inverseMass, 0.000001f);
        steps(600);
        EXPECT_GT(heavy->position.y, 1400) << (broad ? "broad phase" : "all pairs") << ": it fell to the floor";
        EXPECT_LT(heavy->position.y, 1500 + 1);
        ClosePhysics();
    }
}

TEST_F(PhysicsTest, HeavyBlockOnAWallIsHeldStill) {
    // Mass over 10^6 against an immovable wall: the inverse masses sum to at most 10^-6, so
    // every iteration zeroes both velocities and the block never moves.
    SetPhysicsSleeping(false);  // the solver's rule; a sleeping block would have no velocity at all
    screen(3000, 2000);
    const float y = 2000 - 750 + 0.01f;  // resting on the floor, within the penetration allowance
    PhysicsBody heavy = CreatePhysicsBodyRectangle({1500, y}, 1500, 1500, 1);
    heavy->freezeOrient = true;
    EXPECT_LE(heavy->inverseMass, 0.000001f);
    steps(600);
    EXPECT_FLOAT_EQ(heavy->position.y, y);
    EXPECT_NEAR(heavy->velocity.y, 9.81 * (1.0 / 60 / 10) / 2, 1e-6) << "only the last half step of gravity";
}

// --- shatter -------------------------------------------------------------------------------------

// Heap in use: the arenas' blocks and the ones mapped on their own (large tables).
size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A burst lands its pieces on one spot, where every piece touches every other: the pair
// tables grow to hundreds of thousands of entries for a few steps. Once the pieces are gone,
// that room must not stay with the process for the rest of the run.
TEST_F(PhysicsTest, ThePairRoomOfAPileOnOneSpotIsGivenBackOnceItHasGone) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer keeps its own heap, which the C library's figures do not see";
#endif
    steps(2);
    const size_t before = heapInUse();
    std::vector<PhysicsBody> pile;
    for (int i = 0; i < 1200; i++) pile.push_back(CreatePhysicsBodyRectangle({500, 500}, 16, 16, 1));
    steps(1);  // the next step already pushes them apart
    ASSERT_GT(GetPhysicsManifoldsCount(), 500000) << "every piece meets every other";
    EXPECT_GT(heapInUse(), before + (size_t)40 * 1024 * 1024) << "the scene needs that much room";
    for (PhysicsBody b : pile) DestroyPhysicsBody(b);
    steps(3);
    EXPECT_LT(heapInUse(), before + (size_t)1024 * 1024) << "held after the pile went: " << (heapInUse() - before) / 1024 << " KiB";
}

TEST_F(PhysicsTest, ShatterLeavesTheWorldAloneWhereItCannot) {
    PhysicsBody circle = CreatePhysicsBodyCircle({0, 0}, 10, 1);
    PhysicsBody square = CreatePhysicsBodyRectangle({200, 200}, 100, 100, 1);
    PhysicsShatter(circle, {1, 1}, 100);
    PhysicsShatter(square, {400, 400}, 100);  // outside
    PhysicsShatter(square, {200, 200}, 100);  // exactly at its pivot
    PhysicsShatter(nullptr, {0, 0}, 100);
    EXPECT_EQ(GetPhysicsBodiesCount(), 2);
}

TEST_F(PhysicsTest, ShatterSplitsASquareIntoFourPushedPieces) {
    PhysicsBody square = CreatePhysicsBodyRectangle({0, 0}, 100, 100, 1);
    uint32_t oldId = square->id;
    PhysicsShatter(square, {10, 5}, 100);
    ASSERT_EQ(GetPhysicsBodiesCount(), 4);
    const Vector2 pivots[4] = {{33.3f, 0}, {0, 33.3f}, {-33.3f, 0}, {0, -33.3f}};
    for (int i = 0; i < 4; i++) {
        PhysicsBody piece = GetPhysicsBody(i);
        EXPECT_NEAR(piece->position.x, pivots[i].x, 0.1) << i;
        EXPECT_NEAR(piece->position.y, pivots[i].y, 0.1) << i;
        EXPECT_EQ(piece->shape.vertexData.vertexCount, 3u);
        // Pushed away from the old centre.
        EXPECT_GT(piece->force.x * pivots[i].x + piece->force.y * pivots[i].y, 0) << i;
    }
    EXPECT_EQ(GetPhysicsBody(0)->id, oldId) << "the freed id goes to the first piece";
    EXPECT_NEAR(GetPhysicsBody(0)->force.x, 100, 1e-3);
    EXPECT_NEAR(GetPhysicsBody(0)->force.y, 0, 1e-3);
}

// --- scenes --------------------------------------------------------------------------------------

TEST_F(PhysicsTest, AStackOfTenBoxesSettlesAndStays) {
    screen();
    std::vector<PhysicsBody> stack;
    for (int i = 0; i < 10; i++) stack.push_back(block({960, 1080 - 50 - 100.0f * i - 2 * i}, 100));
    steps(600 * 3);
    std::vector<float> settled;
    for (PhysicsBody b : stack) settled.push_back(b->position.y);
    steps(600 * 10);
    for (size_t i = 0; i < stack.size(); i++) {
        EXPECT_NEAR(stack[i]->position.y, settled[i], 2) << "box " << i << " kept its place";
        EXPECT_NEAR(stack[i]->position.x, 960, 2) << "box " << i << " did not slide off";
    }
    EXPECT_NEAR(stack[0]->position.y, 1080 - 50, 3) << "the bottom box stands on the floor";
}

TEST_F(PhysicsTest, ThreeHundredPouredBoxesNeitherOverlapNorEscape) {
    screen();
    std::vector<PhysicsBody> boxes;
    // Staggered rows, so the boxes land on each other's edges and tumble into a pile.
    for (int i = 0; i < 300; i++)
        boxes.push_back(block({40.0f + (i % 30) * 62.0f + (i / 30 % 2) * 25.0f, 40.0f + (i / 30) * 62.0f}, 48));
    boxes[0]->velocity = {1.5f, 0.5f};
    steps(600 * 8);
    // The solver is soft: under a pile ten boxes high each resting contact sinks up to about
    // five pixels, and where a box rests on two others the doubled position correction can
    // make a pair swing by several pixels from one step to the next. More than that, or a box
    // outside the frame, means something fell through.
    const float few = 12;
    for (size_t i = 0; i < boxes.size(); i++) {
        Vector2 p = boxes[i]->position;
        EXPECT_TRUE(p.x >= 24 - few && p.x <= 1920 - 24 + few && p.y >= 24 - few && p.y <= 1080 - 24 + few)
            << "box " << i << " at " << p.x << "," << p.y;
        for (size_t j = i + 1; j < boxes.size(); j++) {
            Vector2 q = boxes[j]->position;
            float ox = 48 - fabsf(p.x - q.x), oy = 48 - fabsf(p.y - q.y);
            EXPECT_FALSE(ox > few && oy > few) << "boxes " << i << " and " << j << " overlap by " << ox << "x" << oy;
        }
    }
}

TEST_F(PhysicsTest, BroadPhaseGivesTheSamePositionsAsAllPairs) {
    std::vector<Vector2> result[2];
    for (int run = 0; run < 2; run++) {
        SetPhysicsBroadPhase(run == 0);
        screen(3000, 1080);
        std::vector<PhysicsBody> boxes;
        for (int i = 0; i < 50; i++) {
            PhysicsBody b = block({700.0f + (i % 10) * 50.0f, 1080 - 25.0f - (i / 10) * 50.0f}, 50);
            if (i % 3 == 0) b->freezeOrient = false;  // some turn, so rotated boxes are covered too
            boxes.push_back(b);
        }
        boxes[7]->velocity = {0.8f, -0.5f};
        // Too heavy for impulses against the walls, and far from every one of them at first.
        PhysicsBody heavy = CreatePhysicsBodyRectangle({2300, 540}, 1100, 1000, 1);
        heavy->freezeOrient = true;
        boxes.push_back(heavy);
        steps(1000);
        for (PhysicsBody b : boxes) result[run].push_back(b->position);
        ClosePhysics();
    }
    for (size_t i = 0; i < result[0].size(); i++) {
        EXPECT_EQ(result[0][i].x, result[1][i].x) << i;
        EXPECT_EQ(result[0][i].y, result[1][i].y) << i;
    }
}

TEST_F(PhysicsTest, ManyBodiesNeverRunOutOfManifolds) {
    // Testing all pairs of 200 boxes gives about 20,000 manifolds a step, far more than a fixed
    // pool of 4095 holds; every touching pair must still be solved.
    SetPhysicsBroadPhase(false);
    screen();
    std::vector<PhysicsBody> boxes;
    for (int i = 0; i < 200; i++) boxes.push_back(block({20.0f + (i % 60) * 32.0f, 1080 - 15.0f - (i / 60) * 31.0f}, 30));
    steps(600);
    for (PhysicsBody b : boxes) EXPECT_LT(b->position.y, 1080 - 14) << "nothing falls through the floor";
}

// --- resting ------------------------------------------------------------------------------------

// A settled scene: a pyramid on the floor, some boxes free to turn (or none: toy blocks).
struct Pile {
    std::vector<PhysicsBody> boxes;
    Pile(float x, int rows, bool allBlocks = false) {
        for (int row = 0; row < rows; row++)
            for (int i = 0; i < rows - row; i++) {
                PhysicsBody b = CreatePhysicsBodyRectangle({x + i * 51.0f + row * 25.5f, 1080 - 25.0f - row * 51.0f}, 50, 50, 1);
                b->restitution = 0.5f;
                b->freezeOrient = allBlocks || (i + row) % 3 != 0;
                boxes.push_back(b);
            }
    }
    bool allAsleep() const {
        for (PhysicsBody b : boxes)
            if (!IsPhysicsBodyAsleep(b)) return false;
        return true;
    }
    bool anyAsleep() const {
        for (PhysicsBody b : boxes)
            if (IsPhysicsBodyAsleep(b)) return true;
        return false;
    }
};

TEST_F(PhysicsTest, SettledPilesFallAsleepTallOnesToo) {
    screen();
    Pile pyramid(300, 6);
    std::vector<PhysicsBody> column;
    for (int i = 0; i < 16; i++) column.push_back(block({1500, 1080 - 25.0f - 51.0f * i}, 50));
    steps(600 * 4);
    EXPECT_TRUE(pyramid.allAsleep());
    for (size_t i = 0; i < column.size(); i++) EXPECT_TRUE(IsPhysicsBodyAsleep(column[i])) << "column box " << i;

    // Asleep: nothing moves, and nothing is paired or solved.
    std::vector<Vector2> before;
    for (PhysicsBody b : pyramid.boxes) before.push_back(b->position);
    steps(600);
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(pyramid.boxes[i]->position.x, before[i].x);
        EXPECT_EQ(pyramid.boxes[i]->position.y, before[i].y);
        EXPECT_TRUE(pyramid.boxes[i]->isGrounded || i >= 6) << "a sleeper keeps standing";
    }
    EXPECT_EQ(GetPhysicsManifoldsCount(), 0);
    EXPECT_TRUE(pyramid.boxes[0]->isGrounded) << "the bottom row still stands on the floor";
}

TEST_F(PhysicsTest, ASleepingPileWakesForEverythingThatConcernsIt) {
    // Each way of disturbing a settled pyramid, and whether the pile must then move.
    struct Case {
        const char *why;
        std::function<void(Pile &, int *walls)> disturb;
        float moves = 0.1f;  // pixels, at least
    };
    const std::vector<Case> cases = {
        {"a velocity given", [](Pile &p, int *) { p.boxes[0]->velocity = {0.5f, -0.5f}; }},
        {"a force given", [](Pile &p, int *) { p.boxes.back()->force = {0, -2000}; }},
        {"a force held (dragged)", [](Pile &p, int *) { PhysicsHoldForce(p.boxes.back(), {0, -400}, 50); }},
        {"a torque given", [](Pile &p, int *) { PhysicsAddTorque(p.boxes[3], 1e6f); }},
        {"moved by a caller", [](Pile &p, int *) { p.boxes.back()->position.x += 40; }},
        {"turned by a caller", [](Pile &p, int *) { SetPhysicsBodyRotation(p.boxes.back(), 0.5f); }},
        {"an awake body landing on it",
         [](Pile &p, int *) { block({p.boxes.back()->position.x + 10, p.boxes.back()->position.y - 51}, 50)->velocity = {0, 1}; },
         0.01f},  // a pile that holds gives only a little under it
        {"a body under it removed", [](Pile &p, int *) { DestroyPhysicsBody(p.boxes[2]); p.boxes.erase(p.boxes.begin() + 2); }},
        {"the floor it rests on moved down",
         [](Pile &, int *walls) { GetPhysicsBodyByID(walls[1])->position.y += 200; }},
        {"the floor it rests on removed",
         [](Pile &, int *walls) { DestroyPhysicsBody(GetPhysicsBodyByID(walls[1])); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        int *walls = createWalls({0, 0, 1920, 1080}, 256, INT32_MAX);
        Pile pile(300, 4);
        steps(600 * 3);
        ASSERT_TRUE(pile.allAsleep());
        std::vector<Vector2> before;
        for (PhysicsBody b : pile.boxes) before.push_back(b->position);
        c.disturb(pile, walls);
        steps(1);
        EXPECT_FALSE(pile.anyAsleep()) << "the whole island wakes";
        steps(60);
        float moved = 0;
        for (size_t i = 0; i < before.size() && i < pile.boxes.size(); i++)
            moved = std::max(moved, fabsf(pile.boxes[i]->position.y - before[i].y) + fabsf(pile.boxes[i]->position.x - before[i].x));
        EXPECT_GT(moved, c.moves) << "and moves";
        delete[] walls;
        ClosePhysics();
    }
}

// --- contacts, as a person sees them ------------------------------------------------------------

// A body that takes no part in any contact flies the parabola of its throw: the step's
// integration is exact for a constant pull.
TEST_F(PhysicsTest, AThrownBlockFliesItsParabola) {
    PhysicsBody thrown = block({200, 900}, 64);
    const Vector2 start = thrown->position, throwSpeed = {0.6f, -1.4f};
    thrown->velocity = throwSpeed;
    const double step = GetPhysicsTimeStep(), fall = 9.81 / 1000;  // pixels per ms squared
    for (int k = 1; k <= 600; k++) {
        PhysicsStepOnce();
        if (k % 60) continue;
        const double t = k * step;
        EXPECT_NEAR(thrown->position.x, start.x + throwSpeed.x * t, 1e-3 * t) << "after " << k << " steps";
        EXPECT_NEAR(thrown->position.y, start.y + throwSpeed.y * t + fall * t * t / 2, 1e-3 * t) << "after " << k << " steps";
    }
    EXPECT_EQ(GetPhysicsManifoldsCount(), 0);
}

// Dropped from 200 px onto a floor of the same restitution, a box rises again to about e^2 of
// its height: nothing, a quarter, all of it.
TEST_F(PhysicsTest, ABoxBouncesToTheHeightItsRestitutionGives) {
    struct Case {
        float restitution, expectedRise, tolerance;
    };
    const Case cases[] = {{0, 0, 1}, {0.5f, 50, 6}, {1, 200, 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.restitution);
        PhysicsBody floor = CreatePhysicsBodyRectangle({500, 1050}, 1000, 100, 0);
        floor->enabled = false;
        floor->restitution = c.restitution;
        const float resting = 1000 - 25, dropped = resting - 200;
        PhysicsBody box = block({500, dropped}, 50);
        box->restitution = c.restitution;
        // The highest point of the first rebound: from when it starts rising until it falls.
        float highest = resting;
        bool rising = false;
        for (int i = 0; i < 1800; i++) {
            PhysicsStepOnce();
            ASSERT_LT(box->position.y, resting + 5) << "fell through";
            if (box->velocity.y < 0) rising = true;
            else if (rising) break;
            if (rising) highest = std::min(highest, box->position.y);
        }
        EXPECT_NEAR(resting - highest, c.expectedRise, c.tolerance);
        ClosePhysics();
    }
}

// A box on a 20-degree slope: slippery, it slides down; rough, it stays where it was put.
TEST_F(PhysicsTest, ABoxOnASlopeSlidesWhenSlipperyAndSticksWhenRough) {
    struct Case {
        const char *why;
        float friction;
        bool slides;
    };
    const Case cases[] = {{"slippery", 0.1f, true}, {"rough", 1.0f, false}};
    const float angle = 20 * 3.14159265f / 180;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PhysicsBody slope = CreatePhysicsBodyRectangle({500, 600}, 2000, 200, 0);
        slope->enabled = false;
        SetPhysicsBodyRotation(slope, angle);
        // Just above the slope's surface, turned with it.
        const Vector2 up = {sinf(angle), -cosf(angle)};
        PhysicsBody box = CreatePhysicsBodyRectangle({500 + up.x * 125.5f, 600 + up.y * 125.5f}, 50, 50, 1);
        SetPhysicsBodyRotation(box, angle);
        box->freezeOrient = true;
        for (PhysicsBody b : {slope, box}) b->staticFriction = b->dynamicFriction = c.friction;
        const Vector2 start = box->position;
        steps(600);
        const float moved = hypotf(box->position.x - start.x, box->position.y - start.y);
        if (c.slides) EXPECT_GT(moved, 100) << "it slid down";
        else EXPECT_LT(moved, 2) << "it stayed";
        EXPECT_GT(box->position.x, start.x - 1) << "never up the slope";
        ClosePhysics();
    }
}

TEST_F(PhysicsTest, ATowerOfTwentyBlocksStandsAndSleeps) {
    screen();
    std::vector<PhysicsBody> tower;
    for (int i = 0; i < 20; i++) tower.push_back(block({960, 1080 - 25 - 51.0f * i}, 50));
    steps(600 * 3);
    for (size_t i = 0; i < tower.size(); i++) {
        EXPECT_NEAR(tower[i]->position.x, 960, 1) << "block " << i << " stands straight";
        EXPECT_NEAR(tower[i]->position.y, 1080 - 25 - 50.0f * i, 3) << "block " << i << " stands on the one below";
        EXPECT_TRUE(IsPhysicsBodyAsleep(tower[i])) << "block " << i;
    }
}

// Ten rows of toy blocks: the pyramid stands as it was built, and sleeps.
TEST_F(PhysicsTest, APyramidOfFiftyFiveBlocksStands) {
    screen();
    Pile pyramid(500, 10, true);
    ASSERT_EQ(pyramid.boxes.size(), 55u);
    std::vector<Vector2> built;
    for (PhysicsBody b : pyramid.boxes) built.push_back(b->position);
    steps(600 * 5);
    float rowTop[10] = {};  // the highest centre of each row
    for (size_t i = 0; i < built.size(); i++) {
        EXPECT_NEAR(pyramid.boxes[i]->position.x, built[i].x, 2) << "box " << i;
        const int row = (int)roundf((1080 - 25 - built[i].y) / 51);
        rowTop[row] = std::min(rowTop[row] == 0 ? 2000.0f : rowTop[row], pyramid.boxes[i]->position.y);
    }
    // Built a pixel apart, each row comes down onto the one below, pressing into it a little.
    EXPECT_NEAR(rowTop[0], 1080 - 25, 1);
    for (int row = 1; row < 10; row++) EXPECT_NEAR(rowTop[row - 1] - rowTop[row], 50, 1.5) << "row " << row;
    EXPECT_TRUE(pyramid.allAsleep());
}

// What rests leaning on something comes to rest too, within two seconds of settling: a plank
// from the top of a standing mascot-sized box down to the floor, and a block standing over the
// edge of a ledge (a window's top).
TEST_F(PhysicsTest, WhatLeansComesToRest) {
    struct Case {
        const char *why;
        std::function<PhysicsBody()> build;
    };
    const std::vector<Case> cases = {
        {"a plank leaning on a standing box",
         [] {
             PhysicsBody mascot = block({800, 1080 - 64}, 128);
             mascot->restitution = 0;
             PhysicsBody plank = CreatePhysicsBodyRectangle({930, 1080 - 90}, 260, 30, 1);
             SetPhysicsBodyRotation(plank, 0.45f);
             plank->restitution = 0.2f;
             return plank;
         }},
        {"a block over the edge of a ledge",
         [] {
             PhysicsBody ledge = CreatePhysicsBodyRectangle({700, 700}, 400, 20, 0);
             ledge->enabled = false;
             PhysicsBody b = CreatePhysicsBodyRectangle({890, 660}, 60, 60, 1);
             b->restitution = 0.5f;
             return b;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        screen();
        PhysicsBody leaning = c.build();
        steps(600 * 4);
        EXPECT_TRUE(IsPhysicsBodyAsleep(leaning)) << "at " << leaning->position.x << "," << leaning->position.y
                                                  << " turned " << leaning->orient;
        ClosePhysics();
    }
}

// Two thousand small blocks poured in columns into the screen: the columns settle for seconds,
// pressing together a fraction of a pixel at a time, and must still all fall asleep.
TEST_F(PhysicsTest, APouredPileOfTwoThousandBlocksFallsAsleep) {
    screen();
    std::vector<PhysicsBody> pile;
    for (int i = 0; i < 2000; i++) pile.push_back(block({12.0f + 20 * (i % 95), 12.0f + 20 * (i / 95)}, 16));
    steps(600 * 4);
    int awake = 0;
    for (PhysicsBody b : pile) awake += !IsPhysicsBodyAsleep(b);
    EXPECT_EQ(awake, 0);
    for (PhysicsBody b : pile) ASSERT_GT(b->position.y, 1080 - 8 - 16.0f * 22) << "every block came down";
}

TEST_F(PhysicsTest, OnlyABodyStandingOnSomethingSleeps) {
    // Still in the air (here without gravity; in a scene, at the top of a bounce or sinking
    // slowly onto an edge) is not at rest: it must not be frozen there.
    SetPhysicsGravity(0, 0);
    screen();
    PhysicsBody floating = block({900, 300}, 50);
    steps(600 * 3);
    EXPECT_FALSE(IsPhysicsBodyAsleep(floating));
    SetPhysicsGravity(0, 9.81f);
    steps(600 * 3);
    EXPECT_TRUE(IsPhysicsBodyAsleep(floating)) << "once it has landed";
    EXPECT_NEAR(floating->position.y, 1080 - 25, 2);
}

TEST_F(PhysicsTest, WhatConcernsNoSleeperLeavesItAsleep) {
    int *walls = createWalls({0, 0, 1920, 1080}, 256, INT32_MAX);
    Pile left(200, 3), right(1400, 3);
    steps(600 * 3);
    ASSERT_TRUE(left.allAsleep() && right.allAsleep());
    right.boxes[0]->velocity = {0, -1};   // a caller disturbs the right pile only
    left.boxes[0]->velocity = {0, 0};     // writing what is already there is no disturbance
    block({1000, 500}, 50);               // something falls far from both
    GetPhysicsBodyByID(walls[0])->position.y -= 10;  // the ceiling, far above them, moves
    steps(60);
    EXPECT_TRUE(left.allAsleep());
    EXPECT_FALSE(right.anyAsleep());
    delete[] walls;
}

TEST_F(PhysicsTest, AwakeBodiesMoveExactlyAsWithoutResting) {
    // The same scene with resting on and off: while nothing has fallen asleep yet, and for the
    // bodies that never sleep (one keeps being pushed), every position is the same.
    std::vector<Vector2> result[2];
    for (int run = 0; run < 2; run++) {
        SetPhysicsSleeping(run == 0);
        screen();
        Pile pile(300, 5);
        PhysicsBody pushed = block({1200, 1000}, 50);
        pile.boxes[4]->velocity = {0.3f, -0.4f};
        for (int i = 0; i < 600 * 3; i++) {
            pushed->force = {i % 1200 < 600 ? 40000.0f : -40000.0f, 0};
            PhysicsStepOnce();
            if (i == 200)
                for (PhysicsBody b : pile.boxes) result[run].push_back(b->position);
        }
        result[run].push_back(pushed->position);
        ClosePhysics();
    }
    ASSERT_EQ(result[0].size(), result[1].size());
    for (size_t i = 0; i < result[0].size(); i++) {
        EXPECT_EQ(result[0][i].x, result[1][i].x) << i;
        EXPECT_EQ(result[0][i].y, result[1][i].y) << i;
    }
}

}  // namespace
