#include "MeteringService.h"

// Vector types in the signature of an always-inlined helper only, never across a call.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wpsabi"
#endif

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
        // A failed exchange reloads current, so the test is repeated against the newest value; a
        // peak measured just as another thread resets the hold is still recorded. NaN compares
        // false and is not stored.
        auto current = target.load();
        while (value > current && ! target.compare_exchange_weak (current, value))
        {
        }
    }

    // One pass over a channel for the level meter: the sum of squares over eight interleaved
    // partial sums (single precision, as the rest of the level meter), and the largest absolute
    // value, non-finite samples ignored (an infinity would stay in the hold). The peak works on
    // the bits of |x| as signed integers: non-negative floats order as their bits do, and a
    // non-finite one has all exponent bits set. One register of eight lanes holds the partial
    // sums with AVX2, two of four without: the same sums either way.
    struct Levels
    {
        float sumOfSquares = 0.0f, peak = 0.0f;
    };

    using F8 = float __attribute__ ((vector_size (32)));
    using I8 = std::int32_t __attribute__ ((vector_size (32)));

    __attribute__ ((always_inline)) inline Levels levelsOf (const float* samples, int n) noexcept
    {
        constexpr std::int32_t infinity = 0x7f800000;
        F8 partial {};
        I8 largest {};
        int i = 0;
        for (; i + 8 <= n; i += 8)
        {
            F8 v;
            __builtin_memcpy (&v, samples + i, sizeof v);
            partial += v * v;
            I8 bits;
            __builtin_memcpy (&bits, samples + i, sizeof bits);
            bits &= 0x7fffffff;
            bits &= bits < infinity;
            const I8 keep = largest > bits;
            largest = (largest & keep) | (bits & ~keep);
        }

        Levels l;
        std::int32_t peak = 0;
        for (int k = 0; k < 8; ++k)
        {
            l.sumOfSquares += partial[k];
            peak = largest[k] > peak ? largest[k] : peak;
        }
        for (; i < n; ++i)
        {
            l.sumOfSquares += samples[i] * samples[i];
            std::int32_t bits;
            std::memcpy (&bits, samples + i, sizeof bits);
            bits &= 0x7fffffff;
            if (bits < infinity && bits > peak)
                peak = bits;
        }
        std::memcpy (&l.peak, &peak, sizeof l.peak);
        return l;
    }

    Levels levelsBaseline (const float* samples, int n) noexcept { return levelsOf (samples, n); }
    __attribute__ ((target ("avx2"))) Levels levelsAvx2 (const float* samples, int n) noexcept { return levelsOf (samples, n); }

    Levels levels (const float* samples, int n) noexcept
    {
        static const auto kernel = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx2") ? levelsAvx2 : levelsBaseline;
        }();
        return kernel (samples, n);
    }

    void meterRms (float sumOfSquares, int n, juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& smoothed,
                   std::atomic<float>& level) noexcept
    {
        const float rms = std::sqrt (sumOfSquares / (float) n);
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
    // The overload called here only picks an element and changes nothing, and the result goes out
    // as const again.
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

    const auto l = levels (left, n);
    meterRms (l.sumOfSquares, n, m.rmsLevelLeftSmoothed, m.rmsLevelLeft);
    updateMax (m.peakHold[0], l.peak);
    if (right != nullptr)
    {
        const auto r = levels (right, n);
        meterRms (r.sumOfSquares, n, m.rmsLevelRightSmoothed, m.rmsLevelRight);
        updateMax (m.peakHold[1], r.peak);
    }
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
    auto& p = meters[1];
    auto& o = meters[2];
    const int np = juce::jmin (numSamples, playlist.getNumSamples());
    const bool follows = n > 0 && host.getNumChannels() > 0 && outputFollowsHost && sameSamples (host, output);
    if (! follows && outputFollowsHost)
    {
        o.momentaryProcessor->copyStateFrom (*h.momentaryProcessor); // the host's state before this block
        outputFollowsHost = false;
    }

    // Levels point by point; the loudness of the points with the same length together.
    MomentaryProcessor::Input loudness[3];
    int together = 0;
    const auto meter = [&] (SourceMeters& m, const juce::AudioBuffer<float>& b, int samples, bool withLoudness) {
        if (samples <= 0 || b.getNumChannels() <= 0)
            return;
        meterLevels (m, b, samples);
        if (! withLoudness)
            return;
        const auto* right = b.getNumChannels() > 1 ? b.getReadPointer (1) : nullptr;
        if (samples == n)
            loudness[together++] = { m.momentaryProcessor.get(), b.getReadPointer (0), right };
        else
            m.momentaryProcessor->process (b.getReadPointer (0), right, samples);
    };
    meter (h, host, n, true);
    meter (p, playlist, np, true);
    meter (o, output, n, ! follows);
    MomentaryProcessor::processTogether (loudness, together, n);
    if (follows)
        o.momentaryProcessor->takeReadingOf (*h.momentaryProcessor);
}

} // namespace Quillotron
