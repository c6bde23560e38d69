/**********************************************************************************************
*   text: checks on text that arrives from outside (posts, names, bridged chat lines) before it
*   is stored and handed to every companion.
**********************************************************************************************/
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// The longest a chat line may be, in code points: a companion's bubble holds no more.
constexpr size_t MAX_POST_CODE_POINTS = 500;

size_t codePoints(const std::string &text);
// Well-formed UTF-8 only: what is stored ends up in every companion's JSON and pages.
// Shortest forms of Unicode scalar values, and no NUL.
bool validUtf8(const std::string &text);
// A post: valid UTF-8 with something visible in it, and no control character but newline and tab.
bool postableText(const std::string &text);
// A display name: valid UTF-8 with something visible in it, no control character at all (a
// newline would start a forged line wherever it is shown), nothing that turns the text around.
bool validName(const std::string &name);
// A name in Unicode NFC, the form every name is stored in: "é" typed as one character and as
// "e" and an accent are one name to the store and to the length limit. Text that is not valid
// UTF-8 comes back as it was, for validName to refuse.
std::string normalisedName(const std::string &name);
// What a name looks like, for telling names apart that look alike: letters that show the same
// (Cyrillic "а" and Latin "a", "é" composed or as "e" and an accent, "I" and "l") fold
// together, and case and invisible characters are set aside.
std::string nameSkeleton(const std::string &name);
std::string trim(const std::string &text);
// Valid UTF-8 cut to at most `count` code points, the last of them "…" where it was cut.
std::string clipped(const std::string &text, size_t count);
// A string member of a JSON object from outside; empty when it is missing or not a string.
std::string textMember(const nlohmann::json &object, const char *key);
