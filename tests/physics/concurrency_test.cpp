// Bodies created, changed and destroyed from two other threads while the physics thread steps
// the world. Built with ThreadSanitizer: any unguarded access fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "physics/physics.h"

namespace {

void churn(std::atomic<bool> &stop, float x, int &made) {
    std::vector<int> mine;
    while (!stop) {
        PhysicsBody b = CreatePhysicsBodyRectangle({x, 100}, 20, 20, 1);
        if (b) {
            PhysicsWorldLock lock = LockPhysicsWorld();
            b->velocity.x = 0.1f;
            mine.push_back((int)b->id);
            made++;
        }
        if (mine.size() > 20) {
            DestroyPhysicsBody(GetPhysicsBodyByID(mine.front()));
            mine.erase(mine.begin());
        }
        {
            // A drag-style read-modify-write under the lock.
            PhysicsWorldLock lock = LockPhysicsWorld();
            for (int id : mine)
                if (PhysicsBody body = GetPhysicsBodyByID(id)) body->force = {body->velocity.x * 2, 0};
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(PhysicsThread, CreationAndDestructionWhileSteppingAreSafe) {
    InitPhysics();
    PhysicsBody floor = CreatePhysicsBodyRectangle({500, 800}, 2000, 100, 0);
    {
        PhysicsWorldLock lock = LockPhysicsWorld();  // the thread is stepping already
        floor->enabled = false;
    }
    std::atomic<bool> stop{false};
    int madeA = 0, madeB = 0;
    std::thread a(churn, std::ref(stop), 300.0f, std::ref(madeA));
    std::thread b(churn, std::ref(stop), 700.0f, std::ref(madeB));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    a.join();
    b.join();
    EXPECT_TRUE(IsPhysicsEnabled());
    EXPECT_GT(madeA, 100);
    EXPECT_GT(madeB, 100);
    EXPECT_EQ(GetPhysicsBodiesCount(), 1 + 20 + 20) << "the floor and the twenty each thread keeps";
    ClosePhysics();
    EXPECT_FALSE(IsPhysicsEnabled());
    EXPECT_EQ(GetPhysicsBodiesCount(), 0);
}

// Context switches of the physics thread so far (the thread names itself "mibo-physics").
long physicsThreadWakes() {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long wakes = -1;
    while (dirent *entry = readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "mibo-physics") continue;
        std::ifstream status(task + "/status");
        wakes = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                wakes += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return wakes;
}

std::atomic<int> wakesHeard{0};
void hearWake() { wakesHeard++; }

// With every body asleep the thread waits for a caller instead of waking on a timer, and a
// caller that sets a sleeper moving is seen at once, and heard of by the listener.
TEST(PhysicsThread, AnAsleepWorldWaitsForACallerAndWakesForOne) {
    SetPhysicsWakeListener(hearWake);
    InitPhysics();
    PhysicsBody floor = CreatePhysicsBodyRectangle({500, 800}, 2000, 100, 0);
    PhysicsBody box = CreatePhysicsBodyRectangle({500, 735}, 30, 30, 1);
    {
        PhysicsWorldLock lock = LockPhysicsWorld();
        floor->enabled = false;
        box->freezeOrient = true;
    }
    for (int i = 0; i < 100 && !IsPhysicsWorldAsleep(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(IsPhysicsWorldAsleep());
    const long before = physicsThreadWakes();
    ASSERT_GE(before, 0) << "the physics thread is found by its name";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(physicsThreadWakes() - before, 3) << "woke while nothing changed";
    const int heardBefore = wakesHeard.load();

    float start;
    {
        PhysicsWorldLock lock = LockPhysicsWorld();
        start = box->position.x;
        box->velocity = {0.5f, -0.5f};
    }
    bool moved = false;
    for (int i = 0; i < 100 && !moved; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PhysicsWorldLock lock = LockPhysicsWorld();
        moved = box->position.x > start + 5;
    }
    EXPECT_TRUE(moved) << "the thread stepped the woken box";
    EXPECT_EQ(wakesHeard.load() - heardBefore, 1) << "the listener heard the world wake, once";
    ClosePhysics();
    SetPhysicsWakeListener(nullptr);
}

}  // namespace
