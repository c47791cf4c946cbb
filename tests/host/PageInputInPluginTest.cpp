// The page in the built plug-in's window, driven through the X server: key presses that the page
// leaves to the host reach the host's top-level window, keys typed into an entry box stay in the
// page, and the page's resize grip resizes the window within the editor's limits.

#include "HostOnXServer.h"
#include "XTestInput.h"

#include "MessagePump.h"
#include "XScreenshot.h"

#include <gtest/gtest.h>

#include <vector>

namespace ql3::test
{
namespace
{
bool switchLit (juce::Colour c) { return c.getBlue() > 180 && c.getGreen() > 120 && c.getRed() < 110; }

// The page has rendered: its largest picture, the source switch, is on screen.
bool waitForPage (const EditorWindow& window)
{
    return pumpMessagesUntil ([&]
                              {
                                  const auto shot = window.capture();
                                  return shot.isValid()
                                         && countPixels (shot.getClippedImage ({ 30, 250, 160, 90 }), switchLit) > 2000;
                              },
                              20000);
}

// A host's top-level window, made over an X connection of the test's own. The forwarder sends
// its key presses to this window with no event mask, which the server delivers to the client that
// made the window: this connection. Key presses typed into the window's children that nobody
// below takes would come here too (KeyPress is selected), but without send_event.
class HostTopLevel
{
public:
    explicit HostTopLevel (juce::Rectangle<int> bounds) : display (XOpenDisplay (nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), bounds.getX(), bounds.getY(),
                                      (unsigned) bounds.getWidth(), (unsigned) bounds.getHeight(), 0, 0, 0);
        XSelectInput (display, window, KeyPressMask);
        XMapWindow (display, window);
        XSync (display, 0);
    }

    ~HostTopLevel()
    {
        if (display == nullptr)
            return;
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    unsigned long handle() const { return window; }

    // The X keyboard focus is on this window or inside it.
    bool holdsTheFocus() const
    {
        ::Window w = 0;
        int revertTo = 0;
        XGetInputFocus (display, &w, &revertTo);
        for (int depth = 0; depth < 64 && w != 0 && w != PointerRoot; ++depth)
        {
            if (w == window)
                return true;
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree (display, w, &root, &parent, &children, &count) == 0)
                return false;
            if (children != nullptr)
                XFree (children);
            if (w == root)
                return false;
            w = parent;
        }
        return false;
    }

    // Every key press that has come so far.
    const std::vector<XKeyEvent>& keyPresses()
    {
        XSync (display, 0);
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
            if (event.type == KeyPress)
                presses.push_back (event.xkey);
        }
        return presses;
    }

private:
    Display* display;
    ::Window window = 0;
    std::vector<XKeyEvent> presses;
};

juce::String describe (const std::vector<XKeyEvent>& presses)
{
    juce::StringArray lines;
    for (auto& e : presses)
        lines.add ("keycode " + juce::String (e.keycode) + " state 0x" + juce::String::toHexString ((int) e.state)
                   + (e.send_event ? " sent" : " typed") + " to 0x" + juce::String::toHexString ((juce::int64) e.window));
    return lines.isEmpty() ? juce::String ("no key presses") : lines.joinIntoString ("; ");
}

class PageInputInPlugin : public HostOnXServer
{
protected:
    void SetUp() override
    {
        HostOnXServer::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE (input.isOpen());
        instance = host.createPreparedInstance();
        ASSERT_NE (instance, nullptr) << host.lastError();
    }

    void TearDown() override
    {
        window.reset();
        topLevel.reset();
        instance.reset();
    }

    // The editor inside a top-level window of the test's own, the page on screen.
    void openInOwnTopLevel()
    {
        topLevel = std::make_unique<HostTopLevel> (juce::Rectangle<int> { origin.x, origin.y, 800, 800 });
        window = std::make_unique<EditorWindow> (*instance, juce::Point<int> {}, topLevel->handle());
        ASSERT_NE (window->getEditor(), nullptr);
        ASSERT_TRUE (waitForPage (*window))
            << "no page; see " << savePng (window->capture(), testArtefactDirectory(), "plugin-keys.png").getFullPathName();
    }

