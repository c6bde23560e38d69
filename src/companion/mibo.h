/**********************************************************************************************
*   mibo: the scene the companion starts with and the mascot's behaviour. Main thread only.
**********************************************************************************************/
#pragma once

struct Element;

// Loads the configuration and builds the starting scene; returns the mascot.
Element *game_init();
// Saves the configuration; the mascot's destroy callback (its argument is not used).
void game_close(Element *e);
