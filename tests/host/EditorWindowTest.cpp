// The built bundle's editor in a real X server: its size, its web view child process, what the
// host process maps, and what open/close cycles and a killed host leave behind.

#include "HostOnXServer.h"
#include "ProcessInspection.h"

#include "MessagePump.h"
#include "XScreenshot.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

namespace ql3::test
{
namespace
{
bool waitForWebViewChild (int timeoutMs = 10000)
{
    return pumpMessagesUntil ([] { return ! webViewChildren().empty(); }, timeoutMs);
}

// WebKit's page process under the child: the page is being shown once it exists and the
// screen shows more than the editor's fill colour.
bool waitForPageProcess (int timeoutMs = 15000)
{
    return pumpMessagesUntil ([]
                              {
                                  for (auto child : webViewChildren())
                                      if (hasPageProcess (child))
                                          return true;
                                  return false;
                              },
                              timeoutMs);
}

// Adds nothing to the fixture but gives the tests their suite name, which the --gtest_filter in
// the killed-host test spells out. Rename both together.
class EditorWindowTest : public ql3::test::HostOnXServer
{
};
} // namespace

TEST_F (EditorWindowTest, OpensAtItsSizeWithTheWebViewInAChildProcess)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();

    // Read before the window is constructed, so the reported time includes creating the editor and
    // starting its child.
    const auto opened = juce::Time::getMillisecondCounterHiRes();
    {
        EditorWindow window (*instance);
        ASSERT_NE (window.getEditor(), nullptr);
        EXPECT_EQ (window.getEditor()->getWidth(), 392);
        EXPECT_EQ (window.getEditor()->getHeight(), 650);

        // Waiting for the child first and the page process second lets a failure tell which of the
        // two did not start.
        ASSERT_TRUE (waitForWebViewChild());
        ASSERT_TRUE (waitForPageProcess());
        // The page paints in its own process: wait until the window shows more than one flat colour.
        const auto painted = pumpMessagesUntil ([&]
                                                {
                                                    // The centre pixel serves as the reference colour. A
                                                    // flat 392 x 650 window has 0 of its 254,800 pixels
                                                    // differing from it; more than 100 count as painted.
                                                    const auto image = window.capture();
                                                    if (! image.isValid())
                                                        return false;
                                                    const auto background = image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2);
                                                    return countPixels (image, [background] (juce::Colour c) { return c != background; }) > 100;
                                                },
                                                20000);
        EXPECT_TRUE (painted) << "the window shows one flat colour";
        const auto shown = juce::Time::getMillisecondCounterHiRes();

        // Captured afresh because the image in the wait above is local to its lambda. Its size is
        // what the X server shows, while the earlier checks asked the editor component.
        const auto image = window.capture();
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 392);
        EXPECT_EQ (image.getHeight(), 650);
        const auto file = savePng (image, testArtefactDirectory(), "editor-window.png");
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();

        // PSS divides each shared page among the processes that map it, so the sum over the tree
        // does not count shared memory several times. The total is in kilobytes until the division
        // by 1024.
        long pss = 0;
        for (auto child : webViewChildren())
            pss += processTreePssKb (child);
        std::cout << "editor open to page painted: " << juce::roundToInt (shown - opened) << " ms; PSS of the web view's processes: "
                  << pss / 1024 << " MB; screenshot: " << file.getFullPathName() << std::endl;
        RecordProperty ("open_to_painted_ms", juce::roundToInt (shown - opened));
        RecordProperty ("webview_pss_kb", (int) pss);

        // GTK and WebKit live in the child only.
        for (auto library : { "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk" })
            EXPECT_FALSE (selfMapsLibrary (library)) << library;
    }
}

TEST_F (EditorWindowTest, AnEditorThatIsNeverShownStartsNoChild)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    {
        // Hosts make editors at session load that they never put on screen.
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        // There is no event to wait for when nothing should happen, so the test gives a child a
        // full second to appear.
        pumpMessagesFor (1000);
        EXPECT_TRUE (webViewChildren().empty());
    }
    // The unshown editor is already deleted here. The same instance now has to start a child,
    // which proves that the empty list above was not just a setup unable to start one.
    EditorWindow window (*instance);
    EXPECT_TRUE (waitForWebViewChild());
}

TEST_F (EditorWindowTest, HiddenWindowKeepsTheChildAndComesBack)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    EditorWindow window (*instance);
    ASSERT_TRUE (waitForWebViewChild());
    // Kept to tell a surviving child from a replacement: a restarted one would also give a list of
    // one, but with another pid.
    const auto child = webViewChildren().front();

    window.setMappedBehindTheFrameworksBack (false);
    pumpMessagesFor (500);
    window.setMappedBehindTheFrameworksBack (true);
    pumpMessagesFor (500);
    // The size is asserted first because front() on an empty vector is undefined.
    ASSERT_EQ (webViewChildren().size(), 1u);
    EXPECT_EQ (webViewChildren().front(), child);
}

