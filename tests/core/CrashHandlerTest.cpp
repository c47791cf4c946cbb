/*
 * Checks the crash handler at two levels: its time formatting and time zone offset inside the test
 * process, and its signal handling in a separate child program, since a handled crash kills the
 * process it happens in. The child tests spawn the program with a private home folder, read its
 * standard error to the end, collect its exit status and then inspect the log folder. As the exact
 * second of a crash is unknown, log names and texts are compared with each second between the
 * start and end of the run. The offset the handler stores is shared by the whole process, so tests
 * that change TZ call tzset, then renew the offset through refreshTimeZone or install, and put
 * things back at the end.
 */
#include <gtest/gtest.h>

#include <core/CrashHandler.h>

#include "MessagePump.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; run copies the child's environment from it.
extern char** environ;

namespace
{
//==============================================================================
TEST (CrashHandlerFormat, TwelveHourClockAndFileName)
{
    struct Case
    {
        int year, month, day, hour, minute, second;
        const char* text;
        const char* file;
    };

    // The rows cover the turns of the 12-hour clock: hour 0 becomes 12am, hour 12 stays 12pm and
    // hour 15 becomes 3pm. Day and hour have no leading zero in the text, while the file form pads
    // every field and keeps 24 hours.
    const Case cases[] = {
        { 2025, 3, 7, 15, 4, 9, "7 Mar 2025 3:04:09pm", "20250307_150409" },
        { 2025, 1, 1, 0, 5, 3, "1 Jan 2025 12:05:03am", "20250101_000503" },
        { 2025, 12, 31, 12, 5, 3, "31 Dec 2025 12:05:03pm", "20251231_120503" },
        { 2024, 2, 29, 23, 59, 59, "29 Feb 2024 11:59:59pm", "20240229_235959" },
        { 2000, 10, 10, 11, 0, 0, "10 Oct 2000 11:00:00am", "20001010_110000" },
        { 1999, 6, 5, 1, 9, 1, "5 Jun 1999 1:09:01am", "19990605_010901" },
    };

    for (const auto& c : cases)
    {
        // Local seconds are plain civil time counted from 1970 (timegm is the inverse).
        struct tm tm {};
        // struct tm counts years from 1900 and months from zero, so March 2025 is stored as 125
        // and 2.
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        const auto local = (std::int64_t) timegm (&tm);

        // The file form is 15 characters, as in 20250307_150409, so 16 bytes hold it exactly with
        // its terminating zero.
        char text[32], file[16];
        ql3::CrashHandler::formatCrashTime (local, text);
        ql3::CrashHandler::formatFileTime (local, file);
        EXPECT_STREQ (text, c.text);
        EXPECT_STREQ (file, c.file);
    }
}

TEST (CrashHandlerFormat, MatchesJuceLocalTimeFormatting)
{
    // toLocalSeconds works from an offset stored earlier, so it is renewed before the comparison
    // with JUCE, which asks the system.
    ql3::CrashHandler::refreshTimeZone();
    const auto now = (std::int64_t) std::time (nullptr);

    // Every 37 minutes over the coming day and a half: JUCE's own forms of the local time.
    for (std::int64_t t = now; t < now + 36 * 3600; t += 37 * 60 + 11)
    {
        // juce::Time counts milliseconds. The step of 2231 s is not a whole number of minutes, so
        // the seconds digits change from one sample to the next as well.
        const juce::Time juceTime (t * 1000);
        char text[32], file[16];
        ql3::CrashHandler::formatCrashTime (ql3::CrashHandler::toLocalSeconds (t), text);
        ql3::CrashHandler::formatFileTime (ql3::CrashHandler::toLocalSeconds (t), file);
        EXPECT_EQ (juce::String (text), juceTime.toString (true, true, true, false));
        EXPECT_EQ (juce::String (file), juceTime.formatted ("%Y%m%d_%H%M%S"));
    }
}

TEST (CrashHandler, DumpDirectoryIsBesideTheApplicationDataFolder)
{
    // With an application data folder of ~/.config, the dumps belong in
    // ~/Logs/Quillotron/CrashDumps.
    const auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getParentDirectory()
                              .getChildFile ("Logs/Quillotron/CrashDumps");
    EXPECT_EQ (ql3::CrashHandler::getDumpDirectory(), expected);
}

//==============================================================================
// Runs the crash child with HOME and XDG_CONFIG_HOME in a fresh folder.
struct ChildResult
{
    // This is the raw value from waitpid, to be read with the WIFEXITED and WIFSIGNALED family of
    // macros.
    int status = 0;
    std::string standardError;
};

class CrashChild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name; the folder itself is made on the next line.
        home = juce::File::createTempFile ("");
        ASSERT_TRUE (home.createDirectory());
    }

    void TearDown() override { home.deleteRecursively(); }

    juce::File dumpDirectory() const { return home.getChildFile ("Logs/Quillotron/CrashDumps"); }

    // Starts the child with the given arguments and blocks until it has closed its standard error
    // and ended. extraEnv is one NAME=value entry added to the inherited environment.
    ChildResult run (std::vector<std::string> args, const char* extraEnv = nullptr)
    {
        int pipeFds[2];
        // Both pipe ends close by themselves when the child program starts. The copy made as its
        // standard error does not inherit the flag, so that is the only end the child keeps.
        EXPECT_EQ (::pipe2 (pipeFds, O_CLOEXEC), 0);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[1], STDERR_FILENO);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            // rfind with position 0 tests for a prefix. The inherited entries are left out so that
            // the child finds just one value for each name, the one added below.
            if (entry.rfind ("HOME=", 0) != 0 && entry.rfind ("XDG_CONFIG_HOME=", 0) != 0)
                env.push_back (entry);
        }
        env.push_back ("HOME=" + home.getFullPathName().toStdString());
        env.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());
        if (extraEnv != nullptr)
            env.push_back (extraEnv);

        // These arrays point into the strings of env, program and args. They are filled after the
        // last push_back to env, as a growing vector could move its strings and leave the pointers
        // dangling. Both lists must end with a null pointer.
        std::vector<char*> envp, argv;
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        std::string program = QL3_CRASH_CHILD;
        argv.push_back (program.data());
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        pid_t pid = 0;
        const auto spawned = posix_spawn (&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeFds[1]);
        EXPECT_EQ (spawned, 0);

        ChildResult result;
        char buffer[4096];
        // Reading stops at end of file, which can only come because the parent has already closed
        // its own write end. The pipe is drained before waitpid, since a child blocked on a full
        // pipe would never end.
        for (;;)
        {
            const auto n = ::read (pipeFds[0], buffer, sizeof (buffer));
            if (n <= 0)
                break;
            result.standardError.append (buffer, (size_t) n);
        }
        ::close (pipeFds[0]);
        ::waitpid (pid, &result.status, 0);
        return result;
    }

    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    static int countOccurrences (const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto pos = text.find (what); pos != std::string::npos; pos = text.find (what, pos + 1))
            ++n;
        return n;
    }

    // Checks the one crash log of the folder and the child's standard error.
    void expectCrashLog (const ChildResult& result, int signalNumber, std::int64_t startSeconds, std::int64_t endSeconds)
    {
        // An ASSERT here returns from this helper only, and the calling test goes on.
        ASSERT_TRUE (WIFSIGNALED (result.status)) << result.standardError;
        // The child dies by SIGKILL whatever the first signal was, so the original signal can only
        // be checked through the number in the log text.
        EXPECT_EQ (WTERMSIG (result.status), SIGKILL);

        const auto logs = dumpDirectory().findChildFiles (juce::File::findFiles, false, "*");
        ASSERT_EQ (logs.size(), 1) << result.standardError;
        const auto log = logs.getFirst();

        EXPECT_EQ (countOccurrences (result.standardError, "CrashHandler installed. Dumps will be stored in " + dumpDirectory().getFullPathName().toStdString() + "\n"), 1)
            << result.standardError;
        EXPECT_NE (result.standardError.find ("Crash log written to: " + log.getFullPathName().toStdString() + "\n"), std::string::npos)
            << result.standardError;

        juce::MemoryBlock bytes;
        ASSERT_TRUE (log.loadFileAsData (bytes));
        ASSERT_GT (bytes.getSize(), 2u);
        // The log ends with a newline followed by a zero byte that is part of the file. The text
        // compared below leaves that last byte out.
        EXPECT_EQ (static_cast<const char*> (bytes.getData())[bytes.getSize() - 1], 0);
        EXPECT_EQ (static_cast<const char*> (bytes.getData())[bytes.getSize() - 2], '\n');
        const juce::String text (static_cast<const char*> (bytes.getData()), bytes.getSize() - 1);

        // The name and the first line name a second between the start and the end of the run.
        bool matched = false;
        // With a start of 100 and an end of 101, both seconds are tried. juce::Time uses the zone
        // of the test process, so this helper suits only children that run in the same zone.
        for (auto t = startSeconds; t <= endSeconds && ! matched; ++t)
        {
            const juce::Time when (t * 1000);
            const auto expectedText = "Quillotron crash captured at " + when.toString (true, true, true, false)
                                      + "\nSignal: " + juce::String (signalNumber) + "\n";
            // The whole text has to match, so any extra line in the log fails the test.
            matched = text == expectedText;
        }
        EXPECT_TRUE (matched) << text;
        EXPECT_TRUE (log.getFileName().matchesWildcard ("CrashLog_????????_??????.txt", false)) << log.getFileName();

        bool nameMatched = false;
        // The name is searched for separately from the text; each has to match some second of the
        // run.
        for (auto t = startSeconds; t <= endSeconds && ! nameMatched; ++t)
            nameMatched = log.getFileName() == "CrashLog_" + juce::Time (t * 1000).formatted ("%Y%m%d_%H%M%S") + ".txt";
        EXPECT_TRUE (nameMatched) << log.getFileName();
    }

    juce::File home;
};

