/**********************************************************************************************
*   embedded: the files the service's pages are made of and serve (templates, style, script,
*   font, the mascot's picture), built into the program so that it runs from any folder.
**********************************************************************************************/
#pragma once

#include <string_view>

// The file's bytes; empty when no file of that name was built in.
std::string_view embeddedFile(std::string_view name);
