#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <utility>

namespace Quillotron::fades
{
// Multiplies one sample of every channel by gain. Audio thread.
inline void applyGain (juce::AudioBuffer<float>& out, int sample, float gain) noexcept
{
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        out.getWritePointer (ch)[sample] *= gain;
}

// The gain d samples before a loop's wrap (d = 1: the last sample before it) in a fade-out of
// L samples; both sources fade out alike.
inline float fadeOutGainAt (int d, int L) noexcept
{
    if (L <= 1)
        return d <= 1 ? 0.0f : 1.0f;
    return juce::jlimit (0.0f, 1.0f, (float) (d - 1) / (float) (L - 1));
}
// The old position's next samples when a seek comes while playing: they fade out over the seek's
// fade while the new position fades in, so a seek never steps. Audio thread only.
class SeekTail
{
public:
    void prepare (int fadeLength)
    {
        samples.setSize (2, juce::jmax (1, fadeLength));
        length = read = 0;
    }

    // Where the old position's samples go; then start (count) with how many were written.
    juce::AudioBuffer<float>& buffer() noexcept { return samples; }
    int capacity() const noexcept { return samples.getNumSamples(); }
    void start (int count) noexcept
    {
        length = juce::jlimit (0, capacity(), count);
        read = 0;
    }
    void stop() noexcept { length = read = 0; }

    // Adds the tail's next samples, fading out, to the first samples of out.
    void mixInto (juce::AudioBuffer<float>& out, int numSamples) noexcept
    {
        const int count = juce::jmin (numSamples, length - read);
        const int channels = juce::jmin (2, out.getNumChannels());
        for (int i = 0; i < count; ++i)
        {
            const float gain = (float) (length - read - i) / (float) length;
            for (int c = 0; c < channels; ++c)
                out.getWritePointer (c)[i] += samples.getSample (c, read + i) * gain;
        }
        read += juce::jmax (count, 0);
    }

private:
    juce::AudioBuffer<float> samples;
    int length = 0, read = 0;
};

// Whether the block before this one played the source: the processor sets the loop before every
// process() of its current source, also while the transport stands still. Audio thread only.
class PlayedBlocks
{
public:
    void loopSet() noexcept { previousPlayed = std::exchange (playedSinceLoopSet, false); }
    void played() noexcept { playedSinceLoopSet = true; }
    bool previousBlockPlayed() const noexcept { return previousPlayed; }

private:
    bool previousPlayed = false, playedSinceLoopSet = false;
};
} // namespace Quillotron::fades