    // A click at this point of the page, which then has the keyboard: the web view asks the
    // editor for the focus, which puts the X focus into the web view's window. Keys typed before
    // that may go nowhere (after another window with the focus has gone, say).
    void clickIntoPage (juce::Point<int> point)
    {
        input.click (origin + point);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return topLevel->holdsTheFocus(); }, 10000))
            << "the click gave the page no keyboard focus";
    }

    // The first key press sent to the host's window with this key code.
    const XKeyEvent* sentKey (unsigned keycode)
    {
        for (auto& e : topLevel->keyPresses())
            if (e.send_event && e.keycode == keycode)
                return &e;
        return nullptr;
    }

    const juce::Point<int> origin { 20, 20 };
    XTestInput input;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<HostTopLevel> topLevel;
    std::unique_ptr<EditorWindow> window;
};
} // namespace

TEST_F (PageInputInPlugin, KeysThePageLeavesReachTheHostsWindow)
{
    openInOwnTopLevel();
    if (HasFatalFailure())
        return;

    // The keyboard to the page: a click on its margin, where nothing takes the click.
    clickIntoPage ({ 6, 400 });
    if (HasFatalFailure())
        return;

    // Each key once: the page drops a second press of the same key within 200 ms.
    struct Case
    {
        const char* name;
        KeySym keysym;
        std::vector<KeySym> modifiers;
        unsigned state;
    };
    const Case cases[] {
        { "space", XK_space, {}, 0 },
        { "left arrow", XK_Left, {}, 0 },
        { "control+s", XK_s, { XK_Control_L }, ControlMask },
        { "shift+a", XK_a, { XK_Shift_L }, ShiftMask },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        input.tap (c.keysym, c.modifiers);
        const auto keycode = input.keycodeOf (c.keysym);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return sentKey (keycode) != nullptr; }, 10000))
            << describe (topLevel->keyPresses());
        const auto& e = *sentKey (keycode);
        EXPECT_EQ (e.window, topLevel->handle());
        EXPECT_EQ (e.state, c.state);
    }

    // Nothing but the forwarder's presses came: the page took every typed key.
    for (auto& e : topLevel->keyPresses())
        EXPECT_TRUE (e.send_event) << describe (topLevel->keyPresses());
}

TEST_F (PageInputInPlugin, KeysTypedIntoAnEntryBoxStayInThePage)
{
    openInOwnTopLevel();
    if (HasFatalFailure())
        return;
    auto* gain = instance->getParameters()[(int) hostGain];
    const auto before = gain->getValue();

    // The host gain's entry box under the left fader: everything typed there is the page's. Its
    // border lights once it has the focus; WebKit may hand keys to the page before an earlier click.
    const juce::Rectangle<int> box { 20, 490, 54, 26 };
    clickIntoPage (box.getCentre());
    if (HasFatalFailure())
        return;
    const auto focused = [] (juce::Colour c)
    { return std::abs (c.getRed() - 0x4f) < 16 && std::abs (c.getGreen() - 0xc3) < 16 && std::abs (c.getBlue() - 0xf7) < 16; };
    juce::Image shot;
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    {
                                        shot = window->capture();
                                        return shot.isValid() && countPixels (shot.getClippedImage (box), focused) > 60;
                                    },
                                    10000))
        << "the entry box did not take the focus; see "
        << savePng (shot, testArtefactDirectory(), "plugin-gain-entry.png").getFullPathName();

    input.tap (XK_a, { XK_Control_L });
    input.tap (XK_minus);
    input.tap (XK_6);
    input.tap (XK_Return);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return gain->getValue() != before; }, 10000))
        << "see " << savePng (window->capture(), testArtefactDirectory(), "plugin-gain-entry.png").getFullPathName();
    EXPECT_EQ (gain->getText (gain->getValue(), 40).getDoubleValue(), -6.0);

    // Enter left the box: the next key goes to the host again, behind anything sent before it.
    input.tap (XK_space);
    const auto space = input.keycodeOf (XK_space);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return sentKey (space) != nullptr; }, 10000))
        << describe (topLevel->keyPresses());
    EXPECT_EQ (topLevel->keyPresses().size(), 1u) << describe (topLevel->keyPresses());
}

