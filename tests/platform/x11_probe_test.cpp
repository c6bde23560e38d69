// The focused-window probe against a real X server with openbox, whose frames reparent the
// application windows.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "platform/x11/probe.h"

// Declared so that spawn() hands children the test's own environment, which includes the DISPLAY
// that startServer sets before openbox is spawned.
extern char **environ;

namespace {

// Runs args[0], found through PATH, with its output thrown away. The pid starts at -1, a value
// stop() treats as nothing to stop.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    // args is taken by value, so these char pointers into its strings stay valid until
    // posix_spawnp has copied them.
    for (std::string &a : args) argv.push_back(a.data());
    // exec-style argument lists must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's fds 1 and 2 are opened on /dev/null so Xvfb and openbox output does not mix into
    // the test report.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

// A private Xvfb of 1024 x 768 on the display, which becomes DISPLAY; null when it does not
// answer within five seconds.
xcb_connection_t *startServer(const char *display, pid_t *server) {
    *server = spawn({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    // Exported so that the probe under test and any process spawned later reach this server rather
    // than the user's.
    setenv("DISPLAY", display, 1);
    // 100 tries with 50 ms between them gives the five seconds the comment above promises.
    for (int i = 0; i < 100; i++) {
        xcb_connection_t *c = xcb_connect(display, nullptr);
        // xcb_connect returns a connection object even when it fails, so the error is checked here
        // and the failed object is still released with xcb_disconnect.
        if (!xcb_connection_has_error(c)) return c;
        xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// A pid of 0 or below was never started. waitpid reaps the child so it is gone before the next
// suite starts its own server.
void stop(pid_t p) {
    if (p <= 0) return;
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
}

// Nothing waits for the server or window manager to finish; a fixed 400 ms pause stands in for a
// round trip.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

// A top-level window, not shown yet: the caller sets what it needs on it, then show()s it.
xcb_window_t createWindow(xcb_connection_t *c, xcb_window_t root, Rectangle r, bool overrideRedirect) {
    // Window ids are allocated on the client side, before the create request is sent.
    xcb_window_t win = xcb_generate_id(c);
    // With override-redirect set to 1, the window manager leaves the window alone: it is neither
    // framed nor moved. With 0 it is managed like any application window.
    uint32_t values[] = {overrideRedirect ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, (int16_t)r.x, (int16_t)r.y, (uint16_t)r.width,
                      (uint16_t)r.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    return win;
}

void show(xcb_connection_t *c, xcb_window_t w) {
    // Without the flush the map request would wait in xcb's output buffer.
    xcb_map_window(c, w);
    xcb_flush(c);
    settle();
}

void focusOn(xcb_connection_t *c, xcb_window_t w) {
    // If the focused window becomes unviewable, focus reverts to PointerRoot.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(c);
    settle();
}

// All tests in this suite share one Xvfb, one openbox and one connection, so these are static, as
// SetUpTestSuite is.
class ProbeTest : public ::testing::Test {
protected:
    static pid_t xvfb, openbox;
    static xcb_connection_t *c;
    static xcb_window_t root;

    static void SetUpTestSuite() {
        // A different display number from FullscreenTest's :78, so the two suites' servers never
        // share a socket.
        const char *display = ":77";
        c = startServer(display, &xvfb);
        ASSERT_NE(c, nullptr) << "Xvfb did not start";
        // The root of the first screen, which is the only screen Xvfb is given.
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        openbox = spawn({"openbox", "--sm-disable"});
        // openbox needs time to take over the root before windows are created. Otherwise they
        // would appear unframed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The probe is given the screen size before it connects.
        window_setScreenSize(1024, 768);
        window_connect();
    }
    static void TearDownTestSuite() {
        // The probe's connection is closed first, while the server it talks to still runs.
        window_disconnect();
        if (c) xcb_disconnect(c);
        stop(openbox);
        stop(xvfb);
    }

    static xcb_window_t makeWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, bool overrideRedirect = false) {
        xcb_window_t win = createWindow(c, root, {(float)x, (float)y, (float)w, (float)h}, overrideRedirect);
        show(c, win);
        return win;
    }
    static void focus(xcb_window_t w) { focusOn(c, w); }
    // Climbs parents until the one directly under the root. For an application window openbox has
    // reparented, that is its frame; for an unmanaged top-level window it is the window itself.
    static xcb_window_t frameOf(xcb_window_t w) {
        for (;;) {
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            xcb_window_t parent = t->parent;
            free(t);
            if (parent == root) return w;
            w = parent;
        }
    }
    // The geometry is relative to the parent. For a frame, whose parent is the root, that gives
    // screen coordinates.
    static Rectangle geometryOf(xcb_window_t w) {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        Rectangle r = {(float)g->x, (float)g->y, (float)g->width, (float)g->height};
        free(g);
        return r;
    }
};
pid_t ProbeTest::xvfb = -1, ProbeTest::openbox = -1;
xcb_connection_t *ProbeTest::c = nullptr;
xcb_window_t ProbeTest::root = 0;

// Compares all four fields and labels each failure with why.
void expectRect(Rectangle got, Rectangle want, const char *why) {
    EXPECT_EQ(got.x, want.x) << why;
    EXPECT_EQ(got.y, want.y) << why;
    EXPECT_EQ(got.width, want.width) << why;
    EXPECT_EQ(got.height, want.height) << why;
}

TEST_F(ProbeTest, ClimbsToTheFrameAndFollowsTheLastAcceptedWindow) {
    // Full screen at the origin before anything was accepted: that rectangle itself.
    lastwindow = 0;
    // Override-redirect, so openbox keeps it at exactly 0,0 and 1024 x 768.
    xcb_window_t full = makeWindow(0, 0, 1024, 768, true);
    focus(full);
    expectRect(getWindowPosition(), {0, 0, 1024, 768}, "nothing accepted yet");
    // The full-screen rectangle was reported but not remembered.
    EXPECT_EQ(lastwindow, 0u);

    // A managed window: its frame (a child of the root) is what counts.
    xcb_window_t app = makeWindow(100, 50, 500, 300);
    focus(app);
    xcb_window_t frame = frameOf(app);
    // The rest of the test depends on a real frame, so it stops here if openbox did not reparent.
    ASSERT_NE(frame, app) << "openbox reparents into a frame";
    Rectangle framed = geometryOf(frame);
    expectRect(getWindowPosition(), framed, "the frame's rectangle");
    EXPECT_EQ(lastwindow, frame);

    // Focus on the full-screen window again: the previous frame's current rectangle, also
    // after it moved.
    focus(full);
    // Now that a window was accepted, the full-screen window is passed over in favour of it.
    expectRect(getWindowPosition(), framed, "the last accepted window");
    uint32_t place[] = {300, 60};
    // Moves the frame directly. The probe must read the frame's current geometry, not a value
    // remembered from before.
    xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(c);
    settle();
    Rectangle moved = getWindowPosition();
    EXPECT_EQ(moved.x, 300);
    EXPECT_EQ(moved.y, 60);

    // A window at the origin that is smaller than the screen is accepted.
    xcb_window_t small = makeWindow(0, 0, 400, 300);
    xcb_window_t smallFrame = frameOf(small);
    // openbox chooses where a new frame goes, so the frame is moved to the origin before the focus
    // lands on the window.
    uint32_t origin[] = {0, 0};
    xcb_configure_window(c, smallFrame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, origin);
    xcb_flush(c);
    focus(small);
    Rectangle atOrigin = geometryOf(smallFrame);
    // Guards the case under test: the frame really is at x 0.
    ASSERT_EQ(atOrigin.x, 0);
    expectRect(getWindowPosition(), atOrigin, "small at the origin");
    EXPECT_EQ(lastwindow, smallFrame);

    // Focus on the root (nothing focused): rejected, the last window's place.
    focus(root);
    expectRect(getWindowPosition(), atOrigin, "the root gives the last window");
}

// Which focused window counts as a full-screen program, on a bare X server where the test
// marks windows as a window manager would (WM_STATE on the clients it manages).
class FullscreenTest : public ::testing::Test {
protected:
    // This suite runs no window manager. makeWindow writes WM_STATE itself to mark a window as
    // managed.
    static pid_t xvfb;
    static xcb_connection_t *c;
    static xcb_window_t root;

    static void SetUpTestSuite() {
        const char *display = ":78";
        c = startServer(display, &xvfb);
        ASSERT_NE(c, nullptr) << "Xvfb did not start";
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        window_setScreenSize(1024, 768);
        window_connect();
    }
    static void TearDownTestSuite() {
        window_disconnect();
        window_setMonitors({});
        if (c) xcb_disconnect(c);
        stop(xvfb);
    }
    // Returns XCB_ATOM_NONE when no reply comes back. only_if_exists is 0, so a missing atom is
    // created.
    static xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
        free(r);
        return a;
    }

    struct Kind {
        bool overrideRedirect = false, managed = false, askedFullscreen = false, desktop = false;
    };
    static xcb_window_t makeWindow(Rectangle r, Kind k) {
        xcb_window_t win = createWindow(c, root, r, k.overrideRedirect);
        if (k.managed) {
            // WM_STATE holds two 32-bit values, state and icon window, hence the count of 2.
            uint32_t normal[] = {1, 0};  // NormalState, no icon
            xcb_atom_t wmState = atom("WM_STATE");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, wmState, wmState, 32, 2, normal);
        }
        if (k.askedFullscreen) {
            xcb_atom_t full = atom("_NET_WM_STATE_FULLSCREEN");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &full);
        }
        if (k.desktop) {
            xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        }
        show(c, win);
        return win;
    }
    static bool fullscreenWhenFocused(xcb_window_t w) {
        // getWindowPosition is called so the probe examines the newly focused window before
        // window_focusedFullscreen is asked.
        focusOn(c, w);
        getWindowPosition();
        return window_focusedFullscreen();
    }
};
pid_t FullscreenTest::xvfb = -1;
xcb_connection_t *FullscreenTest::c = nullptr;
xcb_window_t FullscreenTest::root = 0;

TEST_F(FullscreenTest, OnlyAManagedShownClientCoveringAMonitorCounts) {
    const Rectangle whole = {0, 0, 1024, 768}, small = {100, 100, 300, 200};
    struct Case {
        const char *why;
        Rectangle place;
        Kind kind;
        bool fullscreen;
    } cases[] = {
        {"a managed window covering the screen", whole, {false, true, false, false}, true},
        {"a managed small window that asked to be full screen", small, {false, true, true, false}, true},
        {"a managed small window", small, {false, true, false, false}, false},
        {"an unmanaged window covering the screen (as the overlay does)", whole, {true, false, false, false}, false},
        {"a top-level window no window manager took, covering the screen", whole, {false, false, false, false}, false},
        {"the desktop window", whole, {false, true, false, true}, false},
    };
    // Each window is destroyed before the next case, so only one test window exists at a time.
    for (const Case &k : cases) {
        xcb_window_t w = makeWindow(k.place, k.kind);
        EXPECT_EQ(fullscreenWhenFocused(w), k.fullscreen) << k.why;
        xcb_destroy_window(c, w);
        xcb_flush(c);
    }

    // The root covers the screen, but a focus left there means that nothing has it.
    xcb_window_t app = makeWindow(whole, {false, true, false, false});
    // The full-screen app between checks makes each following false come from the new focus, not
    // from an earlier state.
    ASSERT_TRUE(fullscreenWhenFocused(app));
    EXPECT_FALSE(fullscreenWhenFocused(root)) << "the focus on the root window";
    ASSERT_TRUE(fullscreenWhenFocused(app));
    // XCB_INPUT_FOCUS_POINTER_ROOT and XCB_NONE are passed as focus targets, not as windows.
    EXPECT_FALSE(fullscreenWhenFocused(XCB_INPUT_FOCUS_POINTER_ROOT)) << "the focus following the pointer";
    ASSERT_TRUE(fullscreenWhenFocused(app));
    EXPECT_FALSE(fullscreenWhenFocused(XCB_NONE)) << "no focus at all";
    xcb_destroy_window(c, app);
    xcb_flush(c);
}

TEST_F(FullscreenTest, AWindowCoveringOneOfSeveralMonitorsIsFullScreen) {
    // Two monitors split the 1024-wide screen at x 512.
    window_setMonitors({{0, 0, 512, 768}, {512, 0, 512, 768}});
    xcb_window_t right = makeWindow({512, 0, 512, 768}, {false, true, false, false});
    EXPECT_TRUE(fullscreenWhenFocused(right)) << "it covers the right-hand monitor";
    // The span 256 to 768 covers half of each monitor, so it covers neither one fully.
    xcb_window_t across = makeWindow({256, 0, 512, 768}, {false, true, false, false});
    EXPECT_FALSE(fullscreenWhenFocused(across)) << "half of each monitor covers neither";
    // Monitors are reset so later tests see the single screen again.
    window_setMonitors({});
    xcb_destroy_window(c, right);
    xcb_destroy_window(c, across);
    xcb_flush(c);
}

}  // namespace
