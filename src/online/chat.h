/**********************************************************************************************
*   chat: chat lines as physical speech bubbles that burst into letter tiles when released.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <string>

#include "core/element.h"

Element *spawn_chat(std::string line);
void chat_click(Element *bubble, Vector2 previous, Vector2 mouse, MouseButton button);
