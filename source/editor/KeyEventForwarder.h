#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <optional>

namespace Quillotron
{
// Hash of juce::String for the key forwarder's lookup tables.
struct KeyTableHash
{
    size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hash(); }
};

// Turns the key events that the page forwards into native key presses for the window of the
// host that holds the editor, so the host's shortcuts keep working while the page has the
// keyboard focus. Message thread only.
//
// The event is first described in AppKit's terms (key code, modifier flags, characters); the
// platform part (KeyEventForwarder_linux.cpp here) turns that description into its own event and
// delivers key-down events only.
class KeyEventForwarder
{
public:
    // AppKit modifier flag values.
    static constexpr std::uint32_t shiftFlag = 0x20000;
    static constexpr std::uint32_t controlFlag = 0x40000;
    static constexpr std::uint32_t optionFlag = 0x80000;
    static constexpr std::uint32_t commandFlag = 0x100000;
    static constexpr std::uint32_t numericPadFlag = 0x200000;

    // One native key event as built from a page event.
    struct NativeKeyEvent
    {
        bool isKeyDown = false;
        std::uint16_t keyCode = 0;
        std::uint32_t modifierFlags = 0;
        juce::String characters;
        juce::String charactersIgnoringModifiers;
        bool isRepeat = false;
        juce::String code;   // the page's DOM code, kept for the platform's own key tables
    };

    // Builds the native event for `event` and delivers it to the window that holds `component`.
    // True when the event was made (a key-up is made but not delivered); false for no component,
    // the wrong thread, no window, a type other than "keydown"/"keyup", or an event the platform
    // cannot make.
    static bool dispatchKeyEventUsingCocoa (const juce::var& event, juce::Component* component);

    // macOS virtual key code of a DOM code; 0 for a code that is not in the table.
    static std::uint16_t domCodeToMacKey (const juce::String& code);

    // The event-building rules on their own: nothing when the type is neither "keydown" nor "keyup".
    static std::optional<NativeKeyEvent> makeNativeKeyEvent (const juce::var& event);

private:
    // Platform part. The window that should receive the key presses of `component`, 0 for none.
    static std::uintptr_t findTargetWindow (juce::Component& component);
    // Delivers a key-down to `window`; true when it was sent.
    static bool postKeyDown (std::uintptr_t window, const NativeKeyEvent& keyEvent);
};
} // namespace Quillotron
