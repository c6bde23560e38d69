/**********************************************************************************************
*   platform: see platform.h. Wayland first where a session names one: through XWayland the
*   overlay would float above X11 windows only as the compositor allows, see only X11 windows
*   for its walls, and let clicks through only onto X11 surfaces.
**********************************************************************************************/
#include "platform/platform.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/x11/x11.h"
#ifdef MIBO_WAYLAND
#include "platform/wayland/wayland.h"
#endif

namespace {

Platform windowless;
std::unique_ptr<Platform> opened;

}  // namespace

Platform &platform() { return opened ? *opened : windowless; }

bool platform_open(const char *title) {
    opened.reset();
#ifdef MIBO_WAYLAND
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
        opened = wayland_open(title);
        if (!opened) std::cout << "wayland: no native overlay here; it opens through X11 (XWayland) instead" << std::endl;
    }
#endif
    if (!opened) opened = x11_open(title);
    return opened != nullptr;
}

void platform_adoptWindow() { opened = x11_adopt(); }

void platform_close() {
    if (opened) opened->close();
    opened.reset();
}
