// The compositors' replies about the focused window, read as the Wayland overlay reads them:
// every shape a reply may take, hostile ones included, and the sockets they come over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/wayland/compositor_ipc.h"

namespace {

// One reply text paired with the window the reader should report for it; `name` is streamed into
// the failure message so a failing case can be told apart from the others in its table.
struct ReplyCase {
    const char *name;
    std::string reply;
    CompositorWindow want;
};

// Builds a root, output and workspace tree and splices the caller's JSON in as the workspace's
// `nodes` and `floating_nodes`, so cases differ only in the windows they contain; the root spans
// 2560x720.
std::string swayTree(const std::string &workspaceChildren, const std::string &floating = "[]") {
    return R"({"id":1,"type":"root","focused":false,"rect":{"x":0,"y":0,"width":2560,"height":720},"nodes":[
      {"id":3,"type":"output","name":"HEADLESS-1","focused":false,"nodes":[
        {"id":4,"type":"workspace","name":"1","focused":false,"nodes":)" +
           workspaceChildren + R"(,"floating_nodes":)" + floating + R"(}]}]})";
}

// Gives `depth` opening `{"nodes":[` and then as many closings; depth 2 gives
// `{"nodes":[{"nodes":[]}]}`, and the tests expect no window from a depth of 100000.
std::string deeplyNested(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += R"({"nodes":[)";
    for (int i = 0; i < depth; i++) s += "]}";
    return s;
}

// Turns a window into text so that a failing EXPECT_EQ prints readable values. Any result with
// `found` false becomes "no window" whatever its other fields hold, so such a result still matches
// NONE_KNOWN.
std::string describe(const CompositorWindow &w) {
    if (!w.found) return "no window";
    return std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
           std::to_string(w.height) + (w.fullscreen ? " full screen" : "");
}

// Value-initialised, so `found` is false.
const CompositorWindow NONE_KNOWN{};

TEST(CompositorIpc, ReadsSwaysTree) {
    // The title-bar case shows the expected arithmetic: rect y 25 minus deco height 25 gives y 0,
    // and height 695 plus 25 gives 720. When the deco height is a string, the rect is reported
    // unchanged. A floating window keeps its negative x. Both fullscreen_mode 1 and 2 count as
    // full screen. Rectangles with string, zero or 1e300 values, `focused` given as 1, and
    // malformed, truncated or empty input must all give no window.
    const ReplyCase cases[] = {
        {"a tiled window deep in its workspace",
         swayTree(R"([{"id":5,"type":"con","focused":false,"nodes":[
            {"id":6,"type":"con","focused":false,"app_id":"foot","pid":40,"rect":{"x":0,"y":0,"width":640,"height":720}},
            {"id":7,"type":"con","focused":true,"app_id":"foot","pid":41,"fullscreen_mode":0,
             "rect":{"x":640,"y":23,"width":640,"height":697}}]}])"),
         {true, 640, 23, 640, 697, false}},
        {"a window under its title bar",
         swayTree(R"([{"id":7,"focused":true,"app_id":"foot","pid":41,"rect":{"x":640,"y":25,"width":640,"height":695},
            "deco_rect":{"x":0,"y":0,"width":640,"height":25}}])"),
         {true, 640, 0, 640, 720, false}},
        {"a title bar of words",
         swayTree(R"([{"id":7,"focused":true,"app_id":"foot","pid":41,"rect":{"x":640,"y":25,"width":640,"height":695},
            "deco_rect":{"height":"tall"}}])"),
         {true, 640, 25, 640, 695, false}},
        {"a floating window", swayTree("[]", R"([{"id":8,"type":"floating_con","focused":true,"app_id":"mpv","pid":9,
            "rect":{"x":-100,"y":50,"width":300,"height":200}}])"),
         {true, -100, 50, 300, 200, false}},
        {"full screen on its output",
         swayTree(R"([{"id":7,"focused":true,"pid":41,"fullscreen_mode":1,"rect":{"x":0,"y":0,"width":1280,"height":720}}])"),
         {true, 0, 0, 1280, 720, true}},
        {"full screen across outputs",
         swayTree(R"([{"id":7,"focused":true,"pid":41,"fullscreen_mode":2,"rect":{"x":0,"y":0,"width":2560,"height":720}}])"),
         {true, 0, 0, 2560, 720, true}},
        {"an XWayland window, known by its properties",
         swayTree(R"([{"id":7,"focused":true,"window_properties":{"class":"xterm"},"rect":{"x":10,"y":20,"width":30,"height":40}}])"),
         {true, 10, 20, 30, 40, false}},
        {"an empty workspace focused",
         R"({"id":1,"focused":false,"nodes":[{"id":4,"type":"workspace","focused":true,"rect":{"x":0,"y":0,"width":1280,"height":720},"nodes":[]}]})",
         NONE_KNOWN},
        {"nothing focused", swayTree(R"([{"id":7,"focused":false,"pid":41,"rect":{"x":0,"y":0,"width":9,"height":9}}])"), NONE_KNOWN},
        {"a window without its rectangle", swayTree(R"([{"id":7,"focused":true,"pid":41}])"), NONE_KNOWN},
        {"a rectangle of words",
         swayTree(R"([{"id":7,"focused":true,"pid":41,"rect":{"x":"0","y":0,"width":9,"height":9}}])"), NONE_KNOWN},
        {"an empty rectangle", swayTree(R"([{"id":7,"focused":true,"pid":41,"rect":{"x":0,"y":0,"width":0,"height":9}}])"), NONE_KNOWN},
        {"a rectangle far beyond any screen",
         swayTree(R"([{"id":7,"focused":true,"pid":41,"rect":{"x":1e300,"y":0,"width":9,"height":9}}])"), NONE_KNOWN},
        {"focused written as a number", swayTree(R"([{"id":7,"focused":1,"pid":41,"rect":{"x":0,"y":0,"width":9,"height":9}}])"), NONE_KNOWN},
        {"children that are not a list", R"({"focused":false,"nodes":{"focused":true,"pid":1}})", NONE_KNOWN},
        {"a list at the top", "[1,2,3]", NONE_KNOWN},
        {"cut off half way", swayTree("[]").substr(0, 60), NONE_KNOWN},
        {"not JSON", "i3-ipc\x01\x02 garbage", NONE_KNOWN},
        {"empty", "", NONE_KNOWN},
        {"nested far deeper than any tree", deeplyNested(100000), NONE_KNOWN},
    };
    for (const ReplyCase &c : cases)
        EXPECT_EQ(describe(compositor_read_sway_tree(c.reply)), describe(c.want)) << c.name;
}

