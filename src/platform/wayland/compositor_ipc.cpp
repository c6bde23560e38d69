/**********************************************************************************************
*   compositor_ipc: see compositor_ipc.h.
**********************************************************************************************/
#include "platform/wayland/compositor_ipc.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Beyond any screen: a number this large is a lie, and would overflow what it is added to.
constexpr double LARGEST_COORDINATE = 1e6;

// A number of the reply as a coordinate, or false when it is none.
bool coordinate(const json &v, int *out) {
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    if (!(d >= -LARGEST_COORDINATE && d <= LARGEST_COORDINATE)) return false;
    *out = (int)d;
    return true;
}

// A window rather than a workspace or an output: only windows carry their program's marks.
bool isView(const json &node) {
    return node.contains("pid") || node.contains("app_id") || node.contains("window_properties");
}

CompositorWindow readSwayView(const json &node) {
    CompositorWindow w;
    const auto rect = node.find("rect");
    if (rect == node.end() || !rect->is_object()) return w;
    const auto x = rect->find("x"), y = rect->find("y"), width = rect->find("width"), height = rect->find("height");
    if (x == rect->end() || y == rect->end() || width == rect->end() || height == rect->end()) return w;
    if (!coordinate(*x, &w.x) || !coordinate(*y, &w.y) || !coordinate(*width, &w.width) || !coordinate(*height, &w.height))
        return w;
    if (w.width <= 0 || w.height <= 0) return w;
    // The rectangle leaves out the title bar above it, which is where one stands on a window.
    const auto deco = node.find("deco_rect");
    int title = 0;
    if (deco != node.end() && deco->is_object() && deco->contains("height") && coordinate((*deco)["height"], &title) &&
        title > 0)
        w.y -= title, w.height += title;
    const auto mode = node.find("fullscreen_mode");
    w.fullscreen = mode != node.end() && mode->is_number_integer() && (mode->get<long long>() == 1 || mode->get<long long>() == 2);
    w.found = true;
    return w;
}

// The socket's peer answers within this, or not at all as far as the frame loop cares.
constexpr int REPLY_WAIT_MS = 150;
// sway's tree for a crowded desktop is a few hundred kilobytes; more is not a tree.
constexpr size_t LARGEST_REPLY = 16u << 20;

int connectTo(const std::string &path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the socket to be ready for `events`, within the reply's time.
bool await(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    do r = poll(&p, 1, REPLY_WAIT_MS);
    while (r < 0 && errno == EINTR);
    return r > 0 && !(p.revents & POLLNVAL);
}

bool sendAll(int fd, const void *data, size_t size) {
    const char *at = (const char *)data;
    while (size > 0) {
        if (!await(fd, POLLOUT)) return false;
        const ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        at += n, size -= (size_t)n;
    }
    return true;
}

// Reads `size` bytes, or until the peer closes when `size` is 0 (`upTo` bounds it).
bool receive(int fd, std::string &out, size_t size, size_t upTo) {
    char buf[16384];
    const bool toEnd = size == 0;
    while (toEnd || out.size() < size) {
        if (!await(fd, POLLIN)) return false;
        const size_t want = toEnd ? sizeof buf : std::min(sizeof buf, size - out.size());
        const ssize_t n = recv(fd, buf, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0) return toEnd;
        out.append(buf, (size_t)n);
        if (out.size() > upTo) return false;
    }
    return true;
}

// i3's framing: the magic, the payload's length and the message type, both in the machine's order.
constexpr char kI3Magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr uint32_t kI3GetTree = 4;

bool askSway(int fd, std::string &reply) {
    char header[sizeof kI3Magic + 8];
    const uint32_t length = 0;
    memcpy(header, kI3Magic, sizeof kI3Magic);
    memcpy(header + sizeof kI3Magic, &length, 4);
    memcpy(header + sizeof kI3Magic + 4, &kI3GetTree, 4);
    if (!sendAll(fd, header, sizeof header)) return false;
    std::string head;
    if (!receive(fd, head, sizeof header, sizeof header) || memcmp(head.data(), kI3Magic, sizeof kI3Magic) != 0) return false;
    uint32_t size, type;
    memcpy(&size, head.data() + sizeof kI3Magic, 4);
    memcpy(&type, head.data() + sizeof kI3Magic + 4, 4);
    if (type != kI3GetTree || size == 0 || size > LARGEST_REPLY) return false;
    return receive(fd, reply, size, size);
}

// Events, not replies: the windows' own, and the workspaces' (switching brings other windows
// into view). Not the outputs': Wayland tells of them, and sway before 1.8 refuses the whole
// subscription for the name.
constexpr uint32_t kI3Subscribe = 2;
constexpr char SWAY_EVENTS[] = R"(["window","workspace"])";

bool subscribeSway(int fd) {
    const uint32_t length = sizeof SWAY_EVENTS - 1;
    std::string message(kI3Magic, sizeof kI3Magic);
    message.append((const char *)&length, 4).append((const char *)&kI3Subscribe, 4).append(SWAY_EVENTS, length);
    if (!sendAll(fd, message.data(), message.size())) return false;
    std::string head, reply;
    if (!receive(fd, head, sizeof kI3Magic + 8, sizeof kI3Magic + 8) || memcmp(head.data(), kI3Magic, sizeof kI3Magic) != 0)
        return false;
    uint32_t size, type;
    memcpy(&size, head.data() + sizeof kI3Magic, 4);
    memcpy(&type, head.data() + sizeof kI3Magic + 4, 4);
    if (type != kI3Subscribe || size == 0 || size > 4096 || !receive(fd, reply, size, size)) return false;
    const json answer = json::parse(reply, nullptr, false);
    return answer.is_object() && answer.value("success", false) == true;
}

bool askHyprland(int fd, std::string &reply) {
    static const char request[] = "j/activewindow";
    return sendAll(fd, request, sizeof request - 1) && receive(fd, reply, 0, LARGEST_REPLY);
}

}  // namespace

