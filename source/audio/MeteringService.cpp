#include "MeteringService.h"

#include <cmath>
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
    float blockPeak (const float* samples, int n) noexcept
    {
        constexpr float largest = std::numeric_limits<float>::max();
        float partial[lanes] = {};
        int i = 0;
        for (; i + lanes <= n; i += lanes)
            for (int k = 0; k < lanes; ++k)
            {
                const float a = std::abs (samples[i + k]);
                partial[k] = a > partial[k] && a <= largest ? a : partial[k];
            }

        float peak = 0.0f;
        for (int k = 0; k < lanes; ++k)
            peak = partial[k] > peak ? partial[k] : peak;
        for (; i < n; ++i)
        {
            const float a = std::abs (samples[i]);
            peak = a > peak && a <= largest ? a : peak;
        }
        return peak;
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

void MeteringService::processBuffer (const juce::AudioBuffer<float>& buffer, MeterSource source, int numSamples) noexcept
{
    auto& m = getMeters (source);
    const int channels = buffer.getNumChannels();
    const int n = juce::jmin (numSamples, buffer.getNumSamples());
    if (channels <= 0 || n <= 0)
        return;

    const float* left = buffer.getReadPointer (0);
    const float* right = channels > 1 ? buffer.getReadPointer (1) : nullptr;

    meterRms (left, n, m.rmsLevelLeftSmoothed, m.rmsLevelLeft);
    if (right != nullptr)
        meterRms (right, n, m.rmsLevelRightSmoothed, m.rmsLevelRight);

    updateMax (m.peakHold[0], blockPeak (left, n));
    if (right != nullptr)
        updateMax (m.peakHold[1], blockPeak (right, n));

    if (m.momentaryProcessor != nullptr)
        m.momentaryProcessor->process (left, right, n);
}

} // namespace Quillotron