TEST(CompositorIpc, ReadsHyprlandsActiveWindow) {
    // Hyprland gives the position as `at` and the size as `size`, each an array. A `fullscreen` of
    // true or 2 counts as full screen, and 1 (maximized) does not. Short arrays, strings, negative
    // sizes and a top-level list give no window.
    const ReplyCase cases[] = {
        {"a window", R"({"address":"0x1","at":[1930,45],"size":[800,600],"fullscreen":false,"class":"kitty"})",
         {true, 1930, 45, 800, 600, false}},
        {"full screen, as a bool", R"({"at":[0,0],"size":[1920,1080],"fullscreen":true})", {true, 0, 0, 1920, 1080, true}},
        {"full screen, as a mode", R"({"at":[0,0],"size":[1920,1080],"fullscreen":2})", {true, 0, 0, 1920, 1080, true}},
        {"only maximized", R"({"at":[0,30],"size":[1920,1050],"fullscreen":1})", {true, 0, 30, 1920, 1050, false}},
        {"no window focused", "{}", NONE_KNOWN},
        {"a position of one number", R"({"at":[5],"size":[800,600]})", NONE_KNOWN},
        {"a size of words", R"({"at":[0,0],"size":["800","600"]})", NONE_KNOWN},
        {"a negative size", R"({"at":[0,0],"size":[-800,600]})", NONE_KNOWN},
        {"the answer to a request it did not know", "unknown request", NONE_KNOWN},
        {"a list", R"([{"at":[0,0],"size":[1,1]}])", NONE_KNOWN},
    };
    for (const ReplyCase &c : cases)
        EXPECT_EQ(describe(compositor_read_hyprland_window(c.reply)), describe(c.want)) << c.name;
}

