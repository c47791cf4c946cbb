// The page in the built plug-in's own window, driven as a person would: pointer clicks through
// the X server (XTest) into the web view, parameters read back through the host.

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
juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* p : instance.getParameters())
        if (p->getName (100) == name)
            return p;
    return nullptr;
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
    click (origin + juce::Point<int> { 196, 290 });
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
    ASSERT_TRUE (restorePlaylist (*instance, { writeTone (dir, "tone.wav", 3.0) }));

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
        click (origin + juce::Point<int> { 70, 244 });
        EXPECT_TRUE (pumpMessagesUntil ([&] { return playing->getValue() == 1.0f; }, 10000))
            << "see " << savePng (window.capture(), testArtefactDirectory(), "plugin-play.png").getFullPathName();
    }
    dir.deleteRecursively();
}
} // namespace ql3::test

namespace ql3::test
{
namespace
{
bool near (juce::Colour c, juce::Colour target, int tolerance)
{
    return std::abs (c.getRed() - target.getRed()) <= tolerance && std::abs (c.getGreen() - target.getGreen()) <= tolerance
           && std::abs (c.getBlue() - target.getBlue()) <= tolerance;
}

// The page's accent (#4FC3F7) and the light grey of an unchecked switch's thumb.
const juce::Colour accent { 0xff4fc3f7 }, thumbGrey { 0xffe0e0e0 };

// A control of the page with what the screen shows at either end of its travel. Points are in
// the editor's own coordinates.
struct PageControl
{
    const char* name;
    HostParameter parameter;
    juce::Point<int> clickForHigh, clickForLow;
    std::function<bool (float)> isHigh, isLow;
    std::function<bool (const juce::Image&)> showsHigh, showsLow;
};

// Columns of the cut-off slider's track (its filled part) along the slider's middle row.
int cutOffTrackColumns (const juce::Image& shot)
{
    int n = 0;
    for (int x = 20; x < 372; ++x)
        n += near (shot.getPixelAt (x, 581), accent, 10) ? 1 : 0;
    return n;
}

std::vector<PageControl> pageControls()
{
    const juce::Rectangle<int> hostHalf { 30, 250, 160, 90 }, playlistHalf { 200, 250, 160, 90 };
    const juce::Rectangle<int> lpfSwitch { 24, 540, 40, 24 };
    const auto switchPixels = [lpfSwitch] (const juce::Image& shot, juce::Colour c)
    {
        return countPixels (shot.getClippedImage (lpfSwitch.getIntersection (shot.getBounds())),
                            [c] (juce::Colour p) { return near (p, c, 8); });
    };

    return {
        { "source switch (combo box relay)", sourceSelect, { 196, 290 }, { 196, 290 },
          [] (float v) { return v == 1.0f; }, [] (float v) { return v == 0.0f; },
          [=] (const juce::Image& s) { const auto l = litPixels (s, hostHalf), r = litPixels (s, playlistHalf); return r > 2000 && l < r / 4; },
          [=] (const juce::Image& s) { const auto l = litPixels (s, hostHalf), r = litPixels (s, playlistHalf); return l > 2000 && r < l / 4; } },
        { "low-pass switch (toggle relay)", lpfEnabled, { 40, 552 }, { 40, 552 },
          [] (float v) { return v == 1.0f; }, [] (float v) { return v == 0.0f; },
          [=] (const juce::Image& s) { return switchPixels (s, accent) > 60 && switchPixels (s, thumbGrey) < 10; },
          [=] (const juce::Image& s) { return switchPixels (s, thumbGrey) > 60 && switchPixels (s, accent) < 10; } },
        // 20 Hz to 20 kHz, linear in the parameter; the slider's travel is logarithmic.
        { "cut-off slider (slider relay)", lpfFreq, { 350, 581 }, { 36, 581 },
          [] (float v) { return v > 0.5f; }, [] (float v) { return v < 0.01f; },
          [=] (const juce::Image& s) { return cutOffTrackColumns (s) > 290; },
          [=] (const juce::Image& s) { return cutOffTrackColumns (s) < 40; } },
    };
}
} // namespace

// Each kind of relay, through two editors of one instance: the page moves the parameter and
// follows the host; a value the host sets while the window is closed is on the reopened page
// without anything else happening; the reopened page's relays move the parameter again and
// follow the host again.
TEST_F (PageInPlugin, RelaysWorkBothWaysAcrossCloseAndReopen)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    const auto controls = pageControls();

