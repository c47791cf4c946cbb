/*
 * Turns a resize request from the page into a window size within the limits, or into nothing when
 * the request is malformed. sizeForAction checks the action name and reads both values through
 * numberFrom, which accepts text only if isDecimalNumberText does. No state is kept; the caller
 * passes the current size in.
 */
#include "EditorWindowSize.h"
#include "AsciiText.h"

#include <cmath>

namespace Quillotron
{
namespace
{
// Text that is one decimal number as a whole: sign, digits, a point, an exponent.
bool isDecimalNumberText (const juce::String& text)
{
    const auto t = ascii::trim (text);
    if (t.isEmpty())
        return false;

    auto p = t.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;

    bool digits = false, point = false, exponent = false;
    for (; ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c >= '0' && c <= '9')
            digits = true;
        else if (c == '.' && ! point && ! exponent)
            point = true;
        else if ((c == 'e' || c == 'E') && digits && ! exponent)
        {
            exponent = true;
            // The exponent needs digits of its own: "12.", ".5" and "1.5e3" pass, while "1e" and
            // "1e+" fail.
            digits = false;
            if (p[1] == '+' || p[1] == '-')
                ++p;
        }
        else
            return false;
    }
    return digits;
}

int roundedWithin (double value, int low, int high)
{
    // Clamped before rounding, so a huge value such as 1e12 never reaches the conversion to int.
    return juce::roundToInt (juce::jlimit ((double) low, (double) high, value));
}
} // namespace

std::optional<double> EditorWindowSize::numberFrom (const juce::var& value)
{
    // The type is tested first because the conversion below would turn true into 1 and "wide" into
    // 0.
    if (! (value.isInt() || value.isInt64() || value.isDouble() || (value.isString() && isDecimalNumberText (value.toString()))))
        return std::nullopt;

    const auto number = (double) value;
    // A NaN would pass through the later clamp, whose comparisons are all false for it.
    if (! std::isfinite (number))
        return std::nullopt;
    return number;
}

std::optional<juce::Point<int>> EditorWindowSize::sizeForAction (const juce::Array<juce::var>& args, juce::Point<int> current)
{
    if (args.size() < 3)
        return std::nullopt;

    const auto action = args[0].toString();
    const bool to = action == "resizeTo";
    if (! to && action != "resizeBy")
        return std::nullopt;

    const auto a = numberFrom (args[1]), b = numberFrom (args[2]);
    if (! a || ! b)
        return std::nullopt;

    if (to)
        return juce::Point<int> (roundedWithin (*a, minWidth, maxWidth), roundedWithin (*b, minHeight, maxHeight));

    // Whole-pixel steps, as the page's values are rounded before they are added.
    const auto dw = std::nearbyint (juce::jlimit (-1.0e9, 1.0e9, *a));
    const auto dh = std::nearbyint (juce::jlimit (-1.0e9, 1.0e9, *b));
    // From a width of 801, a step of 10.5 rounds to 10 and gives 811; rounding the sum would give
    // 812. The sums are doubles, so they cannot overflow an int.
    return juce::Point<int> (roundedWithin (current.x + dw, minWidth, maxWidth),
                             roundedWithin (current.y + dh, minHeight, maxHeight));
}
} // namespace Quillotron
