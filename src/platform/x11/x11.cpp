/**********************************************************************************************
*   x11: see x11.h. Input arrives through GLFW's callbacks, latched as it comes: a tap can press
*   and release a button within one frame, and a once-a-frame look at the state would miss it.
*   raylib's own callbacks keep running behind ours.
**********************************************************************************************/
#include "platform/x11/x11.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <GLFW/glfw3.h>

#include "platform/x11/overlay.h"
#include "platform/x11/probe.h"

namespace {

// Each chained pointer holds the callback GLFW handed back when ours replaced it (raylib's). Every
// handler here latches first and then calls it, so raylib's own input state keeps updating, and
// close() puts these back on an adopted window.
GLFWmousebuttonfun chainedButtonCallback = nullptr;
GLFWcharfun chainedCharCallback = nullptr;
GLFWkeyfun chainedKeyCallback = nullptr;
GLFWwindowrefreshfun chainedRefreshCallback = nullptr;
// Indexed by GLFW button number, 0 for left and 1 for right. Press and release latch separately,
// so a tap that presses and releases within one frame still reports both. takeButtons is the only
// place that clears them.
bool pressedLatch[2] = {false, false};
bool releasedLatch[2] = {false, false};
// Characters, Enter and Backspace share one vector in arrival order, so a Backspace typed between
// two characters removes the right one.
std::vector<PlatformTyped> typedLatch;
// Set by the refresh callback and read and cleared only by takeExposed.
bool exposed = false;

void onButton(GLFWwindow *window, int button, int action, int mods) {
    // Other buttons, such as the middle one, are not latched; they only reach the chained
    // callback.
    if (button >= 0 && button < 2) {
        if (action == GLFW_PRESS) pressedLatch[button] = true;
        if (action == GLFW_RELEASE) releasedLatch[button] = true;
    }
    if (chainedButtonCallback) chainedButtonCallback(window, button, action, mods);
}

// A bound, so that typing into a window nobody reads for a long time cannot grow it.
void latchTyped(PlatformTyped typed) {
    // Past 4096 entries, new input is dropped and older entries are kept.
    if (typedLatch.size() < 4096) typedLatch.push_back(typed);
}

void onChar(GLFWwindow *window, unsigned int codepoint) {
    // A code point with PLATFORM_KEY_NONE marks a plain character; the special keys below carry
    // code 0 instead.
    latchTyped({(int)codepoint, PLATFORM_KEY_NONE});
    if (chainedCharCallback) chainedCharCallback(window, codepoint);
}

void onKey(GLFWwindow *window, int key, int scancode, int action, int mods) {
    // Enter counts once, on press only. Backspace also counts on GLFW_REPEAT, so holding it keeps
    // deleting.
    if (key == GLFW_KEY_ENTER && action == GLFW_PRESS) latchTyped({0, PLATFORM_KEY_ENTER});
    if (key == GLFW_KEY_BACKSPACE && (action == GLFW_PRESS || action == GLFW_REPEAT)) latchTyped({0, PLATFORM_KEY_BACKSPACE});
    if (chainedKeyCallback) chainedKeyCallback(window, key, scancode, action, mods);
}

// The X server forgets covered or newly shown parts of the window; it asks for them again.
void onRefresh(GLFWwindow *window) {
    exposed = true;
    if (chainedRefreshCallback) chainedRefreshCallback(window);
}

// Converts field by field, keeping the count and order, so an index into the result matches the
// same index in the input.
std::vector<VisibleRect> asVisible(const std::vector<PlatformRect> &rects) {
    std::vector<VisibleRect> out;
    out.reserve(rects.size());
    for (const PlatformRect &r : rects) out.push_back({r.x, r.y, r.width, r.height});
    return out;
}

class X11Platform : public Platform {
public:
    // The window is whatever GLFW context is current. Without one, no callbacks are hooked and
    // viewCount() is 0. An adopted window neither sets the probe's screen size nor opens the probe
    // connection.
    X11Platform(int width, int height, bool adopted) : adopted(adopted), screenWidth(width), screenHeight(height) {
        window = glfwGetCurrentContext();
        if (window) {
            chainedButtonCallback = glfwSetMouseButtonCallback(window, onButton);
            chainedCharCallback = glfwSetCharCallback(window, onChar);
            chainedKeyCallback = glfwSetKeyCallback(window, onKey);
            chainedRefreshCallback = glfwSetWindowRefreshCallback(window, onRefresh);
        }
        if (adopted) return;
        window_setScreenSize((float)width, (float)height);
        window_connect();
    }
    ~X11Platform() override { close(); }

