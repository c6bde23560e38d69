/**********************************************************************************************
*   visible_shape: without a compositing manager the overlay's transparent pixels show black,
*   so after drawing, the frame is read back around each element and the window is cut to
*   the pixels that were really drawn (alpha of at least one half). Does nothing while a
*   compositor blends the window. Main thread, between drawing and the end of the frame.
**********************************************************************************************/
#pragma once

#include <vector>

#include "core/overlay_x11.h"

void updateVisibleShape();

// Rows of RGBA pixels (top row first, `width` pixels each, at screen offset x, y) turned into
// rectangles covering every pixel whose alpha is at least 128; equal spans on consecutive rows
// share one rectangle. Exposed for tests.
void opaqueRects(const unsigned char *rgba, int x, int y, int width, int height, std::vector<VisibleRect> &out);
