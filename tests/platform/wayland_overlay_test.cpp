// The Wayland overlay on a headless sway of its own, beside two foot windows: what it draws is
// seen over them and nothing else, the pointer is taken over what is drawn and passes through to
// the windows elsewhere, typing reaches it while it holds the keyboard, sway's tree gives the
// focused window, and a hidden overlay shows and takes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include "platform/wayland/compositor_ipc.h"
#include "platform/wayland/wayland.h"
#include "wlr-virtual-pointer-unstable-v1.h"

namespace {

// sway will not run as root; the tests do, so sway runs as this user.
constexpr const char *SWAY_USER = "mibo-wl";
constexpr int SCREEN_W = 1280, SCREEN_H = 720;
// Only how long to keep trying before calling a thing that did not happen a failure.
constexpr auto PATIENCE = std::chrono::seconds(5);
const PlatformRect SQUARE{100, 100, 128, 128};

std::string output(const std::string &command) {
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

bool quietly(const std::string &command) { return system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

pid_t spawn(const std::vector<std::string> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1), dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::string firstMatch(const std::string &pattern) {
    glob_t g;
    std::string found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    return found;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    struct Pixel {
        int r, g, b;
        bool operator==(const Pixel &o) const { return r == o.r && g == o.g && b == o.b; }
    };
    Pixel at(int x, int y) const {
        const size_t i = ((size_t)y * (size_t)width + (size_t)x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

std::ostream &operator<<(std::ostream &o, const Shot::Pixel &p) {
    return o << "rgb(" << p.r << "," << p.g << "," << p.b << ")";
}

bool isRed(Shot::Pixel p) { return p.r > 200 && p.g < 80 && p.b < 80; }

// A screenshot of every output, or of one, kept as a PNG in /tmp/mibo-e2e-shots too, to be
// looked at.
Shot screenshot(const std::string &name, const std::string &output = "") {
    mkdir("/tmp/mibo-e2e-shots", 0755);
    const std::string ppm = "/tmp/mibo-e2e-shots/wayland_" + name + ".ppm";
    const std::string which = output.empty() ? "" : " -o " + output;
    Shot shot;
    if (!quietly("grim -t ppm" + which + " " + ppm)) return shot;
    quietly("grim -t png" + which + " /tmp/mibo-e2e-shots/wayland_" + name + ".png");
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxval;
    in >> magic >> shot.width >> shot.height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255) return {};
    shot.rgb.resize((size_t)shot.width * (size_t)shot.height * 3);
    in.read((char *)shot.rgb.data(), (std::streamsize)shot.rgb.size());
    unlink(ppm.c_str());
    return shot;
}

// A headless sway with two foot windows side by side and a pointer device (a headless sway has
// none, and without one no client hears of the pointer), shared by the tests in turn.
struct Session {
    std::string runtime, clientRuntime;
    pid_t sway = -1;
    std::vector<pid_t> clients;
    wl_display *pointerConnection = nullptr;
    wl_registry *pointerRegistry = nullptr;
    wl_seat *pointerSeat = nullptr;
    zwlr_virtual_pointer_manager_v1 *pointerManager = nullptr;
    zwlr_virtual_pointer_v1 *virtualPointer = nullptr;
    std::unique_ptr<Platform> overlay;
    std::vector<PlatformRect> drawn;
    // Drawn after the squares, where a test draws more than squares.
    std::function<void()> paint;

    void start();
    void stop();
};
Session session;

void Session::start() {
    ASSERT_TRUE(quietly("command -v sway && command -v foot && command -v grim && command -v wtype"))
        << "sway, foot, grim and wtype are needed: run `make deps`";
    const bool root = geteuid() == 0;
    char dir[] = "/tmp/mibo-sway-XXXXXX";
    runtime = mkdtemp(dir);
    if (root) {
        ASSERT_TRUE(quietly(std::string("id -u ") + SWAY_USER + " || useradd -m " + SWAY_USER));
        const passwd *user = getpwnam(SWAY_USER);
        ASSERT_NE(user, nullptr);
        ASSERT_EQ(chown(runtime.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    chmod(runtime.c_str(), 0700);
    const std::string config = runtime + "/config";
    std::ofstream(config) << "output HEADLESS-1 resolution " << SCREEN_W << "x" << SCREEN_H << "\n"
                          << "output * bg #3050a0 solid_color\n"
                          << "xwayland disable\nfocus_follows_mouse no\n";
    std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime,
                                      "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                                      "sway", "-c", config};
    if (root) argv.insert(argv.begin(), {"runuser", "-u", SWAY_USER, "--"});
    sway = spawn(argv);

    std::string display, ipc;
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; std::chrono::steady_clock::now() < until;) {
        display = firstMatch(runtime + "/wayland-[0-9]");
        ipc = firstMatch(runtime + "/sway-ipc.*.sock");
        if (!display.empty() && !ipc.empty()) break;
        usleep(20000);
    }
    ASSERT_FALSE(display.empty() || ipc.empty()) << "sway did not start";
    // Clients find the compositor by its absolute path; they need a runtime folder of their own.
    char clientDir[] = "/tmp/mibo-client-XXXXXX";
    clientRuntime = mkdtemp(clientDir);
    setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    setenv("SWAYSOCK", ipc.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", clientRuntime.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("HYPRLAND_INSTANCE_SIGNATURE");

    for (size_t n = 1; n <= 2; n++) {
        clients.push_back(spawn({"foot"}));
        bool shown = false;
        for (auto until = std::chrono::steady_clock::now() + PATIENCE; !shown && std::chrono::steady_clock::now() < until;) {
            shown = count(output("swaymsg -t get_tree"), "\"app_id\": \"foot\"") >= n;
            if (!shown) usleep(50000);
        }
        ASSERT_TRUE(shown) << "foot did not show";
    }

    pointerConnection = wl_display_connect(nullptr);
    ASSERT_NE(pointerConnection, nullptr);
    struct Globals {
        wl_seat *seat = nullptr;
        zwlr_virtual_pointer_manager_v1 *pointers = nullptr;
    } globals;
    static const wl_registry_listener listener = {
        [](void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
            Globals &g = *static_cast<Globals *>(data);
            if (strcmp(interface, wl_seat_interface.name) == 0 && !g.seat)
                g.seat = (wl_seat *)wl_registry_bind(registry, name, &wl_seat_interface, 1);
            if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
                g.pointers = (zwlr_virtual_pointer_manager_v1 *)wl_registry_bind(
                    registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
        },
        [](void *, wl_registry *, uint32_t) {},
    };
    pointerRegistry = wl_display_get_registry(pointerConnection);
    wl_registry_add_listener(pointerRegistry, &listener, &globals);
    wl_display_roundtrip(pointerConnection);
    pointerSeat = globals.seat, pointerManager = globals.pointers;
    ASSERT_TRUE(globals.seat && globals.pointers);
    virtualPointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.pointers, globals.seat);
    wl_display_roundtrip(pointerConnection);

    overlay = wayland_open("mibo test");
    ASSERT_NE(overlay, nullptr);
}

void Session::stop() {
    if (overlay) overlay->close();
    overlay.reset();
    if (virtualPointer) zwlr_virtual_pointer_v1_destroy(virtualPointer);
    if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
    if (pointerSeat) wl_seat_destroy(pointerSeat);
    if (pointerRegistry) wl_registry_destroy(pointerRegistry);
    if (pointerConnection) wl_display_disconnect(pointerConnection);
    if (sway > 0) {
        quietly("swaymsg exit");
        bool gone = false;
        for (int i = 0; i < 200 && !gone; i++) {
            gone = waitpid(sway, nullptr, WNOHANG) == sway;
            if (!gone) usleep(10000);
        }
        if (!gone) {
            kill(sway, SIGKILL);
            waitpid(sway, nullptr, 0);
        }
    }
    for (pid_t c : clients) {
        kill(c, SIGTERM);
        waitpid(c, nullptr, 0);
    }
    if (!runtime.empty()) quietly("rm -rf " + runtime + " " + clientRuntime);
}

class SwaySession : public ::testing::Environment {
public:
    void SetUp() override { session.start(); }
    void TearDown() override { session.stop(); }
};
::testing::Environment *const swaySession = ::testing::AddGlobalTestEnvironment(new SwaySession);

// One frame of the overlay: the red squares drawn, and they alone take the pointer.
void frame() {
    Platform &p = *session.overlay;
    p.pollEvents();
    for (int i = 0; i < p.viewCount(); i++) {
        p.beginView(i);
        for (const PlatformRect &r : session.drawn) DrawRectangle(r.x, r.y, r.width, r.height, RED);
        if (session.paint) session.paint();
    }
    p.setVisibleShape(session.drawn);
    p.present();
}

bool framesUntil(const std::function<bool()> &done) {
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; std::chrono::steady_clock::now() < until;) {
        frame();
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

// Frames for a while, for news that must not come.
void framesFor(std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
        frame();
        usleep(10000);
    }
}

// The x of the window sway has focused: the left foot at 0, the right one at half the screen.
int focusedX() {
    const CompositorWindow w = compositor_read_sway_tree(output("swaymsg -t get_tree"));
    return w.found ? w.x : -1;
}

void pointerTo(int x, int y) { ASSERT_TRUE(quietly("swaymsg seat seat0 cursor set " + std::to_string(x) + " " + std::to_string(y))); }

void click(const char *button) {
    ASSERT_TRUE(quietly(std::string("swaymsg seat seat0 cursor press ") + button));
    ASSERT_TRUE(quietly(std::string("swaymsg seat seat0 cursor release ") + button));
}

struct Buttons {
    bool pressed[2] = {false, false}, released[2] = {false, false};
};

// The buttons the overlay latched over a few frames.
Buttons buttonsAfterFrames() {
    Buttons b;
    framesFor(std::chrono::milliseconds(150));
    session.overlay->takeButtons(b.pressed, b.released);
    return b;
}

void focusRightWindow() {
    // From the right window, sway's focus wraps around to the left one.
    if (focusedX() != SCREEN_W / 2) {
        ASSERT_TRUE(quietly("swaymsg focus right"));
    }
    ASSERT_EQ(focusedX(), SCREEN_W / 2);
}

class WaylandOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(session.overlay, nullptr);
        session.drawn = {SQUARE};
        session.paint = nullptr;
        Buttons stale;
        session.overlay->takeButtons(stale.pressed, stale.released);
    }
};

TEST_F(WaylandOverlay, CoversTheOutput) {
    Platform &p = *session.overlay;
    EXPECT_STREQ(p.name(), "wayland");
    EXPECT_EQ(p.viewCount(), 1);
    EXPECT_EQ(p.width(), SCREEN_W);
    EXPECT_EQ(p.height(), SCREEN_H);
    const std::vector<PlatformRect> monitors = p.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[0].width, SCREEN_W);
    EXPECT_EQ(monitors[0].height, SCREEN_H);
    EXPECT_FALSE(p.needsVisibleShape());
}

// Where there is no compositor to reach, the caller falls back to X11 and is told why.
TEST(WaylandOpen, SaysWhyThereIsNoOverlay) {
    const std::string display = getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "";
    const struct {
        const char *display, *said;
    } cases[] = {
        {nullptr, "WAYLAND_DISPLAY is not set"},
        {"", "WAYLAND_DISPLAY is not set"},
        {"/nonexistent/wayland-9", "cannot reach the compositor at WAYLAND_DISPLAY=/nonexistent/wayland-9"},
    };
    for (const auto &c : cases) {
        if (c.display) setenv("WAYLAND_DISPLAY", c.display, 1);
        else unsetenv("WAYLAND_DISPLAY");
        testing::internal::CaptureStdout();
        const std::unique_ptr<Platform> overlay = wayland_open("mibo test");
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(overlay, nullptr) << (c.display ? c.display : "unset");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    setenv("WAYLAND_DISPLAY", display.c_str(), 1);
}

TEST_F(WaylandOverlay, ShowsWhatIsDrawnOverTheWindowsAndNothingElse) {
    // sway draws the pointer into the picture: out of the way, over the right window.
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    session.drawn = {};
    framesFor(std::chrono::milliseconds(200));
    const Shot before = screenshot("nothing_drawn");
    session.drawn = {SQUARE};
    framesFor(std::chrono::milliseconds(200));
    const Shot after = screenshot("red_square");
    ASSERT_EQ(before.width, SCREEN_W);
    ASSERT_EQ(after.width, SCREEN_W);

    // The square's corners and middle are red; just outside it, and far from it, the windows
    // beneath show as they did.
    for (auto [x, y] : {std::pair{100, 100}, {227, 227}, {164, 164}}) {
        EXPECT_TRUE(isRed(after.at(x, y))) << x << "," << y << " " << after.at(x, y);
        EXPECT_FALSE(isRed(before.at(x, y))) << x << "," << y << " " << before.at(x, y);
    }
    for (auto [x, y] : {std::pair{99, 99}, {228, 164}, {164, 228}, {400, 400}, {1000, 300}, {5, 5}})
        EXPECT_EQ(after.at(x, y), before.at(x, y)) << x << "," << y;
}

TEST_F(WaylandOverlay, ClipsToABoxAndBlendsWhatIsTranslucent) {
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    session.drawn = {};
    framesFor(std::chrono::milliseconds(150));
    const Shot before = screenshot("before_clip");
    Platform &p = *session.overlay;
    session.paint = [&] {
        // The left half of the square only, then nothing clipped again.
        p.clipTo({100, 100, 64, 128});
        DrawRectangle(SQUARE.x, SQUARE.y, SQUARE.width, SQUARE.height, RED);
        p.clipTo({0, 0, 0, 0});
        DrawRectangle(300, 300, 32, 32, RED);
        DrawRectangle(400, 300, 32, 32, Color{255, 0, 0, 128});
    };
    framesFor(std::chrono::milliseconds(200));
    const Shot after = screenshot("clipped_and_translucent");
    ASSERT_EQ(after.width, SCREEN_W);
    EXPECT_TRUE(isRed(after.at(130, 120))) << after.at(130, 120);
    EXPECT_TRUE(isRed(after.at(163, 227))) << after.at(163, 227);
    EXPECT_EQ(after.at(164, 120), before.at(164, 120));
    EXPECT_EQ(after.at(200, 200), before.at(200, 200));
    EXPECT_TRUE(isRed(after.at(316, 316))) << after.at(316, 316);

    // Half of red over what is beneath: the compositor blends the surface as premultiplied,
    // so the pixel must be half red and half the window, not darker nor fainter.
    const Shot::Pixel under = before.at(416, 316), seen = after.at(416, 316);
    const double a = 128 / 255.0;
    EXPECT_NEAR(seen.r, 255 * a + under.r * (1 - a), 3) << seen << " over " << under;
    EXPECT_NEAR(seen.g, under.g * (1 - a), 3) << seen << " over " << under;
    EXPECT_NEAR(seen.b, under.b * (1 - a), 3) << seen << " over " << under;
}

// raylib's textures, render textures and fonts with no window of raylib's own: only rlgl and
// the overlay's context beneath them.
TEST_F(WaylandOverlay, DrawsRaylibsTexturesAndFonts) {
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    Image green = GenImageColor(32, 32, GREEN);
    const Texture2D texture = LoadTextureFromImage(green);
    UnloadImage(green);
    const RenderTexture2D painted = LoadRenderTexture(32, 32);
    BeginTextureMode(painted);
    ClearBackground(BLUE);
    EndTextureMode();
    // raylib's EndTextureMode leaves the viewport and the view of its own (absent) window:
    // the next beginView sets them again.
    const Font font = LoadFontEx(MIBO_ASSETS_DIR "/neodgm.ttf", 32, nullptr, 0);
    ASSERT_GT(texture.id, 0u);
    ASSERT_GT(painted.texture.id, 0u);
    ASSERT_GT(font.texture.id, 0u);
    session.drawn = {};
    session.paint = [&] {
        DrawTexturePro(texture, {0, 0, 32, 32}, {500, 100, 64, 64}, {0, 0}, 0, WHITE);
        DrawTexture(painted.texture, 600, 100, WHITE);
        DrawTextEx(font, "MM", {700, 100}, 32, 0, YELLOW);
    };
    framesFor(std::chrono::milliseconds(200));
    const Shot shot = screenshot("raylib_drawing");
    session.paint = nullptr;
    framesFor(std::chrono::milliseconds(50));
    UnloadFont(font);
    UnloadRenderTexture(painted);
    UnloadTexture(texture);
    ASSERT_EQ(shot.width, SCREEN_W);

    const Shot::Pixel g = shot.at(560, 160), b = shot.at(616, 116);
    EXPECT_TRUE(g.g > 200 && g.r < 50 && g.b < 100) << g;
    EXPECT_TRUE(b.b > 200 && b.r < 50 && b.g < 150) << b;
    int yellow = 0;
    for (int y = 100; y < 132; y++)
        for (int x = 700; x < 764; x++) {
            const Shot::Pixel p = shot.at(x, y);
            yellow += p.r > 200 && p.g > 200 && p.b < 80;
        }
    // Two letters' strokes, not a filled box and not nothing.
    EXPECT_GT(yellow, 100);
    EXPECT_LT(yellow, 64 * 32 * 3 / 4);
}

TEST_F(WaylandOverlay, WakesAWaitForNewsAndOnlyForNews) {
    Platform &p = *session.overlay;
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    framesFor(std::chrono::milliseconds(150));
    std::vector<int> fds;
    p.newsDescriptors(fds);
    ASSERT_FALSE(fds.empty());
    std::vector<pollfd> waits;
    for (int fd : fds) waits.push_back({fd, POLLIN, 0});
    // The compositor gives the last frame's buffers back a moment after it: read, until quiet.
    for (int i = 0; i < 50; i++) {
        p.pollEvents();
        if (poll(waits.data(), waits.size(), 100) == 0) break;
    }
    p.drainNews();
    // Whatever was already on its way is read before the wait, which then must not begin.
    for (int i = 0; i < 100 && p.beginWait(); i++) p.drainNews();
    // Nothing happens: nothing wakes the loop (an overlay at rest must cost nothing).
    EXPECT_EQ(poll(waits.data(), waits.size(), 300), 0);
    ASSERT_NO_FATAL_FAILURE(pointerTo(150, 160));
    EXPECT_GT(poll(waits.data(), waits.size(), 5000), 0);
    EXPECT_TRUE(p.endWait()) << "the pointer's arrival is news";
    EXPECT_TRUE(p.drainNews());
    EXPECT_EQ(p.cursor().x, 150);
    EXPECT_EQ(p.cursor().y, 160);

    // Another window focused is news too, from sway's socket: the walls follow at once.
    ASSERT_NO_FATAL_FAILURE(focusRightWindow());
    framesFor(std::chrono::milliseconds(100));
    for (int i = 0; i < 100 && p.beginWait(); i++) p.drainNews();
    p.endWait();
    p.drainNews();
    Rectangle r{};
    ASSERT_TRUE(p.focusedWindow(&r));
    ASSERT_EQ(r.x, SCREEN_W / 2);
    for (int i = 0; i < 100 && p.beginWait(); i++) p.drainNews();
    ASSERT_TRUE(quietly("swaymsg focus left"));
    EXPECT_GT(poll(waits.data(), waits.size(), 5000), 0);
    EXPECT_TRUE(p.endWait()) << "another window focused is news";
    EXPECT_TRUE(p.drainNews());
    ASSERT_TRUE(p.focusedWindow(&r));
    EXPECT_EQ(r.x, 0);
}

TEST_F(WaylandOverlay, TakesThePointerOverWhatIsDrawnAndLetsItThroughElsewhere) {
    Platform &p = *session.overlay;
    ASSERT_NO_FATAL_FAILURE(focusRightWindow());
    ASSERT_NO_FATAL_FAILURE(pointerTo(150, 160));
    ASSERT_TRUE(framesUntil([&] { return p.cursor().x == 150 && p.cursor().y == 160; }))
        << "the cursor is at " << p.cursor().x << "," << p.cursor().y;
    Vector2 at{};
    EXPECT_TRUE(p.pointerAnywhere(&at));
    EXPECT_EQ(at.x, 150);
    // Over the overlay the pointer is an arrow, not the text cursor the terminal it came from
    // gave it: the arrow's body fills below and right of its tip, where an I-beam has none.
    framesFor(std::chrono::milliseconds(100));
    const Shot pointer = screenshot("pointer_over_square");
    ASSERT_EQ(pointer.width, SCREEN_W);
    int body = 0;
    for (int y = 164; y < 170; y++)
        for (int x = 152; x < 156; x++) body += !isRed(pointer.at(x, y));
    EXPECT_GT(body, 12);

    // A tap within one frame is both pressed and released; the window beneath keeps no focus
    // from it.
    ASSERT_NO_FATAL_FAILURE(click("button1"));
    Buttons b = buttonsAfterFrames();
    EXPECT_TRUE(b.pressed[0] && b.released[0]);
    EXPECT_FALSE(b.pressed[1] || b.released[1]);
    EXPECT_EQ(focusedX(), SCREEN_W / 2);
    ASSERT_NO_FATAL_FAILURE(click("button3"));
    b = buttonsAfterFrames();
    EXPECT_TRUE(b.pressed[1] && b.released[1]);
    EXPECT_FALSE(b.pressed[0]);

    // Off the square the pointer is over the left window, not the overlay, and a click there
    // focuses that window.
    ASSERT_NO_FATAL_FAILURE(pointerTo(300, 400));
    EXPECT_TRUE(framesUntil([&] { return p.cursor().x < -1000; })) << "the cursor is at " << p.cursor().x;
    EXPECT_FALSE(p.pointerAnywhere(&at));
    ASSERT_NO_FATAL_FAILURE(click("button1"));
    b = buttonsAfterFrames();
    EXPECT_FALSE(b.pressed[0] || b.released[0]);
    EXPECT_EQ(focusedX(), 0);
}

TEST_F(WaylandOverlay, TakesEveryClickWhenToldTo) {
    Platform &p = *session.overlay;
    const struct {
        const char *name;
        std::function<void(bool)> set;
    } ways[] = {
        {"pass-through off", [&](bool on) { p.setPassThrough(!on); }},
        {"catching clicks everywhere", [&](bool on) { p.catchClicksEverywhere(on); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_NO_FATAL_FAILURE(focusRightWindow());
        way.set(true);
        ASSERT_NO_FATAL_FAILURE(pointerTo(300, 400));
        EXPECT_TRUE(framesUntil([&] { return p.cursor().x == 300 && p.cursor().y == 400; }));
        ASSERT_NO_FATAL_FAILURE(click("button1"));
        Buttons b = buttonsAfterFrames();
        EXPECT_TRUE(b.pressed[0] && b.released[0]);
        EXPECT_EQ(focusedX(), SCREEN_W / 2);

        way.set(false);
        framesFor(std::chrono::milliseconds(100));
        ASSERT_NO_FATAL_FAILURE(pointerTo(310, 400));
        ASSERT_NO_FATAL_FAILURE(click("button1"));
        b = buttonsAfterFrames();
        EXPECT_FALSE(b.pressed[0]);
        EXPECT_EQ(focusedX(), 0);
    }
}

TEST_F(WaylandOverlay, ReadsTheFocusedWindowFromSway) {
    Platform &p = *session.overlay;
    ASSERT_NO_FATAL_FAILURE(focusRightWindow());
    // Asked at most ten times a second: each question below comes later than that.
    const auto nextQuestion = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };
    nextQuestion();
    Rectangle r{};
    ASSERT_TRUE(p.focusedWindow(&r));
    EXPECT_EQ(r.x, SCREEN_W / 2);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, SCREEN_W / 2);
    EXPECT_EQ(r.height, SCREEN_H);
    EXPECT_FALSE(p.focusedFullscreen());

    ASSERT_TRUE(quietly("swaymsg fullscreen enable"));
    nextQuestion();
    ASSERT_TRUE(p.focusedWindow(&r));
    EXPECT_TRUE(p.focusedFullscreen());
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.width, SCREEN_W);
    ASSERT_TRUE(quietly("swaymsg fullscreen disable"));
    nextQuestion();
    ASSERT_TRUE(p.focusedWindow(&r));
    EXPECT_FALSE(p.focusedFullscreen());
}

// Runs wtype while the overlay keeps reading the compositor (its keyboard comes and goes with
// wtype's), then the typing that came.
std::vector<PlatformTyped> typedWhile(const std::vector<std::string> &wtype) {
    std::vector<std::string> argv = {"wtype"};
    argv.insert(argv.end(), wtype.begin(), wtype.end());
    const pid_t typist = spawn(argv);
    int status = -1;
    framesUntil([&] { return waitpid(typist, &status, WNOHANG) == typist; });
    framesFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wtype failed";
    std::vector<PlatformTyped> typed;
    session.overlay->takeTyped(typed);
    return typed;
}

std::string describe(const std::vector<PlatformTyped> &typed) {
    std::string s;
    for (const PlatformTyped &t : typed)
        s += t.key == PLATFORM_KEY_ENTER ? "[enter]" : t.key == PLATFORM_KEY_BACKSPACE ? "[backspace]" : "U+" + std::to_string(t.codepoint) + " ";
    return s;
}

TEST_F(WaylandOverlay, TypesWhileItHoldsTheKeyboard) {
    Platform &p = *session.overlay;
    p.takeKeyboard();
    EXPECT_TRUE(p.keyboardHeld());
    framesFor(std::chrono::milliseconds(100));
    // wtype waits a moment first, for the overlay to meet the keyboard wtype brings.
    const std::vector<PlatformTyped> typed = typedWhile({"-s", "500", "h\xC3\xA9", "-k", "Return", "-k", "BackSpace"});
    EXPECT_EQ(describe(typed), describe({{'h'}, {0xE9}, {0, PLATFORM_KEY_ENTER}, {0, PLATFORM_KEY_BACKSPACE}}));

    // A key held past the compositor's repeat delay (600 ms on sway) types again and again.
    const std::vector<PlatformTyped> held = typedWhile({"-s", "500", "-P", "a", "-s", "1200", "-p", "a"});
    EXPECT_GT(held.size(), 2u) << describe(held);
    for (const PlatformTyped &t : held) EXPECT_EQ(t.codepoint, 'a');

    p.releaseKeyboard();
    framesFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(p.keyboardHeld());
    EXPECT_EQ(describe(typedWhile({"-s", "500", "x"})), "");
}

TEST_F(WaylandOverlay, ShowsAndTakesNothingWhileHidden) {
    Platform &p = *session.overlay;
    framesFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(isRed(screenshot("before_hiding").at(164, 164)));
    p.hide(true);
    EXPECT_TRUE(p.hidden());
    framesFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(isRed(screenshot("hidden").at(164, 164)));

    ASSERT_NO_FATAL_FAILURE(focusRightWindow());
    ASSERT_NO_FATAL_FAILURE(pointerTo(150, 160));
    ASSERT_NO_FATAL_FAILURE(click("button1"));
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    const Buttons b = buttonsAfterFrames();
    EXPECT_FALSE(b.pressed[0]);
    EXPECT_EQ(focusedX(), 0);

    p.hide(false);
    EXPECT_FALSE(p.hidden());
    framesFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(isRed(screenshot("shown_again").at(164, 164)));
}

// Last: it leaves sway with its outputs moved.
TEST_F(WaylandOverlay, FollowsOutputsThatComeMoveAndResize) {
    Platform &p = *session.overlay;
    ASSERT_NO_FATAL_FAILURE(focusRightWindow());
    ASSERT_TRUE(quietly("swaymsg create_output"));
    ASSERT_TRUE(framesUntil([&] { return p.viewCount() == 2; }));
    // Away from the layout's origin: the screen's coordinates start at the box around both.
    ASSERT_TRUE(quietly("swaymsg output HEADLESS-1 position 500 300"));
    ASSERT_TRUE(quietly("swaymsg output HEADLESS-2 position 1780 300 resolution 1280x720"));
    ASSERT_TRUE(framesUntil([&] { return p.width() == 2 * SCREEN_W && p.height() == SCREEN_H; }))
        << p.width() << "x" << p.height();
    std::vector<PlatformRect> monitors = p.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_EQ(monitors[0].y, 0);
    EXPECT_EQ(monitors[1].x, SCREEN_W);
    EXPECT_EQ(monitors[1].y, 0);
    EXPECT_EQ(monitors[1].width, SCREEN_W);

    // A square on each output, each drawn where its screen coordinates put it.
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    session.drawn = {SQUARE, {SCREEN_W + 400, 300, 64, 64}};
    framesFor(std::chrono::milliseconds(300));
    const Shot first = screenshot("first_output", "HEADLESS-1"), second = screenshot("second_output", "HEADLESS-2");
    ASSERT_EQ(first.width, SCREEN_W);
    ASSERT_EQ(second.width, SCREEN_W);
    EXPECT_TRUE(isRed(first.at(164, 164))) << first.at(164, 164);
    EXPECT_FALSE(isRed(first.at(432, 332)));
    EXPECT_TRUE(isRed(second.at(432, 332))) << second.at(432, 332);
    EXPECT_FALSE(isRed(second.at(164, 164)));

    // The pointer and the focused window in the same coordinates (sway's cursor command
    // counts from the layout's corner too).
    ASSERT_NO_FATAL_FAILURE(pointerTo(150, 160));
    EXPECT_TRUE(framesUntil([&] { return p.cursor().x == 150 && p.cursor().y == 160; }))
        << p.cursor().x << "," << p.cursor().y;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Rectangle r{};
    ASSERT_TRUE(p.focusedWindow(&r));
    EXPECT_EQ(r.x, SCREEN_W / 2);
    EXPECT_EQ(r.y, 0);
    // An output going away is not tried: sway 1.7 can neither unplug a headless output nor
    // disable it (it stays on, and its wl_output stays).
}

// After the outputs' test, on the second output it leaves at (1280,0) on the screen.
TEST_F(WaylandOverlay, DrawsAtTheOutputsScale) {
    Platform &p = *session.overlay;
    ASSERT_TRUE(quietly("swaymsg output HEADLESS-2 scale 2"));
    // Half the size in logical pixels, which are the screen's.
    ASSERT_TRUE(framesUntil([&] {
        const std::vector<PlatformRect> m = p.monitors();
        return m.size() == 2 && m[1].width == SCREEN_W / 2 && m[1].height == SCREEN_H / 2;
    }));
    ASSERT_NO_FATAL_FAILURE(pointerTo(1200, 650));
    session.drawn = {{SCREEN_W + 100, 100, 64, 64}};
    // Half a logical pixel wide: one pixel of the output, only where it is drawn at its scale.
    session.paint = [] { DrawRectangleRec({SCREEN_W + 200.5f, 100, 0.5f, 64}, RED); };
    framesFor(std::chrono::milliseconds(300));
    const Shot shot = screenshot("scale_2", "HEADLESS-2");
    ASSERT_EQ(shot.width, SCREEN_W);
    EXPECT_TRUE(isRed(shot.at(200, 200))) << shot.at(200, 200);
    EXPECT_TRUE(isRed(shot.at(327, 327))) << shot.at(327, 327);
    EXPECT_FALSE(isRed(shot.at(199, 199))) << shot.at(199, 199);
    EXPECT_FALSE(isRed(shot.at(328, 328))) << shot.at(328, 328);
    EXPECT_TRUE(isRed(shot.at(401, 250))) << shot.at(401, 250);
    EXPECT_FALSE(isRed(shot.at(400, 250))) << shot.at(400, 250);
    EXPECT_FALSE(isRed(shot.at(402, 250))) << shot.at(402, 250);

    // Clipped in the output's pixels too.
    session.drawn = {};
    session.paint = [&] {
        p.clipTo({SCREEN_W + 100, 100, 32, 64});
        DrawRectangle(SCREEN_W + 100, 100, 64, 64, RED);
        p.clipTo({0, 0, 0, 0});
    };
    framesFor(std::chrono::milliseconds(300));
    const Shot clipped = screenshot("scale_2_clipped", "HEADLESS-2");
    EXPECT_TRUE(isRed(clipped.at(263, 200))) << clipped.at(263, 200);
    EXPECT_TRUE(isRed(clipped.at(263, 327))) << clipped.at(263, 327);
    EXPECT_FALSE(isRed(clipped.at(264, 264))) << clipped.at(264, 264);
}

}  // namespace
