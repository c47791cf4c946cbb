// A real desktop dialog (zenity) under Xvfb, driven like a user with xdotool.

#include <gtest/gtest.h>

#include "MessagePump.h"
#include "XServer.h"
#include "editor/ChildProcessLauncher.h"
#include "editor/DesktopFileChooser.h"

#include <csignal>
#include <sys/wait.h>
#include "TempFolder.h"

using Quillotron::ChildProcessLauncher;
using Quillotron::DesktopFileChooser;

TEST (DesktopFileChooserX11, ARealDialogOpensAndReturnsTheChosenFileIntact)
{
    if (! ChildProcessLauncher::isOnPath ("zenity") || ! ChildProcessLauncher::isOnPath ("xdotool"))
        GTEST_SKIP() << "zenity and xdotool are needed";
    ASSERT_TRUE (ql3::test::xServer().isRunning()) << ql3::test::xServer().error();

    ::unsetenv ("KDE_FULL_SESSION");
    const auto dir = ql3::test::makeTemporaryFolder ("ql3-chooser");
    const auto chosen = dir.getChildFile ("take:1, final.wav");
    ASSERT_TRUE (dir.isDirectory());
    ASSERT_TRUE (chosen.replaceWithText ("x"));

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    auto chooser = std::make_shared<DesktopFileChooser> ("Select Audio Files", juce::File(),
                                                         "*.wav;*.aif;*.aiff;*.mp3;*.flac;*.ogg;*.m4a;*.aac");
    std::optional<juce::Array<juce::File>> results;
    chooser->launchAsync (21, [&results, chooser] (const DesktopFileChooser& c) { results = c.getResults(); });
    chooser.reset();

    // Type the path into the dialog's location field, then accept it ("type" takes every
    // argument after it as text, so the two steps are two runs). The search waits for the window
    // to be mapped: GTK names it before it maps it, and focusing an unmapped window is an X error.
    const auto run = [] (const juce::StringArray& command)
    {
        auto p = ChildProcessLauncher::start (command, false);
        if (! p)
            return false;
        int status = 0;
        const bool ended = ql3::test::pumpMessagesUntil ([&] { return ::waitpid (p->pid, &status, WNOHANG) == p->pid; }, 30000);
        if (! ended)
        {
            ::kill (p->pid, SIGKILL);
            ::waitpid (p->pid, nullptr, 0);
        }
        return ended && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    };

    auto typePath = juce::StringArray ({ "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Select Audio Files$",
                                         "windowfocus", "--sync", "key", "ctrl+l", "sleep", "0.5", "type" });
    typePath.add (chosen.getFullPathName());
    EXPECT_TRUE (run (typePath));
    EXPECT_TRUE (run ({ "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Select Audio Files$", "windowfocus", "--sync", "sleep", "0.3", "key", "Return" }));

    const bool closed = ql3::test::pumpMessagesUntil ([&] { return results.has_value(); }, 30000);
    dir.deleteRecursively();

    ASSERT_TRUE (closed);
    EXPECT_EQ (*results, juce::Array<juce::File> ({ chosen }));
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), cwd);
}
