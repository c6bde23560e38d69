// Physics benchmark (a measured harness: it prints figures and never fails on speed).
//
// Scene: N boxes like toy blocks (density 1, restitution 0.5, orientation frozen) dropped into
// a 1920 x 1080 frame of walls built as the screen walls are. Box size: 128 while N boxes fit
// in half the frame, else the largest of 64, 32, 16 that does; spawned on a grid without
// overlap. Per engine and N it reports the median and 99th-percentile milliseconds per step,
// while falling (the first simulated second) and settled (the sixth), for mibo's world, Box2D
// 2.4 (metres, sleeping off and on) and Chipmunk 7 (pixels, 5 iterations), all at 600 Hz.
// Then the CPU time per second that the physics thread uses with only a mascot-sized box and
// the walls, for the old 16.666-microsecond pause and for the current scheduling.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <box2d/box2d.h>
#include <chipmunk/chipmunk.h>
#include <sys/resource.h>

#include "companion/overlay.h"
#include "physics/physics.h"

namespace {

constexpr float W = 1920, H = 1080, WALL = 256;
constexpr double STEP_S = 1.0 / 600.0;
constexpr int FALL_STEPS = 600;      // first simulated second
constexpr int SETTLE_UNTIL = 3000;   // measured again from the sixth second
constexpr int SETTLED_STEPS = 600;
constexpr float GRAVITY_PX_S2 = 9810;  // 9.81 px/ms^2, as the world's gravity

struct Scene {
    float size;
    std::vector<Vector2> spawn;
};

Scene makeScene(int n) {
    Scene s;
    s.size = 16;
    for (float size : {128.0f, 64.0f, 32.0f, 16.0f})
        if (n * size * size <= 0.5f * W * H) {
            s.size = size;
            break;
        }
    float pitch = s.size + 4;
    int columns = (int)((W - 8) / pitch);
    for (int i = 0; i < n; i++) {
        int col = i % columns, row = i / columns;
        s.spawn.push_back({4 + pitch * (float)col + s.size / 2, 4 + pitch * (float)row + s.size / 2});
    }
    return s;
}

struct Figures {
    double fallMedian, fallP99, settledMedian, settledP99;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::min((double)v.size() - 1, std::floor(p * (double)(v.size() - 1) + 0.5));
    return v[i];
}

Figures measure(const std::function<void()> &step) {
    std::vector<double> fall, settled;
    for (int i = 0; i < SETTLE_UNTIL + SETTLED_STEPS; i++) {
        auto t0 = std::chrono::steady_clock::now();
        step();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (i < FALL_STEPS) fall.push_back(ms);
        if (i >= SETTLE_UNTIL) settled.push_back(ms);
    }
    return {percentile(fall, 0.5), percentile(fall, 0.99), percentile(settled, 0.5), percentile(settled, 0.99)};
}

// --- mibo's world ---------------------------------------------------------------------------------

Figures runMibo(const Scene &s, bool resting) {
    SetPhysicsSleeping(resting);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MAX);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MIN);
    for (Vector2 p : s.spawn) {
        PhysicsBody b = CreatePhysicsBodyRectangle(p, s.size, s.size, 1);
        b->restitution = 0.5f;
        b->freezeOrient = true;
    }
    Figures f = measure(PhysicsStepOnce);
    ClosePhysics();
    SetPhysicsSleeping(true);
    return f;
}

