/**********************************************************************************************
*   wayland: see wayland.h.
**********************************************************************************************/
#include "platform/wayland/wayland.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <wayland-egl.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/wayland/compositor_ipc.h"
#include "rlgl.h"
#include "xdg-output-unstable-v1.h"
// The protocol names an argument `namespace`, which C allows and C++ does not.
#define namespace layer_namespace
#include "wlr-layer-shell-unstable-v1.h"
#undef namespace

namespace {

// Anchored to all four edges with a size of 0 by 0 (see makeSurface), the layer surface leaves its
// size to the compositor, which configures it to cover the whole output.
constexpr uint32_t ALL_EDGES = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                               ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;
// Where the pointer is when it is over none of the overlay's surfaces.
constexpr float NOWHERE = -1e6f;
// Asking the compositor for its tree more often would cost it more than the walls are worth.
constexpr auto ASK_EVERY = std::chrono::milliseconds(100);
// Repeats owed after a long stall are dropped beyond this: a frozen second is not 30 letters.
constexpr uint64_t MOST_REPEATS_AT_ONCE = 8;

// Declared ahead because each View keeps a pointer back to its platform; the output and
// layer-surface listeners get only the View as their data.
class WaylandPlatform;

// What takes the pointer on one surface, as last told to the compositor.
struct InputRegion {
    // UNSET equals no region that wantedRegion builds, so the first applyRegions for a surface
    // always sends one. NOTHING is an empty region, WHOLE is no region at all, and RECTS is the
    // list below.
    enum Kind { UNSET, NOTHING, WHOLE, RECTS } kind = UNSET;
    // Offsets from the view's screenBox, as wl_region takes them, not screen coordinates.
    std::vector<PlatformRect> rects;  // surface-local
    // Rectangles are compared in order, so the same boxes listed in another order count as a
    // change and are sent again.
    bool operator==(const InputRegion &o) const {
        if (kind != o.kind || rects.size() != o.rects.size()) return false;
        for (size_t i = 0; i < rects.size(); i++)
            if (rects[i].x != o.rects[i].x || rects[i].y != o.rects[i].y || rects[i].width != o.rects[i].width ||
                rects[i].height != o.rects[i].height)
                return false;
        return true;
    }
};

// One output and the overlay's surface on it.
struct View {
    // The listeners reach the platform through this, since their data pointer is the View itself.
    WaylandPlatform *owner = nullptr;
    // The registry's name for the output; onGlobalRemove finds the view by it when the output
    // goes.
    uint32_t global = 0;
    wl_output *output = nullptr;
    // Made only once an xdg-output manager is bound, either in addView or, for outputs listed
    // before the manager, in onGlobal.
    zxdg_output_v1 *xdgOutput = nullptr;
    // The output's box in the compositor's layout: xdg-output's logical one once it came,
    // wl_output's position and mode until then.
    int layoutX = 0, layoutY = 0, layoutW = 0, layoutH = 0;
    // Set by the first xdg-output event; from then on wl_output's geometry and mode no longer
    // overwrite the box, since a mode is in physical pixels and the logical box is what a scaled
    // output covers.
    bool logical = false;
    // The surface, layer surface, EGL window and EGL surface are made together (makeSurface, then
    // the first configure) and all go back to null in onClosed.
    wl_surface *surface = nullptr;
    zwlr_layer_surface_v1 *layer = nullptr;
    wl_egl_window *window = nullptr;
    EGLSurface egl = EGL_NO_SURFACE;
    // Zero until the first configure; screenBox and recomputeBounds fall back to layoutW and
    // layoutH meanwhile.
    int width = 0, height = 0;  // as configured, in the layout's (logical) pixels
    // The output's pixels to one logical pixel, and what the surface's buffers have: they
    // change together, at a swap, so a buffer is never committed at a scale its size does not
    // divide by.
    int scale = 1, bufferScale = 1;
    // applyRegions commits a new input region at once only when this is set; before it, the region
    // waits for the first buffer's commit.
    bool mapped = false;        // a buffer went with a commit
    // Set by beginView and cleared by present, so a view no frame drew is not swapped.
    bool drawn = false;         // drawn since the last present
    // The region last sent, compared against wantedRegion so an unchanged one is not sent again.
    InputRegion region;
};

// meet gives a zero or negative width or height for boxes that do not overlap, so a positive area
// is the whole test.
bool overlaps(const PlatformRect &r) { return r.width > 0 && r.height > 0; }

// The overlap of two boxes: {0,0,10,10} and {20,0,5,5} give x0 20 and x1 10, a width of -10, which
// overlaps rejects.
PlatformRect meet(const PlatformRect &a, const PlatformRect &b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Code points of UTF-8 text; an invalid byte stands for nothing.
void decodeUtf8(const char *s, std::vector<int> &out) {
    // Reads up to the terminating NUL; every branch below advances p, so the loop always ends.
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        int cp, extra;
        // The lead byte's high bits give the sequence length: 0xxxxxxx one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four; its remaining bits start the code point.
        if (*p < 0x80) cp = *p, extra = 0;
        else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, extra = 1;
        else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, extra = 2;
        else if ((*p & 0xF8) == 0xF0) cp = *p & 0x07, extra = 3;
        else {
            // A stray continuation byte or an invalid lead byte is skipped alone.
            p++;
            continue;
        }
        p++;
        bool ok = true;
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and ends as (0x03 << 6) |
        // 0x29 = 0xE9.
        for (int i = 0; i < extra; i++, p++) {
            // A byte that is not 10xxxxxx, the NUL included, drops the sequence without being
            // consumed, so the outer loop reads it again as a lead byte or stops on it.
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (ok) out.push_back(cp);
    }
}

// Keeps one View per output, each with a layer surface and an EGL surface sharing one context. The
// listeners change state and set `news` (something to act on) or `exposed` (draw again), which the
// frame loop takes through takeExposed, drainNews and endWait.
class WaylandPlatform final : public Platform {
public:
    // close returns at once when no display is open, so destroying after close or after a failed
    // open is harmless.
    ~WaylandPlatform() override { close(); }
    const char *name() const override { return "wayland"; }

    // Everything up to the first picture; false (said why) when any step is impossible here.
    bool open();

    // The box around every view, kept by recomputeBounds; zero while no view has a size.
    int width() const override { return boundsW; }
    int height() const override { return boundsH; }
    // True once the connection carries a protocol or I/O error; it cannot be used again after
    // that.
    bool shouldClose() override { return display && wl_display_get_error(display) != 0; }
    void close() override;

    // Counts only views with an EGL surface; beginView calls drawable() again, so an index means
    // the same view only while no surface comes or goes in between.
    int viewCount() const override { return (int)drawable().size(); }
    void beginView(int view) override;
    void clipTo(PlatformRect box) override;
    void present() override;
    void pollEvents() override { readNow(); }
    // Returns whether a redraw was asked for and clears the flag in the same call.
    bool takeExposed() override { return std::exchange(exposed, false); }

    // Screen boxes; applyRegions turns them into each surface's own input region.
    void setVisibleShape(const std::vector<PlatformRect> &rects) override {
        shape = rects;
        applyRegions();
    }
    // On Wayland the input region is the only way the pointer reaches the overlay, so the caller
    // must always keep the shape up to date.
    bool pointerByShape() override { return true; }
    // Off makes every surface take the pointer everywhere (see wantedRegion).
    void setPassThrough(bool on) override {
        passThrough = on;
        applyRegions();
    }
    // Like pass-through off: the whole of every surface takes the pointer while this is on.
    void catchClicksEverywhere(bool on) override {
        catchEverywhere = on;
        applyRegions();
    }

    // The pointer's last position in screen coordinates, or NOWHERE once it has left every
    // surface.
    Vector2 cursor() override { return pointerOver ? pointer : Vector2{NOWHERE, NOWHERE}; }
    // Presses and releases are ORed in and then cleared, so a press and its release within one
    // frame both reach the caller.
    void takeButtons(bool pressed[2], bool released[2]) override {
        for (int i = 0; i < 2; i++) {
            pressed[i] |= pressedSince[i], released[i] |= releasedSince[i];
            pressedSince[i] = releasedSince[i] = false;
        }
    }
    // Moves out what type() queued since the last call.
    void takeTyped(std::vector<PlatformTyped> &out) override {
        out.insert(out.end(), typed.begin(), typed.end());
        typed.clear();
    }
    void takeKeyboard() override { wantKeyboard(true); }
    void releaseKeyboard() override { wantKeyboard(false); }
    // Taken as asked, as on X11; the compositor gives the focus when it will.
    bool keyboardHeld() override { return keyboardWanted; }
    // Only the overlay hears of buttons; while one holds the pointer there (a drag), the walls go
    // as on X11.
    bool buttonDownAnywhere() override { return heldNow[0] || heldNow[1]; }
    // Wayland tells a client where the pointer is only over its own surfaces, so this answers only
    // there.
    bool pointerAnywhere(Vector2 *at) override {
        if (!pointerOver) return false;
        *at = pointer;
        return true;
    }

    void hide(bool hide) override;
    bool hidden() override { return isHidden; }
    std::vector<PlatformRect> monitors() override;
    bool focusedWindow(Rectangle *r) override;
    // As of the last compositor query in focusedWindow; false while nothing is focused.
    bool focusedFullscreen() override { return focused.found && focused.fullscreen; }

    // Each descriptor is added only while it is open: the connection, the key-repeat timer and the
    // compositor's watch socket.
    void newsDescriptors(std::vector<int> &fds) override {
        if (display) fds.push_back(wl_display_get_fd(display));
        if (repeatTimer >= 0) fds.push_back(repeatTimer);
        if (compositorWatch >= 0) fds.push_back(compositorWatch);
    }
    bool beginWait() override;
    bool endWait() override;
    // Reads and dispatches what is there without waiting, then returns and clears `news`.
    bool drainNews() override {
        readNow();
        return std::exchange(news, false);
    }
    // The boxes join the input region next to the shape, so the pointer arriving over one brings
    // an enter event to the connection and ends the wait.
    void watchPointerIn(const std::vector<PlatformRect> &boxes) override {
        watched = boxes;
        applyRegions();
    }
    void endPointerWatch(bool capturing) override {
        (void)capturing;  // the surfaces take the pointer over what is drawn whether or not
        watched.clear();
        applyRegions();
    }

    // --- the compositor's events, from the listeners ---------------------------------------
    void onGlobal(wl_registry *registry, uint32_t name, const char *interface, uint32_t version);
    void onGlobalRemove(uint32_t name);
    // Runs on wl_output's and xdg-output's done, once a batch of changes to the output is
    // complete.
    void onOutputChanged(View &v) {
        // A surface the compositor took away comes back once the output is there again.
        if (!v.surface && eglContext != EGL_NO_CONTEXT) makeSurface(v);
        // The EGL window is sized in buffer pixels at the scale the next swap will set, so
        // position, size and scale changes all reach it here.
        if (v.window) wl_egl_window_resize(v.window, v.width * drawScale(v), v.height * drawScale(v), 0, 0);
        recomputeBounds();
        news = exposed = true;
    }
    void onConfigure(View &v, uint32_t serial, uint32_t w, uint32_t h);
    void onClosed(View &v);
    void onSeatCapabilities(uint32_t caps);
    void onPointerAt(wl_surface *surface, wl_fixed_t x, wl_fixed_t y);
    void onPointerEnter(uint32_t serial);
    // A leave comes only once no button holds the pointer on the overlay (or the compositor
    // broke the hold): a button still marked down would keep the walls away for good.
    void onPointerLeave() {
        // The buttons are cleared with the leave because their releases now go to another client
        // and would never arrive here.
        pointerOver = false;
        heldNow[0] = heldNow[1] = false;
        news = true;
    }
    void onButton(uint32_t button, uint32_t state);
    void onKeymap(uint32_t format, int fd, uint32_t size);
    // A key released while another surface has the focus sends its release there, so leaving stops
    // any repeat that would otherwise never end.
    void onKeyboardFocus(bool in) {
        if (!in) stopRepeat();
        news = true;
    }
    void onKey(uint32_t key, uint32_t state);
    // Modifier state goes into xkb so the symbols and text type() reads follow Shift, AltGr and
    // the locks.
    void onModifiers(uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
        if (xkbState) xkb_state_update_mask(xkbState, depressed, latched, locked, 0, 0, group);
    }
    // A rate of 0 turns repeat off (onKey checks repeatRate); the defaults hold until the
    // compositor sends its own.
    void onRepeatInfo(int32_t rate, int32_t delay) { repeatRate = rate, repeatDelay = delay; }

private:
    std::vector<View *> drawable() const;
    void addView(uint32_t name, uint32_t version, wl_registry *registry);
    void makeSurface(View &v);
    void destroyView(View &v);
    bool makeCurrent(View *v);
    void recomputeBounds();
    // The output's layout box moved into screen coordinates by subtracting the origin; the
    // configured size wins over the output's once there is one.
    PlatformRect screenBox(const View &v) const {
        return {v.layoutX - originX, v.layoutY - originY, v.width > 0 ? v.width : v.layoutW,
                v.height > 0 ? v.height : v.layoutH};
    }
    InputRegion wantedRegion(const View &v) const;
    // The scale the view is drawn at: the output's, where the compositor takes buffers at a
    // scale (wl_surface 3).
    int drawScale(const View &v) const {
        // wl_surface version 3 brought set_buffer_scale; on an older compositor buffers stay at
        // scale 1 whatever the output reports.
        return compositor && wl_compositor_get_version(compositor) >= 3 ? v.scale : 1;
    }
    void swap(View &v);
    void applyRegions();
    uint32_t interactivity() const;
    void wantKeyboard(bool wanted);
    bool dispatchQueued(bool *came);
    void readNow();
    void finishRead();
    void afterRead();
    void type(uint32_t key);
    void stopRepeat();

    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_compositor *compositor = nullptr;
    // Required: open gives up without it, and every surface is made through it.
    zwlr_layer_shell_v1 *layerShell = nullptr;
    zxdg_output_manager_v1 *outputManager = nullptr;
    wl_seat *seat = nullptr;
    // The registry name of the bound seat, matched in onGlobalRemove.
    uint32_t seatGlobal = 0;
    wl_shm *shm = nullptr;
    wl_cursor_theme *cursorTheme = nullptr;
    // The cursor image whose hotspot goes with every set_cursor on enter; arrowSurface shows its
    // first frame.
    wl_cursor_image *arrow = nullptr;
    wl_surface *arrowSurface = nullptr;
    wl_pointer *wlPointer = nullptr;
    wl_keyboard *keyboard = nullptr;
    // Owned: allocated in addView and deleted only in destroyView.
    std::vector<View *> views;

    EGLDisplay eglDisplay = EGL_NO_DISPLAY;
    EGLConfig eglConfig = nullptr;
    EGLContext eglContext = EGL_NO_CONTEXT;
    // The view whose surface the context is current on; null means no view, either surfaceless or
    // not current at all.
    View *current = nullptr;
    // Cleared by present, hide, onClosed and destroyView, so clipTo never measures against a view
    // that is gone.
    View *target = nullptr;  // the view beginView chose
    // rlgl was set up in open, so close must tear it down while the context still exists.
    bool rlglReady = false;

    // The top-left of the box around every output in the compositor's layout; layout coordinates
    // minus this are screen coordinates.
    int originX = 0, originY = 0, boundsW = 0, boundsH = 0;
    // `reading` means a prepared read is pending between beginWait and endWait and must be
    // finished or cancelled exactly once.
    bool news = false, exposed = false, reading = false, isHidden = false;

    // Screen boxes from setVisibleShape and watchPointerIn; wantedRegion clips both to each view.
    std::vector<PlatformRect> shape, watched;
    // Start with the pointer passing through everywhere no element is, and no catching of clicks
    // everywhere.
    bool passThrough = true, catchEverywhere = false;

    bool pointerOver = false;
    // Motion events name no surface, so onPointerAt places them relative to this.
    const View *pointerView = nullptr;  // the surface the pointer entered last
    Vector2 pointer{NOWHERE, NOWHERE};
    // Since the last takeButtons; index 0 is the left button, 1 the right.
    bool pressedSince[2] = {false, false}, releasedSince[2] = {false, false};
    // Whether each button is down right now, for buttonDownAnywhere.
    bool heldNow[2] = {false, false};

    xkb_context *xkbContext = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *xkbState = nullptr;
    bool keyboardWanted = false;
    std::vector<PlatformTyped> typed;
    // A timerfd whose expirations count the repeats owed; -1 when it could not be made, and every
    // use checks that.
    int repeatTimer = -1;
    // Keys per second and milliseconds before the first repeat.
    int32_t repeatRate = 25, repeatDelay = 600;
    // The evdev code of the key that repeats, typed again from afterRead.
    uint32_t repeatKey = 0;
    bool repeating = false;

    CompositorKind compositorKind = COMPOSITOR_NONE;
    std::string compositorSocket;
    // Its input wakes the wait; afterRead drains it and closes it once the compositor hangs up.
    int compositorWatch = -1;  // the compositor's news of windows, where it gives them
    CompositorWindow focused;
    // When focusedWindow last asked, measured against ASK_EVERY.
    std::chrono::steady_clock::time_point lastAsked{};
    bool askedOnce = false;  // false: the next focusedWindow asks, however soon
};

// --- listeners -----------------------------------------------------------------------------

const wl_registry_listener registryListener = {
    [](void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
        // Every global the compositor lists or adds passes through onGlobal, which binds those the
        // overlay uses.
        static_cast<WaylandPlatform *>(data)->onGlobal(registry, name, interface, version);
    },
    [](void *data, wl_registry *, uint32_t name) { static_cast<WaylandPlatform *>(data)->onGlobalRemove(name); },
};

// Built field by field because the listener has more slots than are used; captureless lambdas
// convert to the C function pointers it holds.
wl_output_listener makeOutputListener() {
    wl_output_listener l{};
    l.geometry = [](void *data, wl_output *, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char *, const char *,
                    int32_t) {
        View &v = *static_cast<View *>(data);
        // The output's position until xdg-output gives the logical one.
        if (!v.logical) v.layoutX = x, v.layoutY = y;
    };
    l.mode = [](void *data, wl_output *, uint32_t flags, int32_t w, int32_t h, int32_t) {
        View &v = *static_cast<View *>(data);
        // Only the current mode counts; it gives the size in the output's own pixels.
        if ((flags & WL_OUTPUT_MODE_CURRENT) && !v.logical) v.layoutW = w, v.layoutH = h;
    };
    l.done = [](void *data, wl_output *) {
        View &v = *static_cast<View *>(data);
        // Applies the batch; onOutputChanged may make a new surface, resize the EGL window and
        // recompute the bounds.
        v.owner->onOutputChanged(v);
    };
    l.scale = [](void *data, wl_output *, int32_t factor) {
        // Clamped to 1 through 8, so a factor of 0 or a negative one draws at 1 and a huge one
        // cannot multiply buffer sizes without bound.
        static_cast<View *>(data)->scale = std::max(1, std::min(factor, 8));
    };
    return l;
}
const wl_output_listener outputListener = makeOutputListener();

// xdg-output gives the box in the layout's logical pixels, which the overlay's coordinates use.
zxdg_output_v1_listener makeXdgOutputListener() {
    zxdg_output_v1_listener l{};
    l.logical_position = [](void *data, zxdg_output_v1 *, int32_t x, int32_t y) {
        View &v = *static_cast<View *>(data);
        v.layoutX = x, v.layoutY = y, v.logical = true;
    };
    l.logical_size = [](void *data, zxdg_output_v1 *, int32_t w, int32_t h) {
        View &v = *static_cast<View *>(data);
        v.layoutW = w, v.layoutH = h, v.logical = true;
    };
    l.done = [](void *data, zxdg_output_v1 *) {
        View &v = *static_cast<View *>(data);
        v.owner->onOutputChanged(v);
    };
    // Filled with no-ops so every event the bound version sends has a handler to go to.
    l.name = [](void *, zxdg_output_v1 *, const char *) {};
    l.description = [](void *, zxdg_output_v1 *, const char *) {};
    return l;
}
const zxdg_output_v1_listener xdgOutputListener = makeXdgOutputListener();

// Configure sizes the surface and must be acknowledged; closed means the compositor took the
// surface away.
const zwlr_layer_surface_v1_listener layerListener = {
    [](void *data, zwlr_layer_surface_v1 *, uint32_t serial, uint32_t w, uint32_t h) {
        View &v = *static_cast<View *>(data);
        v.owner->onConfigure(v, serial, w, h);
    },
    [](void *data, zwlr_layer_surface_v1 *) {
        View &v = *static_cast<View *>(data);
        v.owner->onClosed(v);
    },
};

// Capabilities say whether the seat has a pointer and a keyboard now; the name is not used.
wl_seat_listener makeSeatListener() {
    wl_seat_listener l{};
    l.capabilities = [](void *data, wl_seat *, uint32_t caps) {
        static_cast<WaylandPlatform *>(data)->onSeatCapabilities(caps);
    };
    l.name = [](void *, wl_seat *, const char *) {};
    return l;
}
const wl_seat_listener seatListener = makeSeatListener();

// Enter first sets the arrow with its serial, then places the pointer on the surface it names;
// motion then names none.
wl_pointer_listener makePointerListener() {
    wl_pointer_listener l{};
    l.enter = [](void *data, wl_pointer *, uint32_t serial, wl_surface *surface, wl_fixed_t x, wl_fixed_t y) {
        static_cast<WaylandPlatform *>(data)->onPointerEnter(serial);
        static_cast<WaylandPlatform *>(data)->onPointerAt(surface, x, y);
    };
    l.leave = [](void *data, wl_pointer *, uint32_t, wl_surface *) {
        static_cast<WaylandPlatform *>(data)->onPointerLeave();
    };
    l.motion = [](void *data, wl_pointer *, uint32_t, wl_fixed_t x, wl_fixed_t y) {
        static_cast<WaylandPlatform *>(data)->onPointerAt(nullptr, x, y);
    };
    l.button = [](void *data, wl_pointer *, uint32_t, uint32_t, uint32_t button, uint32_t state) {
        static_cast<WaylandPlatform *>(data)->onButton(button, state);
    };
    // Scrolling and the pointer frame events of seat version 5 are accepted and dropped.
    l.axis = [](void *, wl_pointer *, uint32_t, uint32_t, wl_fixed_t) {};
    l.frame = [](void *, wl_pointer *) {};
    l.axis_source = [](void *, wl_pointer *, uint32_t) {};
    l.axis_stop = [](void *, wl_pointer *, uint32_t, uint32_t) {};
    l.axis_discrete = [](void *, wl_pointer *, uint32_t, int32_t) {};
    return l;
}
const wl_pointer_listener pointerListener = makePointerListener();

// The keymap arrives first, then focus, keys, modifiers and repeat settings.
wl_keyboard_listener makeKeyboardListener() {
    wl_keyboard_listener l{};
    l.keymap = [](void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
        static_cast<WaylandPlatform *>(data)->onKeymap(format, fd, size);
    };
    // Which surface took the keyboard and the keys already down are not used; only the focus
    // change is news.
    l.enter = [](void *data, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {
        static_cast<WaylandPlatform *>(data)->onKeyboardFocus(true);
    };
    l.leave = [](void *data, wl_keyboard *, uint32_t, wl_surface *) {
        static_cast<WaylandPlatform *>(data)->onKeyboardFocus(false);
    };
    l.key = [](void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t state) {
        static_cast<WaylandPlatform *>(data)->onKey(key, state);
    };
    l.modifiers = [](void *data, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                     uint32_t group) { static_cast<WaylandPlatform *>(data)->onModifiers(depressed, latched, locked, group); };
    l.repeat_info = [](void *data, wl_keyboard *, int32_t rate, int32_t delay) {
        static_cast<WaylandPlatform *>(data)->onRepeatInfo(rate, delay);
    };
    return l;
}
const wl_keyboard_listener keyboardListener = makeKeyboardListener();

// --- opening and closing -------------------------------------------------------------------

bool WaylandPlatform::open() {
    // Each step needs the one before: the globals, EGL's display, config and context, then the
    // surfaces, then rlgl on a current context, then the compositor's socket.
    display = wl_display_connect(nullptr);
    if (!display) {
        printf("wayland: cannot reach the compositor at WAYLAND_DISPLAY=%s\n", getenv("WAYLAND_DISPLAY"));
        return false;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    // One roundtrip delivers every global the compositor lists, so the bindings in onGlobal are
    // all made by the next line.
    if (wl_display_roundtrip(display) < 0) {
        printf("wayland: the compositor hung up while listing what it offers\n");
        return false;
    }
    // wl_output alone is not required here: with no outputs yet the views are made later through
    // addView.
    if (!compositor || !layerShell) {
        printf("wayland: the compositor offers no layer-shell (zwlr_layer_shell_v1), which the overlay needs\n");
        return false;
    }

    // The EGL display sits on the same Wayland connection, so the EGL surfaces belong to the
    // surfaces made here.
    eglDisplay = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, display, nullptr);
    EGLint major, minor;
    if (eglDisplay == EGL_NO_DISPLAY || !eglInitialize(eglDisplay, &major, &minor)) {
        printf("wayland: EGL cannot draw on this compositor (error 0x%x)\n", eglGetError());
        return false;
    }
    // raylib's rlgl here is built for desktop OpenGL 3.3 core.
    eglBindAPI(EGL_OPENGL_API);
    // Window surfaces, desktop OpenGL, and at least 8 bits of each channel, alpha included.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8,
                             EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0;
    // At most 64 configurations come back; count says how many.
    eglChooseConfig(eglDisplay, wanted, configs, 64, &count);
    // The first with exactly 8 bits of each, alpha included: ARGB8888, which the compositor
    // blends by its alpha.
    for (EGLint i = 0; i < count && !eglConfig; i++) {
        EGLint r, a;
        eglGetConfigAttrib(eglDisplay, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(eglDisplay, configs[i], EGL_ALPHA_SIZE, &a);
        // Configurations with more bits (10 bits of colour, say) also match the request, so the
        // exact sizes are checked here.
        if (r == 8 && a == 8) eglConfig = configs[i];
    }
    if (!eglConfig) {
        printf("wayland: EGL offers no window configuration with an alpha channel\n");
        return false;
    }
    // Matches the OpenGL version rlgl is built for here.
    const EGLint contextWanted[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    eglContext = eglCreateContext(eglDisplay, eglConfig, EGL_NO_CONTEXT, contextWanted);
    if (eglContext == EGL_NO_CONTEXT) {
        printf("wayland: EGL cannot make an OpenGL 3.3 core context (error 0x%x)\n", eglGetError());
        return false;
    }

    // On failure it stays -1, and key repeat is then never armed.
    repeatTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // The pointer over the overlay is the theme's arrow, as over the desktop: otherwise it
    // keeps whatever shape the window it came from gave it (a text cursor off a terminal).
    if (shm) {
        const char *size = getenv("XCURSOR_SIZE");
        // XCURSOR_SIZE from 1 to 256 is taken; unset, zero, too large or not a number gives 24:
        // "48" gives 48, "abc" gives 24.
        const int pixels = size && atoi(size) > 0 && atoi(size) <= 256 ? atoi(size) : 24;
        cursorTheme = wl_cursor_theme_load(getenv("XCURSOR_THEME"), pixels, shm);
        wl_cursor *cursor = cursorTheme ? wl_cursor_theme_get_cursor(cursorTheme, "left_ptr") : nullptr;
        // Themes name the arrow differently; "default" is tried when "left_ptr" is missing.
        if (!cursor && cursorTheme) cursor = wl_cursor_theme_get_cursor(cursorTheme, "default");
        // The first image of the cursor, so an animated one shows still.
        wl_buffer *buffer = cursor && cursor->image_count > 0 ? wl_cursor_image_get_buffer(cursor->images[0]) : nullptr;
        if (buffer) {
            arrow = cursor->images[0];
            arrowSurface = wl_compositor_create_surface(compositor);
            // The arrow's surface gets its buffer once here; every pointer enter only points at
            // it.
            wl_surface_attach(arrowSurface, buffer, 0, 0);
            wl_surface_damage(arrowSurface, 0, 0, (int32_t)arrow->width, (int32_t)arrow->height);
            wl_surface_commit(arrowSurface);
        }
    }
    // Keymaps are parsed only when this exists (see onKeymap).
    xkbContext = xkb_context_new(XKB_CONTEXT_NO_FLAGS);

    // Outputs listed during the first roundtrip were skipped by addView because no context existed
    // yet; they get their surfaces now.
    for (View *v : views) makeSurface(*v);
    // The outputs' boxes, then the first configure of every surface.
    wl_display_roundtrip(display);
    // The first roundtrip brings the outputs' and xdg-outputs' events, the second the first
    // configure of the surfaces just committed.
    wl_display_roundtrip(display);

    // Only views whose configure made an EGL surface.
    std::vector<View *> ready = drawable();
    // Without an output yet rlgl still needs a context: EGL's surfaceless one (Mesa has it).
    if (!makeCurrent(ready.empty() ? nullptr : ready[0])) {
        printf("wayland: EGL cannot make its context current (error 0x%x)\n", eglGetError());
        return false;
    }
    // rlgl loads OpenGL's functions through EGL, which needs the context current first.
    rlLoadExtensions((void *)eglGetProcAddress);
    // At least 1 by 1 while no output has a size, since rlgl sets up its default size from these.
    rlglInit(std::max(boundsW, 1), std::max(boundsH, 1));
    rlglReady = true;

    // Without a compositor socket, focusedWindow always answers false.
    compositorKind = compositor_find_socket(&compositorSocket);
    if (compositorKind == COMPOSITOR_NONE)
        printf("no window positions from this compositor: walls only at the screen edges\n");
    // -1 when there is no compositor or it refuses; waiting then does without its news.
    compositorWatch = compositor_watch(compositorKind, compositorSocket);
    // The first frame draws, and the loop does not sleep before it.
    news = exposed = true;
    return true;
}

void WaylandPlatform::close() {
    // Safe to call twice and after a failed open, since every object is checked before it is
    // released.
    if (!display) return;
    if (rlglReady) {
        // rlgl's objects live in the context: gone before it.
        for (View *v : views)
            if (v->egl != EGL_NO_SURFACE) {
                // rlgl's objects are freed in the context, so it is made current on any view that
                // still has a surface; without one it stays as it was.
                makeCurrent(v);
                break;
            }
        rlglClose();
        rlglReady = false;
    }
    while (!views.empty()) destroyView(*views.back());
    if (eglDisplay != EGL_NO_DISPLAY) {
        // The context is released before it is destroyed and the display terminated.
        eglMakeCurrent(eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (eglContext != EGL_NO_CONTEXT) eglDestroyContext(eglDisplay, eglContext);
        eglTerminate(eglDisplay);
        eglDisplay = EGL_NO_DISPLAY;
    }
    if (arrowSurface) wl_surface_destroy(arrowSurface);
    if (cursorTheme) wl_cursor_theme_destroy(cursorTheme);
    if (shm) wl_shm_destroy(shm);
    // Cleared so a second close does not destroy them again.
    arrowSurface = nullptr, cursorTheme = nullptr, arrow = nullptr, shm = nullptr;
    if (wlPointer) wl_pointer_destroy(wlPointer);
    if (keyboard) wl_keyboard_destroy(keyboard);
    if (seat) wl_seat_destroy(seat);
    if (layerShell) zwlr_layer_shell_v1_destroy(layerShell);
    if (outputManager) zxdg_output_manager_v1_destroy(outputManager);
    if (compositor) wl_compositor_destroy(compositor);
    if (registry) wl_registry_destroy(registry);
    // Flushed so the destroy requests reach the compositor before the connection closes.
    wl_display_flush(display);
    wl_display_disconnect(display);
    display = nullptr;
    if (xkbState) xkb_state_unref(xkbState);
    if (keymap) xkb_keymap_unref(keymap);
    if (xkbContext) xkb_context_unref(xkbContext);
    xkbState = nullptr, keymap = nullptr, xkbContext = nullptr;
    // The POSIX close, which the member close hides.
    if (repeatTimer >= 0) ::close(repeatTimer);
    repeatTimer = -1;
    if (compositorWatch >= 0) ::close(compositorWatch);
    compositorWatch = -1;
}

// Every version is capped at the highest whose requests and events the code handles, so a newer
// compositor does not send events without a handler.
void WaylandPlatform::onGlobal(wl_registry *reg, uint32_t name, const char *interface, uint32_t version) {
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        // Version 3 brings set_buffer_scale (see drawScale).
        compositor = (wl_compositor *)wl_registry_bind(reg, name, &wl_compositor_interface, std::min(version, 4u));
    } else if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0) {
        layerShell = (zwlr_layer_shell_v1 *)wl_registry_bind(reg, name, &zwlr_layer_shell_v1_interface, std::min(version, 4u));
    } else if (strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        outputManager =
            (zxdg_output_manager_v1 *)wl_registry_bind(reg, name, &zxdg_output_manager_v1_interface, std::min(version, 3u));
        // Globals come in any order: outputs listed before the manager get their xdg-outputs now.
        for (View *v : views)
            if (!v->xdgOutput) {
                v->xdgOutput = zxdg_output_manager_v1_get_xdg_output(outputManager, v->output);
                zxdg_output_v1_add_listener(v->xdgOutput, &xdgOutputListener, v);
            }
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        // repeat_info came with version 4; the pointer's frame events with 5.
        seat = (wl_seat *)wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 5u));
        // Only the first seat is bound, and only its removal is handled.
        seatGlobal = name;
        wl_seat_add_listener(seat, &seatListener, this);
    } else if (strcmp(interface, wl_output_interface.name) == 0) {
        // Every output becomes a view, whether listed at start or plugged in later.
        addView(name, version, reg);
    } else if (strcmp(interface, wl_shm_interface.name) == 0 && !shm) {
        // Shared memory is needed only for the cursor theme's buffers.
        shm = (wl_shm *)wl_registry_bind(reg, name, &wl_shm_interface, 1);
    }
}

void WaylandPlatform::addView(uint32_t name, uint32_t version, wl_registry *reg) {
    // Owned by `views` until destroyView deletes it.
    View *v = new View;
    v->owner = this;
    v->global = name;
    // Version 2 brings the done and scale events the view relies on.
    v->output = (wl_output *)wl_registry_bind(reg, name, &wl_output_interface, std::min(version, 2u));
    wl_output_add_listener(v->output, &outputListener, v);
    if (outputManager) {
        v->xdgOutput = zxdg_output_manager_v1_get_xdg_output(outputManager, v->output);
        zxdg_output_v1_add_listener(v->xdgOutput, &xdgOutputListener, v);
    }
    views.push_back(v);
    // An output that comes later gets its surface at once; the first ones once EGL is ready.
    if (eglContext != EGL_NO_CONTEXT) makeSurface(*v);
    // A new output changes the monitors the caller sees.
    news = true;
}

void WaylandPlatform::makeSurface(View &v) {
    // Called from open, addView and onOutputChanged; a view keeps its one surface until onClosed
    // or destroyView.
    if (v.surface) return;
    v.surface = wl_compositor_create_surface(compositor);
    // On the overlay layer above panels, on this view's output only.
    v.layer = zwlr_layer_shell_v1_get_layer_surface(layerShell, v.surface, v.output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                    "mibo");
    zwlr_layer_surface_v1_add_listener(v.layer, &layerListener, &v);
    zwlr_layer_surface_v1_set_anchor(v.layer, ALL_EDGES);
    // 0 by 0 together with the four anchors lets the compositor choose the size, which is the
    // output's.
    zwlr_layer_surface_v1_set_size(v.layer, 0, 0);
    // Over the panels, pushing none of them aside.
    zwlr_layer_surface_v1_set_exclusive_zone(v.layer, -1);
    // Follows the current keyboard wish, so a surface made while typing is open also takes the
    // keyboard.
    zwlr_layer_surface_v1_set_keyboard_interactivity(v.layer, interactivity());
    // A commit with no buffer asks for the first configure, which onConfigure answers with the EGL
    // window.
    wl_surface_commit(v.surface);
}

void WaylandPlatform::destroyView(View &v) {
    // Every pointer into the view is cleared before it is deleted: the pointer's surface, the
    // current context's surface and the drawing target.
    if (pointerView == &v) pointerView = nullptr, pointerOver = false;
    if (current == &v) makeCurrent(nullptr);
    if (target == &v) target = nullptr;
    if (v.egl != EGL_NO_SURFACE) eglDestroySurface(eglDisplay, v.egl);
    if (v.window) wl_egl_window_destroy(v.window);
    if (v.layer) zwlr_layer_surface_v1_destroy(v.layer);
    if (v.surface) wl_surface_destroy(v.surface);
    if (v.xdgOutput) zxdg_output_v1_destroy(v.xdgOutput);
    if (v.output) wl_output_destroy(v.output);
    // The vector shrinks here, so a caller looping over `views` must stop right after
    // (onGlobalRemove returns at once).
    views.erase(std::find(views.begin(), views.end(), &v));
    delete &v;
    // The box around the outputs and the monitors change with the view gone.
    recomputeBounds();
    news = exposed = true;
}

void WaylandPlatform::onGlobalRemove(uint32_t name) {
    for (View *v : views)
        if (v->global == name) {
            destroyView(*v);
            return;
        }
    // The pointer and keyboard are destroyed before their seat, through the same path as losing
    // both capabilities.
    if (seat && name == seatGlobal) {
        onSeatCapabilities(0);
        wl_seat_destroy(seat);
        seat = nullptr;
    }
}

void WaylandPlatform::onConfigure(View &v, uint32_t serial, uint32_t w, uint32_t h) {
    // Acknowledged even for a size that is ignored, since the compositor waits for the ack.
    zwlr_layer_surface_v1_ack_configure(v.layer, serial);
    // A size of 0 keeps the one from before; larger than INT_MAX would not fit the int fields.
    if (w == 0 || h == 0 || w > (uint32_t)INT_MAX || h > (uint32_t)INT_MAX) return;
    v.width = (int)w, v.height = (int)h;
    if (!v.window) {
        // In buffer pixels: a 1280 by 720 logical surface at scale 2 gets a 2560 by 1440 EGL
        // window.
        v.window = wl_egl_window_create(v.surface, v.width * drawScale(v), v.height * drawScale(v));
        // On failure egl stays EGL_NO_SURFACE, and drawable() then leaves the view out.
        v.egl = eglCreateWindowSurface(eglDisplay, eglConfig, (EGLNativeWindowType)v.window, nullptr);
        if (v.egl == EGL_NO_SURFACE) printf("wayland: EGL cannot draw on the surface (error 0x%x)\n", eglGetError());
    } else {
        wl_egl_window_resize(v.window, v.width * drawScale(v), v.height * drawScale(v), 0, 0);
    }
    // The first input region goes with the first buffer, so the surface never takes the
    // pointer everywhere for a moment.
    recomputeBounds();
    // width is now positive, so applyRegions no longer skips this view.
    applyRegions();
    news = exposed = true;
}

void WaylandPlatform::onClosed(View &v) {
    // The compositor took the surface away (its output is going, or turned off): the view
    // waits for the output's removal, or for news of it to make a new surface. At once would
    // be closed at once again.
    if (current == &v) makeCurrent(nullptr);
    if (target == &v) target = nullptr;
    if (v.egl != EGL_NO_SURFACE) eglDestroySurface(eglDisplay, v.egl);
    if (v.window) wl_egl_window_destroy(v.window);
    // Only this surface's layer listener calls here, so the layer surface and surface both exist.
    zwlr_layer_surface_v1_destroy(v.layer);
    wl_surface_destroy(v.surface);
    v.egl = EGL_NO_SURFACE, v.window = nullptr, v.layer = nullptr, v.surface = nullptr;
    // width 0 sends the bounds back to the output's box; region back to UNSET makes applyRegions
    // send one to the next surface.
    v.width = v.height = 0, v.bufferScale = 1, v.mapped = false, v.region = {};
    recomputeBounds();
    news = exposed = true;
}

void WaylandPlatform::recomputeBounds() {
    // Start past every possible box so the first view with a size sets all four edges.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (const View *v : views) {
        // Views with neither a configured size nor an output size yet add nothing.
        const int w = v->width > 0 ? v->width : v->layoutW, h = v->height > 0 ? v->height : v->layoutH;
        if (w <= 0 || h <= 0) continue;
        x0 = std::min(x0, v->layoutX), y0 = std::min(y0, v->layoutY);
        x1 = std::max(x1, v->layoutX + w), y1 = std::max(y1, v->layoutY + h);
    }
    // No view had a size: the screen is empty.
    if (x0 > x1) {
        originX = originY = boundsW = boundsH = 0;
        return;
    }
    // The boxes of the views move with the origin, and so do the regions cut from them.
    const bool moved = originX != x0 || originY != y0;
    // Outputs at (0,0) 1920x1080 and (1920,-200) 1280x1024 give an origin of (0,-200) and bounds
    // of 3200 by 1280.
    originX = x0, originY = y0, boundsW = x1 - x0, boundsH = y1 - y0;
    // The shape is in screen coordinates, so a moved origin falls elsewhere on each surface and
    // the regions must be rebuilt.
    if (moved) applyRegions();
}

// Views with an EGL surface, in the order outputs came; viewCount and beginView both count through
// it.
std::vector<View *> WaylandPlatform::drawable() const {
    std::vector<View *> out;
    for (View *v : views)
        if (v->egl != EGL_NO_SURFACE) out.push_back(v);
    return out;
}

// Includes outputs without a surface yet, by their output box.
std::vector<PlatformRect> WaylandPlatform::monitors() {
    std::vector<PlatformRect> out;
    for (const View *v : views) {
        const PlatformRect box = screenBox(*v);
        if (overlaps(box)) out.push_back(box);
    }
    return out;
}

// --- drawing -------------------------------------------------------------------------------

bool WaylandPlatform::makeCurrent(View *v) {
    // Nothing to do when the view is already current; for no view, only when the context really is
    // current, since current starts null before any call.
    if (v == current && (v || eglGetCurrentContext() == eglContext)) return true;
    // Without a view, the context is made current with no surface (surfaceless).
    const EGLSurface s = v ? v->egl : EGL_NO_SURFACE;
    if (!eglMakeCurrent(eglDisplay, s, s, eglContext)) return false;
    current = v;
    // A hidden or covered surface must never hold up the frame loop waiting for its turn.
    if (v) eglSwapInterval(eglDisplay, 0);
    return true;
}

void WaylandPlatform::beginView(int index) {
    const std::vector<View *> ready = drawable();
    if (index < 0 || index >= (int)ready.size()) return;
    View &v = *ready[index];
    // What was drawn so far belongs to the view before.
    rlDrawRenderBatchActive();
    if (!makeCurrent(&v)) return;
    target = &v;
    v.drawn = true;
    const PlatformRect box = screenBox(v);
    rlDisableScissorTest();
    const int scale = drawScale(v);
    // The viewport in buffer pixels, the projection below in logical pixels, so scale changes
    // nothing that is drawn.
    rlViewport(0, 0, v.width * scale, v.height * scale);
    rlSetFramebufferWidth(v.width * scale);
    rlSetFramebufferHeight(v.height * scale);
    rlMatrixMode(RL_PROJECTION);
    rlLoadIdentity();
    // Maps this view's part of the screen onto its surface, top row first: a view at screen x 1920
    // shows screen x 2000 at 80 logical pixels from its left edge.
    rlOrtho(box.x, box.x + v.width, box.y + v.height, box.y, 0.0, 1.0);
    rlMatrixMode(RL_MODELVIEW);
    rlLoadIdentity();
    // The compositor reads the surface as premultiplied: colours blend as ever, and alpha
    // adds up so a translucent pixel over a clear one stays as translucent as drawn (alpha
    // blended like the colours would square it).
    rlSetBlendFactorsSeparate(RL_SRC_ALPHA, RL_ONE_MINUS_SRC_ALPHA, RL_ONE, RL_ONE_MINUS_SRC_ALPHA, RL_FUNC_ADD,
                              RL_FUNC_ADD);
    rlSetBlendMode(RL_BLEND_CUSTOM_SEPARATE);
    // Cleared to fully transparent so only what the frame draws is seen.
    rlClearColor(0, 0, 0, 0);
    rlClearScreenBuffers();
}

void WaylandPlatform::clipTo(PlatformRect box) {
    // Queued drawing goes out with the clip it was drawn under.
    rlDrawRenderBatchActive();
    // Ends the clip also when beginView has chosen no view yet.
    if (box.width <= 0 || box.height <= 0 || !target) {
        rlDisableScissorTest();
        return;
    }
    const PlatformRect view = screenBox(*target);
    // From screen coordinates to the view's own logical pixels.
    const int x = box.x - view.x, y = box.y - view.y;
    rlEnableScissorTest();
    // GL counts rows from the bottom.
    const int scale = drawScale(*target);
    // On a 1080-row view a box at y 100, 50 high, has its bottom edge 930 rows from the bottom;
    // everything is then multiplied by the scale.
    rlScissor(x * scale, (target->height - (y + box.height)) * scale, box.width * scale, box.height * scale);
}

void WaylandPlatform::present() {
    rlDrawRenderBatchActive();
    for (View *v : drawable()) {
        // A view is swapped only if this frame drew it, and the flag is cleared even when the swap
        // is skipped.
        if (!v->drawn) continue;
        v->drawn = false;
        // While hidden nothing is swapped, so the cleared buffers hide() showed stay up.
        if (isHidden || !makeCurrent(v)) continue;
        swap(*v);
    }
    // The next frame must choose its view again through beginView.
    target = nullptr;
    wl_display_flush(display);
}

// The scale changes only at a swap, together with the buffer sized for it (the EGL window was
// resized when the scale changed).
void WaylandPlatform::swap(View &v) {
    const int scale = drawScale(v);
    if (scale != v.bufferScale) {
        wl_surface_set_buffer_scale(v.surface, scale);
        v.bufferScale = scale;
    }
    eglSwapBuffers(eglDisplay, v.egl);
    // From now on applyRegions commits new regions at once.
    v.mapped = true;
}

void WaylandPlatform::hide(bool hide) {
    if (hide == isHidden) return;
    // A cleared, transparent buffer is swapped into every drawable view, so nothing of the last
    // frame stays on screen.
    if (hide) {
        rlDrawRenderBatchActive();
        for (View *v : drawable()) {
            if (!makeCurrent(v)) continue;
            rlDisableScissorTest();
            rlClearColor(0, 0, 0, 0);
            rlClearScreenBuffers();
            swap(*v);
        }
        target = nullptr;
    }
    isHidden = hide;
    // Hidden surfaces take no pointer at all (see wantedRegion).
    applyRegions();
    // Showing again asks for a full redraw; hiding leaves the flag as it was.
    exposed = exposed || !hide;
    wl_display_flush(display);
}

// --- what takes the pointer ------------------------------------------------------------------

InputRegion WaylandPlatform::wantedRegion(const View &v) const {
    // Checked in order: hidden takes nothing, then catching everywhere or pass-through off takes
    // everything, and only then the boxes count.
    InputRegion r;
    if (isHidden) {
        r.kind = InputRegion::NOTHING;
        return r;
    }
    if (catchEverywhere || !passThrough) {
        r.kind = InputRegion::WHOLE;
        return r;
    }
    const PlatformRect box = screenBox(v);
    // The shape and the watched boxes both take the pointer, each clipped to this view.
    for (const std::vector<PlatformRect> *list : {&shape, &watched})
        for (const PlatformRect &s : *list) {
            const PlatformRect m = meet(s, box);
            // A view at (1920,0) 1280x1024 and a shape box at (1900,10) 100x40 meet at (1920,10)
            // 80x40, which is (0,10) 80x40 on the surface.
            if (overlaps(m)) r.rects.push_back({m.x - box.x, m.y - box.y, m.width, m.height});
        }
    // No box on this view: an empty region, and the pointer passes through the whole surface.
    r.kind = r.rects.empty() ? InputRegion::NOTHING : InputRegion::RECTS;
    return r;
}

void WaylandPlatform::applyRegions() {
    for (View *v : views) {
        // Views without a surface or before their first configure are left alone; onConfigure
        // applies their regions when the size comes.
        if (!v->surface || v->width <= 0) continue;
        InputRegion want = wantedRegion(*v);
        // An unchanged region sends nothing to the compositor.
        if (want == v->region) continue;
        if (want.kind == InputRegion::WHOLE) {
            // No region at all is the whole surface, whatever its size becomes.
            wl_surface_set_input_region(v->surface, nullptr);
        } else {
            // The surface keeps a copy of the region when it is set, so the region object can go
            // right after.
            wl_region *region = wl_compositor_create_region(compositor);
            for (const PlatformRect &r : want.rects) wl_region_add(region, r.x, r.y, r.width, r.height);
            wl_surface_set_input_region(v->surface, region);
            wl_region_destroy(region);
        }
        // Before the first buffer the region waits for it; afterwards it cannot wait for the
        // next frame, which may be a long way off while nothing moves.
        if (v->mapped) wl_surface_commit(v->surface);
        v->region = std::move(want);
    }
    // Sent at once rather than with the next frame's flush, which may be far off.
    if (display) wl_display_flush(display);
}

// --- the pointer and the keyboard ------------------------------------------------------------

void WaylandPlatform::onSeatCapabilities(uint32_t caps) {
    // Both are read on every call, so a seat gaining or losing either device is followed both
    // ways.
    const bool hasPointer = caps & WL_SEAT_CAPABILITY_POINTER, hasKeyboard = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (hasPointer && !wlPointer) {
        wlPointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(wlPointer, &pointerListener, this);
    } else if (!hasPointer && wlPointer) {
        wl_pointer_destroy(wlPointer);
        wlPointer = nullptr;
        pointerOver = false;
        heldNow[0] = heldNow[1] = false;
    }
    if (hasKeyboard && !keyboard) {
        keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(keyboard, &keyboardListener, this);
    } else if (!hasKeyboard && keyboard) {
        // The keyboard is gone; a key that was repeating has no release to come.
        wl_keyboard_destroy(keyboard);
        keyboard = nullptr;
        stopRepeat();
    }
}

void WaylandPlatform::onPointerAt(wl_surface *surface, wl_fixed_t x, wl_fixed_t y) {
    // Motion names no surface: it is the one entered last (during a drag, the one the press
    // was on, as the compositor keeps sending there).
    if (surface) {
        // Found among the views; a surface not among them, the arrow's say, leaves pointerView
        // null and the event is dropped.
        pointerView = nullptr;
        for (const View *v : views)
            if (v->surface == surface) pointerView = v;
    }
    if (!pointerView) return;
    const PlatformRect box = screenBox(*pointerView);
    // Surface-local fixed-point coordinates plus the view's screen box give screen coordinates.
    pointer = {(float)(box.x + wl_fixed_to_double(x)), (float)(box.y + wl_fixed_to_double(y))};
    pointerOver = true;
    news = true;
}

void WaylandPlatform::onPointerEnter(uint32_t serial) {
    // The enter's serial must go with the request, so the arrow is set at every enter.
    if (wlPointer && arrowSurface)
        wl_pointer_set_cursor(wlPointer, serial, arrowSurface, (int32_t)arrow->hotspot_x, (int32_t)arrow->hotspot_y);
}

void WaylandPlatform::onButton(uint32_t button, uint32_t state) {
    // Only the left and right buttons are kept, as indexes 0 and 1; the rest are ignored.
    const int index = button == BTN_LEFT ? 0 : button == BTN_RIGHT ? 1 : -1;
    if (index < 0) return;
    (state == WL_POINTER_BUTTON_STATE_PRESSED ? pressedSince : releasedSince)[index] = true;
    heldNow[index] = state == WL_POINTER_BUTTON_STATE_PRESSED;
    news = true;
}

void WaylandPlatform::onKeymap(uint32_t format, int fd, uint32_t size) {
    // The compositor hands over the descriptor, so it is closed on every path.
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || !xkbContext || size == 0) {
        ::close(fd);
        return;
    }
    // A private read-only mapping: the map is read, never changed.
    void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) return;
    // The map ends in a NUL the size counts.
    xkb_keymap *map = xkb_keymap_new_from_buffer(xkbContext, (const char *)text, strnlen((const char *)text, size),
                                                 XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (!map) return;
    // The old keymap and state go only once the new map parsed; a fresh state starts with no
    // modifiers down.
    if (xkbState) xkb_state_unref(xkbState);
    if (keymap) xkb_keymap_unref(keymap);
    keymap = map;
    xkbState = xkb_state_new(keymap);
}

