/**********************************************************************************************
*   block_spawner: the placing mode in which left clicks drop toy blocks, and the blocks.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include "core/element.h"

extern Element *blockspawner;  // the full-screen spawner while placing mode is on

Element *blockspawner_spawn();
void blockspawner_click(Element *spawner, Vector2 mouse, MouseButton button);
void block_click(Element *block, Vector2 mouse, MouseButton button);
