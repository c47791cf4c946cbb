/*
 * Starts detached child processes with posix_spawn, optionally with their standard output on a
 * pipe, and cleans up after them. A caller gets a pid and perhaps a descriptor from start; the
 * process then has to be waited for, which reapInBackground can do. isOnPath tells beforehand
 * whether a bare program name can be found.
 */
#include "ChildProcessLauncher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quillotron
{
namespace
{
// A thread that runs our code must not outlive the mapping of our code: once one is started,
// this module stays loaded until the process exits.
void keepModuleLoaded()
{
    // A static initialiser runs once, even with several threads calling. The handle is never
    // closed.
    static const bool pinned = []
    {
        Dl_info info {};
        if (dladdr (reinterpret_cast<void*> (&keepModuleLoaded), &info) == 0 || info.dli_fname == nullptr)
            return false;
        // RTLD_NOLOAD only finds the module already in memory, and RTLD_NODELETE then marks it as
        // not unloadable.
        return dlopen (info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    juce::ignoreUnused (pinned);
}

// Ties the two spawn objects to a scope, so every return path in start frees them.
struct SpawnSetup
{
    SpawnSetup()
    {
        posix_spawn_file_actions_init (&actions);
        posix_spawnattr_init (&attributes);
    }

    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};
} // namespace

std::optional<ChildProcessLauncher::Started> ChildProcessLauncher::start (const juce::StringArray& arguments, bool captureOutput)
{
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return std::nullopt;

    int output[2] { -1, -1 };
    // Close-on-exec keeps both pipe ends out of other children the host may start meanwhile.
    if (captureOutput && pipe2 (output, O_CLOEXEC) != 0)
        return std::nullopt;

    SpawnSetup setup;
    bool ok = posix_spawn_file_actions_addopen (&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0
           && posix_spawn_file_actions_addopen (&setup.actions, 2, "/dev/null", O_WRONLY, 0) == 0;

    if (captureOutput)
        ok = ok && posix_spawn_file_actions_adddup2 (&setup.actions, output[1], 1) == 0;
    else
        ok = ok && posix_spawn_file_actions_addopen (&setup.actions, 1, "/dev/null", O_WRONLY, 0) == 0;

    // Actions run in the order added, so the pipe must already be duplicated onto 1 before
    // everything from 3 upwards is closed.
    ok = ok && posix_spawn_file_actions_addclosefrom_np (&setup.actions, 3) == 0;

    sigset_t noSignals, allSignals;
    sigemptyset (&noSignals);
    sigfillset (&allSignals);
    // Blocked and ignored signals survive an exec, so both are reset to keep the host's settings
    // out of the child. The new session detaches it from the host's terminal and process group.
    ok = ok && posix_spawnattr_setsigmask (&setup.attributes, &noSignals) == 0
            && posix_spawnattr_setsigdefault (&setup.attributes, &allSignals) == 0
            && posix_spawnattr_setflags (&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID) == 0;

    std::vector<std::string> storage;
    for (const auto& a : arguments)
        storage.emplace_back (a.toStdString());
    // Pointers are taken only after storage is complete, since a growing vector moves its strings.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    pid_t pid = -1;
    if (ok && posix_spawnp (&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0)
        pid = -1;

    // The parent must drop its write end, or a reader would never see end of file.
    if (captureOutput)
        close (output[1]);

    if (pid <= 0)
    {
        if (captureOutput)
            close (output[0]);
        return std::nullopt;
    }

    Started started;
    started.pid = pid;

    if (captureOutput)
    {
        // Reads return at once when no data is waiting. The descriptor now belongs to the caller,
        // who has to close it.
        fcntl (output[0], F_SETFL, fcntl (output[0], F_GETFL) | O_NONBLOCK);
        started.outputFd = output[0];
    }
    return started;
}

void ChildProcessLauncher::reapInBackground (pid_t pid)
{
    if (pid <= 0)
        return;

    keepModuleLoaded();

    try
    {
        std::thread ([pid]
        {
            // A signal can interrupt the wait, so it is repeated until the child is reaped or a
            // real error occurs.
            while (waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the process stays a zombie until the host exits.
    }
}

bool ChildProcessLauncher::isOnPath (const juce::String& program)
{
    // A name containing a slash is a path and is not searched for in PATH.
    if (program.isEmpty() || program.containsChar ('/'))
        return false;

    const auto* path = std::getenv ("PATH");
    for (const auto& folder : juce::StringArray::fromTokens (path != nullptr ? path : "", ":", ""))
    {
        if (folder.isEmpty())
            continue;

        const auto candidate = (folder + "/" + program).toStdString();
        struct stat info {};
        // The regular file test matters because directories usually pass the X_OK check too.
        if (stat (candidate.c_str(), &info) == 0 && S_ISREG (info.st_mode) && access (candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}
} // namespace Quillotron
