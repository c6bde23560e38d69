// The companion's pieces in a window (menus measure text with the real font): menu layout,
// walls, timing, and the mascot's state driven frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "companion/block_spawner.h"
#include "companion/looks.h"
#include "companion/menu.h"
#include "companion/mibo.h"
#include "companion/monitors.h"
#include "companion/overlay.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "core/input.h"
#include "graphics/damage.h"
#include "graphics/text.h"
#include "online/chat.h"
#include "online/commune.h"
#include "online/web.h"
#include "physics/physics.h"
#include "test_window.h"

namespace {

const auto *const window = ::testing::AddGlobalTestEnvironment(new TestWindow("companion test"));

TEST(Timing, EveryInterval) {
    struct Case {
        float time, dt, interval, offset;
        bool expected;
    };
    const Case cases[] = {
        {0.95f, 0.1f, 1, 0, true},     // passes 1.0
        {0.5f, 0.1f, 1, 0, false},
        {0.35f, 0.2f, 1, 0.5f, true},  // passes 0.5 with the offset
        {4.99f, 0.02f, 300, 5, true},  // the online checks' first moment
        {5.01f, 0.02f, 300, 5, false},
        {304.99f, 0.02f, 300, 5, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(everyInterval(c.time, c.dt, c.interval, c.offset), c.expected) << c.time << " + " << c.dt;
}

TEST(Timing, AFrameAfterALongWaitPassesItsBoundariesOnceAndTheNextOneIsKnown) {
    EXPECT_TRUE(everyInterval(0.2, 3.0f, 1, 0)) << "three boundaries passed: true once";
    EXPECT_FALSE(everyInterval(0.2, 0.7f, 1, 0));
    EXPECT_TRUE(everyInterval(3, 600, 300, 5)) << "a wait over two five-minute turns";
    EXPECT_NEAR(untilInterval(4.0, 0.5f, 300, 5), 0.5, 1e-6);
    EXPECT_NEAR(untilInterval(4.5, 0.5f, 300, 5), 300, 1e-6) << "on the boundary: that turn was this frame's";
    EXPECT_NEAR(untilInterval(1e7, 0.25f, 1, 0.5f), 0.25, 1e-6);
    // The frame that comes when asked for (a wait ends late, never early, if only by a little
    // more than a float's rounding of its length) is the one whose turn it is.
    for (double time : {0.0, 3.3, 299.9, 1e7 + 0.05}) {
        const double wait = untilInterval(time, 0.016f, 1, 0.5f);
        EXPECT_TRUE(everyInterval(time + 0.016f, (float)(wait + 1e-4), 1, 0.5f)) << time;
        EXPECT_FALSE(everyInterval(time + 0.016f, (float)wait * 0.9f, 1, 0.5f)) << time;
    }
}

TEST(Walls, FrameGeometry) {
    int *ids = createWalls({0, 0, 100, 50}, 10, INT32_MAX);
    const Rectangle expected[4] = {{50, -5, 120, 10}, {50, 55, 120, 10}, {-5, 25, 10, 70}, {105, 25, 10, 70}};
    for (int i = 0; i < 4; i++) {
        PhysicsBody b = GetPhysicsBodyByID(ids[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_FLOAT_EQ(b->position.x, expected[i].x) << i;
        EXPECT_FLOAT_EQ(b->position.y, expected[i].y) << i;
        Vector2 v0 = GetPhysicsShapeVertex(b, 0), v2 = GetPhysicsShapeVertex(b, 2);
        EXPECT_NEAR(v0.x - v2.x, expected[i].width, 1e-3) << i;
        EXPECT_NEAR(v2.y - v0.y, expected[i].height, 1e-3) << i;
        EXPECT_FALSE(b->enabled);
        EXPECT_EQ(b->layer, INT32_MAX);
        EXPECT_EQ(b->inverseMass, 0);
        EXPECT_FLOAT_EQ(b->restitution, 1);
    }
    delete[] ids;
    ClosePhysics();
}

// Whether any wall covers some of the rectangle.
bool covered(const std::vector<Rectangle> &walls, Rectangle r) {
    for (const Rectangle &w : walls)
        if (w.x < r.x + r.width && r.x < w.x + w.width && w.y < r.y + r.height && r.y < w.y + w.height) return true;
    return false;
}

TEST(MonitorWalls, KeepBodiesOnTheMonitorsAndOffEveryPartNoneShows) {
    struct Case {
        const char *layout;
        std::vector<Rectangle> screens;
        // Strips just outside the monitors that must be walled, and ones that must stay open.
        std::vector<Rectangle> walled, open;
    };
    const std::vector<Case> cases = {
        {"one monitor: a closed frame",
         {{0, 0, 1280, 720}},
         {{0, -1, 1280, 1}, {0, 720, 1280, 1}, {-1, 0, 1, 720}, {1280, 0, 1, 720}, {-256, -256, 1, 1}, {1535, 975, 1, 1}},
         {}},
        {"a smaller one to the right (Xephyr's two screens): the strip under it is closed",
         {{0, 0, 1280, 720}, {1280, 0, 800, 600}},
         {{1280, 600, 800, 1}, {1280, 600, 1, 120}, {0, 720, 1280, 1}, {2080, 0, 1, 600}, {0, -1, 2080, 1}},
         {{1279, 0, 2, 600}}},
        {"side by side, one lower: open only where their edges meet",
         {{0, 0, 1000, 800}, {1000, 200, 1000, 800}},
         {{1000, 0, 1, 200}, {999, 800, 1, 200}, {1000, 199, 1000, 1}},
         {{999, 200, 2, 600}}},
        {"one above the other",
         {{0, 0, 800, 600}, {0, 600, 800, 600}},
         {{-1, 0, 1, 1200}, {800, 0, 1, 1200}, {0, 1200, 800, 1}},
         {{0, 599, 800, 2}}},
    };
    for (const Case &c : cases) {
        std::vector<Rectangle> walls = monitorWalls(c.screens, 256);
        for (const Rectangle &m : c.screens) EXPECT_FALSE(covered(walls, m)) << c.layout << ": a wall stands where a monitor shows";
        for (const Rectangle &r : c.walled)
            EXPECT_TRUE(covered(walls, r)) << c.layout << ": open at " << r.x << "," << r.y << " " << r.width << "x" << r.height;
        for (const Rectangle &r : c.open)
            EXPECT_FALSE(covered(walls, {r.x + 1, r.y, r.width - 2 > 0 ? r.width - 2 : r.width, r.height}))
                << c.layout << ": walled between monitors at " << r.x << "," << r.y;
    }
}

TEST(MonitorWalls, ABlockDroppedOnTheSmallerMonitorRestsOnItsOwnFloor) {
    const std::vector<Rectangle> screens = {{0, 0, 1280, 720}, {1280, 0, 800, 600}};
    for (const Rectangle &w : monitorWalls(screens, 256))
        ASSERT_NE(createWallBody({w.x + w.width / 2, w.y + w.height / 2}, w.width, w.height, INT32_MAX), -1);
    PhysicsBody block = CreatePhysicsBodyRectangle({1700, 100}, 128, 128, 1);
    ASSERT_NE(block, nullptr);
    block->enabled = true;
    for (int i = 0; i < 3000; i++) PhysicsStepOnce();
    EXPECT_NEAR(block->position.y, 600 - 64, 2) << "on the second monitor's bottom edge, not at 720";
    // One thrown sideways from the first monitor's bottom corner stays out of the dead strip.
    PhysicsBody thrown = CreatePhysicsBodyRectangle({1200, 650}, 64, 64, 1);
    thrown->enabled = true;
    thrown->velocity = {3, 0};
    float furthest = 0;
    for (int i = 0; i < 3000; i++) {
        PhysicsStepOnce();
        furthest = std::max(furthest, thrown->position.x);
    }
    EXPECT_NEAR(furthest, 1280 - 32, 2) << "it reached the strip's wall and went no further";
    ClosePhysics();
}

TEST(MonitorWalls, AChangedLayoutRebuildsTheWallsAndBringsStrandedBodiesBack) {
    RESOLUTION = {2080, 720};
    testing::internal::CaptureStdout();
    monitors_set({{0, 0, 2080, 720}});
    EXPECT_EQ(GetPhysicsBodiesCount(), 8) << "one monitor: the two screen frames";
    // A block resting low on the right, where the new, smaller second monitor does not reach.
    PhysicsBody block = CreatePhysicsBodyRectangle({1700, 680}, 64, 64, 1);
    block->enabled = true;
    monitors_set({{0, 0, 1280, 720}, {1280, 0, 800, 600}});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(severalMonitors());
    EXPECT_EQ(GetPhysicsBodiesCount(), 1 + 2 * (int)monitorWalls(monitors(), 256).size()) << "the old walls are gone";
    EXPECT_LE(block->position.y, 600 - 64 + 1) << "brought up onto the second monitor";
    EXPECT_GE(block->position.x, 1280);
    for (int i = 0; i < 1200; i++) PhysicsStepOnce();
    EXPECT_NEAR(block->position.y, 600 - 32, 2) << "and it rests on that monitor's floor";
    testing::internal::CaptureStdout();
    monitors_set({});  // the server names none: the whole screen
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(severalMonitors());
    ClosePhysics();
}

// --- the picture within a state ------------------------------------------------------------

// Blink gaps drawn from a fixed list, so each test knows them.
std::vector<float> draws;
size_t drawn = 0;
float nextDraw() { return draws[drawn++ % draws.size()]; }

struct Shown {
    double at;  // the frame's end
    LooksPick pick;
};

// Frames of `dt` from `start` for `seconds` in one state, the mascot at x(t) at each frame's end.
std::vector<Shown> play(MiboLooks &looks, const char *state, double start, double seconds, float dt,
                        float (*x)(double) = [](double) { return 0.0f; }) {
    std::vector<Shown> shown;
    for (double t = start; t < start + seconds; t += dt)
        shown.push_back({t + dt, looks_pick(looks, state, x(t + dt), dt, t, nextDraw)});
    return shown;
}

// The pictures in the order they came, each once per run of frames that showed it.
std::vector<std::string> runs(const std::vector<Shown> &shown) {
    std::vector<std::string> seen;
    for (const Shown &s : shown)
        if (seen.empty() || seen.back() != s.pick.sprite) seen.push_back(s.pick.sprite);
    return seen;
}

TEST(Looks, WalkStepsFollowTheGroundCoveredSoAFasterWalkStepsFaster) {
    struct Case {
        float pxPerSecond;
        int pictures;  // picture changes in two seconds: the ground covered over WALK_STEP_PX
    };
    const Case cases[] = {{0, 0}, {80, 10}, {160, 20}, {480, 60}};
    static float speed;
    for (const Case &c : cases) {
        speed = c.pxPerSecond;
        MiboLooks looks;
        const auto shown = play(looks, "walk", 5, 2.0, 1.0f / 60, [](double t) { return 300 + speed * (float)(t - 5); });
        EXPECT_EQ(shown.front().pick.sprite, "walk_0") << "a walk begins with a step forward";
        int changes = 0;
        for (size_t i = 1; i < shown.size(); i++) {
            const std::string &before = shown[i - 1].pick.sprite, &now = shown[i].pick.sprite;
            EXPECT_FALSE(std::isfinite(shown[i].pick.changesAt)) << "a step never asks for a frame";
            if (before == now) continue;
            changes++;
            // The pictures come in order, 0 1 2 3 0 ...: one step at a time at these speeds.
            EXPECT_EQ(now.back() - '0', (before.back() - '0' + 1) % WALK_PICTURES) << before << " then " << now;
        }
        EXPECT_NEAR(changes, c.pictures, 1) << c.pxPerSecond << " px/s";
    }
    // Backwards steps as forwards: the mascot walks either way.
    MiboLooks looks;
    const auto left = play(looks, "walk", 0, 1.0, 1.0f / 60, [](double t) { return -160 * (float)t; });
    EXPECT_NEAR((double)runs(left).size(), 1 + 160 / WALK_STEP_PX, 1) << "a step every 16 px after the first picture";
}

TEST(Looks, AStandingMascotBlinksEveryThreeToSixSecondsAndAsksForTheBlinksEdgesOnly) {
    draws = {0.0f, 1.0f, 0.5f};  // gaps of 3, 6 and 4.5 seconds
    drawn = 0;
    MiboLooks looks;
    const auto shown = play(looks, "idle", 100, 20, 0.02f);
    std::vector<double> starts, ends;
    for (size_t i = 1; i < shown.size(); i++) {
        const bool was = shown[i - 1].pick.sprite == "idle_blink", is = shown[i].pick.sprite == "idle_blink";
        if (!was && is) starts.push_back(shown[i].at);
        if (was && !is) ends.push_back(shown[i].at);
        EXPECT_TRUE(shown[i].pick.sprite == "idle" || is) << shown[i].pick.sprite;
        // Every frame asks for the next edge: the frame ending there or just past it shows it.
        const double edge = shown[i].pick.changesAt;
        ASSERT_TRUE(std::isfinite(edge));
        EXPECT_GT(edge, shown[i].at);
        if (i + 1 < shown.size() && shown[i + 1].pick.sprite != shown[i].pick.sprite) {
            EXPECT_NEAR(edge, shown[i + 1].at, 0.02 + 1e-6) << "the change comes at the edge asked for";
        }
    }
    ASSERT_GE(starts.size(), 3u);
    ASSERT_EQ(ends.size(), starts.size());
    const double gaps[] = {3, 6, 4.5};
    EXPECT_NEAR(starts[0] - shown.front().at, 3, 0.02 + 1e-6) << "the first gap counts from coming to stand";
    for (size_t i = 0; i < starts.size(); i++) {
        EXPECT_NEAR(ends[i] - starts[i], BLINK_SECONDS, 0.02 + 1e-6);
        if (i > 0) {
            EXPECT_NEAR(starts[i] - ends[i - 1], gaps[i % 3], 0.02 + 1e-6) << i;
        }
    }

    // The frames between the edges all ask for the same moment: a loop that sleeps to it
    // wakes twice a blink, never in between.
    MiboLooks still;
    drawn = 0;
    const LooksPick first = looks_pick(still, "idle", 0, 0.02f, 50, nextDraw);
    EXPECT_NEAR(first.changesAt, 53.02, 1e-9);
    const LooksPick woke = looks_pick(still, "idle", 0, (float)(first.changesAt - 50.02), 50.02, nextDraw);
    EXPECT_EQ(woke.sprite, "idle_blink") << "the frame woken for the blink shows it";
    EXPECT_NEAR(woke.changesAt, first.changesAt + BLINK_SECONDS, 1e-6);
    const LooksPick after = looks_pick(still, "idle", 0, (float)BLINK_SECONDS, first.changesAt, nextDraw);
    EXPECT_EQ(after.sprite, "idle");
    EXPECT_NEAR(after.changesAt, first.changesAt + BLINK_SECONDS + 6, 1e-5) << "the next gap, from the blink's end";

    // A mascot that walks off and stands again starts a fresh gap; walking never blinks.
    drawn = 0;
    MiboLooks walker;
    play(walker, "idle", 0, 2.9, 0.05f);
    EXPECT_TRUE(runs(play(walker, "walk", 2.9, 2, 0.05f)) == std::vector<std::string>{"walk_0"});
    const auto again = play(walker, "idle", 4.9, 2.9, 0.05f);
    EXPECT_TRUE(runs(again) == std::vector<std::string>{"idle"}) << "less than three seconds since it stopped";
}

TEST(Looks, ALandingSquashesThenSpringsBackAndLiveTheMascotBouncesToABeat) {
    MiboLooks looks;
    const auto landing = play(looks, "landed", 7, 0.5, 0.01f);
    EXPECT_TRUE(runs(landing) == (std::vector<std::string>{"landed_0", "landed_1"}));
    for (const Shown &s : landing) {
        if (s.pick.sprite == "landed_0") {
            EXPECT_LE(s.at, 7.01 + SQUASH_SECONDS + 1e-6);
            EXPECT_NEAR(s.pick.changesAt, 7.01 + SQUASH_SECONDS, 1e-9) << "it asks for the frame that springs back";
        } else {
            EXPECT_GE(s.at, 7.01 + SQUASH_SECONDS - 1e-6);
            EXPECT_FALSE(std::isfinite(s.pick.changesAt));
        }
    }
    // A second landing squashes again.
    play(looks, "thrown", 7.5, 0.2, 0.01f);
    EXPECT_EQ(play(looks, "landed", 7.7, 0.05, 0.01f).front().pick.sprite, "landed_0");

    const auto live = play(looks, "wired", 20, 2, 0.01f);
    const std::vector<std::string> beats = runs(live);
    ASSERT_GE(beats.size(), 5u);
    for (size_t i = 0; i < beats.size(); i++) EXPECT_EQ(beats[i], i % 2 ? "wired_1" : "wired_0") << i;
    for (const Shown &s : live) {
        if (std::fabs(std::remainder(s.at, WIRED_BEAT_SECONDS)) < 1e-6) continue;  // on a beat's edge
        EXPECT_GT(s.pick.changesAt, s.at);
        EXPECT_LE(s.pick.changesAt, s.at + WIRED_BEAT_SECONDS + 1e-9);
        EXPECT_EQ(s.pick.sprite, std::fmod(s.at, 2 * WIRED_BEAT_SECONDS) < WIRED_BEAT_SECONDS ? "wired_0" : "wired_1")
            << s.at;
    }
}

TEST(Looks, EveryPictureBelongsToItsStateAndExists) {
    const std::pair<const char *, const char *> cases[] = {
        {"walk_3", "walk"}, {"idle_blink", "idle"}, {"held_0", "held"}, {"landed_1", "landed"},
        {"fall", "fall"},   {"idle", "idle"},       {"wired_1", "wired"},
    };
    for (const auto &c : cases) EXPECT_EQ(looks_stateOf(c.first), c.second) << c.first;
    const char *pictures[] = {"idle", "idle_blink", "walk_0", "walk_1", "walk_2", "walk_3", "landed_0",
                              "landed_1", "wired_0", "wired_1", "jump", "fall", "talk", "thrown", "bumped"};
    for (const char *name : pictures)
        EXPECT_TRUE(std::ifstream(cwd + "assets/mibo/" + name + ".png").good()) << name;
}

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsWindowReady()) GTEST_SKIP() << "needs an X display";
        RESOLUTION = {1000, 800};
        std::remove((cwd + "config.json").c_str());
        CONFIG = nullptr;
        USER = nullptr;
        MIBO_LIVE = MIBO_SNOOZED = false;
        testing::internal::CaptureStdout();
        game_init();
        testing::internal::GetCapturedStdout();
        mibo_state() = MiboState{100, 0, -1, 0, false, false, 1e9f, 5, false, -1};  // no wandering, no polls
    }
    void TearDown() override {
        menu = nullptr;
        blockspawner = nullptr;
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        ClosePhysics();
    }
    PhysicsBody body() { return GetPhysicsBodyByID(mibo->bodyId); }
    std::string sprite() { return mibo->drawables[0].source; }
};

TEST_F(SceneTest, StartsWithTheMascotAlone) {
    ASSERT_EQ(ELEMENTS.size(), 1u);
    EXPECT_EQ(ELEMENTS[0]->id, "mibo");
    ASSERT_NE(body(), nullptr);
    EXPECT_TRUE(body()->freezeOrient);
    EXPECT_FLOAT_EQ(mibo->size.x, 128);
    std::ifstream saved(cwd + "config.json");
    EXPECT_TRUE(saved.good()) << "written before any frame";
}

TEST_F(SceneTest, MainMenuLayoutHoldsOnEveryOpening) {
    for (int opening = 0; opening < 2; opening++) {
        mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->drawables.size(), 6u) << "the panel, four lines and the tail";
        EXPECT_EQ(menu->drawables[2].source, "assets/neodgm.ttf:16: - Log In");
        const float ys[4] = {-22, -2, 18, 38};
        float widest = 0;
        for (int i = 0; i < 4; i++) {
            EXPECT_FLOAT_EQ(menu->drawables[1 + i].offset.y, ys[i]);
            widest = std::max(widest, getDrawableSize(menu, menu->drawables[1 + i]).x);
        }
        EXPECT_FLOAT_EQ(menu->size.y, 92);
        EXPECT_FLOAT_EQ(menu->size.x, widest + 16);
        EXPECT_FLOAT_EQ(menu->drawables[0].size.y, 92);
        // Every line starts 8 pixels inside the panel's left edge.
        for (int i = 0; i < 4; i++) {
            const Drawable &d = menu->drawables[1 + i];
            EXPECT_FLOAT_EQ(d.offset.x - getDrawableSize(menu, d).x / 2, -widest / 2);
        }
        mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);  // a second right click opens nothing more
        EXPECT_EQ(ELEMENTS.size(), 2u);
        menu_destroy();
        removeQueuedElements();
        while (ELEMENTS.size() > 1) _removeElement(ELEMENTS.back());
    }
    mibo_click(mibo, {0, 0}, MOUSE_BUTTON_LEFT);
    EXPECT_EQ(menu, nullptr) << "a left click opens nothing";
}

