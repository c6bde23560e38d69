/**********************************************************************************************
*   live_notif: notices that a channel went live, offering its stream page; the maker's own
*   channel also puts the mascot in its live mode. Main thread only.
**********************************************************************************************/
#pragma once

#include <string>

#include "core/element.h"

extern const char *const LIVE_SELF;  // the maker's channel, "velmarox"

Element *live_spawn(std::string name);
void live_click(Element *notice, int index);
void clear_menu();
