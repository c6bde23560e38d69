// The contact solver: sequential impulses accumulated over a step's iterations, each point
// warm-started from the impulse it ended the last step with while the same features touch.
#pragma once

namespace physics {

// Solves the velocities of this step's manifolds (world.manifolds), mixes their materials,
// and adds to every pushed body's contact report.
void solveContacts();
// Lets go of what is remembered between steps (the world is being emptied).
void forgetContacts();

}  // namespace physics
