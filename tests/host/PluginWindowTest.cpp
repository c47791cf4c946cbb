// The plug-in window as a host opens it: the editor of the built bundle, embedded into a host
// window under a private Xvfb, shows the page that the plug-in serves from its own archive.
#include "PluginHost.h"

#include "MessagePump.h"
#include "XScreenshot.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

namespace
{
bool isBackground (juce::Colour c)
{
    return std::abs (c.getRed() - 0x60) < 8 && std::abs (c.getGreen() - 0x6f) < 8 && std::abs (c.getBlue() - 0x77) < 8;
}

// The page's primary text colour (#4fc3f7 and its anti-aliased edges over the background).
bool isPrimaryText (juce::Colour c) { return c.getBlue() - c.getRed() > 100 && c.getGreen() > 150; }

class PluginWindow : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { xvfb = std::make_unique<ql3::test::XvfbSession>(); }

    void SetUp() override { ASSERT_TRUE (xvfb->isRunning()) << xvfb->error(); }

    // The server outlives JUCE's connections to it: it goes when the process ends.
    static inline std::unique_ptr<ql3::test::XvfbSession> xvfb;
};
} // namespace

TEST_F (PluginWindow, ShowsThePageFromTheEmbeddedArchive)
{
    ql3::test::PluginHost host;
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    ASSERT_TRUE (instance->hasEditor());

    auto window = std::make_unique<ql3::test::EditorWindow> (*instance, juce::Point<int> { 0, 0 });
    ASSERT_NE (window->getEditor(), nullptr);
    EXPECT_EQ (window->getEditor()->getWidth(), 392);
    EXPECT_EQ (window->getEditor()->getHeight(), 650);

    // The page's splash is an opaque mask in the background colour above everything else:
    // its text on screen means the page rendered and lifted it.
    juce::Image shot;
    const auto pageShows = ql3::test::pumpMessagesUntil ([&]
                                                     {
                                                         shot = window->capture();
                                                         return shot.isValid() && ql3::test::countPixels (shot, isPrimaryText) >= 10
                                                                && ql3::test::countPixels (shot, isBackground) > shot.getWidth() * shot.getHeight() / 20;
                                                     },
                                                     30000);
    ASSERT_TRUE (shot.isValid());
    if (pageShows)
        shot = ql3::test::captureWhenSettled ([&] { return window->capture(); }, [] (int ms) { ql3::test::pumpMessagesFor (ms); });
    const auto file = ql3::test::savePng (shot, ql3::test::testArtefactDirectory(), "plugin-window.png");
    EXPECT_TRUE (pageShows) << "no page on screen; see " << file.getFullPathName();
    EXPECT_GT (ql3::test::countPixels (shot, isBackground), shot.getWidth() * shot.getHeight() / 20)
        << "see " << file.getFullPathName();

    window.reset();
    ql3::test::pumpMessagesFor (200);
    instance.reset();
}
