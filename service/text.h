/**********************************************************************************************
*   text: checks on text that arrives from outside (posts, names, bridged chat lines) before it
*   is stored and handed to every companion.
**********************************************************************************************/
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

size_t codePoints(const std::string &text);
// Well-formed UTF-8 only: what is stored ends up in every companion's JSON and pages.
bool validUtf8(const std::string &text);
std::string trim(const std::string &text);
// A string member of a JSON object from outside; empty when it is missing or not a string.
std::string textMember(const nlohmann::json &object, const char *key);
