/**********************************************************************************************
*   wayland: the overlay as layer-shell surfaces, one per output, on the overlay layer, drawn
*   with an EGL context of its own into which raylib's rlgl draws (raylib's own windows cannot be
*   layer surfaces). The pointer and the keyboard come from the seat; the focused window of
*   another program from the compositor's socket (compositor_ipc.h).
*
*   Coordinates are the compositor's logical pixels; each output is drawn at its own whole
*   scale (a fractional one comes as the next whole one, which the compositor brings down).
**********************************************************************************************/
#pragma once

#include <memory>

#include "platform/platform.h"

// Null (and says why, once, on stdout) when WAYLAND_DISPLAY is unset, the compositor cannot be
// reached, or it offers no zwlr_layer_shell_v1 (GNOME): the caller falls back to X11 (XWayland).
std::unique_ptr<Platform> wayland_open(const char *title);
