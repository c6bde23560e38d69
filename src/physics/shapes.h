// Shapes and mass: polygon faces, mass and inertia, and the bounds the broad phase and the
// resting rule compare.
#pragma once

#include "physics/physics.h"

namespace physics {

void computeFaceNormals(PolygonData &p);

// Area-weighted sums over the edges. Returns area, centroid and the inertia sum of the
// vertices as given (not moved to the centroid).
struct MassSums {
    float area = 0;
    Vector2 centre = {0, 0};
    float inertia = 0;
};
MassSums polygonSums(const PolygonData &p);
void setMass(PhysicsBody b, float mass, float inertia);

// Bounds of a body, grown by a pixel so that rounding can never hide a touching pair.
struct Bounds {
    float minX, minY, maxX, maxY;
};
Bounds boundsOf(PhysicsBody b);
inline bool boundsMeet(const Bounds &a, const Bounds &b) {
    return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

}  // namespace physics
