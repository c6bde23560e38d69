/**********************************************************************************************
*   window: where the focused desktop window is, asked of the X server over a connection of
*   our own (libxcb). Main thread only; at most ten probes a second.
**********************************************************************************************/
#pragma once

#include <cstdint>

#include "raylib.h"

extern uint32_t lastwindow;  // the last top-level window whose rectangle was accepted

void window_connect();
void window_disconnect();
// The frame rectangle of the focused top-level window; the whole screen when the X server
// does not answer. A full-screen or empty window at the origin gives the last accepted
// window's current rectangle instead (or itself while none was accepted).
Rectangle getWindowPosition();
// Whether the window that had the focus at the last probe is a full-screen program (a video,
// a game, a presentation): it asked to be full screen, or it covers the whole screen and is
// neither the desktop nor an unmanaged window such as the overlay itself.
bool window_focusedFullscreen();
// Where the pointer is on the screen; false when the X server does not say.
bool window_pointer(Vector2 *at);
// Whether the left or right mouse button is down anywhere on the screen (the overlay sees
// no clicks that pass through it, so raylib's button state cannot tell).
bool window_mouseButtonDown();
