#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace Quillotron
{
// The editor's size limits and the page's resize requests ("window_action").
struct EditorWindowSize
{
    static constexpr int minWidth = 392;
    static constexpr int minHeight = 610;
    static constexpr int maxWidth = 2560;
    static constexpr int maxHeight = 1440;

    // A value from the page as a finite number, the way juce::var converts it: numbers, and text
    // that is a number as a whole; nothing for anything else (void, booleans, objects, arrays,
    // other text).
    static std::optional<double> numberFrom (const juce::var& value);

    // The size that ["resizeTo", w, h] or ["resizeBy", dw, dh] asks for, from the current size:
    // each value rounded to the nearest integer (ties to even), the result kept within the
    // limits. Nothing for any other call, or when a value is not a number.
    static std::optional<juce::Point<int>> sizeForAction (const juce::Array<juce::var>& args, juce::Point<int> currentSize);
};
} // namespace Quillotron
