/**********************************************************************************************
*   x11: the overlay as an X11 window (see platform.h), made by the graphics library and then
*   taken from the window manager, cut to what it draws and kept on top (overlay.h); the
*   focused window from a connection of its own (probe.h).
**********************************************************************************************/
#pragma once

#include <memory>

#include "platform/platform.h"

// Null, with the reason printed, when no X display can be opened or it gives no OpenGL window.
std::unique_ptr<Platform> x11_open(const char *title);
// The graphics library's open window as it stands (see platform_adoptWindow).
std::unique_ptr<Platform> x11_adopt();