TEST_F(SceneTest, OneLineMenuAndFollowingTheMascot) {
    Element *m = spawn_menu({"hi"}, {0}, onChosen_noop);
    EXPECT_FLOAT_EQ(m->size.y, 32);
    EXPECT_FLOAT_EQ(m->drawables[1].offset.y, 8);
    m->size.x = 120;
    mibo->position = {500, 600};
    menu_update(m, 0.016f, 0);
    EXPECT_FLOAT_EQ(m->position.x, 592);
    EXPECT_FLOAT_EQ(m->position.y, 520);
}

TEST_F(SceneTest, AcrossMonitorsAMenuStaysWholeOnTheMascotsOwn) {
    testing::internal::CaptureStdout();
    monitors_set({{0, 0, 500, 800}, {500, 0, 500, 600}});
    testing::internal::GetCapturedStdout();
    Element *m = spawn_menu({"hi"}, {0}, onChosen_noop);
    m->size.x = 120;
    struct Case {
        Vector2 mascot, expected;
        const char *tail;  // the side of the panel its tail leaves from, towards the mascot
    };
    const Case cases[] = {
        {{200, 600}, {292, 520}, "l"},  // room enough: where it always hangs
        {{450, 700}, {440, 620}, "r"},  // it would cross into the other monitor: moved back left
        {{950, 50}, {940, 16}, "r"},    // off the second monitor's top and right: moved in on both
    };
    for (const Case &c : cases) {
        mibo->position = c.mascot;
        menu_update(m, 0.016f, 0);
        EXPECT_FLOAT_EQ(m->position.x, c.expected.x) << c.mascot.x << "," << c.mascot.y;
        EXPECT_FLOAT_EQ(m->position.y, c.expected.y) << c.mascot.x << "," << c.mascot.y;
        const Drawable &tail = m->drawables.back();
        EXPECT_EQ(tail.source, std::string("assets/bubble.tail_") + c.tail) << c.mascot.x;
        // Beside the panel's edge on that side, reaching over its border, in its lower half.
        const float edge = (c.tail[0] == 'l' ? -1 : 1) * m->size.x * 0.5f;
        EXPECT_LT(std::fabs(tail.offset.x - edge), tail.size.x * 0.5f) << c.mascot.x;
        EXPECT_GT((tail.offset.x - edge) * (c.tail[0] == 'l' ? -1 : 1), 0) << "mostly outside the panel";
        EXPECT_GT(tail.offset.y, 0);
    }
    testing::internal::CaptureStdout();
    monitors_set({});
    testing::internal::GetCapturedStdout();
}

