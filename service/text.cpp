#include "text.h"

#include <cstdlib>
#include <utility>

#include <uninorm.h>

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

// The plain letter each accented Latin letter of U+00C0 to U+017F is drawn from.
const char LATIN_1[] = "AAAAAAACEEEEIIIIDNOOOOO*OUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
const char LATIN_EXTENDED_A[] = "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

// Cyrillic and Greek letters drawn like a Latin one.
long latinLookalike(long cp) {
    static const std::pair<long, char> PAIRS[] = {
        {0x410, 'a'}, {0x412, 'b'}, {0x415, 'e'}, {0x41a, 'k'}, {0x41c, 'm'}, {0x41d, 'h'}, {0x41e, 'o'}, {0x420, 'p'},
        {0x421, 'c'}, {0x422, 't'}, {0x423, 'y'}, {0x425, 'x'}, {0x405, 's'}, {0x406, 'l'}, {0x408, 'j'}, {0x430, 'a'},
        {0x435, 'e'}, {0x43e, 'o'}, {0x440, 'p'}, {0x441, 'c'}, {0x443, 'y'}, {0x445, 'x'}, {0x451, 'e'}, {0x455, 's'},
        {0x456, 'i'}, {0x458, 'j'}, {0x4bb, 'h'}, {0x501, 'd'}, {0x51b, 'q'}, {0x51d, 'w'}, {0x391, 'a'}, {0x392, 'b'},
        {0x395, 'e'}, {0x396, 'z'}, {0x397, 'h'}, {0x399, 'l'}, {0x39a, 'k'}, {0x39c, 'm'}, {0x39d, 'n'}, {0x39f, 'o'},
        {0x3a1, 'p'}, {0x3a4, 't'}, {0x3a5, 'y'}, {0x3a7, 'x'}, {0x3b1, 'a'}, {0x3b9, 'i'}, {0x3ba, 'k'}, {0x3bd, 'v'},
        {0x3bf, 'o'}, {0x3c1, 'p'}, {0x3c4, 't'}, {0x3c5, 'u'}, {0x3c7, 'x'},
    };
    for (const auto &p : PAIRS)
        if (p.first == cp) return p.second;
    return cp;
}

}  // namespace

std::string nameSkeleton(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t start = i;
        long cp = nextCodePoint(name, i);
        if (cp < 0) {
            i++;  // a stray byte: nothing that shows
            continue;
        }
        if (invisible(cp) || (cp >= 0x300 && cp <= 0x36f)) continue;  // and combining accents
        long folded = cp;
        if (folded >= 0xff01 && folded <= 0xff5e) folded -= 0xfee0;  // full-width forms
        if (folded >= 0xc0 && folded <= 0xff) folded = (unsigned char)LATIN_1[folded - 0xc0];
        else if (folded >= 0x100 && folded <= 0x17f) folded = (unsigned char)LATIN_EXTENDED_A[folded - 0x100];
        folded = latinLookalike(folded);
        // In most faces these are one stroke or one ring.
        if (folded == 'I' || folded == '1' || folded == '|') folded = 'l';
        if (folded == '0') folded = 'o';
        if (folded >= 'A' && folded <= 'Z') folded += 'a' - 'A';
        // Every fold lands on a plain ASCII letter or sign; anything else stays as it was written.
        if (folded != cp || cp < 0x80) out += (char)folded;
        else out.append(name, start, i - start);
    }
    return out;
}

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

// Valid UTF-8 with something in it that shows, and no character `refused` names.
static bool showsWithout(const std::string &text, bool (*refused)(long)) {
    bool seen = false;
    for (size_t i = 0; i < text.size();) {
        long cp = nextCodePoint(text, i);
        if (cp <= 0 || refused(cp)) return false;
        seen = seen || !invisible(cp);
    }
    return seen;
}

bool postableText(const std::string &text) {
    return showsWithout(text, [](long cp) { return control(cp) && cp != '\n' && cp != '\t'; });
}

bool validName(const std::string &name) {
    return showsWithout(name, [](long cp) { return control(cp) || turnsText(cp); });
}

std::string normalisedName(const std::string &name) {
    if (name.empty() || !validUtf8(name)) return name;
    size_t length = 0;
    uint8_t *nfc = u8_normalize(UNINORM_NFC, (const uint8_t *)name.data(), name.size(), nullptr, &length);
    if (!nfc) return name;  // out of memory: the name as it came is still a name
    std::string out((const char *)nfc, length);
    std::free(nfc);
    return out;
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
