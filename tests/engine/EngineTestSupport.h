#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

namespace enginetest
{

// A stereo buffer of numSamples samples from a per-sample generator.
juce::AudioBuffer<float> makeBuffer (int channels, int numSamples, const std::function<float (int channel, int index)>& sample);

// Full-scale sine of the given frequency at the given rate.
juce::AudioBuffer<float> makeSine (int channels, int numSamples, double frequency, double sampleRate, float amplitude = 1.0f);

// Ramp whose sample i is i / scale: tells a sample's file position from its value.
juce::AudioBuffer<float> makeRamp (int channels, int numSamples, float scale);

// Largest |x[i] - x[i-1]| in channel 0 over [from, to).
float largestStep (const std::vector<float>& samples, size_t from = 1, size_t to = (size_t) -1);

// A unique temporary folder removed with the object.
struct TempDir
{
    TempDir();
    ~TempDir();
    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }
    juce::File dir;
};

// Writes buffer to file in the format named by its extension (.wav, .flac, .ogg).
bool writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, int bitsPerSample = 24);

std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);

} // namespace enginetest
