#include "WebBrowserComponent.h"
#include "WebViewProtocol.h"
#include "X11Support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace juce
{
using namespace Quillotron::webview;
namespace proto = Quillotron::webview::protocol;

namespace
{
constexpr auto blankUrl = "about:blank";

// Embedded windows' components on their way out. JUCE's XEmbedComponent answers its client's
// ConfigureNotify with an asynchronous call that holds its raw `this`, which may still be queued
// when the view closes (just after a resize). Without its client it posts no more; each goes
// once the calls queued before it have run, or at shutdown before the framework's X connection
// (this list is made after that connection, and such objects go in reverse order).
class LeavingEmbeds : public DeletedAtShutdown
{
public:
    ~LeavingEmbeds() override { clearSingletonInstance(); }

    static void release (std::unique_ptr<XEmbedComponent> embed)
    {
        embed->removeClient();
        auto* list = getInstance();
        auto* leaving = embed.get();
        list->items.push_back (std::move (embed));
        if (! MessageManager::callAsync ([leaving]
                                         {
                                             if (auto* l = getInstanceWithoutCreating())
                                                 l->erase (leaving);
                                         }))
            list->erase (leaving);
    }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (LeavingEmbeds)

private:
    void erase (XEmbedComponent* leaving)
    {
        const auto it = std::find_if (items.begin(), items.end(), [leaving] (auto& e) { return e.get() == leaving; });
        if (it != items.end())
            items.erase (it);
    }

    std::vector<std::unique_ptr<XEmbedComponent>> items;
};

JUCE_IMPLEMENT_SINGLETON (LeavingEmbeds)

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

// JSON text of a value, valid for any string in it: JUCE 7's writer gives "\a" for U+0007, which
// is no JSON escape (every backslash it writes starts a two-character escape).
String toJson (const var& value)
{
    const auto text = JSON::toString (value, true);
    if (! text.contains ("\\a"))
        return text;

    String result;
    result.preallocateBytes (text.getNumBytesAsUTF8() + 8);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c != '\\' || p.isEmpty())
        {
            result += String::charToString (c);
            continue;
        }
        const auto escaped = p.getAndAdvance();
        result += escaped == 'a' ? String ("\\u0007") : "\\" + String::charToString (escaped);
    }
    return result;
}

String quoteForScript (const String& text)
{
    return toJson (var (text));
}

// The script that runs at document start, before any script of the page.
String makeBootstrapScript (const String& initialisationDataJson)
{
    return R"JS((function () {
  "use strict";
  if (window.__JUCE__ !== undefined && window.__JUCE__.backend !== undefined)
    return;
  class Listeners {
    constructor() { this.map = new Map(); this.next = 0; }
    add(fn) { const id = this.next++; this.map.set(id, fn); return id; }
    remove(id) { this.map.delete(id); }
    call(payload) { for (const fn of Array.from(this.map.values())) fn(payload); }
  }
  class Backend {
    constructor() { this.events = new Map(); }
    addEventListener(eventId, fn) {
      if (!this.events.has(eventId)) this.events.set(eventId, new Listeners());
      return [eventId, this.events.get(eventId).add(fn)];
    }
    removeEventListener(token) {
      const [eventId, id] = token;
      if (this.events.has(eventId)) this.events.get(eventId).remove(id);
    }
    emitEvent(eventId, object) {
      window.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object === undefined ? null : object }));
    }
    emitByBackend(eventId, jsonText) {
      if (this.events.has(eventId)) this.events.get(eventId).call(JSON.parse(jsonText));
    }
  }
  const handler = window.webkit.messageHandlers.__juce__;
  window.__JUCE__ = {
    postMessage: function (message) { handler.postMessage(String(message)); },
    initialisationData: )JS"
           + initialisationDataJson + R"JS(,
    backend: new Backend()
  };
})();
)JS";
}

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

//==============================================================================
class WebBrowserComponent::Impl : private Timer
{
public:
    Impl (WebBrowserComponent& o, const Options& opts)
        : owner (o), options (opts)
    {
        bootstrapScript = makeBootstrapScript (makeInitialisationData());
        for (auto& s : options.getUserScripts())
            bootstrapScript << "\n" << s;
    }

