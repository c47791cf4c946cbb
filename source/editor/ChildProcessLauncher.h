#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <sys/types.h>

namespace Quillotron
{
// Starts the desktop programs that the editor uses (the link opener, the file dialog) from inside
// the host's process: the program is looked up on PATH and started with an argument vector,
// never through a shell; it inherits none of the host's file descriptors (standard input and
// error on /dev/null, standard output on /dev/null or a pipe back to us), gets default signal
// dispositions and an empty signal mask, and runs in a session of its own. The host's working
// directory and environment are left as they are.
class ChildProcessLauncher
{
public:
    struct Started
    {
        pid_t pid = -1;
        int outputFd = -1;   // read end of the program's standard output, non-blocking; -1 unless captured
    };

    // Nothing when the program cannot be started (not found, not executable, no resources).
    static std::optional<Started> start (const juce::StringArray& arguments, bool captureOutput);

    // Waits for `pid` on a thread of its own, so that it leaves no zombie behind. The module is
    // then kept loaded until the process exits, since that thread runs our code.
    static void reapInBackground (pid_t pid);

    // Whether `program` names an executable file in one of PATH's folders.
    static bool isOnPath (const juce::String& program);
};
} // namespace Quillotron
