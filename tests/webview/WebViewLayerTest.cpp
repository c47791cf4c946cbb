// The web view layer in the real engine: a page served by the resource provider (module script
// and style sheet with crossorigin, a WOFF2 font) uses JUCE's own front-end library to call
// native functions, receive events, read initialisation data and move relays bound to real
// parameters.

#include <webview/WebBrowserComponent.h>
#include <webview/WebRelays.h>
#include <webview/WebViewProtocol.h>

#include "MessagePump.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <iostream>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Bool
#undef None
#undef Status

using namespace juce;

namespace
{
// The directory comes in as a string literal from the build, so the tests find the page whatever
// the working directory is.
File pageDir() { return File (QL3_WEBVIEW_TEST_PAGE_DIR); }

// An unreadable file gives nullopt, which servePage hands on unchanged, so a file missing on disk
// looks to the web view like a path nobody serves.
std::optional<WebBrowserComponent::Resource> serveFile (const File& f, const String& mime)
{
    MemoryBlock block;
    if (! f.loadFileAsData (block))
        return std::nullopt;
    WebBrowserComponent::Resource r;
    // The block and the resource's data are different container types, so the bytes are copied;
    // the resize must come first because memcpy does not grow its target.
    r.data.resize (block.getSize());
    std::memcpy (r.data.data(), block.getData(), block.getSize());
    r.mimeType = mime;
    return r;
}

// Maps the page's paths to files: fixed entries first, then one prefix for JUCE's front-end
// package. What matches none of them falls through to nullopt, the provider's way to say "not
// found".
std::optional<WebBrowserComponent::Resource> servePage (const String& path)
{
    const auto modules = pageDir().getChildFile ("node_modules");
    if (path == "/")
        return serveFile (pageDir().getChildFile ("index.html"), "text/html");
    if (path == "/assets/main.js")
        return serveFile (pageDir().getChildFile ("main.js"), "text/javascript");
    if (path == "/assets/style.css")
        return serveFile (pageDir().getChildFile ("style.css"), "text/css");
    if (path == "/assets/jost.woff2")
        return serveFile (modules.getChildFile ("@fontsource/jost/files/jost-latin-400-normal.woff2"), "font/woff2");
    // The rest of the path is resolved below the package directory: "/assets/juce/index.js"
    // becomes index.js inside juce-framework-frontend-mirror. A path with ".." is refused here,
    // since getChildFile would follow it out of that directory.
    if (path.startsWith ("/assets/juce/") && ! path.contains (".."))
        return serveFile (modules.getChildFile ("juce-framework-frontend-mirror").getChildFile (path.fromFirstOccurrenceOf ("/assets/juce/", false, false)),
                          "text/javascript");
    return std::nullopt;
}

// Web view children of this process (Xvfb is one too, and stays).
int countChildProcesses()
{
    int count = 0;
    const auto self = getpid();
    if (auto* dir = opendir ("/proc"))
    {
        while (auto* e = readdir (dir))
        {
            // /proc also holds entries such as "self" and "meminfo"; atoi turns those into 0 and
            // the next test skips them.
            const auto pid = atoi (e->d_name);
            if (pid <= 0)
                continue;
            // The kernel cuts the name in comm to 15 characters, so a longer program name can't be
            // compared whole; this prefix has 14. A process that ended since readdir gives an
            // empty string here and is skipped too.
            if (! File ("/proc/" + String (pid) + "/comm").loadFileAsString().startsWith ("quillotron-web"))
                continue;
            const auto stat = File ("/proc/" + String (pid) + "/stat").loadFileAsString();
            // A stat line reads "pid (name) state parent ...", and the name may itself hold spaces
            // or brackets, so splitting starts after the last ")". From "90 (quillotron-webv) S 77
            // 1" remains "S 77 1", where field 1 is the parent, 77. A child that has died but has
            // not been waited for still has this entry, so it counts until it is reaped.
            const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
            const auto fields = StringArray::fromTokens (afterName, " ", "");
            if (fields.size() > 1 && fields[1].getIntValue() == self)
                ++count;
        }
        closedir (dir);
    }
    return count;
}

int countOpenDescriptors()
{
    // The number may include the descriptor that reads the directory. The tests compare two
    // results of this function, so such a constant extra cancels out.
    return File ("/proc/self/fd").getNumberOfChildFiles (File::findFilesAndDirectories | File::ignoreHiddenFiles);
}

// A top-level window holding one web view with three relays on three parameters.
struct TestEditor : public Component
{
    // keepMs: how long its child stays for the next view after it goes.
    explicit TestEditor (int keepMs = 0)
        : gain ("gain", "Gain", NormalisableRange<float> (-60.0f, 12.0f, 0.0f, 0.5f), 0.0f),
          enabled ("enabled", "Enabled", false),
          mode ("mode", "Mode", StringArray { "Peak", "RMS", "Momentary" }, 0),
          gainAttachment (gain, gainRelay),
          enabledAttachment (enabled, enabledRelay),
          modeAttachment (mode, modeRelay),
          browser (WebBrowserComponent::Options{}
                       .withChildKeptAfterClose (keepMs)
                       .withNativeIntegrationEnabled()
                       .withInitialisationData ("testName", "hello")
                       .withNativeFunction ("report", [this] (const Array<var>& args, auto complete)
                                            {
                                                // The page passes a key and a value. They are
                                                // appended in order of arrival, and waitFor depends
                                                // on that: it tells new reports from old ones by
                                                // their index.
                                                reports.push_back ({ args[0].toString(), args[1] });
                                                complete (true);
                                            })
                       .withNativeFunction ("echo", [] (const Array<var>& args, auto complete) { complete (var (args)); })
                       .withEventListener ("pageEvent", [this] (var)
                                           {
                                               // The hook runs from a copy because it may delete
                                               // this editor, and onPageEvent with it; a function
                                               // object must not be destroyed while it is running.
                                               if (auto hook = onPageEvent)
                                                   hook();
                                           })
                       .withOptionsFrom (gainRelay)
                       .withOptionsFrom (enabledRelay)
                       .withOptionsFrom (modeRelay)
                       .withResourceProvider ([this] (const String& path)
                                              {
                                                  // The path is noted before the hook runs, because
                                                  // afterwards this editor, and the list in it, may be
                                                  // gone.
                                                  requested.add (path);
                                                  // A copy: the hook may delete this editor.
                                                  if (auto hook = onRequest)
                                                      hook (path);
                                                  // A free function that uses nothing of the editor,
                                                  // so the request can still be answered after the
                                                  // hook has deleted it.
                                                  return servePage (path);
                                              }))
    {
        // Opaque promises that paint covers the whole area, which the black fill does.
        setOpaque (true);
        addAndMakeVisible (browser);
        // Setting the size calls resized(), which gives the browser its bounds before the window
        // is opened.
        setSize (400, 300);
    }

