/**********************************************************************************************
*   text: TEXT drawables. A source is "font path:size:text"; the text is wrapped byte by byte
*   by measured width (no search for spaces), and every wrapping is kept in TEXT_CACHE under
*   "<wrap width as %f>:<source>" for as long as an element shows it. Fonts live in FONTS.
*   Main thread only (fonts are GPU objects; the caches are not locked).
**********************************************************************************************/
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/element.h"

struct CompiledText {
    Font font = {};          // all zero when the source has fewer than two colons
    int32_t fontSize = 0;
    std::string text;        // wrapped lines joined by '\n', never ending in one
};

// The font and size every text the companion shows starts with.
inline constexpr const char *TEXT_FONT = "assets/neodgm.ttf:16:";

extern std::map<std::string, std::string> TEXT_CACHE;
// Drops the wrappings that no element's text uses any more (a burst bubble, every state the
// Commune entry went through while typing); the frame loop calls it now and then.
void pruneTextCache();

Font fetchFont(const std::string &path);
CompiledText compileText(Element *element, Drawable drawable);
void drawText(Element *element, Drawable drawable);
// The extent raylib measures for the compiled text (getDrawableSize of a TEXT drawable).
Vector2 measureText(Element *element, const Drawable &drawable);

// The wrapping itself, exposed for tests and benchmarks: the lines that measuring every
// candidate prefix with MeasureTextEx would give, found in time linear in the text length.
std::string wrapText(Font font, const std::string &text, float fontSize, float wrapWidth, float spacing);