int chosen = -2;
void remember(Element *, int index) { chosen = index; }

TEST_F(SceneTest, MenuClicksReportEveryLineAndCloseOnLaterOnes) {
    struct Case {
        const char *why;
        int line;  // -1: the margin
        MouseButton button;
        bool closes;
    };
    const Case cases[] = {
        {"the first line is a title", 1, MOUSE_BUTTON_LEFT, false},
        {"the panel's margin", 0, MOUSE_BUTTON_LEFT, false},
        {"a later line closes", 3, MOUSE_BUTTON_LEFT, true},
        {"right clicks act alike", 2, MOUSE_BUTTON_RIGHT, true},
    };
    for (const Case &c : cases) {
        Element *m = spawn_menu({"title", "one", "two"}, {0, 20, 40}, remember);
        mibo->position = {300, 400};
        menu_update(m, 0.016f, 0);
        Vector2 at = c.line == 0 ? Vector2{m->position.x, m->position.y - m->size.y / 2 + 2}
                                 : Vector2{m->position.x + m->drawables[c.line].offset.x, m->position.y + m->drawables[c.line].offset.y};
        chosen = -2;
        menu_click(m, at, c.button);
        EXPECT_EQ(chosen, c.line) << c.why;
        EXPECT_EQ(menu == nullptr, c.closes) << c.why;
        menu = nullptr;
        removeQueuedElements();
        while (ELEMENTS.size() > 1) _removeElement(ELEMENTS.back());
    }
}

