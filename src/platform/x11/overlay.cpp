/**********************************************************************************************
*   overlay: see overlay.h.
**********************************************************************************************/
#include "platform/x11/overlay.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <GL/glx.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace {

Display *display = nullptr;
Window overlay = 0;
Window previousFocus = None;
bool keyboardTaken = false;
std::chrono::steady_clock::time_point nextStackCheck;
bool composited = true;   // assume a compositor until asked, so nothing is cut needlessly
// The connection that read the screen's size stays open until the window exists: an X server
// whose only client hangs up resets itself, and the graphics library's own connection, opened
// right after, can meet the reset and fail.
Display *sizeProbe = nullptr;
bool shapeApplied = false;
std::vector<XRectangle> lastShape;
Atom compositorSelection = None;
// The click pane lives on a connection of its own: events for a window GLFW does not know
// would be read and dropped by GLFW's event loop on the shared one.
Display *paneDisplay = nullptr;
Window pane = 0;
bool hiddenAway = false;
bool watchingPointer = false;

// GLX_MESA_copy_sub_buffer: copies part of the back buffer to the window without a swap, so
// the back buffer keeps the whole picture and only what changed crosses to the X server.
typedef void (*CopySubBuffer)(Display *, GLXDrawable, int, int, int, int);
CopySubBuffer copySubBuffer = nullptr;
bool copySubBufferChecked = false;

CopySubBuffer findCopySubBuffer() {
    if (copySubBufferChecked) return copySubBuffer;
    copySubBufferChecked = true;
    Display *glx = glXGetCurrentDisplay();
    if (!glx || getenv("MIBO_FULL_REDRAW")) return nullptr;
    const char *extensions = glXQueryExtensionsString(glx, DefaultScreen(glx));
    if (!extensions || !strstr(extensions, "GLX_MESA_copy_sub_buffer")) return nullptr;
    copySubBuffer = (CopySubBuffer)glXGetProcAddressARB((const GLubyte *)"glXCopySubBufferMESA");
    return copySubBuffer;
}

bool compositorRunning() {
    if (compositorSelection == None) {
        char name[32];
        snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(display));
        compositorSelection = XInternAtom(display, name, False);
    }
    return XGetSelectionOwner(display, compositorSelection) != None;
}

void applyShape(const std::vector<XRectangle> &rects) {
    XShapeCombineRectangles(display, overlay, ShapeBounding, 0, 0, const_cast<XRectangle *>(rects.data()),
                            (int)rects.size(), ShapeSet, Unsorted);
    lastShape = rects;
    shapeApplied = true;
}

void checkCompositor() {
    bool now = compositorRunning();
    if (now == composited) return;
    composited = now;
    if (composited && shapeApplied) {
        // A compositor blends the transparent pixels itself: show the whole window again.
        XShapeCombineMask(display, overlay, ShapeBounding, 0, 0, None, ShapeSet);
        shapeApplied = false;
        lastShape.clear();
    } else if (!composited) {
        applyShape({});  // nothing visible until the next frame says what is drawn
    }
    XFlush(display);
}

bool findWindow() {
    GLFWwindow *w = glfwGetCurrentContext();
    if (!w) return false;
    display = glfwGetX11Display();
    overlay = glfwGetX11Window(w);
    return display && overlay;
}

// Windows of other programs can vanish between two requests; Xlib's default reaction to the
// resulting BadWindow is to end the process. Errors inside this scope are ignored instead.
struct IgnoreXErrors {
    XErrorHandler previous;
    IgnoreXErrors() { previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; }); }
    ~IgnoreXErrors() {
        XSync(display, False);
        XSetErrorHandler(previous);
    }
};

Window parentOf(Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
}

// The pane goes directly under the overlay, above everything else.
void stackPane() {
    if (!pane) return;
    XSync(display, False);  // the overlay's own restacking, on the other connection, comes first
    XWindowChanges below;
    below.sibling = overlay;
    below.stack_mode = Below;
    XConfigureWindow(paneDisplay, pane, CWSibling | CWStackMode, &below);
    XFlush(paneDisplay);
}

void destroyPane() {
    if (!pane) return;
    XDestroyWindow(paneDisplay, pane);
    XFlush(paneDisplay);
    pane = 0;
}

}  // namespace

bool x11_screenSize(int *width, int *height) {
    if (!sizeProbe) sizeProbe = XOpenDisplay(nullptr);
    if (!sizeProbe) return false;
    *width = DisplayWidth(sizeProbe, DefaultScreen(sizeProbe));
    *height = DisplayHeight(sizeProbe, DefaultScreen(sizeProbe));
    return true;
}