TEST_F (PageInputInPlugin, TheGripResizesTheWindowWithinItsLimits)
{
    window = std::make_unique<EditorWindow> (*instance, origin);
    auto* editor = window->getEditor();
    ASSERT_NE (editor, nullptr);
    ASSERT_TRUE (waitForPage (*window));

    const auto hostSize = [&] { return juce::Point<int> { editor->getWidth(), editor->getHeight() }; };
    const auto windowSize = [&]
    { return juce::Point<int> { window->getWindow().getWidth(), window->getWindow().getHeight() }; };
    ASSERT_EQ (hostSize(), (juce::Point<int> { 392, 650 }));

    // The page's four grip dots (primary colour, their rounded edges over the background) in the
    // bottom-right corner of a window of this size: the page's layout fills the window.
    const auto primary = [] (juce::Colour c) { return c.getBlue() - c.getRed() > 80 && c.getGreen() > 140; };
    juce::Image corner;
    const auto gripAtCorner = [&] (juce::Point<int> size)
    {
        return pumpMessagesUntil ([&]
                                  {
                                      corner = captureScreen ({ origin.x + size.x - 24, origin.y + size.y - 24, 24, 24 });
                                      return corner.isValid() && countPixels (corner, primary) >= 12;
                                  },
                                  10000);
    };
    ASSERT_TRUE (gripAtCorner (hostSize()))
        << "no grip; see " << savePng (corner, testArtefactDirectory(), "plugin-grip.png").getFullPathName();

    // The page sends at most one size per frame and drops the moves that arrive while one is
    // pending, so the last move of a quick drag can be lost. A hand that drags goes on moving; so
    // does the pointer here, off its point and back, until the size arrives.
    const auto moveUntilSized = [&] (juce::Point<int> p, juce::Point<int> expected)
    {
        const auto sized = [&] { return hostSize() == expected; };
        input.moveTo (p);
        if (pumpMessagesUntil (sized, 1000))
            return true;
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            input.moveTo (p + juce::Point<int> { 1, 1 });
            pumpMessagesFor (100);
            input.moveTo (p);
            if (pumpMessagesUntil (sized, 400))
                return true;
        }
        return false;
    };

    // A drag from the grip's centre through these points. After each move the host's editor and
    // window have the size that the move asks for, within the limits, and the page's grip sits in
    // their corner. Each move waits for its size before the next.
    const auto drag = [&] (std::initializer_list<juce::Point<int>> points, const char* name)
    {
        const auto startSize = hostSize();
        const auto start = origin + startSize - juce::Point<int> { 12, 12 };
        input.moveTo (start);
        input.press();
        for (auto p : points)
        {
            const juce::Point<int> expected { juce::jlimit (392, 2560, startSize.x + p.x - start.x),
                                              juce::jlimit (610, 1440, startSize.y + p.y - start.y) };
            EXPECT_TRUE (moveUntilSized (p, expected))
                << "pointer at " << p.toString() << ": host size " << hostSize().toString() << ", expected "
                << expected.toString();
            EXPECT_EQ (windowSize(), expected);
            EXPECT_TRUE (gripAtCorner (expected)) << "the page did not follow to " << expected.toString() << "; see "
                                                  << savePng (window->capture(), testArtefactDirectory(), name).getFullPathName();
        }
        input.release();
    };

    // Larger in steps, then past the largest size (the server's screen leaves room beyond it).
    const auto grip = origin + hostSize() - juce::Point<int> { 12, 12 };
    drag ({ grip + juce::Point<int> { 60, 40 }, grip + juce::Point<int> { 180, 130 }, grip + juce::Point<int> { 2290, 930 } },
          "plugin-grip-larger.png");
    EXPECT_EQ (hostSize(), (juce::Point<int> { 2560, 1440 }));

    // From the grip where the page now has it: smaller, then past the smallest size.
    drag ({ origin + juce::Point<int> { 1500, 900 }, origin + juce::Point<int> { 600, 700 }, juce::Point<int> { 0, 0 } },
          "plugin-grip-smaller.png");
    EXPECT_EQ (hostSize(), (juce::Point<int> { 392, 610 }));
}
} // namespace ql3::test
