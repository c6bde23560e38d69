/**********************************************************************************************
*   twitch: the check of which channels are live. New ones queue up in livesToSpawn, which
*   the mascot's update turns into notices.
**********************************************************************************************/
#pragma once

#include <string>
#include <vector>

extern std::vector<std::string> livesToSpawn;  // main thread only (replies hand over to it)

void fetchKessa();                        // main thread
void fetchKessa_inner(std::string reply); // worker
