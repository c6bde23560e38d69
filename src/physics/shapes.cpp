// Shapes and mass: the three body makers, polygon mass properties, bounds, and shatter.
#include "physics/shapes.h"

#include <algorithm>
#include <cmath>

#include "physics/vec2.h"
#include "physics/world.h"

namespace physics {

namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;

// Polygon rule: mass and inertia from the vertices as given, then the centroid becomes the
// model-space origin.
void applyPolygonMass(PhysicsBody b, float density) {
    PolygonData &p = b->shape.vertexData;
    MassSums m = polygonSums(p);
    for (uint32_t i = 0; i < p.vertexCount; i++) p.positions[i] = sub(p.positions[i], m.centre);
    setMass(b, density * m.area, density * m.inertia);
}

// A new polygon body of that many vertices, all at its origin for the caller to place.
PhysicsBody newPolygonBody(Vector2 position, uint32_t vertices) {
    PhysicsBody b = newBody(position);
    if (!b) return nullptr;
    b->shape.type = PHYSICS_POLYGON;
    b->shape.radius = 0;
    b->shape.vertexData = PolygonData{};
    b->shape.vertexData.vertexCount = vertices;
    return b;
}

}  // namespace

// Each edge runs from vertex i to the next, wrapping to 0, and its normal is the edge turned a
// quarter and normalised; for the rectangle's first edge, (0,10) becomes (10,0), then (1,0), which
// points away from that shape's centre.
void computeFaceNormals(PolygonData &p) {
    for (uint32_t i = 0; i < p.vertexCount; i++) {
        uint32_t next = i + 1 < p.vertexCount ? i + 1 : 0;
        Vector2 face = sub(p.positions[next], p.positions[i]);
        p.normals[i] = normalise({face.y, -face.x});
    }
}

// Each edge forms a triangle with the model origin, and its signed area D/2 is added up. The
// origin corner adds nothing, so the centroid term is the two vertices over 3. For a 20 by 10
// rectangle about the origin, each of the four D values is 100, which gives an area of 200.
MassSums polygonSums(const PolygonData &p) {
    MassSums m;
    for (uint32_t i = 0; i < p.vertexCount; i++) {
        Vector2 p1 = p.positions[i];
        Vector2 p2 = p.positions[i + 1 < p.vertexCount ? i + 1 : 0];
        float D = p1.x * p2.y - p1.y * p2.x;
        float triangleArea = D / 2;
        m.area += triangleArea;
        m.centre.x += triangleArea * (p1.x + p2.x) / 3;
        m.centre.y += triangleArea * (p1.y + p2.y) / 3;
        float intx2 = p1.x * p1.x + p2.x * p1.x + p2.x * p2.x;
        float inty2 = p1.y * p1.y + p2.y * p1.y + p2.y * p2.y;
        m.inertia += (D / 12) * (intx2 + inty2);
    }
    // A zero total area leaves the centre as the unscaled sum.
    if (m.area != 0) m.centre = scale(m.centre, 1.0f / m.area);
    return m;
}

void setMass(PhysicsBody b, float mass, float inertia) {
    b->mass = mass;
    // A zero mass or inertia gives a zero inverse instead of a division by zero.
    b->inverseMass = mass != 0 ? 1.0f / mass : 0;
    b->inertia = inertia;
    b->inverseInertia = inertia != 0 ? 1.0f / inertia : 0;
}

Bounds boundsOf(PhysicsBody b) {
    // For a circle of radius 10 at (100,50), the box is (89,39) to (111,61).
    const float margin = 1.0f;
    if (b->shape.type == PHYSICS_CIRCLE) {
        float r = b->shape.radius + margin;
        return {b->position.x - r, b->position.y - r, b->position.x + r, b->position.y + r};
    }
    // The box starts inverted, so the first vertex sets every side.
    Bounds box = {PLUS_INF, PLUS_INF, MINUS_INF, MINUS_INF};
    const PolygonData &p = b->shape.vertexData;
    for (uint32_t i = 0; i < p.vertexCount; i++) {
        // Vertices are stored unrotated about the body's origin; the transform rotates them and
        // the position places them in the world.
        Vector2 v = add(b->position, mul(b->shape.transform, p.positions[i]));
        box.minX = std::min(box.minX, v.x);
        box.minY = std::min(box.minY, v.y);
        box.maxX = std::max(box.maxX, v.x);
        box.maxY = std::max(box.maxY, v.y);
    }
    // A polygon with no vertices shrinks to its position before the margin is added.
    if (p.vertexCount == 0) box = {b->position.x, b->position.y, b->position.x, b->position.y};
    return {box.minX - margin, box.minY - margin, box.maxX + margin, box.maxY + margin};
}

}  // namespace physics

using namespace physics;

PhysicsBody CreatePhysicsBodyCircle(Vector2 position, float radius, float density) {
    PhysicsWorldLock lock;
    PhysicsBody b = newBody(position);
    if (!b) return nullptr;
    b->shape.type = PHYSICS_CIRCLE;
    b->shape.radius = radius;
    b->shape.vertexData = PolygonData{};
    // Mass is area times density and inertia is mass times r squared. A radius of 10 and a density
    // of 1 give about 314.16 and 31416.
    float mass = (float)(3.141592653589793 * radius * radius * density);
    setMass(b, mass, mass * radius * radius);
    return b;
}

