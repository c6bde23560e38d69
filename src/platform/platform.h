/**********************************************************************************************
*   platform: the window system beneath the companion. One overlay covering every monitor,
*   transparent, on top, letting the pointer through except where asked; the pointer, the
*   buttons and typing that reach it; the monitors; the focused window of another program and
*   whether it is full screen; and what the frame loop waits on.
*
*   Two backends: X11 (an override-redirect GLFW window cut with the Shape extension) and
*   Wayland (one layer-shell surface per output with an EGL context of its own). Before one is
*   opened, and in tests that run frames without a window, `platform()` is a backend that has
*   no window: every call does nothing and answers "nothing there".
*
*   Coordinates are screen pixels with the origin at the top-left of the box around every
*   monitor. Main thread only.
**********************************************************************************************/
#pragma once

#include <vector>

#include "raylib.h"

struct PlatformRect {
    int x, y, width, height;
};

// Typing, as it came: a character (a code point), or one of the editing keys.
enum PlatformKey { PLATFORM_KEY_NONE = 0, PLATFORM_KEY_ENTER, PLATFORM_KEY_BACKSPACE };
struct PlatformTyped {
    int codepoint = 0;
    PlatformKey key = PLATFORM_KEY_NONE;
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual const char *name() const { return "none"; }

    // --- the overlay --------------------------------------------------------------------
    // The size of the whole screen (the box around every monitor).
    virtual int width() const { return 0; }
    virtual int height() const { return 0; }
    virtual bool shouldClose() { return false; }
    // Before the overlay closes: the graphics objects are gone, the window goes next.
    virtual void close() {}

    // --- drawing ------------------------------------------------------------------------
    // A frame draws the same picture into each view (one per output on Wayland, one window on
    // X11), in screen coordinates; beginView makes view `i` the target.
    virtual int viewCount() const { return 0; }
    virtual void beginView(int view) { (void)view; }
    // Clips what is drawn next to a box of the screen; a width of 0 or less ends the clip.
    virtual void clipTo(PlatformRect box) { (void)box; }
    // Shows the whole frame drawn into every view.
    virtual void present() {}
    // Shows only these boxes of the frame drawn so far, the rest keeping its picture; only
    // where canShowRects() (otherwise every frame that shows anything draws all of it).
    virtual bool canShowRects() { return false; }
    virtual void showRects(const std::vector<PlatformRect> &boxes) { (void)boxes; }
    // Reads what the window system sent, without waiting.
    virtual void pollEvents() {}
    // Whether the window system asked for (part of) the picture again since the last call.
    virtual bool takeExposed() { return false; }

    // --- what is seen and what takes the pointer ----------------------------------------
    // Whether transparent pixels would show black, so that the overlay must be cut to what it
    // draws (setVisibleShape); checked again a few times a second.
    virtual bool needsVisibleShape() { return false; }
    // Where the overlay is: while cutting is needed, the pixels it draws (the part that is
    // seen); otherwise the boxes of the elements that take the pointer, where a window system
    // that keeps the two apart (Wayland's input region) lets the pointer reach the overlay.
    virtual void setVisibleShape(const std::vector<PlatformRect> &rects) { (void)rects; }
    // Whether the pointer reaches the overlay only where setVisibleShape says, also while no
    // cutting is needed (Wayland's input region); X11 watches for the pointer instead.
    virtual bool pointerByShape() { return false; }
    // Pass-through on: the pointer goes through wherever no element is; off: the whole
    // overlay takes it (an element is under the pointer or holds it).
    virtual void setPassThrough(bool on) { (void)on; }
    // Clicks all over the screen while the overlay is cut to what it draws (placing blocks).
    virtual void catchClicksEverywhere(bool on) { (void)on; }

    // --- the pointer, the buttons and typing --------------------------------------------
    // Where the pointer is over the overlay; far off screen when it is not.
    virtual Vector2 cursor() { return {-1e6f, -1e6f}; }
    // Ors into the arrays the presses and releases (index 0 left, 1 right) since the last
    // call: a tap inside one frame is never lost.
    virtual void takeButtons(bool pressed[2], bool released[2]) { (void)pressed, (void)released; }
    // Appends the typing since the last call.
    virtual void takeTyped(std::vector<PlatformTyped> &typed) { (void)typed; }
    // The keyboard, only while a typing entry is open.
    virtual void takeKeyboard() {}
    virtual void releaseKeyboard() {}
    virtual bool keyboardHeld() { return false; }
    // Where the pointer is anywhere on the screen, and whether a button is down anywhere:
    // false where the window system does not tell a program that.
    virtual bool pointerAnywhere(Vector2 *at) { (void)at; return false; }
    virtual bool buttonDownAnywhere() { return false; }

    // --- other programs -----------------------------------------------------------------
    // Keeps the overlay above the other windows; cheap enough for every frame.
    virtual void keepOnTop() {}
    virtual void checkStackingSoon() {}
    // Stepping aside for a full-screen program: nothing shown, no clicks taken.
    virtual void hide(bool hidden) { (void)hidden; }
    virtual bool hidden() { return false; }
    // The monitors; empty when the window system names none (the whole screen is one).
    virtual std::vector<PlatformRect> monitors() { return {}; }
    // The monitors a full-screen window may cover.
    virtual void setMonitors(const std::vector<Rectangle> &monitors) { (void)monitors; }
    // The rectangle of the focused window of another program; false when there is none to
    // stand on (the caller keeps what it had, or the whole screen).
    virtual bool focusedWindow(Rectangle *r) { (void)r; return false; }
    // Whether the focused window is a full-screen program (as of the last focusedWindow).
    virtual bool focusedFullscreen() { return false; }

    // --- waiting for news ---------------------------------------------------------------
    // The descriptors whose input is news from the window system.
    virtual void newsDescriptors(std::vector<int> &fds) { (void)fds; }
    // Before a wait: true when news already came (read into a queue), and the loop must not
    // sleep. Otherwise the backend is ready for the wait, which endWait closes, telling whether
    // what the descriptors brought was news (rather than the window system's own business).
    virtual bool beginWait() { return false; }
    virtual bool endWait() { return true; }
    // Reads and drops the news since the last call: true when there was any.
    virtual bool drainNews() { return false; }
    // For a wait, where the pointer's arrival must end it (the boxes of the elements);
    // endPointerWatch leaves the pointer passing through everywhere again unless `capturing`.
    virtual void watchPointerIn(const std::vector<PlatformRect> &boxes) { (void)boxes; }
    virtual void endPointerWatch(bool capturing) { (void)capturing; }
};

// The open backend, or the one without a window.
Platform &platform();

// Opens the overlay: Wayland where WAYLAND_DISPLAY names a compositor that offers layer-shell,
// X11 otherwise. After it the graphics library draws into the overlay (its textures and fonts
// load). False, with the reason printed, when neither can.
bool platform_open(const char *title);
// Closes the overlay; platform() has no window again.
void platform_close();
// Takes the graphics library's window that is already open (a test's) as an X11 view as it
// stands: not made an overlay, and left open by platform_close.
void platform_adoptWindow();