TEST_F(SceneTest, AMenuWithoutItsMascotClosesItself) {
    Element *m = spawn_menu({"hi"}, {0}, onChosen_noop);
    mibo->id = "gone";
    menu_update(m, 0.016f, 0);
    EXPECT_EQ(menu, nullptr);
    EXPECT_FALSE(ELEMENTS_TO_BE_REMOVED.empty());
    mibo->id = "mibo";
}

TEST_F(SceneTest, TheSecondLineIsDecidedWhenChosen) {
    mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);  // reads " - Log In"
    Element *opened = menu;
    USER = {{"twitch", {{"name", "someone"}}}};  // a login completed meanwhile
    menu_click(opened, {opened->position.x, opened->position.y + opened->drawables[2].offset.y}, MOUSE_BUTTON_LEFT);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->drawables[1].source, "assets/neodgm.ttf:16:Commune to the wider world:");
    Element *commune = menu;
    menu = nullptr;
    for (int index : {1, 4, 0, -1}) mainMenu_chosen(nullptr, index);
    EXPECT_EQ(menu, nullptr) << "the title, Dismiss and misses spawn nothing";
    mainMenu_chosen(nullptr, 3);
    EXPECT_NE(blockspawner, nullptr);
    (void)commune;
}

// The mascot's state, one frame at a time, from the body state the physics would report.
TEST_F(SceneTest, StateTable) {
    struct Frame {
        const char *why;
        bool grounded;
        float vy;
        float time;
        const char *sprite;
        int32_t layer;
    };
    const Frame frames[] = {
        {"standing", true, 0, 1.0f, "idle", 0},
        {"rising", false, -0.5f, 1.1f, "jump", INT32_MIN},
        {"falling", false, 0.5f, 1.2f, "fall", 0},
        {"standing again", true, 0, 1.3f, "idle", 0},
    };
    for (const Frame &f : frames) {
        body()->isGrounded = f.grounded;
        body()->velocity = {0, f.vy};
        mibo_update(mibo, 0.016f, f.time);
        EXPECT_EQ(sprite(), std::string("assets/mibo/") + f.sprite) << f.why;
        EXPECT_EQ(body()->layer, f.layer) << f.why;
    }
    mibo_state().walk_timer = 1;
    body()->isGrounded = true;
    mibo_update(mibo, 0.016f, 2);
    EXPECT_EQ(sprite(), "assets/mibo/walk_0");
}

