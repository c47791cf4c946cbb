#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ql3::test
{
// The built bundle, as a host finds it.
juce::File pluginBundle();

// Loads the bundle through JUCE's VST3 hosting code, as a host does: scan, describe,
// instantiate. Call on the message thread.
class PluginHost
{
public:
    PluginHost();

    const juce::PluginDescription& description() const { return desc; }

    // A new instance, not yet prepared; null with the reason in lastError().
    std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate = 48000.0, int blockSize = 512);

    // A new instance prepared to play (stereo in, stereo out).
    std::unique_ptr<juce::AudioPluginInstance> createPreparedInstance (double sampleRate = 48000.0,
                                                                      int blockSize = 512);

    const juce::String& lastError() const { return error; }

private:
    juce::VST3PluginFormat format;
    juce::PluginDescription desc;
    juce::String error;
};
} // namespace ql3::test
