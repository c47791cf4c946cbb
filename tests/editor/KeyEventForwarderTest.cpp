/*
 * Checks how a key event from the page, an object with type, code, key and modifier flags, is
 * turned into the fields of a native Mac key event. A table of events covers the building, further
 * tests cover input that makes no event, the lookup of key codes and the refusal to dispatch
 * without a window. No key press is really delivered here, so the tests need no window of their
 * own.
 */
#include <gtest/gtest.h>

#include "editor/KeyEventForwarder.h"

using Quillotron::KeyEventForwarder;

namespace
{
juce::var keyEvent (const juce::String& type, const juce::String& code, const juce::String& key,
                    std::initializer_list<const char*> modifiers = {}, bool repeat = false)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("type", type);
    o->setProperty ("code", code);
    o->setProperty ("key", key);
    // Modifiers that are not named stay absent instead of being set to false, so the builder has
    // to read a missing flag as not pressed.
    for (auto* m : modifiers)
        o->setProperty (m, true);
    if (repeat)
        o->setProperty ("repeat", true);
    // The same number in every event, while the expected key codes differ from case to case: the
    // result must come from `code`, not from this field.
    o->setProperty ("keyCode", 65);
    return juce::var (o);
}

// Builds text from code points, for characters that cannot be typed in the source, such as 0xf702
// for the left arrow.
juce::String chars (std::initializer_list<juce::juce_wchar> cs)
{
    juce::String s;
    for (auto c : cs)
        s += juce::String::charToString (c);
    return s;
}

struct BuildCase
{
    const char* name;
    juce::var event;
    bool isKeyDown;
    // 0 is the real code of KeyA and also stands for a key outside the table.
    std::uint16_t keyCode;
    // The sum of one bit per modifier: shift 0x20000, ctrl 0x40000, alt 0x80000, meta 0x100000,
    // and 0x200000 for a numpad key. Meta, ctrl and shift together give 0x160000.
    std::uint32_t flags;
    juce::String characters;
    // Follows the physical key where `code` has a character of its own, so shift with Digit1 gives
    // "!" above but "1" here. For keys without one, such as the arrows, it is the same as
    // `characters`.
    juce::String ignoringModifiers;
};
} // namespace

TEST (KeyEventForwarder, BuildsTheNativeEventByTheRules)
{
    // Function keys count up from 0xf704 for F1, so F5 is 0xf708 and F35, the last, is 0xf726; F0
    // and F36 get no character. The number after the F is read leniently: "F +7x" counts as F7 and
    // gives 0xf70a. A key that is empty or has an unknown name such as "Dead" falls back on the
    // character of `code`, in upper case with shift: KeyB gives "B". Numpad Enter is the odd one,
    // with 0x0d as its character but 0x03 when modifiers are ignored.
    const BuildCase cases[] {
        { "plain letter", keyEvent ("keydown", "KeyA", "a"), true, 0, 0, "a", "a" },
        { "shifted letter", keyEvent ("keydown", "KeyA", "A", { "shiftKey" }), true, 0, 0x20000, "A", "a" },
        { "space, type in capitals", keyEvent ("KEYDOWN", "Space", " "), true, 49, 0, " ", " " },
        { "arrow", keyEvent ("keydown", "ArrowLeft", "ArrowLeft"), true, 123, 0, chars ({ 0xf702 }), chars ({ 0xf702 }) },
        { "numpad digit", keyEvent ("keydown", "Numpad5", "5"), true, 87, 0x200000, "5", "5" },
        { "function key", keyEvent ("keydown", "F5", "F5"), true, 96, 0, chars ({ 0xf708 }), chars ({ 0xf708 }) },
        { "F35", keyEvent ("keydown", "F13", "F35"), true, 0, 0, chars ({ 0xf726 }), chars ({ 0xf726 }) },
        { "F36 has no character", keyEvent ("keydown", "Unknown", "F36"), true, 0, 0, "", "" },
        { "F0 has no character", keyEvent ("keydown", "Unknown", "F0"), true, 0, 0, "", "" },
        { "F with sign and space", keyEvent ("keydown", "Unknown", "F +7x"), true, 0, 0, chars ({ 0xf70a }), chars ({ 0xf70a }) },
        { "key up", keyEvent ("keyup", "KeyZ", "z"), false, 6, 0, "z", "z" },
        { "code outside the key table", keyEvent ("keydown", "IntlBackslash", "<"), true, 0, 0, "<", chars ({ 0x5c }) },
        { "meta and ctrl", keyEvent ("keydown", "KeyS", "s", { "metaKey", "ctrlKey" }), true, 1, 0x140000, "s", "s" },
        { "meta, ctrl and shift", keyEvent ("keydown", "KeyS", "S", { "metaKey", "ctrlKey", "shiftKey" }), true, 1, 0x160000, "S", "s" },
        { "alt", keyEvent ("keydown", "KeyQ", "q", { "altKey" }), true, 12, 0x80000, "q", "q" },
        { "digit row: no key code, digit ignoring modifiers", keyEvent ("keydown", "Digit1", "!", { "shiftKey" }), true, 0, 0x20000, "!", "1" },
        { "named key without code character", keyEvent ("keydown", "Home", "Home"), true, 115, 0, chars ({ 0xf729 }), chars ({ 0xf729 }) },
        { "enter", keyEvent ("keydown", "Enter", "Enter"), true, 36, 0, chars ({ 0x0d }), chars ({ 0x0d }) },
        { "numpad enter", keyEvent ("keydown", "NumpadEnter", "Enter"), true, 76, 0x200000, chars ({ 0x0d }), chars ({ 0x03 }) },
        { "empty key takes the code's character", keyEvent ("keydown", "KeyB", ""), true, 11, 0, "b", "b" },
        { "empty key, shifted", keyEvent ("keydown", "KeyB", "", { "shiftKey" }), true, 11, 0x20000, "B", "b" },
        { "dead key name", keyEvent ("keydown", "BracketLeft", "Dead"), true, 33, 0, "[", "[" },
        { "escape", keyEvent ("keydown", "Escape", "Escape"), true, 53, 0, chars ({ 0x1b }), chars ({ 0x1b }) },
        { "non-ASCII character", keyEvent ("keydown", "Semicolon", juce::String::fromUTF8 ("\xc3\xb6")), true, 41, 0, juce::String::fromUTF8 ("\xc3\xb6"), ";" },
        { "repeat", keyEvent ("keydown", "KeyJ", "j", {}, true), true, 38, 0, "j", "j" },
        { "numpad name with NumLock off", keyEvent ("keydown", "Numpad4", "ArrowLeft"), true, 86, 0x200000, chars ({ 0xf702 }), "4" },
        { "lower-case key prefix is no Key code", keyEvent ("keydown", "keya", "a"), true, 0, 0, "a", "a" },
    };

    for (const auto& c : cases)
    {
        // Adds the case's name to each failure below.
        SCOPED_TRACE (c.name);
        const auto e = KeyEventForwarder::makeNativeKeyEvent (c.event);
        // The checks below read through the optional, so a missing event ends the whole test here
        // and the later cases do not run.
        ASSERT_TRUE (e.has_value());
        EXPECT_EQ (e->isKeyDown, c.isKeyDown);
        EXPECT_EQ (e->keyCode, c.keyCode);
        EXPECT_EQ (e->modifierFlags, c.flags);
        EXPECT_EQ (e->characters, c.characters);
        EXPECT_EQ (e->charactersIgnoringModifiers, c.ignoringModifiers);
        // The table has no column for this; the expected value is read from the event itself,
        // where a missing "repeat" means false.
        EXPECT_EQ (e->isRepeat, (bool) c.event.getProperty ("repeat", false));
    }
}

