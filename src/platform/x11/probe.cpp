/**********************************************************************************************
*   window: see window.h. Every request waits for its reply, and every reply is freed.
**********************************************************************************************/
#include "platform/x11/probe.h"

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>


uint32_t lastwindow = 0;

namespace {
float screenWidth = 0, screenHeight = 0;
}

void window_setScreenSize(float width, float height) {
    screenWidth = width;
    screenHeight = height;
}

namespace {

xcb_connection_t *conn = nullptr;
xcb_atom_t frameExtentsAtom = XCB_ATOM_NONE;
xcb_atom_t stateAtom = XCB_ATOM_NONE, fullscreenAtom = XCB_ATOM_NONE;
xcb_atom_t typeAtom = XCB_ATOM_NONE, desktopAtom = XCB_ATOM_NONE;
xcb_atom_t wmStateAtom = XCB_ATOM_NONE;
bool focusedFullscreen = false;
std::vector<Rectangle> monitorAreas;  // empty: the whole screen is the one monitor
xcb_window_t lastClient = 0;  // the window below lastwindow that carries frame extents, or 0

Rectangle wholeScreen() { return {0, 0, screenWidth, screenHeight}; }

bool geometry(xcb_window_t w, Rectangle *out) {
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
    if (!g) return false;
    *out = {(float)g->x, (float)g->y, (float)g->width, (float)g->height};
    free(g);
    return true;
}

// A window that draws its own decorations (GTK, libadwaita) includes invisible shadow
// margins in its size and says how wide they are in _GTK_FRAME_EXTENTS: left, right, top,
// bottom.
bool frameExtents(xcb_window_t w, uint32_t extents[4]) {
    if (frameExtentsAtom == XCB_ATOM_NONE) return false;
    xcb_get_property_reply_t *p = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, frameExtentsAtom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    if (!p) return false;
    bool found = p->format == 32 && xcb_get_property_value_length(p) == 16;
    if (found) {
        const uint32_t *v = static_cast<const uint32_t *>(xcb_get_property_value(p));
        for (int i = 0; i < 4; i++) extents[i] = v[i];
    }
    free(p);
    return found;
}

// Whether an atom-list property of the window holds the atom.
bool hasAtom(xcb_window_t w, xcb_atom_t property, xcb_atom_t atom) {
    if (property == XCB_ATOM_NONE || atom == XCB_ATOM_NONE) return false;
    xcb_get_property_reply_t *p =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, property, XCB_ATOM_ATOM, 0, 32), nullptr);
    if (!p) return false;
    bool found = false;
    if (p->format == 32) {
        const xcb_atom_t *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(p));
        for (int i = 0, n = xcb_get_property_value_length(p) / 4; i < n && !found; i++) found = atoms[i] == atom;
    }
    free(p);
    return found;
}

// A window manager marks every client window it manages with WM_STATE; nothing else has it.
bool managedClient(xcb_window_t w) {
    if (wmStateAtom == XCB_ATOM_NONE) return false;
    xcb_get_property_reply_t *p =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, wmStateAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    if (!p) return false;
    bool found = p->type != XCB_ATOM_NONE;
    free(p);
    return found;
}

bool coversAMonitor(const Rectangle &r) {
    auto covers = [&r](const Rectangle &m) {
        return r.x <= m.x && r.y <= m.y && r.x + r.width >= m.x + m.width && r.y + r.height >= m.y + m.height;
    };
    if (monitorAreas.empty()) return covers({0, 0, screenWidth, screenHeight});
    for (const Rectangle &m : monitorAreas)
        if (covers(m)) return true;
    return false;
}

// A window the window manager does not manage (the overlay, a menu, a window manager's own
// focus holder) or one not shown: never the application a person works in.
bool unmanagedOrHidden(xcb_window_t w) {
    xcb_get_window_attributes_reply_t *a =
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
    if (!a) return true;
    bool result = a->override_redirect || a->map_state != XCB_MAP_STATE_VIEWABLE;
    free(a);
    return result;
}

// What can be seen of a window with these frame extents, in screen pixels; false when the
// extents leave nothing to see.
bool visiblePart(xcb_window_t client, const uint32_t e[4], Rectangle *out) {
    Rectangle g;
    if (!geometry(client, &g)) return false;
    if (e[0] + e[1] >= g.width || e[2] + e[3] >= g.height) return false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_translate_coordinates_reply_t *t =
        xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, client, root, 0, 0), nullptr);
    if (!t) return false;
    *out = {(float)t->dst_x + e[0], (float)t->dst_y + e[2], g.width - e[0] - e[1], g.height - e[2] - e[3]};
    free(t);
    return true;
}

}  // namespace

