#include "MeteringService.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Quillotron
{

namespace
{
    void updateMax (std::atomic<float>& target, float value) noexcept
    {
        auto current = target.load();
        while (value > current && ! target.compare_exchange_weak (current, value))
        {
        }
    }

    // Reductions over eight interleaved partial results, so that they vectorise
    // (single precision, as the rest of the level meter).
    constexpr int lanes = 8;

    float sumOfSquares (const float* samples, int n) noexcept
    {
        float partial[lanes] = {};
        int i = 0;
        for (; i + lanes <= n; i += lanes)
            for (int k = 0; k < lanes; ++k)
                partial[k] += samples[i + k] * samples[i + k];

        float sum = 0.0f;
        for (int k = 0; k < lanes; ++k)
            sum += partial[k];
        for (; i < n; ++i)
            sum += samples[i] * samples[i];
        return sum;
    }

    // Largest absolute value; non-finite samples are ignored (an infinity would stay in the hold).
    // On the bits of |x| as signed integers: non-negative floats order as their bits do, and a
    // non-finite one has all exponent bits set; four lanes at a time (SSE2 has signed compares).
    float blockPeak (const float* samples, int n) noexcept
    {
        using Lanes = std::int32_t __attribute__ ((vector_size (16)));
        constexpr std::int32_t infinity = 0x7f800000;
        const auto magnitude = [] (Lanes bits) noexcept {
            bits &= 0x7fffffff;
            return bits & (bits < infinity);
        };
        const auto larger = [] (Lanes a, Lanes b) noexcept {
            const Lanes aIsLarger = a > b;
            return (a & aIsLarger) | (b & ~aIsLarger);
        };
        Lanes p0 {}, p1 {};
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            Lanes a, b;
            std::memcpy (&a, samples + i, sizeof a);
            std::memcpy (&b, samples + i + 4, sizeof b);
            p0 = larger (p0, magnitude (a));
            p1 = larger (p1, magnitude (b));
        }
        p0 = larger (p0, p1);
        std::int32_t peak = 0;
        for (int k = 0; k < 4; ++k)
            peak = p0[k] > peak ? p0[k] : peak;
        for (; i < n; ++i)
        {
            std::int32_t bits;
            std::memcpy (&bits, samples + i, sizeof bits);
            bits &= 0x7fffffff;
            if (bits < infinity && bits > peak)
                peak = bits;
        }
        float result;
        std::memcpy (&result, &peak, sizeof result);
        return result;
    }

    void meterRms (const float* samples, int n,
                   juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoothed,
                   std::atomic<float>& level) noexcept
    {
        const float rms = std::sqrt (sumOfSquares (samples, n) / (float) n);
        // A block with a non-finite sample has no level: the reading holds, the ramp stays finite.
        if (! std::isfinite (rms))
        {
            level.store (smoothed.getCurrentValue());
            return;
        }
        smoothed.setTargetValue (rms);
        // n steps of the ramp; only the value after the block is visible to readers.
        level.store (smoothed.skip (n));
    }
} // namespace

MeteringService::MeteringService() = default;

void MeteringService::prepareToPlay (double sampleRate, int blockSize)
{
    for (auto& m : meters)
    {
        const int steps = (int) std::floor (0.1 * sampleRate);
        for (auto* smoothed : { &m.rmsLevelLeftSmoothed, &m.rmsLevelRightSmoothed })
        {
            smoothed->reset (juce::jmax (0, steps));
            smoothed->setCurrentAndTargetValue (0.0f);
        }
        m.momentaryProcessor->prepareToPlay (sampleRate, blockSize);
    }
    outputFollowsHost = true; // both at rest alike
}

MeteringService::SourceMeters& MeteringService::getMeters (MeterSource source) noexcept
{
    switch (source)
    {
        case MeterSource::Host: return meters[0];
        case MeterSource::Playlist: return meters[1];
        default: return meters[2];
    }
}

const MeteringService::SourceMeters& MeteringService::getMeters (MeterSource source) const noexcept
{
    return const_cast<MeteringService*> (this)->getMeters (source);
}

void MeteringService::processBuffer (const juce::AudioBuffer<float>& buffer, MeterSource source) noexcept
{
    processBuffer (buffer, source, buffer.getNumSamples());
}

void MeteringService::meterLevels (SourceMeters& m, const juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : nullptr;

    meterRms (left, n, m.rmsLevelLeftSmoothed, m.rmsLevelLeft);
    if (right != nullptr)
        meterRms (right, n, m.rmsLevelRightSmoothed, m.rmsLevelRight);

    updateMax (m.peakHold[0], blockPeak (left, n));
    if (right != nullptr)
        updateMax (m.peakHold[1], blockPeak (right, n));
}

void MeteringService::processBuffer (const juce::AudioBuffer<float>& buffer, MeterSource source, int numSamples) noexcept
{
    auto& m = getMeters (source);
    const int channels = buffer.getNumChannels();
    const int n = juce::jmin (numSamples, buffer.getNumSamples());
    if (channels <= 0 || n <= 0)
        return;

    if (source == MeterSource::Host || source == MeterSource::Output)
        outputFollowsHost = false; // metered on their own from now on

    meterLevels (m, buffer, n);
    if (m.momentaryProcessor != nullptr)
        m.momentaryProcessor->process (buffer.getReadPointer (0), channels > 1 ? buffer.getReadPointer (1) : nullptr, n);
}

void MeteringService::processBlock (const juce::AudioBuffer<float>& host, const juce::AudioBuffer<float>& playlist,
                                    const juce::AudioBuffer<float>& output, int numSamples) noexcept
{
    const int n = juce::jmin (numSamples, host.getNumSamples(), output.getNumSamples());
    const auto sameSamples = [n] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
        if (a.getNumChannels() != b.getNumChannels())
            return false;
        for (int c = 0; c < a.getNumChannels(); ++c)
            if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) n) != 0)
                return false;
        return true;
    };

    auto& h = meters[0];
    auto& o = meters[2];
    if (n > 0 && host.getNumChannels() > 0 && outputFollowsHost && sameSamples (host, output))
    {
        processBuffer (playlist, MeterSource::Playlist, numSamples);
        meterLevels (h, host, n);
        h.momentaryProcessor->process (host.getReadPointer (0), host.getNumChannels() > 1 ? host.getReadPointer (1) : nullptr, n);
        meterLevels (o, output, n);
        o.momentaryProcessor->takeReadingOf (*h.momentaryProcessor);
        return;
    }

    if (outputFollowsHost)
        o.momentaryProcessor->copyStateFrom (*h.momentaryProcessor); // the host's state before this block
    processBuffer (host, MeterSource::Host, numSamples);
    processBuffer (playlist, MeterSource::Playlist, numSamples);
    processBuffer (output, MeterSource::Output, numSamples);
}

} // namespace Quillotron
