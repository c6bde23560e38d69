/**********************************************************************************************
*   string: JSON values as display text. Never throws: invalid UTF-8 becomes U+FFFD.
**********************************************************************************************/
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Nothing the companion reads is nested anywhere near this deep, and serialising, copying or
// comparing a value recurses once per level: a hostile reply of 100,000 nested arrays would
// overflow the stack.
inline constexpr int JSON_MAX_DEPTH = 64;

// Text from outside (a reply, a file) as JSON: the discarded value when it is not JSON or
// nests deeper than JSON_MAX_DEPTH (refused before anything is built).
nlohmann::json parseJson(const std::string &text);
// Whether value nests at most `limit` levels of arrays and objects (checked without recursion).
bool jsonDepthWithin(const nlohmann::json &value, int limit = JSON_MAX_DEPTH);

// A string's own text (without quotes); any other value in compact JSON.
std::string str(const nlohmann::json &value);
// Any value in compact JSON (a string in quotes); invalid UTF-8 becomes U+FFFD. A value
// nested deeper than JSON_MAX_DEPTH shows as "[too deeply nested]" instead.
std::string jsonText(const nlohmann::json &value);