double requestedAfter(double time, float dt);

// Standing, the mascot asks for the frame of its blink's start and then of its end, and
// those frames damage its own box and nothing else.
TEST_F(SceneTest, AStandingMascotWakesTheLoopOnlyForItsBlinkAndRedrawsOnlyItself) {
    body()->isGrounded = true;
    body()->velocity = {0, 0};
    Element *other = newElement(0);
    other->position = {100, 100};
    other->size = {50, 50};
    Drawable box;
    box.kind = RECTANGLE;
    box.size = other->size;
    box.color = {255, 0, 0, 255};
    other->drawables.push_back(box);
    const double wait = requestedAfter(30, 0.02f);
    EXPECT_GE(wait, BLINK_GAP_MIN - 0.5);
    EXPECT_LE(wait, BLINK_GAP_MAX);
    EXPECT_EQ(sprite(), "assets/mibo/idle");
    damage_everything();
    damage_collect(1000, 800);
    mibo_update(mibo, 0.02f, 31);
    EXPECT_TRUE(damage_collect(1000, 800).empty()) << "standing draws nothing";

    const MiboLooks *looks = std::any_cast<MiboLooks>(&mibo->data["looks"]);
    ASSERT_NE(looks, nullptr);
    const double blinkAt = looks->blinkAt;
    mibo_update(mibo, 0.01f, blinkAt);
    EXPECT_EQ(sprite(), "assets/mibo/idle_blink");
    const std::vector<ScreenBox> boxes = damage_collect(1000, 800);
    ASSERT_EQ(boxes.size(), 1u);
    const ScreenBox own = elementBounds(mibo);
    EXPECT_TRUE(boxes[0].x0 == std::max(0, own.x0) && boxes[0].x1 == std::min(1000, own.x1) &&
                boxes[0].y0 == std::max(0, own.y0) && boxes[0].y1 == std::min(800, own.y1))
        << "the mascot's box: " << boxes[0].x0 << "," << boxes[0].y0 << " " << boxes[0].x1 << "," << boxes[0].y1;
    const double toEnd = requestedAfter(blinkAt, 0.01f);
    EXPECT_GT(toEnd, 0);
    EXPECT_LT(toEnd, BLINK_SECONDS) << "then the blink's end";
    mibo_update(mibo, (float)BLINK_SECONDS, blinkAt + 0.1);
    EXPECT_EQ(sprite(), "assets/mibo/idle");
    EXPECT_EQ(damage_collect(1000, 800).size(), 1u);
    EXPECT_TRUE(damage_collect(1000, 800).empty());
}

// The moment the frame loop plans after a quiet while of frames in which the mascot updated at
// `time` with `dt`, seconds after the last of them.
double requestedAfter(double time, float dt) {
    static double clock = 0;
    clock += 1000;
    // Requests the scenes before made outside any frame are not this scene's.
    bool waits = false;
    app_planNextFrame(FrameActivity{}, clock - 1, clock - 1 + 1.0 / 60, &waits);
    for (int i = 0;; i++) {
        mibo_update(mibo, dt, time + dt * i);
        bool waits = false;
        const double now = clock + 0.02 * i;
        const double next = app_planNextFrame(FrameActivity{}, now, now + 1.0 / 60, &waits);
        if (waits || i == 20) return next - now;
    }
}

