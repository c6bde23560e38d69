/**********************************************************************************************
*   text: parsing, font cache, wrapping cache, centred drawing.
*
*   Wrapping rule: starting a line at byte s, the candidate [s, e) grows one byte at a time;
*   when MeasureTextEx of the candidate, truncated to an integer, exceeds the wrap width, the
*   candidate (including the byte that overflowed) becomes a line. Measuring every candidate
*   from scratch is quadratic, which stalls the frame on a long chat line, so the measurement
*   is carried along instead. It reproduces MeasureTextEx exactly:
*     - it decodes UTF-8 from the line start with raylib's own decoder; a codepoint whose bytes
*       run past the candidate end decodes (in the candidate) as one '?' per byte, since the
*       candidate's terminating NUL fails the continuation test;
*     - widths are summed in the same order, per '\n'-separated line, and the spacing term
*       uses the largest per-line codepoint count, as raylib does;
*     - a NUL byte ends the C string that raylib would see.
**********************************************************************************************/
#include "graphics/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>

#include "core/globals.h"
#include "graphics/graphics.h"

std::map<std::string, std::string> TEXT_CACHE;

Font fetchFont(const std::string &path) {
    auto it = FONTS.find(path);
    if (it != FONTS.end()) return it->second;
    Font font = LoadFont((cwd + path).c_str());
    // Glyphs are rasterised at 32 pixels and drawn at 16: sampled smoothly, the halved pixel
    // font stays even instead of losing every other row and column.
    if (font.texture.id != 0) SetTextureFilter(font.texture, TEXTURE_FILTER_BILINEAR);
    FONTS.emplace(path, font);
    return font;
}

namespace {

// "<wrap width as %f>:<source>": one wrapping per text and width.
std::string cacheKey(const Drawable &d) {
    char width[64];
    snprintf(width, sizeof width, "%f", d.size.x);
    return std::string(width) + ":" + d.source;
}

// What MeasureTextEx accumulates while it walks a text.
struct Measure {
    float lineWidth = 0;  // textWidth
    float widest = 0;     // tempTextWidth
    int count = 0;        // byteCounter: codepoints on the current line
    int most = 0;         // tempByteCounter

    void add(const Font &font, int codepoint) {
        count++;
        if (codepoint != '\n') {
            int index = GetGlyphIndex(font, codepoint);
            if (font.glyphs[index].advanceX > 0) lineWidth += font.glyphs[index].advanceX;
            else lineWidth += (font.recs[index].width + font.glyphs[index].offsetX);
        } else {
            if (widest < lineWidth) widest = lineWidth;
            count = 0;
            lineWidth = 0;
        }
        if (most < count) most = count;
    }
    float width(const Font &font, float fontSize, float spacing) const {
        float w = widest < lineWidth ? lineWidth : widest;
        return w * (fontSize / (float)font.baseSize) + (float)((most - 1) * spacing);
    }
};

}  // namespace

std::string wrapText(Font font, const std::string &text, float fontSize, float wrapWidth, float spacing) {
    if (text.empty()) return "";
    if (!(wrapWidth > 0)) return text;
    const bool measurable = font.texture.id != 0;
    const size_t n = text.size();
    std::string out;
    out.reserve(n + n / 8);

    size_t s = 0;
    Measure m;          // codepoints fully inside [s, next)
    size_t next = s;    // start of the first codepoint not yet added
    bool stopped = false;  // met a NUL: raylib sees nothing after it
    for (size_t e = 1;; e++) {
        // Add every codepoint (decoded from s with the whole text) that ends within [s, e).
        while (measurable && !stopped && next < e) {
            int size = 1;
            int cp = GetCodepointNext(text.c_str() + next, &size);
            if (next + (size_t)size > e) break;
            if (text[next] == '\0') { stopped = true; break; }
            m.add(font, cp);
            next += (size_t)size;
        }
        float width = 0;
        if (measurable && !(s < n && text[s] == '\0')) {
            Measure tail = m;
            if (!stopped)
                for (size_t k = next; k < e; k++) tail.add(font, '?');
            width = tail.width(font, fontSize, spacing);
        }
        if ((float)(int)width > wrapWidth) {
            out.append(text, s, e - s);
            out += '\n';
            s = e;
            m = Measure();
            next = s;
            stopped = false;
        }
        if (e >= n) {
            if (s < n) {
                out.append(text, s, n - s);
                out += '\n';
            }
            break;
        }
    }
    out.pop_back();  // no final line break
    return out;
}

void pruneTextCache() {
    std::set<std::string> used;
    for (Element *e : ELEMENTS)
        for (const Drawable &d : e->drawables)
            if (d.kind == TEXT) used.insert(cacheKey(d));
    for (auto it = TEXT_CACHE.begin(); it != TEXT_CACHE.end();)
        it = used.count(it->first) ? std::next(it) : TEXT_CACHE.erase(it);
}

CompiledText compileText(Element *, Drawable drawable) {
    CompiledText result;
    const std::string &source = drawable.source;
    size_t first = source.find(':');
    if (first == std::string::npos) return result;
    size_t second = source.find(':', first + 1);
    if (second == std::string::npos) return result;
    // A size that is negative or does not fit would measure texts negative; none of ours is.
    long size = strtol(source.c_str() + first + 1, nullptr, 10);
    result.fontSize = (int32_t)std::clamp(size, 0L, 1024L);
    result.font = fetchFont(source.substr(0, first));

    std::string key = cacheKey(drawable);
    auto it = TEXT_CACHE.find(key);
    if (it == TEXT_CACHE.end()) {
        std::string wrapped =
            wrapText(result.font, source.substr(second + 1), (float)result.fontSize, drawable.size.x, drawable.size.y);
        it = TEXT_CACHE.emplace(std::move(key), std::move(wrapped)).first;
    }
    result.text = it->second;
    return result;
}

Vector2 measureText(Element *element, const Drawable &drawable) {
    CompiledText ct = compileText(element, drawable);
    return MeasureTextEx(ct.font, ct.text.c_str(), (float)ct.fontSize, drawable.size.y);
}

void drawText(Element *element, Drawable drawable) {
    CompiledText ct = compileText(element, drawable);
    if (ct.text.empty()) return;
    Vector2 m = MeasureTextEx(ct.font, ct.text.c_str(), (float)ct.fontSize, drawable.size.y);
    Placement p = placeOnElement(element, drawable.offset, drawable.rotation);
    DrawTextPro(ct.font, ct.text.c_str(), p.centre, {m.x * 0.5f, m.y * 0.5f}, p.rotation, (float)ct.fontSize,
                drawable.size.y, drawable.color);
}
