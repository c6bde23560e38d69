/**********************************************************************************************
*   bsky: reports a new Bluesky post of the configured author on standard output.
**********************************************************************************************/
#pragma once

#include <string>

void fetchBsky();                        // main thread
void fetchBsky_inner(std::string reply); // worker