    ~Impl() override
    {
        stopTimer();
        *alive = false;
        stopChild();
    }

    //==============================================================================
    void goToURL (const String& url)
    {
        lastUrl = url;
        blankShown = false;
        if (running)
            send (proto::Writer (proto::Type::loadUrl).str (url.toStdString()).take());
    }

    void stop()
    {
        if (running)
            send (proto::Writer (proto::Type::stop).take());
    }

    void evaluate (const String& script)
    {
        if (running)
            send (proto::Writer (proto::Type::evaluate).str (script.toStdString()).take());
    }

    void emitEvent (const Identifier& eventId, const var& object)
    {
        if (! running || ! pageCanReceive())
            return;

        const auto payload = object.isUndefined() ? var() : object;
        evaluate ("window.__JUCE__.backend.emitByBackend(" + quoteForScript (eventId.toString()) + ", "
                  + quoteForScript (toJson (payload)) + ");");
    }

    bool pageCanReceive() const { return ! blankShown && lastUrl.isNotEmpty(); }

    // Called whenever something may have changed whether the component is on screen.
    void updateShowing()
    {
        const bool nowShowing = computeShowing();

        if (nowShowing)
        {
            if (! running && ! starting)
                startChild();
            if (blankShown)
            {
                blankShown = false;
                if (running)
                    send (proto::Writer (proto::Type::loadUrl).str (lastUrl.toStdString()).take());
            }
        }
        else if (! options.keepsPageLoadedWhenBrowserIsHidden() && ! blankShown && running)
        {
            blankShown = true;
            send (proto::Writer (proto::Type::loadUrl).str (blankUrl).take());
        }

        shownOnScreen = nowShowing;

        // The X map state changes without the component hearing of it: watch it while there is
        // something on screen or something to bring back.
        if (owner.isShowing() && ! isTimerRunning())
            startTimer (100);
    }

    void layout()
    {
        if (embed != nullptr)
            embed->setBounds (owner.getLocalBounds());
        sendZoom();
    }

    void focus()
    {
        if (embed != nullptr)
            embed->grabKeyboardFocus();
    }

    String status;
    pid_t childPid = 0;

private:
    //==============================================================================
    bool computeShowing() const
    {
        if (! owner.isShowing())
            return false;
        auto* peer = owner.getPeer();
        if (peer == nullptr)
            return false;
        return x11::isWindowViewable (reinterpret_cast<unsigned long> (peer->getNativeHandle()));
    }

    void timerCallback() override
    {
        if (computeShowing() != shownOnScreen)
            updateShowing();
        flushOutgoing();
        if (! owner.isShowing() && outgoing.empty())
            stopTimer();
        else if (outgoing.empty() && getTimerInterval() != 100)
            startTimer (100);
    }

    String makeInitialisationData() const
    {
        auto data = std::make_unique<DynamicObject>();
        auto append = [&data] (const Identifier& name, const var& value)
        {
            if (! data->hasProperty (name))
                data->setProperty (name, Array<var>());
            data->getProperty (name).getArray()->add (value);
        };

        for (auto name : { "__juce__sliders", "__juce__toggles", "__juce__comboBoxes",
                           "__juce__functions", "__juce__registeredGlobalEventIds" })
            data->setProperty (name, Array<var>());

        append ("__juce__platform", "linux");

        for (const auto& [name, fn] : options.getNativeFunctions())
            append ("__juce__functions", name.toString());

        for (const auto& [eventId, fn] : options.getEventListeners())
            append ("__juce__registeredGlobalEventIds", eventId.toString());

        for (const auto& [name, value] : options.getInitialisationData())
            append (name, value);

        if (! options.getNativeIntegrationsEnabled())
            return "{}";

        return toJson (var (data.release()));
    }