    void resized() override { browser.setBounds (getLocalBounds()); }
    void paint (Graphics& g) override { g.fillAll (Colours::black); }

    void open()
    {
        // The native window is made first, so the view has a window to live in when it is told to
        // load the page. The constructor does not open anything, which lets a test set parameters
        // or hooks before this call.
        addToDesktop (0);
        setVisible (true);
        browser.goToURL (WebBrowserComponent::getResourceProviderRoot());
    }

    // Waits for a report with this key that arrives after the call began; older ones with the same
    // key don't count. Reports come in while messages are pumped, so a test can emit an event
    // first and then wait without losing the answer. The result is empty on timeout.
    std::optional<var> waitFor (const String& key, int timeoutMs = 20000)
    {
        // With three reports stored, the search starts at index 3. An index is used because the
        // vector may reallocate as reports are added during the wait, which would invalidate an
        // iterator.
        const auto start = reports.size();
        std::optional<var> found;
        ql3::test::pumpMessagesUntil ([&]
                                      {
                                          for (auto i = start; i < reports.size(); ++i)
                                              if (reports[i].first == key)
                                              {
                                                  found = reports[i].second;
                                                  return true;
                                              }
                                          return false;
                                      },
                                      timeoutMs);
        return found;
    }

    // Waits for a report that may have come already.
    std::optional<var> waitForAny (const String& key, int timeoutMs = 20000)
    {
        // Returns the earliest stored report with the key, and waits for a new one if there is
        // none. Use it for the first "boot"; for a second one use waitFor, or the old report is
        // returned at once.
        for (auto& [k, v] : reports)
            if (k == key)
                return v;
        return waitFor (key, timeoutMs);
    }

    // Sends {op, value} as a "command" event. The page has to be showing, as events to a hidden
    // view are dropped.
    void command (const char* op, const var& value)
    {
        auto object = std::make_unique<DynamicObject>();
        object->setProperty ("op", op);
        object->setProperty ("value", value);
        // DynamicObject is reference counted: release() gives up the unique_ptr's ownership and
        // the var takes it over, so the object is freed with the last var that refers to it.
        browser.emitEventIfBrowserIsVisible ("command", var (object.release()));
    }

    // The order of the members matters. Attachments hold on to parameters and relays, so they are
    // declared after both and destroyed before them; the initialiser list of the constructor
    // follows the same order.
    AudioParameterFloat gain;
    AudioParameterBool enabled;
    AudioParameterChoice mode;
    WebSliderRelay gainRelay { "gain" };
    WebToggleButtonRelay enabledRelay { "enabled" };
    WebComboBoxRelay modeRelay { "mode" };
    WebSliderParameterAttachment gainAttachment;
    WebToggleButtonParameterAttachment enabledAttachment;
    WebComboBoxParameterAttachment modeAttachment;
    std::vector<std::pair<String, var>> reports;
    StringArray requested;
    // Called with each request before it is served; the editor must not be used after it.
    std::function<void (const String& path)> onRequest;
    // Called on each "pageEvent" from the page; the editor must not be used after it.
    std::function<void()> onPageEvent;
    // Last, so that it is built when the relays its options are made from exist, and destroyed
    // first, while the relays, the report list and the hooks its callbacks use are still alive.
    WebBrowserComponent browser;
};

// The tests share one X server and one setting for the child's path. Each test makes its own
// editor and drives it by pumping the message loop on the test's thread, so callbacks and
// assertions don't run at the same time.
class WebViewLayer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Lives until the process exits, after the framework has closed its X connection.
        static ql3::test::XvfbSession session;
        // A plain pointer to the static, so the end of the suite does not stop the server.
        xvfb = &session;
        // Set before the first view is made, since a view looks for its child program through this
        // variable; MissingChildShowsAMessage changes it and puts it back.
        setenv ("QUILLOTRON_WEBVIEW_CHILD", QL3_WEBVIEW_CHILD_PATH, 1);
    }

    static void TearDownTestSuite()
    {
        // Let the reaper collect the children first.
        ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 5000);
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes the framework skip the test body, so a missing server or
        // page package is reported by its cause and not by a long timeout.
        ASSERT_TRUE (xvfb->isRunning()) << xvfb->error();
        ASSERT_TRUE (pageDir().getChildFile ("node_modules/juce-framework-frontend-mirror/index.js").existsAsFile())
            << "run npm ci in " << pageDir().getFullPathName();
    }

    static inline ql3::test::XvfbSession* xvfb = nullptr;
};