    juce::Image shot;
    const auto waitForPage = [&] (EditorWindow& window, const PageControl& c, bool high, const char* stage)
    {
        const auto shown = pumpMessagesUntil ([&]
                                              {
                                                  shot = window.capture();
                                                  return shot.isValid() && (high ? c.showsHigh (shot) : c.showsLow (shot));
                                              },
                                              20000);
        EXPECT_TRUE (shown) << c.name << ": the page does not show the " << (high ? "high" : "low") << " end " << stage << "; see "
                            << savePng (shot, testArtefactDirectory(), "plugin-reopen-" + juce::String (stage).replaceCharacter (' ', '-') + ".png")
                                   .getFullPathName();
    };
    const auto click = [&] (EditorWindow& window, juce::Point<int> at)
    {
        const auto origin = window.getWindow().getScreenPosition();
        // Then the pointer away, so that no control stays hovered.
        XTestInput input;
        input.click (origin + at);
        input.moveTo (origin + juce::Point<int> { 200, 643 }, 40);
    };
    const auto parameterBecomes = [&] (const PageControl& c, bool high)
    {
        return pumpMessagesUntil ([&]
                                  {
                                      const auto v = parameterValue (*instance, c.parameter);
                                      return high ? c.isHigh (v) : c.isLow (v);
                                  },
                                  10000);
    };

    // Clicks each control to one end (the parameter follows the page), then the host sets each
    // to the other end (the page follows the host).
    const auto bothWays = [&] (EditorWindow& window, bool clickHigh, const juce::String& stage)
    {
        for (const auto& c : controls)
        {
            click (window, clickHigh ? c.clickForHigh : c.clickForLow);
            EXPECT_TRUE (parameterBecomes (c, clickHigh)) << c.name << " " << stage << ": " << parameterValue (*instance, c.parameter);
            waitForPage (window, c, clickHigh, ("after a click " + stage).toRawUTF8());
        }
        ASSERT_FALSE (HasFailure());
        for (const auto& c : controls)
        {
            setParameter (*instance, c.parameter, clickHigh ? 0.0f : 1.0f);
            waitForPage (window, c, ! clickHigh, ("after the host set it " + stage).toRawUTF8());
        }
    };

    {
        EditorWindow window (*instance);
        ASSERT_NE (window.getEditor(), nullptr);
        // The page has its relays' first values once the slider shows the default cut-off
        // (120 Hz; its controls ask in the order they appear, the slider last).
        ASSERT_TRUE (pumpMessagesUntil ([&]
                                        {
                                            shot = window.capture();
                                            const auto n = shot.isValid() ? cutOffTrackColumns (shot) : 0;
                                            return n > 40 && n < 290 && controls[0].showsLow (shot);
                                        },
                                        20000))
            << "see " << savePng (shot, testArtefactDirectory(), "plugin-reopen-first.png").getFullPathName();

        bothWays (window, true, "in the first editor");
        ASSERT_FALSE (HasFailure());
    }

    // Closed: the host moves every control to its other end.
    for (const auto& c : controls)
        setParameter (*instance, c.parameter, 1.0f);

    {
        EditorWindow window (*instance);
        ASSERT_NE (window.getEditor(), nullptr);
        for (const auto& c : controls)
            waitForPage (window, c, true, "on reopening");
        ASSERT_FALSE (HasFailure());

        bothWays (window, false, "in the reopened editor");
    }
}
} // namespace ql3::test