CompositorWindow compositor_read_sway_tree(const std::string &text) {
    const json tree = json::parse(text, nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) return {};
    // Depth first through the tiled and the floating children, without recursion: a hostile
    // reply nested a million deep must not take the stack.
    std::vector<const json *> todo{&tree};
    while (!todo.empty()) {
        const json &node = *todo.back();
        todo.pop_back();
        if (!node.is_object()) continue;
        const auto focused = node.find("focused");
        if (focused != node.end() && focused->is_boolean() && focused->get<bool>())
            return isView(node) ? readSwayView(node) : CompositorWindow{};
        for (const char *children : {"floating_nodes", "nodes"}) {
            const auto list = node.find(children);
            if (list == node.end() || !list->is_array()) continue;
            for (const json &child : *list) todo.push_back(&child);
        }
    }
    return {};
}

CompositorWindow compositor_read_hyprland_window(const std::string &text) {
    const json window = json::parse(text, nullptr, false);
    CompositorWindow w;
    if (window.is_discarded() || !window.is_object()) return w;
    const auto at = window.find("at"), size = window.find("size");
    if (at == window.end() || size == window.end() || !at->is_array() || !size->is_array() || at->size() != 2 ||
        size->size() != 2)
        return w;
    if (!coordinate((*at)[0], &w.x) || !coordinate((*at)[1], &w.y) || !coordinate((*size)[0], &w.width) ||
        !coordinate((*size)[1], &w.height) || w.width <= 0 || w.height <= 0)
        return w;
    // A bool in older releases; later a mode, where 1 is only maximized and 2 full screen.
    const auto full = window.find("fullscreen");
    if (full != window.end()) {
        if (full->is_boolean())
            w.fullscreen = full->get<bool>();
        else if (full->is_number_integer())
            w.fullscreen = full->get<long long>() >= 2;
    }
    w.found = true;
    return w;
}

CompositorKind compositor_find_socket(std::string *path) {
    const char *sway = getenv("SWAYSOCK");
    if (sway && *sway) {
        *path = sway;
        return COMPOSITOR_SWAY;
    }
    const char *signature = getenv("HYPRLAND_INSTANCE_SIGNATURE");
    // The signature names a folder: one that climbs out of it is not Hyprland's.
    if (signature && *signature && !strchr(signature, '/')) {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        struct stat st;
        if (runtime && *runtime) {
            *path = std::string(runtime) + "/hypr/" + signature + "/.socket.sock";
            if (stat(path->c_str(), &st) == 0) return COMPOSITOR_HYPRLAND;
        }
        *path = std::string("/tmp/hypr/") + signature + "/.socket.sock";
        if (stat(path->c_str(), &st) == 0) return COMPOSITOR_HYPRLAND;
    }
    path->clear();
    return COMPOSITOR_NONE;
}

CompositorWindow compositor_ask_focused(CompositorKind kind, const std::string &path) {
    if (kind == COMPOSITOR_NONE) return {};
    const int fd = connectTo(path);
    if (fd < 0) return {};
    // A connection still on its way is ready once it can be written to.
    std::string reply;
    const bool ok = kind == COMPOSITOR_SWAY ? askSway(fd, reply) : askHyprland(fd, reply);
    close(fd);
    if (!ok) return {};
    return kind == COMPOSITOR_SWAY ? compositor_read_sway_tree(reply) : compositor_read_hyprland_window(reply);
}

int compositor_watch(CompositorKind kind, const std::string &path) {
    if (kind == COMPOSITOR_NONE) return -1;
    // Hyprland tells every client of its second socket, unasked.
    std::string where = path;
    if (kind == COMPOSITOR_HYPRLAND) {
        const size_t slash = where.rfind('/');
        if (slash == std::string::npos) return -1;
        where = where.substr(0, slash) + "/.socket2.sock";
    }
    const int fd = connectTo(where);
    if (fd < 0) return -1;
    if (kind == COMPOSITOR_SWAY && !subscribeSway(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool compositor_drain_watch(int fd, bool *closed) {
    *closed = false;
    bool came = false;
    char buf[16384];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            came = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) *closed = true;
        return came;
    }
}
