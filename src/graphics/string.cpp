/**********************************************************************************************
*   string: see string.h.
**********************************************************************************************/
#include "graphics/string.h"

#include <utility>
#include <vector>

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is not one.
size_t sequenceLength(const std::string &s, size_t i) {
    const unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // The lead byte's high bits give the length: 110xxxxx means two bytes, 1110xxxx three,
    // 11110xxx four; a stray continuation byte (10xxxxxx) or 0xF8 and above is refused.
    if ((c & 0xe0) == 0xc0) n = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is invalid, so no byte past the end is read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid either.
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0 with n = 2, which is below smallest[2] = 0x80, so it is refused.
    if (cp < smallest[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return n;
}

std::string withValidUtf8(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = sequenceLength(s, i);
        if (n == 0) {
            // Each bad byte becomes one U+FFFD and the scan resumes at the next byte, so a cut-off
            // E2 82 at the end yields two replacement characters.
            out += "\xef\xbf\xbd";
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

// The deepest nesting of brackets and braces outside strings, stopping once past limit.
int textDepth(const std::string &text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // A backslash inside a string skips the next character, so \" does not close it and
            // brackets inside strings are never counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // deepest rises only when depth sets a new record, and the walk stops as soon as it
            // passes limit, returning limit + 1.
            if (++depth > deepest && (deepest = depth) > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Unmatched closers are ignored, so depth never goes negative.
            depth--;
        }
    }
    return deepest;
}

}  // namespace

nlohmann::json parseJson(const std::string &text) {
    // Over-deep text is refused before parsing; with exceptions off, malformed text also gives the
    // discarded value.
    if (textDepth(text, JSON_MAX_DEPTH) > JSON_MAX_DEPTH) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

bool jsonDepthWithin(const nlohmann::json &value, int limit) {
    // An explicit stack of (value, depth) pairs stands in for recursion. A scalar passes at any
    // depth, while a container at depth d needs d + 1 <= limit: with limit 1, [[1]] fails at its
    // inner array.
    std::vector<std::pair<const nlohmann::json *, int>> pending = {{&value, 0}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > limit) return false;
        for (const nlohmann::json &child : *v) pending.push_back({&child, depth + 1});
    }
    return true;
}

std::string jsonText(const nlohmann::json &value) {
    if (!jsonDepthWithin(value)) return "[too deeply nested]";
    // Indent -1 gives compact output, and the replace handler turns invalid UTF-8 into U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string str(const nlohmann::json &value) {
    // Strings come back bare, without quotes, after their UTF-8 is repaired; every other value
    // goes through jsonText's depth check.
    if (value.is_string()) return withValidUtf8(value.get_ref<const std::string &>());
    return jsonText(value);
}