// A compositor's socket in a folder of its own, answering one connection as `answer` says.
class FakeCompositor {
public:
    // Makes a private folder with mkdtemp and binds a stream socket named `name` inside it with a
    // backlog of 1. A worker thread accepts a single connection, hands its descriptor to `answer`,
    // then closes it, so the code under test sees end-of-stream once `answer` returns.
    explicit FakeCompositor(std::function<void(int)> answer, const char *name = "ipc.sock") {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char dir[] = "/tmp/mibo-ipc-XXXXXX";
        folder = mkdtemp(dir);
        path = folder + "/" + name;
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds, and addr{} zeroed the rest, so the
        // path stays terminated.
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        worker = std::thread([this, answer] {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            answer(fd);
            close(fd);
        });
    }
    // Shutting the listener down makes an accept that is still waiting fail, so the worker
    // returns. join must come before unlink and rmdir because `answer` may still be running. An
    // `answer` that loops on a flag must be released before this runs, or join never returns.
    ~FakeCompositor() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        worker.join();
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    // Public so tests can pass `path` to the code under test, or build a sibling path from
    // `folder`.
    std::string folder, path;

private:
    int listener = -1;
    std::thread worker;
};

// Reads one byte at a time, so nothing past `n` is consumed from the stream. Stops early when read
// returns anything but 1 (end or error), so the result may be shorter than `n`.
std::string readExactly(int fd, size_t n) {
    std::string s;
    char c;
    while (s.size() < n && read(fd, &c, 1) == 1) s += c;
    return s;
}

// Consumes a 14-byte request header: 6 magic bytes, a 4-byte length and a 4-byte type, with no
// payload. It then replies with the given magic, the payload length and type in host byte order,
// and the payload. The request bytes are stored in `*request` for the test to check.
void swayAnswer(int fd, const std::string &magic, uint32_t type, const std::string &payload, std::string *request) {
    *request = readExactly(fd, 14);
    std::string reply = magic;
    const uint32_t size = (uint32_t)payload.size();
    reply.append((const char *)&size, 4).append((const char *)&type, 4).append(payload);
    (void)!write(fd, reply.data(), reply.size());
}

TEST(CompositorIpc, AsksSwayForItsTree) {
    const std::string tree =
        swayTree(R"([{"id":7,"focused":true,"pid":41,"rect":{"x":640,"y":0,"width":640,"height":720}}])");
    std::string request;
    {
        FakeCompositor sway([&](int fd) { swayAnswer(fd, "i3-ipc", 4, tree, &request); });
        EXPECT_EQ(describe(compositor_ask_focused(COMPOSITOR_SWAY, sway.path)), "640,0 640x720");
    }
    // The expected request is the magic, a zero payload length and type 4, each in host byte
    // order.
    const uint32_t zero = 0, getTree = 4;
    EXPECT_EQ(request, std::string("i3-ipc") + std::string((const char *)&zero, 4) + std::string((const char *)&getTree, 4));

    // A reply in another framing, or to another question, is no tree.
    for (auto [magic, type] : {std::pair<std::string, uint32_t>{"i3-ipX", 4}, {"i3-ipc", 1}}) {
        // One fake per pair. A wrong magic, or a reply typed 1 instead of 4, must not be taken as
        // the tree even though the payload is valid.
        FakeCompositor liar([&](int fd) { swayAnswer(fd, magic, type, tree, &request); });
        EXPECT_FALSE(compositor_ask_focused(COMPOSITOR_SWAY, liar.path).found) << magic << " " << type;
    }
}

