// The fixed step and the physics thread: physics.h's stepping calls.
//
// The thread holds the world lock for one whole step at a time, never across its sleep, so the
// main thread always sees bodies between two steps. While anything moves it runs the steps the
// monotonic clock owes, in batches; while every movable body sleeps it waits for a caller to
// let go of the world lock (the only way anything can change) instead of waking on a timer.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "physics/collision.h"
#include "physics/rest.h"
#include "physics/solver.h"
#include "physics/vec2.h"
#include "physics/world.h"

namespace physics {

namespace {

constexpr float PENETRATION_ALLOWANCE = 0.05f;
constexpr float PENETRATION_CORRECTION = 0.4f;
// The thread runs owed steps in batches so that it wakes at most this often while anything
// moves, and less often while everything moves slowly (a wake costs more than the steps then).
constexpr double MAX_WAKES_PER_SECOND = 120.0;
constexpr double RESTING_WAKES_PER_SECOND = 30.0;
// Below this speed (pixels per millisecond) a body counts as resting; a body on the floor
// keeps half a step of gravity, about 0.008.
constexpr float RESTING_SPEED = 0.05f;
// The most simulated time the thread may owe. A world too busy to keep up (hundreds of blocks
// piled on a slow machine) then runs slower than real time instead of falling ever further
// behind, and a frame never waits for a catch-up longer than this.
constexpr double MAX_OWED_MS = 100.0;

double baseTime = 0, startTime = 0, accumulator = 0;

// Whether every body slept after the last step, and who hears when that ends.
bool asleepAfterLastStep = false;
std::atomic<void (*)()> wakeListener{nullptr};

std::thread physicsThread;
std::atomic<bool> running{false};
std::atomic<bool> stopRequested{false};

double monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}
double nowMilliseconds() { return (monotonicNanoseconds() - baseTime) / 1e6; }

void integrateForces(PhysicsBody body) {
    if (!body || body->inverseMass == 0 || !body->enabled || body->rest.asleep) return;
    double h = world.step / 2.0;
    const Vector2 force = add(body->force, body->heldForce);
    body->velocity.x += (float)((double)force.x * body->inverseMass * h);
    body->velocity.y += (float)((double)force.y * body->inverseMass * h);
    if (body->useGravity) {
        body->velocity.x += (float)(world.gravity.x * (world.step / 1000 / 2));
        body->velocity.y += (float)(world.gravity.y * (world.step / 1000 / 2));
    }
    if (!body->freezeOrient) body->angularVelocity += (float)((double)body->torque * body->inverseInertia * h);
}

void integrateVelocity(PhysicsBody body) {
    if (!body || !body->enabled || body->rest.asleep) return;
    body->position.x += (float)(body->velocity.x * world.step);
    body->position.y += (float)(body->velocity.y * world.step);
    if (!body->freezeOrient) body->orient += (float)(body->angularVelocity * world.step);
    body->shape.transform = rotation(body->orient);
    integrateForces(body);
}

void correctPositions(PhysicsManifold m) {
    PhysicsBody A = m->bodyA, B = m->bodyB;
    if (!A || !B) return;
    float amount = std::max(m->penetration - PENETRATION_ALLOWANCE, 0.0f) / (A->inverseMass + B->inverseMass);
    Vector2 c = scale(m->normal, amount * PENETRATION_CORRECTION);
    if (A->enabled) A->position = sub(A->position, scale(c, A->inverseMass));
    if (B->enabled) B->position = add(B->position, scale(c, B->inverseMass));
}

// One fixed step; the caller holds the world lock.
void stepLocked() {
    giveBackSpare(world.manifolds, world.manifoldsCount);
    world.manifoldsCount = 0;
    const bool work = checkSleepers() || world.sleepingCount == 0;
    releaseQueuedBodies();
    // Nothing awake: nothing to pair, solve or move.
    if (!work) return;
    for (uint32_t i = 0; i < world.bodiesCount; i++)
        if (!world.bodies[i]->rest.asleep) world.bodies[i]->isGrounded = false;  // a sleeper stays where it stood

    buildPairs();
    for (uint32_t i = 0; i < world.bodiesCount; i++) integrateForces(world.bodies[i]);
    solveContacts();
    for (uint32_t i = 0; i < world.bodiesCount; i++) integrateVelocity(world.bodies[i]);
    for (uint32_t i = 0; i < world.manifoldsCount; i++) correctPositions(&world.manifolds[i]);
    restStillBodies();
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        PhysicsBody b = world.bodies[i];
        b->force = {0, 0};
        b->torque = 0;
        // Held for the steps that fit in its time (the time need not be a whole number of steps).
        if (b->heldFor > 0 && !b->rest.asleep && (b->heldFor -= world.step) < world.step / 2) {
            b->heldForce = {0, 0};
            b->heldFor = 0;
        }
    }
}