void WaylandPlatform::type(uint32_t key) {
    if (!xkbState) return;
    // evdev KEY_A is 30; xkb knows it as 38.
    const xkb_keycode_t code = key + 8;  // evdev's numbering starts 8 below X's
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(xkbState, code);
    // The main and keypad Enter both give the editing key, not text.
    if (sym == XKB_KEY_Return || sym == XKB_KEY_KP_Enter) {
        typed.push_back({0, PLATFORM_KEY_ENTER});
        return;
    }
    if (sym == XKB_KEY_BackSpace) {
        typed.push_back({0, PLATFORM_KEY_BACKSPACE});
        return;
    }
    char text[64];
    // The text the key types under the current modifiers; none for keys such as Shift.
    if (xkb_state_key_get_utf8(xkbState, code, text, sizeof text) <= 0) return;
    std::vector<int> points;
    decodeUtf8(text, points);
    for (int cp : points)
        if (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0)) typed.push_back({cp, PLATFORM_KEY_NONE});
}

void WaylandPlatform::onKey(uint32_t key, uint32_t state) {
    // Any key is news, even when no entry is open and nothing is typed.
    news = true;
    if (!keyboardWanted) return;
    // Releasing a key that is not the repeating one leaves the repeat running.
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) {
        if (repeating && key == repeatKey) stopRepeat();
        return;
    }
    // Compared after type() to see whether this key typed anything.
    const size_t before = typed.size();
    type(key);
    // No repeat for a key that typed nothing, with repeat turned off, with no keymap, or for a key
    // the keymap says does not repeat.
    if (typed.size() == before || repeatRate <= 0 || !keymap || !xkb_keymap_key_repeats(keymap, key + 8)) {
        stopRepeat();
        return;
    }
    // Only a key that typed something repeats: Enter held does not post twice.
    if (typed.back().key == PLATFORM_KEY_ENTER) {
        stopRepeat();
        return;
    }
    repeatKey = key, repeating = true;
    // Milliseconds between repeats: rate 25 gives 40; above 1000 per second it stays at 1.
    const long every = std::max(1L, 1000L / repeatRate);
    itimerspec t{};
    // Delay 600 gives 0 s and 600000000 ns; a delay of 0 gets 1 ns, since a zero first expiry
    // would disarm the timer.
    t.it_value.tv_sec = repeatDelay / 1000, t.it_value.tv_nsec = (repeatDelay % 1000) * 1000000L + (repeatDelay ? 0 : 1);
    t.it_interval.tv_sec = every / 1000, t.it_interval.tv_nsec = (every % 1000) * 1000000L;
    // Re-armed for every new key, so the newest key pressed is the one that repeats.
    if (repeatTimer >= 0) timerfd_settime(repeatTimer, 0, &t, nullptr);
}

