#pragma once

#include <webview/WebRelays.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace Quillotron
{

// A slider parameter that is a command (a seek, a selection, a loop point) must act each time
// the page sends it, also when the value equals the parameter's: the parameter attachment sets
// only values that differ, and the parameter state calls its listeners only on a change.
//
// Two hooks on the relay enclose the attachment: one registered when this is made (before the
// attachment), one by registerAfterAttachment(). Whatever order the relay calls its listeners
// in, the first hook called sees the parameter before the attachment acts and the second after
// it; when the attachment dropped the value as unchanged, the second hands it to `onRepeat`.
class RepeatedCommandForwarder
{
public:
    using Callback = std::function<void (const juce::String& parameterID, float plainValue)>;

    RepeatedCommandForwarder (juce::WebSliderRelay& relay, juce::RangedAudioParameter& parameter, Callback onRepeat);
    ~RepeatedCommandForwarder();

    // Call once the relay's attachment exists.
    void registerAfterAttachment();

private:
    struct Hook : juce::WebSliderRelay::Listener
    {
        explicit Hook (RepeatedCommandForwarder& o) : owner (o) {}
        void sliderValueChanged (juce::WebSliderRelay*) override { owner.pageValueSeen(); }
        void sliderDragStarted (juce::WebSliderRelay*) override {}
        void sliderDragEnded (juce::WebSliderRelay*) override {}
        void initialUpdateRequested (juce::WebSliderRelay*) override {}
        RepeatedCommandForwarder& owner;
    };

    void pageValueSeen();

    juce::WebSliderRelay& relay;
    juce::RangedAudioParameter& parameter;
    Callback onRepeat;
    Hook first { *this }, second { *this };
    bool secondRegistered = false;
    std::optional<float> valueBeforeAttachment; // between the two hooks of one page value

    JUCE_DECLARE_NON_COPYABLE (RepeatedCommandForwarder)
};

} // namespace Quillotron
