// Plane vector and 2 x 2 matrix arithmetic the physics rooms share, inline so the hot loops
// of collision and the solver pay no call for them.
#pragma once

#include <cmath>

#include "physics/physics.h"

namespace physics {

inline Vector2 add(Vector2 a, Vector2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vector2 sub(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vector2 scale(Vector2 a, float s) { return {a.x * s, a.y * s}; }
inline Vector2 negate(Vector2 a) { return {-a.x, -a.y}; }
inline float dot(Vector2 a, Vector2 b) { return a.x * b.x + a.y * b.y; }
inline float cross(Vector2 a, Vector2 b) { return a.x * b.y - a.y * b.x; }
inline float lenSqr(Vector2 a) { return a.x * a.x + a.y * a.y; }
inline Vector2 normalise(Vector2 v) {
    const float length = sqrtf(v.x * v.x + v.y * v.y);
    if (length == 0) return v;
    const float inv = 1.0f / length;
    return {v.x * inv, v.y * inv};
}
// The velocity of a point at r from the centre of a body turning at w.
inline Vector2 cross(float w, Vector2 r) { return {-w * r.y, w * r.x}; }
inline Mat2 rotation(float radians) {
    const float c = cosf(radians), s = sinf(radians);
    return {c, -s, s, c};
}
inline Vector2 mul(Mat2 m, Vector2 v) { return {m.m00 * v.x + m.m01 * v.y, m.m10 * v.x + m.m11 * v.y}; }
inline Mat2 mul(Mat2 a, Mat2 b) {
    return {a.m00 * b.m00 + a.m01 * b.m10, a.m00 * b.m01 + a.m01 * b.m11, a.m10 * b.m00 + a.m11 * b.m10,
            a.m10 * b.m01 + a.m11 * b.m11};
}
inline Mat2 transpose(Mat2 m) { return {m.m00, m.m10, m.m01, m.m11}; }

}  // namespace physics