TEST_F(SceneTest, AStandingMascotAsksForTheFrameItsRestEndsIn) {
    body()->isGrounded = true;
    mibo_state().move_timer = 3;
    const double wait = requestedAfter(10, 0.02f);
    EXPECT_NEAR(wait, mibo_state().move_timer, 1e-6) << "its rest ends at that frame, not a frame later";
    EXPECT_GT(mibo_state().move_timer, 2.5f);
    // Then that frame comes: the countdown ends in it, and the mascot sets off.
    mibo_update(mibo, (float)wait + 0.001f, 11);
    EXPECT_GT(mibo_state().walk_timer, 0) << "walking";
}

TEST_F(SceneTest, WithItsMenuOpenTheMascotAsksForEachTurnOfTalking) {
    body()->isGrounded = true;
    mibo_click(mibo, mibo->position, MOUSE_BUTTON_RIGHT);
    ASSERT_NE(menu, nullptr);
    // Frames at 10.3 s and on, 20 ms apart: the next turn is at 10.5 s.
    const double wait = requestedAfter(10.3, 0.02f);
    EXPECT_GT(wait, 0.05);
    EXPECT_LT(wait, 0.2);
    EXPECT_EQ(sprite(), "assets/mibo/idle");
    mibo_update(mibo, (float)wait, 10.501);
    EXPECT_EQ(sprite(), "assets/mibo/talk") << "the turn has come";
}

TEST_F(SceneTest, ThrownThenLandedThenBack) {
    mibo_release(mibo, {0, 0}, {0, 0}, MOUSE_BUTTON_LEFT);
    const float dt = 0.1f;
    body()->isGrounded = false;
    mibo_update(mibo, dt, 1);
    EXPECT_EQ(sprite(), "assets/mibo/thrown");
    body()->isGrounded = true;
    std::vector<std::string> seen;
    for (int i = 0; i < 8; i++) {
        mibo_update(mibo, dt, 1.1f + dt * i);
        seen.push_back(sprite());
    }
    EXPECT_EQ(seen[0], "assets/mibo/landed_0") << "squashed";
    EXPECT_EQ(seen[3], "assets/mibo/landed_1") << "springing back";
    EXPECT_EQ(seen.back(), "assets/mibo/idle") << "about half a second later";
    EXPECT_FALSE(mibo_state().was_thrown);

    // Landing, then leaving the ground again at once: bumped, then thrown.
    mibo_release(mibo, {0, 0}, {0, 0}, MOUSE_BUTTON_LEFT);
    body()->isGrounded = true;
    mibo_update(mibo, dt / 2, 3);
    body()->isGrounded = false;
    mibo_update(mibo, 0.01f, 3.05f);
    EXPECT_EQ(sprite(), "assets/mibo/bumped");
    for (int i = 0; i < 12; i++) mibo_update(mibo, 0.01f, 3.06f + 0.01f * i);
    EXPECT_EQ(sprite(), "assets/mibo/thrown");
}

TEST_F(SceneTest, HeldMenuAndLiveStates) {
    // Held: the three held sprites cycle every 0.3 s.
    static Vector2 cursor;
    static bool press = false;
    static const InputDevice device = {[] { return cursor; }, [](int b) { return press && b == 0; },
                                       [](int) { return false; }, [](bool) {}};
    input_setDevice(&device);
    cursor = mibo->position;
    press = true;
    input_update(mibo, cursor);
    press = false;
    const char *held[] = {"held_0", "held_1", "held_2", "held_0"};
    for (int i = 0; i < 4; i++) {
        mibo_update(mibo, 0.016f, 0.3f * i + 0.01f);
        EXPECT_EQ(sprite(), std::string("assets/mibo/") + held[i]);
    }
    input_deleted(mibo);
    input_setDevice(nullptr);

    // A menu open: talk and idle in half-second beats.
    body()->isGrounded = true;
    mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);
    mibo_update(mibo, 0.016f, 10.7f);
    EXPECT_EQ(sprite(), "assets/mibo/talk");
    mibo_update(mibo, 0.016f, 11.2f);
    EXPECT_EQ(sprite(), "assets/mibo/idle");
    menu_destroy();

    // Live: wired and held still; not snoozed, the menu, dragging and chat lines are refused.
    MIBO_LIVE = true;
    body()->velocity = {1, 1};
    chat_to_spawn = {"someone: hi"};
    size_t before = ELEMENTS.size();
    mibo_update(mibo, 0.016f, 12);
    EXPECT_EQ(looks_stateOf(sprite()), "assets/mibo/wired");
    EXPECT_EQ(body()->velocity.x, 0);
    EXPECT_TRUE(chat_to_spawn.empty());
    EXPECT_EQ(ELEMENTS.size(), before) << "the line was dropped";
    mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);
    EXPECT_EQ(menu, nullptr);
    PhysicsHoldForce(body(), {5, 5}, 50);  // a pull held from before the stream began
    mibo_drag(mibo, {0, 0}, {900, 700}, MOUSE_BUTTON_RIGHT);
    EXPECT_EQ(body()->heldForce.x, 0) << "live, a drag lets go instead of pulling";

    MIBO_SNOOZED = true;
    mibo_drag(mibo, {0, 0}, {900, 700}, MOUSE_BUTTON_RIGHT);
    EXPECT_NE(body()->heldForce.x, 0) << "snoozed: dragging works again";
    chat_to_spawn = {"someone: hi"};
    mibo_update(mibo, 0.016f, 12.1f);
    EXPECT_EQ(looks_stateOf(sprite()), "assets/mibo/wired");
    EXPECT_EQ(ELEMENTS.size(), before + 1) << "and chat lines become bubbles";
    mibo_click(mibo, {0, 0}, MOUSE_BUTTON_RIGHT);
    EXPECT_NE(menu, nullptr);
}

