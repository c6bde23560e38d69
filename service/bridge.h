/**********************************************************************************************
*   bridge: a chat or a live list kept in step with the store from threads of its own. A bridge
*   never stops the service: whatever fails is logged and tried again after a pause that grows
*   (up to a minute) while it keeps failing.
**********************************************************************************************/
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Bridge {
public:
    Bridge() = default;
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;
    // Stops every thread and waits for them; a thread blocked on the network gives up within a second.
    virtual ~Bridge();

protected:
    void run(std::function<void()> loop);
    // Sleeps, or returns false at once when the bridge is stopping.
    bool pause(double seconds);
    // Call from the derived destructor's first line, so no thread outlives the members it uses.
    void stopAll();
    std::atomic<bool> stopping{false};

private:
    std::mutex mutex;
    std::condition_variable woken;
    std::vector<std::thread> threads;
};

// The pause before the next try after `failures` failures in a row: 1, 2, 4 … 60 seconds.
double backOff(int failures);

// Seconds since the epoch, as bridged lines are stamped.
int64_t unixSeconds();
