/**********************************************************************************************
*   looks: see looks.h.
*
*   Only a standing mascot's blink and the timed states ask the loop for frames. The walk's
*   steps are counted from the ground covered, never from the clock, so a walk whose frames
*   come late takes the steps it owes at once instead of sliding, and one that stands in
*   place (against a wall) stops stepping.
**********************************************************************************************/
#include "companion/looks.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();

double blinkGap(float (*random01)()) { return BLINK_GAP_MIN + (BLINK_GAP_MAX - BLINK_GAP_MIN) * random01(); }

LooksPick standing(MiboLooks &looks, double now, bool began, float (*random01)()) {
    if (began) looks.blinkAt = now + blinkGap(random01);
    const double ends = looks.blinkAt + BLINK_SECONDS;
    if (now < looks.blinkAt) return {"idle", looks.blinkAt};
    if (now < ends) return {"idle_blink", ends};
    // The blink is over: the next gap counts from its end, or from now when the frame that
    // should have shown its end came later than that (the loop was held up).
    looks.blinkAt = (now - ends < BLINK_SECONDS ? ends : now) + blinkGap(random01);
    return {"idle", looks.blinkAt};
}

LooksPick walking(MiboLooks &looks, float x, bool began) {
    if (began) looks.steps = 0;
    else looks.steps += std::fabs(x - looks.lastX) / WALK_STEP_PX;
    // The count restarts every cycle, so a long walk never loses the fraction of a step to
    // a float's rounding.
    looks.steps = std::fmod(looks.steps, (float)WALK_PICTURES);
    return {"walk_" + std::to_string((int)looks.steps % WALK_PICTURES), NEVER};
}

}  // namespace

LooksPick looks_pick(MiboLooks &looks, const std::string &state, float x, float dt, double time,
                     float (*random01)()) {
    const double now = time + dt;
    const bool began = state != looks.state;
    if (began) {
        looks.state = state;
        looks.since = now;
    }
    LooksPick pick = {state, NEVER};
    if (state == "idle") {
        pick = standing(looks, now, began, random01);
    } else if (state == "walk") {
        pick = walking(looks, x, began);
    } else if (state == "landed") {
        const double springs = looks.since + SQUASH_SECONDS;
        pick = now < springs ? LooksPick{"landed_0", springs} : LooksPick{"landed_1", NEVER};
    } else if (state == "wired") {
        // On the run time's beat rather than the state's: a live notice that comes while
        // the mascot is already wired does not restart the dance.
        const double beat = std::floor(now / WIRED_BEAT_SECONDS);
        pick = {"wired_" + std::to_string((long long)beat % 2), (beat + 1) * WIRED_BEAT_SECONDS};
    }
    looks.lastX = x;
    return pick;
}

std::string looks_stateOf(const std::string &sprite) {
    const size_t cut = sprite.rfind('_');
    if (cut == std::string::npos) return sprite;
    const std::string tail = sprite.substr(cut + 1);
    bool number = !tail.empty();
    for (char c : tail) number = number && std::isdigit((unsigned char)c);
    return number || tail == "blink" ? sprite.substr(0, cut) : sprite;
}