void x11_makeOverlay() {
    if (sizeProbe) {  // the window's own connection holds the server from now on
        XCloseDisplay(sizeProbe);
        sizeProbe = nullptr;
    }
    if (!findWindow()) return;
    Window root = DefaultRootWindow(display);
    XUnmapWindow(display, overlay);
    XSync(display, False);
    // A window manager hands an unmapped window back to the root asynchronously; mapping it
    // again before that would leave it inside the frame.
    for (int i = 0; i < 100 && parentOf(overlay) != root; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, overlay, CWOverrideRedirect, &attributes);
    int screen = DefaultScreen(display);
    XMoveResizeWindow(display, overlay, 0, 0, (unsigned)DisplayWidth(display, screen),
                      (unsigned)DisplayHeight(display, screen));
    checkCompositor();  // cut the window before it shows, or the whole screen flashes black
    // A monitor plugged in, turned or moved reaches the connection as an event, which ends a
    // frame loop's wait (the graphics library selected the outputs' changes alone).
    int randrEvent = 0, randrError = 0;
    if (XRRQueryExtension(display, &randrEvent, &randrError))
        XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A button pressed or released over another window is news too (the walls go while one is
    // down), and only raw events reach a client whatever window the pointer is over.
    int opcode = 0, xiEvent = 0, xiError = 0, major = 2, minor = 0;
    if (XQueryExtension(display, "XInputExtension", &opcode, &xiEvent, &xiError) &&
        XIQueryVersion(display, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask = {XIAllMasterDevices, (int)sizeof bits, bits};
        XISelectEvents(display, root, &mask, 1);
    }
    XMapRaised(display, overlay);
    XSync(display, False);
}

void x11_keepOnTop() {
    if (!display || !overlay || hiddenAway) return;
    auto now = std::chrono::steady_clock::now();
    if (now < nextStackCheck) return;
    nextStackCheck = now + std::chrono::milliseconds(200);

    IgnoreXErrors guard;
    checkCompositor();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
    // Children come bottom-most first; anything mapped after us covers us.
    bool covered = false;
    for (unsigned int i = count; i-- > 0;) {
        if (children[i] == overlay) break;
        XWindowAttributes a;
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable) {
            covered = true;
            break;
        }
    }
    if (children) XFree(children);
    if (covered) {
        XRaiseWindow(display, overlay);
        XFlush(display);
        stackPane();
    }
}

void x11_hideOverlay(bool hidden) {
    if (!display || !overlay || hidden == hiddenAway) return;
    hiddenAway = hidden;
    if (hidden) {
        destroyPane();
        XUnmapWindow(display, overlay);
    } else {
        XMapRaised(display, overlay);
        stackPane();
    }
    XFlush(display);
}

bool x11_overlayHidden() { return hiddenAway; }

void x11_catchClicksEverywhere(bool on) {
    if (!display || !overlay || hiddenAway || on == (pane != 0)) return;
    if (!on) return destroyPane();
    if (!paneDisplay) paneDisplay = XOpenDisplay(DisplayString(display));
    if (!paneDisplay) return;
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    int screen = DefaultScreen(paneDisplay);
    pane = XCreateWindow(paneDisplay, DefaultRootWindow(paneDisplay), 0, 0, (unsigned)DisplayWidth(paneDisplay, screen),
                         (unsigned)DisplayHeight(paneDisplay, screen), 0, 0, InputOnly, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attributes);
    stackPane();  // placed before it is mapped, so it never covers the overlay
    XMapWindow(paneDisplay, pane);
    XFlush(paneDisplay);
}

std::vector<ScreenArea> x11_monitors() {
    std::vector<ScreenArea> out;
    if (!display) return out;
    int event = 0, error = 0, count = 0;
    if (XineramaQueryExtension(display, &event, &error) && XineramaIsActive(display)) {
        XineramaScreenInfo *heads = XineramaQueryScreens(display, &count);
        for (int i = 0; heads && i < count; i++)
            out.push_back({heads[i].x_org, heads[i].y_org, heads[i].width, heads[i].height});
        if (heads) XFree(heads);
        if (!out.empty()) return out;
    }
    if (XRRQueryExtension(display, &event, &error)) {
        XRRMonitorInfo *monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
        for (int i = 0; monitors && i < count; i++)
            out.push_back({monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
        if (monitors) XRRFreeMonitors(monitors);
    }
    return out;
}

void x11_takeCaughtClicks(bool pressed[2], bool released[2]) {
    if (!paneDisplay) return;
    while (XPending(paneDisplay)) {
        XEvent event;
        XNextEvent(paneDisplay, &event);
        if (event.type != ButtonPress && event.type != ButtonRelease) continue;
        int index = event.xbutton.button == Button1 ? 0 : event.xbutton.button == Button3 ? 1 : -1;
        if (index < 0 || event.xbutton.window != pane) continue;
        (event.type == ButtonPress ? pressed : released)[index] = true;
    }
}

bool x11_needsVisibleShape() { return display && overlay && !composited; }

void x11_setVisibleShape(const VisibleRect *rects, int count) {
    if (!x11_needsVisibleShape()) return;
    std::vector<XRectangle> shape((size_t)count);
    for (int i = 0; i < count; i++)
        shape[(size_t)i] = {(short)rects[i].x, (short)rects[i].y, (unsigned short)rects[i].width,
                            (unsigned short)rects[i].height};
    bool same = shape.size() == lastShape.size() &&
                (shape.empty() || memcmp(shape.data(), lastShape.data(), shape.size() * sizeof(XRectangle)) == 0);
    if (same) return;
    applyShape(shape);
    XFlush(display);
}

void x11_captureWholeWindow() {
    if (!display || !overlay) return;
    int screen = DefaultScreen(display);
    XRectangle all = {0, 0, (unsigned short)DisplayWidth(display, screen), (unsigned short)DisplayHeight(display, screen)};
    XShapeCombineRectangles(display, overlay, ShapeInput, 0, 0, &all, 1, ShapeSet, Unsorted);
    XFlush(display);
}

int x11_connectionFd() { return display ? ConnectionNumber(display) : -1; }

bool x11_eventsWaiting() { return display && XPending(display) > 0; }

void x11_watchPointerIn(const VisibleRect *rects, int count) {
    if (!display || !overlay || hiddenAway) return;
    std::vector<XRectangle> shape((size_t)count);
    for (int i = 0; i < count; i++)
        shape[(size_t)i] = {(short)rects[i].x, (short)rects[i].y, (unsigned short)rects[i].width,
                            (unsigned short)rects[i].height};
    XShapeCombineRectangles(display, overlay, ShapeInput, 0, 0, shape.data(), count, ShapeSet, Unsorted);
    XFlush(display);
    watchingPointer = true;
}

void x11_endPointerWatch(bool capturing) {
    if (!watchingPointer) return;
    watchingPointer = false;
    if (!display || !overlay || capturing) return;
    // No rectangle at all: the input shape of a window that lets the pointer through.
    XShapeCombineRectangles(display, overlay, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XFlush(display);
}

void x11_checkStackingSoon() { nextStackCheck = {}; }

bool x11_keyboardHeld() { return keyboardTaken; }

void x11_forgetWindow() {
    if (paneDisplay) {
        destroyPane();
        XCloseDisplay(paneDisplay);
        paneDisplay = nullptr;
    }
    display = nullptr;
    overlay = 0;
    hiddenAway = false;
    keyboardTaken = false;
    watchingPointer = false;
    shapeApplied = false;
    lastShape.clear();
}

void x11_takeKeyboard() {
    if (!display || !overlay || keyboardTaken) return;
    int revert = 0;
    XGetInputFocus(display, &previousFocus, &revert);
    XSetInputFocus(display, overlay, RevertToPointerRoot, CurrentTime);
    XFlush(display);
    keyboardTaken = true;
}

void x11_releaseKeyboard() {
    if (!display || !overlay || !keyboardTaken) return;
    keyboardTaken = false;
    // The window that had the focus may have gone meanwhile; focusing a dead window is an
    // X error, so check that it is still there and viewable.
    IgnoreXErrors guard;
    XWindowAttributes a;
    bool alive = previousFocus != None && previousFocus != PointerRoot &&
                 XGetWindowAttributes(display, previousFocus, &a) && a.map_state == IsViewable;
    XSetInputFocus(display, alive ? previousFocus : PointerRoot, RevertToPointerRoot, CurrentTime);
    XFlush(display);
}

bool x11_canShowRects() { return findCopySubBuffer() != nullptr; }

void x11_showRects(const VisibleRect *rects, int count, int windowHeight) {
    CopySubBuffer copy = findCopySubBuffer();
    Display *glx = glXGetCurrentDisplay();
    GLXDrawable drawable = glXGetCurrentDrawable();
    if (!copy || !glx || !drawable) return;
    // The copy reads the back buffer as it is: a software renderer may still be drawing the
    // frame on its own threads, and what it has not finished would stay on screen until the
    // next change there, which may never come (a block that has come to rest).
    glFinish();
    // GLX counts rows from the bottom.
    for (int i = 0; i < count; i++)
        copy(glx, drawable, rects[i].x, windowHeight - rects[i].y - rects[i].height, rects[i].width, rects[i].height);
    XFlush(glx);
}