// Clicks the middle of the editor's window, types "q", and returns the key the page reported.
String keyAfterAClick (TestEditor& editor)
{
    // A connection of its own, on the display that DISPLAY names, so the input comes from outside
    // the framework as a user's would.
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return "(no display)";
    // Focus on the editor's own window, as a window manager gives it when the host is active.
    const auto window = (Window) editor.getPeer()->getNativeHandle();
    XSetInputFocus (display, window, RevertToParent, CurrentTime);
    // Input goes to screen pixels while these are JUCE's logical coordinates. The two agree at a
    // global scale factor of 1, which is what the callers run with.
    const auto centre = editor.getScreenBounds().getCentre();
    XTestFakeMotionEvent (display, -1, centre.x, centre.y, CurrentTime);
    XTestFakeButtonEvent (display, 1, True, CurrentTime);
    XTestFakeButtonEvent (display, 1, False, CurrentTime);
    // XSync sends the queued requests and waits until the server has handled them. The pumping
    // after it gives the view time to react to the click and pass the focus on before the key is
    // pressed.
    XSync (display, False);
    ql3::test::pumpMessagesFor (300);

    // XTest wants a keycode, which depends on the server's keyboard map, so it is looked up from
    // the symbol.
    const auto keycode = XKeysymToKeycode (display, XStringToKeysym ("q"));
    XTestFakeKeyEvent (display, keycode, True, CurrentTime);
    XTestFakeKeyEvent (display, keycode, False, CurrentTime);
    XSync (display, False);

    // The key is already sent, but its report can't be stored before messages are pumped again, so
    // this wait does not miss it.
    const auto key = editor.waitFor ("key", 5000);
    XCloseDisplay (display);
    return key.has_value() ? key->toString() : String ("(none)");
}

// Goes through the base class, where getValue() is public; the concrete parameter classes declare
// their override private.
float normalised (AudioProcessorParameter& p) { return p.getValue(); }

var arrayOf (std::initializer_list<var> items)
{
    Array<var> a;
    for (auto& i : items)
        a.add (i);
    return a;
}
} // namespace

TEST_F (WebViewLayer, PageLoadsThroughProviderAndReadsInitialisationData)
{
    TestEditor editor;
    editor.open();

    const auto boot = editor.waitForAny ("boot");
    // The one millisecond timeout makes this a look at the stored "error" reports with hardly any
    // waiting.
    ASSERT_TRUE (boot.has_value()) << "no report from the page; errors: "
                                   << (editor.waitForAny ("error", 1) ? editor.waitForAny ("error", 1)->toString() : String()) << "; backend: "
                                   << editor.browser.getBackendStatus() << "; requested: " << editor.requested.joinIntoString (" ");

    const auto& b = *boot;
    EXPECT_GE ((int) b["fontFaces"], 1) << "the WOFF2 font did not load";
    EXPECT_EQ (b["marker"].toString(), "styled") << "the crossorigin style sheet did not apply";
    // The page asks for something that is not served; nullopt from the provider has to reach it as
    // an HTTP status, not as a request that hangs.
    EXPECT_EQ ((int) b["missingStatus"], 404);
    // A string, a number and a nested object travel to the native function and back. Comparing
    // JSON text checks types as well as values: 42 returned as a string would appear in quotes.
    EXPECT_EQ (JSON::toString (b["echoed"], true), JSON::toString (arrayOf ({ "abc", 42, JSON::parse ("{\"x\":[1,2]}") }), true));

    const auto init = b["initialisationData"];
    // Initialisation values arrive wrapped in an array per key, so a single value "hello" is read
    // as ["hello"].
    EXPECT_EQ (JSON::toString (init["testName"], true), "[\"hello\"]");
    EXPECT_EQ (JSON::toString (init["__juce__platform"], true), "[\"linux\"]");
    // The names are compared as one string, so they must also come in the order in which the
    // constructor registered them.
    EXPECT_EQ (JSON::toString (init["__juce__functions"], true), "[\"report\", \"echo\"]");
    EXPECT_EQ (JSON::toString (init["__juce__sliders"], true), "[\"gain\"]");
    EXPECT_EQ (JSON::toString (init["__juce__toggles"], true), "[\"enabled\"]");
    EXPECT_EQ (JSON::toString (init["__juce__comboBoxes"], true), "[\"mode\"]");
    EXPECT_TRUE (init["__juce__registeredGlobalEventIds"].getArray()->contains ("pageEvent"));

    for (auto path : { "/", "/assets/main.js", "/assets/style.css", "/assets/jost.woff2", "/assets/juce/index.js",
                       "/assets/juce/check_native_interop.js" })
        EXPECT_TRUE (editor.requested.contains (path)) << path;

    // Each relay answered the page's request for an initial update: properties, then value.
    EXPECT_DOUBLE_EQ ((double) b["slider"]["properties"]["start"], -60.0);
    EXPECT_DOUBLE_EQ ((double) b["slider"]["properties"]["end"], 12.0);
    EXPECT_DOUBLE_EQ ((double) b["slider"]["properties"]["skew"], 0.5);
    EXPECT_EQ (b["slider"]["properties"]["name"].toString(), "Gain");
    EXPECT_NEAR ((double) b["slider"]["scaled"], 0.0, 1.0e-4);
    EXPECT_FALSE ((bool) b["toggle"]["value"]);
    EXPECT_EQ (b["toggle"]["properties"]["name"].toString(), "Enabled");
    EXPECT_EQ ((int) b["combo"]["index"], 0);
    EXPECT_EQ (JSON::toString (b["combo"]["properties"]["choices"], true), "[\"Peak\", \"RMS\", \"Momentary\"]");
    EXPECT_DOUBLE_EQ ((double) b["devicePixelRatio"], 1.0);
}

