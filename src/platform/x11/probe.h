/**********************************************************************************************
*   probe: where the focused desktop window is, asked of the X server over a connection of
*   our own (libxcb). Main thread only; at most ten probes a second. The same connection hears
*   of changes to the screen's top-level windows and to the root's properties, so that a frame
*   loop waiting for news wakes when a window moves, restacks, maps, or the focus changes.
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <vector>

#include "raylib.h"

// The whole X screen, for the full-screen checks and the fallback rectangle.
void window_setScreenSize(float width, float height);

extern uint32_t lastwindow;  // the last top-level window whose rectangle was accepted

void window_connect();
void window_disconnect();
// The connection's descriptor for poll(), -1 without a connection.
int window_connectionFd();
// Reads and drops the events that came since the last call; true when there was any.
bool window_drainEvents();
// The frame rectangle of the focused top-level window; the whole screen when the X server
// does not answer. A full-screen or empty window at the origin gives the last accepted
// window's current rectangle instead (or itself while none was accepted).
Rectangle getWindowPosition();
// Whether the window that had the focus at the last probe is a full-screen program (a video,
// a game, a presentation): a client window that the window manager manages and shows, that
// asked to be full screen or covers a monitor. The root window (where some window managers
// leave the focus when nothing has it), the desktop, unmanaged windows such as the overlay
// itself, and no focus at all never are.
bool window_focusedFullscreen();
// The monitors a full-screen window may cover (the whole screen until told).
void window_setMonitors(const std::vector<Rectangle> &monitors);
// Where the pointer is on the screen; false when the X server does not say.
bool window_pointer(Vector2 *at);
// Whether the left or right mouse button is down anywhere on the screen (the overlay sees
// no clicks that pass through it, so raylib's button state cannot tell).
bool window_mouseButtonDown();
