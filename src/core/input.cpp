/**********************************************************************************************
*   input: see input.h. The cursor is polled from the window system every frame because a
*   pass-through window receives no pointer motion events.
**********************************************************************************************/
#include "core/input.h"

#include <cmath>

#include "core/element.h"
#include "platform/platform.h"

namespace {

Element *held = nullptr;
Vector2 prev_mouse = {0, 0};
Element *prev_detected = nullptr;  // non-null exactly while pass-through is off

// Presses and releases as the window system latched them, forgotten once a frame has
// dispatched them: a tap inside one frame still counts.
bool pressedLatch[2] = {false, false};
bool releasedLatch[2] = {false, false};
std::vector<TypedInput> typed;

Vector2 windowCursor() { return platform().cursor(); }
bool windowPressed(int button) { return button >= 0 && button < 2 && pressedLatch[button]; }
bool windowReleased(int button) { return button >= 0 && button < 2 && releasedLatch[button]; }
void windowPassThrough(bool on) { platform().setPassThrough(on); }

const InputDevice WINDOW_DEVICE = {windowCursor, windowPressed, windowReleased, windowPassThrough};
const InputDevice *device = &WINDOW_DEVICE;

void endHold(Vector2 mouse, MouseButton button) {
    if (!held) return;
    releaseDrag(held);
    if (held->release) held->release(held, prev_mouse, mouse, button);
}

void dispatchHold(Vector2 mouse) {
    if (device->released(MOUSE_BUTTON_LEFT)) {
        endHold(mouse, MOUSE_BUTTON_LEFT);
        held = nullptr;
    } else if (device->released(MOUSE_BUTTON_RIGHT)) {
        endHold(mouse, MOUSE_BUTTON_RIGHT);
        held = nullptr;
    } else if (held->drag) {
        held->drag(held, prev_mouse, mouse, MOUSE_BUTTON_RIGHT);
    }
}

}  // namespace

void input_setDevice(const InputDevice *d) { device = d ? d : &WINDOW_DEVICE; }

void input_initialize() {
    for (int b = 0; b < 2; b++) pressedLatch[b] = releasedLatch[b] = false;
    typed.clear();
}

bool input_takeExposed() { return platform().takeExposed(); }

Vector2 input_poll() {
    // Typing that came since the last frame, for the elements' updates to read.
    std::vector<PlatformTyped> came;
    platform().takeTyped(came);
    for (const PlatformTyped &t : came) {
        if (t.key == PLATFORM_KEY_ENTER) input_type({0, KEY_ENTER});
        else if (t.key == PLATFORM_KEY_BACKSPACE) input_type({0, KEY_BACKSPACE});
        else if (t.codepoint > 0) input_type({t.codepoint, 0});
    }
    return device->cursor();
}

bool input_check(Element *e, Vector2 mouse) {
    float dx = mouse.x - e->position.x, dy = mouse.y - e->position.y;
    float theta = 3.1415927f * e->rotation / 180.0f;
    float s = sinf(theta), c = cosf(theta);
    // Into the element's own frame: turned back by its rotation (clockwise on screen), so a
    // tumbled bubble is hit where it is drawn, not in its mirror image.
    float u = dx * c + dy * s, v = -dx * s + dy * c;
    return -e->size.x * 0.5f <= u && u <= e->size.x * 0.5f && -e->size.y * 0.5f <= v && v <= e->size.y * 0.5f;
}

void input_update(Element *candidate, Vector2 mouse) {
    platform().takeButtons(pressedLatch, releasedLatch);
    bool dispatch = true;
    if (!prev_detected && !candidate) {
        dispatch = false;
    } else if (!prev_detected && candidate) {
        device->setPassThrough(false);
    } else if (prev_detected && !candidate) {
        device->setPassThrough(true);
        prev_detected = nullptr;
        dispatch = false;
    }

    if (dispatch) {
        prev_detected = candidate;
        // A press ends the current hold; the release names the other button, the one that
        // presumably held it.
        if (device->pressed(MOUSE_BUTTON_LEFT)) {
            endHold(mouse, MOUSE_BUTTON_RIGHT);
            if (candidate->click) candidate->click(candidate, mouse, MOUSE_BUTTON_LEFT);
            held = candidate;
        }
        if (device->pressed(MOUSE_BUTTON_RIGHT)) {
            endHold(mouse, MOUSE_BUTTON_LEFT);
            if (candidate->click) candidate->click(candidate, mouse, MOUSE_BUTTON_RIGHT);
            held = candidate;
        }
    }

    if (held) dispatchHold(mouse);
    prev_mouse = mouse;
    for (int b = 0; b < 2; b++) pressedLatch[b] = releasedLatch[b] = false;
    typed.clear();
}


void input_deleted(Element *e) {
    if (prev_detected == e) {
        prev_detected = nullptr;
        // The spot under the cursor is about to be empty: never leave the desktop blocked by
        // a capture that only the next enter-and-leave of an element would undo.
        device->setPassThrough(true);
    }
    if (held == e) held = nullptr;
}

Element *input_held() { return held; }

bool input_passingThrough() { return prev_detected == nullptr; }

const std::vector<TypedInput> &input_typed() { return typed; }

void input_type(TypedInput t) {
    // A bound, so that typing into a window nobody reads for a long time cannot grow it.
    if (typed.size() < 4096) typed.push_back(t);
}
