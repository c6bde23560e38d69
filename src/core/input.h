/**********************************************************************************************
*   input: cursor polling, mouse pass-through switching and click/drag/release dispatch.
*
*   The overlay lets the mouse through everywhere except over an element: pass-through is
*   switched off while the cursor is over one and back on as soon as it is over nothing.
*   Main thread only.
**********************************************************************************************/
#pragma once

#include <vector>

#include "raylib.h"

struct Element;

// Where the cursor and the buttons come from and where pass-through goes. The default is the
// overlay window; tests install their own to drive dispatch frame by frame.
struct InputDevice {
    Vector2 (*cursor)();
    bool (*pressed)(int button);   // went down this frame
    bool (*released)(int button);  // went up this frame
    void (*setPassThrough)(bool on);
};
void input_setDevice(const InputDevice *device);  // null: the window again

void input_initialize();
// Whether the window system asked for (part of) the picture again since the last call: the
// frame then shows what was drawn last once more.
bool input_takeExposed();
Vector2 input_poll();
bool input_check(Element *e, Vector2 mouse);
void input_update(Element *candidate, Vector2 mouse);
void input_deleted(Element *e);

Element *input_held();  // the element a mouse button holds, or null
// Whether the pointer passes through the overlay (it is over no element that takes it).
bool input_passingThrough();

// Typing since the last dispatch, in the order it happened: characters (code points) and the
// presses of the editing keys Enter and Backspace (a held Backspace repeats). Each is latched
// when the window system reports it, so a tap shorter than a frame, or keys typed while a
// frame is held up, are never lost. Cleared by input_update.
struct TypedInput {
    int codepoint = 0;  // a character, or 0 for a key
    int key = 0;        // KEY_ENTER or KEY_BACKSPACE when codepoint is 0
};
const std::vector<TypedInput> &input_typed();
// How the window reports typing; tests type through it too.
void input_type(TypedInput typed);
