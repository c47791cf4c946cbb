// What the plug-in window shows while the editor opens, as fast as the X server can be read from
// the moment it maps until the page has settled: every frame shows the editor's background, the
// finished page (its own fonts, its images, its final layout), or parts of both; never another
// colour, a fallback font or a layout that moves.
#include "HostOnXServer.h"

#include "OpeningFrames.h"

#include <gtest/gtest.h>

#include <iostream>

namespace ql3::test
{
namespace
{
class EditorFirstFrames : public HostOnXServer
{
};
} // namespace

TEST_F (EditorFirstFrames, ShowTheBackgroundOrTheFinishedPage)
{
    const auto background = juce::Colour (0xff606f77);
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();

    OpeningFrames opening;
    {
        EditorWindow window (*instance);
        opening = captureUntilSettled (window);
    }
    const auto& frames = opening.frames;
    const auto& times = opening.times;
    ASSERT_GE (frames.size(), 2u);
    const auto settled = opening.settled();
    ASSERT_GT (countPixels (settled, [&] (juce::Colour c) { return ! nearColour (c, background); }), 1000) << "the page never showed";

    int worst = 0;
    size_t worstFrame = 0;
    juce::String timeline;
    for (size_t f = 0; f < frames.size(); ++f)
    {
        const auto& frame = frames[f];
        const auto stray = opening.strayPixels (f, background);
        if (stray > worst)
            worst = stray, worstFrame = f;
        timeline << juce::roundToInt (times[f]) << " ms: " << stray << "; ";
        if (std::getenv ("QL3_SAVE_FRAMES") != nullptr)
            savePng (frame, testArtefactDirectory().getChildFile ("editor-first-frames"), juce::String (f).paddedLeft ('0', 3) + ".png");
    }
    std::cout << "pixels neither the background nor the settled page, per frame: " << timeline << std::endl;
    const auto toSettled = juce::roundToInt (opening.timeToSettled());
    std::cout << "open to final page: " << toSettled << " ms" << std::endl;
    RecordProperty ("open_to_final_page_ms", toSettled);
    const auto file = savePng (frames[worstFrame], testArtefactDirectory(), "editor-first-frames-worst.png");
    std::cout << frames.size() << " frames over " << juce::roundToInt (times.back()) << " ms; the worst, at "
              << juce::roundToInt (times[worstFrame]) << " ms, has " << worst << " pixels that are neither: " << file.getFullPathName()
              << std::endl;
    EXPECT_LE (worst, 20) << "frame at " << times[worstFrame] << " ms: " << file.getFullPathName();
}
} // namespace ql3::test
