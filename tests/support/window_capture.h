// What the X server shows in the current GL window: a frame shown in part never reaches the
// GL front buffer of a software renderer, so tests read the window itself.
#pragma once

#include <vector>

// Red, green and blue of each pixel, top row first; empty when the window cannot be read.
std::vector<unsigned char> captureShownWindow(int width, int height);
