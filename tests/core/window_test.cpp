// The focused-window probe against a real X server with openbox, whose frames reparent the
// application windows.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "core/globals.h"
#include "core/window.h"

// environ is handed to posix_spawnp, so each child gets this process's environment as it stands at
// the time of spawning; that is how openbox sees DISPLAY, which is set after Xvfb starts but
// before openbox does.
extern char **environ;

namespace {

// Runs args[0], found through PATH, with its standard output and error sent to /dev/null. args is
// taken by value so that its strings stay alive and writable while argv points into them.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

// A fixed pause so the server and openbox can handle the requests just flushed before the probe
// reads the state.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

class ProbeTest : public ::testing::Test {
protected:
    static pid_t xvfb, openbox;
    static xcb_connection_t *c;
    static xcb_window_t root;

    // Polls up to 100 times, 50 ms apart (about 5 s), until Xvfb accepts a connection. It then
    // waits 1.5 s so openbox can take over the root before window_connect runs.
    static void SetUpTestSuite() {
        const char *display = ":77";
        xvfb = spawn({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        setenv("DISPLAY", display, 1);
        for (int i = 0; i < 100; i++) {
            c = xcb_connect(display, nullptr);
            if (!xcb_connection_has_error(c)) break;
            xcb_disconnect(c);
            c = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A failed ASSERT returns from this static setup, so openbox is never started and
        // window_connect never runs.
        ASSERT_NE(c, nullptr) << "Xvfb did not start";
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        openbox = spawn({"openbox", "--sm-disable"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Set to Xvfb's 1024x768 screen so that the test's 1024x768 window at the origin counts as
        // full screen.
        RESOLUTION = {1024, 768};
        window_connect();
    }
    static void TearDownTestSuite() {
        window_disconnect();
        if (c) xcb_disconnect(c);
        // openbox is stopped before the server it draws on. A pid still at -1 means that process
        // was never spawned, and it is skipped.
        for (pid_t p : {openbox, xvfb})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
    }

    // With overrideRedirect set, openbox leaves the window unframed, so it stays a direct child of
    // the root.
    static xcb_window_t makeWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, bool overrideRedirect = false) {
        xcb_window_t win = xcb_generate_id(c);
        uint32_t values[] = {overrideRedirect ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        xcb_flush(c);
        settle();
        return win;
    }
    static void focus(xcb_window_t w) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        xcb_flush(c);
        settle();
    }
    // Walks up the parents until the next one is the root. A window openbox manages yields its
    // frame, and an override-redirect window yields itself.
    static xcb_window_t frameOf(xcb_window_t w) {
        for (;;) {
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            xcb_window_t parent = t->parent;
            free(t);
            if (parent == root) return w;
            w = parent;
        }
    }
    static Rectangle geometryOf(xcb_window_t w) {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        // x and y are relative to the parent; for a frame the parent is the root, so they are
        // screen coordinates.
        Rectangle r = {(float)g->x, (float)g->y, (float)g->width, (float)g->height};
        free(g);
        return r;
    }
};
pid_t ProbeTest::xvfb = -1, ProbeTest::openbox = -1;
xcb_connection_t *ProbeTest::c = nullptr;
xcb_window_t ProbeTest::root = 0;

void expectRect(Rectangle got, Rectangle want, const char *why) {
    EXPECT_EQ(got.x, want.x) << why;
    EXPECT_EQ(got.y, want.y) << why;
    EXPECT_EQ(got.width, want.width) << why;
    EXPECT_EQ(got.height, want.height) << why;
}

TEST_F(ProbeTest, ClimbsToTheFrameAndFollowsTheLastAcceptedWindow) {
    // Full screen at the origin before anything was accepted: that rectangle itself.
    lastwindow = 0;
    xcb_window_t full = makeWindow(0, 0, 1024, 768, true);
    focus(full);
    expectRect(getWindowPosition(), {0, 0, 1024, 768}, "nothing accepted yet");
    EXPECT_EQ(lastwindow, 0u);

    // A managed window: its frame (a child of the root) is what counts.
    xcb_window_t app = makeWindow(100, 50, 500, 300);
    focus(app);
    xcb_window_t frame = frameOf(app);
    // If the window had not been reparented, frame and window would be the same and this part
    // would test nothing.
    ASSERT_NE(frame, app) << "openbox reparents into a frame";
    Rectangle framed = geometryOf(frame);
    expectRect(getWindowPosition(), framed, "the frame's rectangle");
    EXPECT_EQ(lastwindow, frame);

    // Focus on the full-screen window again: the previous frame's current rectangle, also
    // after it moved.
    focus(full);
    expectRect(getWindowPosition(), framed, "the last accepted window");
    // Moves the old frame to (300, 60) while the full-screen window keeps focus. The probe
    // re-reads the last accepted window, so it reports the new x and y.
    uint32_t place[] = {300, 60};
    xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    xcb_flush(c);
    settle();
    Rectangle moved = getWindowPosition();
    EXPECT_EQ(moved.x, 300);
    EXPECT_EQ(moved.y, 60);

    // A window at the origin that is smaller than the screen is accepted.
    xcb_window_t small = makeWindow(0, 0, 400, 300);
    xcb_window_t smallFrame = frameOf(small);
    uint32_t origin[] = {0, 0};
    // openbox may place a new frame anywhere, so it is moved to the origin before focusing. At
    // 400x300 it differs from the screen size, so it is not the rejected full-screen case.
    xcb_configure_window(c, smallFrame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, origin);
    xcb_flush(c);
    focus(small);
    Rectangle atOrigin = geometryOf(smallFrame);
    // Confirms the move took effect; otherwise this step would not test a window at the origin.
    ASSERT_EQ(atOrigin.x, 0);
    expectRect(getWindowPosition(), atOrigin, "small at the origin");
    EXPECT_EQ(lastwindow, smallFrame);

    // Focus on the root (nothing focused): rejected, the last window's place.
    focus(root);
    expectRect(getWindowPosition(), atOrigin, "the root gives the last window");
}

}  // namespace
