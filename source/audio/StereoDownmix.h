#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace Quillotron
{
// Files with more than two channels, folded to stereo with the standard coefficients of their
// layout (ITU-R BS.775 for 5.1 and the like: left and right as they are, centre and surrounds at
// -3 dB to their side, LFE left out). Mono and stereo are not touched. Loader and read-ahead
// threads (it allocates when made).
class StereoDownmix
{
public:
    explicit StereoDownmix (juce::AudioFormatReader& reader, int maxBlock = 8192);

    // False for mono and stereo: read the file as it is.
    bool isNeeded() const noexcept { return ! gains.empty(); }

    // Left and right gain of each of the file's channels.
    struct Gains
    {
        float left = 0.0f, right = 0.0f;
    };
    static std::vector<Gains> gainsFor (const juce::AudioChannelSet& layout, int numChannels);

    // Reads count samples from readerStart into dest's first two channels at destStart,
    // folded; count at most maxBlock.
    void read (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& dest, int destStart, int count,
               juce::int64 readerStart);

    // Folds `source` (all the file's channels) into dest's first two channels.
    void mix (const juce::AudioBuffer<float>& source, int sourceStart, juce::AudioBuffer<float>& dest, int destStart,
              int count) const;

private:
    std::vector<Gains> gains;
    juce::AudioBuffer<float> scratch;
};
} // namespace Quillotron
