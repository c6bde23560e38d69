/**********************************************************************************************
*   overlay: what the graphics library cannot do for the overlay window on X11.
*
*   Under a reparenting window manager the frame around a managed window swallows every
*   click, whatever input shape the window itself has. So the overlay is taken away from the
*   window manager (override-redirect), kept above the other windows by raising it when
*   something is stacked over it, and given the keyboard explicitly only while a typing entry
*   needs it. Kept apart from raylib.h: Xlib's Font and Window collide with raylib's names.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <vector>

// The size of the whole X screen (every monitor); false when no X display can be opened
// (DISPLAY unset or unreachable). The window is created at this size: created "full screen"
// instead, the graphics library would take a monitor and warp the person's pointer to its middle.
// Its connection stays open until x11_makeOverlay, so the server never loses its last client
// between the two.
bool x11_screenSize(int *width, int *height);
// Turns the current GLFW window into an unmanaged, raised window covering the screen.
void x11_makeOverlay();
// Raises the overlay again if another top-level window is above it. Cheap enough to call
// every frame: it asks the X server at most a few times a second.
void x11_keepOnTop();
// Without a compositing manager the X server shows transparent pixels black, so the overlay
// is then cut to the pixels it really draws (the X Shape extension). True while that is needed;
// checked again a few times a second, so a compositor started or stopped later is noticed.
bool x11_needsVisibleShape();
struct VisibleRect {
    int x, y, width, height;
};
// Sets the part of the overlay that can be seen (only while x11_needsVisibleShape()).
void x11_setVisibleShape(const VisibleRect *rects, int count);

// Shows the given rectangles of the frame drawn so far (top-left origin, screen pixels) and
// nothing else: the rest of the window keeps its picture. False, and nothing shown, when the
// OpenGL driver cannot; the whole frame must then be drawn and swapped.
bool x11_canShowRects();
void x11_showRects(const VisibleRect *rects, int count, int windowHeight);

// While the overlay captures the mouse, its whole area takes clicks, also where it is cut to
// what it draws (a click on a transparent part of an element still belongs to the element).
void x11_captureWholeWindow();

// The X server takes clicks only where a window is shown, however wide its input shape. So
// while an element takes clicks all over the screen but the window is cut to what it draws
// (placing blocks without a compositor), an invisible pane just under the overlay takes the
// clicks that land where nothing is drawn; the desktop stays in sight.
void x11_catchClicksEverywhere(bool on);
// Adds the presses and releases the pane took since the last call (index 0 left, 1 right).
void x11_takeCaughtClicks(bool pressed[2], bool released[2]);

// A full-screen program has the focus: the overlay steps aside (unmapped: nothing shown, no
// clicks taken) until it comes back.
void x11_hideOverlay(bool hidden);
bool x11_overlayHidden();

struct ScreenArea {
    int x, y, width, height;
};
// The monitors, in screen pixels: Xinerama's heads (which a server with RandR reports from its
// outputs too, and a server running the older Xinerama reports where RandR sees only the
// first screen), else RandR's monitors; empty when the server tells neither.
std::vector<ScreenArea> x11_monitors();

// Waiting for news. The descriptor of the window's X connection for poll() (-1 without a
// window), and whether events are already waiting in its queue or on the wire: the graphics
// library may have read them in answer to another request, and poll() would not see them.
int x11_connectionFd();
bool x11_eventsWaiting();
// While the loop waits, the pointer passes through the overlay everywhere, and a window that
// takes no pointer hears of no pointer. So for the wait the overlay takes the pointer in these
// rectangles (where the elements are): its arrival there is an event that ends the wait.
// Ended with x11_endPointerWatch, which leaves the pointer passing through everywhere again
// unless `capturing` (the input code has taken the whole window over meanwhile).
void x11_watchPointerIn(const VisibleRect *rects, int count);
void x11_endPointerWatch(bool capturing);
// The next x11_keepOnTop asks the X server at once, whenever it last did (after a wait, in which
// anything may have been stacked over the overlay).
void x11_checkStackingSoon();
// Whether the overlay holds the keyboard (a typing entry is open).
bool x11_keyboardHeld();

// Before the window closes: every call below becomes a no-op, since the X connection it used
// goes with the window.
void x11_forgetWindow();

// Gives the overlay the keyboard focus / hands it back to the window that had it.
void x11_takeKeyboard();
void x11_releaseKeyboard();
