#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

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
} // namespace Quillotron::fades
