#pragma once

// A private X server for one test process: starts Xvfb on a free display (Xvfb picks it and
// reports it through -displayfd), points DISPLAY at it for this process and the processes it
// starts, and stops it again. Tests run in parallel, so nothing assumes a display number.
//
//     static ql3::test::XvfbSession xvfb;   // a static: it must outlive the framework's X connection,
//                                           // which closes when JUCE shuts down after the tests
//     ASSERT_TRUE (xvfb.isRunning()) << xvfb.error();

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ql3::test
{
class XvfbSession
{
public:
    explicit XvfbSession (const std::string& screen = "1280x1024x24")
    {
        int fds[2];
        if (pipe2 (fds, O_CLOEXEC) != 0)
        {
            failure = "no pipe";
            return;
        }

        std::string screenArg = "0";
        std::string geometry = screen;
        std::string fdArg = "3";
        const char* argv[] = { "Xvfb", "-displayfd", fdArg.c_str(), "-screen", screenArg.c_str(), geometry.c_str(),
                               "-nolisten", "tcp", "-noreset", "+extension", "GLX", nullptr };
        const auto path = findInPath ("Xvfb");

        // The server dies with the process that started it, also when that process is killed,
        // and it keeps none of that process's descriptors (a lock held by a caller stays the
        // caller's): only the display pipe and /dev/null.
        const pid_t parent = getpid();
        const auto child = path.empty() ? -1 : fork();
        if (child == 0)
        {
            prctl (PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit (127);
            const int null = open ("/dev/null", O_RDWR);
            dup2 (null, 0);
            dup2 (null, 1);
            dup2 (null, 2);
            if (fds[1] == 3)
                fcntl (3, F_SETFD, 0);
            else
                dup2 (fds[1], 3);
            close_range (4, ~0U, 0);
            execv (path.c_str(), const_cast<char**> (argv));
            _exit (127);
        }
        const int rc = child > 0 ? 0 : -1;
        pid = child > 0 ? child : 0;
        close (fds[1]);

        if (rc != 0)
        {
            close (fds[0]);
            pid = 0;
            failure = "Xvfb could not be started (is the package xvfb installed?)";
            return;
        }

        // Xvfb writes the display number followed by a newline once it accepts connections.
        std::string number;
        for (;;)
        {
            pollfd p { fds[0], POLLIN, 0 };
            if (poll (&p, 1, 20000) <= 0)
                break;
            char c = 0;
            const auto n = read (fds[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
        close (fds[0]);

        if (number.empty())
        {
            failure = "Xvfb did not report a display";
            stop();
            return;
        }

        display = ":" + number;
        if (const char* old = getenv ("DISPLAY"))
            previousDisplay = old;
        setenv ("DISPLAY", display.c_str(), 1);
        createWindowManagerAtoms();
    }

    ~XvfbSession() { stop(); }

    XvfbSession (const XvfbSession&) = delete;
    XvfbSession& operator= (const XvfbSession&) = delete;

    static std::string findInPath (const std::string& name)
    {
        const char* env = getenv ("PATH");
        std::string paths = env != nullptr ? env : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= paths.size())
        {
            const auto end = paths.find (':', start);
            auto dir = paths.substr (start, end == std::string::npos ? std::string::npos : end - start);
            if (! dir.empty())
            {
                const auto candidate = dir + "/" + name;
                if (access (candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return {};
    }

    bool isRunning() const { return pid > 0 && ! display.empty(); }
    const std::string& displayName() const { return display; }
    const std::string& error() const { return failure; }

    void stop()
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        int status = 0;
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = 0;

        if (! display.empty())
        {
            if (previousDisplay.empty())
                unsetenv ("DISPLAY");
            else
                setenv ("DISPLAY", previousDisplay.c_str(), 1);
        }
    }

private:
    // A desktop's window manager creates these atoms; JUCE looks several of them up without
    // creating them and sends requests with the missing ones, which a bare Xvfb rejects.
    void createWindowManagerAtoms()
    {
        auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return;
        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        using CloseDisplay = int (*) (void*);
        auto open = reinterpret_cast<OpenDisplay> (dlsym (x11, "XOpenDisplay"));
        auto intern = reinterpret_cast<InternAtom> (dlsym (x11, "XInternAtom"));
        auto closeDisplay = reinterpret_cast<CloseDisplay> (dlsym (x11, "XCloseDisplay"));
        if (open != nullptr && intern != nullptr && closeDisplay != nullptr)
        {
            if (auto* d = open (display.c_str()))
            {
                for (auto* name : { "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_STATE", "WM_TAKE_FOCUS",
                                    "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_MOTIF_WM_HINTS", "_NET_ACTIVE_WINDOW",
                                    "_NET_FRAME_EXTENTS", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_FULLSCREEN",
                                    "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ALLOWED_ACTIONS",
                                    "_NET_WM_ICON", "_NET_WM_PID", "_NET_WM_PING", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
                                    "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_HORZ",
                                    "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_USER_TIME",
                                    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL",
                                    "_NET_WORKAREA" })
                    intern (d, name, 0);
                closeDisplay (d);
            }
        }
        dlclose (x11);
    }

    pid_t pid = 0;
    std::string display, previousDisplay, failure;
};
} // namespace ql3::test
