// The component, and the page's loading and scripts.
#include "WebBrowserComponentImpl.h"

namespace juce
{
WebBrowserComponent::Impl::~Impl()
{
    // Stopped first, so that no further timerCallback() starts on an object that is being taken
    // apart.
    stopTimer();
    *alive = false;
    if (! keepChild())
        stopChild();
}

void WebBrowserComponent::Impl::goToURL (const String& url)
{
    // Recorded even when no child is running, in which case nothing is sent from here.
    lastUrl = url;
    blankShown = false;
    // A kept child's page comes back as it is.
    if (running && pageParked && url == loadedUrl)
    {
        // While the component is not showing, the page stays parked and nothing is sent.
        if (computeShowing())
            returnPage();
        return;
    }
    pageParked = false;
    if (running)
    {
        // Forgotten before the request goes out, so the old address cannot be matched against a
        // page that is being replaced.
        loadedUrl.clear();
        send (proto::Writer (proto::Type::loadUrl).str (url.toStdString()).take());
    }
}

void WebBrowserComponent::Impl::stop()
{
    if (running)
        send (proto::Writer (proto::Type::stop).take());
}

void WebBrowserComponent::Impl::evaluate (const String& script)
{
    if (running)
        send (proto::Writer (proto::Type::evaluate).str (script.toStdString()).take());
}

void WebBrowserComponent::Impl::emitEvent (const Identifier& eventId, const var& object)
{
    // An event that comes too early is dropped, not queued for later.
    if (! running || ! pageCanReceive())
        return;

    // JUCE's JSON writer turns a void var into null, but an undefined one into a word that is not
    // valid JSON.
    sendEvent (eventId.toString(), object.isUndefined() ? var() : object);
}

void WebBrowserComponent::Impl::sendEvent (const String& eventId, const var& payload)
{
    // The same call with new arguments each time: the engine compiles it once, where a script
    // text of its own per event would be parsed and compiled anew 120 times a second.
    send (proto::Writer (proto::Type::emitEvent).str (eventId.toStdString()).str (toJson (payload).toStdString()).take());
}

// Catches changes that come without a component callback, and retries queued output. The timer
// keeps running while output is waiting, even when hidden; once the queue is empty it stops if
// hidden, or else falls back to the watch interval.
void WebBrowserComponent::Impl::timerCallback()
{
    if (computeShowing() != shownOnScreen)
        updateShowing();
    // An ancestor's new scale reaches no component callback of ours.
    if (devicePixelsPerPoint() != lastDevicePixelsPerPoint)
        layout();
    // Flushed before the tests below, since they depend on whether anything is still queued.
    flushOutgoing();
    if (! owner.isShowing() && outgoing.empty())
        stopTimer();
    else if (outgoing.empty() && getTimerInterval() != watchInterval())
        startTimer (watchInterval());
}

// Builds a JSON object in which each property is an array, even for a single value. Two
// initialisation entries named "x" with the values 1 and 2 become "x": [1, 2].
String WebBrowserComponent::Impl::makeInitialisationData() const
{
    auto data = std::make_unique<DynamicObject>();
    auto append = [&data] (const Identifier& name, const var& value)
    {
        if (! data->hasProperty (name))
            data->setProperty (name, Array<var>());
        // getArray() points at the array held by the stored var, so the value is added in place.
        data->getProperty (name).getArray()->add (value);
    };

    // Created up front so that a reader finds an empty array, not a missing property, when nothing
    // is registered under a name.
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

    // DynamicObject is reference counted: release() hands it to the var, which deletes it. On the
    // early return above, the unique_ptr does so instead.
    return toJson (var (data.release()));
}

//==============================================================================
WebBrowserComponent::WebBrowserComponent() : WebBrowserComponent (Options{}) {}

WebBrowserComponent::WebBrowserComponent (const Options& options)
    : impl (std::make_unique<Impl> (*this, options))
{
    // An opaque component tells JUCE not to draw what lies behind it, so paint() has to fill the
    // whole area.
    setOpaque (true);
    setWantsKeyboardFocus (false);
    // Told last, when impl exists. A derived class's own constructor has not run yet at this
    // point, so its overrides are not reached.
    for (auto* l : options.getWebViewLifetimeListeners())
        if (l != nullptr)
            l->webViewConstructed (this);
}

WebBrowserComponent::~WebBrowserComponent()
{
    // Copied before the reset because the options live inside impl. The listeners hear of the
    // destruction once impl is gone, so they must outlive this component and must not call methods
    // that use impl.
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
// History moves and reloads run as page scripts, so without a running child they do nothing.
void WebBrowserComponent::goBack()    { impl->evaluate ("history.back();"); }
void WebBrowserComponent::goForward() { impl->evaluate ("history.forward();"); }
void WebBrowserComponent::refresh()   { impl->evaluate ("location.reload();"); }

void WebBrowserComponent::emitEventIfBrowserIsVisible (const Identifier& eventId, const var& object)
{
    // isVisible() is this component's own flag and ignores hidden parents, unlike isShowing().
    if (isVisible())
        impl->emitEvent (eventId, object);
}

String WebBrowserComponent::getResourceProviderRoot() { return String (proto::pageOrigin) + "/"; }

bool WebBrowserComponent::pageAboutToLoad (const String&)         { return true; }
void WebBrowserComponent::pageFinishedLoading (const String&)     {}
bool WebBrowserComponent::pageLoadHadNetworkError (const String&) { return true; }
void WebBrowserComponent::windowCloseRequest()                    {}
void WebBrowserComponent::newWindowAttemptingToLoad (const String&) {}

String WebBrowserComponent::getBackendStatus() const
{
    // A status hides the notice; with neither set the result is empty. paint() draws only the
    // status.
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
