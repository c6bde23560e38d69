/**********************************************************************************************
*   physics: bodies, collision detection, the fixed step and the physics thread.
*
*   [SECTION] World state      the tables, the time base, the lock
*   [SECTION] Bodies           creation, mass properties, destruction, accessors
*   [SECTION] Collision        broad phase, pair building, narrow phase (circle/polygon)
*   [SECTION] Rest             putting still bodies to sleep and waking them
*   [SECTION] Step             integration, impulses, position correction, contact report
*   [SECTION] Thread           time accounting and the physics thread
*   [SECTION] Shatter
*
*   Threads: the physics thread runs RunPhysicsStep and everything it calls; every other
*   function here is called by the main thread. worldMutex guards all world state below
*   except the thread flags (atomic). The thread holds it for one whole step at a time, never
*   across its sleep, so the main thread always sees bodies between two steps.
*
*   Units: pixels, milliseconds, pixels per millisecond, radians; y grows downwards.
**********************************************************************************************/
#include "physics/physics.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <vector>

// [SECTION] World state ------------------------------------------------------------------------

namespace {

constexpr float PHYSICS_EPSILON = 0.000001f;
constexpr float MINUS_INF = -3.4028235e38f;
constexpr float PLUS_INF = 3.4028235e38f;
constexpr int ITERATIONS = 5;
constexpr float PENETRATION_ALLOWANCE = 0.05f;
constexpr float PENETRATION_CORRECTION = 0.4f;
constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
// The thread runs owed steps in batches so that it wakes at most this often while anything
// moves, and less often while everything rests (a wake costs more than the steps then).
constexpr double MAX_WAKES_PER_SECOND = 120.0;
constexpr double RESTING_WAKES_PER_SECOND = 30.0;
// Below this speed (pixels per millisecond) a body counts as resting; a body on the floor
// keeps half a step of gravity, about 0.008.
constexpr float RESTING_SPEED = 0.05f;
// A body that stayed within two pixels and three degrees of one spot for half a second, with
// all it touches, goes to sleep. Measured from a spot, not from the speed, and on the mean of
// the last two steps: the boxes of a pile swing by a pixel or more every other step (the
// doubled position correction), far faster than a resting speed, yet stay where they are.
constexpr double TIME_TO_SLEEP_MS = 500.0;
constexpr float STILL_DISTANCE = 2.0f;
constexpr float STILL_ANGLE = 0.05f;
constexpr uint32_t AIRBORNE_STEPS = 8;  // steps without support after which a body is in the air

std::recursive_mutex worldMutex;

PhysicsBody bodies[PHYSICS_MAX_BODIES];
uint32_t physicsBodiesCount = 0;
// idTable[id] is the live body carrying that id, so look-ups and id allocation do not scan
// the table.
PhysicsBody idTable[PHYSICS_MAX_BODIES];

// Manifold records are reused from step to step; only the count is reset.
std::vector<PhysicsManifoldData> contacts;
uint32_t physicsManifoldsCount = 0;

// The impulse iterations work on copies packed apart from the large body records: the few
// fields they read and write of every body, and of every touching manifold what never changes
// during them (positions move only afterwards). A pile of small boxes solves tens of thousands
// of contact points a step, and chasing each body's record for them cost more than the maths.
struct SolverBody {
    Vector2 velocity;
    float angularVelocity;
    float inverseMass;
    float inverseInertia;
    bool pushed;  // takes impulses (an enabled body)
    bool turns;   // its orientation is not frozen
};
struct SolverPair {
    uint32_t a, b;  // slots of bodyA and bodyB, as in bodies[]
    uint32_t count;
    uint32_t passes;  // a touching pair is built twice (as twins), so solved twice running
    bool heavy;     // both too heavy for impulses
    Vector2 normal;
    float bounce;   // 1 + restitution
    float perContact;
    float staticFriction, dynamicFriction;
    Vector2 rA[2], rB[2];
    float inverseK[2];  // 1 / the effective mass at each point
    // For the contact report: the normal impulses it gave this step, and when it last gave one
    // (the last pair to push a body names the body it touched).
    float impulse;
    uint32_t pushedAt;
};
std::vector<SolverBody> solverBodies;
std::vector<uint32_t> reportedAt;  // per slot: when the pair now in its contact report pushed it
std::vector<SolverPair> solverPairs;
std::vector<uint32_t> slotOfId = std::vector<uint32_t>(PHYSICS_MAX_BODIES);

// Destroyed bodies wait here until the next step starts (a running step may still read them).
std::vector<PhysicsBody> bodiesToDelete;

Vector2 gravityForce = {0, 9.81f};
double deltaTime = 1.0 / 60.0 / 10.0 * 1000.0;

double baseTime = 0, startTime = 0, currentTime = 0, accumulator = 0;
const int64_t frequency = 1000000000;

std::thread physicsThread;
std::atomic<bool> physicsThreadEnabled{false};
std::atomic<bool> stopRequested{false};

bool broadPhase = true;
bool sleepingEnabled = true;
uint32_t sleepingCount = 0;  // bodies asleep now

// Callers from outside the thread (the frame loop) waiting for the world lock right now. The
// thread lets them in between two steps: a mutex does not queue its waiters, and a thread that
// unlocks and locks again at once could keep a frame waiting for a whole batch of steps.
std::atomic<int> outsideWaiting{0};

PhysicsWorldLock outsideLock() {
    outsideWaiting.fetch_add(1);
    PhysicsWorldLock lock(worldMutex);
    outsideWaiting.fetch_sub(1);
    return lock;
}

// The most simulated time the thread may owe. A world too busy to keep up (hundreds of blocks
// piled on a slow machine) then runs slower than real time instead of falling ever further
// behind, and a frame never waits for a catch-up longer than this.
constexpr double MAX_OWED_MS = 100.0;

// --- small vector helpers ---
inline Vector2 add(Vector2 a, Vector2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vector2 sub(Vector2 a, Vector2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vector2 scale(Vector2 a, float s) { return {a.x * s, a.y * s}; }
inline float dot(Vector2 a, Vector2 b) { return a.x * b.x + a.y * b.y; }
inline float lenSqr(Vector2 a) { return a.x * a.x + a.y * a.y; }
inline Vector2 normalise(Vector2 v) {
    float length = sqrtf(v.x * v.x + v.y * v.y);
    if (length == 0) return v;
    float inv = 1.0f / length;
    return {v.x * inv, v.y * inv};
}
inline Vector2 cross(float w, Vector2 r) { return {-w * r.y, w * r.x}; }
inline Mat2 rotation(float radians) {
    float c = cosf(radians), s = sinf(radians);
    return {c, -s, s, c};
}
inline Vector2 mul(Mat2 m, Vector2 v) { return {m.m00 * v.x + m.m01 * v.y, m.m10 * v.x + m.m11 * v.y}; }
inline Mat2 transpose(Mat2 m) { return {m.m00, m.m10, m.m01, m.m11}; }

double monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}
double nowMilliseconds() { return (monotonicNanoseconds() - baseTime) / (double)frequency * 1000.0; }

// [SECTION] Bodies -----------------------------------------------------------------------------

int smallestFreeId() {
    for (int id = 0; id < PHYSICS_MAX_BODIES; id++)
        if (!idTable[id]) return id;
    return -1;
}

void computeFaceNormals(PolygonData &p) {
    for (uint32_t i = 0; i < p.vertexCount; i++) {
        uint32_t next = i + 1 < p.vertexCount ? i + 1 : 0;
        Vector2 face = sub(p.positions[next], p.positions[i]);
        p.normals[i] = normalise({face.y, -face.x});
    }
}

// Area-weighted sums over the edges. Returns area, centroid and the inertia sum of the
// vertices as given (not moved to the centroid).
struct MassSums {
    float area = 0;
    Vector2 centre = {0, 0};
    float inertia = 0;
};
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
    if (m.area != 0) m.centre = scale(m.centre, 1.0f / m.area);
    return m;
}

void setMass(PhysicsBody b, float mass, float inertia) {
    b->mass = mass;
    b->inverseMass = mass != 0 ? 1.0f / mass : 0;
    b->inertia = inertia;
    b->inverseInertia = inertia != 0 ? 1.0f / inertia : 0;
}

// Polygon rule: mass and inertia from the vertices as given, then the centroid becomes the
// model-space origin.
void applyPolygonMass(PhysicsBody b, float density) {
    PolygonData &p = b->shape.vertexData;
    MassSums m = polygonSums(p);
    for (uint32_t i = 0; i < p.vertexCount; i++) p.positions[i] = sub(p.positions[i], m.centre);
    setMass(b, density * m.area, density * m.inertia);
}

// A record with every default of a new body, stored in the table. Null when all ids are taken.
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
    bodies[physicsBodiesCount++] = b;
    idTable[id] = b;
    return b;
}

