#include "text.h"

namespace {

// Decodes the code point at `i` and moves `i` past it; -1 for anything but the shortest
// well-formed encoding of a Unicode scalar value.
long nextCodePoint(const std::string &text, size_t &i) {
    unsigned char c = (unsigned char)text[i];
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (extra == 9 || text.size() - i <= extra) return -1;
    long cp = extra == 0 ? c : c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; k++) {
        unsigned char next = (unsigned char)text[i + k];
        if ((next & 0xc0) != 0x80) return -1;
        cp = (cp << 6) | (next & 0x3f);
    }
    static const long SHORTEST[] = {0, 0x80, 0x800, 0x10000};
    if (cp < SHORTEST[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    i += extra + 1;
    return cp;
}

bool control(long cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Shows nothing on its own: spaces, controls, and the format characters that join, separate,
// turn or hide text.
bool invisible(long cp) {
    static const long RANGES[][2] = {
        {0x20, 0x20},       {0xa0, 0xa0},       {0xad, 0xad},       {0x34f, 0x34f},     {0x61c, 0x61c},
        {0x115f, 0x1160},   {0x1680, 0x1680},   {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x2000, 0x200f},
        {0x2028, 0x202f},   {0x205f, 0x206f},   {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},
        {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x1d173, 0x1d17a},
        {0xe0000, 0xe0fff},
    };
    if (control(cp)) return true;
    for (const auto &r : RANGES)
        if (cp >= r[0] && cp <= r[1]) return true;
    return false;
}

// Characters that turn the direction of the text around them: in a name they make it read as
// another name (and spill onto what follows it on the chat page).
bool turnsText(long cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

size_t codePoints(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

bool validUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();)
        if (nextCodePoint(text, i) <= 0) return false;  // NUL too: a database stores it, or cuts the text at it
    return true;
}

bool postableText(const std::string &text) {
    bool seen = false;
    for (size_t i = 0; i < text.size();) {
        long cp = nextCodePoint(text, i);
        if (cp <= 0 || (control(cp) && cp != '\n' && cp != '\t')) return false;
        seen = seen || !invisible(cp);
    }
    return seen;
}

bool validName(const std::string &name) {
    bool seen = false;
    for (size_t i = 0; i < name.size();) {
        long cp = nextCodePoint(name, i);
        if (cp <= 0 || control(cp) || turnsText(cp)) return false;
        seen = seen || !invisible(cp);
    }
    return seen;
}

std::string clipped(const std::string &text, size_t count) {
    if (count == 0) return "";
    if (codePoints(text) <= count) return text;
    size_t at = 0;
    for (size_t kept = 0; kept < count - 1; kept++) nextCodePoint(text, at);
    return text.substr(0, at) + "\u2026";
}

std::string textMember(const nlohmann::json &object, const char *key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trim(const std::string &text) {
    size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}
