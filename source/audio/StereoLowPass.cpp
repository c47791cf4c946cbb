#include "StereoLowPass.h"

#include <cmath>

namespace Quillotron
{
namespace
{
using FloatPair = float __attribute__ ((vector_size (8)));
} // namespace

void StereoLowPass::prepare (double rate) noexcept
{
    sampleRate = rate;
    cutoff = -1.0f;
    reset();
}

void StereoLowPass::setCutoffFrequency (float hz) noexcept
{
    if (hz == cutoff)
        return;
    cutoff = hz;
    constexpr double pi = 3.14159265358979323846;
    const float resonance = 1.0f / std::sqrt (2.0f); // as the engine set JUCE's filter
    g = static_cast<float> (std::tan (pi * (double) hz / sampleRate));
    R2 = static_cast<float> (1.0 / resonance);
    h = static_cast<float> (1.0 / (1.0 + R2 * g + g * g));
}

void StereoLowPass::reset() noexcept
{
    s1[0] = s1[1] = s2[0] = s2[1] = 0.0f;
}

bool StereoLowPass::process (const float* left, const float* right, float* outLeft, float* outRight, int n) noexcept
{
    const FloatPair G { g, g }, H { h, h }, GR { g + R2, g + R2 };
    FloatPair a { s1[0], s1[1] }, b { s2[0], s2[1] };
    for (int i = 0; i < n; ++i)
    {
        const FloatPair x { left[i], right[i] };
        const FloatPair yHP = H * (x - a * GR - b);
        const FloatPair yBP = yHP * G + a;
        a = yHP * G + yBP;
        const FloatPair yLP = yBP * G + b;
        b = yBP * G + yLP;
        outLeft[i] = yLP[0];
        outRight[i] = yLP[1];
    }
    s1[0] = a[0];
    s1[1] = a[1];
    s2[0] = b[0];
    s2[1] = b[1];

    if (std::isfinite (a[0] + a[1] + b[0] + b[1]))
        return true;
    reset();
    return false;
}
} // namespace Quillotron