// Simulated seconds until every box of the pile sleeps (or how many still wake after a
// minute), and how far the awake ones still moved over the last half second.
void timeToSleep(int n) {
    const Scene s = makeScene(n);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MAX);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MIN);
    std::vector<PhysicsBody> boxes;
    for (Vector2 p : s.spawn) {
        PhysicsBody b = CreatePhysicsBodyRectangle(p, s.size, s.size, 1);
        b->restitution = 0.5f;
        b->freezeOrient = true;
        boxes.push_back(b);
    }
    const int limit = 600 * 60;
    int step = 0, awake = n;
    std::vector<Vector2> halfSecondAgo(boxes.size());
    std::vector<float> moved;
    for (; step < limit && awake > 0; step++) {
        if (step % 300 == 0) {
            moved.clear();
            for (size_t i = 0; i < boxes.size(); i++) {
                if (!IsPhysicsBodyAsleep(boxes[i]))
                    moved.push_back(hypotf(boxes[i]->position.x - halfSecondAgo[i].x, boxes[i]->position.y - halfSecondAgo[i].y));
                halfSecondAgo[i] = boxes[i]->position;
            }
        }
        PhysicsStepOnce();
        if (step % 60 == 0) {
            awake = 0;
            for (PhysicsBody b : boxes) awake += !IsPhysicsBodyAsleep(b);
        }
    }
    if (awake == 0) {
        printf("N = %d: all asleep after %.1f simulated s\n", n, step / 600.0);
    } else {
        std::sort(moved.begin(), moved.end());
        printf("N = %d: %d of %d still awake after %d simulated s; over the last half second they moved %.2f px "
               "(median), %.2f px (most)\n",
               n, awake, n, limit / 600, moved.empty() ? 0.0 : moved[moved.size() / 2], moved.empty() ? 0.0 : moved.back());
    }
    ClosePhysics();
}

// Letter tiles of a burst chat bubble: n boxes of 16 x 24 (a glyph and its margin) that turn,
// all from one point or each from its letter's place in a bubble 264 px wide (lines of 32
// letters, 18 px apart), thrown outwards from the bubble's centre. Mean milliseconds per step
// over the first three simulated seconds, and how many of them still moved at the end.
void tileBurst(int n, bool spread) {
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MAX);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MIN);
    const Vector2 centre = {W / 2, H / 2};
    const int perLine = 32, lines = (n + perLine - 1) / perLine;
    std::vector<PhysicsBody> tiles;
    for (int i = 0; i < n; i++) {
        Vector2 at = centre;
        if (spread) at = {centre.x + 8.0f * (float)(i % perLine - perLine / 2) + 4, centre.y + 18.0f * (float)(i / perLine - lines / 2)};
        PhysicsBody b = CreatePhysicsBodyRectangle(at, 16, 24, 1);
        if (!b) break;
        b->restitution = 0.5f;
        if (spread) b->velocity = {(at.x - centre.x) * 0.003f, (at.y - centre.y) * 0.003f - 0.3f};
        tiles.push_back(b);
    }
    double total = 0;
    const int steps = 1800;
    for (int i = 0; i < steps; i++) {
        auto t0 = std::chrono::steady_clock::now();
        PhysicsStepOnce();
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    int awake = 0;
    for (PhysicsBody b : tiles) awake += !IsPhysicsBodyAsleep(b);
    printf("%5d %-13s | %8.3f ms a step (%3.0f %% of a core at 600 Hz) | awake after 3 s: %d\n", n,
           spread ? "from letters" : "from a point", total / steps, 100 * total / steps / (1000.0 / 600), awake);
    fflush(stdout);
    ClosePhysics();
}

// --- Box2D 2.4, in metres (100 px = 1 m, gravity scaled to match) ------------------------------

Figures runBox2D(const Scene &s, bool sleeping) {
    const float M = 0.01f;
    b2World world(b2Vec2(0, GRAVITY_PX_S2 * M));
    world.SetAllowSleeping(sleeping);
    auto wall = [&](float cx, float cy, float w, float h) {
        b2BodyDef def;
        def.position.Set(cx * M, cy * M);
        b2Body *body = world.CreateBody(&def);
        b2PolygonShape box;
        box.SetAsBox(w * M / 2, h * M / 2);
        body->CreateFixture(&box, 0);
    };
    wall(W / 2, -WALL / 2, W + 2 * WALL, WALL);
    wall(W / 2, H + WALL / 2, W + 2 * WALL, WALL);
    wall(-WALL / 2, H / 2, WALL, H + 2 * WALL);
    wall(W + WALL / 2, H / 2, WALL, H + 2 * WALL);
    for (Vector2 p : s.spawn) {
        b2BodyDef def;
        def.type = b2_dynamicBody;
        def.fixedRotation = true;
        def.position.Set(p.x * M, p.y * M);
        b2Body *body = world.CreateBody(&def);
        b2PolygonShape box;
        box.SetAsBox(s.size * M / 2, s.size * M / 2);
        b2FixtureDef fixture;
        fixture.shape = &box;
        fixture.density = 1;
        fixture.restitution = 0.5f;
        fixture.friction = 0.3f;
        body->CreateFixture(&fixture);
    }
    return measure([&] { world.Step((float)STEP_S, 8, 3); });
}

