/**********************************************************************************************
*   card: an element that is a box with text inside it (a RECTANGLE, opaque, then a TEXT that
*   fits in it, both centred and unturned on the element: chat bubbles, letter tiles; or both
*   at one alpha, fading out, drawn as the opaque card at that alpha; or the same on a larger
*   RECTANGLE of another colour before them, its frame, which outlines the box) is drawn
*   from a picture of it made once, with one textured quad, instead of walking its glyphs and
*   switching textures every frame. Small cards share one atlas texture, so a cloud of letter
*   tiles is one draw call; larger ones have a texture each.
*
*   Pictures are made by prepareCards, outside the frame's damage drawing (rendering to a
*   texture would break its batch and its scissor). Main thread only (GPU objects).
**********************************************************************************************/
#pragma once

#include <vector>

#include "core/element.h"

// Makes the pictures of the cards among `elements` that have none yet.
void prepareCards(const std::vector<Element *> &elements);
// Draws e from its picture when prepareCards made one for it as it is now; false otherwise,
// and nothing is drawn.
bool drawCard(Element *e);
// Releases the pictures no element in ELEMENTS shows any more; the frame loop calls it now
// and then.
void pruneCards();
// Releases every picture and the atlas, while the GL context still exists.
void unloadCards();

struct CardCounts {
    int atlasCells;   // pictures in the shared atlas
    int ownTextures;  // pictures with a texture of their own
};
CardCounts cardCounts();
