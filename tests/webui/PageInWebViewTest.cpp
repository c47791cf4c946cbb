// The embedded page in the real web engine, served by the resource provider from the archive
// compiled into the library: it loads, lifts its splash mask and makes its first native call.
#include "editor/WebViewResources.h"

#include "MessagePump.h"
#include "XScreenshot.h"
#include "WebViewOnXServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace juce;

namespace
{
// One recorded native call, kept in arrival order, so a test can ask what the page called first
// and with which arguments.
struct Call
{
    String function;
    Array<var> args;
};

// A window with one web view set up like the plug-in's: the page's native functions record
// their calls and answer true.
struct PageWindow : public Component
{
    // makeOptions runs while the browser member is being built, so it may capture this but must
    // not touch the browser. setSize then triggers resized, which gives the view its 392 by 650
    // bounds.
    PageWindow()
        : browser (makeOptions())
    {
        setOpaque (true);
        addAndMakeVisible (browser);
        setSize (392, 650);
    }

    WebBrowserComponent::Options makeOptions()
    {
        auto options = WebBrowserComponent::Options {}
                           .withNativeIntegrationEnabled()
                           .withInitialisationData ("vendor", "Quillotron")
                           .withInitialisationData ("pluginName", "Quillotron")
                           .withInitialisationData ("pluginVersion", "3.0.0");
        // The name is captured by value: it still points at a string literal after the loop has
        // ended, where a reference to the loop variable would dangle by the time a call arrives.
        for (auto* name : { "playlist_action", "window_action", "system_action", "open_url", "metering_reset" })
            options = options.withNativeFunction (name, [this, name] (const Array<var>& args, auto complete)
                                                  {
                                                      calls.push_back ({ name, args });
                                                      complete (true);
                                                  });
        // Paths are recorded before they are served, so a request that finds nothing still shows
        // up in the failure message of the test.
        return options.withResourceProvider ([this] (const String& path)
                                             {
                                                 requested.add (path);
                                                 return Quillotron::WebViewResources::serve (path, [] { return Quillotron::WebViewResources::OutputLevelsDb {}; });
                                             });
    }

    void resized() override { browser.setBounds (getLocalBounds()); }
    void paint (Graphics& g) override { g.fillAll (Colours::black); }

    void open()
    {
        addToDesktop (0);
        setTopLeftPosition (0, 0);
        setVisible (true);
        browser.goToURL (WebBrowserComponent::getResourceProviderRoot());
    }

    // Both lists come before the browser: its callbacks write to them, so they must be built first
    // and destroyed last.
    std::vector<Call> calls;
    StringArray requested;
    WebBrowserComponent browser;
};

// Each channel may be at most 7 steps off: red 0x60 is 96, so 89 to 103 passes.
bool isBackground (Colour c) { return std::abs (c.getRed() - 0x60) < 8 && std::abs (c.getGreen() - 0x6f) < 8 && std::abs (c.getBlue() - 0x77) < 8; }
// Judges by the distance between channels, so shades from smoothed glyph edges can count too. The
// background gives 119 - 96 = 23 for blue minus red and fails the limit of 100.
bool isPrimaryText (Colour c) { return c.getBlue() - c.getRed() > 100 && c.getGreen() > 150; }

class PageInWebView : public ql3::test::WebViewOnXServer
{
};
} // namespace

TEST_F (PageInWebView, LoadsFromTheArchiveLiftsTheSplashAndCallsReady)
{
    PageWindow window;
    window.open();

    // The bridge is ready: the page's first native call is "ready".
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return ! window.calls.empty(); }, 30000))
        << "no native call; backend: " << window.browser.getBackendStatus()
        << "; requested: " << window.requested.joinIntoString (" ");
    EXPECT_EQ (window.calls.front().function, "system_action");
    EXPECT_EQ (JSON::toString (var (window.calls.front().args), true), "[\"ready\"]");

    EXPECT_TRUE (window.requested.contains ("/"));
    // The list keeps repeated requests, so a count of 1 also means that the page did not fetch its
    // script or style sheet twice.
    int bundles = 0, sheets = 0;
    for (auto& path : window.requested)
    {
        bundles += path.startsWith ("/assets/index-") && path.endsWith (".js") ? 1 : 0;
        sheets += path.startsWith ("/assets/index-") && path.endsWith (".css") ? 1 : 0;
    }
    EXPECT_EQ (bundles, 1);
    EXPECT_EQ (sheets, 1);

    // The splash is an opaque full-window mask above everything: text on screen means it is gone.
    Image shot;
    const auto bounds = window.getScreenBounds();
    // Each try overwrites shot, so after a timeout the last capture is still there to be saved and
    // looked at. Ten matching pixels are enough to tell text from the mask.
    const auto pageShows = ql3::test::pumpMessagesUntil ([&]
                                                         {
                                                             shot = ql3::test::captureScreen (bounds);
                                                             return shot.isValid() && ql3::test::countPixels (shot, isPrimaryText) >= 10;
                                                         },
                                                         15000);
    ASSERT_TRUE (shot.isValid());
    // Text may appear before the layout is final; the picture is taken again until two captures
    // agree, but not when the wait has already failed.
    if (pageShows)
        shot = ql3::test::captureWhenSettled ([&] { return ql3::test::captureScreen (bounds); }, [] (int ms) { ql3::test::pumpMessagesFor (ms); });
    const auto file = ql3::test::savePng (shot, File (QL3_ARTEFACT_DIR), "page-in-webview.png");
    EXPECT_TRUE (pageShows) << "no page content on screen; see " << file.getFullPathName();
    // One twentieth of the window: 392 * 650 / 20 = 12740 pixels, which the background has to
    // exceed.
    EXPECT_GT (ql3::test::countPixels (shot, isBackground), shot.getWidth() * shot.getHeight() / 20)
        << "the page's background does not show; see " << file.getFullPathName();
}