TEST_F (CrashChild, SegmentationFaultWritesTheLogAndEndsWithSigkill)
{
    // Reading the clock before and after the run brackets the moment of the crash.
    const auto start = (std::int64_t) std::time (nullptr);
    const auto result = run ({ "segv" });
    const auto end = (std::int64_t) std::time (nullptr);
    expectCrashLog (result, SIGSEGV, start, end);
}

TEST_F (CrashChild, AbortWritesTheLogAndEndsWithSigkill)
{
    const auto start = (std::int64_t) std::time (nullptr);
    const auto result = run ({ "abort" });
    const auto end = (std::int64_t) std::time (nullptr);
    expectCrashLog (result, SIGABRT, start, end);
}

TEST_F (CrashChild, EveryHandledSignalIsCaught)
{
    for (int sig : { SIGFPE, SIGILL, SIGBUS, SIGSYS })
    {
        // expectCrashLog demands exactly one log, so the one from the previous signal is removed
        // first.
        dumpDirectory().deleteRecursively();
        const auto start = (std::int64_t) std::time (nullptr);
        const auto result = run ({ "raise", std::to_string (sig) });
        const auto end = (std::int64_t) std::time (nullptr);
        SCOPED_TRACE (sig);
        expectCrashLog (result, sig, start, end);
    }
}

