/**********************************************************************************************
*   chat: chat lines as physical speech bubbles that burst into letter tiles when released.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <string>
#include <vector>

#include "core/element.h"

// A bubble for the line, falling from the top of the screen above the mascot; null (and no
// bubble) when the physics world has no room for its body. Past a third of the screen
// covered by bubbles, the oldest burst as if clicked, so a lively chat never buries the desktop.
Element *spawn_chat(std::string line);
// The bubbles on screen, oldest first.
const std::vector<Element *> &chat_bubbles();
void chat_click(Element *bubble, Vector2 previous, Vector2 mouse, MouseButton button);
