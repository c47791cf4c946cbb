// X11 part of the key event forwarder. The page's key press becomes a KeyPress event that is sent
// (XSendEvent) to the host's window that holds the editor: the nearest ancestor of the editor's
// window that carries WM_STATE (the client window the window manager manages), or, without a
// window manager, the ancestor just below the root. It is never put into the focused window:
// that is the web view, which would hand the key straight back to the page.
//
// The forwarder talks to the X server over a connection of its own through XCB, whose errors
// come back per request: nothing here reaches the process-wide Xlib error handlers of the host.

#include "KeyEventForwarder.h"
#include "AsciiText.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace Quillotron
{
namespace
{
template <typename T>
struct FreeDeleter
{
    void operator() (T* p) const noexcept { std::free (p); }
};

template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The display that JUCE itself opens: $DISPLAY, ":0" when unset.
juce::String displayName()
{
    const auto* name = std::getenv ("DISPLAY");
    return name != nullptr && *name != 0 ? juce::String (name) : juce::String (":0");
}

class X11Connection
{
public:
    ~X11Connection() { disconnect(); }

    // The connection to the current display, made or remade on demand; nullptr when none.
    xcb_connection_t* get()
    {
        const auto wanted = displayName();

        if (connection != nullptr && (xcb_connection_has_error (connection) != 0 || wanted != connectedTo))
            disconnect();

        if (connection == nullptr)
        {
            connection = xcb_connect (wanted.toRawUTF8(), nullptr);
            connectedTo = wanted;
            wmStateAtom = XCB_ATOM_NONE;

            if (xcb_connection_has_error (connection) != 0)
            {
                disconnect();
                return nullptr;
            }
        }
        return connection;
    }

    xcb_atom_t wmState()
    {
        if (wmStateAtom == XCB_ATOM_NONE && connection != nullptr)
        {
            static constexpr char name[] = "WM_STATE";
            Reply<xcb_intern_atom_reply_t> reply (xcb_intern_atom_reply (
                connection, xcb_intern_atom (connection, 0, (uint16_t) (sizeof (name) - 1), name), nullptr));
            if (reply != nullptr)
                wmStateAtom = reply->atom;
        }
        return wmStateAtom;
    }

private:
    void disconnect()
    {
        if (connection != nullptr)
            xcb_disconnect (connection);
        connection = nullptr;
    }

    xcb_connection_t* connection = nullptr;
    juce::String connectedTo;
    xcb_atom_t wmStateAtom = XCB_ATOM_NONE;
};

X11Connection& x11()
{
    static X11Connection connection;
    return connection;
}

bool hasProperty (xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    Reply<xcb_get_property_reply_t> reply (xcb_get_property_reply (
        c, xcb_get_property (c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return reply != nullptr && reply->type != XCB_ATOM_NONE;
}

struct Target
{
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_window_t root = XCB_WINDOW_NONE;
};

Target findHostWindow (xcb_connection_t* c, xcb_window_t start)
{
    const auto wmState = x11().wmState();
    auto window = start;

    for (int depth = 0; depth < 64 && window != XCB_WINDOW_NONE; ++depth)
    {
        Reply<xcb_query_tree_reply_t> tree (xcb_query_tree_reply (c, xcb_query_tree (c, window), nullptr));
        if (tree == nullptr)
            return {};   // the window has gone

        if ((wmState != XCB_ATOM_NONE && hasProperty (c, window, wmState))
            || tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
            return { window, tree->root };

        window = tree->parent;
    }
    return {};
}

// X keysyms of the standard DOM codes, unshifted.
std::uint32_t keysymForDomCode (const juce::String& code)
{
    static const auto table = []
    {
        std::unordered_map<juce::String, std::uint32_t, KeyTableHash> t {
            { "Escape", 0xff1b },      { "Backspace", 0xff08 },    { "Tab", 0xff09 },          { "Enter", 0xff0d },
            { "Space", 0x0020 },       { "Delete", 0xffff },       { "Insert", 0xff63 },       { "Home", 0xff50 },
            { "End", 0xff57 },         { "PageUp", 0xff55 },       { "PageDown", 0xff56 },     { "ArrowLeft", 0xff51 },
            { "ArrowUp", 0xff52 },     { "ArrowRight", 0xff53 },   { "ArrowDown", 0xff54 },    { "Minus", 0x002d },
            { "Equal", 0x003d },       { "BracketLeft", 0x005b },  { "BracketRight", 0x005d }, { "Backslash", 0x005c },
            { "Semicolon", 0x003b },   { "Quote", 0x0027 },        { "Comma", 0x002c },        { "Period", 0x002e },
            { "Slash", 0x002f },       { "Backquote", 0x0060 },    { "IntlBackslash", 0x003c },
            { "NumpadDecimal", 0xffae }, { "NumpadDivide", 0xffaf }, { "NumpadMultiply", 0xffaa },
            { "NumpadSubtract", 0xffad }, { "NumpadAdd", 0xffab },  { "NumpadEnter", 0xff8d },  { "NumpadEqual", 0xffbd },
            { "NumpadComma", 0xffac }, { "NumLock", 0xff7f },      { "CapsLock", 0xffe5 },     { "ScrollLock", 0xff14 },
            { "Pause", 0xff13 },       { "PrintScreen", 0xff61 },  { "ContextMenu", 0xff67 },
            { "ShiftLeft", 0xffe1 },   { "ShiftRight", 0xffe2 },   { "ControlLeft", 0xffe3 },  { "ControlRight", 0xffe4 },
            { "AltLeft", 0xffe9 },     { "AltRight", 0xffea },     { "MetaLeft", 0xffeb },     { "MetaRight", 0xffec },
        };

        for (char c = 'A'; c <= 'Z'; ++c)
            t[juce::String ("Key") + c] = (std::uint32_t) (c - 'A' + 'a');
        for (int d = 0; d <= 9; ++d)
        {
            t["Digit" + juce::String (d)] = (std::uint32_t) ('0' + d);
            t["Numpad" + juce::String (d)] = (std::uint32_t) (0xffb0 + d);
        }
        for (int f = 1; f <= 24; ++f)
            t["F" + juce::String (f)] = (std::uint32_t) (0xffbe + f - 1);
        return t;
    }();

    if (auto it = table.find (code); it != table.end())
        return it->second;
    return 0;
}

// Linux input event codes (evdev) of the standard DOM codes: the physical key, whatever the layout.
std::uint32_t evdevCodeForDomCode (const juce::String& code)
{
    static const auto table = []
    {
        std::unordered_map<juce::String, std::uint32_t, KeyTableHash> t {
            { "Escape", 1 }, { "Minus", 12 }, { "Equal", 13 }, { "Backspace", 14 }, { "Tab", 15 },
            { "BracketLeft", 26 }, { "BracketRight", 27 }, { "Enter", 28 }, { "ControlLeft", 29 },
            { "Semicolon", 39 }, { "Quote", 40 }, { "Backquote", 41 }, { "ShiftLeft", 42 }, { "Backslash", 43 },
            { "Comma", 51 }, { "Period", 52 }, { "Slash", 53 }, { "ShiftRight", 54 }, { "NumpadMultiply", 55 },
            { "AltLeft", 56 }, { "Space", 57 }, { "CapsLock", 58 }, { "NumLock", 69 }, { "ScrollLock", 70 },
            { "Numpad7", 71 }, { "Numpad8", 72 }, { "Numpad9", 73 }, { "NumpadSubtract", 74 }, { "Numpad4", 75 },
            { "Numpad5", 76 }, { "Numpad6", 77 }, { "NumpadAdd", 78 }, { "Numpad1", 79 }, { "Numpad2", 80 },
            { "Numpad3", 81 }, { "Numpad0", 82 }, { "NumpadDecimal", 83 }, { "IntlBackslash", 86 }, { "F11", 87 },
            { "F12", 88 }, { "IntlRo", 89 }, { "NumpadEnter", 96 }, { "ControlRight", 97 }, { "NumpadDivide", 98 },
            { "PrintScreen", 99 }, { "AltRight", 100 }, { "Home", 102 }, { "ArrowUp", 103 }, { "PageUp", 104 },
            { "ArrowLeft", 105 }, { "ArrowRight", 106 }, { "End", 107 }, { "ArrowDown", 108 }, { "PageDown", 109 },
            { "Insert", 110 }, { "Delete", 111 }, { "NumpadEqual", 117 }, { "Pause", 119 }, { "NumpadComma", 121 },
            { "IntlYen", 124 }, { "MetaLeft", 125 }, { "MetaRight", 126 }, { "ContextMenu", 127 },
        };
        const char* rows[] { "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM" };
        const std::uint32_t rowStarts[] { 16, 30, 44 };
        for (int row = 0; row < 3; ++row)
            for (int i = 0; rows[row][i] != 0; ++i)
                t[juce::String ("Key") + rows[row][i]] = rowStarts[row] + (std::uint32_t) i;
        for (int d = 1; d <= 9; ++d)
            t["Digit" + juce::String (d)] = (std::uint32_t) (1 + d);
        t["Digit0"] = 11;
        for (int f = 1; f <= 10; ++f)
            t["F" + juce::String (f)] = (std::uint32_t) (58 + f);
        for (int f = 13; f <= 24; ++f)
            t["F" + juce::String (f)] = (std::uint32_t) (170 + f);
        return t;
    }();

    if (auto it = table.find (code); it != table.end())
        return it->second;
    return 0;
}

// The keysym of one character: Latin-1 keysyms are the code points, the rest Unicode keysyms.
std::uint32_t keysymForCharacter (const juce::String& characters)
{
    if (characters.length() != 1)
        return 0;

    const auto c = (std::uint32_t) characters[0];
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
        return c;
    if (c > 0xff && c < 0xf700)   // AppKit function-key characters have no keysym of their own
        return 0x01000000 | c;
    return 0;
}

struct KeyLookup
{
    xcb_keycode_t keycode = 0;
    bool secondColumn = false;   // the keysym needs Shift (or Num Lock on the keypad)
};

KeyLookup keycodeForKeysym (xcb_connection_t* c, std::uint32_t keysym)
{
    const auto* setup = xcb_get_setup (c);
    const auto first = setup->min_keycode;
    const auto count = (uint8_t) (setup->max_keycode - setup->min_keycode + 1);

    Reply<xcb_get_keyboard_mapping_reply_t> mapping (xcb_get_keyboard_mapping_reply (
        c, xcb_get_keyboard_mapping (c, first, count), nullptr));
    if (mapping == nullptr || mapping->keysyms_per_keycode == 0)
        return {};

    const auto* keysyms = xcb_get_keyboard_mapping_keysyms (mapping.get());
    const int perKeycode = mapping->keysyms_per_keycode;
    const int columns = juce::jmin (perKeycode, 2);

    for (int column = 0; column < columns; ++column)
        for (int i = 0; i < count; ++i)
            if (keysyms[i * perKeycode + column] == keysym)
                return { (xcb_keycode_t) (first + i), column == 1 };

    return {};
}

// Whether the server numbers its keys as evdev does (keycode = evdev code + 8): keys that no
// layout moves (Escape, Backspace, Space) are where evdev has them.
bool hasEvdevKeycodes (xcb_connection_t* c)
{
    const auto* setup = xcb_get_setup (c);
    const auto first = setup->min_keycode;
    const auto count = (uint8_t) (setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> mapping (xcb_get_keyboard_mapping_reply (
        c, xcb_get_keyboard_mapping (c, first, count), nullptr));
    if (mapping == nullptr || mapping->keysyms_per_keycode == 0)
        return false;
    const auto* keysyms = xcb_get_keyboard_mapping_keysyms (mapping.get());
    const auto keysymAt = [&] (int keycode) -> std::uint32_t {
        return keycode >= first && keycode < first + count ? keysyms[(keycode - first) * mapping->keysyms_per_keycode] : 0;
    };
    return keysymAt (1 + 8) == 0xff1b && keysymAt (14 + 8) == 0xff08 && keysymAt (57 + 8) == 0x0020;
}

bool isKeypadKeysym (std::uint32_t keysym) { return keysym >= 0xff80 && keysym <= 0xffbd; }

std::uint16_t x11State (const KeyEventForwarder::NativeKeyEvent& e, std::uint32_t keysym, bool secondColumn)
{
    std::uint16_t state = 0;
    if ((e.modifierFlags & KeyEventForwarder::shiftFlag) != 0)   state |= XCB_MOD_MASK_SHIFT;
    if ((e.modifierFlags & KeyEventForwarder::controlFlag) != 0) state |= XCB_MOD_MASK_CONTROL;
    if ((e.modifierFlags & KeyEventForwarder::optionFlag) != 0)  state |= XCB_MOD_MASK_1;
    if ((e.modifierFlags & KeyEventForwarder::commandFlag) != 0) state |= XCB_MOD_MASK_4;

    if (isKeypadKeysym (keysym))
    {
        // A keypad key that produced a digit or a decimal sign was pressed with Num Lock on.
        const juce::juce_wchar c = e.characters.length() == 1 ? e.characters[0] : 0;
        if (ascii::isDigit (c) || c == '.' || c == ',')
            state |= XCB_MOD_MASK_2;
    }
    else if (secondColumn)
    {
        state |= XCB_MOD_MASK_SHIFT;
    }
    return state;
}
} // namespace

std::uintptr_t KeyEventForwarder::findTargetWindow (juce::Component& component)
{
    auto* peer = component.getPeer();
    if (peer == nullptr)
        return 0;

    const auto start = (xcb_window_t) reinterpret_cast<std::uintptr_t> (peer->getNativeHandle());
    auto* c = x11().get();
    if (start == XCB_WINDOW_NONE || c == nullptr)
        return 0;

    return findHostWindow (c, start).window;
}

bool KeyEventForwarder::postKeyDown (std::uintptr_t window, const NativeKeyEvent& keyEvent)
{
    auto* c = x11().get();
    if (c == nullptr)
        return false;

    const auto target = findHostWindow (c, (xcb_window_t) window);   // also checks that it still exists
    if (target.window != (xcb_window_t) window)
        return false;

    // The page's DOM code names a physical key: pressing that key on the host's own layout
    // gives the character the user pressed. Only where the server's key numbers are unknown
    // does the key come from its US character.
    auto keysym = keysymForDomCode (keyEvent.code);
    KeyLookup key;
    if (const auto evdev = evdevCodeForDomCode (keyEvent.code); evdev != 0 && hasEvdevKeycodes (c))
        key.keycode = (xcb_keycode_t) (evdev + 8);
    else if (keysym != 0)
        key = keycodeForKeysym (c, keysym);

    if (key.keycode == 0)
    {
        keysym = keysymForCharacter (keyEvent.characters);
        if (keysym != 0)
            key = keycodeForKeysym (c, keysym);
    }

    if (key.keycode == 0)
        return false;

    xcb_key_press_event_t event {};
    event.response_type = XCB_KEY_PRESS;
    event.detail = key.keycode;
    event.time = XCB_CURRENT_TIME;
    event.root = target.root;
    event.event = target.window;
    event.child = XCB_WINDOW_NONE;
    event.state = x11State (keyEvent, keysym, key.secondColumn);
    event.same_screen = 1;

    // No event mask: the event goes to the client that made the window, the host.
    const auto cookie = xcb_send_event_checked (c, 0, target.window, XCB_EVENT_MASK_NO_EVENT,
                                                reinterpret_cast<const char*> (&event));
    std::unique_ptr<xcb_generic_error_t, FreeDeleter<xcb_generic_error_t>> error (xcb_request_check (c, cookie));
    return error == nullptr;
}
} // namespace Quillotron
