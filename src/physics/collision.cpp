// Collision: the broad phase (sort and sweep along x), pair building, and the narrow phase for
// circles and convex polygons.
#include "physics/collision.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "physics/rest.h"
#include "physics/shapes.h"
#include "physics/vec2.h"
#include "physics/world.h"

namespace physics {

namespace {

// Feature keys: which kind of pair made a point, and which face, corner or clipping side. Two
// points with the same key in two steps are the same touch.
constexpr uint32_t POLYGONS = 1u << 28, CIRCLE_POLYGON = 2u << 28, CIRCLES = 3u << 28;
constexpr uint32_t FLIPPED = 1u << 27;
constexpr uint32_t INCIDENT_CORNER = 0x10, SIDE_CLIP = 0x20;
constexpr uint32_t INSIDE = 0x100, AT_CORNER = 0x200, AT_FACE = 0x300;

PhysicsManifold addManifold(PhysicsBody a, PhysicsBody b) {
    if (world.manifoldsCount == world.manifolds.size()) world.manifolds.emplace_back();
    PhysicsManifoldData &m = world.manifolds[world.manifoldsCount];
    m = PhysicsManifoldData{};
    m.id = world.manifoldsCount + 1;
    m.bodyA = a;
    m.bodyB = b;
    world.manifoldsCount++;
    return &m;
}

void circleToPolygon(PhysicsManifold manifold, PhysicsBody circle, PhysicsBody polygon) {
    manifold->contactsCount = 0;
    const PhysicsShape &P = polygon->shape;
    const PolygonData &data = P.vertexData;
    Vector2 c = mul(transpose(P.transform), sub(circle->position, polygon->position));
    float radius = circle->shape.radius;

    float separation = MINUS_INF;
    uint32_t face = 0;
    for (uint32_t i = 0; i < data.vertexCount; i++) {
        float s = dot(data.normals[i], sub(c, data.positions[i]));
        if (s > radius) return;
        if (s > separation) {
            separation = s;
            face = i;
        }
    }
    const uint32_t next = face + 1 < data.vertexCount ? face + 1 : 0;
    Vector2 e1 = data.positions[face];
    Vector2 e2 = data.positions[next];

    if (separation < EPSILON) {  // centre inside the polygon
        manifold->contactsCount = 1;
        Vector2 n = mul(P.transform, data.normals[face]);
        manifold->normal = {-n.x, -n.y};
        manifold->contacts[0] = add(circle->position, scale(manifold->normal, radius));
        manifold->features[0] = CIRCLE_POLYGON | INSIDE | face;
        manifold->penetration = radius;
        return;
    }

    float dot1 = dot(sub(c, e1), sub(e2, e1));
    float dot2 = dot(sub(c, e2), sub(e1, e2));
    manifold->penetration = radius - separation;

    if (dot1 <= 0 || dot2 <= 0) {  // nearest a vertex
        Vector2 corner = dot1 <= 0 ? e1 : e2;
        if (lenSqr(sub(c, corner)) > radius * radius) return;
        manifold->contactsCount = 1;
        manifold->normal = normalise(mul(P.transform, sub(corner, c)));
        manifold->contacts[0] = add(mul(P.transform, corner), polygon->position);
        manifold->features[0] = CIRCLE_POLYGON | AT_CORNER | (dot1 <= 0 ? face : next);
    } else {  // nearest the face
        if (dot(sub(c, e1), data.normals[face]) > radius) return;
        Vector2 n = mul(P.transform, data.normals[face]);
        manifold->normal = {-n.x, -n.y};
        manifold->contacts[0] = add(circle->position, scale(manifold->normal, radius));
        manifold->features[0] = CIRCLE_POLYGON | AT_FACE | face;
        manifold->contactsCount = 1;
    }
}

// The face of S along which S and T overlap least (the largest, least negative distance).
// Worked in T's model space, where S's faces and vertices are S's turned by the rotation from
// S to T and moved by where S lies from T: both are found once, not for every face.
float axisLeastPenetration(uint32_t *faceIndex, const PhysicsShape &S, const PhysicsShape &T) {
    float best = MINUS_INF;
    uint32_t bestIndex = 0;
    const PolygonData &ds = S.vertexData;
    const PolygonData &dt = T.vertexData;
    const Mat2 toT = transpose(T.transform);
    const Mat2 sToT = mul(toT, S.transform);
    const Vector2 offset = mul(toT, sub(S.body->position, T.body->position));
    for (uint32_t i = 0; i < ds.vertexCount; i++) {
        Vector2 n = mul(sToT, ds.normals[i]);
        // Support point of T along -n.
        Vector2 support = {0, 0};
        float bestProjection = MINUS_INF;
        for (uint32_t k = 0; k < dt.vertexCount; k++) {
            float projection = dot(dt.positions[k], {-n.x, -n.y});
            if (projection > bestProjection) {
                bestProjection = projection;
                support = dt.positions[k];
            }
        }
        Vector2 vertex = add(mul(sToT, ds.positions[i]), offset);
        float distance = dot(n, sub(support, vertex));
        if (distance > best) {
            best = distance;
            bestIndex = i;
        }
    }
    *faceIndex = bestIndex;
    return best;
}

// The face of I most against R's face k, in world space, with the corners it starts from.
void findIncidentFace(Vector2 face[2], uint32_t corners[2], const PhysicsShape &R, const PhysicsShape &I, uint32_t k) {
    const PolygonData &di = I.vertexData;
    Vector2 n = mul(transpose(I.transform), mul(R.transform, R.vertexData.normals[k]));
    uint32_t chosen = 0;
    float smallest = PLUS_INF;
    for (uint32_t i = 0; i < di.vertexCount; i++) {
        float d = dot(n, di.normals[i]);
        if (d < smallest) {
            smallest = d;
            chosen = i;
        }
    }
    corners[0] = chosen;
    corners[1] = chosen + 1 < di.vertexCount ? chosen + 1 : 0;
    face[0] = add(mul(I.transform, di.positions[corners[0]]), I.body->position);
    face[1] = add(mul(I.transform, di.positions[corners[1]]), I.body->position);
}

// Keeps what of the segment lies on the inner side of a plane; a point cut there takes the
// plane's feature.
int clip(Vector2 normal, float offset, Vector2 face[2], uint32_t features[2], uint32_t planeFeature) {
    int kept = 0;
    Vector2 out[2] = {face[0], face[1]};
    uint32_t outFeatures[2] = {features[0], features[1]};
    float dA = dot(normal, face[0]) - offset;
    float dB = dot(normal, face[1]) - offset;
    if (dA <= 0) {
        out[kept] = face[0];
        outFeatures[kept++] = features[0];
    }
    if (dB <= 0) {
        out[kept] = face[1];
        outFeatures[kept++] = features[1];
    }
    if (dA * dB < 0) {
        float alpha = dA / (dA - dB);
        out[kept] = add(face[0], scale(sub(face[1], face[0]), alpha));
        outFeatures[kept++] = planeFeature;
    }
    face[0] = out[0];
    face[1] = out[1];
    features[0] = outFeatures[0];
    features[1] = outFeatures[1];
    return kept;
}

void polygonToPolygon(PhysicsManifold manifold) {
    manifold->contactsCount = 0;
    const PhysicsShape &A = manifold->bodyA->shape;
    const PhysicsShape &B = manifold->bodyB->shape;

    uint32_t faceA = 0, faceB = 0;
    float penA = axisLeastPenetration(&faceA, A, B);
    if (penA >= 0) return;
    float penB = axisLeastPenetration(&faceB, B, A);
    if (penB >= 0) return;

    const PhysicsShape *ref = &A, *inc = &B;
    uint32_t refIndex = faceA;
    bool flip = false;
    if (!(penA >= penB * 0.95f + penA * 0.01f)) {
        ref = &B;
        inc = &A;
        refIndex = faceB;
        flip = true;
    }

    Vector2 incident[2];
    uint32_t corners[2];
    findIncidentFace(incident, corners, *ref, *inc, refIndex);
    const uint32_t base = POLYGONS | (flip ? FLIPPED : 0) | refIndex << 20;
    uint32_t features[2] = {base | INCIDENT_CORNER | corners[0], base | INCIDENT_CORNER | corners[1]};

    const PolygonData &rd = ref->vertexData;
    Vector2 r1 = add(mul(ref->transform, rd.positions[refIndex]), ref->body->position);
    Vector2 r2 = add(mul(ref->transform, rd.positions[refIndex + 1 < rd.vertexCount ? refIndex + 1 : 0]),
                     ref->body->position);
    Vector2 sidePlaneNormal = normalise(sub(r2, r1));
    Vector2 refFaceNormal = {sidePlaneNormal.y, -sidePlaneNormal.x};
    float refC = dot(refFaceNormal, r1);
    float negSide = -dot(sidePlaneNormal, r1);
    float posSide = dot(sidePlaneNormal, r2);

    if (clip({-sidePlaneNormal.x, -sidePlaneNormal.y}, negSide, incident, features, base | SIDE_CLIP | 0) < 2) return;
    if (clip(sidePlaneNormal, posSide, incident, features, base | SIDE_CLIP | 1) < 2) return;

    manifold->normal = flip ? Vector2{-refFaceNormal.x, -refFaceNormal.y} : refFaceNormal;

    uint32_t count = 0;
    float separation = dot(refFaceNormal, incident[0]) - refC;
    if (separation <= 0) {
        manifold->contacts[count] = incident[0];
        manifold->features[count] = features[0];
        manifold->penetration = -separation;
        count++;
    } else {
        manifold->penetration = 0;
    }
    separation = dot(refFaceNormal, incident[1]) - refC;
    if (separation <= 0) {
        manifold->contacts[count] = incident[1];
        manifold->features[count] = features[1];
        manifold->penetration += -separation;
        count++;
        manifold->penetration /= (float)count;
    }
    manifold->contactsCount = count;
}

void circleToCircle(PhysicsManifold m) {
    PhysicsBody A = m->bodyA, B = m->bodyB;
    Vector2 d = sub(B->position, A->position);
    float r = A->shape.radius + B->shape.radius;
    float distSqr = lenSqr(d);
    if (distSqr >= r * r) {
        m->contactsCount = 0;
        return;
    }
    float dist = sqrtf(distSqr);
    m->contactsCount = 1;
    m->features[0] = CIRCLES;
    if (dist == 0) {
        m->penetration = A->shape.radius;
        m->normal = {1, 0};
        m->contacts[0] = A->position;
    } else {
        m->penetration = r - dist;
        m->normal = {d.x / dist, d.y / dist};
        m->contacts[0] = add(A->position, scale(m->normal, A->shape.radius));
    }
}

// Tests one pair exactly as the all-pairs loop would (i before j in table order).
void buildPair(PhysicsBody A, PhysicsBody B) {
    if (!layersMeet(A->layer, B->layer)) return;
    if (A->inverseMass == 0 && B->inverseMass == 0) return;
    if (restingPair(A, B)) return;

    PhysicsManifold m = addManifold(A, B);
    bool circleA = A->shape.type == PHYSICS_CIRCLE, circleB = B->shape.type == PHYSICS_CIRCLE;
    if (circleA && circleB) {
        circleToCircle(m);
    } else if (circleA) {
        circleToPolygon(m, A, B);
    } else if (circleB) {
        circleToPolygon(m, B, A);
        m->normal = {-m->normal.x, -m->normal.y};
    } else {
        polygonToPolygon(m);
    }
    // Whichever of the two is below supports the other. (Testing only B would ground a body
    // on a wall created before it but not on one created after it, such as the walls that
    // follow the focused window: the mascot would stand on a window in its falling pose.)
    if (!B->isGrounded) B->isGrounded = m->normal.y < 0;
    if (!A->isGrounded) A->isGrounded = m->normal.y > 0;

    if (m->contactsCount > 0) {
        PhysicsManifoldData copy = *m;  // m may move when the pool grows
        PhysicsManifold twin = addManifold(A, B);
        uint32_t id = twin->id;
        *twin = copy;
        twin->id = id;
    }
}

std::vector<Bounds> bounds;
std::vector<uint32_t> sweepOrder;
std::vector<uint64_t> candidatePairs;
std::vector<uint32_t> pairCount, pairFill, partners;

void buildAllPairs() {
    const uint32_t n = world.bodiesCount;
    PhysicsBody *const bodies = world.bodies;
    if (world.sleepingCount > 0)
        for (uint32_t i = 0; i < n; i++)
            for (uint32_t j = i + 1; j < n; j++)
                if (bodies[i]->rest.asleep != bodies[j]->rest.asleep && boundsMeet(boundsOf(bodies[i]), boundsOf(bodies[j])))
                    wakeReached(bodies[i], bodies[j]);
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = i + 1; j < n; j++) buildPair(bodies[i], bodies[j]);
}

// Sort and sweep along x, then the pairs in table order, so that manifolds, impulses and
// grounding come out exactly as the all-pairs loop gives them for every pair that can touch.
void buildPairsBroad() {
    const uint32_t n = world.bodiesCount;
    PhysicsBody *const bodies = world.bodies;
    giveBackSpare(candidatePairs, candidatePairs.size());
    giveBackSpare(partners, partners.size());
    bounds.resize(n);
    for (uint32_t i = 0; i < n; i++) bounds[i] = boundsOf(bodies[i]);

    // Bodies move little between steps, so last step's order is nearly sorted: an insertion
    // sort fixes it in about linear time. A changed count starts from scratch.
    auto byMinX = [](uint32_t a, uint32_t b) { return bounds[a].minX < bounds[b].minX; };
    if (sweepOrder.size() != n) {
        sweepOrder.resize(n);
        for (uint32_t i = 0; i < n; i++) sweepOrder[i] = i;
        std::sort(sweepOrder.begin(), sweepOrder.end(), byMinX);
    } else {
        for (uint32_t a = 1; a < n; a++) {
            uint32_t moving = sweepOrder[a];
            uint32_t b = a;
            for (; b > 0 && byMinX(moving, sweepOrder[b - 1]); b--) sweepOrder[b] = sweepOrder[b - 1];
            sweepOrder[b] = moving;
        }
    }

    // Candidates grouped by their first body (a counting sort), each group sorted by the second.
    pairCount.assign(n + 1, 0);
    candidatePairs.clear();
    for (uint32_t a = 0; a < n; a++) {
        uint32_t i = sweepOrder[a];
        const Bounds &bi = bounds[i];
        for (uint32_t b = a + 1; b < n; b++) {
            uint32_t j = sweepOrder[b];
            const Bounds &bj = bounds[j];
            if (bj.minX > bi.maxX) break;
            if (bj.minY > bi.maxY || bj.maxY < bi.minY) continue;
            uint32_t lo = std::min(i, j), hi = std::max(i, j);
            candidatePairs.push_back(((uint64_t)lo << 32) | hi);
            pairCount[lo + 1]++;
        }
    }
    if (world.sleepingCount > 0)
        for (uint64_t pair : candidatePairs) wakeReached(bodies[pair >> 32], bodies[pair & 0xffffffffu]);
    for (uint32_t i = 0; i < n; i++) pairCount[i + 1] += pairCount[i];
    partners.resize(candidatePairs.size());
    pairFill.assign(pairCount.begin(), pairCount.end() - 1);
    for (uint64_t pair : candidatePairs) partners[pairFill[pair >> 32]++] = (uint32_t)(pair & 0xffffffffu);
    for (uint32_t i = 0; i < n; i++) {
        auto first = partners.begin() + pairCount[i], last = partners.begin() + pairCount[i + 1];
        std::sort(first, last);
        for (auto it = first; it != last; ++it) buildPair(bodies[i], bodies[*it]);
    }
}

}  // namespace

void buildPairs() {
    if (world.broadPhase) buildPairsBroad();
    else buildAllPairs();
}

}  // namespace physics