TEST_F (WebViewLayer, DisplayScaleGivesThePageItsDevicePixelRatio)
{
    // The scale factor belongs to the whole process. The inner block destroys the editor before
    // the factor goes back to 1, which the other tests count on.
    Desktop::getInstance().setGlobalScaleFactor (2.0f);
    {
        TestEditor editor;
        editor.open();
        const auto boot = editor.waitForAny ("boot");
        ASSERT_TRUE (boot.has_value()) << editor.browser.getBackendStatus();
        EXPECT_DOUBLE_EQ ((double) (*boot)["devicePixelRatio"], 2.0);
        // At a ratio of 2 the view covers 800 device pixels, and 800 / 2 gives the page 400 CSS
        // pixels, the width passed to setSize.
        EXPECT_EQ ((int) (*boot)["innerWidth"], 400) << "the page lays out in the editor's own size";
    }
    Desktop::getInstance().setGlobalScaleFactor (1.0f);
}

TEST_F (WebViewLayer, AKeptChildServesTheNextViewWithItsPageAndEnds)
{
    int child = 0;
    {
        TestEditor first (1500);
        first.open();
        ASSERT_TRUE (first.waitForAny ("boot").has_value()) << first.browser.getBackendStatus();
        // The process number is kept to tell later whether a view took over this child or started
        // another.
        child = first.browser.getBackendProcessId();
    }
    EXPECT_EQ (countChildProcesses(), 1) << "the child stays after its view went";
    ql3::test::pumpMessagesFor (300); // the page asks for a resource while nobody could answer

    {
        TestEditor second (1500);
        // Set before opening and different from the default, so the value the page reports must
        // come from this view's parameter and not from what the first view left in the page.
        second.gain.setValueNotifyingHost (0.25f);
        second.open();
        const auto adopted = second.waitForAny ("adopted");
        ASSERT_TRUE (adopted.has_value()) << second.browser.getBackendStatus();
        EXPECT_EQ (second.browser.getBackendProcessId(), child);
        // The root path is asked for when the page is loaded, so its absence from this view's list
        // shows that the page was taken over as it was.
        EXPECT_FALSE (second.requested.contains ("/")) << "the page was loaded again";
        EXPECT_EQ ((int) (*adopted)["parked"], 1);
        EXPECT_EQ ((int) (*adopted)["statusWhileParked"], 200) << "answered by the view that took the child";
        // Its relays answered again, with this view's values.
        EXPECT_NEAR ((double) (*adopted)["slider"]["normalised"], 0.25, 1.0e-4);
        // The window taken into this view's takes the keyboard as a new one does.
        EXPECT_EQ (keyAfterAClick (second), "q");

        // Hidden and shown again, the page is set aside and comes back, not loaded anew.
        second.setVisible (false);
        ql3::test::pumpMessagesFor (300);
        second.setVisible (true);
        // waitFor and not waitForAny: the "adopted" report of the first takeover is still in the
        // list. The count of 2 below confirms that this is the second time the page was set aside.
        const auto again = second.waitFor ("adopted");
        ASSERT_TRUE (again.has_value());
        EXPECT_EQ ((int) (*again)["parked"], 2);
        EXPECT_FALSE (second.requested.contains ("/"));
    }

    // A kept child that dies is not taken: the next view starts its own.
    ASSERT_EQ (countChildProcesses(), 1);
    // The child has to be dead and reaped before the next view opens, hence the wait below;
    // otherwise the third view could meet it half gone.
    kill (child, SIGKILL);
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 5000));
    {
        TestEditor third (1500);
        third.open();
        ASSERT_TRUE (third.waitForAny ("boot").has_value()) << third.browser.getBackendStatus();
        EXPECT_NE (third.browser.getBackendProcessId(), child);
        // A working view may still show a message about the sandbox, depending on the system, so
        // such a status is accepted here.
        EXPECT_TRUE (third.browser.getBackendStatus().isEmpty() || third.browser.getBackendStatus().contains ("sandbox"));
    }

    // Nobody takes it: it ends by itself.
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 6000));
}

