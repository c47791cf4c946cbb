#pragma once

// The web view's implementation, one class over the files named for its concerns:
// WebBrowserComponent.cpp (the component and the page's calls), WebBrowserComponentProtocol.cpp
// (the child's socket protocol and the bridge messages), WebBrowserComponentEmbedding.cpp (the
// child's X window inside the component) and WebBrowserComponentChild.cpp (starting, stopping
// and reaping the child process). Message thread.

#include "WebBrowserComponent.h"
#include "WebViewProtocol.h"
#include "X11Support.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Quillotron::webview
{
constexpr auto blankUrl = "about:blank";
// Events dispatched on the page's window: it is set aside (hidden, or kept for a later component)
// and should show nothing and run nothing; it is shown again, maybe for another component.
constexpr auto parkedEvent = "webviewparked";
constexpr auto adoptedEvent = "webviewadopted";

// JSON text of a value, valid for any string in it.
juce::String toJson (const juce::var& value);
juce::String quoteForScript (const juce::String& text);
// The script that runs at document start, before any script of the page.
juce::String makeBootstrapScript (const juce::String& initialisationDataJson);
} // namespace Quillotron::webview

namespace juce
{
using namespace Quillotron::webview;
namespace proto = Quillotron::webview::protocol;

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

    ~Impl() override;

    //==============================================================================
    void goToURL (const String& url);

    void stop();

    void evaluate (const String& script);

    void emitEvent (const Identifier& eventId, const var& object);

    bool pageCanReceive() const { return ! blankShown && ! pageParked && lastUrl.isNotEmpty(); }

    // Called whenever something may have changed whether the component is on screen.
    void updateShowing();

    void layout();

    void focus();

    String status;
    pid_t childPid = 0;

private:
    //==============================================================================
    bool computeShowing() const;

    void timerCallback() override;
    int watchInterval() const;

    String makeInitialisationData() const;

    //==============================================================================
    void startChild();

    // The child's window in the component, and the page loaded in it (or blanked while hidden).
    void embedPlug (uint32 window);
    void showPageOrBlank();

    // A page kept while hidden, or in a kept child, leaves and comes back without loading again
    // (components whose child is kept after they go); others are blanked and loaded again.
    void leavePage();
    void returnPage();
    void dispatchPageEvent (const char* type);
    // Answers the page's relays as its state objects' first requests were answered.
    void sendInitialUpdatesAgain();

    // The child stays, with its page, for a while after the component goes and serves the next
    // component that would start it the same way (WebBrowserComponentChild.cpp).
    std::string childKey() const;
    int keepTimeMs() const;
    bool keepChild();
    bool adoptKeptChild();

    // Device pixels per unit of the component: its transforms and the desktop's and the
    // display's scale, as the embedded window is sized.
    double devicePixelsPerPoint() const;

    Rectangle<int> physicalSize() const;

    // GTK's whole-number scale for the child at this many device pixels per point.
    static int windowScaleFor (double devicePixelsPerPoint);

    void sendZoom();

    // The child went away or must go: its window leaves the editor, the socket closes, and the
    // process is reaped in the background.
    void stopChild();
    void releaseEmbed();

    void fail (const String& message);

    void drainIncomingAsNotFound();

    //==============================================================================
    void send (std::string frame);

    void flushOutgoing();

    void readSocket();

    void childDied();

    void dispatchFrames();

    void handleFrame (proto::Type type, const std::string& body);

    void answerResource (uint32 id, const String& path);

    void handlePageMessage (const String& text);

    void sendCompletion (const var& object);

    // window.__JUCE__.backend.emitByBackend (eventId, the payload's JSON) in the page.
    void sendEvent (const String& eventId, const var& payload);

    //==============================================================================
    WebBrowserComponent& owner;
    Options options;
    String bootstrapScript, lastUrl, notice;
    String loadedUrl; // the last load the child finished; empty while one is under way
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    int socketFd = -1;
    proto::FrameBuffer incoming;
    std::string outgoing;
    uint32 plugWindow = 0;
    void* backgroundFilled = nullptr; // the peer window given the page's background
    std::unique_ptr<XEmbedComponent> embed;
    bool starting = false, running = false, blankShown = false, shownOnScreen = false;
    bool pageParked = false; // told to leave, not yet to come back
    uint32 watchCloselyUntil = 0;
    double lastZoom = 0.0;
    int deviceScale = 1;                 // the child's GTK window scale
    double lastDevicePixelsPerPoint = 1.0; // as the embedded window was last sized
    x11::ErrorHandlerScope errorHandler;

    friend class juce::WebBrowserComponent;
};
} // namespace juce
