/**********************************************************************************************
*   square: physics elements built from coloured rectangles. Main thread only.
**********************************************************************************************/
#pragma once

#include <string>

#include "core/element.h"

Element *addSquare(Vector2 position, int layer, Vector2 size);
void addSubsquare(Element *square, std::string colour, Vector2 size, Vector2 offset);
Element *squareInit(Vector2 position);
