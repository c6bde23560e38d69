/**********************************************************************************************
*   card: pictures of boxes with text, made once and drawn as one quad.
*
*   A picture is painted by the drawing code an element uses (graphics.cpp's dispatch), on a
*   stand-in element, so it shows what drawing the card piece by piece shows:
*     - Around the box the picture has a gutter of the box's own colour. Sampling between
*       texels at the box's edge then finds the box on both sides, and the quad's edge is as
*       hard as a drawn rectangle's, whatever the element's position or turn. The quad has the
*       rectangle's very corners, so it covers the same pixels.
*     - The text starts on a whole pixel of the picture. Where the element puts it on whole
*       screen pixels too, the picture is sampled texel for texel and the card looks exactly
*       as its pieces do; elsewhere the picture is sampled between texels, which softens the
*       glyphs a little more than sampling the font between texels does.
*     - Painted with the screen's blending, a glyph's soft edge would leave the picture's
*       alpha below opaque (raylib blends alpha with the colours' factors), and the quad would
*       then let what is beneath show through where the box hides it. So alpha is composited
*       while painting and the picture stays opaque: drawn with the usual blending, the quad
*       gives every pixel the colour the box and the glyphs give it drawn one after the
*       other, and leaves it opaque where the pieces leave it a shade short of that.
**********************************************************************************************/
#include "graphics/card.h"

#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/globals.h"
#include "graphics/graphics.h"
#include "graphics/text.h"
#include "rlgl.h"