// Matches the record itself, never its id: a stale pointer to a destroyed body must not take
// away the new body that reused the id. (The pointer is only compared, never read.)
void wakeAround(PhysicsBody body);
void wakeEverything();

void destroyBodyLocked(PhysicsBody body) {
    if (!body) return;
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        if (bodies[i] != body) continue;
        PhysicsBody gone = bodies[i];
        wakeAround(gone);  // what rested on it falls
        bodiesToDelete.push_back(gone);
        for (uint32_t k = i; k + 1 < physicsBodiesCount; k++) bodies[k] = bodies[k + 1];
        physicsBodiesCount--;
        bodies[physicsBodiesCount] = nullptr;
        if (idTable[gone->id] == gone) idTable[gone->id] = nullptr;
        return;
    }
}

void releaseQueuedBodies() {
    for (PhysicsBody b : bodiesToDelete) delete b;
    bodiesToDelete.clear();
}

}  // namespace

PhysicsWorldLock LockPhysicsWorld() { return outsideLock(); }

bool IsPhysicsEnabled() { return physicsThreadEnabled.load(); }

void SetPhysicsGravity(float x, float y) {
    PhysicsWorldLock lock = outsideLock();
    gravityForce = {x, y};
}

void SetPhysicsTimeStep(double milliseconds) {
    // A step that does not advance time would be owed for ever: the thread would spin and
    // never look at its stop flag again.
    if (!(milliseconds > 0) || !std::isfinite(milliseconds)) return;
    PhysicsWorldLock lock = outsideLock();
    deltaTime = milliseconds;
}

PhysicsBody CreatePhysicsBodyCircle(Vector2 position, float radius, float density) {
    PhysicsWorldLock lock = outsideLock();
    PhysicsBody b = newBody(position);
    if (!b) return nullptr;
    b->shape.type = PHYSICS_CIRCLE;
    b->shape.radius = radius;
    b->shape.vertexData = PolygonData{};
    float mass = (float)(3.141592653589793 * radius * radius * density);
    setMass(b, mass, mass * radius * radius);
    return b;
}

PhysicsBody CreatePhysicsBodyRectangle(Vector2 position, float width, float height, float density) {
    PhysicsWorldLock lock = outsideLock();
    PhysicsBody b = newBody(position);
    if (!b) return nullptr;
    b->shape.type = PHYSICS_POLYGON;
    b->shape.radius = 0;
    PolygonData &p = b->shape.vertexData;
    p = PolygonData{};
    p.vertexCount = 4;
    float x = position.x, y = position.y, hw = width / 2, hh = height / 2;
    // Built in world coordinates, so the inertia sum is taken about the screen origin.
    p.positions[0] = {x + hw, y - hh};
    p.positions[1] = {x + hw, y + hh};
    p.positions[2] = {x - hw, y + hh};
    p.positions[3] = {x - hw, y - hh};
    computeFaceNormals(p);
    applyPolygonMass(b, density);
    return b;
}

PhysicsBody CreatePhysicsBodyPolygon(Vector2 position, float radius, int sides, float density) {
    // The vertex arrays hold four entries; anything else is refused rather than overrun.
    if (sides < 1 || sides > PHYSICS_MAX_VERTICES) return nullptr;
    PhysicsWorldLock lock = outsideLock();
    PhysicsBody b = newBody(position);
    if (!b) return nullptr;
    b->shape.type = PHYSICS_POLYGON;
    b->shape.radius = 0;
    PolygonData &p = b->shape.vertexData;
    p = PolygonData{};
    p.vertexCount = (uint32_t)sides;
    for (int i = 0; i < sides; i++) {
        double theta = 360.0 / sides * i * DEGREES_TO_RADIANS;
        p.positions[i] = {(float)(cos(theta) * radius), (float)(sin(theta) * radius)};
    }
    computeFaceNormals(p);
    applyPolygonMass(b, density);
    return b;
}

