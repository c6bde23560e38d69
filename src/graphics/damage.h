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
// Boxes become their union only where drawing the union costs no more than drawing them
// apart: its area at most theirs together plus BOX_COST_PIXELS, what one more box costs (a
// scissor, a flush of the batch, a pass over the elements). A cloud of small boxes stays
// many small boxes instead of growing into the box around all of them; boxes left apart may
// overlap, and their overlap is drawn twice, which costs less than the gaps a union fills.
constexpr double BOX_COST_PIXELS = 2048;
void mergeWhereCheaper(std::vector<ScreenBox> &boxes);
// Every element's bounds, clipped to a width x height screen and merged: all that can show.
std::vector<ScreenBox> elementsOnScreen(int width, int height);
// The same for the elements that take the pointer: where its arrival concerns the companion.
std::vector<ScreenBox> elementsTakingPointer(int width, int height);

// Where an element is drawn: where it stood and how it was turned when it last changed
// visibly. A body pressed into a shaking pile moves by slivers of a pixel at every frame; as
// long as no point of it strays more than DRAWN_POSE_TOLERANCE_PX from where it was drawn, it
// is not damaged, and a neighbour's redraw that reaches into it draws it at that same pose,
// so no seam shows where the neighbour's box ends.
constexpr float DRAWN_POSE_TOLERANCE_PX = 0.5f;
struct DrawnPose {
    Vector2 position;
    float rotation;
};
// Its own pose for an element damage_collect has not seen yet.
DrawnPose damage_drawnPose(const Element *e);

// The boxes to draw again for ELEMENTS as they are now, compared with what the last call saw:
// the old and new boxes of every element that moved or turned past the tolerance, changed a drawable, or was added
// or removed, clipped to a width x height screen and merged where cheaper. Empty when nothing changed. The
// whole screen when most of it changed, or when damage_everything asked for it.
std::vector<ScreenBox> damage_collect(int width, int height);
// The next damage_collect returns the whole screen (a first frame, a lost picture).
void damage_everything();