TEST_F (WebViewLayer, EventsAndRelaysBothWays)
{
    TestEditor editor;
    editor.open();
    ASSERT_TRUE (editor.waitForAny ("boot").has_value()) << editor.browser.getBackendStatus();

    // Native to page.
    editor.browser.emitEventIfBrowserIsVisible ("ping", JSON::parse ("{\"n\":7,\"s\":\"x\\\"y\"}"));
    const auto pong = editor.waitFor ("pong");
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ ((int) (*pong)["n"], 7);
    EXPECT_EQ ((*pong)["s"].toString(), "x\"y");

    // Every control character and one outside the BMP, as a file name may hold them.
    String names;
    // Starts at 1 because a zero character would end the string. The bar after each character
    // shows where one was lost or merged.
    for (juce_wchar c = 1; c < 32; ++c)
        names << String::charToString (c) << "|";
    // 0x1f3b5 needs a surrogate pair in JavaScript, and the final backslash followed by "a" must
    // arrive as two characters, not be read as an escape.
    names << String::charToString (0x7f) << String::charToString (0x1f3b5) << "\\a";
    auto* named = new DynamicObject();
    named->setProperty ("s", names);
    editor.browser.emitEventIfBrowserIsVisible ("ping", var (named));
    const auto namesPong = editor.waitFor ("pong");
    ASSERT_TRUE (namesPong.has_value()) << "the page could not read the event";
    EXPECT_EQ ((*namesPong)["s"].toString(), names);

    editor.browser.emitEventIfBrowserIsVisible ("ping", var());
    const auto nullPong = editor.waitFor ("pong");
    ASSERT_TRUE (nullPong.has_value()) << "an event without payload must still arrive";

    // Page to parameters.
    editor.command ("setSlider", 0.75);
    ASSERT_TRUE (editor.waitFor ("done").has_value());
    // "done" says that the page has run the command, not that the parameter has changed, so the
    // value is polled; the toggle and the combo box below are handled the same way.
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return std::abs (normalised (editor.gain) - 0.75f) < 1.0e-4f; }))
        << normalised (editor.gain);

    editor.command ("setToggle", true);
    ASSERT_TRUE (editor.waitFor ("done").has_value());
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return editor.enabled.get(); }));

    editor.command ("setCombo", 2);
    ASSERT_TRUE (editor.waitFor ("done").has_value());
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return editor.mode.getIndex() == 2; })) << editor.mode.getIndex();

    // Parameters to page.
    editor.gain.setValueNotifyingHost (0.25f);
    const auto slider = editor.waitFor ("slider");
    ASSERT_TRUE (slider.has_value());
    EXPECT_NEAR ((double) (*slider)["normalised"], 0.25, 1.0e-4);

    editor.enabled.setValueNotifyingHost (0.0f);
    const auto toggle = editor.waitFor ("toggle");
    ASSERT_TRUE (toggle.has_value());
    EXPECT_FALSE ((bool) (*toggle)["value"]);

    // The host speaks in normalised values: with three choices, index 1 becomes 1 / (3 - 1) = 0.5.
    editor.mode.setValueNotifyingHost (editor.mode.convertTo0to1 (1.0f));
    const auto combo = editor.waitFor ("combo");
    ASSERT_TRUE (combo.has_value());
    EXPECT_EQ ((int) (*combo)["index"], 1);
}

TEST_F (WebViewLayer, HiddenViewDropsEventsAndBlanksUntilShownAgain)
{
    TestEditor editor;
    editor.open();
    ASSERT_TRUE (editor.waitForAny ("boot").has_value()) << editor.browser.getBackendStatus();

    // The component's own visible flag.
    editor.browser.setVisible (false);
    editor.browser.emitEventIfBrowserIsVisible ("ping", 1);
    // Absence can be shown only by waiting, so this takes the full 1.5 seconds when the test
    // passes.
    EXPECT_FALSE (editor.waitFor ("pong", 1500).has_value());
    editor.browser.setVisible (true);
    // waitFor skips the first "boot", so this one proves that the page started again after the
    // view was shown.
    ASSERT_TRUE (editor.waitFor ("boot").has_value()) << "the page comes back when the view shows again";
    editor.browser.emitEventIfBrowserIsVisible ("ping", 2);
    EXPECT_TRUE (editor.waitFor ("pong").has_value());

    // A host that unmaps its window: the framework still calls the component showing.
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto window = (Window) editor.getPeer()->getNativeHandle();
    // Unmapped over a separate connection, not through the component, so the visible flags of the
    // components stay set.
    XUnmapWindow (display, window);
    XSync (display, False);
    // Checks the premise: if the component stopped showing, the rest would only repeat the first
    // half of the test.
    ASSERT_TRUE (editor.isShowing());
    // Time for the view to notice the unmapping before the event is sent.
    ql3::test::pumpMessagesFor (600);
    editor.browser.emitEventIfBrowserIsVisible ("ping", 3);
    EXPECT_FALSE (editor.waitFor ("pong", 1500).has_value());

    XMapWindow (display, window);
    XSync (display, False);
    ASSERT_TRUE (editor.waitFor ("boot").has_value()) << "the page comes back when the window is mapped again";
    XCloseDisplay (display);
}

TEST_F (WebViewLayer, ClickGivesThePageTheKeyboard)
{
    TestEditor editor;
    editor.open();
    ASSERT_TRUE (editor.waitForAny ("boot").has_value()) << editor.browser.getBackendStatus();
    EXPECT_EQ (keyAfterAClick (editor), "q") << "the page did not get the key after a click";
}

