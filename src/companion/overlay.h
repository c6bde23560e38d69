/**********************************************************************************************
*   overlay: the walls that keep loose objects on screen, and periodic timing. Main thread.
**********************************************************************************************/
#pragma once

#include "raylib.h"

// A frame of four immovable bodies of thickness t just outside r, on the given collision
// layer. Returns their ids (top, bottom, left, right) in an array the caller owns and
// releases with delete[]; an id is -1 where the body table was full.
int *createWalls(Rectangle r, float t, int layer);

// One such immovable body (the caller may hold the world lock); its id, or -1 when the table is full.
int createWallBody(Vector2 centre, float width, float height, int layer);

// True in the frame in which time - offset passes a whole multiple of interval (once, also when
// a long frame after an idle wait passes several).
bool everyInterval(double time, float dt, float interval, float offset);
// Seconds from the end of this frame (time + dt) until everyInterval is next true.
double untilInterval(double time, float dt, float interval, float offset);

extern int *wallIDs;       // bodies of the focused-window walls (top, bottom, left, right), or null
extern Rectangle wallRect; // the rectangle they were last built for

// Ten times a second while frames run, and in a catch-up frame (see app_catchingUp): rebuilds
// the walls around the focused window when it moved, and takes them away while a mouse
// button is down. It asks for no frames of its own: news wakes a waiting loop.
void overlay_update(double time, float dt);
