#include "MomentaryProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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
        window->zeroRun = windowSize;
    }

    for (auto* states : { &leftState, &rightState })
        for (auto& s : *states)
            s = {};

    momentaryLoudness.store (-70.0f);
    momentaryMax.store (-70.0f);
}

// A non-finite sample makes the filters' state and the window's sums non-finite for good: the
// filters start again from rest and the window forgets the non-finite squares.
void MomentaryProcessor::recoverFromNonFiniteInput() noexcept
{
    for (auto* states : { &leftState, &rightState })
        for (auto& s : *states)
            s = {};

    for (auto* window : { &leftWindow, &rightWindow })
    {
        double fresh = 0.0, older = 0.0;
        for (std::size_t i = 0; i < window->ring.size(); ++i)
        {
            auto& value = window->ring[i];
            if (! std::isfinite (value))
                value = 0.0f;
            window->zeroRun = 0;
            (i < window->writeIndex ? fresh : older) += value;
        }
        window->freshSum = fresh;
        window->sum = window->filled ? fresh + older : fresh;
    }
}

double MomentaryProcessor::Window::mean (std::size_t size) const noexcept
{
    const auto count = filled ? size : writeIndex;
    return count > 0 ? sum / (double) count : 0.0;
}

namespace
{
    // Two lanes of double precision (left, right): one SSE2 register on x86-64.
    using Pair = double __attribute__ ((vector_size (16)));
    using FloatPair = float __attribute__ ((vector_size (8)));

    template <typename T>
    struct Section
    {
        T x1, x2, y1, y2;
    };

    template <typename T>
    struct Coefficients
    {
        T b0, b1, b2, a1, a2;
    };

    template <typename T>
    Coefficients<T> coefficientsOf (const MomentaryProcessor::Biquad& f) noexcept
    {
        return { T {} + f.b0, T {} + f.b1, T {} + f.b2, T {} + f.a1, T {} + f.a2 };
    }

    template <typename T>
    inline T shiftIn (Section<T>& s, T x, T y) noexcept
    {
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        return y;
    }

    // One direct-form-I step. The previous output's term comes last, so from one
    // sample to the next the recursion waits for a single multiply and subtract.
    template <typename T>
    inline T runBiquad (const Coefficients<T>& c, T x, Section<T>& s) noexcept
    {
        return shiftIn (s, x, c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a2 * s.y2 - c.a1 * s.y1);
    }

    // The RLB high-pass, whose numerator is always 1, -2, 1: the same result as
    // runBiquad with those coefficients, without their multiplies.
    template <typename T>
    inline T runHighPass (const Coefficients<T>& c, T x, Section<T>& s) noexcept
    {
        return shiftIn (s, x, x - (s.x1 + s.x1) + s.x2 - c.a2 * s.y2 - c.a1 * s.y1);
    }

    // Calls segment (offset, count) over numSamples in pieces that end where a
    // window's write index wraps.
    template <typename Fn>
    void forEachSegment (std::initializer_list<const std::size_t*> writeIndices, std::size_t windowSize,
                         int numSamples, Fn&& segment) noexcept
    {
        for (int done = 0; done < numSamples;)
        {
            auto count = (std::size_t) (numSamples - done);
            for (const auto* index : writeIndices)
                count = std::min (count, windowSize - *index);
            segment (done, (int) count);
            done += (int) count;
        }
    }
} // namespace

void MomentaryProcessor::Window::push (double added, double removed, std::size_t count, std::size_t w) noexcept
{
    // The ring starts zero-filled, so until it has filled the removed values are 0.
    sum += added - removed;
    freshSum += added;
    writeIndex += count;

    if (writeIndex == w)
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
    const auto c1 = coefficientsOf<double> (stage1);
    const auto c2 = coefficientsOf<double> (stage2);
    Section<double> s1 { state[0].x1, state[0].x2, state[0].y1, state[0].y2 };
    Section<double> s2 { state[1].x1, state[1].x2, state[1].y1, state[1].y2 };

    if (windowSize == 0)
    {
        for (int i = 0; i < numSamples; ++i)
            runHighPass (c2, runBiquad (c1, (double) samples[i], s1), s2);
    }
    else
    {
        forEachSegment ({ &window.writeIndex }, windowSize, numSamples, [&] (int offset, int count) {
            float* ring = window.ring.data() + window.writeIndex;
            double added = 0.0, removed = 0.0;
            for (int i = 0; i < count; ++i)
            {
                const float z = (float) runHighPass (c2, runBiquad (c1, (double) samples[offset + i], s1), s2);
                const float squared = z * z;
                removed += ring[i];
                added += squared;
                ring[i] = squared;
            }
            window.push (added, removed, (std::size_t) count, windowSize);
        });
    }

    state[0] = { s1.x1, s1.x2, s1.y1, s1.y2 };
    state[1] = { s2.x1, s2.x2, s2.y1, s2.y2 };
}

