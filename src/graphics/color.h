/**********************************************************************************************
*   color: CSS-like hexadecimal colour codes. Never throws: unreadable digits read as 0.
**********************************************************************************************/
#pragma once

#include <string>

#include "raylib.h"

Color ColorFromHex(std::string code);
std::string ColorToHex(Color color);  // "#rrggbbaa", lower case
