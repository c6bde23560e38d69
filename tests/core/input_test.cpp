// Input dispatch driven frame by frame through a fake device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/element.h"
#include "core/globals.h"
#include "core/input.h"

namespace {

// Fake device state, set by frame before each input_update.
struct FakeMouse {
    Vector2 at = {0, 0};
    bool pressed[2] = {false, false};
    bool released[2] = {false, false};
    std::vector<bool> passThrough;  // every switch, in order
} mouse;

// Device of four functions: cursor position, button pressed this frame, button released this
// frame, and a pass-through switch that is only recorded. Buttons 2 and up never report anything.
const InputDevice FAKE = {
    [] { return mouse.at; },
    [](int b) { return b < 2 && mouse.pressed[b]; },
    [](int b) { return b < 2 && mouse.released[b]; },
    [](bool on) { mouse.passThrough.push_back(on); },
};

// Each callback appends one line naming the element by its id, so a test can compare the whole
// order of calls.
std::vector<std::string> calls;
std::string name(Element *e) { return e->id; }
void onClick(Element *e, Vector2, MouseButton b) { calls.push_back(name(e) + " click " + std::to_string(b)); }
void onDrag(Element *e, Vector2 prev, Vector2 now, MouseButton) {
    calls.push_back(name(e) + " drag " + std::to_string((int)prev.x) + ">" + std::to_string((int)now.x));
}
void onRelease(Element *e, Vector2, Vector2, MouseButton b) { calls.push_back(name(e) + " release " + std::to_string(b)); }
// Drag callback that asks for its own element's removal.
void removeSelfOnDrag(Element *e, Vector2, Vector2, MouseButton) {
    calls.push_back(name(e) + " drag");
    removeElement(e);
}

class InputTest : public ::testing::Test {
protected:
    Element *a = nullptr, *b = nullptr;
    // Resets the fake mouse and the call log, attaches the fake device, then makes A and B, whose
    // boxes do not overlap.
    void SetUp() override {
        RESOLUTION = {800, 600};
        mouse = FakeMouse();
        calls.clear();
        input_setDevice(&FAKE);
        a = make("A", {100, 100});
        b = make("B", {300, 100});
    }
    void TearDown() override {
        input_update(nullptr, {0, 0});
        input_update(nullptr, {0, 0});
        while (!ELEMENTS.empty()) _removeElement(ELEMENTS.front());
        // Queued requests may still name elements just destroyed, so the queue is cleared by hand.
        ELEMENTS_TO_BE_REMOVED.clear();
        input_setDevice(nullptr);
    }
    Element *make(const char *id, Vector2 at) {
        Element *e = newElement(0);
        e->id = id;
        e->position = at;
        e->size = {50, 50};
        e->click = onClick;
        e->drag = onDrag;
        e->release = onRelease;
        return e;
    }
    // One frame: the candidate is whichever element is under the cursor, topmost last.
    void frame(Vector2 at, bool pressLeft = false, bool pressRight = false, bool releaseLeft = false,
               bool releaseRight = false) {
        mouse.at = at;
        mouse.pressed[0] = pressLeft;
        mouse.pressed[1] = pressRight;
        mouse.released[0] = releaseLeft;
        mouse.released[1] = releaseRight;
        // The loop keeps the last match, and ELEMENTS runs from the lowest layer up, so the
        // topmost element wins.
        Element *candidate = nullptr;
        for (Element *e : ELEMENTS)
            if (input_check(e, at)) candidate = e;
        input_update(candidate, at);
    }
};

// Pass-through is switched only on change: off when the cursor first enters A, not again while it
// stays on A, and back on when it leaves.
TEST_F(InputTest, PassThroughFollowsTheCursor) {
    frame({500, 500});
    EXPECT_TRUE(mouse.passThrough.empty()) << "over nothing, the window stays transparent";
    frame({100, 100});
    frame({110, 100});
    frame({500, 500});
    EXPECT_EQ(mouse.passThrough, (std::vector<bool>{false, true}));
}

// The press frame gives a click and a drag from the cursor to itself. Each later drag gets the
// previous frame's cursor and the current one, even off every element, until the release frame;
// after that nothing is held and frames give no calls.
TEST_F(InputTest, DragContinuesOffTheElementAndReleaseEndsIt) {
    frame({100, 100});
    frame({100, 100}, true);
    frame({150, 100});
    frame({500, 100});  // off every element
    frame({520, 100}, false, false, true);
    frame({530, 100});
    EXPECT_EQ(calls, (std::vector<std::string>{"A click 0", "A drag 100>100", "A drag 100>150", "A drag 150>500",
                                               "A release 0"}));
    EXPECT_EQ(mouse.passThrough, (std::vector<bool>{false, true}));
    EXPECT_EQ(input_held(), nullptr);
}

// In a frame with both a press and a release, the click and release come with no drag between
// them.
TEST_F(InputTest, PressAndReleaseInOneFrame) {
    frame({100, 100}, true, false, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"A click 0", "A release 0"}));
    EXPECT_EQ(input_held(), nullptr);
}

TEST_F(InputTest, SecondButtonMovesTheHold) {
    frame({100, 100});
    frame({100, 100}, true);
    frame({300, 100}, false, true);
    // The release names the button that held A (the pressed one's other), as the dispatch order gives.
    EXPECT_EQ(calls, (std::vector<std::string>{"A click 0", "A drag 100>100", "A release 0", "B click 1",
                                               "B drag 100>300"}));
    EXPECT_EQ(input_held(), b);
}

TEST_F(InputTest, PressOverNothingIsIgnored) {
    frame({500, 500}, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(input_held(), nullptr);
}

// Once its own drag asks for its removal, A loses the hold at once, before the queue is emptied,
// so later frames give it neither drag nor release.
TEST_F(InputTest, HeldElementRemovedByItsOwnDragGetsNoMoreCalls) {
    a->drag = removeSelfOnDrag;
    frame({100, 100}, true);
    frame({120, 100});
    frame({130, 100}, false, false, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"A click 0", "A drag"}));
    EXPECT_EQ(input_held(), nullptr);
}

// A removal request alone, with the queue not yet emptied, turns pass-through back on when the
// removed element was under the cursor.
TEST_F(InputTest, RemovingTheElementUnderTheCursorRestoresPassThroughAtOnce) {
    frame({300, 100});
    ASSERT_EQ(mouse.passThrough, (std::vector<bool>{false}));
    removeElement(b);
    EXPECT_EQ(mouse.passThrough, (std::vector<bool>{false, true}));
}

}  // namespace