// Whether nothing in the world moves fast; the caller holds the world lock.
bool worldSlow() {
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        const PhysicsBody b = world.bodies[i];
        if (fixedBody(b)) continue;
        if (fabsf(b->velocity.x) > RESTING_SPEED || fabsf(b->velocity.y) > RESTING_SPEED || b->angularVelocity != 0)
            return false;
    }
    return true;
}

// The steps the clock owes; the thread's own calls also stop between two steps once asked to.
void runOwedSteps(bool stoppable) {
    {
        std::unique_lock<std::recursive_mutex> lock(world.mutex);
        const double now = nowMilliseconds();
        accumulator = std::min(accumulator + (now - startTime), MAX_OWED_MS);
        startTime = now;
    }
    // One lock per step, so the main thread can get in between steps of a long catch-up.
    for (;;) {
        while (world.outsideWaiting.load() > 0) std::this_thread::yield();
        if (stoppable && stopRequested.load()) break;
        bool woke;
        {
            std::unique_lock<std::recursive_mutex> lock(world.mutex);
            if (accumulator < world.step) break;
            stepLocked();
            accumulator -= world.step;
            const bool asleep = worldAsleep();
            woke = asleepAfterLastStep && !asleep;
            asleepAfterLastStep = asleep;
        }
        if (void (*listener)() = wakeListener.load(); woke && listener) listener();
    }
}

void sleepUntil(double deadline) {
    timespec until;
    until.tv_sec = (time_t)(deadline / 1e9);
    until.tv_nsec = (long)(deadline - (double)until.tv_sec * 1e9);
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !stopRequested.load()) {
    }
}

// Waits for a caller to let go of the world lock when every movable body sleeps (a step would
// change nothing). Returns at once otherwise, or when asked to stop.
void waitWhileAsleep() {
    {
        std::unique_lock<std::recursive_mutex> lock(world.mutex);
        {
            std::lock_guard<std::mutex> guard(world.pokeMutex);
            world.poked = false;
        }
        // Anything a caller changes from here on pokes after this look.
        if (!world.sleeping || !worldAsleep()) return;
    }
    std::unique_lock<std::mutex> guard(world.pokeMutex);
    world.pokeSignal.wait(guard, [] { return world.poked || stopRequested.load(); });
    guard.unlock();
    // Time spent waiting moved nothing: the clock owes one step, to look at what changed.
    std::unique_lock<std::recursive_mutex> lock(world.mutex);
    startTime = nowMilliseconds();
    accumulator = world.step;
}

void physicsLoop() {
    pthread_setname_np(pthread_self(), "mibo-physics");  // how top and the soak name it
    running = true;
    double lastWake = monotonicNanoseconds();
    while (!stopRequested.load()) {
        runOwedSteps(true);
        waitWhileAsleep();
        if (stopRequested.load()) break;
        // Sleep until the next step is owed, but batch steps so the thread wakes at most
        // MAX_WAKES_PER_SECOND times; the clock still decides how many steps run, so a body
        // set moving during a longer pause catches up on the next wake.
        double owed, minimumPause;
        {
            std::unique_lock<std::recursive_mutex> lock(world.mutex);
            owed = (world.step - accumulator) * 1e6;
            minimumPause = 1e9 / (worldSlow() ? RESTING_WAKES_PER_SECOND : MAX_WAKES_PER_SECOND);
        }
        const double now = monotonicNanoseconds();
        sleepUntil(std::max(now + std::max(owed, 0.0), lastWake + minimumPause));
        lastWake = monotonicNanoseconds();
    }
}

}  // namespace

}  // namespace physics

using namespace physics;

bool IsPhysicsEnabled() { return running.load(); }

void SetPhysicsWakeListener(void (*listener)()) { wakeListener = listener; }

void RunPhysicsStep() { runOwedSteps(false); }

void PhysicsStepOnce() {
    PhysicsWorldLock lock;
    stepLocked();
}

void InitPhysics() {
    {
        PhysicsWorldLock lock;
        srand((unsigned)time(nullptr));
        // The time base exists before the thread that reads it starts.
        baseTime = monotonicNanoseconds();
        startTime = nowMilliseconds();
        accumulator = 0;
        releaseQueuedBodies();
    }
    stopRequested = false;
    physicsThread = std::thread(physicsLoop);
}

void ClosePhysics() {
    stopRequested = true;
    pokeWorld();
    if (physicsThread.joinable()) physicsThread.join();
    running = false;
    PhysicsWorldLock lock;
    world.manifoldsCount = 0;
    world.manifolds.clear();
    world.manifolds.shrink_to_fit();
    forgetContacts();
    while (world.bodiesCount > 0) destroyBodyLocked(world.bodies[world.bodiesCount - 1]);
    releaseQueuedBodies();
}
