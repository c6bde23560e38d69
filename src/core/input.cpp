/**********************************************************************************************
*   input: see input.h. The cursor is polled from the window system every frame because a
*   pass-through window receives no pointer motion events.
**********************************************************************************************/
#include "core/input.h"

#include <cmath>

#include <GLFW/glfw3.h>

#include "core/element.h"

namespace {

GLFWwindow *input_window = nullptr;
Element *held = nullptr;
Vector2 prev_mouse = {0, 0};
Element *prev_detected = nullptr;  // non-null exactly while pass-through is off

Vector2 windowCursor() {
    double x = 0, y = 0;
    if (input_window) glfwGetCursorPos(input_window, &x, &y);
    return {(float)x, (float)y};
}
bool windowPressed(int button) { return IsMouseButtonPressed(button); }
bool windowReleased(int button) { return IsMouseButtonReleased(button); }
void windowPassThrough(bool on) {
    if (on) SetWindowState(FLAG_WINDOW_MOUSE_PASSTHROUGH);
    else ClearWindowState(FLAG_WINDOW_MOUSE_PASSTHROUGH);
}

const InputDevice WINDOW_DEVICE = {windowCursor, windowPressed, windowReleased, windowPassThrough};
const InputDevice *device = &WINDOW_DEVICE;

void endHold(Vector2 mouse, MouseButton button) {
    if (held && held->release) held->release(held, prev_mouse, mouse, button);
}

}  // namespace

void input_setDevice(const InputDevice *d) { device = d ? d : &WINDOW_DEVICE; }

void input_initialize() { input_window = glfwGetCurrentContext(); }

Vector2 input_poll() { return device->cursor(); }

bool input_check(Element *e, Vector2 mouse) {
    float dx = mouse.x - e->position.x, dy = mouse.y - e->position.y;
    float theta = 3.1415927f * e->rotation / 180.0f;
    float s = sinf(theta), c = cosf(theta);
    float u = dx * c - dy * s, v = dx * s + dy * c;
    return -e->size.x * 0.5f <= u && u <= e->size.x * 0.5f && -e->size.y * 0.5f <= v && v <= e->size.y * 0.5f;
}

void input_update(Element *candidate, Vector2 mouse) {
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
        // A press ends the current hold with the other button's value, as the original
        // dispatch did; no release callback distinguishes them.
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

    if (!held) {
        prev_mouse = mouse;
        return;
    }
    if (device->released(MOUSE_BUTTON_LEFT)) {
        endHold(mouse, MOUSE_BUTTON_LEFT);
        held = nullptr;
    } else if (device->released(MOUSE_BUTTON_RIGHT)) {
        endHold(mouse, MOUSE_BUTTON_RIGHT);
        held = nullptr;
    } else if (held->drag) {
        held->drag(held, prev_mouse, mouse, MOUSE_BUTTON_RIGHT);
    }
    prev_mouse = mouse;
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
