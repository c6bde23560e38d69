// The frame loop's update pass: hover candidate and the contact report hand-over; its plan of
// when to run the next frame, or to wait for news.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app.h"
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

TEST_F(FrameTest, TheFrameRateFollowsTheLastFrames) {
    for (int i = 0; i < 30; i++) measureFrameRate(1.0f / 30);
    EXPECT_NEAR(FRAME_RATE, 30, 0.01);
    measureFrameRate(0);  // a frame without a duration says nothing
    EXPECT_NEAR(FRAME_RATE, 30, 0.01);
    for (int i = 0; i < 15; i++) measureFrameRate(1.0f / 60);
    EXPECT_NEAR(FRAME_RATE, 40, 0.01) << "half of the last 30 frames at each rate";
    for (int i = 0; i < 30; i++) measureFrameRate(1.0f / 60);
    EXPECT_NEAR(FRAME_RATE, 60, 0.01);
}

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

// --- the plan ------------------------------------------------------------------------------------

constexpr double USUAL = 1.0 / 60;

// A frame of an idle companion: the world asleep, nothing drawn, nobody there, no news.
FrameActivity quiet() { return FrameActivity{}; }

// The plan keeps what it saw across calls, as across frames: each test starts on its own stretch
// of the clock, after a frame that drew something, with any catch-up owed taken.
double freshClock() {
    static double base = 0;
    base += 1000;
    app_beginFrame(base);
    FrameActivity busy;
    busy.drew = true;
    bool waits = true;
    app_planNextFrame(busy, base, base + USUAL, &waits);
    return base + 1;
}

// Quiet frames every 20 ms from `from`, each asking to be woken `request` seconds on (none when
// negative), until the plan says wait; the moment planned, and when the waiting frame started.
double quietUntilWait(double from, double request, double *waitingFrame, int *frames) {
    for (int i = 0; i < 50; i++) {
        const double now = from + 0.02 * i;
        app_beginFrame(now);
        if (request >= 0) app_wakeIn(request);
        bool waits = false;
        const double next = app_planNextFrame(quiet(), now, now + USUAL, &waits);
        if (waits) {
            *waitingFrame = now;
            *frames = i + 1;
            return next;
        }
        EXPECT_DOUBLE_EQ(next, now + USUAL) << "a frame that does not wait keeps the usual rate";
    }
    ADD_FAILURE() << "the plan never waited";
    return 0;
}

TEST(IdlePlan, WaitsAtTheFirstQuietFrameUntilTheEarliestRequestOrForNewsAlone) {
    double at = 0;
    int frames = 0;
    const double from = freshClock();
    const double next = quietUntilWait(from, 5, &at, &frames);
    // A body that frame set moving wakes the loop through the physics thread's listener.
    EXPECT_EQ(frames, 1);
    EXPECT_NEAR(next, at + 5, 1e-9);

    // The earliest of a frame's requests ends the wait; with no request at all the wait has no
    // end but news.
    bool waits = false;
    app_wakeIn(2);
    app_wakeIn(0.5);
    EXPECT_NEAR(app_planNextFrame(quiet(), next, next + USUAL, &waits), next + 0.5, 1e-9);
    EXPECT_TRUE(waits);
    const double endless = quietUntilWait(next + 0.5, -1, &at, &frames);
    EXPECT_TRUE(std::isinf(endless));
}

TEST(IdlePlan, ARequestForTheNextUsualFrameOrSoonerIsNoWait) {
    double at = 0;
    int frames = 0;
    const double from = freshClock();
    quietUntilWait(from, 3, &at, &frames);
    for (double request : {USUAL / 2, 0.0, -1.0}) {
        for (int i = 0; i < 6; i++) {
            const double now = at + 1 + 0.02 * i;
            app_wakeIn(request);
            bool waits = true;
            EXPECT_DOUBLE_EQ(app_planNextFrame(quiet(), now, now + USUAL, &waits), now + USUAL) << request;
            EXPECT_FALSE(waits) << request;
        }
        at += 1;
    }
    app_wakeSoon();
    bool waits = true;
    app_planNextFrame(quiet(), at + 2, at + 2 + USUAL, &waits);
    EXPECT_FALSE(waits) << "an animation asks for the next frame";
}

TEST(IdlePlan, AnElementAskedToGoIsGoneAtTheNextUsualFrameNotAtTheNextNews) {
    double at = 0;
    int frames = 0;
    quietUntilWait(freshClock(), -1, &at, &frames);
    // A letter tile whose life ran out in a quiet frame: its removal is carried out at the
    // start of the next frame, which must come.
    Element *tile = newElement(0);
    removeElement(tile);
    bool waits = true;
    const double now = at + 1;
    EXPECT_DOUBLE_EQ(app_planNextFrame(quiet(), now, now + USUAL, &waits), now + USUAL);
    EXPECT_FALSE(waits);
    removeQueuedElements();
}

TEST(IdlePlan, AnythingAstirKeepsTheUsualRateAndTheQuietWhileStartsOver) {
    FrameActivity awake, drew, attended;
    awake.worldAsleep = false;
    drew.drew = true;
    attended.attended = true;
    for (const FrameActivity &stir : {awake, drew, attended}) {
        double at = 0;
        int frames = 0;
        const double from = freshClock();
        quietUntilWait(from, 10, &at, &frames);
        // Quiet again, then one frame astir: no wait then; the next quiet frame waits.
        quietUntilWait(at + 0.02, 10, &at, &frames);
        bool waits = true;
        app_wakeIn(10);
        EXPECT_DOUBLE_EQ(app_planNextFrame(stir, at + 0.3, at + 0.3 + USUAL, &waits), at + 0.3 + USUAL);
        EXPECT_FALSE(waits);
        app_wakeIn(10);
        app_planNextFrame(quiet(), at + 0.32, at + 0.32 + USUAL, &waits);
        EXPECT_TRUE(waits);
    }
}

TEST(IdlePlan, NewsKeepsFramesComingAWhileAndBringsOneCatchUpFrameAtMostTenASecond) {
    const double from = freshClock();
    FrameActivity news;
    news.news = true;
    bool waits = true;
    app_planNextFrame(news, from, from + USUAL, &waits);
    EXPECT_FALSE(waits);
    EXPECT_TRUE(app_beginFrame(from + 0.02)) << "the next frame catches up";
    EXPECT_TRUE(app_catchingUp());
    EXPECT_FALSE(app_beginFrame(from + 0.04)) << "once";
    EXPECT_FALSE(app_catchingUp());
    app_planNextFrame(news, from + 0.04, from + 0.04 + USUAL, &waits);
    EXPECT_FALSE(app_beginFrame(from + 0.06)) << "more news within a tenth of a second waits for its turn";
    app_wakeIn(10);
    app_planNextFrame(quiet(), from + 0.06, from + 0.06 + USUAL, &waits);
    EXPECT_FALSE(waits) << "an owed catch-up is no reason to wait";
    EXPECT_TRUE(app_beginFrame(from + 0.13));
    // Quiet from here on, the frames go on until a while after the last news, then wait.
    double at = 0;
    int frames = 0;
    const double next = quietUntilWait(from + 0.14, 10, &at, &frames);
    EXPECT_GE(at, from + 0.04 + 0.2) << "frames a while after the news";
    EXPECT_NEAR(next, at + 10, 1e-9);
}

}  // namespace