namespace {

// Letter tiles fit in this; their pictures share the atlas.
constexpr float SMALL_SIDE = 32;
// A picture's area is its box rounded up plus this: the gutter on both sides, and one pixel
// more for a box that starts between pixels.
constexpr int AREA_EXTRA = 3;
constexpr int CELL = (int)SMALL_SIDE + AREA_EXTRA;
constexpr int ATLAS_SIDE = 1024;  // 841 cells: every byte a tile can show, in several colours
constexpr int CELLS_PER_ROW = ATLAS_SIDE / CELL;
constexpr int ATLAS_CELLS = CELLS_PER_ROW * CELLS_PER_ROW;
// A box bigger than this is drawn piece by piece rather than held in a texture.
constexpr float LARGEST_SIDE = 4096;

// Everything a card's picture depends on.
struct CardKey {
    std::string source;
    Vector2 textSize;  // wrap width, letter spacing
    Vector2 boxSize;
    Color boxColor;
    Color textColor;
    Vector2 frameSize;  // {0, 0} for a card without a frame
    Color frameColor;
};

// The size of the whole card: its frame's, or its box's without one.
Vector2 outerOf(const CardKey &k) { return k.frameSize.x > 0 ? k.frameSize : k.boxSize; }

bool sameColor(Color a, Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }
bool sameVector(Vector2 a, Vector2 b) { return a.x == b.x && a.y == b.y; }

struct KeyHash {
    size_t operator()(const CardKey &k) const {
        size_t h = std::hash<std::string>()(k.source);
        auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        for (float f : {k.textSize.x, k.textSize.y, k.boxSize.x, k.boxSize.y, k.frameSize.x, k.frameSize.y})
            mix(std::hash<float>()(f));
        for (Color c : {k.boxColor, k.textColor, k.frameColor})
            mix((size_t)c.r << 24 | (size_t)c.g << 16 | (size_t)c.b << 8 | (size_t)c.a);
        return h;
    }
};
struct KeyEqual {
    bool operator()(const CardKey &a, const CardKey &b) const {
        return sameVector(a.textSize, b.textSize) && sameVector(a.boxSize, b.boxSize) &&
               sameColor(a.boxColor, b.boxColor) && sameColor(a.textColor, b.textColor) &&
               sameVector(a.frameSize, b.frameSize) && sameColor(a.frameColor, b.frameColor) && a.source == b.source;
    }
};

struct Picture {
    bool fits = false;         // the text lies in the box (measured once, when first asked for)
    bool ready = false;        // painted; otherwise the card is drawn piece by piece
    int cell = -1;             // in the atlas, or -1 with a texture of its own
    RenderTexture2D own = {};
    Rectangle source = {};     // the box in its texture, as DrawTexturePro takes it (GL keeps it upside down)
};

typedef std::unordered_map<CardKey, Picture, KeyHash, KeyEqual> Pictures;
typedef Pictures::value_type Entry;  // stays at its address until erased

Pictures pictures;
// The picture each element was last prepared with. Checked against the element's drawables
// at every use: an element that changed, or a new one at a freed one's address, never shows
// another's picture.
std::unordered_map<const Element *, Entry *> shown;
RenderTexture2D atlas = {};
std::vector<int> freeCells;  // given back by pruning
int nextCell = 0;            // cells from here on were never used

// How opaque the whole card is drawn: a card fading out as a whole (box and text at one alpha,
// a letter tile on its way out) is its opaque picture drawn at that alpha, so that a fade
// makes no picture of its own for every step it takes.
unsigned char fadeOf(const Element *e) { return e->drawables[0].color.a; }

// The colour a card's picture holds for a colour of its drawables.
Color inPicture(Color c, unsigned char fade) { return fade == 255 ? c : Color{c.r, c.g, c.b, 255}; }

// A card is a box and its text, or a frame, a box on it and the text: the frame a larger
// rectangle of another colour that shows around the box as its outline (chat bubbles).
const Drawable *frameOf(const Element *e) { return e->drawables.size() == 3 ? &e->drawables[0] : nullptr; }
const Drawable &boxOf(const Element *e) { return e->drawables[e->drawables.size() - 2]; }
const Drawable &textOf(const Element *e) { return e->drawables.back(); }

bool isFrame(const Drawable *frame, const Drawable &box) {
    return frame->kind == RECTANGLE && frame->offset.x == 0 && frame->offset.y == 0 && frame->rotation == 0 &&
           frame->color.a == box.color.a && frame->size.x >= box.size.x && frame->size.y >= box.size.y &&
           frame->size.x <= LARGEST_SIDE && frame->size.y <= LARGEST_SIDE;
}

bool isCard(const Element *e) {
    if (e->drawables.size() != 2 && e->drawables.size() != 3) return false;
    const Drawable &box = boxOf(e), &text = textOf(e);
    const Drawable *frame = frameOf(e);
    if (frame && !isFrame(frame, box)) return false;
    // A translucent box under text of another alpha would be blended twice: into its picture,
    // then onto the screen.
    const bool opaque = box.color.a == 255, fading = box.color.a > 0 && box.color.a == text.color.a;
    return box.kind == RECTANGLE && text.kind == TEXT && box.offset.x == 0 && box.offset.y == 0 &&
           text.offset.x == 0 && text.offset.y == 0 && box.rotation == 0 && text.rotation == 0 &&
           (opaque || fading) && box.size.x > 0 && box.size.y > 0 && box.size.x <= LARGEST_SIDE &&
           box.size.y <= LARGEST_SIDE && std::isfinite(text.size.x) && std::isfinite(text.size.y);
}

// The key of the picture that shows e as it is now.
CardKey keyOf(const Element *e) {
    const Drawable &box = boxOf(e), &text = textOf(e);
    const Drawable *frame = frameOf(e);
    const unsigned char fade = fadeOf(e);
    return CardKey{text.source, text.size, box.size, inPicture(box.color, fade), inPicture(text.color, fade),
                   frame ? frame->size : Vector2{0, 0}, frame ? inPicture(frame->color, fade) : Color{0, 0, 0, 0}};
}

bool shows(const CardKey &k, const Element *e) {
    const Drawable &box = boxOf(e), &text = textOf(e);
    const Drawable *frame = frameOf(e);
    const unsigned char fade = fadeOf(e);
    if (frame ? !sameVector(k.frameSize, frame->size) || !sameColor(k.frameColor, inPicture(frame->color, fade))
              : k.frameSize.x > 0)
        return false;
    return sameVector(k.boxSize, box.size) && sameColor(k.boxColor, inPicture(box.color, fade)) &&
           sameVector(k.textSize, text.size) && sameColor(k.textColor, inPicture(text.color, fade)) &&
           k.source == text.source;
}

Vector2 areaOf(Vector2 box) { return {ceilf(box.x) + AREA_EXTRA, ceilf(box.y) + AREA_EXTRA}; }

// A render target without the depth buffer LoadRenderTexture gives one: pictures are flat, and
// the depth buffer would take as much memory again as the picture.
bool makeTexture(RenderTexture2D &target, int width, int height) {
    target = {};
    target.id = rlLoadFramebuffer();
    if (target.id == 0) return false;
    target.texture.id = rlLoadTexture(nullptr, width, height, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8, 1);
    target.texture.width = width;
    target.texture.height = height;
    target.texture.format = PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
    target.texture.mipmaps = 1;
    if (target.texture.id != 0)
        rlFramebufferAttach(target.id, target.texture.id, RL_ATTACHMENT_COLOR_CHANNEL0, RL_ATTACHMENT_TEXTURE2D, 0);
    if (target.texture.id == 0 || !rlFramebufferComplete(target.id)) {
        UnloadRenderTexture(target);
        target = {};
        return false;
    }
    SetTextureFilter(target.texture, TEXTURE_FILTER_BILINEAR);
    SetTextureWrap(target.texture, TEXTURE_WRAP_CLAMP);
    return true;
}

// A texture and a place in it for p; false when there is none (a full atlas: drawn piece by
// piece until pruning frees a cell).
bool place(Picture &p, Vector2 box) {
    if (box.x > SMALL_SIDE || box.y > SMALL_SIDE) {
        Vector2 area = areaOf(box);
        return makeTexture(p.own, (int)area.x, (int)area.y);
    }
    if (atlas.id == 0) {
        if (!makeTexture(atlas, ATLAS_SIDE, ATLAS_SIDE)) return false;
        BeginTextureMode(atlas);
        ClearBackground(BLANK);
        EndTextureMode();
    }
    if (!freeCells.empty()) {
        p.cell = freeCells.back();
        freeCells.pop_back();
    } else if (nextCell < ATLAS_CELLS) {
        p.cell = nextCell++;
    } else {
        return false;
    }
    return true;
}

void release(Picture &p) {
    if (p.cell >= 0) freeCells.push_back(p.cell);
    if (p.own.id != 0) UnloadRenderTexture(p.own);
    p = Picture();
}

// Paints the card into its texture, which is the current target, with its area's top left
// corner at `corner` (drawing coordinates, y down).
void paint(const CardKey &key, Picture &p, Vector2 measured, Vector2 corner, float textureHeight) {
    const Vector2 outer = outerOf(key);
    const Vector2 area = areaOf(outer);
    const Vector2 margin = {(outer.x - measured.x) * 0.5f, (outer.y - measured.y) * 0.5f};
    const Vector2 text = {corner.x + 1 + ceilf(margin.x), corner.y + 1 + ceilf(margin.y)};
    const Vector2 box = {text.x - margin.x, text.y - margin.y};

    Element stage;
    stage.position = {corner.x + area.x * 0.5f, corner.y + area.y * 0.5f};
    stage.rotation = 0;
    Drawable fill;
    fill.kind = RECTANGLE;
    fill.size = area;
    // The gutter takes the colour of the card's edge: the frame's, when it has one.
    fill.color = key.frameSize.x > 0 ? key.frameColor : key.boxColor;
    Drawable inner;
    inner.kind = RECTANGLE;
    inner.size = key.boxSize;
    inner.color = key.boxColor;
    inner.offset = {box.x + outer.x * 0.5f - stage.position.x, box.y + outer.y * 0.5f - stage.position.y};
    Drawable words;
    words.kind = TEXT;
    words.source = key.source;
    words.size = key.textSize;
    words.color = key.textColor;
    words.offset = {text.x + measured.x * 0.5f - stage.position.x, text.y + measured.y * 0.5f - stage.position.y};
    drawElement(&stage, fill);
    if (key.frameSize.x > 0) drawElement(&stage, inner);
    drawElement(&stage, words);
    p.source = {box.x, textureHeight - box.y - outer.y, outer.x, -outer.y};
    p.ready = true;
}

void beginPainting(const RenderTexture2D &target) {
    BeginTextureMode(target);
    // Colours blend as on the screen; alpha is composited, so the box stays opaque under the
    // glyphs' soft edges.
    rlSetBlendFactorsSeparate(RL_SRC_ALPHA, RL_ONE_MINUS_SRC_ALPHA, RL_ONE, RL_ONE_MINUS_SRC_ALPHA, RL_FUNC_ADD,
                              RL_FUNC_ADD);
    BeginBlendMode(BLEND_CUSTOM_SEPARATE);
}

void endPainting() {
    EndBlendMode();
    EndTextureMode();
}

}  // namespace