    const char *name() const override { return "x11"; }
    int width() const override { return screenWidth; }
    int height() const override { return screenHeight; }
    bool shouldClose() override { return WindowShouldClose(); }
    void close() override {
        // window is nulled on every path, so the destructor's call after an explicit close() does
        // nothing.
        if (!window) return;
        // An adopted window stays open for its owner; only our hooks are undone.
        if (adopted) {
            glfwSetMouseButtonCallback(window, chainedButtonCallback);
            glfwSetCharCallback(window, chainedCharCallback);
            glfwSetKeyCallback(window, chainedKeyCallback);
            glfwSetWindowRefreshCallback(window, chainedRefreshCallback);
            window = nullptr;
            return;
        }
        // The overlay code's handle is dropped before CloseWindow frees that connection. The
        // probe's own connection is closed last, since it is separate.
        x11_forgetWindow();  // closing the window frees the X connection the overlay code holds
        CloseWindow();
        window_disconnect();
        window = nullptr;
    }

    int viewCount() const override { return window ? 1 : 0; }
    void beginView(int) override { BeginDrawing(); }
    void clipTo(PlatformRect box) override {
        // A box with no area ends scissoring instead of clipping to nothing.
        if (box.width > 0 && box.height > 0) {
            BeginScissorMode(box.x, box.y, box.width, box.height);
        } else {
            EndScissorMode();
        }
    }
    void present() override { SwapScreenBuffer(); }
    bool canShowRects() override { return x11_canShowRects(); }
    void showRects(const std::vector<PlatformRect> &boxes) override {
        const std::vector<VisibleRect> rects = asVisible(boxes);
        x11_showRects(rects.data(), (int)rects.size(), screenHeight);
    }
    void pollEvents() override { PollInputEvents(); }
    // Read and clear together, so each refresh request is reported once.
    bool takeExposed() override {
        const bool was = exposed;
        exposed = false;
        return was;
    }

    bool needsVisibleShape() override { return x11_needsVisibleShape(); }
    void setVisibleShape(const std::vector<PlatformRect> &rects) override {
        const std::vector<VisibleRect> shape = asVisible(rects);
        x11_setVisibleShape(shape.data(), (int)shape.size());
    }
    void setPassThrough(bool on) override {
        if (on) {
            SetWindowState(FLAG_WINDOW_MOUSE_PASSTHROUGH);
        } else {
            ClearWindowState(FLAG_WINDOW_MOUSE_PASSTHROUGH);
            x11_captureWholeWindow();
        }
    }
    void catchClicksEverywhere(bool on) override { x11_catchClicksEverywhere(on); }

    // Polled: a window the pointer passes through hears of no motion.
    Vector2 cursor() override {
        // Reports 0,0 when there is no window, since x and y start at zero.
        double x = 0, y = 0;
        if (window) glfwGetCursorPos(window, &x, &y);
        return {(float)x, (float)y};
    }
    void takeButtons(bool pressed[2], bool released[2]) override {
        // Clicks that x11_takeCaughtClicks reports are put into the latches before the merge, so
        // they go out in the same pass. The caller's flags are ORed, never overwritten, and the
        // latches are cleared afterwards.
        x11_takeCaughtClicks(pressedLatch, releasedLatch);
        for (int b = 0; b < 2; b++) {
            pressed[b] = pressed[b] || pressedLatch[b];
            released[b] = released[b] || releasedLatch[b];
            pressedLatch[b] = releasedLatch[b] = false;
        }
    }
    void takeTyped(std::vector<PlatformTyped> &typed) override {
        // Appends to what the caller already holds.
        typed.insert(typed.end(), typedLatch.begin(), typedLatch.end());
        typedLatch.clear();
    }
    void takeKeyboard() override { x11_takeKeyboard(); }
    void releaseKeyboard() override { x11_releaseKeyboard(); }
    bool keyboardHeld() override { return x11_keyboardHeld(); }
    bool pointerAnywhere(Vector2 *at) override { return window_pointer(at); }
    bool buttonDownAnywhere() override { return window_mouseButtonDown(); }

