/*
 * Defines the shared registries and documents that globals.h declares, with starting values: no
 * resolution, offline, sixty frames a second.
 */
#include "globals.h"

const char *const WINDOW_NAME = "mibo.exe v1.0";

Vector2 RESOLUTION = {0, 0};
bool ONLINE = false;
bool cleaned_up = false;
float FRAME_RATE = 60;

std::vector<Element *> ELEMENTS;
std::vector<Element *> ELEMENTS_TO_BE_REMOVED;

std::map<std::string, Texture> SPRITES;
std::map<std::string, Font> FONTS;

nlohmann::json CONFIG;
nlohmann::json USER;
std::string cwd;
