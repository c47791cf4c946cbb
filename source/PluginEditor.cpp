#include "PluginEditor.h"
#include "PluginProcessor.h"

Quillotron3AudioProcessorEditor::Quillotron3AudioProcessorEditor (Quillotron3AudioProcessor& p)
    : juce::AudioProcessorEditor (p)
{
    setSize (800, 600);
}

Quillotron3AudioProcessorEditor::~Quillotron3AudioProcessorEditor() = default;

void Quillotron3AudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}
