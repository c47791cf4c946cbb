#pragma once

namespace Quillotron
{
// The playlist's low-pass on both channels at once: JUCE's StateVariableTPTFilter (low-pass output,
// resonance 1/sqrt 2) with its arithmetic per sample and channel, in the two lanes of one register
// and inline, instead of an out-of-line call per sample and channel. Audio thread, apart from
// prepare.
class StereoLowPass
{
public:
    void prepare (double sampleRate) noexcept;
    // Recomputes the coefficients when the frequency changed (as JUCE's filter computes them).
    void setCutoffFrequency (float hz) noexcept;
    void reset() noexcept;

    // Filters n samples of left and right into outLeft and outRight. False when the filter's
    // state is no longer finite (a non-finite input): it is reset then.
    bool process (const float* left, const float* right, float* outLeft, float* outRight, int n) noexcept;

private:
    double sampleRate = 44100.0;
    float cutoff = -1.0f;
    float g = 0.0f, R2 = 0.0f, h = 0.0f;
    float s1[2] {}, s2[2] {};
};
} // namespace Quillotron
