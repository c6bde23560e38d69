// The world and its bodies: the table and its ids, the lock, the settings, destruction, and
// the accessors of the public face.
#include "physics/world.h"

#include <cmath>

#include "physics/vec2.h"

namespace physics {

World world;

PhysicsWorldLock outsideLock() { return PhysicsWorldLock(); }

void pokeWorld() {
    {
        std::lock_guard<std::mutex> guard(world.pokeMutex);
        world.poked = true;
    }
    world.pokeSignal.notify_one();
}

namespace {

int smallestFreeId() {
    for (int id = 0; id < PHYSICS_MAX_BODIES; id++)
        if (!world.idTable[id]) return id;
    return -1;
}

}  // namespace

PhysicsBody newBody(Vector2 position) {
    int id = smallestFreeId();
    if (id < 0) return nullptr;
    PhysicsBody b = new PhysicsBodyData();
    b->id = (uint32_t)id;
    b->enabled = true;
    b->position = position;
    b->velocity = {0, 0};
    b->force = {0, 0};
    b->heldForce = {0, 0};
    b->heldFor = 0;
    b->angularVelocity = 0;
    b->torque = 0;
    b->orient = 0;
    b->shape.body = b;
    b->shape.transform = {1, -0.0f, 0, 1};
    b->staticFriction = 0.4f;
    b->dynamicFriction = 0.2f;
    b->restitution = 0;
    b->useGravity = true;
    b->isGrounded = false;
    b->freezeOrient = false;
    b->contactId = -1;
    b->contactImpulse = {0, 0};
    b->contactNormal = {0, 0};
    b->layer = 0;
    b->rest = PhysicsRest{};
    b->rest.anchor = b->rest.previous = position;
    world.bodies[world.bodiesCount++] = b;
    world.idTable[id] = b;
    world.generation[id]++;
    return b;
}

// Matches the record itself, never its id: a stale pointer to a destroyed body must not take
// away the new body that reused the id. (The pointer is only compared, never read.)
void destroyBodyLocked(PhysicsBody body) {
    if (!body) return;
    for (uint32_t i = 0; i < world.bodiesCount; i++) {
        if (world.bodies[i] != body) continue;
        PhysicsBody gone = world.bodies[i];
        // What rested on it wakes at the next step, which still finds it here; it no longer
        // counts among the sleepers.
        if (gone->rest.asleep) world.sleepingCount--;
        world.toDelete.push_back(gone);
        for (uint32_t k = i; k + 1 < world.bodiesCount; k++) world.bodies[k] = world.bodies[k + 1];
        world.bodiesCount--;
        world.bodies[world.bodiesCount] = nullptr;
        if (world.idTable[gone->id] == gone) world.idTable[gone->id] = nullptr;
        return;
    }
}

void releaseQueuedBodies() {
    for (PhysicsBody b : world.toDelete) delete b;
    world.toDelete.clear();
}

}  // namespace physics

using namespace physics;

// Callers from outside the thread waiting for the world lock count themselves in, so the
// thread lets them in between two steps.
PhysicsWorldLock::PhysicsWorldLock() {
    world.outsideWaiting.fetch_add(1);
    held = std::unique_lock<std::recursive_mutex>(world.mutex);
    world.outsideWaiting.fetch_sub(1);
}

PhysicsWorldLock::PhysicsWorldLock(PhysicsWorldLock &&other) noexcept : held(std::move(other.held)) {}

PhysicsWorldLock::~PhysicsWorldLock() {
    if (!held.owns_lock()) return;
    held.unlock();
    pokeWorld();
}

PhysicsWorldLock LockPhysicsWorld() { return PhysicsWorldLock(); }

void SetPhysicsGravity(float x, float y) {
    PhysicsWorldLock lock;
    world.gravity = {x, y};
}

void SetPhysicsTimeStep(double milliseconds) {
    // A step that does not advance time would be owed for ever: the thread would spin and
    // never look at its stop flag again.
    if (!(milliseconds > 0) || !std::isfinite(milliseconds)) return;
    PhysicsWorldLock lock;
    world.step = milliseconds;
}

double GetPhysicsTimeStep() {
    PhysicsWorldLock lock;
    return world.step;
}

void PhysicsAddForce(PhysicsBody body, Vector2 force) {
    if (!body) return;
    PhysicsWorldLock lock;
    body->force = add(body->force, force);
}

void PhysicsHoldForce(PhysicsBody body, Vector2 force, double milliseconds) {
    if (!body) return;
    PhysicsWorldLock lock;
    const bool held = (force.x != 0 || force.y != 0) && milliseconds > 0;
    body->heldForce = held ? force : Vector2{0, 0};
    body->heldFor = held ? milliseconds : 0;
}

void PhysicsAddTorque(PhysicsBody body, float amount) {
    if (!body) return;
    PhysicsWorldLock lock;
    body->torque += amount;
}

void SetPhysicsBodyRotation(PhysicsBody body, float radians) {
    if (!body) return;
    PhysicsWorldLock lock;
    body->orient = radians;
    if (body->shape.type == PHYSICS_POLYGON) body->shape.transform = rotation(radians);
}

int GetPhysicsBodiesCount() {
    PhysicsWorldLock lock;
    return (int)world.bodiesCount;
}

PhysicsBody GetPhysicsBody(int index) {
    PhysicsWorldLock lock;
    return world.bodies[index];
}

PhysicsBody GetPhysicsBodyByID(int id) {
    if (id < 0 || id >= PHYSICS_MAX_BODIES) return nullptr;
    PhysicsWorldLock lock;
    return world.idTable[id];
}

int GetPhysicsShapeType(int index) {
    PhysicsWorldLock lock;
    if (index < 0 || (uint32_t)index >= world.bodiesCount || !world.bodies[index]) return -1;
    return world.bodies[index]->shape.type;
}

int GetPhysicsShapeVerticesCount(int index) {
    PhysicsWorldLock lock;
    if (index < 0 || (uint32_t)index >= world.bodiesCount || !world.bodies[index]) return 0;
    const PhysicsShape &s = world.bodies[index]->shape;
    return s.type == PHYSICS_CIRCLE ? PHYSICS_CIRCLE_VERTICES : (int)s.vertexData.vertexCount;
}

Vector2 GetPhysicsShapeVertex(PhysicsBody body, int vertex) {
    if (!body) return {0, 0};
    PhysicsWorldLock lock;
    const PhysicsShape &s = body->shape;
    if (s.type == PHYSICS_CIRCLE) {
        float a = 360.0f / PHYSICS_CIRCLE_VERTICES * (float)vertex * 0.017453292519943295f;
        return {body->position.x + cosf(a) * s.radius, body->position.y + sinf(a) * s.radius};
    }
    return add(body->position, mul(s.transform, s.vertexData.positions[vertex]));
}

void DestroyPhysicsBody(PhysicsBody body) {
    if (!body) return;
    PhysicsWorldLock lock;
    destroyBodyLocked(body);
}

int GetPhysicsManifoldsCount() {
    PhysicsWorldLock lock;
    return (int)world.manifoldsCount;
}

PhysicsManifold GetPhysicsManifold(int index) {
    PhysicsWorldLock lock;
    if (index < 0 || (uint32_t)index >= world.manifoldsCount) return nullptr;
    return &world.manifolds[index];
}

void SetPhysicsBroadPhase(bool enabled) {
    PhysicsWorldLock lock;
    world.broadPhase = enabled;
}
