// The forwarder's X11 delivery, against a real X server (Xvfb) and a real X client window that
// stands in for the host's window and records what it receives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "MessagePump.h"
#include "TempFolder.h"
#include "XServer.h"
#include "editor/KeyEventForwarder.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <xcb/xcb.h>

#include <cstring>
#include <memory>
#include <vector>

using Quillotron::KeyEventForwarder;

namespace
{
// The tests compare these bits with the state field of a received event. Modifiers add up: the
// "alt and meta" case expects 8 | 64 = 72.
constexpr std::uint16_t shiftMask = XCB_MOD_MASK_SHIFT, controlMask = XCB_MOD_MASK_CONTROL,
                        mod1Mask = XCB_MOD_MASK_1, mod2Mask = XCB_MOD_MASK_2, mod4Mask = XCB_MOD_MASK_4;

// Builds the object a page would send for one key. A modifier that isn't listed is absent from the
// object rather than false, so the plain cases also cover events without any modifier properties.
juce::var keyEvent (const juce::String& type, const juce::String& code, const juce::String& key,
                    std::initializer_list<const char*> modifiers = {})
{
    // DynamicObject is reference counted: the returned var takes hold of it, so nothing here
    // deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", type);
    o->setProperty ("code", code);
    o->setProperty ("key", key);
    for (auto* m : modifiers)
        o->setProperty (m, true);
    return juce::var (o);
}

// A copy of the fields the tests check, because keys() frees each X event at the end of its loop
// pass.
struct ReceivedKey
{
    // The event code without its top bit, so that it compares directly with XCB_KEY_PRESS.
    std::uint8_t type = 0;
    // True when the event came through a client's SendEvent request; the X server marks those in
    // the top bit of the event code. A real key stroke would give false.
    bool sent = false;
    xcb_window_t window = 0;
    xcb_keycode_t keycode = 0;
    std::uint16_t state = 0;
};

// A client of the X server that owns the window the host would own.
class HostWindow
{
public:
    // On a failed connection the constructor returns early and leaves window as XCB_WINDOW_NONE,
    // so a test must assert isValid() before it uses anything else here.
    explicit HostWindow (bool userPlaced = false)
    {
        // A null display name makes xcb read DISPLAY. The call gives back a connection object even
        // on failure, which is why the error state is checked and not the pointer.
        connection = xcb_connect (nullptr, nullptr);
        if (xcb_connection_has_error (connection) != 0)
            return;

        screen = xcb_setup_roots_iterator (xcb_get_setup (connection)).data;
        window = xcb_generate_id (connection);
        // The values must stand in the order of their mask bits, background pixel before event
        // mask. Without the two key masks the window would not ask for keys at all; structure
        // events arrive too, and keys() skips them.
        const std::uint32_t values[] { screen->black_pixel,
                                       XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY };
        xcb_create_window (connection, XCB_COPY_FROM_PARENT, window, screen->root, 50, 50, 400, 300, 0,
                           XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

        if (userPlaced)
        {
            // WM_NORMAL_HINTS with USPosition and USSize, so a window manager places it at once.
            std::uint32_t hints[18] {};
            // Element 0 holds the flags and elements 1 to 4 repeat the position and size of the
            // create request; the rest stay zero. The property has to be set before the window is
            // mapped, because mapping is what makes a window manager look at it.
            hints[0] = 1 | 2;
            hints[1] = 50; hints[2] = 50; hints[3] = 400; hints[4] = 300;
            xcb_change_property (connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                                 XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        }

        xcb_map_window (connection, window);
        // xcb only queues requests. The editor opens its child window over another connection, so
        // the parent must have reached the server by the time the constructor returns.
        xcb_flush (connection);
    }

    ~HostWindow()
    {
        // Closing the connection also makes the server destroy the window. A connection in the
        // error state has to be released in the same way.
        if (connection != nullptr)
            xcb_disconnect (connection);
    }

    bool isValid() const { return connection != nullptr && xcb_connection_has_error (connection) == 0; }

    // Asks the server each time, since the answer changes once a window manager puts the window
    // into a frame. Replies are allocated with malloc, hence std::free as the deleter.
    xcb_window_t parent()
    {
        std::unique_ptr<xcb_query_tree_reply_t, decltype (&std::free)> tree (
            xcb_query_tree_reply (connection, xcb_query_tree (connection, window), nullptr), &std::free);
        return tree != nullptr ? tree->parent : (xcb_window_t) XCB_WINDOW_NONE;
    }

    // Key events received within the time given (or until `count` have come).
    std::vector<ReceivedKey> keys (int waitMs, size_t count = 1000)
    {
        // With the default count the loop in practice runs for the whole waitMs, which is how the
        // tests show that nothing arrived. With a count of 1 it returns at the first key, and
        // waitMs is only the upper limit.
        std::vector<ReceivedKey> result;
        const auto end = juce::Time::getMillisecondCounterHiRes() + waitMs;

        while (result.size() < count && juce::Time::getMillisecondCounterHiRes() < end)
        {
            // Polling returns null at once when no event is queued; a blocking wait would hang
            // past the deadline in the tests that expect no key.
            std::unique_ptr<xcb_generic_event_t, decltype (&std::free)> e (xcb_poll_for_event (connection), &std::free);
            if (e == nullptr)
            {
                // This only sleeps and dispatches no JUCE messages.
                juce::Thread::sleep (2);
                continue;
            }

            // A key press has code 2; sent by another client it arrives as 0x82, and the mask
            // turns it back into 2.
            const auto type = (std::uint8_t) (e->response_type & 0x7f);
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
            {
                // Press and release events share one layout in xcb, so a single cast serves both.
                auto* k = reinterpret_cast<xcb_key_press_event_t*> (e.get());
                result.push_back ({ type, (e->response_type & 0x80) != 0, k->event, k->detail, k->state });
            }
        }
        return result;
    }

    // The keysym the server's layout gives a keycode, in the given column.
    std::uint32_t keysymAt (xcb_keycode_t keycode, int column = 0)
    {
        const auto* setup = xcb_get_setup (connection);
        // Keycodes lie between 8 and 255, so the count is at most 248 and fits the 8 bits the
        // request allows.
        const auto count = (std::uint8_t) (setup->max_keycode - setup->min_keycode + 1);
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype (&std::free)> mapping (
            xcb_get_keyboard_mapping_reply (connection, xcb_get_keyboard_mapping (connection, setup->min_keycode, count), nullptr),
            &std::free);
        if (mapping == nullptr || keycode < setup->min_keycode || column >= mapping->keysyms_per_keycode)
            return 0;
        // The reply is one flat table with keysyms_per_keycode entries for each key, starting at
        // min_keycode. With a minimum of 8 and 7 entries per key, keycode 38 in column 1 is entry
        // (38 - 8) * 7 + 1 = 211.
        return xcb_get_keyboard_mapping_keysyms (mapping.get())[(keycode - setup->min_keycode) * mapping->keysyms_per_keycode + column];
    }

    // The keycode that carries `keysym` in the given column of the server's keyboard mapping.
    xcb_keycode_t keycodeFor (std::uint32_t keysym, int column = 0)
    {
        // The mapping is fetched on each call, so a layout changed in between is seen. The search
        // goes upwards and the lowest matching keycode wins; 0 means no match, as X has no keycode
        // 0.
        const auto* setup = xcb_get_setup (connection);
        const auto count = (std::uint8_t) (setup->max_keycode - setup->min_keycode + 1);
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype (&std::free)> mapping (
            xcb_get_keyboard_mapping_reply (connection, xcb_get_keyboard_mapping (connection, setup->min_keycode, count), nullptr),
            &std::free);
        const auto* syms = xcb_get_keyboard_mapping_keysyms (mapping.get());
        for (int i = 0; i < count; ++i)
            if (syms[i * mapping->keysyms_per_keycode + column] == keysym)
                return (xcb_keycode_t) (setup->min_keycode + i);
        return 0;
    }

    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
};

// The editor's place in the host's window: a JUCE component whose native window is a child of it.
struct EmbeddedEditor
{
    explicit EmbeddedEditor (xcb_window_t parent)
    {
        component.setBounds (0, 0, 200, 150);
        // The parent's X window id is passed as a native handle, which makes JUCE create the
        // component's window inside it instead of on the root window.
        component.addToDesktop (0, reinterpret_cast<void*> ((std::uintptr_t) parent));
        component.setVisible (true);
    }

    // The tests declare the editor after its HostWindow, so this runs first and the child window
    // goes before its parent does.
    ~EmbeddedEditor() { component.removeFromDesktop(); }

    juce::Component component;
};

class KeyEventForwarderX11 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing server shows its
        // own error text and not a row of failed key checks.
        ASSERT_TRUE (ql3::test::xServer().isRunning()) << ql3::test::xServer().error();
    }
};

// twm, with the one core font every X installation has.
class WindowManager
{
public:
    WindowManager()
    {
        auto rc = folder.getChildFile ("twmrc");
        rc.replaceWithText ("TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                            "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n", false, false, "\n");

        // Kept in a named variable because argv stores a pointer into its text, which must last
        // until the spawn call.
        const auto rcPath = rc.getFullPathName();
        const char* argv[] = { "twm", "-f", rcPath.toRawUTF8(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Output and error streams go to /dev/null so that twm's messages stay out of the test
        // output.
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        // The spawn call returns an error number instead of setting errno. Passing environ hands
        // twm the same DISPLAY that HostWindow connects to.
        if (::posix_spawnp (&pid, "twm", &actions, nullptr, const_cast<char**> (argv), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~WindowManager()
    {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid > 0)
        {
            // twm notices a signal only as its event loop next wakes, which may be never: it gets
            // two seconds, then is killed.
            ::kill (pid, SIGTERM);
            bool reaped = false;
            for (int i = 0; i < 200 && ! reaped; ++i)
            {
                // With WNOHANG the result is 0 while twm still runs, and its pid or -1 once there
                // is nothing left to wait for. 200 rounds of 10 ms make the two seconds.
                reaped = ::waitpid (pid, nullptr, WNOHANG) != 0;
                if (! reaped)
                    ::usleep (10000);
            }
            if (! reaped)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }
        folder.deleteRecursively();
    }

    juce::File folder = ql3::test::makeTemporaryFolder ("ql3-twm");
    pid_t pid = -1;
};
} // namespace

// Sends one key per case and takes exactly one event back before the next, so a failure belongs to
// the case named in the trace.
TEST_F (KeyEventForwarderX11, KeyDownReachesTheHostWindowAsAnX11KeyPress)
{
    HostWindow host;
    ASSERT_TRUE (host.isValid());
    EmbeddedEditor editor (host.window);
    // Gives JUCE time to handle the messages that follow from opening the editor's window before
    // the first key is sent.
    ql3::test::pumpMessagesFor (50);

    struct Case
    {
        const char* name;
        juce::var event;
        std::uint32_t keysym;
        // The column to search when column 0 has no such keysym.
        int column;
        std::uint16_t state;
    };

    // Keysyms are those of the unshifted key: "shifted letter" looks for 'a', and Shift shows only
    // in the state. The capitals in "KeyDown" show that case doesn't matter in the type. The
    // numpad digit lies in column 1 and expects mod2Mask although its event names no modifier, and
    // "Lang9" has to be found through its character 'q'.
    const Case cases[] {
        { "letter", keyEvent ("keydown", "KeyA", "a"), 'a', 0, 0 },
        { "shifted letter", keyEvent ("keydown", "KeyA", "A", { "shiftKey" }), 'a', 0, shiftMask },
        { "digit row", keyEvent ("keydown", "Digit1", "1"), '1', 0, 0 },
        { "control", keyEvent ("KeyDown", "KeyS", "s", { "ctrlKey" }), 's', 0, controlMask },
        { "alt and meta", keyEvent ("keydown", "KeyZ", "z", { "altKey", "metaKey" }), 'z', 0, (std::uint16_t) (mod1Mask | mod4Mask) },
        { "space", keyEvent ("keydown", "Space", " "), ' ', 0, 0 },
        { "enter", keyEvent ("keydown", "Enter", "Enter"), 0xff0d, 0, 0 },
        { "escape", keyEvent ("keydown", "Escape", "Escape"), 0xff1b, 0, 0 },
        { "arrow", keyEvent ("keydown", "ArrowLeft", "ArrowLeft"), 0xff51, 0, 0 },
        { "function key", keyEvent ("keydown", "F5", "F5"), 0xffc2, 0, 0 },
        { "numpad digit", keyEvent ("keydown", "Numpad5", "5"), 0xffb5, 1, mod2Mask },
        { "numpad operator", keyEvent ("keydown", "NumpadAdd", "+"), 0xffab, 0, 0 },
        { "code unknown to X, character known", keyEvent ("keydown", "Lang9", "q"), 'q', 0, 0 },
        { "home", keyEvent ("keydown", "Home", "Home"), 0xff50, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto expectedKeycode = host.keycodeFor (c.keysym, 0);
        if (expectedKeycode == 0)
            expectedKeycode = host.keycodeFor (c.keysym, c.column);
        ASSERT_NE (expectedKeycode, 0) << "the server's keymap lacks the keysym";

        EXPECT_TRUE (KeyEventForwarder::dispatchKeyEventUsingCocoa (c.event, &editor.component));
        const auto received = host.keys (2000, 1);
        ASSERT_EQ (received.size(), 1u);
        EXPECT_EQ (received[0].type, XCB_KEY_PRESS);
        EXPECT_TRUE (received[0].sent);
        // The event must name the host's window, not the editor's child window it was dispatched
        // from.
        EXPECT_EQ (received[0].window, host.window);
        EXPECT_EQ (received[0].keycode, expectedKeycode);
        EXPECT_EQ (received[0].state, c.state);
    }

    // Only key presses: nothing else followed them.
    EXPECT_TRUE (host.keys (150).empty());
}

// The page names the physical key (its DOM code); the host's layout turns that key into the
// character the user pressed: a German Ctrl+Z (the key at KeyY) stays Ctrl+Z, a French "a" (at
// KeyQ) stays "a".
TEST_F (KeyEventForwarderX11, ThePhysicalKeyGivesTheCharacterOfTheHostsLayout)
{
    HostWindow host;
    ASSERT_TRUE (host.isValid());
    EmbeddedEditor editor (host.window);
    ql3::test::pumpMessagesFor (50);

    struct Case
    {
        const char* layout;
        const char* code;
        const char* key;
        // For Latin-1 characters the keysym equals the code point, so "\xc3\xbc" (U+00FC) is
        // expected as 0xfc.
        std::uint32_t expected;
    };
    // KeyY appears under two layouts: the same physical key must come back as 'y' under "us" and
    // as 'z' under "de". A lookup by character alone would pass these rows too, as the layout and
    // the character agree in each.
    const Case cases[] {
        { "us", "KeyY", "y", 'y' }, { "de", "KeyY", "z", 'z' }, { "de", "KeyZ", "y", 'y' },
        { "us", "KeyQ", "q", 'q' }, { "fr", "KeyQ", "a", 'a' }, { "fr", "KeyA", "q", 'q' },
        { "fr", "Semicolon", "m", 'm' }, { "de", "BracketLeft", "\xc3\xbc", 0xfc },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.layout) + " " + c.code);
        // setxkbmap changes the layout of the whole server, for the forwarder's connection as well
        // as for the host's. The wait after it leaves JUCE time to handle the change.
        ASSERT_EQ (std::system ((juce::String ("setxkbmap ") + c.layout).toRawUTF8()), 0) << "setxkbmap " << c.layout;
        ql3::test::pumpMessagesFor (30);
        EXPECT_TRUE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", c.code, juce::String::fromUTF8 (c.key), { "ctrlKey" }),
                                                                    &editor.component));
        const auto received = host.keys (2000, 1);
        ASSERT_EQ (received.size(), 1u);
        // The keycode is translated back through the layout now in force, as a host would do it,
        // so no keycode is written into the test.
        EXPECT_EQ (host.keysymAt (received[0].keycode), c.expected);
        EXPECT_EQ (received[0].state, controlMask);
    }
    // The server is shared with the other tests, so the layout is put back.
    EXPECT_EQ (std::system ("setxkbmap us"), 0);
}

TEST_F (KeyEventForwarderX11, KeyUpIsMadeButNotSentAndBadEventsSendNothing)
{
    HostWindow host;
    ASSERT_TRUE (host.isValid());
    EmbeddedEditor editor (host.window);
    ql3::test::pumpMessagesFor (50);

    // A key-up counts as handled and returns true, yet it must not reach the host. The single
    // check at the end covers all the calls of this test, as a key sent by any of them would be
    // waiting there.
    EXPECT_TRUE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keyup", "KeyA", "a"), &editor.component));
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keypress", "KeyA", "a"), &editor.component));
    // A var that holds a string and not an object.
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (juce::var ("keydown"), &editor.component));
    // Neither the code nor the character has a key on this keyboard.
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "Lang9", juce::String::fromUTF8 ("\xe2\x82\xac")), &editor.component));
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "", ""), &editor.component));

    EXPECT_TRUE (host.keys (200).empty());
}

