/**********************************************************************************************
*   looks: the picture the mascot shows within its state. The mascot's behaviour picks a
*   state (idle, walk, landed, wired, ...); a state of several pictures names them
*   <state>_<n> (idle_blink for the blink), and this picks among them: the walk's steps follow
*   the ground covered, a standing mascot blinks now and then, a landing squashes and springs
*   back, and live it bounces to a beat. A picture that changes by itself says when, so that
*   the frame loop can sleep until then and not a frame longer or shorter.
**********************************************************************************************/
#pragma once

#include <string>

// Ground covered per picture of the walk: a faster walk steps faster.
constexpr float WALK_STEP_PX = 16;
constexpr int WALK_PICTURES = 4;
// A blink comes this long after the last one ended (or after the mascot came to stand),
// drawn at random between the two, and lasts BLINK_SECONDS.
constexpr double BLINK_GAP_MIN = 3, BLINK_GAP_MAX = 6;
constexpr double BLINK_SECONDS = 0.15;
// The landing's squash, before it springs back for the rest of the landed state.
constexpr double SQUASH_SECONDS = 0.15;
constexpr double WIRED_BEAT_SECONDS = 0.4;

// What the choice remembers from one frame to the next: one per mascot.
struct MiboLooks {
    std::string state;     // the state of the last frame
    double since = 0;      // the run time that state began
    float lastX = 0;       // where the mascot stood, across the screen, the last frame
    float steps = 0;       // walking: the ground covered since the walk began, in pictures
    double blinkAt = 0;    // standing: the run time the next blink begins
};

struct LooksPick {
    std::string sprite;  // the picture's name under assets/mibo/
    double changesAt;    // the run time it changes by itself; infinite when only moving changes it
};

// The picture for `state` in the frame from `time` to `time + dt`, which shows how things are at
// its end, the mascot's centre being at `x` then. `random01` (a draw in [0, 1]) is asked only when
// a blink is planned.
LooksPick looks_pick(MiboLooks &looks, const std::string &state, float x, float dt, double time, float (*random01)());

// The state a picture belongs to: "walk_2" -> "walk", "idle_blink" -> "idle", "fall" -> "fall".
std::string looks_stateOf(const std::string &sprite);