    //==============================================================================
    void startChild()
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
        deviceScale = jlimit (1, 4, (int) std::floor (devicePixelsPerPoint() + 0.01));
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
                  .str (options.getWinWebView2BackendOptions().getBackgroundColour().toDisplayString (false).toStdString())
                  .u32 ((uint32) physicalSize().getWidth())
                  .u32 ((uint32) physicalSize().getHeight())
                  .str (options.getAllowedOrigin().value_or (String()).toStdString())
                  .u32 ((uint32) deviceScale)
                  .take());
    }

    // Device pixels per unit of the component: its transforms and the desktop's and the
    // display's scale, as the embedded window is sized.
    double devicePixelsPerPoint() const
    {
        AffineTransform transform;
        for (auto* c = static_cast<const Component*> (&owner); c != nullptr; c = c->getParentComponent())
        {
            transform = transform.followedBy (c->getTransform());
            if (c->isOnDesktop())
                transform = transform.scaled (c->getDesktopScaleFactor());
        }
        auto scale = std::sqrt (std::abs ((double) transform.getDeterminant()));
        if (auto* peer = owner.getPeer())
            scale *= peer->getPlatformScaleFactor();
        return scale > 0.0 ? scale : 1.0;
    }

    Rectangle<int> physicalSize() const
    {
        return (owner.getLocalBounds().toDouble() * devicePixelsPerPoint()).toNearestInt();
    }

    void sendZoom()
    {
        if (! running)
            return;
        // GTK's whole-number scale gives the page its device pixel ratio; the zoom does the rest.
        auto scale = devicePixelsPerPoint() / deviceScale;
        if (scale != lastZoom)
        {
            lastZoom = scale;
            send (proto::Writer (proto::Type::setZoom).str (String (scale).toStdString()).take());
        }
    }

    // The child went away or must go: its window leaves the editor, the socket closes, and the
    // process is reaped in the background.
    void stopChild()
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

        if (embed != nullptr)
        {
            owner.removeChildComponent (embed.get());
            LeavingEmbeds::release (std::move (embed));
        }
        if (plugWindow != 0)
        {
            x11::forgetChildWindow (plugWindow);
            plugWindow = 0;
        }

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

    void fail (const String& message)
    {
        status = message;
        stopChild();
        owner.repaint();
    }

    void drainIncomingAsNotFound()
    {
        char buffer[65536];
        for (;;)
        {
            const auto n = ::read (socketFd, buffer, sizeof (buffer));
            if (n <= 0)
                break;
            incoming.append (buffer, (size_t) n);
        }

        proto::Type type;
        std::string body;
        while (incoming.next (type, body))
        {
            if (type == proto::Type::resourceRequest)
            {
                proto::Reader r (body.data(), body.size());
                uint32 id = 0;
                if (r.u32 (id))
                    send (proto::Writer (proto::Type::resourceResponse).u32 (id).u32 (404).str ("").str ("").take());
            }
        }
    }

    //==============================================================================
    void send (std::string frame)
    {
        if (socketFd < 0)
            return;
        outgoing.append (frame);
        flushOutgoing();
    }

    void flushOutgoing()
    {
        while (socketFd >= 0 && ! outgoing.empty())
        {
            const auto n = ::send (socketFd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
            if (n > 0)
            {
                outgoing.erase (0, (size_t) n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                // The rest goes from the timer; it runs while the component is showing, and
                // a short one covers the time it is not.
                if (! isTimerRunning())
                    startTimer (5);
                return;
            }
            if (n < 0 && errno == EINTR)
                continue;
            outgoing.clear();
            return;
        }
    }

    void readSocket()
    {
        const auto token = alive;
        char buffer[65536];

        for (;;)
        {
            const auto n = ::read (socketFd, buffer, sizeof (buffer));
            if (n > 0)
            {
                incoming.append (buffer, (size_t) n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;

            // End of the stream: the child is gone.
            dispatchFrames();
            if (! *token)
                return;
            childDied();
            return;
        }

        dispatchFrames();
    }

    void childDied()
    {
        if (status.isEmpty())
            status = "The web view stopped unexpectedly. Close and reopen the window to try again.";
        stopChild();
        owner.repaint();
    }

    void dispatchFrames()
    {
        const auto token = alive;
        proto::Type type;
        std::string body;

        while (socketFd >= 0 && incoming.next (type, body))
        {
            handleFrame (type, body);
            if (! *token)
                return;
        }

        if (incoming.broken)
            fail ("The web view sent a malformed message.");
    }

    void handleFrame (proto::Type type, const std::string& body)
    {
        proto::Reader r (body.data(), body.size());

        switch (type)
        {
            case proto::Type::plugReady:
            {
                uint32 window = 0;
                if (! r.u32 (window) || window == 0)
                    return;
                plugWindow = window;
                x11::rememberChildWindow (plugWindow);
                embed = std::make_unique<XEmbedComponent> ((unsigned long) plugWindow, true, false);
                embed->setOpaque (true);
                owner.addAndMakeVisible (embed.get());
                embed->setBounds (owner.getLocalBounds());
                starting = false;
                running = true;
                status.clear();
                sendZoom();
                if (computeShowing())
                {
                    blankShown = false;
                    if (lastUrl.isNotEmpty())
                        send (proto::Writer (proto::Type::loadUrl).str (lastUrl.toStdString()).take());
                }
                else if (lastUrl.isNotEmpty())
                {
                    blankShown = ! options.keepsPageLoadedWhenBrowserIsHidden();
                    send (proto::Writer (proto::Type::loadUrl).str (blankShown ? std::string (blankUrl) : lastUrl.toStdString()).take());
                }
                return;
            }

            case proto::Type::postMessage:
            {
                std::string text;
                if (r.str (text))
                    handlePageMessage (String::fromUTF8 (text.data(), (int) text.size()));
                return;
            }

            case proto::Type::resourceRequest:
            {
                uint32 id = 0;
                std::string path;
                if (! r.u32 (id) || ! r.str (path))
                    return;
                answerResource (id, String::fromUTF8 (path.data(), (int) path.size()));
                return;
            }

            case proto::Type::loadFinished:
            {
                std::string url;
                if (r.str (url))
                {
                    const auto u = String::fromUTF8 (url.data(), (int) url.size());
                    if (u != blankUrl)
                        owner.pageFinishedLoading (u);
                }
                return;
            }

            case proto::Type::notice:
            {
                std::string text;
                if (r.str (text))
                    notice = String::fromUTF8 (text.data(), (int) text.size());
                return;
            }

            case proto::Type::fatal:
            {
                std::string text;
                r.str (text);
                fail (String::fromUTF8 (text.data(), (int) text.size()));
                return;
            }

            case proto::Type::configure:
            case proto::Type::loadUrl:
            case proto::Type::stop:
            case proto::Type::evaluate:
            case proto::Type::resourceResponse:
            case proto::Type::setZoom:
            case proto::Type::quit:
            case proto::Type::focus:
            default:
                return;
        }
    }

    void answerResource (uint32 id, const String& path)
    {
        // The provider may delete this view (its editor closing): a copy of it runs, and once the
        // view is gone the child fails the request as it quits.
        const auto token = alive;
        std::optional<Resource> resource;
        if (const auto provider = options.getResourceProvider())
            resource = provider (path);

        if (! *token || socketFd < 0)
            return;

        if (! resource.has_value())
        {
            send (proto::Writer (proto::Type::resourceResponse).u32 (id).u32 (404).str ("").str ("").take());
            return;
        }

        const auto* bytes = reinterpret_cast<const char*> (resource->data.data());
        send (proto::Writer (proto::Type::resourceResponse)
                  .u32 (id)
                  .u32 (200)
                  .str (resource->mimeType.toStdString())
                  .str (std::string_view (bytes, resource->data.size()))
                  .take());
    }

    void handlePageMessage (const String& text)
    {
        const auto message = JSON::parse (text);
        if (! message.isObject())
            return;

        const auto eventId = message["eventId"].toString();
        const auto payload = message["payload"];

        if (eventId == "__juce__invoke")
        {
            const auto name = Identifier (payload["name"].toString().isEmpty() ? "-" : payload["name"].toString());
            const auto resultId = payload["resultId"];
            Array<var> params;
            if (auto* a = payload["params"].getArray())
                params = *a;

            for (const auto& [fnName, fn] : options.getNativeFunctions())
            {
                if (fnName != name || fn == nullptr)
                    continue;

                auto token = alive;
                auto answered = std::make_shared<std::atomic<bool>> (false);
                fn (params, [this, token, resultId, answered] (var result)
                {
                    if (answered->exchange (true))
                        return;
                    auto deliver = [this, token, resultId, result]
                    {
                        if (! *token)
                            return;
                        auto object = std::make_unique<DynamicObject>();
                        object->setProperty ("promiseId", resultId);
                        object->setProperty ("result", result.isUndefined() ? var() : result);
                        sendCompletion (var (object.release()));
                    };
                    if (MessageManager::getInstance()->isThisTheMessageThread())
                        deliver();
                    else
                        MessageManager::callAsync (deliver);
                });
                return;
            }
            return;
        }

        // A listener may delete this view: each runs as a copy, and nothing of the view is
        // touched after one that deleted it.
        const auto token = alive;
        for (const auto& [id, listener] : options.getEventListeners())
        {
            if (id.toString() != eventId || listener == nullptr)
                continue;
            const auto call = listener;
            call (payload);
            if (! *token)
                return;
        }
    }

    void sendCompletion (const var& object)
    {
        if (! running || blankShown)
            return;
        evaluate ("window.__JUCE__.backend.emitByBackend(\"__juce__complete\", "
                  + quoteForScript (toJson (object)) + ");");
    }

    //==============================================================================
    WebBrowserComponent& owner;
    Options options;
    String bootstrapScript, lastUrl, notice;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    int socketFd = -1;
    proto::FrameBuffer incoming;
    std::string outgoing;
    uint32 plugWindow = 0;
    std::unique_ptr<XEmbedComponent> embed;
    bool starting = false, running = false, blankShown = false, shownOnScreen = false;
    double lastZoom = 0.0;
    int deviceScale = 1;
    x11::ErrorHandlerScope errorHandler;

    friend class juce::WebBrowserComponent;
};

//==============================================================================
WebBrowserComponent::WebBrowserComponent() : WebBrowserComponent (Options{}) {}

WebBrowserComponent::WebBrowserComponent (const Options& options)
    : impl (std::make_unique<Impl> (*this, options))
{
    setOpaque (true);
    setWantsKeyboardFocus (false);
    for (auto* l : options.getWebViewLifetimeListeners())
        if (l != nullptr)
            l->webViewConstructed (this);
}

WebBrowserComponent::~WebBrowserComponent()
{
    auto listeners = impl->options.getWebViewLifetimeListeners();
    impl.reset();
    for (auto* l : listeners)
        if (l != nullptr)
            l->webViewDestructed (this);
}

void WebBrowserComponent::goToURL (const String& url, const StringArray*, const MemoryBlock*)
{
    impl->goToURL (url);
}

void WebBrowserComponent::stop()      { impl->stop(); }
void WebBrowserComponent::goBack()    { impl->evaluate ("history.back();"); }
void WebBrowserComponent::goForward() { impl->evaluate ("history.forward();"); }
void WebBrowserComponent::refresh()   { impl->evaluate ("location.reload();"); }

void WebBrowserComponent::emitEventIfBrowserIsVisible (const Identifier& eventId, const var& object)
{
    if (isVisible())
        impl->emitEvent (eventId, object);
}

String WebBrowserComponent::getResourceProviderRoot() { return "juce://juce.backend/"; }

bool WebBrowserComponent::pageAboutToLoad (const String&)         { return true; }
void WebBrowserComponent::pageFinishedLoading (const String&)     {}
bool WebBrowserComponent::pageLoadHadNetworkError (const String&) { return true; }
void WebBrowserComponent::windowCloseRequest()                    {}
void WebBrowserComponent::newWindowAttemptingToLoad (const String&) {}

String WebBrowserComponent::getBackendStatus() const
{
    return impl->status.isNotEmpty() ? impl->status : impl->notice;
}

int WebBrowserComponent::getBackendProcessId() const { return (int) impl->childPid; }

void WebBrowserComponent::paint (Graphics& g)
{
    g.fillAll (impl->options.getWinWebView2BackendOptions().getBackgroundColour());
    if (impl->status.isNotEmpty())
    {
        g.setColour (Colours::white);
        g.setFont (15.0f);
        g.drawFittedText (impl->status, getLocalBounds().reduced (20), Justification::centred, 6);
    }
}

void WebBrowserComponent::resized()                    { impl->layout(); }
void WebBrowserComponent::visibilityChanged()          { impl->updateShowing(); }
void WebBrowserComponent::parentHierarchyChanged()     { impl->updateShowing(); }
void WebBrowserComponent::focusGained (FocusChangeType) { impl->focus(); }
} // namespace juce
