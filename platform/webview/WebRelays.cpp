/*
 * Keeps the sliders, toggles and combo boxes of a web page in step with audio parameters. A relay
 * holds the last value and is joined to a browser through buildOptions; it sends events to the
 * page and turns the page's events into listener calls. A parameter attachment listens to a relay
 * and writes the parameter. In the other direction a PolledParameterAttachment brings parameter
 * changes, also those made on other threads, to the message thread, and the attachment hands them
 * to the relay. A relay must outlive the browser built from its options and the attachment that
 * refers to it.
 */
#include "WebRelays.h"

namespace juce
{
namespace
{
// The properties sit beside eventType in one flat object. After release the returned var owns it
// by reference count.
var makeEvent (const char* eventType, std::initializer_list<std::pair<const char*, var>> properties = {})
{
    auto object = std::make_unique<DynamicObject>();
    object->setProperty ("eventType", eventType);
    for (const auto& [key, value] : properties)
        object->setProperty (key, value);
    return var (object.release());
}

// An event that is no object gives an empty type, which matches no branch in the handlers and is
// so ignored.
String eventTypeOf (const var& event)
{
    return event.isObject() ? event["eventType"].toString() : String();
}
} // namespace

//==============================================================================
WebSliderRelay::WebSliderRelay (StringRef nameIn)
    : name (nameIn), eventId (Quillotron::webview::sliderEventPrefix + name)
{
}

// Sends an event even if the value is unchanged, and does not call the relay's listeners: they
// hear of changes that come from the page.
void WebSliderRelay::setValue (float newValue)
{
    value = newValue;
    emitEvent (makeEvent ("valueChanged", { { "value", value } }));
}

float WebSliderRelay::getValue() const { return value; }

// With no browser the event is dropped, not queued; the page can catch up later with
// requestInitialUpdate.
void WebSliderRelay::emitEvent (const var& payload)
{
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (eventId, payload);
}

// The event lambda and the lifetime listener both hold a bare pointer to this relay, and so do
// copies of the returned options.
WebBrowserComponent::Options WebSliderRelay::buildOptions (const WebBrowserComponent::Options& initialOptions)
{
    return initialOptions.withEventListener (eventId, [this] (var event) { handleEvent (event); })
                         .withInitialisationData ("__juce__sliders", name)
                         .withWebViewLifetimeListener (this);
}

void WebSliderRelay::handleEvent (const var& event)
{
    const auto type = eventTypeOf (event);

    if (type == "valueChanged")
    {
        const auto v = event["value"];
        // A null or missing value would convert to 0 and move the parameter, so anything that is
        // not a number or a bool is dropped.
        if (! (v.isDouble() || v.isInt() || v.isInt64() || v.isBool()))
            return;
        // Stored before the listeners are called, because the attachment reads it back with
        // getValue. It is in the parameter's own units, not 0 to 1, and is not limited here.
        value = static_cast<float> (static_cast<double> (v));
        listeners.call ([this] (Listener& l) { l.sliderValueChanged (this); });
    }
    else if (type == "sliderDragStarted")
    {
        listeners.call ([this] (Listener& l) { l.sliderDragStarted (this); });
    }
    else if (type == "sliderDragEnded")
    {
        listeners.call ([this] (Listener& l) { l.sliderDragEnded (this); });
    }
    else if (type == "requestInitialUpdate")
    {
        listeners.call ([this] (Listener& l) { l.initialUpdateRequested (this); });
    }
}

//==============================================================================
WebToggleButtonRelay::WebToggleButtonRelay (StringRef nameIn)
    : name (nameIn), eventId (Quillotron::webview::toggleEventPrefix + name)
{
}

void WebToggleButtonRelay::setToggleState (bool newState)
{
    state = newState;
    emitEvent (makeEvent ("valueChanged", { { "value", state } }));
}

bool WebToggleButtonRelay::getToggleState() const { return state; }

void WebToggleButtonRelay::emitEvent (const var& payload)
{
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (eventId, payload);
}

WebBrowserComponent::Options WebToggleButtonRelay::buildOptions (const WebBrowserComponent::Options& initialOptions)
{
    return initialOptions.withEventListener (eventId, [this] (var event) { handleEvent (event); })
                         .withInitialisationData ("__juce__toggles", name)
                         .withWebViewLifetimeListener (this);
}

void WebToggleButtonRelay::handleEvent (const var& event)
{
    const auto type = eventTypeOf (event);

    if (type == "valueChanged")
    {
        const auto v = event["value"];
        if (! (v.isBool() || v.isInt() || v.isInt64() || v.isDouble()))
            return;
        // A number counts as on when it is not zero.
        state = static_cast<bool> (v);
        listeners.call ([this] (Listener& l) { l.toggleStateChanged (state); });
    }
    else if (type == "requestInitialUpdate")
    {
        listeners.call ([] (Listener& l) { l.initialUpdateRequested(); });
    }
}

//==============================================================================
WebComboBoxRelay::WebComboBoxRelay (StringRef nameIn)
    : name (nameIn), eventId (Quillotron::webview::comboBoxEventPrefix + name)
{
}

void WebComboBoxRelay::setValue (float newValue)
{
    value = newValue;
    emitEvent (makeEvent ("valueChanged", { { "value", value } }));
}

float WebComboBoxRelay::getValue() const { return value; }

void WebComboBoxRelay::emitEvent (const var& payload)
{
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (eventId, payload);
}

WebBrowserComponent::Options WebComboBoxRelay::buildOptions (const WebBrowserComponent::Options& initialOptions)
{
    return initialOptions.withEventListener (eventId, [this] (var event) { handleEvent (event); })
                         .withInitialisationData ("__juce__comboBoxes", name)
                         .withWebViewLifetimeListener (this);
}

void WebComboBoxRelay::handleEvent (const var& event)
{
    const auto type = eventTypeOf (event);

    if (type == "valueChanged")
    {
        const auto v = event["value"];
        if (! (v.isDouble() || v.isInt() || v.isInt64()))
            return;
        // Unlike the slider's, this value is a position from 0 to 1: 1.4 from the page becomes
        // 1.0.
        value = jlimit (0.0f, 1.0f, static_cast<float> (static_cast<double> (v)));
        listeners.call ([this] (Listener& l) { l.valueChanged (value); });
    }
    else if (type == "requestInitialUpdate")
    {
        listeners.call ([] (Listener& l) { l.initialUpdateRequested(); });
    }
}

//==============================================================================
// One timer for every attachment of the process; message thread only, apart from the thread id.
class PolledParameterAttachment::Poller : private Timer
{
public:
    ~Poller() override { stopTimer(); }

