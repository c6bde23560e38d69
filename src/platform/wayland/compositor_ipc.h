/**********************************************************************************************
*   compositor_ipc: the focused window, asked of the compositor itself. Wayland tells a client
*   nothing of the other clients' windows, so the walls the companion stands on come from the
*   compositor's own socket where it has one: sway's (i3's protocol) and Hyprland's.
*
*   The replies are read by pure functions (text in, window out), so every shape of reply is
*   tried in the tests without a compositor; anything malformed reads as "no window".
**********************************************************************************************/
#pragma once

#include <string>

// The focused window in the compositor's layout coordinates.
struct CompositorWindow {
    bool found = false;
    int x = 0, y = 0, width = 0, height = 0;
    bool fullscreen = false;
};

enum CompositorKind { COMPOSITOR_NONE, COMPOSITOR_SWAY, COMPOSITOR_HYPRLAND };

// sway's GET_TREE reply: the focused node, when it is a program's window.
CompositorWindow compositor_read_sway_tree(const std::string &json);
// Hyprland's `j/activewindow` reply.
CompositorWindow compositor_read_hyprland_window(const std::string &json);

// Which compositor's socket the environment names, and its path.
CompositorKind compositor_find_socket(std::string *path);
// Asks the compositor at `path` for the focused window. Waits at most a fraction of a second:
// a compositor that does not answer must not stop the frame loop.
CompositorWindow compositor_ask_focused(CompositorKind kind, const std::string &path);

// A connection on which the compositor tells of windows focused, moved, opened or closed, and
// of workspaces changing: a descriptor to wait on, so the walls follow the windows while the
// companion rests. -1 when the compositor will not tell.
int compositor_watch(CompositorKind kind, const std::string &path);
// Reads (and drops) what came on the watch, without waiting: whether anything did. Sets
// *closed when the compositor hung up; the caller then closes the descriptor.
bool compositor_drain_watch(int fd, bool *closed);
