/**********************************************************************************************
*   schedule: when the frame loop runs its next frame, and what asks for one. Elements ask
*   from their updates; the loop (app) plans with what a frame saw. Main thread only, except
*   app_wakeFromSignal.
**********************************************************************************************/
#pragma once

// Called once a frame on the main thread, after the elements' updates and input dispatch and
// before drawing, so that whoever installs it sees every element where this frame draws it.
void app_setFrameHook(void (*hook)());

// --- Waiting for news ---------------------------------------------------------------------------
// While nothing moves, nothing changes on screen and nobody is at the controls, the loop stops
// running frames: it waits for the window system, a reply from the network or a signal, at most until
// the earliest moment that something asked for. Whatever changes later by itself (a countdown
// that ends, an animation's next picture) asks here, from its update, for the frame that shows
// it, and asks again in every frame while it still waits: a frame's requests are forgotten once
// the loop has planned the next one.
void app_wakeIn(double seconds);  // a frame at most `seconds` after the start of this one
void app_wakeSoon();               // the next frame at the usual rate: something animates
// Ends a wait at once. Any thread; safe in a signal handler.
void app_wakeFromSignal();
// True in a frame that follows news from the window system (another window moved or took the
// focus, a button was pressed anywhere, the screen changed, the pointer came): the checks that
// run a few times a second (walls, monitors, stacking) run in it whatever their schedule, since
// a waiting loop skipped their turns. At most ten such frames a second.
bool app_catchingUp();
// True in the frames shortly after a wait that the clock ended, with no news: the loop only
// woke for a timer, and the checks above skip their turns then (they guard against news missed
// while frames run at the usual rate, and the waits would otherwise bring one at every wake).
bool app_resting();

// What one frame saw, for the loop's plan.
struct FrameActivity {
    bool worldAsleep = true;  // every movable body sleeps
    bool drew = false;        // the frame drew something
    bool attended = false;    // a button held, a typing entry open, the pointer near an element
                              // (among the boxes of the elements but over none of them)
    bool news = false;        // the window system told of a change to the other windows
};
// Plans the next frame after one that started at `now` (seconds on the loop's clock) and saw
// `frame`; `usualNext` is when it is due at the usual rate. The loop waits for news (*waits)
// once a while of frames has seen nothing at all (so that what a frame set moving shows up in
// the world first) and no catch-up is owed; then until the earliest requested frame, with no
// bound when none was asked for. Returns when to run the next frame; forgets this frame's
// requests.
double app_planNextFrame(const FrameActivity &frame, double now, double usualNext, bool *waits);
// At the start of a frame at `now`, `afterQuietWait` when it follows a wait that the clock
// ended: whether it is a catch-up frame (see app_catchingUp, app_resting).
bool app_beginFrame(double now, bool afterQuietWait = false);

// The descriptor that app_wakeFromSignal makes readable (-1 until app_openWakeDescriptor), for
// the loop's poll(); app_takeWake reads it empty again.
void app_openWakeDescriptor();
int app_wakeDescriptor();
void app_takeWake();
// The hook installed with app_setFrameHook, or null.
void (*app_frameHook())();
// The last wait ended with news from the window system: the frame that wakes to it catches up.
void app_newsArrived();
