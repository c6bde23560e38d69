/**********************************************************************************************
*   visible_shape: without a compositing manager the overlay's transparent pixels show black,
*   so after drawing, the window is cut to the pixels that were really drawn (alpha of at least
*   one half). The cut is kept between frames as opaque spans per screen row, and only the boxes
*   drawn again are read back and scanned anew: a lively scene changes small parts of the screen
*   each frame, and reading back every element each time cost more than drawing them. Does
*   nothing while a compositor blends the window. Main thread, between drawing and the end of
*   the frame.
**********************************************************************************************/
#pragma once

#include <memory>
#include <vector>

#include "graphics/damage.h"
#include "platform/platform.h"

// `damaged`: the boxes drawn again this frame, on the screen. Everything outside them must be
// as it was at the last call; the first call after a start, a change of screen size or a time
// with a compositor reads everything, whatever `damaged` says.
void updateVisibleShape(const std::vector<ScreenBox> &damaged);

// Rows of RGBA pixels (top row first, `width` pixels each, at screen offset x, y) turned into
// rectangles covering every pixel whose alpha is at least 128; equal spans on consecutive rows
// share one rectangle. Exposed for tests.
void opaqueRects(const unsigned char *rgba, int x, int y, int width, int height, std::vector<PlatformRect> &out);

// RGBA pixels read back from a box of the screen, `box` wide, rows back to back; bottomUp when
// the bottom row comes first, as OpenGL reads them.
struct ScreenPixels {
    ScreenBox box;
    const unsigned char *rgba;
    bool bottomUp;
};

// The opaque pixels of a screen, kept as spans per row and changed a box at a time. Its
// rectangles are those opaqueRects gives for the whole screen, in the same order, so an
// unchanged picture gives an unchanged list.
class VisibleSpans {
  public:
    VisibleSpans();
    ~VisibleSpans();
    VisibleSpans(const VisibleSpans &) = delete;
    VisibleSpans &operator=(const VisibleSpans &) = delete;

    // A width x height screen with nothing opaque on it.
    void reset(int width, int height);
    int width() const;
    int height() const;
    // The pixels of `box` are new: what was opaque in it is forgotten and the opaque pixels of
    // `parts` are taken instead. Parts lie inside the box (pixels outside it are left out) and
    // need not cover it: where no part reaches, nothing is opaque.
    void replace(const ScreenBox &box, const std::vector<ScreenPixels> &parts);
    void rects(std::vector<PlatformRect> &out) const;

  private:
    struct Rows;
    std::unique_ptr<Rows> rows;
};