TEST_F (WebViewLayer, ChildThatDiesLeavesAMessageAndTheNextViewStarts)
{
    {
        TestEditor editor;
        editor.open();
        ASSERT_TRUE (editor.waitForAny ("boot").has_value()) << editor.browser.getBackendStatus();
        const auto pid = editor.browser.getBackendProcessId();
        ASSERT_GT (pid, 0);
        kill (pid, SIGKILL);
        // Nothing is called on the view here: it must find out about the child's death while
        // messages are pumped.
        EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return editor.browser.getBackendStatus().isNotEmpty(); }));
        EXPECT_EQ (editor.browser.getBackendProcessId(), 0);
        // Keeps the view running for a while after its child is gone, so that late work on the
        // dead connection would show before the editor is destroyed.
        ql3::test::pumpMessagesFor (200);
    }

    TestEditor next;
    next.open();
    EXPECT_TRUE (next.waitForAny ("boot").has_value()) << next.browser.getBackendStatus();
}

TEST_F (WebViewLayer, MissingChildShowsAMessage)
{
    setenv ("QUILLOTRON_WEBVIEW_CHILD", "/nonexistent/quillotron-webview", 1);
    {
        TestEditor editor;
        editor.open();
        ql3::test::pumpMessagesFor (100);
        EXPECT_TRUE (editor.browser.getBackendStatus().contains ("cannot start"));
    }
    // The variable is shared by the process, and later tests start real children through it.
    setenv ("QUILLOTRON_WEBVIEW_CHILD", QL3_WEBVIEW_CHILD_PATH, 1);
}

namespace
{
// One view opened and closed, so that what the framework keeps for the process (X connection,
// fonts) is there before descriptors are counted; returns once its child has gone.
void openAndCloseOneView()
{
    {
        TestEditor editor;
        editor.open();
        ASSERT_TRUE (editor.waitForAny ("boot").has_value()) << editor.browser.getBackendStatus();
    }
    // The ASSERT macros return from this function only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. Waiting for the child keeps it out of the
    // descriptor count that follows.
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 10000));
}
} // namespace

TEST_F (WebViewLayer, OpenCloseLeavesNoProcessOrDescriptor)
{
    ASSERT_NO_FATAL_FAILURE (openAndCloseOneView());
    // The baseline is taken after one full cycle; what the framework opens once and keeps would
    // otherwise look like a leak.
    const auto descriptors = countOpenDescriptors();

    // Rounds 0, 2 and 4 close after the page has reported; rounds 1 and 3 close after 30 and 90
    // ms, with the start-up possibly still going on.
    for (int i = 0; i < 5; ++i)
    {
        TestEditor editor;
        editor.open();
        // Close at various points of the start-up.
        if (i % 2 == 0)
            ASSERT_TRUE (editor.waitForAny ("boot").has_value());
        else
            ql3::test::pumpMessagesFor (30 * i);
    }

    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 10000)) << countChildProcesses();
    EXPECT_EQ (countOpenDescriptors(), descriptors);
}

namespace
{
// This process's own ends of socket pairs (the web views' sockets among them).
std::set<int> socketPairEnds()
{
    std::set<int> fds;
    // Tries descriptor numbers directly: getsockopt fails for one that is closed or is not a
    // socket, so those drop out without a separate test.
    for (int fd = 0; fd < 4096; ++fd)
    {
        int domain = 0, type = 0;
        ucred peer {};
        socklen_t size = sizeof (int), credSize = sizeof (peer);
        // For a socket pair, SO_PEERCRED names the process that created the pair, which is this
        // one even when the other end is now in a child. A connection to the X server names the
        // server instead and is left out.
        if (getsockopt (fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX
            && getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM
            && getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &peer, &credSize) == 0 && peer.pid == getpid())
            fds.insert (fd);
    }
    return fds;
}

namespace proto = Quillotron::webview::protocol;

// A frame that waits in a socket, unread.
struct WaitingFrame
{
    proto::Type type = proto::Type::quit;
    uint32 id = 0, status = 0; // a request's or response's identifier, a response's status
    std::string path;          // a request's
};

// The frames that wait in a socket, peeked (whoever reads it still gets them).
std::vector<WaitingFrame> waitingFrames (int fd)
{
    std::vector<char> bytes (1 << 16);
    // MSG_PEEK leaves the bytes for the real reader and MSG_DONTWAIT returns at once when there
    // are none. An empty or closed socket gives an empty list, and at most 64 KiB are looked at.
    const auto n = recv (fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    std::vector<WaitingFrame> result;
    if (n <= 0)
        return result;
    proto::FrameBuffer frames;
    frames.append (bytes.data(), (size_t) n);
    proto::Type type;
    std::string body;
    while (frames.next (type, body))
    {
        WaitingFrame f;
        f.type = type;
        proto::Reader r (body.data(), body.size());
        // The && keeps the fields in the order they have in the frame: identifier, then path or
        // status. The rest of a body is not read, and a frame whose fields can't be read is left
        // out of the result.
        const auto read = type == proto::Type::resourceRequest    ? r.u32 (f.id) && r.str (f.path)
                          : type == proto::Type::resourceResponse ? r.u32 (f.id) && r.u32 (f.status)
                                                                  : true;
        if (read)
            result.push_back (f);
    }
    return result;
}

// Keeps the page's resource requests, as other kinds of frame may be waiting in the same socket.
std::vector<WaitingFrame> waitingRequests (int fd)
{
    auto frames = waitingFrames (fd);
    frames.erase (std::remove_if (frames.begin(), frames.end(), [] (auto& f) { return f.type != proto::Type::resourceRequest; }),
                  frames.end());
    return frames;
}

// Waits without running the message loop, so that nothing of the view reads meanwhile.
bool holdMessagesUntil (const std::function<bool()>& condition, int timeoutMs)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of zero.
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        Thread::sleep (1);
    }
    return true;
}

