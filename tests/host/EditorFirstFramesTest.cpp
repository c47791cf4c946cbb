// What the plug-in window shows while the editor opens, as fast as the X server can be read from
// the moment it maps until the page has settled: every frame shows the editor's background, the
// finished page (its own fonts, its images, its final layout), or parts of both; never another
// colour, a fallback font or a layout that moves.
#include "HostOnXServer.h"

#include "MessagePump.h"
#include "XScreenshot.h"

#include <gtest/gtest.h>

#include <iostream>

namespace ql3::test
{
namespace
{
class EditorFirstFrames : public HostOnXServer
{
};

bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}
} // namespace

TEST_F (EditorFirstFrames, ShowTheBackgroundOrTheFinishedPage)
{
    const auto background = juce::Colour (0xff606f77);
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();

    std::vector<juce::Image> frames;
    std::vector<double> times;
    {
        EditorWindow window (*instance);
        const auto mapped = juce::Time::getMillisecondCounterHiRes();
        // Until the page has shown the same thing for a second (at most 20 s).
        int sameFor = 0;
        while (juce::Time::getMillisecondCounterHiRes() - mapped < 20000)
        {
            pumpMessagesFor (1);
            auto frame = window.capture();
            ASSERT_TRUE (frame.isValid());
            const bool uniform = countPixels (frame, [&] (juce::Colour c) { return ! near (c, frame.getPixelAt (0, 0), 0); }) == 0;
            sameFor = ! frames.empty() && ! uniform && sameImage (frame, frames.back()) ? sameFor + 1 : 0;
            frames.push_back (frame);
            times.push_back (juce::Time::getMillisecondCounterHiRes() - mapped);
            if (sameFor >= 1 && times.back() - times[times.size() - 1 - (size_t) sameFor] >= 1000.0)
                break;
        }
    }
    ASSERT_GE (frames.size(), 2u);
    const auto settled = frames.back();
    ASSERT_GT (countPixels (settled, [&] (juce::Colour c) { return ! near (c, background); }), 1000) << "the page never showed";

    int worst = 0;
    size_t worstFrame = 0;
    juce::String timeline;
    for (size_t f = 0; f < frames.size(); ++f)
    {
        const auto& frame = frames[f];
        int stray = 0;
        for (int y = 0; y < frame.getHeight(); ++y)
            for (int x = 0; x < frame.getWidth(); ++x)
            {
                const auto c = frame.getPixelAt (x, y);
                stray += near (c, background) || near (c, settled.getPixelAt (x, y)) ? 0 : 1;
            }
        if (stray > worst)
            worst = stray, worstFrame = f;
        timeline << juce::roundToInt (times[f]) << " ms: " << stray << "; ";
        if (std::getenv ("QL3_SAVE_FRAMES") != nullptr)
            savePng (frame, testArtefactDirectory().getChildFile ("editor-first-frames"), juce::String (f).paddedLeft ('0', 3) + ".png");
    }
    std::cout << "pixels neither the background nor the settled page, per frame: " << timeline << std::endl;
    size_t first = frames.size() - 1;
    while (first > 0 && sameImage (frames[first - 1], settled))
        --first;
    std::cout << "open to final page: " << juce::roundToInt (times[first]) << " ms" << std::endl;
    RecordProperty ("open_to_final_page_ms", juce::roundToInt (times[first]));
    const auto file = savePng (frames[worstFrame], testArtefactDirectory(), "editor-first-frames-worst.png");
    std::cout << frames.size() << " frames over " << juce::roundToInt (times.back()) << " ms; the worst, at "
              << juce::roundToInt (times[worstFrame]) << " ms, has " << worst << " pixels that are neither: " << file.getFullPathName()
              << std::endl;
    EXPECT_LE (worst, 20) << "frame at " << times[worstFrame] << " ms: " << file.getFullPathName();
}
} // namespace ql3::test
