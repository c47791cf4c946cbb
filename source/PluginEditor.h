#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class Quillotron3AudioProcessor;

// The plug-in window. Created and destroyed on the message thread.
class Quillotron3AudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit Quillotron3AudioProcessorEditor (Quillotron3AudioProcessor&);
    ~Quillotron3AudioProcessorEditor() override;

    void paint (juce::Graphics&) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Quillotron3AudioProcessorEditor)
};