TEST (KeyEventForwarder, OtherTypesAndNonObjectsMakeNoEvent)
{
    // The type decides whether there is an event at all, so a complete key description does not
    // help an unknown or empty type. Text and void have no properties to read and are refused as
    // well.
    EXPECT_FALSE (KeyEventForwarder::makeNativeKeyEvent (keyEvent ("keypress", "KeyA", "a")));
    EXPECT_FALSE (KeyEventForwarder::makeNativeKeyEvent (keyEvent ("", "KeyA", "a")));
    EXPECT_FALSE (KeyEventForwarder::makeNativeKeyEvent (juce::var ("keydown")));
    EXPECT_FALSE (KeyEventForwarder::makeNativeKeyEvent (juce::var()));

    auto* noType = new juce::DynamicObject();
    // Has a code but no type, which must count as an unknown type and not as a key press by
    // default.
    noType->setProperty ("code", "KeyA");
    EXPECT_FALSE (KeyEventForwarder::makeNativeKeyEvent (juce::var (noType)));
}

TEST (KeyEventForwarder, KeyCodeTableHoldsTheMacVirtualKeys)
{
    // Includes places where the numbers do not follow the names: Numpad8 and Numpad9 are 91 and
    // 92, but Key6 is 22 and Key5 is 23.
    const std::pair<const char*, int> samples[] {
        { "Escape", 53 }, { "NumpadEnter", 76 }, { "Delete", 117 }, { "ArrowUp", 126 }, { "F1", 122 },
        { "F12", 111 }, { "Backquote", 50 }, { "Numpad8", 91 }, { "Numpad9", 92 }, { "NumpadDecimal", 65 },
        { "MetaLeft", 55 }, { "MetaRight", 54 }, { "KeyA", 0 }, { "KeyB", 11 }, { "KeyR", 15 }, { "KeyY", 16 },
        { "Key6", 22 }, { "Key5", 23 }, { "Key0", 29 }, { "KeyM", 46 }, { "KeyEscapeUS", 53 }, { "KeyEnterUS", 52 },
    };
    for (auto [code, keyCode] : samples)
        EXPECT_EQ (KeyEventForwarder::domCodeToMacKey (code), keyCode) << code;

    // Codes that are not in the table give 0. The lookup minds case, so "keya" is not found,
    // though its 0 is also what KeyA gives; the number alone cannot tell a caller whether a key
    // was found.
    for (auto* missing : { "Digit1", "IntlBackslash", "keya", "", "F13", "Insert" })
        EXPECT_EQ (KeyEventForwarder::domCodeToMacKey (missing), 0) << missing;
}

TEST (KeyEventForwarder, DispatchRefusesWithoutAComponentOrAWindow)
{
    // Both calls pass an event that makeNativeKeyEvent accepts, so the event itself is no reason
    // for the refusal.
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "KeyA", "a"), nullptr));

    // Never added to the desktop or to a parent, so it has no native window to send the event to.
    juce::Component notOnDesktop;
    EXPECT_FALSE (KeyEventForwarder::dispatchKeyEventUsingCocoa (keyEvent ("keydown", "KeyA", "a"), &notOnDesktop));
}
