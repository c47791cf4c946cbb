#include "MomentaryProcessor.h"

#include <algorithm>
#include <cmath>

namespace Quillotron
{

namespace
{
    // Analogue prototypes whose bilinear transform at 48 kHz gives the BS.1770 table.
    constexpr double shelfFrequency = 1681.974450955533;
    constexpr double shelfGainDb = 3.999843853973347;
    constexpr double shelfQ = 0.7071752369554196;
    constexpr double highPassFrequency = 38.13547087602444;
    constexpr double highPassQ = 0.5003270373238773;
    constexpr double pi = 3.14159265358979323846;

    void updateMax (std::atomic<float>& target, float value) noexcept
    {
        auto current = target.load();
        while (value > current && ! target.compare_exchange_weak (current, value))
        {
        }
    }
} // namespace

MomentaryProcessor::Biquad MomentaryProcessor::preFilterFor (double sampleRate) noexcept
{
    const double k = std::tan (pi * shelfFrequency / sampleRate);
    const double vh = std::pow (10.0, shelfGainDb / 20.0);
    const double vb = std::pow (vh, 0.4996667741545416);
    const double a0 = 1.0 + k / shelfQ + k * k;

    Biquad f;
    f.b0 = (vh + vb * k / shelfQ + k * k) / a0;
    f.b1 = 2.0 * (k * k - vh) / a0;
    f.b2 = (vh - vb * k / shelfQ + k * k) / a0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - k / shelfQ + k * k) / a0;
    return f;
}

MomentaryProcessor::Biquad MomentaryProcessor::rlbFilterFor (double sampleRate) noexcept
{
    const double k = std::tan (pi * highPassFrequency / sampleRate);
    const double a0 = 1.0 + k / highPassQ + k * k;

    Biquad f;
    f.b0 = 1.0;
    f.b1 = -2.0;
    f.b2 = 1.0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - k / highPassQ + k * k) / a0;
    return f;
}

MomentaryProcessor::MomentaryProcessor()
    : stage1 (preFilterFor (48000.0)),
      stage2 (rlbFilterFor (48000.0))
{
}

void MomentaryProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    (void) blockSize;

    if (sampleRate > 0.0)
    {
        stage1 = preFilterFor (sampleRate);
        stage2 = rlbFilterFor (sampleRate);
    }

    const double size = sampleRate * 400.0 / 1000.0;
    windowSize = size >= 1.0 ? (std::size_t) size : 0;

    for (auto* window : { &leftWindow, &rightWindow })
    {
        window->ring.assign (windowSize, 0.0f);
        window->writeIndex = 0;
        window->sum = 0.0;
        window->freshSum = 0.0;
        window->filled = false;
    }

    for (auto* states : { &leftState, &rightState })
        for (auto& s : *states)
            s = {};

    momentaryLoudness.store (-70.0f);
    momentaryMax.store (-70.0f);
}

double MomentaryProcessor::Window::mean (std::size_t size) const noexcept
{
    const auto count = filled ? size : writeIndex;
    return count > 0 ? sum / (double) count : 0.0;
}

namespace
{
    inline double runBiquad (const MomentaryProcessor::Biquad& f, double x, double& x1, double& x2, double& y1, double& y2) noexcept
    {
        const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
} // namespace

void MomentaryProcessor::Window::push (float s, std::size_t w) noexcept
{
    if (filled)
        sum -= ring[writeIndex];
    ring[writeIndex] = s;
    sum += s;
    freshSum += s;

    if (++writeIndex == w)
    {
        writeIndex = 0;
        filled = true;
        // The ring now holds exactly the values added to freshSum since the last wrap.
        sum = freshSum;
        freshSum = 0.0;
    }
}

void MomentaryProcessor::processChannel (const float* samples, int numSamples, FilterState (&state)[2], Window& window) noexcept
{
    auto s1 = state[0];
    auto s2 = state[1];
    for (int i = 0; i < numSamples; ++i)
    {
        const double y = runBiquad (stage1, samples[i], s1.x1, s1.x2, s1.y1, s1.y2);
        const double z = runBiquad (stage2, y, s2.x1, s2.x2, s2.y1, s2.y2);
        if (windowSize > 0)
        {
            const float zf = (float) z;
            window.push (zf * zf, windowSize);
        }
    }
    state[0] = s1;
    state[1] = s2;
}

void MomentaryProcessor::processStereo (const float* left, const float* right, int numSamples) noexcept
{
    // Both channels in one pass: two independent filter chains keep the pipeline busy.
    auto l1 = leftState[0], l2 = leftState[1], r1 = rightState[0], r2 = rightState[1];
    for (int i = 0; i < numSamples; ++i)
    {
        const double yl = runBiquad (stage1, left[i], l1.x1, l1.x2, l1.y1, l1.y2);
        const double yr = runBiquad (stage1, right[i], r1.x1, r1.x2, r1.y1, r1.y2);
        const double zl = runBiquad (stage2, yl, l2.x1, l2.x2, l2.y1, l2.y2);
        const double zr = runBiquad (stage2, yr, r2.x1, r2.x2, r2.y1, r2.y2);
        if (windowSize > 0)
        {
            const float fl = (float) zl, fr = (float) zr;
            leftWindow.push (fl * fl, windowSize);
            rightWindow.push (fr * fr, windowSize);
        }
    }
    leftState[0] = l1;
    leftState[1] = l2;
    rightState[0] = r1;
    rightState[1] = r2;
}

void MomentaryProcessor::process (const float* left, const float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    if (right != nullptr)
        processStereo (left, right, numSamples);
    else
        processChannel (left, numSamples, leftState, leftWindow);

    const double meanL = leftWindow.mean (windowSize);
    const double meanR = right != nullptr ? rightWindow.mean (windowSize) : meanL;

    float loudness = -70.0f;
    if ((meanL > 0.0 || meanR > 0.0) && meanL + meanR > 0.0)
        loudness = std::max (10.0f * std::log10 ((float) (meanL + meanR)) - 0.691f, -70.0f);

    momentaryLoudness.store (loudness);
    updateMax (momentaryMax, loudness);
}

} // namespace Quillotron
