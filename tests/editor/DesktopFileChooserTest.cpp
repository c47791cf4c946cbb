/*
 * Checks the chooser that runs zenity or kdialog as a separate program and reads the chosen paths
 * from its output. The first tests call the static steps alone: commandLine turns a request into
 * arguments, and parseOutput turns output into files. One test replaces the dialog with an
 * override to see the request itself. The rest put shell scripts in place of the programs and run
 * the whole path, from launchAsync through the child process to the callback. That callback
 * arrives through the message loop, so those tests have to pump messages while they wait.
 */
#include <gtest/gtest.h>

#include <fnmatch.h>

#include "FakeProgram.h"
#include "MessagePump.h"
#include "editor/DesktopFileChooser.h"

using Quillotron::DesktopFileChooser;
using Program = DesktopFileChooser::Program;

namespace
{
// As the expected command lines show, addFlags asks for several files, exportFlags for a save
// dialog with an overwrite question, and importFlags for one existing file.
constexpr int addFlags = 21, exportFlags = 134, importFlags = 5;
const juce::String audioPatterns = "*.wav;*.aif;*.aiff;*.mp3;*.flac;*.ogg;*.m4a;*.aac";

DesktopFileChooser::Request request (const juce::String& title, const juce::String& patterns, int flags)
{
    DesktopFileChooser::Request r;
    r.title = title;
    r.patterns = patterns;
    r.flags = flags;
    // A fixed folder keeps the expected arguments independent of the user who runs the tests.
    r.startFolder = juce::File ("/home/user");
    return r;
}

// Runs one chooser to its end; the results, or nothing when the callback never came.
std::optional<juce::Array<juce::File>> runChooser (int flags, int timeoutMs = 10000)
{
    auto chooser = std::make_shared<DesktopFileChooser> ("Title", juce::File(), "*.wav");
    std::optional<juce::Array<juce::File>> results;
    // The callback holds a shared_ptr to the chooser, so the chooser lives as long as its callback
    // does. An empty array in the result means that nothing was chosen, which differs from no
    // result at all.
    chooser->launchAsync (flags, [&results, chooser] (const DesktopFileChooser& c) { results = c.getResults(); });
    ql3::test::pumpMessagesUntil ([&] { return results.has_value(); }, timeoutMs);
    return results;
}
} // namespace

TEST (DesktopFileChooser, ZenityGetsAnExplicitStartFolderAndALineFeedSeparator)
{
    // Semicolons become spaces and each letter becomes a pair of both cases, while digits stay:
    // "*.mp3" turns into "*.[mM][pP]3". The start folder ends in a slash, so that it is taken as a
    // folder and not as a suggested file name.
    EXPECT_EQ (DesktopFileChooser::commandLine (Program::zenity, request ("Select Audio Files", audioPatterns, addFlags)),
               juce::StringArray ({ "zenity", "--file-selection", "--title=Select Audio Files", "--multiple", "--separator=\n",
                                    "--file-filter=*.[wW][aA][vV] *.[aA][iI][fF] *.[aA][iI][fF][fF] *.[mM][pP]3 *.[fF][lL][aA][cC] *.[oO][gG][gG] *.[mM]4[aA] *.[aA][aA][cC]", "--filename=/home/user/" }));

    EXPECT_EQ (DesktopFileChooser::commandLine (Program::zenity, request ("Export Playlist as M3U8", "*.m3u8", exportFlags)),
               juce::StringArray ({ "zenity", "--file-selection", "--title=Export Playlist as M3U8", "--save", "--confirm-overwrite",
                                    "--file-filter=*.[mM]3[uU]8", "--filename=/home/user/" }));

    EXPECT_EQ (DesktopFileChooser::commandLine (Program::zenity, request ("Import Playlist from M3U8", "*.m3u8;*.m3u", importFlags)),
               juce::StringArray ({ "zenity", "--file-selection", "--title=Import Playlist from M3U8",
                                    "--file-filter=*.[mM]3[uU]8 *.[mM]3[uU]", "--filename=/home/user/" }));
}