// --- Chipmunk 7, in pixels ------------------------------------------------------------------------

Figures runChipmunk(const Scene &s) {
    cpSpace *space = cpSpaceNew();
    cpSpaceSetIterations(space, 5);
    cpSpaceSetGravity(space, cpv(0, GRAVITY_PX_S2));
    cpBody *ground = cpSpaceGetStaticBody(space);
    std::vector<cpShape *> shapes;
    std::vector<cpBody *> bodies;
    auto wall = [&](float cx, float cy, float w, float h) {
        cpBB bb = cpBBNew(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2);
        cpShape *shape = cpSpaceAddShape(space, cpBoxShapeNew2(ground, bb, 0));
        cpShapeSetElasticity(shape, 1);
        cpShapeSetFriction(shape, 0.5);
        shapes.push_back(shape);
    };
    wall(W / 2, -WALL / 2, W + 2 * WALL, WALL);
    wall(W / 2, H + WALL / 2, W + 2 * WALL, WALL);
    wall(-WALL / 2, H / 2, WALL, H + 2 * WALL);
    wall(W + WALL / 2, H / 2, WALL, H + 2 * WALL);
    for (Vector2 p : s.spawn) {
        cpBody *body = cpSpaceAddBody(space, cpBodyNew(s.size * s.size, INFINITY));
        cpBodySetPosition(body, cpv(p.x, p.y));
        cpShape *shape = cpSpaceAddShape(space, cpBoxShapeNew(body, s.size, s.size, 0));
        cpShapeSetElasticity(shape, 0.5);
        cpShapeSetFriction(shape, 0.3);
        shapes.push_back(shape);
        bodies.push_back(body);
    }
    Figures f = measure([&] { cpSpaceStep(space, STEP_S); });
    // The space does not own what was added to it.
    for (cpShape *shape : shapes) {
        cpSpaceRemoveShape(space, shape);
        cpShapeFree(shape);
    }
    for (cpBody *body : bodies) {
        cpSpaceRemoveBody(space, body);
        cpBodyFree(body);
    }
    cpSpaceFree(space);
    return f;
}

// --- idle thread ----------------------------------------------------------------------------------

double processCpuSeconds() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)r.ru_utime.tv_sec + (double)r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used per wall second while the main thread only sleeps.
double idleCpu(const std::function<void()> &start, const std::function<void()> &stop) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double cpu0 = processCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double cpu = processCpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop();
    return cpu / wall;
}

void idleScene() {
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MAX);
    delete[] createWalls({0, 0, W, H}, WALL, INT32_MIN);
    PhysicsBody mascot = CreatePhysicsBodyRectangle({W / 2, H - 64}, 128, 128, 1);
    mascot->restitution = 0.5f;
    mascot->freezeOrient = true;
}

}  // namespace