    void keepOnTop() override { x11_keepOnTop(); }
    void checkStackingSoon() override { x11_checkStackingSoon(); }
    void hide(bool hidden) override { x11_hideOverlay(hidden); }
    bool hidden() override { return x11_overlayHidden(); }
    std::vector<PlatformRect> monitors() override {
        std::vector<PlatformRect> out;
        for (const ScreenArea &a : x11_monitors()) out.push_back({a.x, a.y, a.width, a.height});
        return out;
    }
    void setMonitors(const std::vector<Rectangle> &monitors) override { window_setMonitors(monitors); }
    bool focusedWindow(Rectangle *r) override {
        *r = getWindowPosition();
        return true;
    }
    bool focusedFullscreen() override { return window_focusedFullscreen(); }

    void newsDescriptors(std::vector<int> &fds) override {
        // A connection that is not open reports -1 and is skipped. This covers the probe's
        // connection on an adopted window.
        for (int fd : {x11_connectionFd(), window_connectionFd()})
            if (fd >= 0) fds.push_back(fd);
    }
    // The || short-circuits: when the overlay connection has events waiting, the probe's queue is
    // left for drainNews. window_drainEvents counts only non-error events, so error replies never
    // make this true.
    bool beginWait() override { return x11_eventsWaiting() || window_drainEvents(); }
    bool drainNews() override { return window_drainEvents(); }
    void watchPointerIn(const std::vector<PlatformRect> &boxes) override {
        const std::vector<VisibleRect> rects = asVisible(boxes);
        x11_watchPointerIn(rects.data(), (int)rects.size());
    }
    void endPointerWatch(bool capturing) override { x11_endPointerWatch(capturing); }

private:
    GLFWwindow *window = nullptr;
    bool adopted;
    int screenWidth, screenHeight;
};

}  // namespace

std::unique_ptr<Platform> x11_open(const char *title) {
    int width = 0, height = 0;
    // The screen size is asked for before any window exists. The message tells an unset DISPLAY
    // apart from one that cannot be opened.
    if (!x11_screenSize(&width, &height)) {
        const char *name = getenv("DISPLAY");
        std::cout << "mibo needs an X11 display or a Wayland compositor with layer-shell, and "
                  << (name && *name ? std::string("the display \"") + name + "\" cannot be opened"
                                    : std::string("DISPLAY is not set"))
                  << ": start it from a desktop session." << std::endl;
        return nullptr;
    }
    // Unfocused: starting the companion must not take the keyboard from the window in use
    // (some window managers then hand the focus to a window of their own).
    SetConfigFlags(FLAG_WINDOW_UNDECORATED | FLAG_WINDOW_TRANSPARENT | FLAG_WINDOW_ALWAYS_RUN |
                   FLAG_WINDOW_TOPMOST | FLAG_WINDOW_MOUSE_PASSTHROUGH | FLAG_WINDOW_UNFOCUSED);
    // The config flags must be set before InitWindow, since raylib applies them when it creates
    // the window.
    InitWindow(width, height, title);
    if (!IsWindowReady()) {
        std::cout << "mibo could not open its window on this X display (no OpenGL?)." << std::endl;
        return nullptr;
    }
    x11_makeOverlay();
    // The sizes come from raylib after the window opens, not from x11_screenSize's values.
    return std::make_unique<X11Platform>(GetScreenWidth(), GetScreenHeight(), false);
}

std::unique_ptr<Platform> x11_adopt() {
    // Returns null without an open window. adopted is true, so close() restores the callbacks and
    // leaves the window open.
    if (!IsWindowReady()) return nullptr;
    return std::make_unique<X11Platform>(GetScreenWidth(), GetScreenHeight(), true);
}
