/*
 * Runs a table of window action calls through sizeForAction and compares the size that comes back.
 * A call holds the action name and two numbers, which are taken as a new size or as a change to
 * the current one. Usable numbers are rounded and held within 392 to 2560 by 610 to 1440; any
 * other call gives no size at all.
 */
#include <gtest/gtest.h>

#include "editor/EditorWindowSize.h"

using Quillotron::EditorWindowSize;

namespace
{
juce::Array<juce::var> args (std::initializer_list<juce::var> values) { return juce::Array<juce::var> (values); }

juce::var object()
{
    // The var takes shared ownership of the new object, so nothing has to delete it.
    return juce::var (new juce::DynamicObject());
}
} // namespace

TEST (EditorWindowSize, ResizeRequestsAreRoundedAndKeptWithinTheLimits)
{
    // Matters for "resizeBy" only: -10 and 20 give 390 by 670, and the width is then raised to
    // 392.
    const juce::Point<int> current (400, 650);

    struct Case
    {
        const char* name;
        juce::Array<juce::var> call;
        // Empty when the call must be refused, which differs from a size that was merely moved to
        // a limit.
        std::optional<juce::Point<int>> size;
    };

    // Size alone is no reason to refuse: 1.0e300 and 1 << 40 do not fit an int, yet end at 2560.
    // Infinity and NaN are refused, even when written as the text "1e999". Text counts if all of
    // it is a number, with spaces around it allowed, so " 720.6 " gives 721 but "500px" gives
    // nothing. Booleans and void are not read as 1 or 0.
    const Case cases[] {
        { "ties to even, down", args ({ "resizeTo", 500.5, 700.4 }), juce::Point<int> (500, 700) },
        { "ties to even, up", args ({ "resizeTo", 501.5, 700 }), juce::Point<int> (502, 700) },
        { "integers", args ({ "resizeTo", 800, 900 }), juce::Point<int> (800, 900) },
        { "numeric text", args ({ "resizeTo", "640", " 720.6 " }), juce::Point<int> (640, 721) },
        { "below the minimum", args ({ "resizeTo", 100, 0 }), juce::Point<int> (392, 610) },
        { "negative", args ({ "resizeTo", -5000, -1 }), juce::Point<int> (392, 610) },
        { "above the maximum", args ({ "resizeTo", 1.0e300, 99999999999.0 }), juce::Point<int> (2560, 1440) },
        { "64-bit integers", args ({ "resizeTo", (juce::int64) 1 << 40, (juce::int64) 1000 }), juce::Point<int> (2560, 1000) },
        { "extra elements are ignored", args ({ "resizeTo", 500, 700, "x", 1 }), juce::Point<int> (500, 700) },
        { "resizeBy", args ({ "resizeBy", -10, 20 }), juce::Point<int> (392, 670) },
        { "resizeBy rounds each step", args ({ "resizeBy", 10.5, -0.5 }), juce::Point<int> (410, 650) },
        { "resizeBy beyond the maximum", args ({ "resizeBy", 1.0e12, 1.0e12 }), juce::Point<int> (2560, 1440) },
        { "resizeBy far below", args ({ "resizeBy", -1.0e12, -1.0e12 }), juce::Point<int> (392, 610) },
        { "too few elements", args ({ "resizeTo", 500 }), std::nullopt },
        { "no elements", args ({}), std::nullopt },
        { "action in other case", args ({ "ResizeTo", 500, 700 }), std::nullopt },
        { "unknown action", args ({ "maximise", 500, 700 }), std::nullopt },
        { "text that is no number", args ({ "resizeTo", "abc", 700 }), std::nullopt },
        { "number with a unit", args ({ "resizeTo", "500px", 700 }), std::nullopt },
        { "empty text", args ({ "resizeTo", "", 700 }), std::nullopt },
        { "void", args ({ "resizeTo", juce::var(), 700 }), std::nullopt },
        { "boolean", args ({ "resizeTo", true, 700 }), std::nullopt },
        { "object", args ({ "resizeTo", 500, object() }), std::nullopt },
        { "array", args ({ "resizeBy", juce::var (juce::Array<juce::var> { 1, 2 }), 1 }), std::nullopt },
        { "infinity", args ({ "resizeTo", std::numeric_limits<double>::infinity(), 700 }), std::nullopt },
        { "not a number", args ({ "resizeBy", 1, std::numeric_limits<double>::quiet_NaN() }), std::nullopt },
        { "infinite text", args ({ "resizeTo", "1e999", 700 }), std::nullopt },
    };

    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ (EditorWindowSize::sizeForAction (c.call, current), c.size) << c.name;
}
