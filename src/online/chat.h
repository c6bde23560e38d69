/**********************************************************************************************
*   chat: chat lines as physical speech bubbles that burst into letter tiles when released.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <string>
#include <vector>

#include "core/element.h"

// A bubble for the line, falling from the top of the screen above the mascot; null (and no
// bubble) when the physics world has no room for its body. Past a third of the screen
// covered by bubbles, the oldest burst as if clicked, so a lively chat never buries the desktop.
Element *spawn_chat(std::string line);
// A bubble for each line, in order, as one poll's lines come (newest first): when they do not
// all fit in a third of the screen together, the oldest lines are dropped unread rather than
// burst into tiles.
void spawn_chats(const std::vector<std::string> &lines);
// The same lines, falling one after the other LINE_SPACING_SECONDS apart from the next call of
// chat_spawnWaiting on, rather than all in one frame: eight lines come in over a second and a
// half, and the burst bubbles' tiles with them.
constexpr double LINE_SPACING_SECONDS = 0.2;
void chat_queueLines(const std::vector<std::string> &lines);
// Called every frame with the run time: the next waiting line falls when its turn has come.
void chat_spawnWaiting(double time);
size_t chat_waitingLines();
// The bubbles on screen, oldest first.
const std::vector<Element *> &chat_bubbles();
// Bursts the bubble into one tile per visible byte. Tiles live 3 to 6 s; past TILE_BUDGET
// tiles at once, the oldest fade out over TILE_FADE_SECONDS instead, so that a lively chat
// never gives the physics more bodies than it steps in a small share of its time.
void chat_click(Element *bubble, Vector2 previous, Vector2 mouse, MouseButton button);
// Measured with the physics benchmark's bursts: 100 tumbling tiles take 2 to 3 % of a core at
// 600 steps a second, 200 tiles 5 to 7 %, 800 half a core; a lively chat's bubbles and the
// mascot need their share beside them.
constexpr size_t TILE_BUDGET = 120;
constexpr float TILE_FADE_SECONDS = 0.4f;
bool chat_isTile(Element *e);
// Tiles on screen that have not begun to fade.
size_t chat_liveTiles();
