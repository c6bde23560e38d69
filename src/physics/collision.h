// Collision: the broad phase finds the pairs whose bounds meet, the narrow phase gives each a
// manifold (normal from A to B, penetration, up to two points and the features that made
// them), and grounding is decided on the way.
#pragma once

namespace physics {

// Adds this step's manifolds to world.manifolds: every pair the layers allow, in table order (A before
// B), a touching one twice running (its twin), sleeping pairs left out.
void buildPairs();

}  // namespace physics