void PhysicsAddForce(PhysicsBody body, Vector2 force) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    body->force = add(body->force, force);
}

void PhysicsHoldForce(PhysicsBody body, Vector2 force, double milliseconds) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    const bool held = (force.x != 0 || force.y != 0) && milliseconds > 0;
    body->heldForce = held ? force : Vector2{0, 0};
    body->heldFor = held ? milliseconds : 0;
}

double GetPhysicsTimeStep() {
    PhysicsWorldLock lock = outsideLock();
    return deltaTime;
}

void PhysicsAddTorque(PhysicsBody body, float amount) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    body->torque += amount;
}

void SetPhysicsBodyRotation(PhysicsBody body, float radians) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    body->orient = radians;
    if (body->shape.type == PHYSICS_POLYGON) body->shape.transform = rotation(radians);
}

int GetPhysicsBodiesCount() {
    PhysicsWorldLock lock = outsideLock();
    return (int)physicsBodiesCount;
}

PhysicsBody GetPhysicsBody(int index) {
    PhysicsWorldLock lock = outsideLock();
    return bodies[index];
}

PhysicsBody GetPhysicsBodyByID(int id) {
    if (id < 0 || id >= PHYSICS_MAX_BODIES) return nullptr;
    PhysicsWorldLock lock = outsideLock();
    return idTable[id];
}

int GetPhysicsShapeType(int index) {
    PhysicsWorldLock lock = outsideLock();
    if (index < 0 || (uint32_t)index >= physicsBodiesCount || !bodies[index]) return -1;
    return bodies[index]->shape.type;
}

int GetPhysicsShapeVerticesCount(int index) {
    PhysicsWorldLock lock = outsideLock();
    if (index < 0 || (uint32_t)index >= physicsBodiesCount || !bodies[index]) return 0;
    const PhysicsShape &s = bodies[index]->shape;
    return s.type == PHYSICS_CIRCLE ? PHYSICS_CIRCLE_VERTICES : (int)s.vertexData.vertexCount;
}

Vector2 GetPhysicsShapeVertex(PhysicsBody body, int vertex) {
    if (!body) return {0, 0};
    PhysicsWorldLock lock = outsideLock();
    const PhysicsShape &s = body->shape;
    if (s.type == PHYSICS_CIRCLE) {
        float a = 360.0f / PHYSICS_CIRCLE_VERTICES * (float)vertex * (float)DEGREES_TO_RADIANS;
        return {body->position.x + cosf(a) * s.radius, body->position.y + sinf(a) * s.radius};
    }
    return add(body->position, mul(s.transform, s.vertexData.positions[vertex]));
}

void DestroyPhysicsBody(PhysicsBody body) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    destroyBodyLocked(body);
}

int GetPhysicsManifoldsCount() {
    PhysicsWorldLock lock = outsideLock();
    return (int)physicsManifoldsCount;
}

PhysicsManifold GetPhysicsManifold(int index) {
    PhysicsWorldLock lock = outsideLock();
    if (index < 0 || (uint32_t)index >= physicsManifoldsCount) return nullptr;
    return &contacts[index];
}

void SetPhysicsBroadPhase(bool enabled) {
    PhysicsWorldLock lock = outsideLock();
    broadPhase = enabled;
}

void SetPhysicsSleeping(bool enabled) {
    PhysicsWorldLock lock = outsideLock();
    sleepingEnabled = enabled;
    if (!enabled) wakeEverything();
}

bool IsPhysicsBodyAsleep(PhysicsBody body) {
    if (!body) return false;
    PhysicsWorldLock lock = outsideLock();
    return body->rest.asleep;
}

// [SECTION] Collision --------------------------------------------------------------------------

