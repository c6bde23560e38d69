/**********************************************************************************************
*   schedule: see schedule.h.
**********************************************************************************************/
#include "core/schedule.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();
// After news of the other windows, frames run this long: the walls' probe and the stacking
// check, which run a few times a second, both get their turn before the next wait.
constexpr double NEWS_SECONDS = 0.25;
// Catch-up frames come at most this often, however much news (a window dragged around).
constexpr double CATCH_UP_SECONDS = 0.1;
double soonestRequest = NEVER;  // seconds after the current frame's start
double awakeUntil = -NEVER;
bool catchUpOwed = false, catchingUp = false;
double lastCatchUp = -NEVER;
double frameNow = 0, lastQuietWake = -NEVER;
// Signalled by app_wakeFromSignal: a signal may reach any thread, and poll() on the main one
// is then not interrupted; a write to this descriptor always ends the wait.
int wakeFd = -1;
void (*frameHook)() = nullptr;

}  // namespace

void app_wakeIn(double seconds) {
    if (seconds < soonestRequest) soonestRequest = seconds;
}

void app_wakeSoon() { app_wakeIn(0); }

void app_wakeFromSignal() {
    if (wakeFd < 0) return;
    const int saved = errno;
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
    }
    errno = saved;
}

bool app_catchingUp() { return catchingUp; }

// A while after the last quiet wake, as after news: frames running that long at the usual
// rate are busy, and the checks take their turns again.
bool app_resting() { return !catchingUp && !catchUpOwed && frameNow - lastQuietWake < NEWS_SECONDS; }

bool app_beginFrame(double now, bool afterQuietWait) {
    frameNow = now;
    if (afterQuietWait) lastQuietWake = now;
    catchingUp = catchUpOwed && now - lastCatchUp >= CATCH_UP_SECONDS;
    if (catchingUp) {
        catchUpOwed = false;
        lastCatchUp = now;
    }
    return catchingUp;
}

double app_planNextFrame(const FrameActivity &frame, double now, double usualNext, bool *waits) {
    const double requested = now + soonestRequest;
    const bool animating = soonestRequest <= 0;
    soonestRequest = NEVER;
    if (frame.news) {
        awakeUntil = std::max(awakeUntil, now + NEWS_SECONDS);
        catchUpOwed = true;
    }
    const bool idle = frame.worldAsleep && !frame.drew && !frame.attended && !animating && !catchUpOwed &&
                      now >= awakeUntil;
    // The first quiet frame waits: a body that a frame set moving is woken by the physics
    // thread's next step, which then tells the loop (see the wake listener in run()).
    *waits = idle && requested > usualNext;
    return *waits ? requested : usualNext;
}

void app_openWakeDescriptor() {
    if (wakeFd < 0) wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

int app_wakeDescriptor() { return wakeFd; }

void app_takeWake() {
    if (wakeFd < 0) return;
    uint64_t signals;
    if (read(wakeFd, &signals, sizeof signals) < 0) {
    }
}

void app_setFrameHook(void (*hook)()) { frameHook = hook; }

void (*app_frameHook())() { return frameHook; }

void app_newsArrived() { catchUpOwed = true; }
