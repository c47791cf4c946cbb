/*
 * Translates a keyboard event from the page into a description of a Mac key press and passes
 * key-downs to the platform code for the window that holds the component.
 * dispatchKeyEventUsingCocoa checks component, thread and window, then has makeNativeKeyEvent
 * build the description that postKeyDown delivers. The description draws on two properties: "code"
 * names the physical key and gives the key code and the unmodified character, while "key" gives
 * the typed character. Where one of the two characters is missing, the other stands in for it. The
 * lookup tables are constant and built on first use.
 */
#include "KeyEventForwarder.h"
#include "AsciiText.h"

#include <unordered_map>

namespace Quillotron
{
namespace
{
template <typename Value>
using CodeTable = std::unordered_map<juce::String, Value, KeyTableHash>;

std::optional<juce::juce_wchar> baseCharacterForDomCode (const juce::String& code)
{
    // These are the unshifted characters of a US layout, plus control characters for keys such as
    // Tab. Enter and NumpadEnter differ (0x0d and 0x03), so the character alone tells them apart.
    // Arrows and function keys have no entry; makeNativeKeyEvent fills in their character from
    // "key".
    static const CodeTable<juce::juce_wchar> table {
        { "Minus", 0x2d },        { "Equal", 0x3d },          { "BracketLeft", 0x5b },
        { "BracketRight", 0x5d }, { "Backslash", 0x5c },      { "Semicolon", 0x3b },
        { "Quote", 0x27 },        { "Comma", 0x2c },          { "Period", 0x2e },
        { "Slash", 0x2f },        { "Backquote", 0x60 },      { "IntlBackslash", 0x5c },
        { "Space", 0x20 },        { "Tab", 0x09 },            { "Backspace", 0x08 },
        { "Delete", 0x7f },       { "Escape", 0x1b },         { "NumpadDivide", 0x2f },
        { "NumpadMultiply", 0x2a }, { "NumpadSubtract", 0x2d }, { "NumpadAdd", 0x2b },
        { "NumpadDecimal", 0x2e }, { "NumpadEqual", 0x3d },   { "NumpadComma", 0x2c },
        { "NumpadEnter", 0x03 },  { "Enter", 0x0d },
    };

    if (auto it = table.find (code); it != table.end())
        return it->second;
    return std::nullopt;
}

// The leading decimal number of `text` after optional white space and sign, as strtol reads it;
// 0 when there is none. Saturates far outside any function-key number.
long long leadingInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (ascii::isSpace (*p))
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = (p.getAndAdvance() == '-');

