#include "MeteringService.h"

#include <cmath>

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

    void meterRms (const float* samples, int n,
                   juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoothed,
                   std::atomic<float>& level) noexcept
    {
        float sumSquares = 0.0f;
        for (int i = 0; i < n; ++i)
            sumSquares += samples[i] * samples[i];

        smoothed.setTargetValue (std::sqrt (sumSquares / (float) n));
        // n steps of the ramp; only the value after the block is visible to readers.
        level.store (smoothed.skip (n));
    }

    float blockPeak (const float* samples, int n) noexcept
    {
        float peak = 0.0f;
        for (int i = 0; i < n; ++i)
            peak = std::max (peak, std::abs (samples[i]));
        return peak;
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
