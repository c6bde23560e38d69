/**********************************************************************************************
*   physics: 2D impulse-based rigid bodies (circles and convex polygons of up to 4 vertices)
*   in screen pixels (y down) and milliseconds, stepped at a fixed 600 Hz on its own thread.
*
*   Contacts are solved by sequential impulses accumulated over each step's iterations and
*   carried from step to step, so piles hold their weight and come to rest; resting bodies sleep.
*
*   Threads: the physics thread steps the world (and, while every body sleeps, waits for a
*   caller to let go of the world lock); the main thread creates, destroys, reads and
*   writes bodies. One world lock guards the body table, the destroy queue and every body
*   field. Every function below takes it; a caller that reads a body and writes it back (a
*   read-modify-write such as a drag pull) holds a PhysicsWorldLock across both. The lock is
*   recursive, so interface calls may be made while holding it.
*
*   Never keep a PhysicsBody across frames: look it up again with GetPhysicsBodyByID. A body
*   pointer stays readable until the next step starts, even after DestroyPhysicsBody.
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <mutex>

#include "raylib.h"

#define PHYSICS_MAX_BODIES 8192
#define PHYSICS_MAX_MANIFOLDS 8192
#define PHYSICS_MAX_VERTICES 4
#define PHYSICS_CIRCLE_VERTICES 24

enum PhysicsShapeType : int32_t { PHYSICS_CIRCLE = 0, PHYSICS_POLYGON = 1 };

struct PhysicsBodyData;
typedef PhysicsBodyData *PhysicsBody;

struct Mat2 {
    float m00, m01;
    float m10, m11;
};

struct PolygonData {
    uint32_t vertexCount;
    Vector2 positions[PHYSICS_MAX_VERTICES];
    Vector2 normals[PHYSICS_MAX_VERTICES];
};

struct PhysicsShape {
    PhysicsShapeType type;
    PhysicsBody body;
    float radius;
    Mat2 transform;
    PolygonData vertexData;
};

// How a body rests: the physics module's own bookkeeping (see the resting rule in rest.cpp).
struct PhysicsRest {
    bool asleep;          // not stepped until something wakes it
    double stillFor;      // milliseconds spent near the anchor, or creeping slowly from it
    double anchoredFor;   // milliseconds since the anchor was set
    Vector2 anchor;       // where the body was when it last moved noticeably
    float anchorOrient;
    Vector2 previous;     // position and orientation after the step before
    float previousOrient;
    uint32_t island;      // bodies that fell asleep together wake together
    Vector2 sleptPosition;  // the state it was left in; any change by a caller wakes it
    float sleptOrient;
    bool known;           // fixed bodies: seen by a step already
    uint32_t airborneSteps;  // steps in a row without standing on anything
};

struct PhysicsBodyData {
    uint32_t id;
    bool enabled;
    Vector2 position;
    Vector2 velocity;        // pixels per millisecond
    Vector2 force;           // acts on the next step only
    Vector2 heldForce;       // acts on every step until released or heldFor runs out
    double heldFor;          // milliseconds of simulated time the held force still acts
    float angularVelocity;   // radians per millisecond
    float torque;
    float orient;            // radians
    float inertia;
    float inverseInertia;
    float mass;
    float inverseMass;
    float staticFriction;
    float dynamicFriction;
    float restitution;
    bool useGravity;
    bool isGrounded;
    bool freezeOrient;
    PhysicsShape shape;
    // Contact report: written by the solver, read and cleared by the frame loop.
    int32_t contactId;
    Vector2 contactImpulse;
    Vector2 contactNormal;
    int32_t layer;
    PhysicsRest rest;
};

struct PhysicsManifoldData {
    uint32_t id;
    PhysicsBody bodyA;
    PhysicsBody bodyB;
    float penetration;
    Vector2 normal;
    Vector2 contacts[2];
    uint32_t contactsCount;
    // Which corner or face of which body made each point, so a point keeps what it learnt
    // last step (its impulse) only while the same features touch.
    uint32_t features[2];
    float restitution;
    float dynamicFriction;
    float staticFriction;
};
typedef PhysicsManifoldData *PhysicsManifold;

// Holds the world lock for its lifetime (the physics thread cannot be mid-step meanwhile).
// Letting go tells a physics thread that waits for news, all bodies asleep, to look again:
// whatever the holder changed is seen at the next step.
class PhysicsWorldLock {
public:
    PhysicsWorldLock();
    PhysicsWorldLock(PhysicsWorldLock &&other) noexcept;
    PhysicsWorldLock(const PhysicsWorldLock &) = delete;
    PhysicsWorldLock &operator=(const PhysicsWorldLock &) = delete;
    PhysicsWorldLock &operator=(PhysicsWorldLock &&) = delete;
    ~PhysicsWorldLock();

private:
    std::unique_lock<std::recursive_mutex> held;
};
PhysicsWorldLock LockPhysicsWorld();

void InitPhysics();
bool IsPhysicsEnabled();
void SetPhysicsGravity(float x, float y);
void SetPhysicsTimeStep(double milliseconds);

// Each returns null when all PHYSICS_MAX_BODIES ids are in use (and the polygon for sides outside 1..4).
PhysicsBody CreatePhysicsBodyCircle(Vector2 position, float radius, float density);
PhysicsBody CreatePhysicsBodyRectangle(Vector2 position, float width, float height, float density);
PhysicsBody CreatePhysicsBodyPolygon(Vector2 position, float radius, int sides, float density);

void PhysicsAddForce(PhysicsBody body, Vector2 force);
void PhysicsAddTorque(PhysicsBody body, float amount);
// A force that acts on every step from now on, replacing the one held before, until held
// again, released (a zero force), or `milliseconds` of simulated time have run: a pull that the
// frame loop renews every frame (a drag) then pushes on all the steps between two frames, and
// a frame loop that stalls stops pushing instead of pushing for ever.
void PhysicsHoldForce(PhysicsBody body, Vector2 force, double milliseconds);
// The length of one fixed step, in milliseconds.
double GetPhysicsTimeStep();
void SetPhysicsBodyRotation(PhysicsBody body, float radians);
void PhysicsShatter(PhysicsBody body, Vector2 position, float force);

int GetPhysicsBodiesCount();
PhysicsBody GetPhysicsBody(int index);
PhysicsBody GetPhysicsBodyByID(int id);
int GetPhysicsShapeType(int index);
int GetPhysicsShapeVerticesCount(int index);
Vector2 GetPhysicsShapeVertex(PhysicsBody body, int vertex);

void DestroyPhysicsBody(PhysicsBody body);
void ClosePhysics();

// Runs the fixed steps that the monotonic clock owes. Called by the physics thread; tests
// and benchmarks that run no thread may call PhysicsStepOnce instead.
void RunPhysicsStep();
void PhysicsStepOnce();

// Inspection, for tests and benchmarks: the manifolds of the last step.
int GetPhysicsManifoldsCount();
PhysicsManifold GetPhysicsManifold(int index);
// Tests only: test every pair that the layers allow instead of only those whose bounds meet.
void SetPhysicsBroadPhase(bool enabled);
// Whether the body rests asleep. Bodies that barely moved for a while are put to sleep with
// everything they touch and cost nothing per step; one wakes, with everything that fell asleep
// with it, when a caller gives it a velocity, force or torque, moves or turns it, when an awake
// body reaches it, or when a body or fixed wall near it is removed, added or moved.
bool IsPhysicsBodyAsleep(PhysicsBody body);
// Whether every movable body sleeps (or there is none): until a caller changes something, the
// steps to come move nothing, and a frame loop may wait for other news before drawing again.
bool IsPhysicsWorldAsleep();
// Called on the physics thread, outside the world lock, when a step finds a body awake after
// every body slept: a caller's change woke it. A frame loop that waits for news while the world
// sleeps learns of it here (the listener must only signal, as from a signal handler).
void SetPhysicsWakeListener(void (*listener)());
// Tests and benchmarks: switch resting off (every body stays awake) or on again.
void SetPhysicsSleeping(bool enabled);
