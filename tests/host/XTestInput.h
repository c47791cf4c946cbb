#pragma once

// A person's pointer and keyboard, faked through the X server (XTest) on the display named by
// DISPLAY: the server delivers them to whichever window is under the pointer or has the focus,
// the embedded web view included.

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Bool
#undef None
#undef Status

#include <gtest/gtest.h>

#include <vector>

namespace ql3::test
{
class XTestInput
{
public:
    XTestInput() : display (XOpenDisplay (nullptr)) {}
    ~XTestInput()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    XTestInput (const XTestInput&) = delete;
    XTestInput& operator= (const XTestInput&) = delete;

    bool isOpen() const { return display != nullptr; }

    // The server makes the move after `delayMs`, and this connection's later requests after it.
    void moveTo (juce::Point<int> screenPoint, unsigned long delayMs = 0)
    {
        XTestFakeMotionEvent (display, -1, screenPoint.x, screenPoint.y, delayMs);
        XSync (display, 0);
    }

    void press()
    {
        XTestFakeButtonEvent (display, 1, 1, CurrentTime);
        XSync (display, 0);
    }

    void release()
    {
        XTestFakeButtonEvent (display, 1, 0, CurrentTime);
        XSync (display, 0);
    }

    // A left click at a point of the screen.
    void click (juce::Point<int> screenPoint)
    {
        XTestFakeMotionEvent (display, -1, screenPoint.x, screenPoint.y, CurrentTime);
        XTestFakeButtonEvent (display, 1, 1, CurrentTime);
        XTestFakeButtonEvent (display, 1, 0, 30);
        XSync (display, 0);
    }

    // Presses and releases the key of `keysym` while the modifier keys are held.
    void tap (KeySym keysym, const std::vector<KeySym>& modifiers = {})
    {
        for (auto m : modifiers)
            XTestFakeKeyEvent (display, XKeysymToKeycode (display, m), 1, CurrentTime);
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, keysym), 1, CurrentTime);
        XTestFakeKeyEvent (display, XKeysymToKeycode (display, keysym), 0, 20);
        for (auto m : modifiers)
            XTestFakeKeyEvent (display, XKeysymToKeycode (display, m), 0, CurrentTime);
        XSync (display, 0);
    }

    unsigned keycodeOf (KeySym keysym) const { return XKeysymToKeycode (display, keysym); }

private:
    Display* display;
};

inline void click (juce::Point<int> screenPoint)
{
    XTestInput input;
    ASSERT_TRUE (input.isOpen());
    input.click (screenPoint);
}
} // namespace ql3::test
