/**********************************************************************************************
*   damage: which parts of the screen must be drawn again. The overlay covers the whole screen
*   but almost nothing on it changes from one frame to the next; drawing and presenting only
*   the boxes that changed keeps a resting companion near zero cost, whatever the screen size.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <vector>

#include "core/element.h"

struct ScreenBox {
    int x0, y0, x1, y1;  // half-open, in screen pixels
};

inline bool boxesMeet(const ScreenBox &a, const ScreenBox &b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Everything an element can draw lies within this box (its drawables' turned boxes and its
// own size), not clipped to the screen.
ScreenBox elementBounds(Element *e);
// Overlapping boxes become their union, so nothing is drawn or read twice.
void mergeOverlapping(std::vector<ScreenBox> &boxes);
// Every element's bounds, clipped to a width x height screen and merged: all that can show.
std::vector<ScreenBox> elementsOnScreen(int width, int height);

// The boxes to draw again for ELEMENTS as they are now, compared with what the last call saw:
// the old and new boxes of every element that moved, turned, changed a drawable, or was added
// or removed, merged and clipped to a width x height screen. Empty when nothing changed. The
// whole screen when most of it changed, or when damage_everything asked for it.
std::vector<ScreenBox> damage_collect(int width, int height);
// The next damage_collect returns the whole screen (a first frame, a lost picture).
void damage_everything();