namespace {

PhysicsManifold addManifold(PhysicsBody a, PhysicsBody b) {
    if (physicsManifoldsCount == contacts.size()) contacts.emplace_back();
    PhysicsManifoldData &m = contacts[physicsManifoldsCount];
    m = PhysicsManifoldData{};
    m.id = physicsManifoldsCount + 1;
    m.bodyA = a;
    m.bodyB = b;
    physicsManifoldsCount++;
    return &m;
}

void SolveDifferentShapes(PhysicsManifold manifold, PhysicsBody circle, PhysicsBody polygon) {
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
    Vector2 e1 = data.positions[face];
    Vector2 e2 = data.positions[face + 1 < data.vertexCount ? face + 1 : 0];

    if (separation < PHYSICS_EPSILON) {  // centre inside the polygon
        manifold->contactsCount = 1;
        Vector2 n = mul(P.transform, data.normals[face]);
        manifold->normal = {-n.x, -n.y};
        manifold->contacts[0] = add(circle->position, scale(manifold->normal, radius));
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
    } else {  // nearest the face
        if (dot(sub(c, e1), data.normals[face]) > radius) return;
        Vector2 n = mul(P.transform, data.normals[face]);
        manifold->normal = {-n.x, -n.y};
        manifold->contacts[0] = add(circle->position, scale(manifold->normal, radius));
        manifold->contactsCount = 1;
    }
}

inline Mat2 mul(Mat2 a, Mat2 b) {
    return {a.m00 * b.m00 + a.m01 * b.m10, a.m00 * b.m01 + a.m01 * b.m11, a.m10 * b.m00 + a.m11 * b.m10,
            a.m10 * b.m01 + a.m11 * b.m11};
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

void findIncidentFace(Vector2 *v0, Vector2 *v1, const PhysicsShape &R, const PhysicsShape &I, uint32_t k) {
    const PolygonData &di = I.vertexData;
    Vector2 n = mul(transpose(I.transform), mul(R.transform, R.vertexData.normals[k]));
    uint32_t face = 0;
    float smallest = PLUS_INF;
    for (uint32_t i = 0; i < di.vertexCount; i++) {
        float d = dot(n, di.normals[i]);
        if (d < smallest) {
            smallest = d;
            face = i;
        }
    }
    *v0 = add(mul(I.transform, di.positions[face]), I.body->position);
    *v1 = add(mul(I.transform, di.positions[face + 1 < di.vertexCount ? face + 1 : 0]), I.body->position);
}

int Clip(Vector2 normal, float clip, Vector2 *faceA, Vector2 *faceB) {
    int kept = 0;
    Vector2 out[2] = {*faceA, *faceB};
    float dA = dot(normal, *faceA) - clip;
    float dB = dot(normal, *faceB) - clip;
    if (dA <= 0) out[kept++] = *faceA;
    if (dB <= 0) out[kept++] = *faceB;
    if (dA * dB < 0) {
        float alpha = dA / (dA - dB);
        out[kept] = add(*faceA, scale(sub(*faceB, *faceA), alpha));
        kept++;
    }
    *faceA = out[0];
    *faceB = out[1];
    return kept;
}

void SolvePolygonToPolygon(PhysicsManifold manifold) {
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
    findIncidentFace(&incident[0], &incident[1], *ref, *inc, refIndex);

    const PolygonData &rd = ref->vertexData;
    Vector2 r1 = add(mul(ref->transform, rd.positions[refIndex]), ref->body->position);
    Vector2 r2 = add(mul(ref->transform, rd.positions[refIndex + 1 < rd.vertexCount ? refIndex + 1 : 0]),
                     ref->body->position);
    Vector2 sidePlaneNormal = normalise(sub(r2, r1));
    Vector2 refFaceNormal = {sidePlaneNormal.y, -sidePlaneNormal.x};
    float refC = dot(refFaceNormal, r1);
    float negSide = -dot(sidePlaneNormal, r1);
    float posSide = dot(sidePlaneNormal, r2);

    if (Clip({-sidePlaneNormal.x, -sidePlaneNormal.y}, negSide, &incident[0], &incident[1]) < 2) return;
    if (Clip(sidePlaneNormal, posSide, &incident[0], &incident[1]) < 2) return;

    manifold->normal = flip ? Vector2{-refFaceNormal.x, -refFaceNormal.y} : refFaceNormal;

    uint32_t count = 0;
    float separation = dot(refFaceNormal, incident[0]) - refC;
    if (separation <= 0) {
        manifold->contacts[count] = incident[0];
        manifold->penetration = -separation;
        count++;
    } else {
        manifold->penetration = 0;
    }
    separation = dot(refFaceNormal, incident[1]) - refC;
    if (separation <= 0) {
        manifold->contacts[count] = incident[1];
        manifold->penetration += -separation;
        count++;
        manifold->penetration /= (float)count;
    }
    manifold->contactsCount = count;
}

void solveCircleToCircle(PhysicsManifold m) {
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

bool layersMeet(int32_t a, int32_t b) {
    if (a == INT32_MIN) return b == INT32_MIN;
    if (b == INT32_MIN) return false;
    return a == INT32_MAX || b == INT32_MAX || a == b;
}

bool restingPair(PhysicsBody A, PhysicsBody B);
void wakeReached(PhysicsBody A, PhysicsBody B);
struct Bounds;
Bounds boundsOf(PhysicsBody b);
bool boundsMeet(const Bounds &a, const Bounds &b);

// Tests one pair exactly as the all-pairs loop would (i before j in table order).
void buildPair(PhysicsBody A, PhysicsBody B) {
    if (!layersMeet(A->layer, B->layer)) return;
    if (A->inverseMass == 0 && B->inverseMass == 0) return;
    if (restingPair(A, B)) return;

    PhysicsManifold m = addManifold(A, B);
    bool circleA = A->shape.type == PHYSICS_CIRCLE, circleB = B->shape.type == PHYSICS_CIRCLE;
    if (circleA && circleB) {
        solveCircleToCircle(m);
    } else if (circleA) {
        SolveDifferentShapes(m, A, B);
    } else if (circleB) {
        SolveDifferentShapes(m, B, A);
        m->normal = {-m->normal.x, -m->normal.y};
    } else {
        SolvePolygonToPolygon(m);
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

// Bounds of every body, grown by a pixel so that rounding can never hide a touching pair.
struct Bounds {
    float minX, minY, maxX, maxY;
};
std::vector<Bounds> bounds;
std::vector<uint32_t> sweepOrder;
std::vector<uint64_t> candidatePairs;
std::vector<uint32_t> pairCount, pairFill, partners;

Bounds boundsOf(PhysicsBody b) {
    const float margin = 1.0f;
    if (b->shape.type == PHYSICS_CIRCLE) {
        float r = b->shape.radius + margin;
        return {b->position.x - r, b->position.y - r, b->position.x + r, b->position.y + r};
    }
    Bounds box = {PLUS_INF, PLUS_INF, MINUS_INF, MINUS_INF};
    const PolygonData &p = b->shape.vertexData;
    for (uint32_t i = 0; i < p.vertexCount; i++) {
        Vector2 v = add(b->position, mul(b->shape.transform, p.positions[i]));
        box.minX = std::min(box.minX, v.x);
        box.minY = std::min(box.minY, v.y);
        box.maxX = std::max(box.maxX, v.x);
        box.maxY = std::max(box.maxY, v.y);
    }
    if (p.vertexCount == 0) box = {b->position.x, b->position.y, b->position.x, b->position.y};
    return {box.minX - margin, box.minY - margin, box.maxX + margin, box.maxY + margin};
}

void buildAllPairs() {
    if (sleepingCount > 0)
        for (uint32_t i = 0; i < physicsBodiesCount; i++)
            for (uint32_t j = i + 1; j < physicsBodiesCount; j++)
                if (bodies[i]->rest.asleep != bodies[j]->rest.asleep && boundsMeet(boundsOf(bodies[i]), boundsOf(bodies[j])))
                    wakeReached(bodies[i], bodies[j]);
    for (uint32_t i = 0; i < physicsBodiesCount; i++)
        for (uint32_t j = i + 1; j < physicsBodiesCount; j++) buildPair(bodies[i], bodies[j]);
}

// Sort and sweep along x, then the pairs in table order, so that manifolds, impulses and
// grounding come out exactly as the all-pairs loop gives them for every pair that can touch.
void buildPairsBroad() {
    const uint32_t n = physicsBodiesCount;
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
    if (sleepingCount > 0)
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

// [SECTION] Rest -------------------------------------------------------------------------------
//
// Still bodies sleep in islands (what touches what, through movable bodies only: a wall joins
// nothing). A sleeping body is not integrated, solved or paired with other sleeping or fixed
// bodies, so a settled pile costs next to nothing. Everything a caller can do to a body shows
// in its fields, so a sleeper is compared with the state it was left in at every step, and
// any difference wakes its island; the behaviour of awake bodies does not change.

bool fixedBody(PhysicsBody b) { return !b->enabled || b->inverseMass == 0; }

// A caller pushes it: a force for the next step, a held one, or a torque.
bool pushedByCaller(PhysicsBody b) {
    return b->force.x != 0 || b->force.y != 0 || b->heldForce.x != 0 || b->heldForce.y != 0 || b->torque != 0;
}

bool boundsMeet(const Bounds &a, const Bounds &b) {
    return a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY;
}

void wake(PhysicsBody b) {
    if (!b->rest.asleep) return;
    b->rest.asleep = false;
    b->rest.stillFor = 0;
    b->rest.anchor = b->rest.previous = b->position;
    b->rest.anchorOrient = b->rest.previousOrient = b->orient;
    sleepingCount--;
}

void wakeIsland(uint32_t island) {
    for (uint32_t i = 0; i < physicsBodiesCount && sleepingCount > 0; i++)
        if (bodies[i]->rest.asleep && bodies[i]->rest.island == island) wake(bodies[i]);
}

// Wakes every island with a sleeper within (or a pixel beyond) the box.
void wakeWithin(Bounds box) {
    if (sleepingCount == 0) return;
    box = {box.minX - 1, box.minY - 1, box.maxX + 1, box.maxY + 1};
    for (uint32_t i = 0; i < physicsBodiesCount && sleepingCount > 0; i++) {
        PhysicsBody b = bodies[i];
        if (b->rest.asleep && boundsMeet(box, boundsOf(b))) wakeIsland(b->rest.island);
    }
}

void wakeEverything() {
    for (uint32_t i = 0; i < physicsBodiesCount; i++) wake(bodies[i]);
}

void wakeAround(PhysicsBody body) {
    if (sleepingCount == 0) return;
    if (body->rest.asleep) wakeIsland(body->rest.island);
    wakeWithin(boundsOf(body));
}

void putToSleep(PhysicsBody b, uint32_t island) {
    if (b->rest.asleep) return;
    b->rest.asleep = true;
    b->rest.island = island;
    b->velocity = {0, 0};
    b->angularVelocity = 0;
    b->rest.sleptPosition = b->position;
    b->rest.sleptOrient = b->orient;
    sleepingCount++;
}

// Before a step: sleepers a caller touched, and fixed bodies that appeared or moved, wake
// what they concern. Returns whether any movable body is awake (else the step has no work).
bool checkSleepers() {
    bool anyAwake = false;
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        PhysicsBody b = bodies[i];
        PhysicsRest &r = b->rest;
        if (fixedBody(b)) {
            if (r.asleep) wake(b);  // made fixed by a caller while asleep
            bool moved = r.known && (b->position.x != r.sleptPosition.x || b->position.y != r.sleptPosition.y ||
                                     b->orient != r.sleptOrient);
            if (!r.known || moved) {
                Bounds now = boundsOf(b);
                wakeWithin(now);
                if (moved) {
                    Vector2 d = sub(r.sleptPosition, b->position);
                    wakeWithin({now.minX + d.x, now.minY + d.y, now.maxX + d.x, now.maxY + d.y});
                }
                r.known = true;
                r.sleptPosition = b->position;
                r.sleptOrient = b->orient;
            }
            continue;
        }
        r.known = false;  // should it become fixed later, it is news then
        if (r.asleep) {
            bool touched = b->velocity.x != 0 || b->velocity.y != 0 || b->angularVelocity != 0 || pushedByCaller(b) ||
                           b->position.x != r.sleptPosition.x || b->position.y != r.sleptPosition.y ||
                           b->orient != r.sleptOrient;
            if (!touched) continue;
            wakeIsland(r.island);
        }
        anyAwake = true;
    }
    return anyAwake;
}

// Pairs about to be built: a sleeper whose bounds an awake movable body reaches wakes, with
// its island, before anything is solved, so it takes part in this very step.
void wakeReached(PhysicsBody A, PhysicsBody B) {
    if (A->rest.asleep == B->rest.asleep) return;
    PhysicsBody sleeper = A->rest.asleep ? A : B, other = A->rest.asleep ? B : A;
    if (fixedBody(other)) return;
    if (!layersMeet(A->layer, B->layer)) return;
    wakeIsland(sleeper->rest.island);
}

// A pair that needs no solving: a sleeper with another sleeper or with a fixed body.
bool restingPair(PhysicsBody A, PhysicsBody B) {
    if (!A->rest.asleep && !B->rest.asleep) return false;
    return (A->rest.asleep || fixedBody(A)) && (B->rest.asleep || fixedBody(B));
}

std::vector<uint32_t> islandParent(PHYSICS_MAX_BODIES);
std::vector<double> islandStill(PHYSICS_MAX_BODIES);

uint32_t islandRoot(uint32_t id) {
    while (islandParent[id] != id) id = islandParent[id] = islandParent[islandParent[id]];
    return id;
}

// After a step: how long each awake body has stayed put; islands whose every body has been
// still long enough fall asleep.
void restStillBodies() {
    if (!sleepingEnabled) return;
    bool someoneReady = false;
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        PhysicsBody b = bodies[i];
        PhysicsRest &r = b->rest;
        if (r.asleep || fixedBody(b)) continue;
        const Vector2 mean = scale(add(b->position, r.previous), 0.5f);
        const float meanOrient = 0.5f * (b->orient + r.previousOrient);
        r.previous = b->position;
        r.previousOrient = b->orient;
        // Only a body that stands on something rests: one hanging in the air at the top of a
        // bounce, or sinking slowly onto an edge, moves little for a while but has not landed.
        // A pile's contacts come and go every other step, so standing is judged over a few.
        r.airborneSteps = b->isGrounded ? 0 : r.airborneSteps + 1;
        if (r.airborneSteps > AIRBORNE_STEPS || lenSqr(sub(mean, r.anchor)) > STILL_DISTANCE * STILL_DISTANCE ||
            fabsf(meanOrient - r.anchorOrient) > STILL_ANGLE || pushedByCaller(b)) {
            r.anchor = mean;
            r.anchorOrient = meanOrient;
            r.stillFor = 0;
        } else {
            r.stillFor += deltaTime;
            someoneReady |= r.stillFor >= TIME_TO_SLEEP_MS;
        }
    }
    if (!someoneReady) return;

    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        uint32_t id = bodies[i]->id;
        islandParent[id] = id;
        islandStill[id] = bodies[i]->rest.stillFor;
    }
    // Islands join bodies whose bounds meet rather than those in contact this step: in a pile
    // contacts come and go every other step, and an island cut at such a step would sleep
    // beside an awake neighbour that wakes it again at once. Bounds are also what wakes a
    // sleeper, so no awake body ever reaches a sleeping island.
    for (uint32_t i = 0; i < physicsManifoldsCount; i++) {
        const PhysicsManifoldData &m = contacts[i];
        if (!m.bodyA || !m.bodyB || fixedBody(m.bodyA) || fixedBody(m.bodyB)) continue;
        if (!boundsMeet(boundsOf(m.bodyA), boundsOf(m.bodyB))) continue;
        uint32_t a = islandRoot(m.bodyA->id), b = islandRoot(m.bodyB->id);
        if (a == b) continue;
        islandParent[b] = a;
        islandStill[a] = std::min(islandStill[a], islandStill[b]);
    }
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        PhysicsBody b = bodies[i];
        if (b->rest.asleep || fixedBody(b)) continue;
        uint32_t root = islandRoot(b->id);
        if (islandStill[root] >= TIME_TO_SLEEP_MS) putToSleep(b, root);
    }
}

// [SECTION] Step -------------------------------------------------------------------------------

void IntegratePhysicsForces(PhysicsBody body) {
    if (!body || body->inverseMass == 0 || !body->enabled || body->rest.asleep) return;
    double h = deltaTime / 2.0;
    const Vector2 force = add(body->force, body->heldForce);
    body->velocity.x += (float)((double)force.x * body->inverseMass * h);
    body->velocity.y += (float)((double)force.y * body->inverseMass * h);
    if (body->useGravity) {
        body->velocity.x += (float)(gravityForce.x * (deltaTime / 1000 / 2));
        body->velocity.y += (float)(gravityForce.y * (deltaTime / 1000 / 2));
    }
    if (!body->freezeOrient) body->angularVelocity += (float)((double)body->torque * body->inverseInertia * h);
}

Vector2 relativeVelocity(const SolverBody &A, const SolverBody &B, Vector2 rA, Vector2 rB) {
    return sub(sub(add(B.velocity, cross(B.angularVelocity, rB)), A.velocity), cross(A.angularVelocity, rA));
}

// Packs every body the iterations may touch; the caller holds the world lock.
void packSolverBodies() {
    solverBodies.resize(physicsBodiesCount);
    reportedAt.assign(physicsBodiesCount, 0);
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        const PhysicsBody b = bodies[i];
        slotOfId[b->id] = i;
        solverBodies[i] = {b->velocity, b->angularVelocity, b->inverseMass, b->inverseInertia, b->enabled,
                           !b->freezeOrient};
    }
}

// What the iterations need of a touching manifold, which also takes its mixed material.
void initializeManifold(PhysicsManifold m) {
    PhysicsBody A = m->bodyA, B = m->bodyB;
    // The twin comes right after the manifold it copies, and the iterations solve the two one
    // after the other: one entry solved twice keeps both bodies' velocities at hand between.
    if (!solverPairs.empty()) {
        SolverPair &last = solverPairs.back();
        if (last.passes == 1 && last.a == slotOfId[A->id] && last.b == slotOfId[B->id]) {
            m->restitution = m[-1].restitution;
            m->staticFriction = m[-1].staticFriction;
            m->dynamicFriction = m[-1].dynamicFriction;
            last.passes = 2;
            return;
        }
    }
    SolverPair pair;
    pair.passes = 1;
    pair.impulse = 0;
    pair.pushedAt = 0;
    pair.a = slotOfId[A->id];
    pair.b = slotOfId[B->id];
    pair.count = m->contactsCount;
    pair.heavy = fabsf(A->inverseMass + B->inverseMass) <= PHYSICS_EPSILON;
    pair.normal = m->normal;
    // Dividing by a count of 1 or 2 is exact as multiplying by 1 or 0.5, and much cheaper.
    pair.perContact = m->contactsCount == 2 ? 0.5f : 1.0f;
    const Vector2 n = m->normal;
    for (uint32_t i = 0; i < m->contactsCount; i++) {
        Vector2 rA = sub(m->contacts[i], A->position), rB = sub(m->contacts[i], B->position);
        float raN = rA.x * n.y - rA.y * n.x, rbN = rB.x * n.y - rB.y * n.x;
        pair.rA[i] = rA;
        pair.rB[i] = rB;
        const float k = A->inverseMass + B->inverseMass + raN * raN * A->inverseInertia + rbN * rbN * B->inverseInertia;
        pair.inverseK[i] = 1.0f / k;
    }
    m->restitution = sqrtf(A->restitution * B->restitution);
    m->staticFriction = sqrtf(A->staticFriction * B->staticFriction);
    m->dynamicFriction = sqrtf(A->dynamicFriction * B->dynamicFriction);
    float gx = (float)(gravityForce.x * deltaTime / 1000), gy = (float)(gravityForce.y * deltaTime / 1000);
    const SolverBody &sa = solverBodies[pair.a], &sb = solverBodies[pair.b];
    for (uint32_t i = 0; i < m->contactsCount; i++) {
        Vector2 rv = relativeVelocity(sa, sb, pair.rA[i], pair.rB[i]);
        // Resting contact: only gravity moves it, so it must not bounce.
        if (lenSqr(rv) < gx * gx + gy * gy + PHYSICS_EPSILON) m->restitution = 0;
    }
    pair.bounce = 1.0f + m->restitution;
    pair.staticFriction = m->staticFriction;
    pair.dynamicFriction = m->dynamicFriction;
    solverPairs.push_back(pair);
}

// Returns the spin it gave (nothing to a body whose orientation is frozen).
inline float applyImpulse(SolverBody &body, Vector2 impulse, Vector2 r) {
    body.velocity = add(body.velocity, scale(impulse, body.inverseMass));
    if (!body.turns) return 0;
    const float spin = body.inverseInertia * (r.x * impulse.y - r.y * impulse.x);
    body.angularVelocity += spin;
    return spin;
}

void resolvePairOnce(SolverPair &p, SolverBody &A, SolverBody &B, uint32_t now) {
    // Two bodies too heavy for impulses stop each other, but only where they touch: a pair
    // that does not meet (which the broad phase never even builds) leaves both alone.
    if (p.heavy) {
        A.velocity = {0, 0};
        B.velocity = {0, 0};
        return;
    }
    const Vector2 n = p.normal;
    for (uint32_t i = 0; i < p.count; i++) {
        const Vector2 rA = p.rA[i], rB = p.rB[i];
        const Vector2 rv = relativeVelocity(A, B, rA, rB);
        float cv = dot(rv, n);
        if (cv > 0) return;  // separating

        float j = -p.bounce * cv * p.inverseK[i];
        if (p.inverseK[i] > j) j *= p.perContact;
        Vector2 P = scale(n, j);

        const float spinA = A.pushed ? applyImpulse(A, {-P.x, -P.y}, rA) : 0;
        const float spinB = B.pushed ? applyImpulse(B, P, rB) : 0;
        p.impulse += j;
        p.pushedAt = now;

        // Friction along the tangent, against the sliding. In the plane the tangent is the
        // normal turned a quarter, so no square root is needed to find it. The impulse just
        // given lies along the normal, so it changed the sliding only through the spin it gave:
        // the sliding is known without reading the velocities back.
        const Vector2 tangent = {-n.y, n.x};
        float slide = dot(rv, tangent);
        if (spinA != 0 || spinB != 0) slide += dot(sub(cross(spinB, rB), cross(spinA, rA)), tangent);
        float jt = -slide * p.inverseK[i] * p.perContact;
        if (fabsf(jt) <= PHYSICS_EPSILON) return;
        float friction = fabsf(jt) < j * p.staticFriction ? jt : (slide > 0 ? -j : j) * p.dynamicFriction;
        Vector2 F = scale(tangent, friction);
        if (A.pushed) applyImpulse(A, {-F.x, -F.y}, rA);
        if (B.pushed) applyImpulse(B, F, rB);
    }
}

void resolvePair(SolverPair &p, uint32_t now) {
    SolverBody &A = solverBodies[p.a], &B = solverBodies[p.b];
    for (uint32_t pass = 0; pass < p.passes; pass++) resolvePairOnce(p, A, B, now);
}

// The velocities the iterations left, and the contact report, back into the bodies. A body's
// report adds up every impulse it took and names the last pair that pushed it.
void unpackSolverBodies() {
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        bodies[i]->velocity = solverBodies[i].velocity;
        bodies[i]->angularVelocity = solverBodies[i].angularVelocity;
    }
    for (const SolverPair &p : solverPairs) {
        if (!p.pushedAt) continue;
        PhysicsBody A = bodies[p.a], B = bodies[p.b];
        const Vector2 P = scale(p.normal, p.impulse);
        if (solverBodies[p.a].pushed) {
            A->contactImpulse = add(A->contactImpulse, scale(P, -A->inverseMass));
            if (p.pushedAt > reportedAt[p.a]) {
                reportedAt[p.a] = p.pushedAt;
                A->contactId = (int32_t)B->id;
                A->contactNormal = {-p.normal.x, -p.normal.y};
            }
        }
        if (solverBodies[p.b].pushed) {
            B->contactImpulse = add(B->contactImpulse, scale(P, B->inverseMass));
            if (p.pushedAt > reportedAt[p.b]) {
                reportedAt[p.b] = p.pushedAt;
                B->contactId = (int32_t)A->id;
                B->contactNormal = p.normal;
            }
        }
    }
}

