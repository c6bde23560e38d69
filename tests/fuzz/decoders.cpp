// libFuzzer targets, one per decoder of outside text: the configuration file, every reply
// handler, colour codes and text sources. FUZZ_TARGET picks the one an executable runs.
// Each input goes the whole way a reply goes in the program, effects on the main thread
// included, and the world is put back as it was before the next input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/app.h"
#include "companion/menu.h"
#include "companion/mibo.h"
#include "core/element.h"
#include "core/file.h"
#include "core/globals.h"
#include "graphics/color.h"
#include "graphics/string.h"
#include "graphics/text.h"
#include "online/bsky.h"
#include "online/chat.h"
#include "online/commune.h"
#include "online/live_notif.h"
#include "online/login.h"
#include "online/rss.h"
#include "online/twitch.h"
#include "online/web.h"
#include "physics/physics.h"

namespace {

enum Target { CONFIG_FILE, LOGIN, CHAT, COMMUNE_REPLY, LIVE, BLOG, BSKY, COLOR, TEXT_SOURCE };

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "fuzz finding: %s\n", what);
    abort();
}

// Menus and bubbles measure text with the real font, which needs a GL context: a hidden
// window on the display the run was given. The folder is a private one holding the assets.
void setUp() {
    getCWD();
    std::string assets = cwd + "assets";
    char pattern[] = "/tmp/mibo-fuzz-XXXXXX";
    cwd = std::string(mkdtemp(pattern)) + "/";
    if (symlink(assets.c_str(), (cwd + "assets").c_str()) != 0) finding("cannot link the assets");
    SetTraceLogLevel(LOG_NONE);
    SetConfigFlags(FLAG_WINDOW_HIDDEN);
    InitWindow(64, 64, "mibo fuzz");
    if (!IsWindowReady()) finding("no window (is DISPLAY set?)");
    RESOLUTION = {1280, 720};
    ONLINE = false;  // nothing leaves the process: open() and fetch() do nothing
    // Handlers log every reply; the fuzzer's own lines go to standard error.
    if (!freopen("/dev/null", "w", stdout)) finding("cannot silence standard output");
}

void clearScene() {
    online_drain();
    while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
    ELEMENTS_TO_BE_REMOVED.clear();
    menu = nullptr;
    mibo = nullptr;
    USER = nullptr;
    livesToSpawn.clear();
    chat_to_spawn.clear();
    ID_TO_NAME.clear();
    pruneTextCache();
}

// The chat poll asks several questions; the input answers them in turn, split at NUL bytes.
std::vector<std::string> answers;
size_t nextAnswer = 0;
std::string scripted(const std::string &) { return nextAnswer < answers.size() ? answers[nextAnswer++] : ""; }

void run(Target target, const std::string &text) {
    switch (target) {
    case CONFIG_FILE: {
        FILE *f = fopen((cwd + "config.json").c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        CONFIG = nullptr;
        loadConfig();
        if (!CONFIG.is_object() || !CONFIG["login_id"].is_string()) finding("no usable configuration after loading");
        CONFIG["last_chat"] = text;
        if (!saveConfig()) finding("a save failed");
        nlohmann::json saved = parseJson(readAll("config.json"));
        if (!saved.is_object() || saved["login_id"] != CONFIG["login_id"]) finding("the saved file lost the login id");
        system(("rm -f '" + cwd + "config.json'*").c_str());
        break;
    }
    case LOGIN:
        login_spawn_inner(text);
        login_click_1_inner(text);
        online_drain();
        break;
    case CHAT: {
        answers.clear();
        nextAnswer = 0;
        for (size_t start = 0;;) {
            size_t end = text.find('\0', start);
            answers.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        CONFIG = {{"login_id", "1:2:3"}, {"last_chat", "m0"}};
        chat_setReplySource(scripted);
        poll_chat();
        if (chat_to_spawn.size() > 8) finding("one poll gave more than eight lines");
        for (const std::string &line : chat_to_spawn) spawn_chat(line);
        for (Element *bubble : std::vector<Element *>(chat_bubbles())) chat_click(bubble, {0, 0}, {0, 0}, MOUSE_BUTTON_LEFT);
        break;
    }
    case COMMUNE_REPLY:
        CONFIG = {{"login_id", "1:2:3"}, {"last_chat", "m0"}};
        commune_spawn();
        commune_update_entered(text);
        online_drain();
        if (!CONFIG.is_object()) finding("the configuration is no object");
        break;
    case LIVE:
        fetchKessa_inner(text);
        online_drain();
        for (const std::string &name : std::vector<std::string>(livesToSpawn)) live_click(live_spawn(name), 2);
        break;
    case BLOG:
        fetchBlog_inner(text);
        break;
    case BSKY:
        fetchBsky_inner(text);
        break;
    case COLOR: {
        Color c = ColorFromHex(text);
        Color again = ColorFromHex(ColorToHex(c));
        if (c.r != again.r || c.g != again.g || c.b != again.b || c.a != again.a) finding("a colour does not survive its code");
        break;
    }
    case TEXT_SOURCE: {
        Element *e = newElement(0);
        Drawable d;
        d.kind = TEXT;
        d.source = text.empty() || text[0] != 'F' ? TEXT_FONT + text : "assets/neodgm.ttf:" + text.substr(1);
        d.size = {text.empty() ? 0 : (float)(unsigned char)text[text.size() / 2] * 2, 0};
        e->drawables.push_back(d);
        Vector2 size = getDrawableSize(e, d);
        if (!(size.x >= 0) || !(size.y >= 0)) finding("a text measured negative or not a number");
        break;
    }
    }
    clearScene();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run(static_cast<Target>(FUZZ_TARGET), std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
