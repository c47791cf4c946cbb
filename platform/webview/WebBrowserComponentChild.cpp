// The child process: started with its socket and a clean environment, stopped, and reaped.
#include "WebBrowserComponentImpl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce
{
namespace
{
// Children that were told to quit; reaped without waiting on the message thread, killed when
// they take too long.
class ChildReaper : private Timer, public DeletedAtShutdown
{
public:
    static ChildReaper& get()
    {
        if (instance == nullptr)
            instance = new ChildReaper();
        return *instance;
    }

    void add (pid_t pid)
    {
        children.push_back ({ pid, Time::getMillisecondCounter() });
        if (! isTimerRunning())
            startTimer (20);
    }

    ~ChildReaper() override
    {
        stopTimer();
        // Shut-down of the framework: whoever is left gets a moment, then is killed.
        for (auto& c : children)
        {
            for (int i = 0; i < 20 && waitpid (c.pid, nullptr, WNOHANG) == 0; ++i)
                Thread::sleep (10);
            if (waitpid (c.pid, nullptr, WNOHANG) == 0)
            {
                kill (c.pid, SIGKILL);
                waitpid (c.pid, nullptr, 0);
            }
        }
        instance = nullptr;
    }

private:
    struct Child
    {
        pid_t pid;
        uint32 since;
        bool killed = false;
    };

    void timerCallback() override
    {
        const auto now = Time::getMillisecondCounter();
        for (auto it = children.begin(); it != children.end();)
        {
            const auto r = waitpid (it->pid, nullptr, WNOHANG);
            if (r == it->pid || (r < 0 && errno == ECHILD))
            {
                it = children.erase (it);
                continue;
            }
            if (! it->killed && now - it->since > 3000)
            {
                kill (it->pid, SIGKILL);
                it->killed = true;
            }
            ++it;
        }
        if (children.empty())
            stopTimer();
    }

    std::vector<Child> children;
    static inline ChildReaper* instance = nullptr;
};

File findChildExecutable()
{
    if (auto* env = getenv ("QUILLOTRON_WEBVIEW_CHILD"); env != nullptr && *env != 0)
        return File (String::fromUTF8 (env));

    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&findChildExecutable), &info) != 0 && info.dli_fname != nullptr)
    {
        const auto self = File (String::fromUTF8 (info.dli_fname));
        return self.getSiblingFile ("quillotron-webview");
    }
    return {};
}

// The child's environment: what the desktop session gives programs (display, home, runtime and
// configuration folders, locale, accessibility and D-Bus addresses, the desktop's scale), never
// the loader and toolkit settings a host makes for its own libraries (LD_LIBRARY_PATH,
// LD_PRELOAD, GTK_PATH, GTK_MODULES, GIO_MODULE_DIR...), so that GTK 3 and WebKit run on the
// system's libraries whatever host starts the child.
std::vector<std::string> childEnvironment()
{
    static const char* const kept[] = {
        "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "HOME", "USER", "LOGNAME", "SHELL", "PATH", "TMPDIR",
        "LANG", "LANGUAGE", "TZ", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
        "NO_AT_BRIDGE", "DESKTOP_SESSION", "GDK_SCALE", "GDK_DPI_SCALE", "GTK_THEME", "SESSION_MANAGER",
    };
    static const char* const keptPrefixes[] = { "LC_", "XDG_" };

    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string_view text (*entry);
        const auto name = text.substr (0, text.find ('='));
        bool keep = false;
        for (const char* k : kept)
            keep = keep || name == k;
        for (const char* prefix : keptPrefixes)
            keep = keep || name.substr (0, std::strlen (prefix)) == prefix;
        if (keep)
            result.emplace_back (text);
    }
    return result;
}

void setNonBlocking (int fd)
{
    fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
}
} // namespace

void WebBrowserComponent::Impl::startChild()
{
    const auto exe = findChildExecutable();
    if (! exe.existsAsFile())
    {
        fail ("The web view cannot start: " + exe.getFullPathName() + " is missing.");
        return;
    }

    int fds[2];
    if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        fail ("The web view cannot start: no socket.");
        return;
    }

    const int bufferSize = 4 * 1024 * 1024;
    setsockopt (fds[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof (bufferSize));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);
    // Nothing else of the host's (devices, locks, sockets) goes to the child.
    posix_spawn_file_actions_addclosefrom_np (&actions, 4);

    posix_spawnattr_t attr;
    posix_spawnattr_init (&attr);
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    sigaddset (&defaults, SIGTERM);
    sigaddset (&defaults, SIGINT);
    sigset_t none;
    sigemptyset (&none);
    posix_spawnattr_setsigdefault (&attr, &defaults);
    posix_spawnattr_setsigmask (&attr, &none);
    posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const auto path = exe.getFullPathName().toStdString();
    std::string fdArg = "--socket-fd=3";
    std::vector<char*> argv { const_cast<char*> (path.c_str()), fdArg.data(), nullptr };

    auto environment = childEnvironment();
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    pid_t pid = 0;
    const auto rc = posix_spawn (&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    posix_spawnattr_destroy (&attr);
    close (fds[1]);

    if (rc != 0)
    {
        close (fds[0]);
        fail ("The web view cannot start: " + String (strerror (rc)) + ".");
        return;
    }

    childPid = pid;
    socketFd = fds[0];
    deviceScale = windowScaleFor (devicePixelsPerPoint());
    setNonBlocking (socketFd);
    starting = true;
    incoming = {};
    outgoing.clear();
    status.clear();
    owner.repaint();

    const auto token = alive;
    LinuxEventLoop::registerFdCallback (socketFd, [this, token] (int) { if (*token) readSocket(); });

    send (proto::Writer (proto::Type::configure)
              .str (bootstrapScript.toStdString())
              .str (("#" + options.getWinWebView2BackendOptions().getBackgroundColour().toDisplayString (false)).toStdString())
              .u32 ((uint32) physicalSize().getWidth())
              .u32 ((uint32) physicalSize().getHeight())
              .str (options.getAllowedOrigin().value_or (String()).toStdString())
              .u32 ((uint32) deviceScale)
              .take());
}

void WebBrowserComponent::Impl::stopChild()
{
    if (socketFd >= 0)
    {
        // Requests still in the socket get their answer, so the child never waits on them.
        drainIncomingAsNotFound();
        send (proto::Writer (proto::Type::quit).take());
        flushOutgoing();
        LinuxEventLoop::unregisterFdCallback (socketFd);
        close (socketFd);
        socketFd = -1;
    }

    releaseEmbed();

    if (childPid > 0)
    {
        ChildReaper::get().add (childPid);
        childPid = 0;
    }

    running = false;
    starting = false;
    lastZoom = 0.0;
    outgoing.clear();
}

void WebBrowserComponent::Impl::fail (const String& message)
{
    status = message;
    stopChild();
    owner.repaint();
}

void WebBrowserComponent::Impl::childDied()
{
    if (status.isEmpty())
        status = "The web view stopped unexpectedly. Close and reopen the window to try again.";
    stopChild();
    owner.repaint();
}
} // namespace juce
