/**********************************************************************************************
*   graphics: per-drawable dispatch and the placement rule every kind of drawable shares.
*   Main thread only, between the frame's begin and end of drawing.
**********************************************************************************************/
#pragma once

#include "core/element.h"

// Where a piece at `local` (element frame) with its own rotation lands on screen: mirrored
// with the element, turned with it and moved to its position.
struct Placement {
    Vector2 centre;
    float rotation;  // degrees: element rotation plus the piece's (negated when flipped)
};
Placement placeOnElement(const Element *element, Vector2 local, float rotation);

void drawElement(Element *element, Drawable drawable);