void MomentaryProcessor::processStereo (const float* left, const float* right, int numSamples) noexcept
{
    // Both channels side by side in the two lanes of one register, with the same
    // arithmetic per lane as the single-channel path.
    const auto c1 = coefficientsOf<Pair> (stage1);
    const auto c2 = coefficientsOf<Pair> (stage2);
    auto pairOf = [] (const FilterState& l, const FilterState& r) {
        return Section<Pair> { Pair { l.x1, r.x1 }, Pair { l.x2, r.x2 }, Pair { l.y1, r.y1 }, Pair { l.y2, r.y2 } };
    };
    auto s1 = pairOf (leftState[0], rightState[0]);
    auto s2 = pairOf (leftState[1], rightState[1]);

    if (windowSize == 0)
    {
        for (int i = 0; i < numSamples; ++i)
            runHighPass (c2, runBiquad (c1, Pair { left[i], right[i] }, s1), s2);
    }
    else
    {
        forEachSegment ({ &leftWindow.writeIndex, &rightWindow.writeIndex }, windowSize, numSamples, [&] (int offset, int count) {
            float* ringL = leftWindow.ring.data() + leftWindow.writeIndex;
            float* ringR = rightWindow.ring.data() + rightWindow.writeIndex;
            Pair added {}, removed {};
            for (int i = 0; i < count; ++i)
            {
                const Pair x { left[offset + i], right[offset + i] };
                const auto z = __builtin_convertvector (runHighPass (c2, runBiquad (c1, x, s1), s2), FloatPair);
                const auto squared = z * z;
                removed += Pair { ringL[i], ringR[i] };
                added += __builtin_convertvector (squared, Pair);
                ringL[i] = squared[0];
                ringR[i] = squared[1];
            }
            rightWindow.push (added[1], removed[1], (std::size_t) count, windowSize);
            leftWindow.push (added[0], removed[0], (std::size_t) count, windowSize);
        });
    }

    auto store = [] (const Section<Pair>& s, FilterState& l, FilterState& r) {
        l = { s.x1[0], s.x2[0], s.y1[0], s.y2[0] };
        r = { s.x1[1], s.x2[1], s.y1[1], s.y2[1] };
    };
    store (s1, leftState[0], rightState[0]);
    store (s2, leftState[1], rightState[1]);
}

namespace
{
    bool isSilent (const float* samples, int n) noexcept
    {
        std::uint32_t any = 0;
        for (int i = 0; i < n; ++i)
        {
            std::uint32_t bits;
            std::memcpy (&bits, samples + i, sizeof bits);
            any |= bits << 1; // +0 and -0
        }
        return any == 0;
    }

    template <typename State>
    bool atRest (const State& states) noexcept
    {
        for (const auto& s : states)
            if (s.x1 != 0.0 || s.x2 != 0.0 || s.y1 != 0.0 || s.y2 != 0.0)
                return false;
        return true;
    }
} // namespace

bool MomentaryProcessor::skipSilence (const float* left, const float* right, int numSamples) noexcept
{
    if (! atRest (leftState) || (right != nullptr && ! atRest (rightState)) || ! isSilent (left, numSamples)
        || (right != nullptr && ! isSilent (right, numSamples)))
        return false;

    // The filters stay at rest and write squares of 0.
    Window* const windows[] { &leftWindow, right != nullptr ? &rightWindow : nullptr };
    bool allZero = windowSize > 0;
    for (auto* w : windows)
        allZero = allZero && (w == nullptr || w->zeroRun >= windowSize);
    if (! allZero)
        return false;

    for (auto* w : windows)
        if (w != nullptr)
            forEachSegment ({ &w->writeIndex }, windowSize, numSamples, [&] (int, int count) {
            w->push (0.0, 0.0, (std::size_t) count, windowSize);
        });
    return true;
}

void MomentaryProcessor::process (const float* left, const float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    if (! skipSilence (left, right, numSamples))
    {
        const bool silentAtRest = atRest (leftState) && (right == nullptr || atRest (rightState))
                                  && isSilent (left, numSamples) && (right == nullptr || isSilent (right, numSamples));
        if (right != nullptr)
            processStereo (left, right, numSamples);
        else
            processChannel (left, numSamples, leftState, leftWindow);

        for (auto* w : { &leftWindow, right != nullptr ? &rightWindow : nullptr })
            if (w != nullptr)
                w->zeroRun = silentAtRest ? std::min (windowSize, w->zeroRun + (std::size_t) numSamples) : 0;
    }

    if (! std::isfinite (leftWindow.sum + rightWindow.sum + leftState[1].y1 + rightState[1].y1))
        recoverFromNonFiniteInput();

    const double meanL = leftWindow.mean (windowSize);
    publish (meanL, right != nullptr ? rightWindow.mean (windowSize) : meanL);
}

void MomentaryProcessor::publish (double meanL, double meanR) noexcept
{
    float loudness = -70.0f;
    if ((meanL > 0.0 || meanR > 0.0) && meanL + meanR > 0.0)
        loudness = std::max (10.0f * std::log10 ((float) (meanL + meanR)) - 0.691f, -70.0f);

    momentaryLoudness.store (loudness);
    updateMax (momentaryMax, loudness);
}

void MomentaryProcessor::takeReadingOf (const MomentaryProcessor& leader) noexcept
{
    const float loudness = leader.momentaryLoudness.load();
    momentaryLoudness.store (loudness);
    updateMax (momentaryMax, loudness);
}

void MomentaryProcessor::copyStateFrom (const MomentaryProcessor& leader) noexcept
{
    stage1 = leader.stage1;
    stage2 = leader.stage2;
    for (int k = 0; k < 2; ++k)
    {
        leftState[k] = leader.leftState[k];
        rightState[k] = leader.rightState[k];
    }
    const auto copy = [] (const Window& from, Window& to) {
        if (to.ring.size() == from.ring.size())
            std::copy (from.ring.begin(), from.ring.end(), to.ring.begin());
        to.writeIndex = from.writeIndex;
        to.sum = from.sum;
        to.freshSum = from.freshSum;
        to.filled = from.filled;
        to.zeroRun = from.zeroRun;
    };
    copy (leader.leftWindow, leftWindow);
    copy (leader.rightWindow, rightWindow);
}

} // namespace Quillotron