// The dialogs' filters are case-sensitive globs: the patterns they get match names in any case.
TEST (DesktopFileChooser, FiltersMatchNamesInAnyCase)
{
    const auto args = DesktopFileChooser::commandLine (Program::zenity, request ("Select Audio Files", audioPatterns, addFlags));
    juce::StringArray patterns;
    for (const auto& a : args)
        if (a.startsWith ("--file-filter="))
            patterns.addTokens (a.fromFirstOccurrenceOf ("=", false, false), " ", "");
    // Without this check an empty pattern list would let the second loop below pass without
    // testing anything.
    ASSERT_FALSE (patterns.isEmpty());
    for (const char* name : { "LOUD.WAV", "Take.Flac", "ZOOM0001.WAV", "mix.wav", "song.M4A", "Song.Aiff" })
    {
        bool matched = false;
        for (const auto& p : patterns)
            matched = matched || ::fnmatch (p.toRawUTF8(), name, 0) == 0;
        EXPECT_TRUE (matched) << name;
    }
    // No pattern may match here. "mix.wav.bak" shows that the extension has to end the name.
    for (const char* name : { "notes.txt", "mix.wav.bak" })
        for (const auto& p : patterns)
            EXPECT_NE (::fnmatch (p.toRawUTF8(), name, 0), 0) << name << " " << p;
}

TEST (DesktopFileChooser, KdialogGetsTheSameRequests)
{
    // Here the folder is a plain argument without a trailing slash, and the filter stands in
    // parentheses. --separate-output puts each file on its own line, so the output has the same
    // form as zenity's with a line feed separator.
    EXPECT_EQ (DesktopFileChooser::commandLine (Program::kdialog, request ("Select Audio Files", audioPatterns, addFlags)),
               juce::StringArray ({ "kdialog", "--title=Select Audio Files", "--multiple", "--separate-output", "--getopenfilename",
                                    "/home/user", "(*.[wW][aA][vV] *.[aA][iI][fF] *.[aA][iI][fF][fF] *.[mM][pP]3 *.[fF][lL][aA][cC] *.[oO][gG][gG] *.[mM]4[aA] *.[aA][aA][cC])" }));

    EXPECT_EQ (DesktopFileChooser::commandLine (Program::kdialog, request ("Export Playlist as M3U8", "*.m3u8", exportFlags)),
               juce::StringArray ({ "kdialog", "--title=Export Playlist as M3U8", "--getsavefilename", "/home/user", "(*.[mM]3[uU]8)" }));
}

TEST (DesktopFileChooser, StartsInTheHomeFolderForAnEmptyInitialFile)
{
    std::optional<DesktopFileChooser::Request> seen;
    DesktopFileChooser::setDialogOverrideForTests ([&] (const DesktopFileChooser::Request& r, auto close)
    {
        seen = r;
        close ({});
    });

    auto chooser = std::make_shared<DesktopFileChooser> ("Select Audio Files", juce::File(), audioPatterns);
    bool called = false;
    // No messages are pumped in this test, so the callback has to come from within launchAsync
    // when the override closes the dialog at once.
    chooser->launchAsync (addFlags, [&] (const DesktopFileChooser& c) { called = c.getResults().isEmpty(); });
    // Cleared before the first ASSERT_, because the override refers to the local "seen" and must
    // not survive an early return.
    DesktopFileChooser::setDialogOverrideForTests (nullptr);

    ASSERT_TRUE (seen);
    EXPECT_TRUE (called);
    EXPECT_EQ (seen->startFolder, juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    EXPECT_EQ (seen->title, "Select Audio Files");
    EXPECT_EQ (seen->patterns, audioPatterns);
    EXPECT_EQ (seen->flags, addFlags);
}

TEST (DesktopFileChooser, OutputIsSplitOnLineFeedsOnlyAndKeptWhole)
{
    using Files = juce::Array<juce::File>;
    // Colons and spaces, even at the start of a name, are legal in paths and must survive. Only
    // the line feed separates files.
    EXPECT_EQ (DesktopFileChooser::parseOutput ("/a/b:c.wav\n/d/ e .wav\n", true), Files ({ juce::File ("/a/b:c.wav"), juce::File ("/d/ e .wav") }));
    // With a single choice there is nothing to split, so an inner line feed belongs to the name
    // and just the final one is removed.
    EXPECT_EQ (DesktopFileChooser::parseOutput ("/a/one\nline.m3u8\n", false), Files ({ juce::File ("/a/one\nline.m3u8") }));
    EXPECT_EQ (DesktopFileChooser::parseOutput ("/a/x.wav", true), Files ({ juce::File ("/a/x.wav") }));
    // Lines that are not absolute paths are dropped, including the empty one.
    EXPECT_EQ (DesktopFileChooser::parseOutput ("relative.wav\n\n/b.wav\n", true), Files ({ juce::File ("/b.wav") }));
    EXPECT_TRUE (DesktopFileChooser::parseOutput ("", true).isEmpty());
    EXPECT_TRUE (DesktopFileChooser::parseOutput ("\n", false).isEmpty());
}

TEST (DesktopFileChooser, RunsTheDesktopProgramAndLeavesTheWorkingDirectoryAlone)
{
    ql3::test::FakePrograms fakes (true);
    const auto record = fakes.folder.getChildFile ("record");
    // The script writes each argument in brackets to one file and its working directory to
    // another, then prints two paths as if the user had picked them.
    fakes.add ("zenity",
               "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record.getFullPathName() + "'\n"
               "pwd > '" + record.getFullPathName() + ".cwd'\n"
               "printf '%s\\n' '/music/a:b.wav' '/music/c d.flac'");

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto results = runChooser (addFlags);
    ASSERT_TRUE (results);
    EXPECT_EQ (*results, juce::Array<juce::File> ({ juce::File ("/music/a:b.wav"), juce::File ("/music/c d.flac") }));
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), cwd);

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    // The program name is absent because "$@" leaves it out. The folder is the home folder, since
    // runChooser passes an empty initial file.
    EXPECT_EQ (record.loadFileAsString(), "[--file-selection][--title=Title][--multiple][--separator=\n][--file-filter=*.[wW][aA][vV]][--filename=" + home + "/]");
    EXPECT_EQ (juce::File (record.getFullPathName() + ".cwd").loadFileAsString().trim(), cwd.getFullPathName());
}