void WaylandPlatform::stopRepeat() {
    repeating = false;
    // A zero it_value disarms the timer.
    const itimerspec off{};
    if (repeatTimer >= 0) timerfd_settime(repeatTimer, 0, &off, nullptr);
}

uint32_t WaylandPlatform::interactivity() const {
    if (!keyboardWanted) return ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
    // Version 4 of layer-shell can give the keyboard on demand; before it, only exclusive, which
    // holds the keyboard while wanted.
    return zwlr_layer_shell_v1_get_version(layerShell) >= 4 ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                                                             : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE;
}

void WaylandPlatform::wantKeyboard(bool wanted) {
    if (keyboardWanted == wanted) return;
    keyboardWanted = wanted;
    if (!wanted) stopRepeat();
    for (View *v : views)
        if (v->layer) {
            zwlr_layer_surface_v1_set_keyboard_interactivity(v->layer, interactivity());
            // Interactivity is double-buffered state, so each surface commits it.
            wl_surface_commit(v->surface);
        }
    wl_display_flush(display);
}

// --- waiting ---------------------------------------------------------------------------------

void WaylandPlatform::afterRead() {
    // The watch's messages are only a sign that windows changed; their content is dropped.
    if (compositorWatch >= 0) {
        bool closed = false;
        // Clearing askedOnce makes the next focusedWindow ask the compositor whatever the time
        // since the last ask.
        if (compositor_drain_watch(compositorWatch, &closed)) {
            // A window moved or another took the focus: the walls are asked for again at once.
            askedOnce = false;
            news = true;
        }
        // Closed for good; focusedWindow goes on asking on its own schedule.
        if (closed) {
            ::close(compositorWatch);
            compositorWatch = -1;
        }
    }
    if (repeatTimer < 0) return;
    uint64_t due = 0;
    // The timer counts expirations since the last read; with none, the non-blocking read fails and
    // nothing is typed.
    if (read(repeatTimer, &due, sizeof due) != (ssize_t)sizeof due || !repeating) return;
    // At most MOST_REPEATS_AT_ONCE keys however many expirations piled up.
    for (uint64_t i = 0; i < std::min(due, MOST_REPEATS_AT_ONCE); i++) type(repeatKey);
    news = true;
}