TEST_F(SceneTest, PollScheduleBacksOffAndNeverStops) {
    // Offline every poll finds nothing: 5, 10, 20, ... seconds, up to an hour. A poll runs off
    // the main thread; the frame after its outcome is in plans the next one.
    auto poll = [&](double time) {
        mibo_update(mibo, 0.016f, time);
        EXPECT_TRUE(mibo_state().polling);
        for (int i = 0; i < 1000 && mibo_state().poll_ended < 0; i++) {
            online_drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        mibo_update(mibo, 0.016f, time + 0.016);
        EXPECT_FALSE(mibo_state().polling);
    };
    mibo_state().next_poll = 3;
    mibo_state().poll_duration = 5;
    ONLINE = false;
    poll(3.001);
    EXPECT_FLOAT_EQ(mibo_state().poll_duration, 10);
    EXPECT_FLOAT_EQ(mibo_state().next_poll, 13);
    poll(13.0);
    EXPECT_FLOAT_EQ(mibo_state().poll_duration, 20);
    mibo_state().poll_duration = 3000;
    poll(mibo_state().next_poll);
    EXPECT_FLOAT_EQ(mibo_state().poll_duration, 3600);
    // A frame that jumps far past the poll time (a stall) still polls, and the next poll
    // lies ahead of the clock.
    double due = mibo_state().next_poll;
    poll(due + 10000);
    EXPECT_GT(mibo_state().next_poll, due + 10000);
}

// --- running for days ----------------------------------------------------------------------------

TEST(Timing, TheClockStillTicksAfterMonthsOfFrames) {
    // At 10^7 s (four months) a float has no room for a frame's 1/60 s; the run time is a double.
    double time = 1e7;
    const float dt = 1.0f / 60;
    int tenths = 0, fiveMinutes = 0;
    for (int frame = 0; frame < 60 * 600; frame++) {  // ten minutes of frames
        tenths += everyInterval(time, dt, 0.1f, 0);
        fiveMinutes += everyInterval(time, dt, 300, 5);
        time += dt;
    }
    EXPECT_NEAR(tenths, 6000, 2);
    EXPECT_EQ(fiveMinutes, 2);
}

TEST_F(SceneTest, ChatPollsKeepComingAfterMonthsOfFrames) {
    ONLINE = false;  // every poll finds nothing, so each one doubles the wait
    double time = 1e7;
    mibo_state().next_poll = time + 1;
    mibo_state().poll_duration = 5;
    for (int frame = 0; frame < 60 * 20; frame++, time += 1.0 / 60) {
        online_drain();  // a poll's outcome, handed over as a frame does
        mibo_update(mibo, 1.0f / 60, time);
        if (mibo_state().polling) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FLOAT_EQ(mibo_state().poll_duration, 20) << "polls at +1 s and +11 s";
    EXPECT_NEAR(mibo_state().next_poll, 1e7 + 31, 1e-6);
}

// --- typing --------------------------------------------------------------------------------------

TEST_F(SceneTest, TheCommuneEntryKeepsWholeCharactersInTheOrderTyped) {
    Element *entry = commune_spawn();
    auto type = [](std::initializer_list<TypedInput> keys) {
        for (TypedInput k : keys) input_type(k);
    };
    auto shown = [&] { return entry->drawables[3].source.substr(std::string(TEXT_FONT).size()); };
    const TypedInput BACK = {0, KEY_BACKSPACE};
    // Several keys latched within one frame (a quick tap, a frame held up) all count, in order.
    type({{'a', 0}, {0xe9, 0}, BACK, {0xd55c, 0}, {0x1f600, 0}, {'b', 0}});
    commune_update(entry, 0.016f, 1);
    input_update(nullptr, {0, 0});
    EXPECT_EQ(shown(), "a\xed\x95\x9c\xf0\x9f\x98\x80" "b") << "a, then a Korean syllable and an emoji as UTF-8";
    EXPECT_TRUE(input_typed().empty()) << "a dispatched frame forgets its typing";
    type({BACK, BACK});
    commune_update(entry, 0.016f, 1);
    input_update(nullptr, {0, 0});
    EXPECT_EQ(shown(), "a\xed\x95\x9c") << "Backspace takes a whole character, never half of one";
    type({BACK, BACK, BACK});
    commune_update(entry, 0.016f, 1);
    input_update(nullptr, {0, 0});
    EXPECT_EQ(shown(), "");
}

// --- bounds on what a long run gathers -----------------------------------------------------------

TEST_F(SceneTest, ALivelyChatNeverCoversMoreThanAThirdOfTheScreen) {
    // Eight new lines at every poll, for forty polls; the letter tiles of burst bubbles go
    // within six seconds.
    double time = 0;
    for (int poll = 0; poll < 40; poll++) {
        for (int i = 0; i < 8; i++) spawn_chat("line " + std::to_string(poll * 8 + i) + " of a lively evening in the chat");
        for (int frame = 0; frame < 60; frame++, time += 0.1) {
            updateElements({-1, -1}, 0.1f, time);
            removeQueuedElements();
        }
    }
    float covered = 0;
    for (Element *b : chat_bubbles()) covered += b->size.x * b->size.y;
    EXPECT_LE(covered, RESOLUTION.x * RESOLUTION.y / 3);
    ASSERT_FALSE(chat_bubbles().empty());
    EXPECT_EQ(std::any_cast<std::string>(chat_bubbles().back()->data["content"]),
              "line 319 of a lively evening in the chat");
    EXPECT_NE(std::any_cast<std::string>(chat_bubbles().front()->data["content"]).rfind("line 0 ", 0), 0u)
        << "the oldest burst first";
    EXPECT_EQ(ELEMENTS.size(), chat_bubbles().size() + 1) << "bubbles and the mascot remain";
    // The wrappings of the burst lines and tiles are not kept once nothing shows them.
    pruneTextCache();
    EXPECT_LE(TEXT_CACHE.size(), chat_bubbles().size() + 1);
}

// A poll's lines that do not all fit beside the bubbles already read: the read ones burst, and
// of the new ones the oldest are dropped unread, never burst into tiles of words nobody saw.
TEST_F(SceneTest, APollsLinesNeverBurstUnseen) {
    RESOLUTION = {640, 360};  // a third of it holds about two long bubbles
    const std::string words(180, 'w');
    spawn_chat("read a while ago " + words);
    const size_t before = ELEMENTS.size();
    std::vector<std::string> lines;
    for (int i = 7; i >= 0; i--) lines.push_back("line " + std::to_string(i) + " " + words);  // newest first
    testing::internal::CaptureStdout();
    spawn_chats(lines);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> shown;
    for (Element *b : chat_bubbles()) shown.push_back(std::any_cast<std::string>(b->data["content"]).substr(0, 6));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "line 7") << "the newest line stays";
    float covered = 0;
    for (Element *b : chat_bubbles()) covered += b->size.x * b->size.y;
    EXPECT_LE(covered, RESOLUTION.x * RESOLUTION.y / 3);
    // Tiles come only from the bubble that was read: one per visible byte of its line.
    size_t tiles = 0;
    for (Element *e : ELEMENTS) tiles += chat_isTile(e);
    EXPECT_EQ(tiles, std::string("readawhileago").size() + words.size());
    EXPECT_NE(out.find("a line dropped unseen"), std::string::npos);
    EXPECT_LT(shown.size(), lines.size());
    EXPECT_EQ(ELEMENTS.size(), before + tiles + shown.size()) << "a dropped line never became a bubble";
}

TEST_F(SceneTest, BurstsPastTheTileBudgetFadeTheOldestTilesOut) {
    // Three long lines: more visible bytes than the budget holds.
    const std::string words(150, 'x');
    std::vector<Element *> burst;
    for (int i = 0; i < 3; i++) burst.push_back(spawn_chat(std::to_string(i) + words));
    for (Element *b : burst) chat_click(b, b->position, b->position, MOUSE_BUTTON_LEFT);
    removeQueuedElements();
    auto tilesNow = [] {
        std::vector<Element *> found;
        for (Element *e : ELEMENTS)
            if (chat_isTile(e)) found.push_back(e);
        return found;
    };
    auto life = [](Element *t) { return std::any_cast<float>(t->data["life"]); };
    std::vector<Element *> tiles = tilesNow();
    ASSERT_EQ(tiles.size(), 3 * 151u) << "one tile per visible byte, faded or not";
    EXPECT_EQ(chat_liveTiles(), TILE_BUDGET);
    const size_t fading = tiles.size() - TILE_BUDGET;
    for (size_t i = 0; i < tiles.size(); i++) {
        SCOPED_TRACE(i);
        if (i < fading) {
            EXPECT_LE(life(tiles[i]), TILE_FADE_SECONDS) << "the oldest fade early";
        } else {
            EXPECT_GE(life(tiles[i]), 3.0f) << "the newest live their whole life";
        }
    }

    // Half way through the fade a fading tile is half seen; at its end it is gone, and the
    // world holds no more tile bodies than the budget.
    Element *oldest = tiles.front();
    const float left = life(oldest);
    double time = 0;
    for (float t = 0; t + 0.05f <= left / 2; t += 0.05f, time += 0.05) updateElements({-1, -1}, 0.05f, time);
    ASSERT_TRUE(chat_isTile(oldest));
    const int alpha = oldest->drawables[1].color.a;
    EXPECT_GT(alpha, 40);
    EXPECT_LT(alpha, 215);
    EXPECT_EQ(oldest->drawables[0].color.a, alpha) << "the box fades with its letter";
    for (int frame = 0; frame < 10; frame++, time += 0.05) {
        updateElements({-1, -1}, 0.05f, time);
        removeQueuedElements();
    }
    EXPECT_EQ(tilesNow().size(), TILE_BUDGET);
    int bodies = 0;
    for (Element *e : ELEMENTS) bodies += chat_isTile(e) && e->bodyId != -1;
    EXPECT_EQ(bodies, (int)TILE_BUDGET);
}

TEST_F(SceneTest, APollsLinesFallOneAfterTheOtherInTheirOrder) {
    std::vector<std::string> lines;
    for (int i = 7; i >= 0; i--) lines.push_back("line " + std::to_string(i));  // newest first
    chat_queueLines(lines);
    EXPECT_TRUE(chat_bubbles().empty()) << "nothing before the first frame";
    std::vector<std::pair<double, std::string>> fell;
    // Run time further on than any earlier scene took it: the turns are kept in run time.
    const double start = 1e9;
    for (double time = start; time < start + 3; time += 1.0 / 60) {
        const size_t before = chat_bubbles().size();
        chat_spawnWaiting(time);
        ASSERT_LE(chat_bubbles().size(), before + 1) << "one line a frame at most";
        if (chat_bubbles().size() > before)
            fell.push_back({time, std::any_cast<std::string>(chat_bubbles().back()->data["content"])});
    }
    ASSERT_EQ(fell.size(), lines.size());
    EXPECT_EQ(fell.front().first, start) << "the first line falls at once";
    for (size_t i = 0; i < fell.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fell[i].second, lines[i]) << "in the order the poll gave them";
        if (i > 0) {
            EXPECT_GE(fell[i].first - fell[i - 1].first, LINE_SPACING_SECONDS - 1e-9);
        }
    }
    EXPECT_LE(fell.back().first - fell.front().first, 2.0) << "all within a second or two";
    EXPECT_EQ(chat_waitingLines(), 0u);
}

