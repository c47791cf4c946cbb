#pragma once

#include <webview/WebRelays.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace Quillotron
{

// A slider parameter that is a command (a seek, a selection) must act each time the page sends
// it, also when the value equals the parameter's: the parameter attachment sets only values that
// differ, and the parameter state calls its listeners only on a change. Registered with the relay
// before the attachment, this sees each page value first; when the attachment is about to drop
// it as unchanged, it hands the value to `onRepeat` instead.
class RepeatedCommandForwarder : private juce::WebSliderRelay::Listener
{
public:
    using Callback = std::function<void (const juce::String& parameterID, float plainValue)>;

    RepeatedCommandForwarder (juce::WebSliderRelay& relay, juce::RangedAudioParameter& parameter, Callback onRepeat);
    ~RepeatedCommandForwarder() override;

private:
    void sliderValueChanged (juce::WebSliderRelay*) override;
    void sliderDragStarted (juce::WebSliderRelay*) override {}
    void sliderDragEnded (juce::WebSliderRelay*) override {}
    void initialUpdateRequested (juce::WebSliderRelay*) override {}

    juce::WebSliderRelay& relay;
    juce::RangedAudioParameter& parameter;
    Callback onRepeat;

    JUCE_DECLARE_NON_COPYABLE (RepeatedCommandForwarder)
};

} // namespace Quillotron