TEST (DesktopFileChooser, ACancelledOrFailedDialogChoosesNothing)
{
    ql3::test::FakePrograms fakes (true);

    // A failing exit status still has to bring the callback, with an empty result, or the caller
    // would wait forever.
    fakes.add ("zenity", "exit 1");
    auto results = runChooser (importFlags);
    ASSERT_TRUE (results);
    EXPECT_TRUE (results->isEmpty());

    // Output from a program that failed is not taken as a choice.
    fakes.add ("zenity", "echo /music/a.wav; exit 5");
    results = runChooser (importFlags);
    ASSERT_TRUE (results);
    EXPECT_TRUE (results->isEmpty());
}

TEST (DesktopFileChooser, KdialogInAKdeSessionOrWhereZenityIsMissing)
{
    ql3::test::FakePrograms fakes (true);
    // The three runs cover the choice of program: kdialog when it is the only one, zenity when
    // both exist, and kdialog again when both exist but KDE_FULL_SESSION is set.
    fakes.add ("kdialog", "echo /from/kdialog.m3u8");

    auto results = runChooser (importFlags);
    ASSERT_TRUE (results);
    EXPECT_EQ (*results, juce::Array<juce::File> ({ juce::File ("/from/kdialog.m3u8") }));

    fakes.add ("zenity", "echo /from/zenity.m3u8");
    results = runChooser (importFlags);
    ASSERT_TRUE (results);
    EXPECT_EQ (*results, juce::Array<juce::File> ({ juce::File ("/from/zenity.m3u8") }));

    ::setenv ("KDE_FULL_SESSION", "true", 1);
    // The environment is restored before the checks, so that a failed ASSERT_ cannot leave the
    // variable set for later tests.
    results = runChooser (importFlags);
    ::unsetenv ("KDE_FULL_SESSION");
    ASSERT_TRUE (results);
    EXPECT_EQ (*results, juce::Array<juce::File> ({ juce::File ("/from/kdialog.m3u8") }));
}

TEST (DesktopFileChooser, DestroyedWhileOpenItCallsNothingAndEndsTheDialog)
{
    ql3::test::FakePrograms fakes (true);
    const auto pidFile = fakes.folder.getChildFile ("pid");
    // exec keeps the process id, so the number written by the shell is that of the sleeping
    // process. The 30 s sleep outlasts the 10 s wait below, so a process that vanishes in time was
    // ended by the chooser.
    fakes.add ("zenity", "echo $$ > '" + pidFile.getFullPathName() + "'; exec /bin/sleep 30");

    bool called = false;
    {
        DesktopFileChooser chooser ("Title", juce::File(), "*.wav");
        chooser.launchAsync (addFlags, [&] (const DesktopFileChooser&) { called = true; });
        // The redirection creates the file before the id is written, so the test waits for content
        // and not just for the file. Leaving the block then destroys the chooser with its dialog
        // open.
        ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return pidFile.loadFileAsString().trim().isNotEmpty(); }));
    }

    const auto proc = juce::File ("/proc/" + pidFile.loadFileAsString().trim());
    // On Linux a killed process keeps its /proc entry until its parent has waited for it, so this
    // checks that the child is also reaped.
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return ! proc.exists(); }, 10000));
    // Gives a callback that was already on its way the time to arrive and be noticed.
    ql3::test::pumpMessagesFor (100);
    EXPECT_FALSE (called);
}
