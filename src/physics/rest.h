// Sleeping and islands: still bodies sleep in islands and cost nothing per step; whatever a
// caller or an awake body does to a sleeper wakes its island before the step that needs it.
#pragma once

#include "physics/physics.h"

namespace physics {

// Before a step: sleepers a caller touched, and bodies destroyed or fixed bodies that appeared
// or moved, wake what they concern. Returns whether any movable body is awake (else the step has no work).
bool checkSleepers();
// Pairs about to be built: a sleeper whose bounds an awake movable body reaches wakes, with
// its island, before anything is solved, so it takes part in this very step.
void wakeReached(PhysicsBody A, PhysicsBody B);
// A pair that needs no solving: a sleeper with another sleeper or with a fixed body.
bool restingPair(PhysicsBody A, PhysicsBody B);
// After a step: islands whose every body has been still long enough fall asleep.
void restStillBodies();

// A caller pushes it: a force for the next step, a held one, or a torque.
bool pushedByCaller(PhysicsBody b);
void wakeAround(PhysicsBody body);
void wakeEverything();
// Whether no movable body is awake.
bool worldAsleep();

}  // namespace physics
