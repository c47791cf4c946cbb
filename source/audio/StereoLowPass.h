#pragma once

namespace Quillotron
{
// The playlist's low-pass on both channels: JUCE's StateVariableTPTFilter (low-pass output,
// resonance 1/sqrt 2, its coefficients computed as it computes them). Below 0.3 times the sample
// rate its response is evaluated in double precision four samples at a time in state-space form,
// so that the cost follows the arithmetic rather than the latency of the recursion (AVX2 where the
// CPU has it); above, where JUCE's single-precision rounding grows, its own steps run, inline on
// both channels at once. Within 1e-6 of JUCE's filter on the same input. Audio thread, apart from
// prepare.
class StereoLowPass
{
public:
    void prepare (double sampleRate) noexcept;
    // Recomputes the coefficients when the frequency changed.
    void setCutoffFrequency (float hz) noexcept;
    void reset() noexcept;

    // Filters n samples of left and right into outLeft and outRight. False when the filter's
    // state is no longer finite (a non-finite input): it is reset then.
    bool process (const float* left, const float* right, float* outLeft, float* outRight, int n) noexcept;

    // One step: s' = A s + B x, y = C s + D x; and four steps at once: y[k] = Cb[k] s + sum Db[k][j] x[j],
    // s' = A4 s + sum Bb[j] x[j].
    struct Matrices
    {
        double A[2][2] {}, B[2] {}, C[2] {}, D = 0.0;
        double Cb[4][2] {}, Db[4][4] {}, A4[2][2] {}, Bb[4][2] {};
    };

private:
    static void setMatrices (Matrices& m, float g, float R2, float h) noexcept;

    double sampleRate = 44100.0;
    float cutoff = -1.0f;
    Matrices m;
    bool blockwise = false;
    float g = 0.0f, R2 = 0.0f, h = 0.0f; // JUCE's coefficients
    double state[2][2] {};               // [channel][s1, s2]
};
} // namespace Quillotron