PhysicsBody CreatePhysicsBodyRectangle(Vector2 position, float width, float height, float density) {
    PhysicsWorldLock lock;
    PhysicsBody b = newPolygonBody(position, 4);
    if (!b) return nullptr;
    PolygonData &p = b->shape.vertexData;
    float x = position.x, y = position.y, hw = width / 2, hh = height / 2;
    // Built in world coordinates, so the inertia sum is taken about the screen origin.
    p.positions[0] = {x + hw, y - hh};
    p.positions[1] = {x + hw, y + hh};
    p.positions[2] = {x - hw, y + hh};
    p.positions[3] = {x - hw, y - hh};
    computeFaceNormals(p);
    // Moving the vertices to the centroid, here (x,y), leaves them at plus or minus hw and hh
    // about the body.
    applyPolygonMass(b, density);
    return b;
}

PhysicsBody CreatePhysicsBodyPolygon(Vector2 position, float radius, int sides, float density) {
    // The vertex arrays hold four entries; anything else is refused rather than overrun.
    if (sides < 1 || sides > PHYSICS_MAX_VERTICES) return nullptr;
    PhysicsWorldLock lock;
    PhysicsBody b = newPolygonBody(position, (uint32_t)sides);
    if (!b) return nullptr;
    PolygonData &p = b->shape.vertexData;
    for (int i = 0; i < sides; i++) {
        // The angles are even steps of 360/sides degrees, so four sides give 0, 90, 180 and 270.
        double theta = 360.0 / sides * i * DEGREES_TO_RADIANS;
        p.positions[i] = {(float)(cos(theta) * radius), (float)(sin(theta) * radius)};
    }
    computeFaceNormals(p);
    applyPolygonMass(b, density);
    return b;
}

// Splits a polygon into a triangle per edge, meeting where it was hit, each pushed away from
// the old centre.
void PhysicsShatter(PhysicsBody body, Vector2 position, float force) {
    if (!body) return;
    PhysicsWorldLock lock;
    if (body->shape.type != PHYSICS_POLYGON) return;
    // The shape and position are copied before the body is destroyed below, because the pieces are
    // built from these copies.
    const PolygonData vertexData = body->shape.vertexData;
    const Mat2 transform = body->shape.transform;
    const Vector2 P = body->position;
    const uint32_t n = vertexData.vertexCount;

    // The hit point is tested with barycentric weights against each triangle of centre, vertex i
    // and vertex i+1. Only a point strictly inside one of them shatters the body; a point on a
    // boundary or outside leaves the body unchanged.
    bool inside = false;
    for (uint32_t i = 0; i < n && !inside; i++) {
        Vector2 K = P;
        Vector2 L = add(P, mul(transform, vertexData.positions[i]));
        Vector2 M = add(P, mul(transform, vertexData.positions[i + 1 < n ? i + 1 : 0]));
        float d = (L.y - M.y) * (K.x - M.x) + (M.x - L.x) * (K.y - M.y);
        float alpha = ((L.y - M.y) * (position.x - M.x) + (M.x - L.x) * (position.y - M.y)) / d;
        float beta = ((M.y - K.y) * (position.x - M.x) + (K.x - M.x) * (position.y - M.y)) / d;
        float gamma = 1.0f - alpha - beta;
        inside = alpha > 0 && beta > 0 && gamma > 0;
    }
    if (!inside) return;

    destroyBodyLocked(body);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t next = i + 1 < n ? i + 1 : 0;
        Vector2 v0 = vertexData.positions[i], v1 = vertexData.positions[next];
        // The centroid of the triangle (origin, v0, v1), placed in world space.
        Vector2 centre = add(P, scale(add(v0, v1), 1.0f / 3.0f));
        Vector2 offset = sub(centre, P);
        // The radius and density passed here are replaced below. Only the new body at centre is
        // kept.
        PhysicsBody piece = CreatePhysicsBodyPolygon(centre, 10, 3, 10);
        if (!piece) return;  // the table is full: the remaining pieces cannot exist
        PolygonData &p = piece->shape.vertexData;
        p = PolygonData{};
        p.vertexCount = 3;
        // Vertices are taken relative to the piece's own origin and shrunk to 95%, which leaves a
        // gap between neighbouring pieces.
        p.positions[0] = scale(sub(v0, offset), 0.95f);
        p.positions[1] = scale(sub(v1, offset), 0.95f);
        p.positions[2] = scale(sub(position, centre), 0.95f);
        computeFaceNormals(p);
        // The piece keeps the rotation of the shattered body.
        piece->shape.transform = transform;
        MassSums m = polygonSums(p);
        // Mass is the bare area, with no density factor. The inertia is about the piece's origin,
        // which is not moved to its centroid.
        setMass(piece, m.area, m.inertia);
        // The push points from the piece's origin to the midpoint of its outer edge and acts on
        // the next step.
        Vector2 mid = add(p.positions[0], scale(sub(p.positions[1], p.positions[0]), 0.5f));
        Vector2 direction = normalise(mid);
        PhysicsAddForce(piece, scale(direction, force));
    }
}
