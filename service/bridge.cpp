/*
 * Owns a bridge's loop threads and their stopping: pause waits on the condition variable until the
 * time is up or stopping is set, which stopAll sets under the same mutex before waking all waiters
 * and joining each thread.
 */
#include "bridge.h"

#include <chrono>

Bridge::~Bridge() { stopAll(); }

void Bridge::run(std::function<void()> loop) { threads.emplace_back(std::move(loop)); }

bool Bridge::pause(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    woken.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping.load(); });
    return !stopping;
}

void Bridge::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    woken.notify_all();
    for (std::thread &t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

int64_t unixSeconds() {
    return (int64_t)std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

double backOff(int failures) {
    double seconds = 1;
    // Zero or one failures give 1 s; seven give 64, capped to 60.
    for (int i = 1; i < failures && seconds < 60; i++) seconds *= 2;
    return seconds < 60 ? seconds : 60;
}