TEST_F (CrashChild, LocalTimeFollowsTheTimeZone)
{
    // A zone far from UTC (POSIX form, no zone files needed): the log must show local time.
    const auto start = (std::int64_t) std::time (nullptr);
    // POSIX zone strings count westwards, so QLT-9:30 lies 9 h 30 min east of UTC.
    const auto result = run ({ "segv" }, "TZ=QLT-9:30");
    const auto end = (std::int64_t) std::time (nullptr);

    const auto logs = dumpDirectory().findChildFiles (juce::File::findFiles, false, "*");
    ASSERT_EQ (logs.size(), 1) << result.standardError;

    bool matched = false;
    for (auto t = start; t <= end && ! matched; ++t)
    {
        char file[16];
        // The zone applies to the child only. The test adds the 34200 s itself, as juce::Time
        // would give this process's own local time.
        ql3::CrashHandler::formatFileTime (t + 9 * 3600 + 30 * 60, file);
        matched = logs.getFirst().getFileName() == "CrashLog_" + juce::String (file) + ".txt";
    }
    EXPECT_TRUE (matched) << logs.getFirst().getFileName();
}

TEST_F (CrashChild, SecondInstallDoesNothing)
{
    const auto result = run ({ "twice" });
    ASSERT_TRUE (WIFEXITED (result.status));
    EXPECT_EQ (WEXITSTATUS (result.status), 0);
    // The status alone would not show a repeated installation; the single message does.
    EXPECT_EQ (countOccurrences (result.standardError, "CrashHandler installed."), 1) << result.standardError;
}

TEST_F (CrashChild, UnloadingPutsThePreviousHandlersBack)
{
    const auto result = run ({ "restore" });
    ASSERT_TRUE (WIFEXITED (result.status)) << result.standardError;
    // The exit status and the message together show which handler ran. The checks below add that
    // the crash handler wrote no log and made no folder.
    EXPECT_EQ (WEXITSTATUS (result.status), 42) << result.standardError;
    EXPECT_NE (result.standardError.find ("previous handler"), std::string::npos);
    EXPECT_EQ (result.standardError.find ("Crash log written to"), std::string::npos);
    EXPECT_FALSE (dumpDirectory().exists());
}

TEST_F (CrashChild, UnwritableFolderLeavesNoLogButStillKills)
{
    // A file where the Logs folder should be: the folder cannot be made (root ignores permissions).
    ASSERT_TRUE (home.getChildFile ("Logs").replaceWithText ("not a folder"));
    const auto result = run ({ "segv" });
    ASSERT_TRUE (WIFSIGNALED (result.status));
    // Failing to write the log must not keep the process alive: the end is the same as after a
    // successful dump.
    EXPECT_EQ (WTERMSIG (result.status), SIGKILL);
    EXPECT_EQ (result.standardError.find ("Crash log written to"), std::string::npos) << result.standardError;
}
} // namespace

