/**********************************************************************************************
*   sprite: textured drawables and the texture cache.
**********************************************************************************************/
#include "graphics/sprite.h"

#include "core/globals.h"
#include "graphics/graphics.h"

Texture fetchTexture(const std::string &key) {
    auto it = SPRITES.find(key);
    if (it != SPRITES.end()) return it->second;
    // A failed load (raylib logs it) is cached too, so the file is not retried every frame.
    Texture texture = LoadTexture((cwd + key).c_str());
    // Elements sit at fractional positions; with the default repeating wrap, a pixel sampled
    // on an image's edge would take its colour from the opposite edge (a panel's outline
    // showing up one pixel inside its other side).
    if (texture.id != 0) SetTextureWrap(texture, TEXTURE_WRAP_CLAMP);
    SPRITES.emplace(key, texture);
    return texture;
}

void drawSpriteEx(Element *element, Drawable drawable, Texture texture, Vector2 position, Vector2 size) {
    Placement p = placeOnElement(element, position, drawable.rotation);
    Rectangle source = {0, 0, (float)texture.width, (float)texture.height};
    if (element->flipped) source.width = -source.width;
    DrawTexturePro(texture, source, {p.centre.x, p.centre.y, size.x, size.y}, {size.x * 0.5f, size.y * 0.5f},
                   p.rotation, drawable.color);
}

void drawSprite(Element *element, Drawable drawable) {
    Texture texture = fetchTexture(drawable.source + ".png");
    drawSpriteEx(element, drawable, texture, drawable.offset, drawable.size);
}
