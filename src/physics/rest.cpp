// Sleeping and islands. Still bodies sleep in islands (what touches what, through movable
// bodies only: a wall joins nothing). A sleeping body is not integrated, solved or paired with
// other sleeping or fixed bodies, so a settled pile costs next to nothing. Everything a caller
// can do to a body shows in its fields, so a sleeper is compared with the state it was left in
// at every step, and any difference wakes its island.
#include "physics/rest.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "physics/shapes.h"
#include "physics/vec2.h"
#include "physics/world.h"

namespace physics {

namespace {

// A body that stayed within two pixels and three degrees of one spot for half a second, with
// all it touches, goes to sleep. Measured from a spot, not from the speed, and on the mean of
// the last two steps: the position correction makes a resting body swing a little around its
// place every other step.
constexpr double TIME_TO_SLEEP_MS = 500.0;
constexpr float STILL_DISTANCE = 2.0f;
constexpr float STILL_ANGLE = 0.05f;
constexpr float CREEPING_SPEED = 0.02f;  // pixels per millisecond: what is left of a step of gravity
constexpr float CREEPING_TURN = 0.0001f;  // radians per millisecond
constexpr uint32_t AIRBORNE_STEPS = 8;  // steps without support after which a body is in the air

}  // namespace

// A caller pushes it: a force for the next step, a held one, or a torque.
bool pushedByCaller(PhysicsBody b) {
    return b->force.x != 0 || b->force.y != 0 || b->heldForce.x != 0 || b->heldForce.y != 0 || b->torque != 0;
}

namespace {

void wake(PhysicsBody b) {
    if (!b->rest.asleep) return;
    b->rest.asleep = false;
    b->rest.stillFor = b->rest.anchoredFor = 0;
    b->rest.anchor = b->rest.previous = b->position;
    b->rest.anchorOrient = b->rest.previousOrient = b->orient;
    world.sleepingCount--;
}

void wakeIsland(uint32_t island) {
    for (uint32_t i = 0; i < world.bodiesCount && world.sleepingCount > 0; i++)
        if (world.bodies[i]->rest.asleep && world.bodies[i]->rest.island == island) wake(world.bodies[i]);
}

// Wakes every island with a sleeper within (or a pixel beyond) the box.
void wakeWithin(Bounds box) {
    if (world.sleepingCount == 0) return;
    box = {box.minX - 1, box.minY - 1, box.maxX + 1, box.maxY + 1};
    for (uint32_t i = 0; i < world.bodiesCount && world.sleepingCount > 0; i++) {
        PhysicsBody b = world.bodies[i];
        if (b->rest.asleep && boundsMeet(box, boundsOf(b))) wakeIsland(b->rest.island);
    }
}

}  // namespace

void wakeEverything() {
    for (uint32_t i = 0; i < world.bodiesCount; i++) wake(world.bodies[i]);
}

void wakeAround(PhysicsBody body) {
    if (world.sleepingCount == 0) return;
    if (body->rest.asleep) wakeIsland(body->rest.island);
    wakeWithin(boundsOf(body));
}

namespace {

void putToSleep(PhysicsBody b, uint32_t island) {
    if (b->rest.asleep) return;
    b->rest.asleep = true;
    b->rest.island = island;
    b->velocity = {0, 0};
    b->angularVelocity = 0;
    b->rest.sleptPosition = b->position;
    b->rest.sleptOrient = b->orient;
    world.sleepingCount++;
}

}  // namespace

// Before a step: sleepers a caller touched, and fixed bodies that appeared or moved, wake
// what they concern. Returns whether any movable body is awake (else the step has no work).
bool checkSleepers() {
    for (PhysicsBody gone : world.toDelete) wakeAround(gone);  // what rested on it falls
    bool anyAwake = false;
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        PhysicsBody b = world.bodies[i];
        PhysicsRest &r = b->rest;
        if (fixedBody(b)) {
            if (r.asleep) wake(b);  // made fixed by a caller while asleep
            bool moved = r.known && (b->position.x != r.sleptPosition.x || b->position.y != r.sleptPosition.y ||
                                     b->orient != r.sleptOrient);
            if (!r.known || moved) {
                Bounds now = boundsOf(b);
                wakeWithin(now);
                if (moved) {
                    Vector2 d = sub(r.sleptPosition, b->position);
                    wakeWithin({now.minX + d.x, now.minY + d.y, now.maxX + d.x, now.maxY + d.y});
                }
                r.known = true;
                r.sleptPosition = b->position;
                r.sleptOrient = b->orient;
            }
            continue;
        }
        r.known = false;  // should it become fixed later, it is news then
        if (r.asleep) {
            bool touched = b->velocity.x != 0 || b->velocity.y != 0 || b->angularVelocity != 0 || pushedByCaller(b) ||
                           b->position.x != r.sleptPosition.x || b->position.y != r.sleptPosition.y ||
                           b->orient != r.sleptOrient;
            if (!touched) continue;
            wakeIsland(r.island);
        }
        anyAwake = true;
    }
    return anyAwake;
}

