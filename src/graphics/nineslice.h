/**********************************************************************************************
*   nineslice: panels drawn from nine stretched images around an inner rectangle.
**********************************************************************************************/
#pragma once

#include "core/element.h"

void drawNineSlice(Element *element, Drawable drawable);
