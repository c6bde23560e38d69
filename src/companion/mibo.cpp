/**********************************************************************************************
*   mibo: scene setup and shutdown.
**********************************************************************************************/
#include "companion/mibo.h"

#include "core/file.h"

Element *game_init() {
    loadConfig();
    return nullptr;
}

void game_close(Element *) { saveConfig(); }