TEST_F(SceneTest, TypingALongMessageLeavesOneWrappingBehind) {
    Element *entry = commune_spawn();
    for (int i = 0; i < 300; i++) {
        input_type({'x', 0});
        commune_update(entry, 0.016f, 1);
        input_update(nullptr, {0, 0});
    }
    EXPECT_GE(TEXT_CACHE.size(), 300u);
    pruneTextCache();
    EXPECT_LE(TEXT_CACHE.size(), entry->drawables.size() + 1) << "the mascot's menu lines and the current text";
}

TEST_F(SceneTest, NoBubbleWithoutABody) {
    std::vector<PhysicsBody> filler;
    while (PhysicsBody b = CreatePhysicsBodyCircle({-5000, -5000}, 1, 1)) filler.push_back(b);
    const size_t before = ELEMENTS.size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(spawn_chat("no room"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no room in the world"), std::string::npos);
    removeQueuedElements();
    EXPECT_EQ(ELEMENTS.size(), before) << "nothing hangs at the top edge";
    EXPECT_TRUE(chat_bubbles().empty());
}

TEST_F(SceneTest, AMenuReadsOnlyTheLinesThatHaveAPosition) {
    // The panel, its one line and its tail.
    Element *more = spawn_menu({"a", "b", "c"}, {0}, onChosen_noop);
    EXPECT_EQ(more->drawables.size(), 3u);
    Element *fewer = spawn_menu({"a"}, {0, 20, 40}, onChosen_noop);
    EXPECT_EQ(fewer->drawables.size(), 3u);
    removeElement(more);
    removeQueuedElements();
    EXPECT_EQ(menu, fewer);
    removeElement(fewer);
    removeQueuedElements();
    EXPECT_EQ(menu, nullptr) << "a removed menu is forgotten, however it went";
}

}  // namespace