// Dispatches what is queued until a read may begin; false once the connection is broken (its
// queue then never empties).
bool WaylandPlatform::dispatchQueued(bool *came) {
    // A read cannot be prepared while events are queued, so they are dispatched until it can.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return false;
        // Something was dispatched, from the compositor or any client-side queue.
        if (came) *came = true;
    }
    return true;
}

// Ends a read begun by dispatchQueued: what is on the wire is read, if anything, and
// dispatched.
void WaylandPlatform::finishRead() {
    // A zero timeout: this reads only what is already on the wire.
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // Every prepared read ends in exactly one of reading or cancelling, or the connection's other
    // readers block.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
        wl_display_read_events(display);
    else
        wl_display_cancel_read(display);
    // Runs the handlers for what was just read.
    wl_display_dispatch_pending(display);
    // The compositor watch and the repeat timer are drained after every read of the connection, so
    // their news is also in `news`.
    afterRead();
}

void WaylandPlatform::readNow() {
    // A broken connection or one whose queue cannot be emptied is not read.
    if (!display || wl_display_get_error(display) || !dispatchQueued(nullptr)) return;
    // Requests made since the last frame go out before reading.
    wl_display_flush(display);
    finishRead();
}

bool WaylandPlatform::beginWait() {
    // True with a broken connection, so the loop does not sleep on a descriptor that will never
    // bring anything.
    if (!display || wl_display_get_error(display)) return true;
    bool came = false;
    if (!dispatchQueued(&came)) return true;
    wl_display_flush(display);
    // The compositor's own business (a buffer given back after each picture) is no reason to
    // stay awake: only what the loop must act on is.
    if (came && news) {
        wl_display_cancel_read(display);
        return true;
    }
    // The prepared read stays open through the caller's wait, and endWait must finish it.
    reading = true;
    return false;
}

