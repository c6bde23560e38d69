/**********************************************************************************************
*   monitors: the screens the companion lives on. The overlay covers the whole X screen, which
*   with monitors of different sizes holds parts that no monitor shows; walls keep every body
*   out of those parts, and bodies cross from one monitor to the next only where they touch.
*   With one monitor the walls are the two screen frames as ever. Main thread.
**********************************************************************************************/
#pragma once

#include <vector>

#include "raylib.h"

// At least one: the whole screen when the X server names no monitor.
const std::vector<Rectangle> &monitors();
bool severalMonitors();
// The monitor holding the point, or the nearest one.
Rectangle monitorAt(Vector2 point);
// A box (by its centre and size) moved into the monitor where it sticks out of it.
Vector2 insideMonitor(Vector2 centre, Vector2 size, Rectangle monitor);

// Walls (x, y, width, height) of thickness t outside every stretch of a monitor's edge that
// no other monitor continues, reaching t past each end to close the corners, and cut away
// wherever they would cover a monitor.
std::vector<Rectangle> monitorWalls(const std::vector<Rectangle> &screens, float t);

// Reads the monitors and builds the screen walls; at start-up, once the physics world exists.
void monitors_start();
// Reads the monitors again once a second while frames run, and in a catch-up frame (see
// app_catchingUp), and takes them when they changed (a monitor added, removed, moved or resized).
void monitors_update(double time, float dt);
// Takes a new layout: the walls are built anew, and bodies left where no monitor shows are
// brought onto the nearest one.
void monitors_set(const std::vector<Rectangle> &layout);