// The state is the first field after the name, and "T" means stopped by a signal. kill() can
// return before the process has stopped, so callers poll this.
bool processIsStopped (int pid)
{
    const auto stat = File ("/proc/" + String (pid) + "/stat").loadFileAsString();
    return stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("T");
}

// A copy of another process's descriptor (pidfd_getfd), or -1 where the system refuses it.
int copyDescriptorOf (int pid, int fd)
{
    // Both calls go through syscall() by number, so no library wrapper is needed. The copy shares
    // the open socket with the original, which is why peeking at it shows what waits for the other
    // process. The caller closes it.
    const auto pidfd = (int) syscall (SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return -1;
    const auto copy = (int) syscall (SYS_pidfd_getfd, pidfd, fd, 0);
    close (pidfd);
    return copy;
}
} // namespace

// Two requests reach the view in one read; serving the first, the provider's side deletes the
// view (as an editor closes). The other is answered "not found" without reaching the provider,
// before the child is told to quit, and the child, its socket and the view's memory all go.
// The child is held stopped meanwhile, so that what the view sent it can be read off its socket.
TEST_F (WebViewLayer, ViewDeletedWhileServingARequestAnswersTheNextAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE (openAndCloseOneView());
    const auto descriptors = countOpenDescriptors();
    // The socket pairs that exist before the view opens; what is new afterwards is the view's own.
    const auto pairsBefore = socketPairEnds();

    auto editor = std::make_unique<TestEditor>();
    editor->open();
    ASSERT_TRUE (editor->waitForAny ("boot").has_value()) << editor->browser.getBackendStatus();
    const auto child = editor->browser.getBackendProcessId();
    std::vector<int> viewSockets;
    for (auto fd : socketPairEnds())
        if (pairsBefore.count (fd) == 0)
            viewSockets.push_back (fd);
    // With more than one new pair the test could be watching the wrong socket, so it stops here.
    ASSERT_EQ (viewSockets.size(), 1u) << "the view's socket is not told apart";
    const auto socket = viewSockets.front();

    StringArray served;
    // Paths other than the two held ones pass through untouched. The path is stored before
    // reset(), which destroys the editor and its browser from inside the browser's own callback;
    // the list lives in the test and outlasts both.
    editor->onRequest = [&] (const String& path)
    {
        if (! path.startsWith ("/held"))
            return;
        served.add (path);
        editor.reset();
    };
    editor->browser.emitEventIfBrowserIsVisible ("fetch", arrayOf ({ "/held-1", "/held-2" }));
    // The message loop stands still here, so both requests pile up unread in the view's socket and
    // can be taken in one read.
    ASSERT_TRUE (holdMessagesUntil ([&] { return waitingRequests (socket).size() == 2; }, 10000)) << waitingRequests (socket).size();
    // Kept now, because the identifiers are needed after the view has taken the frames from the
    // socket.
    const auto requests = waitingRequests (socket);

    ASSERT_EQ (kill (child, SIGSTOP), 0);
    // From here on the child reads nothing, so what the view sends stays in the child's socket.
    ASSERT_TRUE (holdMessagesUntil ([&] { return processIsStopped (child); }, 10000));
    // Taken before the view is deleted. The test relies on the child having its end of the socket
    // at descriptor 3.
    const auto childEnd = copyDescriptorOf (child, 3);

    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return editor == nullptr; }, 10000));
    // A single entry shows that the second request did not reach the provider after the view was
    // gone.
    ASSERT_EQ (served.size(), 1) << served.joinIntoString (" ");
    // The order in which the two requests were sent is not assumed: the one that was not served is
    // the one to be answered with 404.
    const auto& next = requests[0].path == served[0].toStdString() ? requests[1] : requests[0];

    if (childEnd >= 0)
    {
        // The first request went with the view (the child fails it as it quits).
        StringArray sent;
        for (const auto& f : waitingFrames (childEnd))
            if (f.type == proto::Type::resourceResponse)
                sent.add ("response " + String (f.id) + " " + String (f.status));
            else if (f.type == proto::Type::quit)
                sent.add ("quit");
        // If identifier 7 was served and 8 was waiting, the text must be "response 8 404, quit".
        // One comparison checks the status, the order and that no other response was sent.
        EXPECT_EQ (sent.joinIntoString (", "), "response " + String (next.id) + " 404, quit") << next.path;
        // The copy is a descriptor of this process and would spoil the final count.
        close (childEnd);
    }
    else
    {
        std::cout << "this system does not copy other processes' descriptors: what the view sent is not read" << std::endl;
    }
    // A stopped process can't act on the quit message, so it has to continue before its end is
    // awaited.
    kill (child, SIGCONT);

    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 10000)) << countChildProcesses();
    EXPECT_EQ (countOpenDescriptors(), descriptors);
}