TEST_F (KeyEventForwarderX11, RefusedOffTheMessageThread)
{
    HostWindow host;
    ASSERT_TRUE (host.isValid());
    EmbeddedEditor editor (host.window);

    // Starts at -1, so a 0 afterwards shows that the call ran and answered false.
    std::atomic<int> result { -1 };
    std::thread other ([&] { result = KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "KeyA", "a"), &editor.component) ? 1 : 0; });
    // The message thread is blocked here, so the forwarder has to refuse at once; waiting for the
    // message thread would hang the test.
    other.join();
    EXPECT_EQ (result.load(), 0);
    EXPECT_TRUE (host.keys (150).empty());
}

TEST_F (KeyEventForwarderX11, UnderAWindowManagerTheClientWindowGetsTheKeyNotTheFrame)
{
    WindowManager wm;
    // A valid pid shows only that the process was started. Whether twm manages windows yet is
    // found out below, by waiting up to ten seconds for the host's parent to change.
    ASSERT_GT (wm.pid, 0);

    // The manager frames the window, whether it was mapped before the manager started or after.
    auto host = std::make_unique<HostWindow> (true);
    ASSERT_TRUE (host->isValid());
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return host->parent() != host->screen->root; }, 10000));

    const auto frame = host->parent();
    ASSERT_NE (frame, host->screen->root);

    // The chain of windows is now editor, client window, frame, root. The forwarder has to stop at
    // the client window, not at the last window below the root.
    EmbeddedEditor editor (host->window);
    ql3::test::pumpMessagesFor (50);

    EXPECT_TRUE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "KeyK", "k", { "ctrlKey" }), &editor.component));
    const auto received = host->keys (2000, 1);
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].window, host->window);
    EXPECT_EQ (received[0].keycode, host->keycodeFor ('k'));
    EXPECT_EQ (received[0].state, controlMask);
}

TEST_F (KeyEventForwarderX11, ATopLevelEditorWithoutWindowManagerGetsItsOwnKeys)
{
    // Without a window manager and without a host window above it, the editor's own window is the
    // top-level one: the key goes there (to its creator, JUCE), and nothing fails.
    juce::Component topLevel;
    topLevel.setBounds (10, 10, 100, 100);
    // No parent handle is given, so JUCE makes a window of its own on the desktop. No HostWindow
    // records keys in this test; the return value is the whole check.
    topLevel.addToDesktop (0);
    topLevel.setVisible (true);
    ql3::test::pumpMessagesFor (50);

    EXPECT_TRUE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "KeyA", "a"), &topLevel));
    topLevel.removeFromDesktop();
}
