// The page in the built plug-in's own window, driven as a person would: pointer clicks through
// the X server (XTest) into the web view, parameters read back through the host.

#include "HostOnXServer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Bool
#undef None
#undef Status

#include "MessagePump.h"
#include "XScreenshot.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

namespace ql3::test
{
namespace
{
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* p : instance.getParameters())
        if (p->getName (100) == name)
            return p;
    return nullptr;
}

// A left click at a point of the screen, as the X server delivers a person's click.
void clickAt (juce::Point<int> screenPoint)
{
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    XTestFakeMotionEvent (display, -1, screenPoint.x, screenPoint.y, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, 30);
    XFlush (display);
    XCloseDisplay (display);
}

// Pixels of the lit blue of a switch half (image A lights the left half, B the right).
int litPixels (const juce::Image& shot, juce::Rectangle<int> area)
{
    return countPixels (shot.getClippedImage (area.getIntersection (shot.getBounds())), [] (juce::Colour c)
                        { return c.getBlue() > 180 && c.getGreen() > 120 && c.getRed() < 110; });
}

class PageInPlugin : public ql3::test::HostOnXServer
{
};
} // namespace

TEST_F (PageInPlugin, TheSourceSwitchSetsTheParameterAndFollowsTheHost)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    auto* source = parameterNamed (*instance, "Source Select");
    ASSERT_NE (source, nullptr);
    ASSERT_EQ (source->getValue(), 0.0f);

    EditorWindow window (*instance);
    ASSERT_NE (window.getEditor(), nullptr);
    const auto origin = window.getWindow().getScreenPosition();

    // The switch sits between the playlist card and the meters, across the window.
    const juce::Rectangle<int> hostHalf { 30, 250, 160, 90 }, playlistHalf { 200, 250, 160, 90 };
    juce::Image shot;
    const auto shows = [&] (bool playlist)
    {
        return pumpMessagesUntil ([&]
                                  {
                                      shot = window.capture();
                                      if (! shot.isValid())
                                          return false;
                                      const auto left = litPixels (shot, hostHalf), right = litPixels (shot, playlistHalf);
                                      return playlist ? right > 2000 && left < right / 4 : left > 2000 && right < left / 4;
                                  },
                                  20000);
    };

    ASSERT_TRUE (shows (false)) << "switch image A not shown; see "
                                << savePng (shot, testArtefactDirectory(), "plugin-switch-a.png").getFullPathName();
    savePng (shot, testArtefactDirectory(), "plugin-window.png");

    // A click on the switch: the page shows B at once and the processor's parameter follows.
    clickAt (origin + juce::Point<int> { 196, 290 });
    EXPECT_TRUE (pumpMessagesUntil ([&] { return source->getValue() == 1.0f; }, 10000)) << source->getValue();
    EXPECT_TRUE (shows (true)) << "switch image B not shown; see "
                               << savePng (shot, testArtefactDirectory(), "plugin-switch-b.png").getFullPathName();

    // The host sets it back: the page follows without a click.
    source->setValueNotifyingHost (0.0f);
    EXPECT_TRUE (shows (false)) << "the page did not follow the host; see "
                                << savePng (shot, testArtefactDirectory(), "plugin-switch-host.png").getFullPathName();
}
} // namespace ql3::test

namespace ql3::test
{
TEST_F (PageInPlugin, PlayInThePageStartsTheTransport)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    auto* playing = parameterNamed (*instance, "Transport Playing");
    ASSERT_NE (playing, nullptr);

    // A playlist of one real file, given to the plug-in as a saved project would.
    const auto dir = juce::File::createTempFile ("page-in-plugin");
    dir.createDirectory();
    const auto file = dir.getChildFile ("tone.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> tone (2, 48000 * 3);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                tone.setSample (ch, i, 0.3f * std::sin ((float) i * 0.06f));
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    }
    const auto saved = componentState (*instance);
    auto state = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (state, nullptr);
    if (auto* old = state->getChildByName ("Playlist"))
        state->removeChildElement (old, true);
    auto* list = state->createNewChildElement ("Playlist");
    list->setAttribute ("currentIndex", 0);
    list->createNewChildElement ("Item")->setAttribute ("path", file.getFullPathName());
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (*state, chunk);
    restoreComponentState (*instance, chunk);

    {
        EditorWindow window (*instance);
        ASSERT_NE (window.getEditor(), nullptr);
        const auto origin = window.getWindow().getScreenPosition();
        // Wait for the page (the switch image is its largest picture), then press Play.
        ASSERT_TRUE (pumpMessagesUntil ([&]
                                        {
                                            const auto shot = window.capture();
                                            return shot.isValid() && litPixels (shot, { 30, 250, 160, 90 }) > 2000;
                                        },
                                        20000));
        ASSERT_EQ (playing->getValue(), 0.0f);
        clickAt (origin + juce::Point<int> { 70, 244 });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return playing->getValue() == 1.0f; }, 10000))
            << "see " << savePng (window.capture(), testArtefactDirectory(), "plugin-play.png").getFullPathName();
    }
    dir.deleteRecursively();
}
} // namespace ql3::test