// An event listener that deletes the view (its editor closing on something the page sent): the
// view's own listeners after it are not called on what is gone, and the child and socket go.
TEST_F (WebViewLayer, ViewDeletedByAnEventListenerLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE (openAndCloseOneView());
    const auto descriptors = countOpenDescriptors();

    auto editor = std::make_unique<TestEditor>();
    editor->open();
    ASSERT_TRUE (editor->waitForAny ("boot").has_value()) << editor->browser.getBackendStatus();
    // The listener in TestEditor calls a copy of this function, so it can finish although reset()
    // destroys the member it was stored in.
    editor->onPageEvent = [&] { editor.reset(); };
    // Asks the page to send "pageEvent" back, so the deletion happens inside the view's handling
    // of a message from the page.
    editor->browser.emitEventIfBrowserIsVisible ("emit", "pageEvent");

    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return editor == nullptr; }, 10000));
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([] { return countChildProcesses() == 0; }, 10000)) << countChildProcesses();
    EXPECT_EQ (countOpenDescriptors(), descriptors);
}

// Report only (no assertion on the numbers): the time from showing the web view to the
// product page's first native call, and the memory of the web view's processes.
#include "editor/WebViewResources.h"

namespace
{
long processTreePssKb (int root)
{
    // The list is both the result and the queue: processes found are appended and later searched
    // for children of their own. With 10 the parent of 11 and 11 of 12, it grows from {10} to {10,
    // 11} to {10, 11, 12}. The loop uses an index because push_back may move the elements.
    std::vector<int> tree { root };
    for (size_t i = 0; i < tree.size(); ++i)
        if (auto* dir = opendir ("/proc"))
        {
            while (auto* e = readdir (dir))
            {
                const auto pid = atoi (e->d_name);
                if (pid <= 0)
                    continue;
                const auto stat = File ("/proc/" + String (pid) + "/stat").loadFileAsString();
                const auto fields = StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
                if (fields.size() > 1 && fields[1].getIntValue() == tree[i])
                    tree.push_back (pid);
            }
            closedir (dir);
        }

    // PSS divides a shared page among the processes that map it, so adding up the tree does not
    // count shared libraries in full for each process.
    long total = 0;
    for (auto pid : tree)
    {
        StringArray lines;
        // A process that has ended, or whose file can't be read, gives no lines and adds nothing.
        lines.addLines (File ("/proc/" + String (pid) + "/smaps_rollup").loadFileAsString());
        // The colon keeps out related lines such as "Pss_Anon:". From "Pss:    1234 kB" the number
        // 1234 is parsed and the unit after it is ignored.
        for (auto& line : lines)
            if (line.startsWith ("Pss:"))
                total += line.fromFirstOccurrenceOf ("Pss:", false, false).trim().getLargeIntValue();
    }
    return total;
}
} // namespace

TEST_F (WebViewLayer, MeasuresOpenToFirstNativeCallAndMemoryWithTheProductPage)
{
    double firstCall = 0.0;
    String firstFunction;
    // Makes a native function that notes the time and name of the first call. The name is captured
    // by value, as it is a parameter that ends with this call; the two results are captured by
    // reference and are declared before the browser, so they outlive it.
    auto record = [&] (const char* name)
    {
        return [&, name] (const Array<var>&, WebBrowserComponent::NativeFunctionCompletion complete)
        {
            if (firstCall == 0.0)
            {
                firstCall = juce::Time::getMillisecondCounterHiRes();
                firstFunction = name;
            }
            // The page still gets an answer, so a call that waits for its result does not stay
            // pending.
            complete (false);
        };
    };

    auto options = WebBrowserComponent::Options{}.withNativeIntegrationEnabled();
    for (auto name : { "playlist_action", "window_action", "system_action", "open_url", "metering_reset" })
        options = options.withNativeFunction (name, record (name));
    // Serves the product's own page, with default output levels in place of measured ones.
    options = options.withResourceProvider ([] (const String& path)
                                            { return Quillotron::WebViewResources::serve (path, [] { return Quillotron::WebViewResources::OutputLevelsDb {}; }); });

    // Declared before the browser, so the browser is destroyed first and leaves its parent while
    // that still exists.
    Component window;
    WebBrowserComponent browser (options);
    window.addAndMakeVisible (browser);
    window.setSize (392, 650);
    // A plain Component does not lay out its children, so the browser is given its bounds by hand.
    browser.setBounds (window.getLocalBounds());

    // The clock starts before the window is created, so window, child process and page loading are
    // all part of the measured time.
    const auto opened = juce::Time::getMillisecondCounterHiRes();
    window.addToDesktop (0);
    window.setVisible (true);
    browser.goToURL (WebBrowserComponent::getResourceProviderRoot());

    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return firstCall != 0.0; }, 20000)) << browser.getBackendStatus();
    // Lets the page settle, so the memory is read at a comparable moment in each run.
    ql3::test::pumpMessagesFor (1000);
    const auto pss = processTreePssKb (browser.getBackendProcessId());

    // The sum is in kB and is divided by 1024 in whole numbers: 307200 is printed as 300 MB. The
    // recorded property below keeps the kB value.
    std::cout << "open to first native call (" << firstFunction << "): " << roundToInt (firstCall - opened)
              << " ms; PSS of the web view's processes one second later: " << pss / 1024 << " MB" << std::endl;
    RecordProperty ("open_to_first_native_call_ms", roundToInt (firstCall - opened));
    RecordProperty ("webview_pss_kb", (int) pss);
}
