// The web view's child process: one WebKitGTK view in a GtkPlug, embedded by the plug-in
// through XEmbed, driven over the socket the plug-in passes as --socket-fd. It exits when the
// socket closes, so it never outlives the plug-in side. It writes nothing to its standard
// streams (the plug-in points them at /dev/null as well).

#include "WebViewProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace proto = Quillotron::webview::protocol;

namespace
{
// Events that came in one read of the socket (the editor's tick sends two), delivered by one call
// in their order; the call's text depends only on their number, so the engine compiles it once.
std::vector<std::string> pendingEvents; // event id, payload, event id, payload...

int socketFd = -1;
proto::FrameBuffer incoming;
WebKitWebView* view = nullptr;
GtkWidget* plug = nullptr;
std::map<std::uint32_t, WebKitURISchemeRequest*> pendingRequests;
std::uint32_t nextRequestId = 1;
std::string allowedOrigin;
bool quitting = false;
// Navigations waiting for the plug-in's decision, and the address the plug-in itself asked for
// last (its own loads are not asked about).
std::map<std::uint32_t, WebKitPolicyDecision*> pendingNavigations;
std::uint32_t nextNavigationId = 1;
std::string requestedByPlugin;

// Sends the whole frame, going on after partial writes. Once main has made the socket
// non-blocking, a full send buffer gives EAGAIN; the loop then waits up to a second for room and
// tries again, so the main loop stands still while the plug-in does not read. Any other error
// drops the rest of the frame.
void sendFrame (const std::string& frame)
{
    size_t done = 0;
    while (socketFd >= 0 && done < frame.size())
    {
        const auto n = ::send (socketFd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += (size_t) n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd p { socketFd, POLLOUT, 0 };
            poll (&p, 1, 1000);
        }
        else
            return;
    }
}

void sendText (proto::Type type, const std::string& text)
{
    sendFrame (proto::Writer (type).str (text).take());
}

// Runs in quit and again after the main loop, where it closes requests that came in between.
void failAllPending()
{
    for (auto& [id, request] : pendingRequests)
    {
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        g_object_unref (request);
    }
    pendingRequests.clear();
}

void refuseAllNavigations()
{
    for (auto& [id, decision] : pendingNavigations)
    {
        webkit_policy_decision_ignore (decision);
        g_object_unref (decision);
    }
    pendingNavigations.clear();
}

void quit()
{
    if (quitting)
        return;
    quitting = true;
    failAllPending();
    refuseAllNavigations();
    gtk_main_quit();
}

bool isOurPage (const char* uri)
{
    const std::string_view u (uri != nullptr ? uri : "");
    const std::string_view origin (proto::pageOrigin);
    return u.substr (0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

// Answers a waiting request with what the plug-in sent back. An id that is unknown or already
// answered is ignored.
void finishRequest (std::uint32_t id, std::uint32_t status, const std::string& mime, const std::string& data)
{
    auto it = pendingRequests.find (id);
    if (it == pendingRequests.end())
        return;
    auto* request = it->second;
    // Out of the map before the answer, so that neither a second response nor failAllPending can
    // finish the same request twice.
    pendingRequests.erase (it);

    // g_bytes_new copies the data: the engine may read the stream after handleFrame's string is
    // gone.
    auto* bytes = g_bytes_new (data.data(), data.size());
    auto* stream = g_memory_input_stream_new_from_bytes (bytes);
    auto* response = webkit_uri_scheme_response_new (stream, (gint64) data.size());
    webkit_uri_scheme_response_set_status (response, status, status == 200 ? "OK" : "Not Found");

    auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    if (! mime.empty())
    {
        webkit_uri_scheme_response_set_content_type (response, mime.c_str());
        soup_message_headers_append (headers, "Content-Type", mime.c_str());
    }
    soup_message_headers_append (headers, "Content-Length", std::to_string (data.size()).c_str());
    if (! allowedOrigin.empty())
        soup_message_headers_append (headers, "Access-Control-Allow-Origin", allowedOrigin.c_str());
    // The response takes over the headers, so they are not freed below.
    webkit_uri_scheme_response_set_http_headers (response, headers);

    webkit_uri_scheme_request_finish_with_response (request, response);

    g_object_unref (response);
    g_object_unref (stream);
    g_bytes_unref (bytes);
    g_object_unref (request);
}

// The call of n events, e0 p0 ... as its arguments (the engine takes no arrays as arguments). A
// listener that throws stops none of the others; its error is reported as a script error.
const std::string& emitEventsBody (size_t n)
{
    static std::vector<std::string> bodies;
    while (bodies.size() <= n)
    {
        std::string body = "const backend = window.__JUCE__.backend;";
        for (size_t i = 0; i < bodies.size(); ++i)
            body += " try { backend.emitByBackend(e" + std::to_string (i) + ", p" + std::to_string (i)
                    + "); } catch (error) { setTimeout(() => { throw error; }); }";
        bodies.push_back (std::move (body));
    }
    return bodies[n];
}

void flushEvents()
{
    constexpr size_t maxPerCall = 8;
    for (size_t first = 0; first + 1 < pendingEvents.size(); first += 2 * maxPerCall)
    {
        const auto n = std::min (maxPerCall, (pendingEvents.size() - first) / 2);
        GVariantDict arguments;
        g_variant_dict_init (&arguments, nullptr);
        for (size_t i = 0; i < n; ++i)
        {
            g_variant_dict_insert (&arguments, ("e" + std::to_string (i)).c_str(), "s", pendingEvents[first + 2 * i].c_str());
            g_variant_dict_insert (&arguments, ("p" + std::to_string (i)).c_str(), "s", pendingEvents[first + 2 * i + 1].c_str());
        }
        webkit_web_view_call_async_javascript_function (view, emitEventsBody (n).c_str(), -1, g_variant_dict_end (&arguments),
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    pendingEvents.clear();
}

void handleFrame (proto::Type type, const std::string& body)
{
    // Events keep their place among the other frames.
    if (type != proto::Type::emitEvent)
        flushEvents();

    proto::Reader r (body.data(), body.size());
    std::string text;

    switch (type)
    {
        case proto::Type::loadUrl:
            if (r.str (text))
            {
                requestedByPlugin = text;
                webkit_web_view_load_uri (view, text.c_str());
            }
            break;

        case proto::Type::navigationDecision:
        {
            std::uint32_t id = 0, allowed = 0;
            if (r.u32 (id) && r.u32 (allowed))
                if (auto it = pendingNavigations.find (id); it != pendingNavigations.end())
                {
                    if (allowed != 0)
                        webkit_policy_decision_use (it->second);
                    else
                        webkit_policy_decision_ignore (it->second);
                    g_object_unref (it->second);
                    pendingNavigations.erase (it);
                }
            break;
        }

        case proto::Type::stop:
            webkit_web_view_stop_loading (view);
            break;

        case proto::Type::evaluate:
            if (r.str (text))
                webkit_web_view_evaluate_javascript (view, text.c_str(), (gssize) text.size(),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
            break;

        case proto::Type::emitEvent:
        {
            std::string eventId, payload;
            if (r.str (eventId) && r.str (payload))
            {
                pendingEvents.push_back (std::move (eventId));
                pendingEvents.push_back (std::move (payload));
            }
            break;
        }

        case proto::Type::resourceResponse:
        {
            std::uint32_t id = 0, status = 0;
            std::string mime, data;
            if (r.u32 (id) && r.u32 (status) && r.str (mime) && r.str (data))
                finishRequest (id, status, mime, data);
            break;
        }

        case proto::Type::setZoom:
        {
            std::uint32_t windowScale = 0;
            if (r.str (text) && r.u32 (windowScale))
            {
                // A new whole-number scale re-renders the page at the new device pixel ratio.
                if (windowScale >= 1 && windowScale <= 4
                    && (gint) windowScale != gtk_widget_get_scale_factor (GTK_WIDGET (view)))
                    gdk_x11_display_set_window_scale (gdk_display_get_default(), (gint) windowScale);
                const auto zoom = g_ascii_strtod (text.c_str(), nullptr);
                if (zoom > 0.1 && zoom < 10.0)
                    webkit_web_view_set_zoom_level (view, zoom);
            }
            break;
        }

        case proto::Type::focus:
            gtk_widget_grab_focus (GTK_WIDGET (view));
            break;

        case proto::Type::quit:
            quit();
            break;

        default:
            break;
    }
}

gboolean onSocket (gint fd, GIOCondition condition, gpointer)
{
    char buffer[65536];

    for (;;)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n > 0)
        {
            incoming.append (buffer, (size_t) n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        quit();
        return G_SOURCE_REMOVE;
    }

    proto::Type type;
    std::string body;
    while (! quitting && incoming.next (type, body))
        handleFrame (type, body);
    if (! quitting)
        flushEvents();

    if (incoming.broken || (condition & (G_IO_HUP | G_IO_ERR)) != 0)
    {
        quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Hands a page request to the plug-in and returns without an answer; finishRequest completes it
// when the resourceResponse with the same id arrives. The added reference keeps the request alive
// until then.
void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const auto id = nextRequestId++;
    pendingRequests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));
    const char* path = webkit_uri_scheme_request_get_path (request);
    sendFrame (proto::Writer (proto::Type::resourceRequest).u32 (id).str (path != nullptr && *path != 0 ? path : "/").take());
}

void onScriptMessage (WebKitUserContentManager*, gpointer message, gpointer)
{
    JSCValue* value = nullptr;
    if (JSC_IS_VALUE (message))
    {
        value = JSC_VALUE (message);
    }
    else
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        value = webkit_javascript_result_get_js_value (static_cast<WebKitJavascriptResult*> (message));
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Only our own page speaks to the plug-in.
    if (value == nullptr || ! jsc_value_is_string (value) || ! isOurPage (webkit_web_view_get_uri (view)))
        return;
    char* text = jsc_value_to_string (value);
    sendText (proto::Type::postMessage, text != nullptr ? text : "");
    g_free (text);
}

// The finished event also follows a load that failed, so loadFinished does not prove that the page
// is there.
void onLoadChanged (WebKitWebView* v, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED)
    {
        const char* uri = webkit_web_view_get_uri (v);
        sendText (proto::Type::loadFinished, uri != nullptr ? uri : "");
    }
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    // Has to go out before quit, since main closes the socket once the loop has ended.
    sendText (proto::Type::fatal, "The web view's page process stopped. Close and reopen the window to try again.");
    quit();
}

GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr; // no new windows
}

// Every navigation the page starts (a link, a script, a redirect, a drop) is the plug-in's to
// allow; its own loads go ahead. New windows never open; the plug-in hears of the attempt.
gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;

    auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
    auto* request = webkit_navigation_action_get_request (action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri (request) : nullptr;
    const std::string url (uri != nullptr ? uri : "");

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        sendText (proto::Type::newWindowRequest, url);
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }

    if (! requestedByPlugin.empty() && url == requestedByPlugin)
    {
        requestedByPlugin.clear();
        webkit_policy_decision_use (decision);
        return TRUE;
    }

    if (quitting || socketFd < 0)
    {
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }
    const auto id = nextNavigationId++;
    pendingNavigations[id] = WEBKIT_POLICY_DECISION (g_object_ref (decision));
    sendFrame (proto::Writer (proto::Type::navigationRequest).u32 (id).str (url).take());
    return TRUE;
}

// While the plug is out of any socket (the plug-in keeps this child for a later window), the
// view waits in a window of its own off the screen, at its size: the engine goes on drawing the
// page there, so that its last frame is what the page shows now (set aside, its background)
// when the plug is embedded again, never what it showed before.
GtkWidget* offscreen = nullptr;

void moveView (bool aside)
{
    auto* widget = GTK_WIDGET (view);
    auto* parent = gtk_widget_get_parent (widget);
    auto* target = aside ? offscreen : plug;
    if (target == nullptr || parent == target)
        return;

    GtkAllocation allocation;
    gtk_widget_get_allocation (widget, &allocation);
    g_object_ref (widget);
    if (parent != nullptr)
        gtk_container_remove (GTK_CONTAINER (parent), widget);
    gtk_widget_set_size_request (widget, aside ? std::max (1, allocation.width) : -1, aside ? std::max (1, allocation.height) : -1);
    gtk_container_add (GTK_CONTAINER (target), widget);
    gtk_widget_show (widget);
    g_object_unref (widget);
}

// Taken out of its socket: the plug stays, to be embedded again.
gboolean onPlugDelete (GtkWidget*, GdkEvent*, gpointer)
{
    if (offscreen == nullptr)
    {
        offscreen = gtk_offscreen_window_new();
        gtk_widget_show (offscreen);
    }
    moveView (true);
    return TRUE;
}

void onPlugEmbedded (GObject*, GParamSpec*, gpointer)
{
    if (gtk_plug_get_embedded (GTK_PLUG (plug)))
        moveView (false);
}

gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // the page has no use for the engine's menu
}

// WebKit's sandbox (bubblewrap) needs user namespaces.
bool userNamespacesWork()
{
    // Tried in a forked child, because unshare would move this process itself into the new
    // namespaces. The child's exit code carries the answer, and a failed fork counts as no.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        _exit (unshare (CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

// Reads the first frame with blocking calls, before GTK is set up. End of file, a malformed frame,
// another type or a missing field gives false, and main then exits with 3.
bool readConfigure (std::string& script, std::string& background, std::uint32_t& width, std::uint32_t& height,
                    std::uint32_t& deviceScale)
{
    char buffer[65536];
    proto::Type type;
    std::string body;

    while (! incoming.next (type, body))
    {
        if (incoming.broken)
            return false;
        const auto n = ::read (socketFd, buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        incoming.append (buffer, (size_t) n);
    }

    proto::Reader r (body.data(), body.size());
    // The && chain reads the fields from left to right, so its order must match the order in which
    // the plug-in writes them.
    return type == proto::Type::configure && r.str (script) && r.str (background) && r.u32 (width) && r.u32 (height)
           && r.str (allowedOrigin) && r.u32 (deviceScale);
}
} // namespace

int main (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view (argv[i]).rfind ("--socket-fd=", 0) == 0)
            socketFd = std::atoi (argv[i] + 12);

    if (socketFd < 0)
        return 2;

    signal (SIGPIPE, SIG_IGN);

    std::string script, background;
    std::uint32_t width = 0, height = 0, deviceScale = 1;
    if (! readConfigure (script, background, width, height, deviceScale))
        return 3;

    // The plug-in sizes our window in device pixels and gives its scale rounded up to a whole
    // number as GTK's (the page's device pixel ratio); a zoom of at most 1 does the rest, so the
    // page is always drawn at the screen's resolution or finer.
    setenv ("GDK_BACKEND", "x11", 1);
    setenv ("GDK_SCALE", std::to_string (std::clamp (deviceScale, 1u, 4u)).c_str(), 1);
    setenv ("GDK_DPI_SCALE", "1", 1);
    setenv ("NO_AT_BRIDGE", "1", 1);

    if (getenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr && ! userNamespacesWork())
    {
        if (geteuid() != 0)
        {
            sendText (proto::Type::fatal,
                      "The web view cannot start: WebKit's sandbox needs user namespaces, which this machine does not allow.");
            return 4;
        }
        setenv ("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        sendText (proto::Type::notice,
                  "WebKit's sandbox cannot start on this machine (no user namespaces); the web view runs without it because it runs as root.");
    }

    if (! gtk_init_check (nullptr, nullptr))
    {
        sendText (proto::Type::fatal, "The web view cannot start: no X display.");
        return 5;
    }

    // The page's CSS pixel is the plug-in's logical pixel: the engine would otherwise zoom the
    // page by the desktop's font DPI (Xft.dpi) on top of the scale the plug-in gives.
    g_object_set (gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, nullptr);

    auto* context = webkit_web_context_new_ephemeral();
    // One page from our own scheme: no memory caches for other documents.
    webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (context, "juce", onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager (context);
    webkit_security_manager_register_uri_scheme_as_secure (security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, "juce");

    auto* content = webkit_user_content_manager_new();
    g_signal_connect (content, "script-message-received::__juce__", G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (content, "__juce__");
    // The bridge's script goes into our own page only.
    const std::string ourPages = std::string (proto::pageOrigin) + "/*";
    const char* const allowList[] { ourPages.c_str(), nullptr };
    auto* userScript = webkit_user_script_new (script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script (content, userScript);
    webkit_user_script_unref (userScript);

    view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    auto* settings = webkit_web_view_get_settings (view);
    webkit_settings_set_enable_write_console_messages_to_stdout (settings, FALSE);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    // Composited GL on the software driver costs the page process about a hundred megabytes
    // for a page that draws little; the engine's own painting shows it the same.
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The editor's background wherever GTK or the engine paints before the page does: the plug's
    // window (GTK's theme would give its own grey) and the view (white by default).
    GdkRGBA rgba;
    if (gdk_rgba_parse (&rgba, background.c_str()))
    {
        webkit_web_view_set_background_color (view, &rgba);
        gchar* colour = gdk_rgba_to_string (&rgba);
        const std::string rule = std::string ("window { background-color: ") + colour + "; }";
        g_free (colour);
        auto* css = gtk_css_provider_new();
        if (gtk_css_provider_load_from_data (css, rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider_for_screen (gdk_screen_get_default(), GTK_STYLE_PROVIDER (css),
                                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref (css);
    }

    g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), nullptr);
    g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);
    g_signal_connect (view, "create", G_CALLBACK (onCreate), nullptr);
    g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view, "context-menu", G_CALLBACK (onContextMenu), nullptr);

    plug = gtk_plug_new (0);
    g_signal_connect (plug, "delete-event", G_CALLBACK (onPlugDelete), nullptr);
    g_signal_connect (plug, "notify::embedded", G_CALLBACK (onPlugEmbedded), nullptr);
    gtk_window_set_default_size (GTK_WINDOW (plug), (gint) std::max (1u, width), (gint) std::max (1u, height));
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    gtk_widget_show_all (plug);

    fcntl (socketFd, F_SETFL, fcntl (socketFd, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add (socketFd, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, nullptr);
    sendFrame (proto::Writer (proto::Type::plugReady).u32 ((std::uint32_t) gtk_plug_get_id (GTK_PLUG (plug))).take());

    // Frames that came with the configuration.
    {
        proto::Type type;
        std::string body;
        while (! quitting && incoming.next (type, body))
            handleFrame (type, body);
        if (! quitting)
            flushEvents();
    }

    if (! quitting)
        gtk_main();

    failAllPending();
    refuseAllNavigations();
    close (socketFd);
    // Leaving without tearing down GTK: the engine's own processes end with their sockets.
    _exit (0);
}
