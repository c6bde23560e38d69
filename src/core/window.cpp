/**********************************************************************************************
*   window: see window.h. Every request waits for its reply, and every reply is freed.
**********************************************************************************************/
#include "core/window.h"

#include <cstdlib>

#include <xcb/xcb.h>

#include "core/globals.h"

// Zero while no window has been accepted; getWindowPosition then returns the full-screen or empty
// window's own rectangle.
uint32_t lastwindow = 0;

namespace {

// Null while there is no connection; every query then gives its fallback answer.
xcb_connection_t *conn = nullptr;

Rectangle wholeScreen() { return {0, 0, RESOLUTION.x, RESOLUTION.y}; }

bool geometry(xcb_window_t w, Rectangle *out) {
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
    // The reply is freed only when one came; a null reply means the window could not be asked
    // about.
    if (!g) return false;
    *out = {(float)g->x, (float)g->y, (float)g->width, (float)g->height};
    free(g);
    return true;
}

}  // namespace

void window_connect() {
    conn = xcb_connect(nullptr, nullptr);
    // xcb_connect hands back a connection object even when it fails, so it must still be
    // disconnected before conn is left null.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        conn = nullptr;
    }
}

void window_disconnect() {
    if (conn) xcb_disconnect(conn);
    conn = nullptr;
}

Rectangle getWindowPosition() {
    if (!conn) return wholeScreen();
    xcb_get_input_focus_reply_t *focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    if (!focus) return wholeScreen();
    xcb_window_t w = focus->focus;
    free(focus);

    // Climb to the top-level window (usually the window manager's frame).
    for (;;) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
        if (!tree) {
            w = 0;
            break;
        }
        xcb_window_t root = tree->root, parent = tree->parent;
        free(tree);
        // A client inside a frame F whose parent is root climbs once to F and stops there.
        if (root == w || parent == root) break;
        w = parent;
    }

    Rectangle r;
    if (!geometry(w, &r)) return wholeScreen();
    bool atOrigin = r.x == 0 && r.y == 0;
    bool fullOrEmpty = r.height == 0 || r.width == 0 || (r.width >= RESOLUTION.x && r.height >= RESOLUTION.y);
    // Such a rectangle is probably the desktop or the root, so the last accepted window stands in
    // for it.
    if (atOrigin && fullOrEmpty) {
        if (lastwindow == 0) return r;
        Rectangle last;
        return geometry(lastwindow, &last) ? last : wholeScreen();
    }
    if (!geometry(w, &r)) return wholeScreen();
    lastwindow = w;
    return r;
}

bool window_mouseButtonDown() {
    if (!conn) return false;
    const xcb_setup_t *setup = xcb_get_setup(conn);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_query_pointer_reply_t *p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
    if (!p) return false;
    // Button masks 1 and 3 are the left and right buttons.
    bool down = (p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3)) != 0;
    free(p);
    return down;
}