bool WaylandPlatform::endWait() {
    // No read was prepared: the answer is whatever news is already here.
    if (!reading) return news;
    reading = false;
    finishRead();
    return news;
}

// --- other programs --------------------------------------------------------------------------

bool WaylandPlatform::focusedWindow(Rectangle *r) {
    // Without a compositor socket there is never a window to stand on.
    if (compositorKind == COMPOSITOR_NONE) return false;
    const auto now = std::chrono::steady_clock::now();
    // At most once every ASK_EVERY, unless the compositor's watch said something changed.
    if (!askedOnce || now - lastAsked >= ASK_EVERY) {
        const CompositorWindow was = focused;
        focused = compositor_ask_focused(compositorKind, compositorSocket);
        lastAsked = now, askedOnce = true;
        // A changed window, including the focus going away, is news for the loop.
        if (focused.found != was.found || focused.x != was.x || focused.y != was.y || focused.width != was.width ||
            focused.height != was.height || focused.fullscreen != was.fullscreen)
            news = true;
    }
    // The window found at the last ask stays in use until the next one.
    if (!focused.found) return false;
    *r = {(float)(focused.x - originX), (float)(focused.y - originY), (float)focused.width, (float)focused.height};
    return true;
}

}  // namespace

std::unique_ptr<Platform> wayland_open(const char *title) {
    (void)title;  // a layer surface has a namespace, not a title
    // Checked again here so a direct call without a Wayland session fails with a reason.
    const char *where = getenv("WAYLAND_DISPLAY");
    if (!where || !*where) {
        printf("wayland: WAYLAND_DISPLAY is not set\n");
        return nullptr;
    }
    auto p = std::make_unique<WaylandPlatform>();
    // On failure the WaylandPlatform is destroyed here, and its destructor's close releases
    // whatever open made so far.
    if (!p->open()) return nullptr;
    return p;
}