void prepareCards(const std::vector<Element *> &elements) {
    struct Job {
        Entry *entry;
        Vector2 measured;
    };
    std::vector<Job> jobs;
    for (Element *e : elements) {
        if (!isCard(e)) continue;
        auto known = shown.find(e);
        if (known != shown.end() && shows(known->second->first, e)) continue;
        const Drawable &box = boxOf(e), &text = textOf(e);
        auto made = pictures.try_emplace(keyOf(e));
        Entry *entry = &*made.first;
        shown[e] = entry;
        if (!made.second) continue;
        // Measured once for the picture's life rather than every frame: the picture holds only
        // the box, so text reaching out of it would be cut off.
        CompiledText compiled = compileText(e, text);
        if (compiled.font.texture.id == 0 && !compiled.text.empty()) continue;  // raylib's own font would stand in
        Vector2 measured = MeasureTextEx(compiled.font, compiled.text.c_str(), (float)compiled.fontSize, text.size.y);
        if (measured.x > box.size.x || measured.y > box.size.y) continue;
        entry->second.fits = true;
        if (place(entry->second, outerOf(entry->first))) jobs.push_back({entry, measured});
    }
    if (jobs.empty()) return;

    bool inAtlas = false;
    for (const Job &job : jobs) inAtlas = inAtlas || job.entry->second.cell >= 0;
    if (inAtlas) {
        beginPainting(atlas);
        for (const Job &job : jobs) {
            Picture &p = job.entry->second;
            if (p.cell < 0) continue;
            Vector2 corner = {(float)(p.cell % CELLS_PER_ROW * CELL), (float)(p.cell / CELLS_PER_ROW * CELL)};
            paint(job.entry->first, p, job.measured, corner, (float)ATLAS_SIDE);
        }
        endPainting();
    }
    for (const Job &job : jobs) {
        Picture &p = job.entry->second;
        if (p.cell >= 0) continue;
        beginPainting(p.own);
        paint(job.entry->first, p, job.measured, {0, 0}, (float)p.own.texture.height);
        endPainting();
    }
}

