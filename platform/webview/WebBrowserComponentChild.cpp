// The child process: started with its socket and a clean environment, stopped, and reaped.
#include "WebBrowserComponentImpl.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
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
// Children that were told to quit, reaped without waiting on the message thread and killed when
// they take too long; and the child a closed component left with its page, kept for the next
// component of the same configuration until its time is up. A kept child's socket is not
// watched: what it says meanwhile (its page's requests) waits in the socket for the component
// that takes it. (Nothing here registers with the event loop: the framework's VST3 client may be
// adding to the loop's listeners on the host's thread while its own message thread runs these
// timers.)
class ChildReaper : private Timer, public DeletedAtShutdown
{
public:
    struct Kept
    {
        pid_t pid = 0;
        int fd = -1;
        uint32 plugWindow = 0;
        std::string key;
        String pageUrl; // the page it shows, empty when it shows none of ours
        proto::FrameBuffer incoming;
        uint32 until = 0;
    };

    static ChildReaper& get()
    {
        if (instance == nullptr)
            instance = new ChildReaper();
        return *instance;
    }

    void add (pid_t pid)
    {
        children.push_back ({ pid, Time::getMillisecondCounter() });
        updateTimer();
    }

    // One child is kept at a time: the newest.
    void keep (Kept child)
    {
        while (! kept.empty())
            release (0);
        kept.push_back (std::move (child));
        updateTimer();
    }

    // The kept child for this configuration, if it still runs.
    std::optional<Kept> adopt (const std::string& key)
    {
        for (size_t i = 0; i < kept.size(); ++i)
        {
            if (kept[i].key != key)
                continue;
            pollfd p { kept[i].fd, POLLIN, 0 };
            const bool hungUp = poll (&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
            if (hungUp || waitpid (kept[i].pid, nullptr, WNOHANG) != 0)
            {
                release (i);
                return std::nullopt;
            }
            auto k = std::move (kept[i]);
            kept.erase (kept.begin() + (long) i);
            updateTimer();
            return k;
        }
        return std::nullopt;
    }

    ~ChildReaper() override
    {
        stopTimer();
        // Shut-down of the framework (the host unloads the plug-in): the kept child goes with its
        // socket, and whoever is left gets a moment, then is killed.
        while (! kept.empty())
            release (0);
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

    void release (size_t index)
    {
        auto k = std::move (kept[index]);
        kept.erase (kept.begin() + (long) index);
        const auto quit = proto::Writer (proto::Type::quit).take();
        ::send (k.fd, quit.data(), quit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close (k.fd);
        add (k.pid);
    }

    void updateTimer()
    {
        if (! children.empty())
            startTimer (20);
        else if (! kept.empty())
            startTimer (250);
        else
            stopTimer();
    }

    void timerCallback() override
    {
        const auto now = Time::getMillisecondCounter();
        for (size_t i = kept.size(); i-- > 0;)
            if ((int32) (now - kept[i].until) >= 0)
                release (i);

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
        updateTimer();
    }

    std::vector<Child> children;
    std::vector<Kept> kept;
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
    if (adoptKeptChild())
        return;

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

std::string WebBrowserComponent::Impl::childKey() const
{
    // What the child was started with: a kept child serves a component that would start it so.
    return (bootstrapScript + "\n" + options.getWinWebView2BackendOptions().getBackgroundColour().toDisplayString (true) + "\n"
            + options.getAllowedOrigin().value_or (String()))
        .toStdString();
}

int WebBrowserComponent::Impl::keepTimeMs() const
{
    const auto ms = options.getChildKeptAfterCloseMs();
    if (auto* env = getenv ("QUILLOTRON_WEBVIEW_KEEP_MS"); ms > 0 && env != nullptr && *env != 0)
        return std::max (0, atoi (env));
    return ms;
}

bool WebBrowserComponent::Impl::keepChild()
{
    const auto ms = keepTimeMs();
    if (ms <= 0 || ! running || socketFd < 0 || plugWindow == 0 || status.isNotEmpty() || ! outgoing.empty())
        return false;

    const bool pageKept = ! blankShown && lastUrl.isNotEmpty() && loadedUrl == lastUrl;
    // The page leaves what it shows: it is never seen again as this component had it.
    if (pageKept && ! pageParked)
        dispatchPageEvent (parkedEvent);
    flushOutgoing();
    if (! outgoing.empty())
        return false;

    LinuxEventLoop::unregisterFdCallback (socketFd);
    const auto window = plugWindow;
    releaseEmbed();

    ChildReaper::Kept k;
    k.pid = childPid;
    k.fd = socketFd;
    k.plugWindow = window;
    k.key = childKey();
    k.pageUrl = pageKept ? lastUrl : String();
    k.incoming = std::move (incoming);
    k.until = Time::getMillisecondCounter() + (uint32) ms;
    ChildReaper::get().keep (std::move (k));

    socketFd = -1;
    childPid = 0;
    running = false;
    starting = false;
    return true;
}

bool WebBrowserComponent::Impl::adoptKeptChild()
{
    auto k = ChildReaper::get().adopt (childKey());
    if (! k.has_value())
        return false;

    childPid = k->pid;
    socketFd = k->fd;
    incoming = std::move (k->incoming);
    outgoing.clear();
    status.clear();
    lastZoom = 0.0;
    deviceScale = 0; // unknown: the next zoom says it
    const auto token = alive;
    LinuxEventLoop::registerFdCallback (socketFd, [this, token] (int) { if (*token) readSocket(); });

    // What the child said while kept (its page's requests) is read from the socket as usual.
    embedPlug (k->plugWindow);
    if (! *token || socketFd < 0)
        return true;

    if (k->pageUrl.isNotEmpty() && (k->pageUrl == lastUrl || lastUrl.isEmpty()))
    {
        // The page stays, set aside until this component shows it (goToURL may name it later):
        // it then hears the relays' values as on its first load and is told it has a new
        // component, whose native side it asks for everything else.
        blankShown = false;
        pageParked = true;
        loadedUrl = k->pageUrl;
        if (lastUrl.isNotEmpty() && computeShowing())
            returnPage();
    }
    else
    {
        showPageOrBlank();
    }
    return true;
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
    pageParked = false;
    loadedUrl.clear();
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
