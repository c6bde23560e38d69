/**********************************************************************************************
*   app: the composition root. Start-up, the frame loop and teardown; every room below meets
*   here. The frame's steps are exposed so that tests can run them without a window. The
*   loop's plan (when the next frame runs) is core/schedule.h. Main thread only.
**********************************************************************************************/
#pragma once

#include "raylib.h"

#include "core/schedule.h"

struct Element;

// The whole program: start-up, frame loop, teardown; `scene` builds what exists at start (the
// companion passes game_init). Returns the process exit status (the signal number after
// SIGINT or SIGTERM).
int run(Element *(*scene)());

void cleanup();

// Frame steps, in the order the loop runs them.
void measureFrameRate(float dt);                                 // FRAME_RATE over the last frames
void removeQueuedElements();                                      // destroy what was requested
Element *updateElements(Vector2 mouse, float dt, double time);   // returns the hover candidate
// Draws and shows what changed since the last frame drawn (nothing at all when nothing did);
// `exposed`: the window system lost part of the picture and it is shown again. True when
// something was drawn.
bool drawFrame(float dt, bool exposed);
