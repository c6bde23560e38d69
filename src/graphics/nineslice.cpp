/**********************************************************************************************
*   nineslice: corners keep the borders' size, edges stretch along one axis, the centre both.
*   Border thicknesses come from the edge images: L = width of "ml", R = width of "mr",
*   T = height of "tc", B = height of "bc". Every piece goes through the sprite cache.
**********************************************************************************************/
#include "graphics/nineslice.h"

#include "graphics/sprite.h"

namespace {
const char *const PIECES[9] = {"tl", "tc", "tr", "ml", "mc", "mr", "bl", "bc", "br"};
}

void drawNineSlice(Element *element, Drawable drawable) {
    Texture t[9];
    for (int i = 0; i < 9; i++) t[i] = fetchTexture(drawable.source + "." + PIECES[i] + ".png");
    float L = (float)t[3].width, R = (float)t[5].width;
    float T = (float)t[1].height, B = (float)t[7].height;
    float iw = drawable.size.x - L - R, ih = drawable.size.y - T - B;

    // Columns left, centre, right and rows top, middle, bottom around the inner rectangle.
    const float colX[3] = {-(iw + L) / 2, 0, (iw + R) / 2};
    const float colW[3] = {L, iw, R};
    const float rowY[3] = {-(ih + T) / 2, 0, (ih + B) / 2};
    const float rowH[3] = {T, ih, B};
    for (int i = 0; i < 9; i++) {
        int row = i / 3, col = i % 3;
        Vector2 centre = {drawable.offset.x + colX[col], drawable.offset.y + rowY[row]};
        drawSpriteEx(element, drawable, t[i], centre, {colW[col], rowH[row]});
    }
}
