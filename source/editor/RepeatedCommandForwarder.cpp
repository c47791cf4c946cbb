/*
 * Watches one slider relay for as long as it lives and reports a page value that normalises to
 * exactly what the parameter already holds. Any other value is left alone.
 */
#include "RepeatedCommandForwarder.h"

namespace Quillotron
{

RepeatedCommandForwarder::RepeatedCommandForwarder (juce::WebSliderRelay& r, juce::RangedAudioParameter& p,
                                                    Callback callback)
    : relay (r), parameter (p), onRepeat (std::move (callback))
{
    relay.addListener (this);
}

RepeatedCommandForwarder::~RepeatedCommandForwarder()
{
    // The relay is held by reference and used here, so it must outlive this object.
    relay.removeListener (this);
}

void RepeatedCommandForwarder::sliderValueChanged (juce::WebSliderRelay*)
{
    // The attachment's own test: it sets the parameter only when this differs.
    const auto normalised = parameter.convertTo0to1 (relay.getValue());
    if (parameter.getValue() == normalised && onRepeat != nullptr)
        onRepeat (parameter.getParameterID(), parameter.convertFrom0to1 (normalised));
}

} // namespace Quillotron