int main(int argc, char **argv) {
    // Box counts to run may be named on the command line (for profiling one of them).
    std::vector<int> counts = {10, 100, 500, 1000, 2000, 5000};
    const bool burstsOnly = argc > 1 && std::string(argv[1]) == "bursts";
    if (burstsOnly) counts.clear();
    if (argc > 1 && !burstsOnly) {
        counts.clear();
        for (int i = 1; i < argc; i++) counts.push_back(atoi(argv[i]));
    }
    printf("ms per step, median / p99 (600 steps per simulated second; real time is 1.667 ms)\n");
    printf("%5s %4s | %-21s | %-21s | %-21s | %-21s | %-21s\n", "N", "size", "mibo awake f / s", "mibo resting f / s",
           "Box2D no-sleep f / s", "Box2D sleep f / s", "Chipmunk f / s");
    std::vector<double> ratios[2];  // settled: mibo awake / Box2D no-sleep, mibo resting / Box2D sleep
    for (int n : counts) {
        Scene s = makeScene(n);
        Figures m = runMibo(s, false), mr = runMibo(s, true), b = runBox2D(s, false), bs = runBox2D(s, true),
                c = runChipmunk(s);
        ratios[0].push_back(m.settledMedian / b.settledMedian);
        ratios[1].push_back(mr.settledMedian / bs.settledMedian);
        auto cell = [](const Figures &f) {
            static char buf[5][64];
            static int k = 0;
            k = (k + 1) % 5;
            snprintf(buf[k], sizeof buf[k], "%.3f/%.3f %.3f/%.3f", f.fallMedian, f.fallP99, f.settledMedian,
                     f.settledP99);
            return buf[k];
        };
        printf("%5d %4.0f | %-21s | %-21s | %-21s | %-21s | %-21s\n", n, s.size, cell(m), cell(mr), cell(b), cell(bs),
               cell(c));
        fflush(stdout);
    }
    printf("settled, mibo awake / Box2D no-sleep:");
    for (double r : ratios[0]) printf(" %.2f", r);
    printf("\nsettled, mibo resting / Box2D sleep: ");
    for (double r : ratios[1]) printf(" %.2f", r);
    printf("   (N =");
    for (int n : counts) printf(" %d", n);
    printf(")\n");
    for (int n : counts)
        if (n >= 2000) timeToSleep(n);
    if (argc > 1 && !burstsOnly) return 0;

    printf("\nBursts of letter tiles\n");
    for (int n : {50, 100, 200, 400, 800})
        for (bool spread : {false, true}) tileBurst(n, spread);
    if (burstsOnly) return 0;

    // Frames against a busy world: 3000 small boxes moving on the thread, a frame every 16 ms
    // reading and writing every body under one hold of the lock, as the frame loop does.
    {
        InitPhysics();
        delete[] createWalls({0, 0, W, H}, WALL, INT32_MAX);
        Scene s = makeScene(3000);
        std::vector<int> ids;
        for (Vector2 p : s.spawn) {
            PhysicsBody b = CreatePhysicsBodyRectangle(p, s.size, s.size, 1);
            b->restitution = 0.5f;
            b->freezeOrient = true;
            b->velocity = {(float)(rand() % 100) / 100.0f - 0.5f, 0};
            ids.push_back((int)b->id);
        }
        double longestWait = 0, longestHold = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            auto t0 = std::chrono::steady_clock::now();
            {
                PhysicsWorldLock lock = LockPhysicsWorld();
                auto t1 = std::chrono::steady_clock::now();
                float sum = 0;
                for (int id : ids)
                    if (PhysicsBody b = GetPhysicsBodyByID(id)) sum += b->position.x;
                if (PhysicsBody b = GetPhysicsBodyByID(ids[0])) b->force = {sum > 0 ? 1.0f : -1.0f, 0};
                longestWait = std::max(longestWait, std::chrono::duration<double, std::milli>(t1 - t0).count());
                longestHold = std::max(longestHold,
                                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        auto c0 = std::chrono::steady_clock::now();
        ClosePhysics();
        double closeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
        printf("\n3000 boxes moving: longest wait of a frame for the world lock %.1f ms (its own reads %.1f ms), "
               "ClosePhysics %.1f ms\n",
               longestWait, longestHold, closeMs);
    }

    // The physics thread with a mascot and the walls only.
    double current = idleCpu(
        [] {
            InitPhysics();
            idleScene();
        },
        [] { ClosePhysics(); });
    std::atomic<bool> running{false};
    std::thread old;
    double previous = idleCpu(
        [&] {
            InitPhysics();  // for the time base; its own thread is stopped at once
            ClosePhysics();
            idleScene();
            running = true;
            old = std::thread([&] {
                timespec pause = {0, 16666};
                while (running) {
                    RunPhysicsStep();
                    nanosleep(&pause, nullptr);
                }
            });
        },
        [&] {
            running = false;
            old.join();
            ClosePhysics();
        });
    printf("\nidle physics thread (mascot and walls), CPU per second: old 16.666 us pause %.2f %%, "
           "current scheduling %.2f %%\n",
           previous * 100, current * 100);
    return 0;
}
