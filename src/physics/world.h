// The world every physics room works on: the body table, the manifolds of the last step, the
// settings, and the lock that guards them all. Only the physics rooms include this; everyone
// else sees physics.h.
//
// Threads: the stepping thread holds `mutex` for one whole step at a time; every public call
// takes it through outsideLock(), which lets the caller in between two steps.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "physics/physics.h"

namespace physics {

constexpr float EPSILON = 0.000001f;
constexpr float MINUS_INF = -3.4028235e38f;
constexpr float PLUS_INF = 3.4028235e38f;

struct World {
    std::recursive_mutex mutex;
    // Callers from outside the thread waiting for the lock right now. The thread lets them in
    // between two steps: a mutex does not queue its waiters, and a thread that unlocks and
    // locks again at once could keep a frame waiting for a whole batch of steps.
    std::atomic<int> outsideWaiting{0};
    // News for a thread that waits while everything sleeps: every caller that lets go of the
    // lock sets `poked` (whatever it changed is then seen at the next step).
    std::mutex pokeMutex;
    std::condition_variable pokeSignal;
    bool poked = false;
    PhysicsBody bodies[PHYSICS_MAX_BODIES] = {};
    uint32_t bodiesCount = 0;
    // idTable[id] is the live body carrying that id, so look-ups and id allocation do not scan
    // the table; generation[id] counts the bodies that carried it, so what is remembered of a
    // body (its contacts' impulses) is never handed to a new one that reuses its id.
    PhysicsBody idTable[PHYSICS_MAX_BODIES] = {};
    uint32_t generation[PHYSICS_MAX_BODIES] = {};
    // Manifold records are reused from step to step; only the count is reset.
    std::vector<PhysicsManifoldData> manifolds;
    uint32_t manifoldsCount = 0;
    // Destroyed bodies wait here until the next step starts (a running step may still read them).
    std::vector<PhysicsBody> toDelete;
    Vector2 gravity = {0, 9.81f};
    double step = 1.0 / 60.0 / 10.0 * 1000.0;  // milliseconds
    bool broadPhase = true;
    bool sleeping = true;
    uint32_t sleepingCount = 0;  // bodies asleep now
};
extern World world;

// The world lock for a caller outside the stepping thread.
PhysicsWorldLock outsideLock();
void pokeWorld();

// A wall, a disabled body or one too heavy to move: it pushes, and takes nothing back.
inline bool fixedBody(PhysicsBody b) { return !b->enabled || b->inverseMass == 0; }

// A record with every default of a new body, stored in the table. Null when all ids are taken.
PhysicsBody newBody(Vector2 position);
// Whether bodies on these layers meet: INT32_MIN only its own kind, INT32_MAX every other
// layer but INT32_MIN, any other layer itself.
inline bool layersMeet(int32_t a, int32_t b) {
    if (a == INT32_MIN) return b == INT32_MIN;
    if (b == INT32_MIN) return false;
    return a == INT32_MAX || b == INT32_MAX || a == b;
}

// A burst that lands thousands of bodies on one spot needs room for millions of pairs for a
// few steps; once the pile has spread or gone, that room goes back to the system instead of
// staying with the process for the rest of the run. An eighth used leaves room to grow again
// without giving back and taking anew on every step.
template <class T> void giveBackSpare(std::vector<T> &v, size_t used) {
    if (v.capacity() <= 4096 || used >= v.capacity() / 8) return;
    v.resize(std::min(v.size(), used));
    v.shrink_to_fit();
}

// Takes the body out of the table; it is freed at the next step's start, which first wakes what
// rested on it.
void destroyBodyLocked(PhysicsBody body);
void releaseQueuedBodies();

}  // namespace physics
