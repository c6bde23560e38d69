// The contact solver.
//
// Each point's normal impulse is accumulated over the iterations and the total kept at or above
// zero, so an iteration may take back what an earlier one gave too much of, but a contact never
// pulls. Friction is bounded by that accumulated normal impulse: within the static bound it
// holds, beyond it it slides with the dynamic one. A bounce is a velocity target taken from the
// velocities before any impulse of the step. And a point starts each step with the impulses it
// ended the last one with (matched by the features that made it), so a pile carries its weight
// from one step to the next instead of finding it anew in five iterations every step.
//
// The iterations work on copies packed apart from the large body records: the few fields they
// read and write of every body, and of every touching pair what never changes during them.
#include "physics/solver.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "physics/vec2.h"
#include "physics/world.h"

namespace physics {

namespace {

constexpr int ITERATIONS = 5;
constexpr float LOWEST_BOUNCE = 1.0f;  // pixels

struct SolverBody {
    Vector2 velocity;
    float angularVelocity;
    float inverseMass;     // zero for a body that takes no impulses
    float inverseInertia;  // zero for one that does not turn either
};

struct SolverPoint {
    uint32_t feature;
    Vector2 rA, rB;
    float normalMass, tangentMass;  // 1 / the effective mass along the normal and the tangent
    float normalImpulse, tangentImpulse;  // accumulated over the step (and the last one)
    float target;                         // the separating speed a bounce asks for
};

struct SolverPair {
    uint32_t a, b;  // slots of bodyA and bodyB, as in world.bodies
    uint32_t idA, idB, generationA, generationB;
    uint32_t count;
    bool heavy;  // both too heavy for impulses
    Vector2 normal;
    float staticFriction, dynamicFriction;
    SolverPoint points[2];
    double k11, k12, k22;  // how an impulse at each point changes the speed at each, along the normal
    uint32_t pushedAt;  // for the report: the last iteration it pushed in
};

std::vector<SolverBody> solverBodies;
std::vector<SolverPair> pairs, previous;
std::vector<uint32_t> slotOfId = std::vector<uint32_t>(PHYSICS_MAX_BODIES);
std::vector<uint64_t> previousSlots;  // last step's pairs in this step's slots (or none)
std::vector<uint32_t> reportedAt;     // per slot: when the pair now in its contact report pushed it

constexpr uint64_t GONE = ~(uint64_t)0;

void packSolverBodies() {
    const uint32_t n = world.bodiesCount;
    solverBodies.resize(n);
    reportedAt.assign(n, 0);
    for (uint32_t i = 0; i < n; i++) {
        const PhysicsBody b = world.bodies[i];
        slotOfId[b->id] = i;
        const float inverseMass = b->enabled ? b->inverseMass : 0;
        const float inverseInertia = b->enabled && !b->freezeOrient ? b->inverseInertia : 0;
        solverBodies[i] = {b->velocity, b->angularVelocity, inverseMass, inverseInertia};
    }
}

// Last step's pairs keep their order in this step's slots: bodies leave the table without
// reordering the others and join at its end, and pairs are built in slot order.
void mapPreviousPairs() {
    previousSlots.resize(previous.size());
    for (size_t i = 0; i < previous.size(); i++) {
        const SolverPair &p = previous[i];
        const bool alive = world.idTable[p.idA] && world.idTable[p.idB] &&
                           world.generation[p.idA] == p.generationA && world.generation[p.idB] == p.generationB;
        previousSlots[i] = alive ? ((uint64_t)slotOfId[p.idA] << 32 | slotOfId[p.idB]) : GONE;
    }
}

// The pair last step had between the same two bodies, if any; `cursor` walks last step's
// pairs once over the whole step.
const SolverPair *previousOf(uint32_t a, uint32_t b, size_t &cursor) {
    const uint64_t key = (uint64_t)a << 32 | b;
    while (cursor < previous.size() && (previousSlots[cursor] == GONE || previousSlots[cursor] < key)) cursor++;
    return cursor < previous.size() && previousSlots[cursor] == key ? &previous[cursor] : nullptr;
}

Vector2 relativeVelocity(const SolverBody &A, const SolverBody &B, Vector2 rA, Vector2 rB) {
    return sub(sub(add(B.velocity, cross(B.angularVelocity, rB)), A.velocity), cross(A.angularVelocity, rA));
}

inline void push(SolverBody &A, SolverBody &B, Vector2 impulse, Vector2 rA, Vector2 rB) {
    A.velocity = sub(A.velocity, scale(impulse, A.inverseMass));
    A.angularVelocity -= A.inverseInertia * cross(rA, impulse);
    B.velocity = add(B.velocity, scale(impulse, B.inverseMass));
    B.angularVelocity += B.inverseInertia * cross(rB, impulse);
}

// What the iterations need of a touching manifold, which also takes its mixed material; its
// points take the impulses they ended the last step with.
void preparePair(PhysicsManifold m, const SolverPair *before) {
    PhysicsBody A = m->bodyA, B = m->bodyB;
    SolverPair pair;
    pair.a = slotOfId[A->id];
    pair.b = slotOfId[B->id];
    pair.idA = A->id;
    pair.idB = B->id;
    pair.generationA = world.generation[A->id];
    pair.generationB = world.generation[B->id];
    pair.count = m->contactsCount;
    pair.pushedAt = 0;
    pair.heavy = fabsf(A->inverseMass + B->inverseMass) <= EPSILON;
    pair.normal = m->normal;
    m->restitution = sqrtf(A->restitution * B->restitution);
    m->staticFriction = sqrtf(A->staticFriction * B->staticFriction);
    m->dynamicFriction = sqrtf(A->dynamicFriction * B->dynamicFriction);
    pair.staticFriction = m->staticFriction;
    pair.dynamicFriction = m->dynamicFriction;

    const SolverBody &sa = solverBodies[pair.a], &sb = solverBodies[pair.b];
    const Vector2 n = m->normal, t = {-n.y, n.x};
    const float gx = (float)(world.gravity.x * world.step / 1000), gy = (float)(world.gravity.y * world.step / 1000);
    for (uint32_t i = 0; i < pair.count; i++) {
        const Vector2 rv = relativeVelocity(sa, sb, sub(m->contacts[i], A->position), sub(m->contacts[i], B->position));
        // Resting contact: only gravity moves it, so it must not bounce.
        if (lenSqr(rv) < gx * gx + gy * gy + EPSILON) m->restitution = 0;
    }
    // A bounce lower than a pixel is no bounce: a body that lands that slowly stays. (Contacts
    // are found a step late, so such a body lands a little lower than it rose, and tiny bounces
    // would go on for ever, the body never resting.)
    const float fall = sqrtf(world.gravity.x * world.gravity.x + world.gravity.y * world.gravity.y) / 1000;
    const float slowest = sqrtf(2 * fall * LOWEST_BOUNCE);
    for (uint32_t i = 0; i < pair.count; i++) {
        SolverPoint &p = pair.points[i];
        p.feature = m->features[i];
        p.rA = sub(m->contacts[i], A->position);
        p.rB = sub(m->contacts[i], B->position);
        const float rnA = cross(p.rA, n), rnB = cross(p.rB, n), rtA = cross(p.rA, t), rtB = cross(p.rB, t);
        const float kn = sa.inverseMass + sb.inverseMass + rnA * rnA * sa.inverseInertia + rnB * rnB * sb.inverseInertia;
        const float kt = sa.inverseMass + sb.inverseMass + rtA * rtA * sa.inverseInertia + rtB * rtB * sb.inverseInertia;
        p.normalMass = kn > 0 ? 1.0f / kn : 0;
        p.tangentMass = kt > 0 ? 1.0f / kt : 0;
        const float approach = dot(relativeVelocity(sa, sb, p.rA, p.rB), n);
        p.target = approach < -slowest ? -m->restitution * approach : 0;
        p.normalImpulse = p.tangentImpulse = 0;
        if (before && !pair.heavy)
            for (uint32_t k = 0; k < before->count; k++)
                if (before->points[k].feature == p.feature) {
                    p.normalImpulse = before->points[k].normalImpulse;
                    p.tangentImpulse = before->points[k].tangentImpulse;
                }
    }
    if (pair.count == 2) {
        const double rnA1 = cross(pair.points[0].rA, n), rnB1 = cross(pair.points[0].rB, n);
        const double rnA2 = cross(pair.points[1].rA, n), rnB2 = cross(pair.points[1].rB, n);
        pair.k11 = sa.inverseMass + sb.inverseMass + rnA1 * rnA1 * sa.inverseInertia + rnB1 * rnB1 * sb.inverseInertia;
        pair.k22 = sa.inverseMass + sb.inverseMass + rnA2 * rnA2 * sa.inverseInertia + rnB2 * rnB2 * sb.inverseInertia;
        pair.k12 = sa.inverseMass + sb.inverseMass + rnA1 * rnA2 * sa.inverseInertia + rnB1 * rnB2 * sb.inverseInertia;
    }
    pairs.push_back(pair);
}

// Every pair's bounce is read first, from the velocities before any impulse; only then do the
// remembered impulses go in.
void warmStart() {
    for (const SolverPair &pair : pairs) {
        SolverBody &A = solverBodies[pair.a], &B = solverBodies[pair.b];
        const Vector2 n = pair.normal, t = {-n.y, n.x};
        for (uint32_t i = 0; i < pair.count; i++) {
            const SolverPoint &p = pair.points[i];
            if (p.normalImpulse != 0 || p.tangentImpulse != 0)
                push(A, B, add(scale(n, p.normalImpulse), scale(t, p.tangentImpulse)), p.rA, p.rB);
        }
    }
}

void solveOnePoint(SolverPoint &p, Vector2 n, SolverBody &A, SolverBody &B) {
    const float approach = dot(relativeVelocity(A, B, p.rA, p.rB), n);
    const float total = std::max(p.normalImpulse + (p.target - approach) * p.normalMass, 0.0f);
    const float change = total - p.normalImpulse;
    p.normalImpulse = total;
    if (change != 0) push(A, B, scale(n, change), p.rA, p.rB);
}

// The two points of a face resting on a face, solved together: one after the other, each
// point's impulse also turns the body, and the split of the load between them drifts step
// after step into a spin (a body's turning inertia may be thousands of times its mass). Both
// totals are found at once instead: the pair of non-negative impulses that leaves each point
// at its target speed, or where that would pull, the one point that carries it all.
void solveBothPoints(SolverPair &pair, SolverBody &A, SolverBody &B) {
    if (!(pair.k11 > 0 && pair.k22 > 0)) return;  // neither body takes impulses
    SolverPoint &p1 = pair.points[0], &p2 = pair.points[1];
    const Vector2 n = pair.normal;
    const double a1 = p1.normalImpulse, a2 = p2.normalImpulse;
    // The speeds at both points if the impulses given so far were taken back, less the targets.
    const double b1 = dot(relativeVelocity(A, B, p1.rA, p1.rB), n) - p1.target - (pair.k11 * a1 + pair.k12 * a2);
    const double b2 = dot(relativeVelocity(A, B, p2.rA, p2.rB), n) - p2.target - (pair.k12 * a1 + pair.k22 * a2);
    double x1 = -1, x2 = -1;
    const double det = pair.k11 * pair.k22 - pair.k12 * pair.k12;
    if (det > 1e-9 * pair.k11 * pair.k22) {  // both press
        x1 = (-b1 * pair.k22 + b2 * pair.k12) / det;
        x2 = (-b2 * pair.k11 + b1 * pair.k12) / det;
    }
    if (!(x1 >= 0 && x2 >= 0)) {
        x1 = -b1 / pair.k11, x2 = 0;  // the first alone
        if (!(x1 >= 0 && pair.k12 * x1 + b2 >= 0)) {
            x1 = 0, x2 = -b2 / pair.k22;  // the second alone
            if (!(x2 >= 0 && pair.k12 * x2 + b1 >= 0)) {
                x1 = x2 = 0;  // neither: they part
                if (!(b1 >= 0 && b2 >= 0)) {
                    // No exact answer (rounding): one point after the other.
                    solveOnePoint(p1, n, A, B);
                    solveOnePoint(p2, n, A, B);
                    return;
                }
            }
        }
    }
    p1.normalImpulse = (float)x1;
    p2.normalImpulse = (float)x2;
    const float d1 = (float)(x1 - a1), d2 = (float)(x2 - a2);
    if (d1 != 0) push(A, B, scale(n, d1), p1.rA, p1.rB);
    if (d2 != 0) push(A, B, scale(n, d2), p2.rA, p2.rB);
}

void solvePair(SolverPair &pair, uint32_t now) {
    SolverBody &A = solverBodies[pair.a], &B = solverBodies[pair.b];
    // Two bodies too heavy for impulses stop each other, but only where they touch: a pair
    // that does not meet (which the broad phase never even builds) leaves both alone.
    if (pair.heavy) {
        A.velocity = {0, 0};
        B.velocity = {0, 0};
        return;
    }
    const Vector2 n = pair.normal, t = {-n.y, n.x};
    // Friction first, within the bound the normal impulse gives so far; the normal impulse
    // comes last, as keeping bodies apart matters most.
    for (uint32_t i = 0; i < pair.count; i++) {
        SolverPoint &p = pair.points[i];
        const float slide = dot(relativeVelocity(A, B, p.rA, p.rB), t);
        const float total = p.tangentImpulse - slide * p.tangentMass;
        const float holding = pair.staticFriction * p.normalImpulse;
        float clamped = total;
        // Beyond what static friction holds, it slides: the dynamic bound, but never more
        // than stops the sliding (a wall's dynamic friction is above its static one).
        if (fabsf(total) > holding) {
            const float sliding = pair.dynamicFriction * p.normalImpulse;
            clamped = std::min(std::max(total, -sliding), sliding);
        }
        const float change = clamped - p.tangentImpulse;
        p.tangentImpulse = clamped;
        if (change != 0) push(A, B, scale(t, change), p.rA, p.rB);
    }
    if (pair.count == 2) solveBothPoints(pair, A, B);
    else solveOnePoint(pair.points[0], n, A, B);
    float pressing = 0;
    for (uint32_t i = 0; i < pair.count; i++) pressing += pair.points[i].normalImpulse;
    if (pressing > 0) pair.pushedAt = now;
}

// The velocities the iterations left, and the contact report, back into the bodies. A body's
// report adds up the normal impulses it took and names the last pair that pushed it.
void unpackSolverBodies() {
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        world.bodies[i]->velocity = solverBodies[i].velocity;
        world.bodies[i]->angularVelocity = solverBodies[i].angularVelocity;
    }
    for (const SolverPair &p : pairs) {
        if (!p.pushedAt) continue;
        PhysicsBody A = world.bodies[p.a], B = world.bodies[p.b];
        float total = 0;
        for (uint32_t i = 0; i < p.count; i++) total += p.points[i].normalImpulse;
        const Vector2 P = scale(p.normal, total);
        if (A->enabled) {
            A->contactImpulse = add(A->contactImpulse, scale(P, -A->inverseMass));
            if (p.pushedAt > reportedAt[p.a]) {
                reportedAt[p.a] = p.pushedAt;
                A->contactId = (int32_t)B->id;
                A->contactNormal = {-p.normal.x, -p.normal.y};
            }
        }
        if (B->enabled) {
            B->contactImpulse = add(B->contactImpulse, scale(P, B->inverseMass));
            if (p.pushedAt > reportedAt[p.b]) {
                reportedAt[p.b] = p.pushedAt;
                B->contactId = (int32_t)A->id;
                B->contactNormal = p.normal;
            }
        }
    }
}

}  // namespace