TEST(CompositorIpc, AsksHyprlandForItsActiveWindow) {
    std::string request;
    // Hyprland's question is the bare text read here, and the reply is raw JSON with no header.
    FakeCompositor hyprland([&](int fd) {
        request = readExactly(fd, strlen("j/activewindow"));
        const std::string reply = R"({"at":[10,20],"size":[300,400],"fullscreen":false})";
        (void)!write(fd, reply.data(), reply.size());
    });
    EXPECT_EQ(describe(compositor_ask_focused(COMPOSITOR_HYPRLAND, hyprland.path)), "10,20 300x400");
    EXPECT_EQ(request, "j/activewindow");
}

TEST(CompositorIpc, GivesUpOnACompositorThatDoesNotAnswer) {
    std::atomic<bool> done{false};
    // Reads the request and then holds the connection open without replying until `done` is set.
    // `done` is set only after the ask returns, which lets the worker exit so the destructor's
    // join can finish.
    FakeCompositor mute([&](int fd) {
        readExactly(fd, 14);
        while (!done) usleep(10000);
    });
    EXPECT_FALSE(compositor_ask_focused(COMPOSITOR_SWAY, mute.path).found);
    done = true;
    EXPECT_FALSE(compositor_ask_focused(COMPOSITOR_SWAY, "/nonexistent/sway.sock").found);
}

// Waits up to five seconds for input or end-of-stream. A timeout returns false, so a missing event
// fails the assertion instead of hanging the test.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

TEST(CompositorIpc, HearsOfSwaysWindowsChanging) {
    const std::string event = R"({"change":"focus","container":{"id":7}})";
    // The reply the fake gives to the subscription, and whether compositor_watch should then hand
    // back a descriptor.
    const struct {
        const char *name, *answer;
        bool watching;
    } cases[] = {
        {"subscribed", R"({"success":true})", true},
        {"refused", R"({"success":false})", false},
        {"an answer that is no answer", "[]", false},
    };
    for (const auto &c : cases) {
        std::string request;
        std::atomic<bool> done{false};
        // The payload length is read from bytes 6 to 9 of the header, just after the magic, so the
        // whole subscribe request is captured. The subscribe reply (type 2) and a window event are
        // sent in one write, so the client must split the reply from the event that follows it in
        // the same stream.
        FakeCompositor sway([&](int fd) {
            request = readExactly(fd, 14);
            uint32_t size;
            memcpy(&size, request.data() + 6, 4);
            request += readExactly(fd, size);
            const std::string answer = c.answer;
            const uint32_t answerSize = (uint32_t)answer.size(), subscribeReply = 2;
            const uint32_t windowEvent = 0x80000003u, eventSize = (uint32_t)event.size();
            std::string message = "i3-ipc";
            message.append((const char *)&answerSize, 4).append((const char *)&subscribeReply, 4).append(answer);
            message.append("i3-ipc").append((const char *)&eventSize, 4).append((const char *)&windowEvent, 4).append(event);
            (void)!write(fd, message.data(), message.size());
            while (!done) usleep(1000);
        });
        const int fd = compositor_watch(COMPOSITOR_SWAY, sway.path);
        // 22 is the length of `["window","workspace"]`: 1 + 8 + 1 + 11 + 1.
        const uint32_t payload = 22, subscribe = 2;
        EXPECT_EQ(request, std::string("i3-ipc") + std::string((const char *)&payload, 4) +
                               std::string((const char *)&subscribe, 4) + R"(["window","workspace"])")
            << c.name;
        EXPECT_EQ(fd >= 0, c.watching) << c.name;
        // On refusal, release the worker before the fake is destroyed at the end of the iteration.
        if (fd < 0) {
            done = true;
            continue;
        }
        // Starts true so the checks show that drain actually clears it.
        bool closed = true;
        ASSERT_TRUE(readable(fd));
        // The first drain reports the buffered event. The second finds nothing new and returns
        // false, with `closed` still false.
        EXPECT_TRUE(compositor_drain_watch(fd, &closed));
        EXPECT_FALSE(closed);
        EXPECT_FALSE(compositor_drain_watch(fd, &closed)) << "read twice";
        EXPECT_FALSE(closed);
        // The compositor going away is told apart from silence.
        done = true;
        ASSERT_TRUE(readable(fd));
        EXPECT_FALSE(compositor_drain_watch(fd, &closed));
        EXPECT_TRUE(closed);
        close(fd);
    }
}

