#pragma once

// The frames an editor window shows from the moment it maps until the page has settled, as fast
// as the X server can be read, and how each compares with the settled frame.

#include "PluginHost.h"

#include "MessagePump.h"
#include "XScreenshot.h"

#include <cstdlib>
#include <vector>

namespace ql3::test
{
inline bool nearColour (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

struct OpeningFrames
{
    std::vector<juce::Image> frames;
    std::vector<double> times; // ms since the window mapped

    const juce::Image& settled() const { return frames.back(); }

    // The time of the first frame from which on the window shows the settled frame.
    double timeToSettled() const
    {
        size_t first = frames.size() - 1;
        while (first > 0 && sameImage (frames[first - 1], settled()))
            --first;
        return times[first];
    }

    // Pixels of a frame that are neither the background nor the settled frame's.
    int strayPixels (size_t f, juce::Colour background) const
    {
        int stray = 0;
        const auto& frame = frames[f];
        for (int y = 0; y < frame.getHeight(); ++y)
            for (int x = 0; x < frame.getWidth(); ++x)
            {
                const auto c = frame.getPixelAt (x, y);
                stray += nearColour (c, background) || nearColour (c, settled().getPixelAt (x, y)) ? 0 : 1;
            }
        return stray;
    }
};

// From now (the window just made) until the window has shown the same page for a second, at
// most 20 s.
inline OpeningFrames captureUntilSettled (const EditorWindow& window)
{
    OpeningFrames result;
    const auto mapped = juce::Time::getMillisecondCounterHiRes();
    int sameFor = 0;
    while (juce::Time::getMillisecondCounterHiRes() - mapped < 20000)
    {
        pumpMessagesFor (1);
        auto frame = window.capture();
        if (! frame.isValid())
            break;
        const bool uniform = countPixels (frame, [&] (juce::Colour c) { return ! nearColour (c, frame.getPixelAt (0, 0), 0); }) == 0;
        sameFor = ! result.frames.empty() && ! uniform && sameImage (frame, result.frames.back()) ? sameFor + 1 : 0;
        result.frames.push_back (frame);
        result.times.push_back (juce::Time::getMillisecondCounterHiRes() - mapped);
        if (sameFor >= 1 && result.times.back() - result.times[result.times.size() - 1 - (size_t) sameFor] >= 1000.0)
            break;
    }
    return result;
}
} // namespace ql3::test
