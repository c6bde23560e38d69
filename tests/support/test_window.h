// A hidden window for tests that measure text or load textures (both need a GL context),
// with cwd pointed at a fresh folder that links to the real assets, so that the
// configuration a test writes never lands next to the test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/globals.h"

class TestWindow : public ::testing::Environment {
public:
    explicit TestWindow(const char *title) : title(title) {}
    void SetUp() override {
        if (!getenv("DISPLAY")) return;
        SetTraceLogLevel(LOG_ERROR);
        SetConfigFlags(FLAG_WINDOW_HIDDEN);
        InitWindow(320, 240, title);
        getCWD();  // the real assets are copied next to the test binary
        char pattern[] = "/tmp/mibo-test-XXXXXX";
        folder = std::string(mkdtemp(pattern)) + "/";
        std::system(("ln -s '" + cwd + "assets' '" + folder + "assets'").c_str());
        cwd = folder;
    }
    void TearDown() override {
        // What the tests loaded goes with the context, as the program's own teardown does it.
        for (auto &entry : SPRITES) UnloadTexture(entry.second);
        for (auto &entry : FONTS) UnloadFont(entry.second);
        SPRITES.clear();
        FONTS.clear();
        if (IsWindowReady()) CloseWindow();
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }

private:
    const char *title;
    std::string folder;
};
