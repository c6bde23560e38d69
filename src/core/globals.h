/**********************************************************************************************
*   globals: process-wide registries and documents shared by every subsystem.
*
*   Everything here belongs to the main thread unless its own module says otherwise
*   (CONFIG and USER are only ever touched on the main thread; online replies reach them
*   through the frame loop).
**********************************************************************************************/
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "raylib.h"

struct Element;

extern const char *const WINDOW_NAME;          // "mibo.exe v1.0"

extern Vector2 RESOLUTION;                     // screen size, set once after the window exists
extern bool ONLINE;                            // libcurl initialised; online features run only then
extern bool cleaned_up;                        // teardown already ran
extern float FRAME_RATE;                       // frames a second, as the frame loop measures them

extern std::vector<Element *> ELEMENTS;        // sorted by layer, oldest first among equals
extern std::vector<Element *> ELEMENTS_TO_BE_REMOVED;

extern std::map<std::string, Texture> SPRITES; // textures by path relative to cwd, with extension
extern std::map<std::string, Font> FONTS;      // fonts by path relative to cwd

extern nlohmann::json CONFIG;                  // persisted configuration (object once loaded)
extern nlohmann::json USER;                    // logged-in user, null while logged out
extern std::string cwd;                        // folder of the executable, ending in "/"