void solveContacts() {
    packSolverBodies();
    mapPreviousPairs();
    size_t cursor = 0;
    for (uint32_t i = 0; i < world.manifoldsCount; i++) {
        PhysicsManifold m = &world.manifolds[i];
        if (m->contactsCount == 0 || !m->bodyA || !m->bodyB) continue;
        preparePair(m, previousOf(slotOfId[m->bodyA->id], slotOfId[m->bodyB->id], cursor));
        // Its twin follows it: the same material, solved with it.
        PhysicsManifold twin = m + 1;
        if (i + 1 < world.manifoldsCount && twin->bodyA == m->bodyA && twin->bodyB == m->bodyB && twin->contactsCount > 0) {
            twin->restitution = m->restitution;
            twin->staticFriction = m->staticFriction;
            twin->dynamicFriction = m->dynamicFriction;
            i++;
        }
    }
    warmStart();
    uint32_t now = 0;
    for (int it = 0; it < ITERATIONS; it++)
        for (SolverPair &pair : pairs) solvePair(pair, ++now);
    unpackSolverBodies();
    // What this step learnt is next step's memory; the older list is spent.
    pairs.swap(previous);
    pairs.clear();
    giveBackSpare(pairs, previous.size());
    giveBackSpare(previous, previous.size());
    giveBackSpare(previousSlots, previous.size());
}

void forgetContacts() {
    pairs.clear();
    pairs.shrink_to_fit();
    previous.clear();
    previous.shrink_to_fit();
    previousSlots.clear();
    previousSlots.shrink_to_fit();
}

}  // namespace physics