void integrateVelocity(PhysicsBody body) {
    if (!body || !body->enabled || body->rest.asleep) return;
    body->position.x += (float)(body->velocity.x * deltaTime);
    body->position.y += (float)(body->velocity.y * deltaTime);
    if (!body->freezeOrient) body->orient += (float)(body->angularVelocity * deltaTime);
    body->shape.transform = rotation(body->orient);
    IntegratePhysicsForces(body);
}

void correctPositions(PhysicsManifold m) {
    PhysicsBody A = m->bodyA, B = m->bodyB;
    if (!A || !B) return;
    float amount = std::max(m->penetration - PENETRATION_ALLOWANCE, 0.0f) / (A->inverseMass + B->inverseMass);
    Vector2 c = scale(m->normal, amount * PENETRATION_CORRECTION);
    if (A->enabled) A->position = sub(A->position, scale(c, A->inverseMass));
    if (B->enabled) B->position = add(B->position, scale(c, B->inverseMass));
}

// One fixed step; the caller holds the world lock.
void stepLocked() {
    releaseQueuedBodies();
    physicsManifoldsCount = 0;
    // Nothing awake: nothing to pair, solve or move.
    if (!checkSleepers() && sleepingCount > 0) return;
    for (uint32_t i = 0; i < physicsBodiesCount; i++)
        if (!bodies[i]->rest.asleep) bodies[i]->isGrounded = false;  // a sleeper stays where it stood

    if (broadPhase) buildPairsBroad();
    else buildAllPairs();

    for (uint32_t i = 0; i < physicsBodiesCount; i++) IntegratePhysicsForces(bodies[i]);
    // Only touching pairs take impulses; in a pile most of the pairs the broad phase builds
    // do not touch, and passing over them five times a step cost as much as solving.
    packSolverBodies();
    solverPairs.clear();
    for (uint32_t i = 0; i < physicsManifoldsCount; i++)
        if (contacts[i].contactsCount > 0 && contacts[i].bodyA && contacts[i].bodyB) initializeManifold(&contacts[i]);
    uint32_t now = 0;
    for (int it = 0; it < ITERATIONS; it++)
        for (SolverPair &pair : solverPairs) resolvePair(pair, ++now);
    unpackSolverBodies();
    for (uint32_t i = 0; i < physicsBodiesCount; i++) integrateVelocity(bodies[i]);
    for (uint32_t i = 0; i < physicsManifoldsCount; i++) correctPositions(&contacts[i]);
    restStillBodies();
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        PhysicsBody b = bodies[i];
        b->force = {0, 0};
        b->torque = 0;
        // Held for the steps that fit in its time (the time need not be a whole number of steps).
        if (b->heldFor > 0 && !b->rest.asleep && (b->heldFor -= deltaTime) < deltaTime / 2) {
            b->heldForce = {0, 0};
            b->heldFor = 0;
        }
    }
}

