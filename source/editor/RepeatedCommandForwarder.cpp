/*
 * Compares the parameter's value from before the attachment ran with the value the page sent, and
 * reports a match through a callback. The hooks take turns in pageValueSeen(). One call stores,
 * the next compares and clears.
 */
#include "RepeatedCommandForwarder.h"

namespace Quillotron
{

RepeatedCommandForwarder::RepeatedCommandForwarder (juce::WebSliderRelay& r, juce::RangedAudioParameter& p,
                                                    Callback callback)
    : relay (r), parameter (p), onRepeat (std::move (callback))
{
    relay.addListener (&first);
}

RepeatedCommandForwarder::~RepeatedCommandForwarder()
{
    relay.removeListener (&first);
    relay.removeListener (&second);
}

void RepeatedCommandForwarder::registerAfterAttachment()
{
    jassert (! secondRegistered);
    secondRegistered = true;
    relay.addListener (&second);
}

void RepeatedCommandForwarder::pageValueSeen()
{
    // With one hook alone, a stored value would wait for the next message and pair up wrongly.
    if (! secondRegistered)
        return;

    if (! valueBeforeAttachment.has_value())
    {
        valueBeforeAttachment = parameter.getValue();
        return;
    }

    // The attachment's own test: it sets the parameter only when the page's value differs.
    const auto normalised = parameter.convertTo0to1 (relay.getValue());
    const bool dropped = *valueBeforeAttachment == normalised;
    // Cleared before the callback, so the next call starts a new pair.
    valueBeforeAttachment.reset();
    if (dropped && onRepeat != nullptr)
        onRepeat (parameter.getParameterID(), parameter.convertFrom0to1 (normalised));
}

} // namespace Quillotron