void window_connect() {
    conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        conn = nullptr;
        return;
    }
    const char *const names[] = {"_GTK_FRAME_EXTENTS", "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN",
                                 "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DESKTOP", "WM_STATE"};
    xcb_atom_t *const atoms[] = {&frameExtentsAtom, &stateAtom, &fullscreenAtom, &typeAtom, &desktopAtom, &wmStateAtom};
    constexpr int COUNT = sizeof names / sizeof names[0];
    static_assert(COUNT == sizeof atoms / sizeof atoms[0], "one atom variable per name");
    xcb_intern_atom_cookie_t cookies[COUNT];
    for (int i = 0; i < COUNT; i++) cookies[i] = xcb_intern_atom(conn, 0, (uint16_t)strlen(names[i]), names[i]);
    for (int i = 0; i < COUNT; i++) {
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(conn, cookies[i], nullptr);
        if (atom) *atoms[i] = atom->atom;
        free(atom);
    }
    // What can move the focused window's walls or cover the overlay: top-level windows
    // created, mapped, moved, resized, restacked or gone (substructure), the screen resized
    // (structure), the window manager's root properties such as the active window, and the
    // focus reverting to the root. Only the arrival counts; the probes ask for the state.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                          XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn);
}

int window_connectionFd() { return conn ? xcb_get_file_descriptor(conn) : -1; }

bool window_drainEvents() {
    if (!conn) return false;
    bool any = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(conn)) {
        // Errors come this way too (a probe of a window that went meanwhile); they are no
        // news, and counting them would keep the probes, and so the errors, going.
        any = any || event->response_type != 0;
        free(event);
    }
    return any;
}

bool window_focusedFullscreen() { return focusedFullscreen; }

void window_setMonitors(const std::vector<Rectangle> &monitors) { monitorAreas = monitors; }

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

    // Climb to the top-level window (usually the window manager's frame), noting on the way
    // the window that says it draws its own shadows, if one does.
    xcb_window_t client = 0;
    uint32_t extents[4];
    bool askedFullscreen = false, desktop = false, managed = false;
    xcb_window_t root = 0;
    focusedFullscreen = false;
    for (;;) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
        if (!tree) {
            w = 0;
            break;
        }
        root = tree->root;
        xcb_window_t parent = tree->parent;
        free(tree);
        if (root != w) {
            if (!client && frameExtents(w, extents)) client = w;
            askedFullscreen = askedFullscreen || hasAtom(w, stateAtom, fullscreenAtom);
            desktop = desktop || hasAtom(w, typeAtom, desktopAtom);
            managed = managed || managedClient(w);
        }
        if (root == w || parent == root) break;
        w = parent;
    }

    Rectangle r;
    if (!geometry(w, &r)) return wholeScreen();
    const bool helper = w && unmanagedOrHidden(w);
    // The root covers the screen too: a window manager that leaves the focus there when the
    // last window closes must not send the companion away until another window takes it.
    if (w && w != root && managed && !helper && !desktop) focusedFullscreen = askedFullscreen || coversAMonitor(r);
    bool atOrigin = r.x == 0 && r.y == 0;
    bool fullOrEmpty = r.height == 0 || r.width == 0 || (r.width >= screenWidth && r.height >= screenHeight);
    // Some window managers hand the focus to a window of their own, unmapped or off screen,
    // when no application has it: the walls stay with the last application window then.
    if ((atOrigin && fullOrEmpty) || helper) {
        if (lastwindow == 0) return r;
        Rectangle last;
        uint32_t e[4];  // read again: the window may have changed them since
        if (lastClient && frameExtents(lastClient, e) && visiblePart(lastClient, e, &last)) return last;
        return geometry(lastwindow, &last) ? last : wholeScreen();
    }
    if (!geometry(w, &r)) return wholeScreen();
    lastwindow = w;
    lastClient = client;
    Rectangle visible;
    return client && visiblePart(client, extents, &visible) ? visible : r;
}

bool window_pointer(Vector2 *at) {
    if (!conn) return false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_query_pointer_reply_t *p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
    if (!p) return false;
    *at = {(float)p->root_x, (float)p->root_y};
    free(p);
    return true;
}

bool window_mouseButtonDown() {
    if (!conn) return false;
    const xcb_setup_t *setup = xcb_get_setup(conn);
    xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_query_pointer_reply_t *p = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr);
    if (!p) return false;
    bool down = (p->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3)) != 0;
    free(p);
    return down;
}