// [SECTION] Thread -----------------------------------------------------------------------------

void runOwedSteps(bool stoppable);

// Whether nothing in the world moves by itself; the caller holds the world lock.
bool worldResting() {
    for (uint32_t i = 0; i < physicsBodiesCount; i++) {
        const PhysicsBody b = bodies[i];
        if (!b->enabled || b->inverseMass == 0) continue;
        if (fabsf(b->velocity.x) > RESTING_SPEED || fabsf(b->velocity.y) > RESTING_SPEED || b->angularVelocity != 0)
            return false;
    }
    return true;
}

void PhysicsLoop() {
    pthread_setname_np(pthread_self(), "mibo-physics");  // how top and the soak name it
    physicsThreadEnabled = true;
    double lastWake = monotonicNanoseconds();
    while (!stopRequested.load()) {
        runOwedSteps(true);
        // Sleep until the next step is owed, but batch steps so the thread wakes at most
        // MAX_WAKES_PER_SECOND times; the clock still decides how many steps run, so a body
        // set moving during a longer pause catches up on the next wake.
        double owed, minimumPause;
        {
            PhysicsWorldLock lock(worldMutex);
            owed = (deltaTime - accumulator) * 1e6;
            minimumPause = 1e9 / (worldResting() ? RESTING_WAKES_PER_SECOND : MAX_WAKES_PER_SECOND);
        }
        double now = monotonicNanoseconds();
        double deadline = std::max(now + std::max(owed, 0.0), lastWake + minimumPause);
        timespec until;
        until.tv_sec = (time_t)(deadline / 1e9);
        until.tv_nsec = (long)(deadline - (double)until.tv_sec * 1e9);
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR && !stopRequested.load()) {
        }
        lastWake = monotonicNanoseconds();
    }
}

}  // namespace