// Pairs about to be built: a sleeper whose bounds an awake movable body reaches wakes, with
// its island, before anything is solved, so it takes part in this very step.
void wakeReached(PhysicsBody A, PhysicsBody B) {
    if (A->rest.asleep == B->rest.asleep) return;
    PhysicsBody sleeper = A->rest.asleep ? A : B, other = A->rest.asleep ? B : A;
    if (fixedBody(other)) return;
    if (!layersMeet(A->layer, B->layer)) return;
    wakeIsland(sleeper->rest.island);
}

// A pair that needs no solving: a sleeper with another sleeper or with a fixed body.
bool restingPair(PhysicsBody A, PhysicsBody B) {
    if (!A->rest.asleep && !B->rest.asleep) return false;
    return (A->rest.asleep || fixedBody(A)) && (B->rest.asleep || fixedBody(B));
}

namespace {

std::vector<uint32_t> islandParent(PHYSICS_MAX_BODIES);
std::vector<double> islandStill(PHYSICS_MAX_BODIES);

uint32_t islandRoot(uint32_t id) {
    while (islandParent[id] != id) id = islandParent[id] = islandParent[islandParent[id]];
    return id;
}

}  // namespace

// After a step: how long each awake body has stayed put; islands whose every body has been
// still long enough fall asleep.
void restStillBodies() {
    if (!world.sleeping) return;
    bool someoneReady = false;
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        PhysicsBody b = world.bodies[i];
        PhysicsRest &r = b->rest;
        if (r.asleep || fixedBody(b)) continue;
        const Vector2 mean = scale(add(b->position, r.previous), 0.5f);
        const float meanOrient = 0.5f * (b->orient + r.previousOrient);
        r.previous = b->position;
        r.previousOrient = b->orient;
        // Only a body that stands on something rests: one hanging in the air at the top of a
        // bounce, or sinking slowly onto an edge, moves little for a while but has not landed.
        // A pile's contacts come and go every other step, so standing is judged over a few.
        r.airborneSteps = b->isGrounded ? 0 : r.airborneSteps + 1;
        const bool strayed = lenSqr(sub(mean, r.anchor)) > STILL_DISTANCE * STILL_DISTANCE ||
                             fabsf(meanOrient - r.anchorOrient) > STILL_ANGLE;
        // A tall pile settles for seconds, its boxes creeping down a fraction of a pixel every
        // half second as the compression works its way through it: a body that took longer
        // than the time to sleep to leave its spot, and is slow now, is settling, not moving.
        const bool creeping = strayed && r.anchoredFor >= TIME_TO_SLEEP_MS &&
                              lenSqr(b->velocity) < CREEPING_SPEED * CREEPING_SPEED && fabsf(b->angularVelocity) < CREEPING_TURN;
        if (r.airborneSteps > AIRBORNE_STEPS || (strayed && !creeping) || pushedByCaller(b)) {
            r.anchor = mean;
            r.anchorOrient = meanOrient;
            r.stillFor = r.anchoredFor = 0;
        } else {
            if (creeping) {
                r.anchor = mean;
                r.anchorOrient = meanOrient;
                r.anchoredFor = 0;
            }
            r.stillFor += world.step;
            r.anchoredFor += world.step;
            someoneReady |= r.stillFor >= TIME_TO_SLEEP_MS;
        }
    }
    if (!someoneReady) return;

    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        uint32_t id = world.bodies[i]->id;
        islandParent[id] = id;
        islandStill[id] = world.bodies[i]->rest.stillFor;
    }
    // Islands join bodies whose bounds meet rather than those in contact this step: in a pile
    // contacts come and go every other step, and an island cut at such a step would sleep
    // beside an awake neighbour that wakes it again at once. Bounds are also what wakes a
    // sleeper, so no awake body ever reaches a sleeping island.
    for (uint32_t i = 0; i < world.manifoldsCount; i++) {
        const PhysicsManifoldData &m = world.manifolds[i];
        if (!m.bodyA || !m.bodyB || fixedBody(m.bodyA) || fixedBody(m.bodyB)) continue;
        if (!boundsMeet(boundsOf(m.bodyA), boundsOf(m.bodyB))) continue;
        uint32_t a = islandRoot(m.bodyA->id), b = islandRoot(m.bodyB->id);
        if (a == b) continue;
        islandParent[b] = a;
        islandStill[a] = std::min(islandStill[a], islandStill[b]);
    }
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        PhysicsBody b = world.bodies[i];
        if (b->rest.asleep || fixedBody(b)) continue;
        uint32_t root = islandRoot(b->id);
        if (islandStill[root] >= TIME_TO_SLEEP_MS) putToSleep(b, root);
    }
}

bool worldAsleep() {
    if (!world.toDelete.empty()) return false;  // what rested on them wakes at the next step
    for (uint32_t i = 0; i < world.bodiesCount; i++)
        if (!world.bodies[i]->rest.asleep && !fixedBody(world.bodies[i])) return false;
    return true;
}

}  // namespace physics

using namespace physics;

void SetPhysicsSleeping(bool enabled) {
    PhysicsWorldLock lock;
    world.sleeping = enabled;
    if (!enabled) wakeEverything();
}

bool IsPhysicsBodyAsleep(PhysicsBody body) {
    if (!body) return false;
    PhysicsWorldLock lock;
    return body->rest.asleep;
}

bool IsPhysicsWorldAsleep() {
    PhysicsWorldLock lock;
    return worldAsleep();
}
