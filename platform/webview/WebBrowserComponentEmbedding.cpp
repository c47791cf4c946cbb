// The child's X window inside the component: showing, size, scale and focus.
#include "WebBrowserComponentImpl.h"
#include "WebRelays.h"

#include <cmath>

namespace juce
{
namespace
{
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
} // namespace

void WebBrowserComponent::Impl::updateShowing()
{
    // Until the framework and the page paint, the window shows the page's background.
    if (auto* peer = owner.getPeer(); peer != nullptr && peer->getNativeHandle() != backgroundFilled)
    {
        backgroundFilled = peer->getNativeHandle();
        x11::fillWindowBackground (reinterpret_cast<unsigned long> (backgroundFilled),
                                   options.getWinWebView2BackendOptions().getBackgroundColour().getARGB());
    }

    const bool nowShowing = computeShowing();

    if (nowShowing)
    {
        if (! running && ! starting)
            startChild();
        else
            returnPage();
    }
    else if (! options.keepsPageLoadedWhenBrowserIsHidden() && running)
    {
        leavePage();
    }

    shownOnScreen = nowShowing;

    // The X map state changes without the component hearing of it: watch it while there is
    // something on screen or something to bring back, closely for a moment after the component
    // was shown (its window is about to map).
    if (owner.isShowing() && ! nowShowing)
        watchCloselyUntil = Time::getMillisecondCounter() + 1000;
    if (owner.isShowing() && getTimerInterval() != watchInterval())
        startTimer (watchInterval());
}

int WebBrowserComponent::Impl::watchInterval() const
{
    return (int32) (watchCloselyUntil - Time::getMillisecondCounter()) > 0 ? 10 : 100;
}

void WebBrowserComponent::Impl::layout()
{
    lastDevicePixelsPerPoint = devicePixelsPerPoint();
    if (embed != nullptr)
    {
        embed->setBounds (owner.getLocalBounds());
        // The same bounds may be a new size in device pixels (a new scale of an ancestor).
        embed->updateEmbeddedBounds();
    }
    sendZoom();
}

void WebBrowserComponent::Impl::focus()
{
    if (embed != nullptr)
        embed->grabKeyboardFocus();
}

bool WebBrowserComponent::Impl::computeShowing() const
{
    if (! owner.isShowing())
        return false;
    auto* peer = owner.getPeer();
    if (peer == nullptr)
        return false;
    return x11::isWindowViewable (reinterpret_cast<unsigned long> (peer->getNativeHandle()));
}

double WebBrowserComponent::Impl::devicePixelsPerPoint() const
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

Rectangle<int> WebBrowserComponent::Impl::physicalSize() const
{
    return (owner.getLocalBounds().toDouble() * devicePixelsPerPoint()).toNearestInt();
}

int WebBrowserComponent::Impl::windowScaleFor (double devicePixelsPerPoint)
{
    return jlimit (1, 4, (int) std::ceil (devicePixelsPerPoint - 0.01));
}

void WebBrowserComponent::Impl::sendZoom()
{
    if (! running)
        return;
    // GTK's whole-number scale, the scale rounded up, gives the page its device pixel ratio; a
    // zoom of at most 1 does the rest.
    const auto scale = devicePixelsPerPoint();
    const auto windowScale = windowScaleFor (scale);
    const auto zoom = scale / windowScale;
    if (zoom != lastZoom || windowScale != deviceScale)
    {
        lastZoom = zoom;
        deviceScale = windowScale;
        send (proto::Writer (proto::Type::setZoom).str (String (zoom).toStdString()).u32 ((uint32) windowScale).take());
    }
}

void WebBrowserComponent::Impl::embedPlug (uint32 window)
{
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
}

void WebBrowserComponent::Impl::showPageOrBlank()
{
    if (lastUrl.isEmpty())
        return;
    blankShown = ! computeShowing() && ! options.keepsPageLoadedWhenBrowserIsHidden();
    pageParked = false;
    loadedUrl.clear();
    send (proto::Writer (proto::Type::loadUrl).str (blankShown ? std::string (blankUrl) : lastUrl.toStdString()).take());
}

void WebBrowserComponent::Impl::leavePage()
{
    if (blankShown || pageParked || ! running)
        return;
    if (keepTimeMs() > 0 && lastUrl.isNotEmpty() && loadedUrl == lastUrl)
    {
        pageParked = true;
        dispatchPageEvent (parkedEvent);
        return;
    }
    blankShown = true;
    loadedUrl.clear();
    send (proto::Writer (proto::Type::loadUrl).str (blankUrl).take());
}

void WebBrowserComponent::Impl::returnPage()
{
    if (! running)
        return;
    if (pageParked)
    {
        // A kept child's page waits for the component to ask for it.
        if (lastUrl.isEmpty() || loadedUrl != lastUrl)
            return;
        pageParked = false;
        const auto token = alive;
        sendInitialUpdatesAgain();
        if (*token && running)
            dispatchPageEvent (adoptedEvent);
        return;
    }
    if (blankShown)
    {
        blankShown = false;
        loadedUrl.clear();
        send (proto::Writer (proto::Type::loadUrl).str (lastUrl.toStdString()).take());
    }
}

void WebBrowserComponent::Impl::dispatchPageEvent (const char* type)
{
    evaluate ("window.dispatchEvent(new Event(" + quoteForScript (type) + "));");
}

void WebBrowserComponent::Impl::sendInitialUpdatesAgain()
{
    // A listener may delete this view: each runs as a copy.
    const auto token = alive;
    for (const auto& [id, listener] : options.getEventListeners())
    {
        const auto name = id.toString();
        if (listener == nullptr
            || ! (name.startsWith (sliderEventPrefix) || name.startsWith (toggleEventPrefix) || name.startsWith (comboBoxEventPrefix)))
            continue;
        auto request = std::make_unique<DynamicObject>();
        request->setProperty ("eventType", "requestInitialUpdate");
        const auto call = listener;
        call (var (request.release()));
        if (! *token)
            return;
    }
}

// The child's window leaves the editor (its component goes once the calls queued for it ran).
void WebBrowserComponent::Impl::releaseEmbed()
{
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
}
} // namespace juce