    // The first attachment starts the timer, with a tick about every 17 ms, and the removal of the
    // last one stops it.
    void add (PolledParameterAttachment* a)
    {
        attachments.push_back (a);
        if (! isTimerRunning())
            startTimerHz (60);
    }

    void remove (PolledParameterAttachment* a)
    {
        attachments.erase (std::remove (attachments.begin(), attachments.end(), a), attachments.end());
        if (attachments.empty())
            stopTimer();
    }

private:
    void timerCallback() override
    {
        // A callback may add or remove attachments, which would invalidate iterators, so the loop
        // goes by index and reads the size again each time. If a removal moves the entries down
        // and one is passed over, its pending flag stays set and the next tick takes it.
        for (size_t i = 0; i < attachments.size(); ++i)
            attachments[i]->applyPending();
    }

    std::vector<PolledParameterAttachment*> attachments;
};

// The base class gets no callback, because parameterValueChanged is overridden here and calls this
// class's own.
PolledParameterAttachment::PolledParameterAttachment (RangedAudioParameter& p, std::function<void (float)> cb, UndoManager* um)
    : ParameterAttachment (p, nullptr, um), parameter (p), callback (std::move (cb)),
      messageThread (Thread::getCurrentThreadId()) // attachments are made on the message thread
{
    poller->add (this);
}

PolledParameterAttachment::~PolledParameterAttachment()
{
    poller->remove (this);
}

// Off the message thread this stores the value and a flag and leaves the callback to the poller.
// The value goes first, so a poll that sees the flag finds this value or a newer one. It is stored
// as 0 to 1 and converted for the callback: in a linear range of 0 to 10, 0.5 arrives as 5.
void PolledParameterAttachment::parameterValueChanged (int, float newValue)
{
    latest.store (newValue);
    if (Thread::getCurrentThreadId() == messageThread)
    {
        // The callback below brings the newest value, so an older one still waiting for the poller
        // needs no call of its own.
        pending.store (false);
        if (callback != nullptr)
            callback (parameter.convertFrom0to1 (newValue));
    }
    else
    {
        pending.store (true);
    }
}

// Several changes between two ticks give one callback, with the last value. The flag is cleared
// before latest is read: a change arriving in between sets it again and is delivered at the next
// tick, not lost.
void PolledParameterAttachment::applyPending()
{
    if (pending.exchange (false) && callback != nullptr)
        callback (parameter.convertFrom0to1 (latest.load()));
}

//==============================================================================
WebSliderParameterAttachment::WebSliderParameterAttachment (RangedAudioParameter& parameterIn,
                                                            WebSliderRelay& relayIn,
                                                            UndoManager* undoManager)
    : sliderState (relayIn),
      parameter (parameterIn),
      attachment (parameterIn, [this] (float v) { setValue (v); }, undoManager)
{
    sendInitialUpdate();
    sliderState.addListener (this);
}

WebSliderParameterAttachment::~WebSliderParameterAttachment()
{
    sliderState.removeListener (this);
    // The view may close in mid-drag, before the page reports the end; the host still needs an end
    // for the gesture it saw begin.
    if (dragging)
        attachment.endGesture();
}

void WebSliderParameterAttachment::sendInitialUpdate()
{
    const auto& range = parameter.getNormalisableRange();
    sliderState.emitEvent (makeEvent ("propertiesChanged",
                                      { { "start", range.start },
                                        { "end", range.end },
                                        { "skew", range.skew },
                                        { "name", parameter.getName (100) },
                                        { "label", parameter.getLabel() },
                                        { "numSteps", parameter.getNumSteps() },
                                        { "interval", range.interval },
                                        { "parameterIndex", parameter.getParameterIndex() } }));
    // JUCE passes the parameter's current value through parameterValueChanged, which leads to
    // setValue and the page. It follows the properties, so the page knows the range when the value
    // arrives.
    attachment.sendInitialUpdate();
}

void WebSliderParameterAttachment::setValue (float newValue)
{
    // While the flag is set sliderValueChanged returns at once, so a change from the host that
    // comes back within this call is not written to the parameter as a user's edit. The setter
    // restores the flag on leaving.
    const ScopedValueSetter<bool> svs (ignoreCallbacks, true);
    sliderState.setValue (newValue);
}

void WebSliderParameterAttachment::sliderValueChanged (WebSliderRelay* relay)
{
    if (ignoreCallbacks)
        return;

    // A value outside a drag is a gesture of its own, so hosts record it.
    if (dragging)
        attachment.setValueAsPartOfGesture (relay->getValue());
    else
        attachment.setValueAsCompleteGesture (relay->getValue());
}

void WebSliderParameterAttachment::sliderDragStarted (WebSliderRelay*)
{
    // A second start without an end begins no new gesture, and sliderDragEnded ignores an end
    // without a start, so the host sees them in pairs.
    if (! std::exchange (dragging, true))
        attachment.beginGesture();
}

void WebSliderParameterAttachment::sliderDragEnded (WebSliderRelay*)
{
    if (std::exchange (dragging, false))
        attachment.endGesture();
}

void WebSliderParameterAttachment::initialUpdateRequested (WebSliderRelay*)
{
    sendInitialUpdate();
}

//==============================================================================
WebToggleButtonParameterAttachment::WebToggleButtonParameterAttachment (RangedAudioParameter& parameterIn,
                                                                        WebToggleButtonRelay& relayIn,
                                                                        UndoManager* undoManager)
    : relay (relayIn),
      parameter (parameterIn),
      attachment (parameterIn, [this] (float v) { setValue (v); }, undoManager)
{
    sendInitialUpdate();
    relay.addListener (this);
}

WebToggleButtonParameterAttachment::~WebToggleButtonParameterAttachment()
{
    relay.removeListener (this);
}

void WebToggleButtonParameterAttachment::sendInitialUpdate()
{
    relay.emitEvent (makeEvent ("propertiesChanged",
                                { { "name", parameter.getName (100) },
                                  { "parameterIndex", parameter.getParameterIndex() } }));
    attachment.sendInitialUpdate();
}

void WebToggleButtonParameterAttachment::setValue (float newValue)
{
    const ScopedValueSetter<bool> svs (ignoreCallbacks, true);
    // The parameter's value is a float: 0.5 and above is on, 0.49 is off.
    relay.setToggleState (newValue >= 0.5f);
}

void WebToggleButtonParameterAttachment::toggleStateChanged (bool newState)
{
    if (ignoreCallbacks)
        return;
    // A toggle has no drag events around it, so begin, change and end go to the host together.
    attachment.setValueAsCompleteGesture (newState ? 1.0f : 0.0f);
}

void WebToggleButtonParameterAttachment::initialUpdateRequested()
{
    sendInitialUpdate();
}

//==============================================================================
WebComboBoxParameterAttachment::WebComboBoxParameterAttachment (RangedAudioParameter& parameterIn,
                                                                WebComboBoxRelay& relayIn,
                                                                UndoManager* undoManager)
    : relay (relayIn),
      parameter (parameterIn),
      attachment (parameterIn, [this] (float v) { setValue (v); }, undoManager)
{
    sendInitialUpdate();
    relay.addListener (this);
}

WebComboBoxParameterAttachment::~WebComboBoxParameterAttachment()
{
    relay.removeListener (this);
}

void WebComboBoxParameterAttachment::sendInitialUpdate()
{
    StringArray choices;
    // Other parameter types have no list of choices; the page then gets an empty one.
    if (auto* choice = dynamic_cast<AudioParameterChoice*> (&parameter))
        choices = choice->choices;

    relay.emitEvent (makeEvent ("propertiesChanged",
                                { { "name", parameter.getName (100) },
                                  { "parameterIndex", parameter.getParameterIndex() },
                                  { "choices", choices } }));
    attachment.sendInitialUpdate();
}

void WebComboBoxParameterAttachment::setValue (float newValue)
{
    const ScopedValueSetter<bool> svs (ignoreCallbacks, true);
    // The callback gives the parameter's own units, for a choice its index, while the relay holds
    // 0 to 1: with four choices index 2 goes out as 2 / 3, about 0.667.
    relay.setValue (parameter.convertTo0to1 (newValue));
}

void WebComboBoxParameterAttachment::valueChanged (float newValue)
{
    if (ignoreCallbacks)
        return;
    // The way back: convertFrom0to1 also snaps to a legal value, so with four choices 0.6 gives
    // 1.8 and then index 2.
    attachment.setValueAsCompleteGesture (parameter.convertFrom0to1 (newValue));
}

void WebComboBoxParameterAttachment::initialUpdateRequested()
{
    sendInitialUpdate();
}
} // namespace juce