TEST(CompositorIpc, HearsOfHyprlandsWindowsChanging) {
    // Writes one line and returns, so the fake closes the connection right after it.
    FakeCompositor events([](int fd) {
        const std::string line = "activewindow>>kitty,~\n";
        (void)!write(fd, line.data(), line.size());
    }, ".socket2.sock");
    // The watch is the socket beside the one questions go to.
    const int fd = compositor_watch(COMPOSITOR_HYPRLAND, events.folder + "/.socket.sock");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(fd));
    bool closed = false;
    EXPECT_TRUE(compositor_drain_watch(fd, &closed));
    // Only the event is checked here; the fake's close may arrive in the same read.
    close(fd);
    EXPECT_EQ(compositor_watch(COMPOSITOR_NONE, ""), -1);
}

// Sets the environment a compositor gives its clients, and restores it.
class Environment {
public:
    // Records the previous value and whether it existed, then sets the variable, or unsets it when
    // `value` is null.
    void set(const char *name, const char *value) {
        const char *was = getenv(name);
        saved.push_back({name, was ? std::string(was) : std::string(), was != nullptr});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores in reverse order, so if a name was set twice, the value it had before the first set
    // is the last one written back.
    ~Environment() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
    }

private:
    // `had` separates a variable that was unset from one set to an empty string.
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved;
};

TEST(CompositorIpc, FindsTheSocketTheEnvironmentNames) {
    char dir[] = "/tmp/mibo-runtime-XXXXXX";
    const std::string runtime = mkdtemp(dir);
    const std::string hypr = runtime + "/hypr/abc_123";
    // The Hyprland socket is a plain file made by touch, and the test still expects
    // COMPOSITOR_HYPRLAND for it. The sway path is never created, yet SWAYSOCK is expected to be
    // returned as given.
    ASSERT_EQ(system(("mkdir -p " + hypr + " && touch " + hypr + "/.socket.sock").c_str()), 0);
    struct Case {
        const char *name, *swaysock, *signature;
        CompositorKind want;
        std::string path;
    } cases[] = {
        {"sway", "/run/user/1000/sway-ipc.sock", nullptr, COMPOSITOR_SWAY, "/run/user/1000/sway-ipc.sock"},
        {"Hyprland", nullptr, "abc_123", COMPOSITOR_HYPRLAND, hypr + "/.socket.sock"},
        {"a signature whose socket is not there", nullptr, "gone", COMPOSITOR_NONE, ""},
        {"a signature that climbs out of its folder", nullptr, "../abc_123", COMPOSITOR_NONE, ""},
        {"neither", nullptr, nullptr, COMPOSITOR_NONE, ""},
    };
    for (const Case &c : cases) {
        // A fresh Environment on each pass restores all three variables at the end of the
        // iteration. A null entry unsets its variable.
        Environment env;
        env.set("XDG_RUNTIME_DIR", runtime.c_str());
        env.set("SWAYSOCK", c.swaysock);
        env.set("HYPRLAND_INSTANCE_SIGNATURE", c.signature);
        // A marker value. Cases that find nothing expect an empty string, so the finder must
        // overwrite `path` even when it fails.
        std::string path = "unchanged";
        EXPECT_EQ(compositor_find_socket(&path), c.want) << c.name;
        EXPECT_EQ(path, c.path) << c.name;
    }
    // Removes the runtime folder and the Hyprland tree made inside it.
    system(("rm -rf " + runtime).c_str());
}

}  // namespace
