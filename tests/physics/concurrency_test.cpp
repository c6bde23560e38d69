// Bodies created, changed and destroyed from two other threads while the physics thread steps
// the world. Built with ThreadSanitizer: any unguarded access fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