TEST_F (EditorWindowTest, FiftyOpenCloseCyclesLeaveNothingBehind)
{
    // Each editor takes the child the last one left (kept for a second here): it ends by itself.
    setenv ("QUILLOTRON_WEBVIEW_KEEP_MS", "1000", 1);
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();

    // What the first editor sets up for the process (fonts, X connections) stays; count after it.
    {
        EditorWindow window (*instance);
        ASSERT_TRUE (waitForWebViewChild());
        ASSERT_TRUE (waitForPageProcess());
    }
    ASSERT_TRUE (pumpMessagesUntil ([] { return webViewChildren().empty(); }, 10000));
    pumpMessagesFor (200);
    const auto descriptors = countOpenDescriptors();
    const auto threads = countThreads();

    for (int i = 0; i < 50; ++i)
    {
        EditorWindow window (*instance);
        // Close at every stage of the start-up: before the child runs, while it starts, with the page up.
        if (i % 5 == 4)
            ASSERT_TRUE (waitForPageProcess()) << "cycle " << i;
        else
            pumpMessagesFor ((i % 5) * 40);
    }

    EXPECT_TRUE (pumpMessagesUntil ([] { return webViewChildren().empty(); }, 15000)) << webViewChildren().size();
    EXPECT_TRUE (pumpMessagesUntil ([] { return childProcesses (getpid()).size() == 1; }, 5000))
        << "processes other than Xvfb are left: " << childProcesses (getpid()).size();
    pumpMessagesFor (200);
    EXPECT_EQ (countOpenDescriptors(), descriptors);
    EXPECT_EQ (countThreads(), threads);
}

// Runs only as the process that the next test kills.
TEST_F (EditorWindowTest, DISABLED_KilledHostHelper)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr);
    EditorWindow window (*instance);
    ASSERT_TRUE (waitForWebViewChild());
    ASSERT_TRUE (waitForPageProcess());
    juce::String pids;
    for (auto pid : processTree (webViewChildren().front()))
        pids << pid << " ";
    // Must be written before the kill: SIGKILL cannot be caught, so nothing after it runs,
    // destructors included. The file is how the pids reach the test that started this process.
    juce::File (juce::SystemStats::getEnvironmentVariable ("QL3_KILLED_HOST_PIDS", {})).replaceWithText (pids);
    kill (getpid(), SIGKILL);
}

TEST_F (EditorWindowTest, WebViewProcessesEndWhenTheHostIsKilled)
{
    const auto pidFile = juce::File::createTempFile (".pids");
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    const auto command = "QL3_KILLED_HOST_PIDS=" + pidFile.getFullPathName().quoted() + " " + self.quoted()
                         + " --gtest_also_run_disabled_tests --gtest_filter=EditorWindowTest.DISABLED_KilledHostHelper >/dev/null 2>&1";
    const auto status = std::system (command.toRawUTF8());
    ASSERT_TRUE (WIFSIGNALED (status) || (WIFEXITED (status) && WEXITSTATUS (status) == 128 + SIGKILL)) << status;

    const auto pids = juce::StringArray::fromTokens (pidFile.loadFileAsString(), " ", "");
    pidFile.deleteFile();
    ASSERT_FALSE (pids.isEmpty());

    EXPECT_TRUE (pumpMessagesUntil ([&]
                                    {
                                        for (auto& p : pids)
                                            if (p.isNotEmpty() && processRuns (p.getIntValue()))
                                                return false;
                                        return true;
                                    },
                                    15000))
        << "still running: " << pids.joinIntoString (" ");
}
// A host that puts its own libraries first (a foreign GLib on the library path, GTK settings of
// its own) still shows the page: the web view's child runs on the system's libraries.
TEST_F (EditorWindowTest, ShowsThePageWhenTheHostBringsItsOwnLibraries)
{
    const std::pair<const char*, const char*> hostEnvironment[] {
        { "LD_LIBRARY_PATH", QL3_STUB_GLIB_DIR }, { "GTK_PATH", "/nonexistent/gtk" },
        { "GTK_MODULES", "ql3-missing-module" }, { "GIO_MODULE_DIR", "/nonexistent/gio" },
    };
    for (const auto& [name, value] : hostEnvironment)
        ::setenv (name, value, 1);

    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    {
        EditorWindow window (*instance);
        EXPECT_TRUE (waitForPageProcess()) << "WebKit did not start under the host's libraries";
        const auto painted = pumpMessagesUntil ([&] {
            const auto image = window.capture();
            if (! image.isValid())
                return false;
            const auto background = image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2);
            return countPixels (image, [background] (juce::Colour c) { return c != background; }) > 100;
        }, 20000);
        EXPECT_TRUE (painted) << "the page did not show";
    }
    for (const auto& [name, value] : hostEnvironment)
        ::unsetenv (name);
}

// The host resizes the plug-in's view as hosts do (the view's size constraint, then onSize): the
// editor's own limits hold, whatever the host asks for.
TEST_F (EditorWindowTest, TheHostsResizeKeepsTheEditorWithinItsLimits)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    EditorWindow window (*instance);
    auto* view = window.getEditor();
    ASSERT_NE (view, nullptr);
    struct Case
    {
        int width, height, expectedWidth, expectedHeight;
    };
    for (const auto& c : { Case { 200, 300, 392, 610 }, Case { 500, 700, 500, 700 }, Case { 4000, 3000, 2560, 1440 } })
    {
        view->setSize (c.width, c.height);
        pumpMessagesFor (50);
        EXPECT_EQ (view->getWidth(), c.expectedWidth) << c.width << " x " << c.height;
        EXPECT_EQ (view->getHeight(), c.expectedHeight) << c.width << " x " << c.height;
    }
}

} // namespace ql3::test