bool drawCard(Element *e) {
    if (e->drawables.size() != 2 && e->drawables.size() != 3) return false;
    auto known = shown.find(e);
    if (known == shown.end()) return false;
    const CardKey &key = known->second->first;
    const Picture &p = known->second->second;
    if (!p.ready || !isCard(e) || !shows(key, e)) return false;
    const Texture2D &texture = p.cell >= 0 ? atlas.texture : p.own.texture;
    // The rectangle's own placement, so the quad has its corners. Mirroring moves and turns
    // text but never mirrors glyphs, so neither is the picture.
    const Placement at = placeOnElement(e, {0, 0}, 0);
    const Vector2 size = outerOf(key);
    DrawTexturePro(texture, p.source, {at.centre.x, at.centre.y, size.x, size.y}, {size.x * 0.5f, size.y * 0.5f},
                   at.rotation, {255, 255, 255, fadeOf(e)});
    return true;
}

void pruneCards() {
    std::unordered_map<const Element *, Entry *> still;
    std::unordered_set<const Entry *> used;
    for (Element *e : ELEMENTS) {
        auto known = shown.find(e);
        if (known == shown.end() || !isCard(e) || !shows(known->second->first, e)) continue;
        const Picture &p = known->second->second;
        // A card that found no room tries again from the next frame: pruning may have made some.
        if (p.fits && !p.ready) continue;
        still.emplace(e, known->second);
        used.insert(known->second);
    }
    shown.swap(still);
    for (auto it = pictures.begin(); it != pictures.end();) {
        if (used.count(&*it)) {
            ++it;
            continue;
        }
        release(it->second);
        it = pictures.erase(it);
    }
}

void unloadCards() {
    for (auto &entry : pictures) release(entry.second);
    pictures.clear();
    shown.clear();
    freeCells.clear();
    nextCell = 0;
    if (atlas.id != 0) UnloadRenderTexture(atlas);
    atlas = {};
}

CardCounts cardCounts() {
    CardCounts counts = {0, 0};
    for (const auto &entry : pictures) {
        if (!entry.second.ready) continue;
        if (entry.second.cell >= 0) counts.atlasCells++;
        else counts.ownTextures++;
    }
    return counts;
}
