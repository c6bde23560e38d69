/**********************************************************************************************
*   color: see color.h.
**********************************************************************************************/
#include "graphics/color.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Two characters read as a base-16 integer the way the standard string-to-int conversion
// reads them (leading space and a sign accepted, stopping at the first non-digit), keeping
// the low 8 bits. A piece without any digit reads as 0 instead of throwing.
unsigned char piece(const std::string &s, size_t at) {
    std::string two = s.substr(at, 2);
    long value = strtol(two.c_str(), nullptr, 16);
    return (unsigned char)(value & 0xff);
}

}  // namespace

Color ColorFromHex(std::string code) {
    size_t hashes = code.find_first_not_of('#');
    code = hashes == std::string::npos ? "" : code.substr(hashes);
    switch (code.size()) {
    case 0: code = "00000000"; break;
    case 1: code = std::string(6, code[0]) + "FF"; break;
    case 2: code = code + code + code + "FF"; break;
    case 3: code += "F"; [[fallthrough]];
    case 4: code = {code[0], code[0], code[1], code[1], code[2], code[2], code[3], code[3]}; break;
    case 5: code = "0" + code; [[fallthrough]];
    case 6: code += "FF"; break;
    case 7: code = "0" + code; break;
    default: code = code.substr(0, 8); break;
    }
    return {piece(code, 0), piece(code, 2), piece(code, 4), piece(code, 6)};
}

std::string ColorToHex(Color c) {
    char text[10];
    snprintf(text, sizeof text, "#%02x%02x%02x%02x", c.r, c.g, c.b, c.a);
    return text;
}