namespace
{
TEST (CrashHandlerFormat, OffsetChangeWithinTheNextHoursIsPrepared)
{
    // A zone whose daylight-saving time starts in the coming hour (POSIX rule, no zone files).
    // Its standard offset puts local time between 10:00 and 11:00 now, so the rule's day holds
    // the whole change on any day of the year, 31 December included.
    const auto now = std::time (nullptr);
    struct tm utc {};
    gmtime_r (&now, &utc);
    // glibc reads a POSIX rule for the UTC year of the time it converts, so across the end of that
    // year it gives next year's offset: the handler's two-hour look-ahead cannot be checked then.
    if (utc.tm_mon == 11 && utc.tm_mday == 31 && utc.tm_hour >= 22)
        GTEST_SKIP() << "the last two hours of the UTC year";
    // At 15:20 UTC this gives -5, so local standard time is 10:20 on the same date.
    const int eastHours = 10 - utc.tm_hour; // -13 to +10
    const auto localNow = now + (std::time_t) eastHours * 3600;
    struct tm standard {};
    gmtime_r (&localNow, &standard);
    const auto day = std::to_string (standard.tm_yday); // zero-based, leap days counted
    // The signs are turned round for POSIX, and daylight time lies one hour further east: -5 gives
    // AAA5BBB4. The change comes at 11:00 local time, 40 minutes after 10:20, and the change back
    // at 23:00 is out of reach of the two hours checked.
    const auto rule = "AAA" + std::to_string (-eastHours) + "BBB" + std::to_string (-eastHours - 1) + "," + day
                      + "/11:00:00," + day + "/23:00:00";
    ::setenv ("TZ", rule.c_str(), 1);
    ::tzset();
    // This must follow tzset, so that the handler picks up the new rule and not the old zone.
    ql3::CrashHandler::refreshTimeZone();

    struct tm before {}, after {};
    const auto later = now + 2 * 3600;
    localtime_r (&now, &before);
    localtime_r (&later, &after);
    // Makes sure that the C library itself sees the change within two hours; otherwise the loop
    // below would prove nothing about it.
    ASSERT_EQ (after.tm_gmtoff - before.tm_gmtoff, 3600) << rule;

    // The offset is not refreshed inside the loop, so the handler must apply the coming change
    // from what it stored before. Steps of 97 s sample both sides of it.
    for (auto t = now; t < now + 2 * 3600; t += 97)
    {
        struct tm local {};
        localtime_r (&t, &local);
        EXPECT_EQ (ql3::CrashHandler::toLocalSeconds ((std::int64_t) t), (std::int64_t) t + local.tm_gmtoff) << t;
    }

    ::unsetenv ("TZ");
    ::tzset();
    // Later tests in this process use the same stored offset, so it goes back to the zone in force
    // without TZ.
    ql3::CrashHandler::refreshTimeZone();
}
} // namespace

namespace
{
// A host unloads its last instance (JUCE shuts down, deleting the refresher with everything
// deleted at shutdown) and later makes a new one: the offset is current at once and stays so.
TEST (CrashHandlerTimeZone, StaysCurrentAcrossInstanceLifetimes)
{
    const auto now = (std::int64_t) std::time (nullptr);
    ::setenv ("TZ", "AAA-1", 1);
    ::tzset();
    ql3::CrashHandler::install();
    // The refresher is checked only after the message loop has run for a while.
    ql3::test::pumpMessagesFor (50);
    EXPECT_TRUE (ql3::CrashHandler::isRefreshingTimeZone());
    EXPECT_EQ (ql3::CrashHandler::toLocalSeconds (now), now + 3600);

    // Stands in for JUCE's shutdown, which deletes the refresher along with the other registered
    // objects.
    juce::DeletedAtShutdown::deleteAll();
    EXPECT_FALSE (ql3::CrashHandler::isRefreshingTimeZone());

    ::setenv ("TZ", "BBB-3", 1);
    ::tzset();
    ql3::CrashHandler::install();
    // Checked before any message is pumped: install itself must replace the old +1 h offset with
    // +3 h, without waiting for the refresher.
    EXPECT_EQ (ql3::CrashHandler::toLocalSeconds (now), now + 3 * 3600);
    ql3::test::pumpMessagesFor (50);
    // The second install has to bring back a refresher after the first one was deleted.
    EXPECT_TRUE (ql3::CrashHandler::isRefreshingTimeZone());

    ::unsetenv ("TZ");
    ::tzset();
    ql3::CrashHandler::refreshTimeZone();
}
} // namespace
