/**********************************************************************************************
*   mibo: the scene the companion starts with, and the mascot: its wandering, its states and
*   sprites, its menu, and the schedule of the online checks it drives. Main thread only.
**********************************************************************************************/
#pragma once

#include "raylib.h"

struct Element;

extern Element *mibo;       // the mascot
extern bool MIBO_LIVE;      // the maker's channel is live: the mascot is "wired" and stays put
extern bool MIBO_SNOOZED;   // the live notice was dismissed: menu, dragging and chat work again

// Loads the configuration and creates the mascot; returns it.
Element *game_init();
// Saves the configuration; the mascot's destroy callback (its argument is not used).
void game_close(Element *e);
// The main menu's choices: 2 logs in (or opens the Commune once logged in), 3 spawns blocks.
void mainMenu_chosen(Element *menu, int index);

void mibo_update(Element *e, float dt, double time);
void mibo_click(Element *e, Vector2 mouse, MouseButton button);
void mibo_drag(Element *e, Vector2 previous, Vector2 mouse, MouseButton button);
void mibo_release(Element *e, Vector2 previous, Vector2 mouse, MouseButton button);

// Behaviour state, exposed for tests that drive the mascot frame by frame.
struct MiboState {
    float move_timer, walk_timer, target_x, state_timer;
    bool was_thrown, was_grounded;
    double next_poll;  // run time, like the clock it is compared with
    float poll_duration;
    bool polling;     // a poll started and its outcome not yet taken
    int poll_ended;   // -1 while none is waiting; else 1 when the ended poll found lines
};
MiboState &mibo_state();
