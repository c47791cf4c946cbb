/*
 * Tests which links are accepted, how an accepted one reaches the external opener, and how child
 * processes are started, read and reaped. The opener tests put a fake xdg-open in place that
 * writes what it sees into files, and they pump messages until its last file appears before
 * reading the others. The launcher tests follow the life of a child: start gives a pid and, on
 * request, an output descriptor, which the caller reads and closes before handing the pid to
 * reapInBackground. Several checks read /proc, so they need Linux.
 */
#include <gtest/gtest.h>

#include "FakeProgram.h"
#include "MessagePump.h"
#include "editor/ChildProcessLauncher.h"
#include "editor/LinkOpener.h"

#include <fcntl.h>
#include <unistd.h>

using Quillotron::ChildProcessLauncher;
using Quillotron::LinkOpener;

TEST (LinkOpener, AcceptsOnlyAbsoluteHttpHttpsAndMailtoLinks)
{
    const std::pair<const char*, bool> cases[] {
        { "https://example.org", true },
        { "https://example.org/a/b?c=d#e", true },
        { "http://example.org:8080/", true },
        { "HTTPS://Example.org", true },
        { "https://user@example.org/", true },
        { "mailto:someone@example.org", true },
        { "MailTo:someone@example.org?subject=Hi", true },
        { "", false },
        { "https://", false },
        { "https:///path", false },
        { "https://user@/", false },
        { "https://:443/", false },
        { "http:/example.org", false },
        { "https:example.org", false },
        { "mailto:", false },
        { "ftp://example.org", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "git+https://example.org/repo.git", false },
        { "/usr/bin/xterm", false },
        { "xterm", false },
        { "example.org", false },
        { "https://exa mple.org", false },
        { "https://example.org/\n", false },
        { " https://example.org", false },
        { "https://example.org/\t", false },
        { "-https://example.org", false },
    };

    for (auto [url, accepted] : cases)
        EXPECT_EQ (LinkOpener::isAcceptedLink (url), accepted) << url;
}

TEST (LinkOpener, StartsTheOpenerWithTheUrlAsItsOnlyArgumentWithoutShellOrInheritedDescriptors)
{
    ql3::test::FakePrograms fakes;
    const auto record = fakes.folder.getChildFile ("record");
    const auto pwned = fakes.folder.getChildFile ("pwned");
    // One argument goes on each line, so a split URL would show as extra lines. $$ is the script's
    // own process, and field 6 of its stat entry is the session id. ".done" comes last, so once it
    // exists the other files are complete.
    fakes.add ("xdg-open",
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.getFullPathName() + ".args'\n"
               "ls /proc/$$/fd > '" + record.getFullPathName() + ".fds'\n"
               "cut -d' ' -f6 /proc/$$/stat > '" + record.getFullPathName() + ".sid'\n"
               "touch '" + record.getFullPathName() + ".done'");

    // A descriptor the host left open to children must not reach the opener.
    const int leaked = dup2 (open ("/dev/null", O_RDONLY), 77);
    // dup2 leaves close-on-exec off on the new descriptor, so a plain fork and exec would pass 77
    // on.
    ASSERT_EQ (leaked, 77);

    // Holds a command substitution, quotes, a semicolon and backquotes. A shell that evaluated it
    // would create the file pwned. ${IFS} takes the place of a space, which isAcceptedLink would
    // refuse.
    const juce::String url = "https://example.org/$(touch${IFS}" + pwned.getFullPathName() + ")?a='b'&c=\"d\";e`f`";
    ASSERT_TRUE (LinkOpener::isAcceptedLink (url));
    EXPECT_TRUE (LinkOpener::open (url));

    const auto done = juce::File (record.getFullPathName() + ".done");
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([&] { return done.exists(); }, 10000));
    close (77);

    EXPECT_EQ (juce::File (record.getFullPathName() + ".args").loadFileAsString(), url + "\n");
    EXPECT_FALSE (pwned.exists());

    juce::StringArray fds;
    fds.addLines (juce::File (record.getFullPathName() + ".fds").loadFileAsString());
    fds.removeEmptyStrings();
    EXPECT_FALSE (fds.contains ("77"));
    // The three standard descriptors must still be open, or the first file the opener opened would
    // take one of their numbers.
    EXPECT_TRUE (fds.contains ("0") && fds.contains ("1") && fds.contains ("2"));

    // A session of its own, apart from the host's.
    EXPECT_NE (juce::File (record.getFullPathName() + ".sid").loadFileAsString().trim().getIntValue(), (int) getsid (0));
}

TEST (LinkOpener, RefusedTextsStartNothingAndAMissingOpenerAnswersFalse)
{
    {
        ql3::test::FakePrograms fakes;
        const auto ran = fakes.folder.getChildFile ("ran");
        fakes.add ("xdg-open", "touch '" + ran.getFullPathName() + "'");

        for (auto* text : { "", "file:///etc/passwd", "/bin/true", "javascript:x" })
            EXPECT_FALSE (LinkOpener::open (text)) << text;

        // A start would happen in another process, so its absence can only be seen after giving it
        // time to run.
        ql3::test::pumpMessagesFor (300);
        EXPECT_FALSE (ran.exists());
    }

    // The link below is a valid one, so the false answer must come from the failed start and not
    // from the link check.
    ql3::test::FakePrograms empty (true);
    EXPECT_FALSE (LinkOpener::open ("https://example.org"));
}

TEST (ChildProcessLauncher, ReapsInTheBackgroundSoNoZombieStays)
{
    auto started = ChildProcessLauncher::start ({ "sh", "-c", "exit 0" }, false);
    ASSERT_TRUE (started);
    // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance
    // proves the reaping and not just the exit.
    const auto proc = juce::File ("/proc/" + juce::String (started->pid));
    ChildProcessLauncher::reapInBackground (started->pid);
    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return ! proc.exists(); }, 10000));
}

TEST (ChildProcessLauncher, CapturesOutputAndFindsProgramsOnPath)
{
    // The argument with a space must arrive as one. The format carries a backslash and an n, which
    // printf itself turns into the line feed.
    auto started = ChildProcessLauncher::start ({ "printf", "%s\\n", "a b:c" }, true);
    ASSERT_TRUE (started);
    ASSERT_GE (started->outputFd, 0);

    juce::String text;
    ql3::test::pumpMessagesUntil ([&]
    {
        char buffer[64];
        const auto n = read (started->outputFd, buffer, sizeof (buffer));
        if (n > 0)
            text += juce::String (buffer, (size_t) n);
        // Zero is the end of the output, reached once the child's side is closed. A negative
        // result only means another try on the next round.
        return n == 0;
    });
    close (started->outputFd);
    ChildProcessLauncher::reapInBackground (started->pid);
    EXPECT_EQ (text, "a b:c\n");

    EXPECT_TRUE (ChildProcessLauncher::isOnPath ("sh"));
    EXPECT_FALSE (ChildProcessLauncher::isOnPath ("ql3-no-such-program"));
    // A name with a slash is a path, not something to search for on PATH, so it is false even
    // where the file exists.
    EXPECT_FALSE (ChildProcessLauncher::isOnPath ("/bin/sh"));
    // A program that cannot be found is already reported by start, so the caller gets no pid that
    // would need reaping.
    EXPECT_FALSE (ChildProcessLauncher::start ({ "ql3-no-such-program" }, true));
    EXPECT_FALSE (ChildProcessLauncher::start ({}, false));
}
