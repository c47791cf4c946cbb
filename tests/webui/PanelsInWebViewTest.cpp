// The panels in the real web engine: a playlist, a loop and meter readings sent as the editor
// sends them, then the window on screen: the fonts, the source switch image, the canvases.
#include "editor/WebViewResources.h"

#include "MessagePump.h"
#include "XScreenshot.h"
#include "WebViewOnXServer.h"

#include <gtest/gtest.h>

using namespace juce;

namespace
{
// Records each call as one string, name and compact JSON arguments, so that a test can look for an
// exact call in the list with contains.
struct PanelsWindow : public Component
{
    PanelsWindow()
        : browser (makeOptions())
    {
        setOpaque (true);
        addAndMakeVisible (browser);
        setSize (392, 650);
    }

    WebBrowserComponent::Options makeOptions()
    {
        auto options = WebBrowserComponent::Options {}.withNativeIntegrationEnabled();
        for (auto* name : { "playlist_action", "window_action", "system_action", "open_url", "metering_reset" })
            options = options.withNativeFunction (name, [this, name] (const Array<var>& args, auto complete)
                                                  {
                                                      // A call of system_action with the argument ready
                                                      // becomes: system_action ["ready"]. The test
                                                      // compares with this text, so the spacing matters.
                                                      calls.add (String (name) + " " + JSON::toString (var (args), true));
                                                      complete (true);
                                                  });
        return options.withResourceProvider ([] (const String& path)
                                             {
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

    // The text is parsed first, so the page receives an object and not a string. Send after the
    // page has reported ready: an event for a view that is not visible is dropped.
    void emit (const char* eventId, const String& json) { browser.emitEventIfBrowserIsVisible (eventId, JSON::parse (json)); }

    StringArray calls;
    WebBrowserComponent browser;
};

// A colour within a few steps of the reference, per channel.
auto near (uint32 rgb, int tolerance = 10)
{
    // Captures by value because the returned predicate outlives this call. For 0x0093c4 with
    // tolerance 6, red may be 0 to 6, green 141 to 153 and blue 190 to 202.
    return [=] (Colour c)
    {
        return std::abs (c.getRed() - (int) ((rgb >> 16) & 0xff)) <= tolerance
               && std::abs (c.getGreen() - (int) ((rgb >> 8) & 0xff)) <= tolerance
               && std::abs (c.getBlue() - (int) (rgb & 0xff)) <= tolerance;
    };
}

// The area is relative to the captured image, not the screen. It is cut to the image first, so a
// part outside adds nothing to the count.
int countIn (const Image& shot, Rectangle<int> area, std::function<bool (Colour)> predicate)
{
    return ql3::test::countPixels (shot.getClippedImage (area.getIntersection (shot.getBounds())), predicate);
}

class PanelsInWebView : public ql3::test::WebViewOnXServer
{
};
} // namespace

TEST_F (PanelsInWebView, ShowsThePlaylistTheSwitchImageAndTheMeters)
{
    PanelsWindow window;
    window.open();
    // Events sent before the page has its listeners would be lost, so the first native call is
    // awaited before anything is emitted.
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return window.calls.contains ("system_action [\"ready\"]"); }, 30000))
        << window.browser.getBackendStatus();

    // Index 1 makes the second item the current one, and the third is marked as a file that does
    // not exist.
    window.emit ("trackChange", R"({"items":[
        {"id":"a","name":"Reference Mix.wav","duration":187.0,"isLoaded":false,"file":"/r/a.wav","exists":true},
        {"id":"b","name":"Take.01.WAV","duration":248.0,"isLoaded":false,"file":"/r/b.wav","exists":true},
        {"id":"c","name":"Missing.flac","duration":10.0,"isLoaded":false,"file":"/r/c.flac","exists":false}],
        "currentIndex":1,"isPlaying":true,"position":0.0,"loopStart":0.0,"loopEnabled":false,"duration":248.0,
        "loopEnd":248.0,"playlistRevision":1.0,"transportRevision":1.0,"sessionId":1.0})");
    // Moves the position to 65 seconds, inside a loop from 30 to 90, and turns on the loop that
    // the first event left off.
    window.emit ("transportUpdate", R"({"isPlaying":true,"position":65.0,"loopStart":30.0,"loopEnd":90.0,"loopEnabled":true,"duration":248.0})");
    window.emit ("meterUpdate", R"({"meteringMode":0,"host":{"left":-6.0,"right":-12.0,"truePeakLeft":-6.0,"truePeakRight":-12.0},
        "playlist":{"left":-24.0,"right":-18.0,"truePeakLeft":-24.0,"truePeakRight":-18.0},"left":-10.0,"right":-10.0})");

    // The current row (the theme's dark primary), the lit half of switch image A and the meters'
    // blue all on screen; fonts and images arrive after the first render, so wait for all three.
    const auto bounds = window.getScreenBounds();
    Image shot;
    int activeRow = 0, litKey = 0, meterBlue = 0;
    // The result is not checked here: on a timeout the three counts keep their last values, and
    // the expectations below tell which part was missing.
    ql3::test::pumpMessagesUntil ([&]
                                  {
                                      shot = ql3::test::captureScreen (bounds);
                                      if (! shot.isValid())
                                          return false;
                                      // Rectangles are x, y, width and height. The row is sought
                                      // across the full width from y 60 to 159, the key in the
                                      // left half only (196 of 392), the meters from x 60 to 331.
                                      activeRow = countIn (shot, { 0, 60, 392, 100 }, near (0x0093c4, 6));
                                      // The wider tolerance of 24 still keeps the three colours
                                      // apart: red may be 18 to 66 here, while the row has 0 and
                                      // the meters 79.
                                      litKey = countIn (shot, { 0, 240, 196, 100 }, near (0x2aa7df, 24));
                                      meterBlue = countIn (shot, { 60, 330, 272, 160 }, near (0x4fc3f7, 6));
                                      // The three limits must be met by one and the same capture,
                                      // since each try counts them anew.
                                      return activeRow > 2000 && litKey > 1000 && meterBlue > 4000;
                                  },
                                  20000);
    ql3::test::pumpMessagesFor (500); // fonts swapped in
    // This later picture is just for the saved file; the counts checked below come from the
    // capture that ended the wait.
    shot = ql3::test::captureScreen (bounds);
    const auto file = ql3::test::savePng (shot, File (QL3_ARTEFACT_DIR), "panels-in-webview.png");
    EXPECT_GT (activeRow, 2000) << "no current playlist row; see " << file.getFullPathName();
    EXPECT_GT (litKey, 1000) << "source switch image A not shown; see " << file.getFullPathName();
    EXPECT_GT (meterBlue, 4000) << "meter bars not drawn; see " << file.getFullPathName();
}
