/**********************************************************************************************
*   menu: speech-bubble panels of text lines beside the mascot. A click on a line after the
*   first closes the menu in a burst of its pieces; every click is reported to the opener's
*   chosen callback with the index of the drawable under the cursor (0 panel, 1 + i line i,
*   -1 nothing). Main thread only.
**********************************************************************************************/
#pragma once

#include <string>
#include <vector>

#include "core/element.h"

typedef void (*MenuChosen)(Element *menu, int index);

extern Element *menu;  // the open menu, or null

Element *spawn_menu(std::vector<std::string> entries, std::vector<float> positions, MenuChosen onChosen);
Drawable menu_addText(Element *menu, std::string text);
void menu_update(Element *menu, float dt, double time);
void menu_click(Element *menu, Vector2 mouse, MouseButton button);
void menu_destroy();
// A menu's destroy callback: the global forgets it, however it was removed.
void menu_forget(Element *menu);
void onChosen_noop(Element *menu, int index);