    long long value = 0;
    // Capping at each step keeps the next multiplication within long long, however many digits
    // follow.
    for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
        value = juce::jmin (value * 10 + (c - '0'), 1'000'000'000LL);

    return negative ? -value : value;
}

std::optional<juce::juce_wchar> characterForNamedKey (const juce::String& key)
{
    // The values from 0xf700 up are AppKit's function-key characters, which lie in Unicode's
    // private use area. Names must match exactly, including case.
    static const std::pair<const char*, juce::juce_wchar> named[] {
        { "Enter", 0x0d },      { "Return", 0x0d },     { "NumpadEnter", 0x03 }, { "Tab", 0x09 },
        { "Backspace", 0x08 },  { "Delete", 0x7f },     { "Escape", 0x1b },      { "Space", 0x20 },
        { "ArrowUp", 0xf700 },  { "ArrowDown", 0xf701 }, { "ArrowLeft", 0xf702 }, { "ArrowRight", 0xf703 },
        { "Home", 0xf729 },     { "End", 0xf72b },      { "PageUp", 0xf72c },    { "PageDown", 0xf72d },
        { "Insert", 0xf727 },
    };

    for (auto& [name, character] : named)
        if (key == name)
            return character;

    if (key.startsWithChar ('F'))
    {
        // F1 gives 0xf704, F12 gives 0xf70f and F35 gives 0xf726, the last value before Insert's
        // 0xf727. A name such as "Fn" has no number, reads as 0 and is turned down by the range
        // test.
        const auto n = leadingInteger (key.substring (1));
        if (n >= 1 && n <= 35)
            return (juce::juce_wchar) (0xf703 + n);
    }
    return std::nullopt;
}

bool isDecimalDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

juce::String charactersIgnoringModifiersForCode (const juce::String& code)
{
    // The length tests here and below limit each prefix to one trailing character: "KeyA" gives
    // "a", "Digit7" gives "7" and "Numpad5" gives "5". Longer keypad names such as "NumpadAdd" are
    // answered by the table instead. A code that matches nothing, such as "ArrowUp", gives an
    // empty string, which the caller handles.
    if (code.startsWith ("Key") && code.length() == 4)
        return juce::String::charToString (ascii::toLower (code[3]));

    if (code.startsWith ("Digit") && code.length() == 6 && isDecimalDigit (code[5]))
        return juce::String::charToString (code[5]);

    if (auto c = baseCharacterForDomCode (code))
        return juce::String::charToString (*c);

    if (code.startsWith ("Numpad") && code.length() == 7 && isDecimalDigit (code[6]))
        return juce::String::charToString (code[6]);

    return {};
}
} // namespace

std::uint16_t KeyEventForwarder::domCodeToMacKey (const juce::String& code)
{
    // The numbers stand for key positions, not characters, so they do not depend on the keyboard
    // layout. KeyA really is 0, the same value that is returned for a code without an entry, so a
    // result of 0 does not by itself mean an unknown key.
    static const CodeTable<std::uint16_t> table {
        { "Escape", 53 },        { "Backspace", 51 },      { "Tab", 48 },            { "Enter", 36 },
        { "NumpadEnter", 76 },   { "Space", 49 },          { "Delete", 117 },        { "ArrowLeft", 123 },
        { "ArrowRight", 124 },   { "ArrowDown", 125 },     { "ArrowUp", 126 },       { "Home", 115 },
        { "End", 119 },          { "PageUp", 116 },        { "PageDown", 121 },      { "F1", 122 },
        { "F2", 120 },           { "F3", 99 },             { "F4", 118 },            { "F5", 96 },
        { "F6", 97 },            { "F7", 98 },             { "F8", 100 },            { "F9", 101 },
        { "F10", 109 },          { "F11", 103 },           { "F12", 111 },           { "Minus", 27 },
        { "Equal", 24 },         { "BracketLeft", 33 },    { "BracketRight", 30 },   { "Backslash", 42 },
        { "Semicolon", 41 },     { "Quote", 39 },          { "Comma", 43 },          { "Period", 47 },
        { "Slash", 44 },         { "Backquote", 50 },
        { "Numpad0", 82 },       { "Numpad1", 83 },        { "Numpad2", 84 },        { "Numpad3", 85 },
        { "Numpad4", 86 },       { "Numpad5", 87 },        { "Numpad6", 88 },        { "Numpad7", 89 },
        { "Numpad8", 91 },       { "Numpad9", 92 },        { "NumpadDecimal", 65 },  { "NumpadDivide", 75 },
        { "NumpadMultiply", 67 }, { "NumpadSubtract", 78 }, { "NumpadAdd", 69 },     { "ShiftLeft", 56 },
        { "ShiftRight", 60 },    { "ControlLeft", 59 },    { "ControlRight", 62 },   { "AltLeft", 58 },
        { "AltRight", 61 },      { "MetaLeft", 55 },       { "MetaRight", 54 },      { "KeyA", 0 },
        { "KeyS", 1 },           { "KeyD", 2 },            { "KeyF", 3 },            { "KeyH", 4 },
        { "KeyG", 5 },           { "KeyZ", 6 },            { "KeyX", 7 },            { "KeyC", 8 },
        { "KeyV", 9 },           { "KeyB", 11 },           { "KeyQ", 12 },           { "KeyW", 13 },
        { "KeyE", 14 },          { "KeyR", 15 },
        { "KeyY", 16 },          { "KeyT", 17 },           { "Key1", 18 },           { "Key2", 19 },
        { "Key3", 20 },          { "Key4", 21 },           { "Key6", 22 },           { "Key5", 23 },
        { "KeyEqualUS", 24 },    { "Key9", 25 },           { "Key7", 26 },           { "KeyMinusUS", 27 },
        { "Key8", 28 },          { "Key0", 29 },           { "KeyRightBracketUS", 30 }, { "KeyO", 31 },
        { "KeyU", 32 },          { "KeyLeftBracketUS", 33 }, { "KeyI", 34 },         { "KeyP", 35 },
        { "KeyReturnUS", 36 },   { "KeyL", 37 },           { "KeyJ", 38 },           { "KeyQuoteUS", 39 },
        { "KeyK", 40 },          { "KeySemicolonUS", 41 }, { "KeyBackslashUS", 42 }, { "KeyCommaUS", 43 },
        { "KeySlashUS", 44 },    { "KeyN", 45 },           { "KeyM", 46 },           { "KeyPeriodUS", 47 },
        { "KeyTabUS", 48 },      { "KeySpaceUS", 49 },     { "KeyBackquoteUS", 50 }, { "KeyDeleteUS", 51 },
        { "KeyEnterUS", 52 },    { "KeyEscapeUS", 53 },
    };

    if (auto it = table.find (code); it != table.end())
        return it->second;
    return 0;
}

std::optional<KeyEventForwarder::NativeKeyEvent> KeyEventForwarder::makeNativeKeyEvent (const juce::var& event)
{
    // A missing "type" reads as an empty string and ends in the early return below, as does any
    // type other than the two tested.
    const auto type = event.getProperty ("type", {}).toString();
    const bool isKeyDown = ascii::equalsIgnoreCase (type, "keydown");
    const bool isKeyUp = ascii::equalsIgnoreCase (type, "keyup");

    if (! isKeyDown && ! isKeyUp)
        return std::nullopt;

    NativeKeyEvent result;
    result.isKeyDown = isKeyDown;
    result.code = event.getProperty ("code", {}).toString();
    result.keyCode = domCodeToMacKey (result.code);

    const bool shift = event.getProperty ("shiftKey", false);
    if (shift)                                           result.modifierFlags |= shiftFlag;
    if ((bool) event.getProperty ("ctrlKey", false))     result.modifierFlags |= controlFlag;
    if ((bool) event.getProperty ("altKey", false))      result.modifierFlags |= optionFlag;
    if ((bool) event.getProperty ("metaKey", false))     result.modifierFlags |= commandFlag;
    // The keypad flag comes from the code's prefix, as no property read here carries it. Shift
    // with "Numpad7" gives 0x20000 | 0x200000 = 0x220000.
    if (result.code.startsWith ("Numpad"))               result.modifierFlags |= numericPadFlag;
    result.isRepeat = event.getProperty ("repeat", false);

    const auto key = event.getProperty ("key", {}).toString();
    // A "key" of one character is the typed text itself, with the user's layout and Shift already
    // applied. Longer values are key names; one without an entry, such as "Shift" or
    // "Unidentified", leaves the characters empty for the fallback below.
    if (key.length() == 1)
        result.characters = key;
    else if (key.isNotEmpty())
        if (auto c = characterForNamedKey (key))
            result.characters = juce::String::charToString (*c);

    result.charactersIgnoringModifiers = charactersIgnoringModifiersForCode (result.code);

    // With the code "KeyQ" and the key "Unidentified", this gives "q", or "Q" when Shift is held.
    if (result.characters.isEmpty() && result.charactersIgnoringModifiers.isNotEmpty())
        result.characters = shift ? ascii::toUpper (result.charactersIgnoringModifiers)
                                  : result.charactersIgnoringModifiers;

    // The opposite case: "ArrowUp" has a character by name but none by code, so both fields become
    // 0xf700. For a modifier pressed alone, such as "ShiftLeft", both stay empty and the event is
    // still returned, with its key code and flags. This step must follow the one above, which
    // tests whether the code gave a character.
    if (result.charactersIgnoringModifiers.isEmpty())
        result.charactersIgnoringModifiers = result.characters;

    return result;
}

bool KeyEventForwarder::dispatchKeyEventUsingCocoa (const juce::var& event, juce::Component* component)
{
    if (component == nullptr)
        return false;

    // Asks for an existing manager because creating one here would tie it to the calling thread.
    // Where there is none, the thread test is skipped.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread())
        return false;

    // The window is looked up before the event is built, so a key-up also fails when there is no
    // window to receive it.
    const auto window = findTargetWindow (*component);
    if (window == 0)
        return false;

    const auto keyEvent = makeNativeKeyEvent (event);
    if (! keyEvent)
        return false;

    // A key-up ends here as a success, and postKeyDown sees key-downs only.
    if (! keyEvent->isKeyDown)
        return true;

    return postKeyDown (window, *keyEvent);
}
} // namespace Quillotron