void RunPhysicsStep() { runOwedSteps(false); }

namespace {

// The steps the clock owes; the thread's own calls also stop between two steps once asked to.
void runOwedSteps(bool stoppable) {
    {
        PhysicsWorldLock lock(worldMutex);
        currentTime = nowMilliseconds();
        accumulator = std::min(accumulator + (currentTime - startTime), MAX_OWED_MS);
        startTime = currentTime;
    }
    // One lock per step, so the main thread can get in between steps of a long catch-up.
    for (;;) {
        while (outsideWaiting.load() > 0) std::this_thread::yield();
        if (stoppable && stopRequested.load()) break;
        PhysicsWorldLock lock(worldMutex);
        if (accumulator < deltaTime) break;
        stepLocked();
        accumulator -= deltaTime;
    }
}

}  // namespace

void PhysicsStepOnce() {
    PhysicsWorldLock lock = outsideLock();
    stepLocked();
}

void InitPhysics() {
    {
        PhysicsWorldLock lock = outsideLock();
        srand((unsigned)time(nullptr));
        // The time base exists before the thread that reads it starts.
        baseTime = monotonicNanoseconds();
        startTime = nowMilliseconds();
        accumulator = 0;
        releaseQueuedBodies();
    }
    stopRequested = false;
    physicsThread = std::thread(PhysicsLoop);
}

