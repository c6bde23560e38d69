/**********************************************************************************************
*   string: JSON values as display text. Never throws: invalid UTF-8 becomes U+FFFD.
**********************************************************************************************/
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A string's own text (without quotes); any other value in compact JSON.
std::string str(const nlohmann::json &value);
// Any value in compact JSON (a string in quotes); invalid UTF-8 becomes U+FFFD.
std::string jsonText(const nlohmann::json &value);
