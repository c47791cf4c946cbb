// The page in the plug-in's window as the plug-in drives it: the position display and the meters
// move while the host renders audio, and a file that no reader opens brings up the error dialog.

#include "HostOnXServer.h"
#include "XTestInput.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "MessagePump.h"
#include "XScreenshot.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

namespace ql3::test
{
namespace
{
// The area is in the capture's own coordinates and is cut to its bounds, so a part that lies
// outside adds nothing to the count.
int count (const juce::Image& shot, juce::Rectangle<int> area, std::function<bool (juce::Colour)> predicate)
{
    return countPixels (shot.getClippedImage (area.getIntersection (shot.getBounds())), predicate);
}

// Each channel may be up to 11 away from #4FC3F7; red, for example, passes from 68 to 90.
bool meterBlue (juce::Colour c) { return std::abs (c.getRed() - 0x4f) < 12 && std::abs (c.getGreen() - 0xc3) < 12 && std::abs (c.getBlue() - 0xf7) < 12; }
// A wider range than meterBlue: every colour that one accepts passes here too, so the area given
// to count decides what is being measured.
bool switchLit (juce::Colour c) { return c.getBlue() > 180 && c.getGreen() > 120 && c.getRed() < 110; }

class PageEventsInPlugin : public ql3::test::HostOnXServer
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in the base class returns only from its own SetUp, so the failure has to
        // be checked here before going on.
        HostOnXServer::SetUp();
        if (HasFatalFailure())
            return;
        dir = juce::File::createTempFile ("page-events");
        dir.createDirectory();
    }
    void TearDown() override { dir.deleteRecursively(); }

    // Renders `blocks` host blocks of a loud sine, with the message loop running between them.
    static void render (juce::AudioPluginInstance& instance, int blocks)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            // Filled again for each block because processBlock writes its output into the same
            // buffer. The sample index runs on across blocks (block 1 starts at 512), which keeps
            // the sine free of jumps within one call.
            for (int i = 0; i < 512; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample (ch, i, 0.5f * std::sin ((float) (b * 512 + i) * 0.05f));
            instance.processBlock (buffer, midi);
            pumpMessagesFor (10);
        }
    }

    juce::File dir;
};
} // namespace

TEST_F (PageEventsInPlugin, PlayMovesThePositionAndTheMetersMoveWithAudio)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    ASSERT_TRUE (restorePlaylist (*instance, { writeTone (dir, "tone.wav", 5.0) }));

    EditorWindow window (*instance);
    const auto origin = window.getWindow().getScreenPosition();
    // The lit half of the switch serves as the sign that the page is painted: more than 2000 of
    // the area's 14,400 pixels. Clicks and measurements before that would meet an empty window.
    ASSERT_TRUE (pumpMessagesUntil ([&] { const auto s = window.capture(); return s.isValid() && count (s, { 30, 250, 160, 90 }, switchLit) > 2000; }, 20000));
    const juce::Rectangle<int> time { 280, 180, 100, 18 }, hostMeter { 80, 330, 90, 150 };

    // Audio through the host input: the host meter fills (the page redraws at its own pace).
    juce::Image before;
    // An absolute time shared by both loops: the second may run until 20 seconds after it, so time
    // the meter does not use is left for the position display.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 20000;
    bool metered = false;
    while (! metered && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        render (*instance, 5);
        // Declared outside the loop because the last capture before the click is also the
        // reference for the position display.
        before = window.capture();
        metered = before.isValid() && count (before, hostMeter, meterBlue) > 1500;
    }
    EXPECT_TRUE (metered) << "the host meter does not move; see "
                          << savePng (before, testArtefactDirectory(), "plugin-meters.png").getFullPathName();

    // The click takes screen coordinates, hence the window's origin is added to the point in the
    // editor.
    click (origin + juce::Point<int> { 70, 244 }); // Play
    const auto changedPixels = [&] (const juce::Image& now)
    {
        int changed = 0;
        for (int y = time.getY(); y < time.getBottom(); ++y)
            for (int x = time.getX(); x < time.getRight(); ++x)
                changed += before.getPixelAt (x, y) != now.getPixelAt (x, y) ? 1 : 0;
        return changed;
    };
    juce::Image after;
    bool moved = false;
    while (! moved && juce::Time::getMillisecondCounterHiRes() < deadline + 20000)
    {
        // Audio has to keep running while waiting, as the position moves with the blocks rendered.
        // Ten blocks are 5120 samples.
        render (*instance, 10);
        after = window.capture();
        // Validity is tested first so that an invalid capture is never compared. The display area
        // holds 1800 pixels, and more than 20 must differ.
        moved = after.isValid() && changedPixels (after) > 20;
    }
    const auto file = savePng (after, testArtefactDirectory(), "plugin-playing.png");
    EXPECT_TRUE (moved) << "the position display did not move; see " << file.getFullPathName();
}

TEST_F (PageEventsInPlugin, AFileNoReaderOpensShowsTheErrorDialog)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    EditorWindow window (*instance);
    // The page has to be up before the bad file arrives, so that the error is reported to an open
    // page.
    ASSERT_TRUE (pumpMessagesUntil ([&] { const auto s = window.capture(); return s.isValid() && count (s, { 30, 250, 160, 90 }, switchLit) > 2000; }, 20000));

    const auto broken = dir.getChildFile ("broken.wav");
    broken.replaceWithText ("this is not audio");
    // Restoring is expected to succeed even with an unreadable file; the error is looked for on
    // the page.
    ASSERT_TRUE (restorePlaylist (*instance, { broken }));
    render (*instance, 5);

    // The dialog's backdrop darkens the page's background all round the dialog.
    juce::Image shot;
    // (#606F77 under half-opaque black.)
    const auto darkened = [] (juce::Colour c)
    { return std::abs (c.getRed() - 0x30) <= 5 && std::abs (c.getGreen() - 0x37) <= 4 && std::abs (c.getBlue() - 0x3b) <= 4; };
    // A fifth of the window must have the darkened colour: at 392 x 650 that is more than 50,960
    // pixels, far beyond a stray dark detail. The capture is kept outside the lambda so that the
    // last one is saved on failure too.
    const auto shown = pumpMessagesUntil ([&]
                                          {
                                              shot = window.capture();
                                              return shot.isValid() && count (shot, shot.getBounds(), darkened) > shot.getWidth() * shot.getHeight() / 5;
                                          },
                                          15000);
    const auto file = savePng (shot, testArtefactDirectory(), "plugin-error-dialog.png");
    EXPECT_TRUE (shown) << "no error dialog; see " << file.getFullPathName();
}
} // namespace ql3::test