void ClosePhysics() {
    stopRequested = true;
    if (physicsThread.joinable()) physicsThread.join();
    physicsThreadEnabled = false;
    PhysicsWorldLock lock = outsideLock();
    physicsManifoldsCount = 0;
    contacts.clear();
    contacts.shrink_to_fit();
    solverPairs.clear();
    solverPairs.shrink_to_fit();
    while (physicsBodiesCount > 0) destroyBodyLocked(bodies[physicsBodiesCount - 1]);
    releaseQueuedBodies();
}

// [SECTION] Shatter ----------------------------------------------------------------------------

void PhysicsShatter(PhysicsBody body, Vector2 position, float force) {
    if (!body) return;
    PhysicsWorldLock lock = outsideLock();
    if (body->shape.type != PHYSICS_POLYGON) return;
    const PolygonData vertexData = body->shape.vertexData;
    const Mat2 transform = body->shape.transform;
    const Vector2 P = body->position;
    const uint32_t n = vertexData.vertexCount;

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
        Vector2 centre = add(P, scale(add(v0, v1), 1.0f / 3.0f));
        Vector2 offset = sub(centre, P);
        PhysicsBody piece = CreatePhysicsBodyPolygon(centre, 10, 3, 10);
        if (!piece) return;  // the table is full: the remaining pieces cannot exist
        PolygonData &p = piece->shape.vertexData;
        p = PolygonData{};
        p.vertexCount = 3;
        p.positions[0] = scale(sub(v0, offset), 0.95f);
        p.positions[1] = scale(sub(v1, offset), 0.95f);
        p.positions[2] = scale(sub(position, centre), 0.95f);
        computeFaceNormals(p);
        piece->shape.transform = transform;
        MassSums m = polygonSums(p);
        setMass(piece, m.area, m.inertia);
        Vector2 mid = add(p.positions[0], scale(sub(p.positions[1], p.positions[0]), 0.5f));
        Vector2 direction = normalise(mid);
        PhysicsAddForce(piece, scale(direction, force));
    }
}
