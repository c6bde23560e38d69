/**********************************************************************************************
*   sprite: image drawables and the texture cache SPRITES (each file loaded once per run;
*   a missing file is cached as an empty texture and draws nothing). Main thread only.
**********************************************************************************************/
#pragma once

#include <string>

#include "core/element.h"

void drawSprite(Element *element, Drawable drawable);
// Draws the whole texture stretched to `size`, centred at the local point `position`.
void drawSpriteEx(Element *element, Drawable drawable, Texture texture, Vector2 position, Vector2 size);
Texture fetchTexture(const std::string &key);
