/*
 * Measures the loudness of a signal over the last 400 ms: two filter sections weight the samples,
 * a ring per channel keeps their squares with a running sum, and the mean of those sums becomes a
 * level in atomics. prepareToPlay sizes the rings and builds the filters and tables before audio
 * runs. For each block, process skips silence or filters by a blockwise vector form or the
 * sample-by-sample form, and processTogether does this for several processors at once. These paths
 * leave the same kind of filter state and ring behind, so the next block may take another one.
 * finishBlock ends the work on a block by repairing non-finite state and publishing the reading.
 */
#include "MomentaryProcessor.h"

// Vector types in the signatures of always-inlined helpers only, never across a call.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wpsabi"
#endif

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

    // A failed exchange reloads current, so the loop ends as soon as another thread has stored
    // something at least as large. A NaN compares false and leaves the target as it is.
    void updateMax (std::atomic<float>& target, float value) noexcept
    {
        auto current = target.load();
        while (value > current && ! target.compare_exchange_weak (current, value))
        {
        }
    }
} // namespace

// Bilinear transform of a second-order high shelf, with k as the prewarped frequency. The gain is
// 1 at DC and vh at half the sample rate. The rate must be positive, which prepareToPlay checks
// first.
MomentaryProcessor::Biquad MomentaryProcessor::preFilterFor (double sampleRate) noexcept
{
    const double k = std::tan (pi * shelfFrequency / sampleRate);
    // At 3.99984 dB vh is about 1.585, and vb, close to its square root, about 1.259. At 48 kHz k
    // is about 0.1105 and a0 about 1.1685, which makes b0 about 1.5351.
    const double vh = std::pow (10.0, shelfGainDb / 20.0);
    const double vb = std::pow (vh, 0.4996667741545416);
    // Every coefficient is divided by a0, so the filter steps can take the leading denominator
    // coefficient as 1.
    const double a0 = 1.0 + k / shelfQ + k * k;

    Biquad f;
    f.b0 = (vh + vb * k / shelfQ + k * k) / a0;
    f.b1 = 2.0 * (k * k - vh) / a0;
    f.b2 = (vh - vb * k / shelfQ + k * k) / a0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - k / shelfQ + k * k) / a0;
    return f;
}

// The numerator stays at 1, -2, 1 and is not divided by a0. runHighPass, Blockwise::fill, filter
// and step have these three values written into their arithmetic and do not read them from here,
// so a change here alone would not reach them.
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

// The coefficients are those for 48 kHz until prepareToPlay is given a positive rate.
MomentaryProcessor::MomentaryProcessor()
    : stage1 (preFilterFor (48000.0)),
      stage2 (rlbFilterFor (48000.0))
{
}

// A rate of zero or less keeps the previous coefficients but gives a window of size 0, and the
// reading then stays at the floor of -70. This allocates, so it must not run alongside processing.
void MomentaryProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    if (sampleRate > 0.0)
    {
        stage1 = preFilterFor (sampleRate);
        stage2 = rlbFilterFor (sampleRate);
    }

    // 400 ms in samples: 17640 at 44.1 kHz, 19200 at 48 kHz. The comparison is false for a
    // negative or NaN size too, so only a value of at least 1 is converted to an unsigned integer.
    const double size = sampleRate * 400.0 / 1000.0;
    windowSize = size >= 1.0 ? (std::size_t) size : 0;

    for (auto* window : { &leftWindow, &rightWindow })
    {
        window->ring.assign (windowSize, 0.0f);
        window->writeIndex = 0;
        window->sum = 0.0;
        window->freshSum = 0.0;
        window->filled = false;
        // The ring has just been filled with zeros, so the whole window counts as a run of zeros
        // and silence can be skipped from the first block.
        window->zeroRun = windowSize;
    }

    for (auto* states : { &leftState, &rightState })
        for (auto& s : *states)
            s = {};

    // Must follow the update of stage1 and stage2, because the block tables are computed from
    // them.
    prepareBlockwise (blockSize);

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
        // Values below writeIndex were written since the last wrap, the others in the pass before
        // it. With four slots and writeIndex 1, slot 0 goes to fresh and slots 1 to 3 to older,
        // which restores the split that push relies on.
        double fresh = 0.0, older = 0.0;
        for (std::size_t i = 0; i < window->ring.size(); ++i)
        {
            auto& value = window->ring[i];
            if (! std::isfinite (value))
                value = 0.0f;
            // The ring may still hold squares other than zero, so skipSilence has to wait for a
            // full new run of zeros.
            window->zeroRun = 0;
            (i < window->writeIndex ? fresh : older) += value;
        }
        window->freshSum = fresh;
        window->sum = window->filled ? fresh + older : fresh;
    }
}

// Until the ring has filled once, the sum is divided by the number of samples received, so the
// reading is not too low at the start: after 4800 samples of a 19200 window the divisor is 4800.
// With no samples the mean is 0.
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
        // Adding a scalar to a zero vector copies it into each lane; with T as double it is a
        // plain addition to 0.
        return { T {} + f.b0, T {} + f.b1, T {} + f.b2, T {} + f.a1, T {} + f.a2 };
    }

    template <typename T>
    inline T shiftIn (Section<T>& s, T x, T y) noexcept
    {
        // The older values must move first: x2 takes x1 before x1 is overwritten, and the outputs
        // do the same.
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
        // The new output is computed as an argument, before shiftIn moves the history, so s.x1 and
        // s.y1 still belong to the previous sample here.
        return shiftIn (s, x, c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a2 * s.y2 - c.a1 * s.y1);
    }

    // The RLB high-pass, whose numerator is always 1, -2, 1: the same result as
    // runBiquad with those coefficients, without their multiplies.
    template <typename T>
    inline T runHighPass (const Coefficients<T>& c, T x, Section<T>& s) noexcept
    {
        // Doubling by addition is exact, so leaving out the multiplies does not change the
        // rounding.
        return shiftIn (s, x, x - (s.x1 + s.x1) + s.x2 - c.a2 * s.y2 - c.a1 * s.y1);
    }

    // Calls segment (offset, count) over numSamples in pieces that end where a
    // window's write index wraps.
    template <typename Fn>
    void forEachSegment (std::initializer_list<const std::size_t*> writeIndices, std::size_t windowSize,
                         int numSamples, Fn&& segment) noexcept
    {
        // The write indices are read again for each piece, because the segment's push moves them.
        // With a window of 19200, an index of 19000 and 512 samples, the pieces are 200 and 312
        // long. windowSize must be above 0, or count would be 0 and the loop would not advance.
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

// Adds one segment to the running sum. The segment may end at the ring's end but not pass it,
// since the wrap is found by equality. Adding and subtracting collects rounding error in sum;
// replacing it by freshSum at each wrap keeps that error from growing past one window.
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

// The direct form for one channel, used where the blockwise form is not available. It works on
// local copies of the filter state, which have to be written back at the end for the next block to
// continue from them.
void MomentaryProcessor::processChannel (const float* samples, int numSamples, FilterState (&state)[2], Window& window) noexcept
{
    const auto c1 = coefficientsOf<double> (stage1);
    const auto c2 = coefficientsOf<double> (stage2);
    Section<double> s1 { state[0].x1, state[0].x2, state[0].y1, state[0].y2 };
    Section<double> s2 { state[1].x1, state[1].x2, state[1].y1, state[1].y2 };

    if (windowSize == 0)
    {
        // Without a window nothing is stored, but the filters still run so that their state
        // follows the signal.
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
                // The filters run in double precision; the result is narrowed before squaring, so
                // the ring and the sum take exactly the same float.
                const float z = (float) runHighPass (c2, runBiquad (c1, (double) samples[offset + i], s1), s2);
                const float squared = z * z;
                // The old square has to be read before the new one replaces it, as it is leaving
                // the window.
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
        // The two indices can differ, because a mono block moves only the left one. With a window
        // of 19200, left at 19000, right at 18900 and 512 samples, the pieces are 200 (left
        // wraps), 100 (right wraps) and 212.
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
        // Lane 0 is the left channel and lane 1 the right, as pairOf laid them out.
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
        // The shift drops the sign bit, so both zeros give 0. Every other value leaves a bit set,
        // so even the smallest subnormal counts as sound.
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
        // A NaN compares unequal to 0 and so counts as not at rest.
        for (const auto& s : states)
            if (s.x1 != 0.0 || s.x2 != 0.0 || s.y1 != 0.0 || s.y2 != 0.0)
                return false;
        return true;
    }
} // namespace

// With zero history and zero input the filters give exact zeros. Both conditions are needed: after
// a sound, the history still feeds a tail into the output while the input is already silent. The
// short state test comes before the scan of the samples.
bool MomentaryProcessor::isSilentAtRest (const float* left, const float* right, int numSamples) const noexcept
{
    return atRest (leftState) && (right == nullptr || atRest (rightState)) && isSilent (left, numSamples)
           && (right == nullptr || isSilent (right, numSamples));
}

// Returns false with nothing changed when a window may still hold squares other than zero; the
// caller then has to run the filters. It is valid only for a block that isSilentAtRest has
// accepted.
bool MomentaryProcessor::skipSilence (bool stereo, int numSamples) noexcept
{
    // The filters stay at rest and write squares of 0.
    Window* const windows[] { &leftWindow, stereo ? &rightWindow : nullptr };
    bool allZero = windowSize > 0;
    for (auto* w : windows)
        allZero = allZero && (w == nullptr || w->zeroRun >= windowSize);
    if (! allZero)
        return false;

    for (auto* w : windows)
        if (w != nullptr)
            forEachSegment ({ &w->writeIndex }, windowSize, numSamples, [&] (int, int count) {
            // The ring already holds zeros and needs no writing, but the index must still move:
            // that advances the divisor in mean until the ring has filled, and lets the wrap
            // replace a sum with rounding left in it.
            w->push (0.0, 0.0, (std::size_t) count, windowSize);
        });
    return true;
}

// K-weighting evaluated L samples at a time (state-space form of the two sections, transposed
// direct form II inside), one channel: the recursion then costs arithmetic, not latency. The
// direct-form state (the last two inputs and outputs of each section) is converted to this form
// at the start of a block and rebuilt from the last two samples, stepped one by one, at its end,
// so the two forms take over from each other at any block.
struct MomentaryProcessor::Blockwise
{
    // Columns: y[0..L) = sum cb[i] s[i] + sum db[j] x[j], s' = sum al[i] s[i] + sum bl[j] x[j].
    template <int L, typename M>
    static void fill (M& m, const Biquad& f, const Biquad& g) noexcept
    {
        m = {};
        // e1 and e2 are the second section's denominator coefficients. These scalars serve the
        // state conversion and the leftover samples in filter.
        m.b0 = f.b0, m.b1 = f.b1, m.b2 = f.b2, m.a1 = f.a1, m.a2 = f.a2, m.e1 = g.a1, m.e2 = g.a2;
        // s = (w1, w2, v1, v2): u = b0 x + w1, z = u + v1.
        const double g1 = -2.0 - g.a1, g2 = 1.0 - g.a2;
        // One sample as matrices: s' = A s + B x and z = C s + D x. Putting u and z into the two
        // sections' updates gives the entries; for example v1' = -2u - e1 z + v2 becomes g1 (b0 x
        // + w1) - e1 v1 + v2.
        const double A[4][4] { { -f.a1, 1.0, 0.0, 0.0 }, { -f.a2, 0.0, 0.0, 0.0 }, { g1, 0.0, -g.a1, 1.0 }, { g2, 0.0, -g.a2, 0.0 } };
        const double B[4] { f.b1 - f.a1 * f.b0, f.b2 - f.a2 * f.b0, g1 * f.b0, g2 * f.b0 };
        const double C[4] { 1.0, 0.0, 1.0, 0.0 };
        const double D = f.b0;

        // P[k] is A to the power k. It goes up to L itself, because the state after a whole block
        // needs that power.
        double P[L + 1][4][4] {};
        for (int i = 0; i < 4; ++i)
            P[0][i][i] = 1.0;
        for (int k = 1; k <= L; ++k)
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    for (int t = 0; t < 4; ++t)
                        P[k][r][c] += A[r][t] * P[k - 1][t][c];
        // cp gives an entry of the row C A^k, pb an entry of the column A^k B.
        const auto cp = [&] (int k, int c) { double v = 0.0; for (int t = 0; t < 4; ++t) v += C[t] * P[k][t][c]; return v; };
        const auto pb = [&] (int k, int r) { double v = 0.0; for (int t = 0; t < 4; ++t) v += P[k][r][t] * B[t]; return v; };
        for (int k = 0; k < L; ++k)
        {
            for (int i = 0; i < 4; ++i)
                m.cb[i][k] = cp (k, i);
            for (int j = 0; j < L; ++j)
            {
                // The effect of input j on output k: D for the same sample, C A^(k-1-j) B for an
                // earlier one and 0 for a later one, since an output cannot depend on inputs still
                // to come.
                double v = 0.0;
                if (j == k)
                    v = D;
                else if (j < k)
                    for (int t = 0; t < 4; ++t)
                        v += C[t] * pb (k - 1 - j, t);
                m.db[j][k] = v;
            }
        }
        // Stored with the column first, so that filter can multiply a whole column by one state
        // value.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m.al[c][r] = P[L][r][c];
        // Input j still passes through L - 1 - j steps before the block ends. With L = 4, x[0]
        // enters as A^3 B and x[3] as B alone.
        for (int j = 0; j < L; ++j)
            for (int r = 0; r < 4; ++r)
                m.bl[j][r] = pb (L - 1 - j, r);
    }

    using V4 = double __attribute__ ((vector_size (32)));
    using V8 = double __attribute__ ((vector_size (64)));
    using F4 = float __attribute__ ((vector_size (16)));
    using F8 = float __attribute__ ((vector_size (32)));

    // One channel: x[0..n) in, z[0..n) (the K-weighted signal in single precision) out.
    template <typename T>
    __attribute__ ((always_inline)) static inline T load (const double* p) noexcept
    {
        T v;
        // Copying the bytes sets no alignment requirement on the table rows.
        __builtin_memcpy (&v, p, sizeof v);
        return v;
    }

    // One channel: x[0..n) in, z[0..n) (the K-weighted signal in single precision) out.
    template <int L, typename V, typename F, typename M>
    __attribute__ ((always_inline)) static inline void filter (const M& m, FilterState (&st)[2], const float* x, float* z, int n) noexcept
    {
        // The first entry of each section's pair is what past samples add to its next output; the
        // second is what they add to the one after that. For the high-pass the numerator is
        // written out as -2 and 1.
        auto& p = st[0];
        auto& q = st[1];
        // The direct form's state as (w1, w2, v1, v2).
        V4 s { m.b1 * p.x1 + m.b2 * p.x2 - m.a1 * p.y1 - m.a2 * p.y2, m.b2 * p.x1 - m.a2 * p.y1,
               -2.0 * q.x1 + q.x2 - m.e1 * q.y1 - m.e2 * q.y2, q.x1 - m.e2 * q.y1 };

        // Leaves at least 2 and at most L + 1 samples for the loop below. With L = 8, 512 samples
        // give 504 blocked and 8 left, 10 give 8 and 2, and 9 are all done one by one.
        const int blocked = n >= L + 2 ? (n - 2) / L * L : 0;
        for (int i = 0; i < blocked; i += L)
        {
            F xf;
            __builtin_memcpy (&xf, x + i, sizeof xf);
            const V xd = __builtin_convertvector (xf, V);
            // The input's part first (it does not wait for the state), in two halves; the state's
            // part as a tree, so that from block to block the recursion waits for three operations.
            V yx0 = load<V> (m.db[0]) * xd[0], yx1 = load<V> (m.db[1]) * xd[1];
            V4 sx0 = load<V4> (m.bl[0]) * xd[0], sx1 = load<V4> (m.bl[1]) * xd[1];
            for (int j = 2; j < L; j += 2)
            {
                yx0 += load<V> (m.db[j]) * xd[j];
                yx1 += load<V> (m.db[j + 1]) * xd[j + 1];
                sx0 += load<V4> (m.bl[j]) * xd[j];
                sx1 += load<V4> (m.bl[j + 1]) * xd[j + 1];
            }
            const V y = ((load<V> (m.cb[0]) * s[0] + load<V> (m.cb[1]) * s[1]) + (load<V> (m.cb[2]) * s[2] + load<V> (m.cb[3]) * s[3]))
                        + (yx0 + yx1);
            // y above needs the state from before the block, so s may only be replaced after it.
            s = ((load<V4> (m.al[0]) * s[0] + load<V4> (m.al[1]) * s[1]) + (load<V4> (m.al[2]) * s[2] + load<V4> (m.al[3]) * s[3]))
                + (sx0 + sx1);
            const F zf = __builtin_convertvector (y, F);
            __builtin_memcpy (z + i, &zf, sizeof zf);
        }

        // The rest one by one, keeping the last two inputs and outputs of each section (blockwise,
        // at least two of them are left, so these are all replaced).
        double x1 = p.x1, x2 = p.x2, u1 = p.y1, u2 = p.y2, z1 = q.y1, z2 = q.y2;
        double w1 = s[0], w2 = s[1], v1 = s[2], v2 = s[3];
        for (int i = blocked; i < n; ++i)
        {
            const double xi = x[i];
            const double u = m.b0 * xi + w1;
            const double zi = u + v1;
            // w1 takes the old w2 and v1 the old v2, so each first entry must be updated before
            // its second.
            w1 = m.b1 * xi - m.a1 * u + w2;
            w2 = m.b2 * xi - m.a2 * u;
            v1 = -2.0 * u - m.e1 * zi + v2;
            v2 = u - m.e2 * zi;
            z[i] = (float) zi;
            x2 = x1, x1 = xi, u2 = u1, u1 = u, z2 = z1, z1 = zi;
        }
        p = { x1, x2, u1, u2 };
        // The second section's inputs are the first section's outputs, so u1 and u2 go into both
        // states.
        q = { u1, u2, z1, z2 };
    }

    // The window's update from a channel's K-weighted samples: squares written into the ring,
    // their sum added and the replaced values' sum removed, in L partial sums.
    template <int L, typename V, typename F>
    __attribute__ ((always_inline)) static inline void window (Window& w, std::size_t windowSize, const float* z, int n) noexcept
    {
        for (int offset = 0; offset < n;)
        {
            // Stops at the ring's end, where push wraps the index and the next pass starts at slot
            // 0. windowSize must not be 0, or offset would never advance.
            const int count = (int) std::min ((std::size_t) (n - offset), windowSize - w.writeIndex);
            float* ring = w.ring.data() + w.writeIndex;
            const float* in = z + offset;
            V added {}, removed {};
            int i = 0;
            for (; i + L <= count; i += L)
            {
                F zf, old;
                __builtin_memcpy (&zf, in + i, sizeof zf);
                // The replaced squares are read before the new ones are stored over them.
                __builtin_memcpy (&old, ring + i, sizeof old);
                const F squared = zf * zf;
                removed += __builtin_convertvector (old, V);
                added += __builtin_convertvector (squared, V);
                __builtin_memcpy (ring + i, &squared, sizeof squared);
            }
            double a = 0.0, r = 0.0;
            for (int k = 0; k < L; ++k)
                a += added[k], r += removed[k];
            for (; i < count; ++i)
            {
                const float squared = in[i] * in[i];
                r += ring[i];
                a += squared;
                ring[i] = squared;
            }
            w.push (a, r, (std::size_t) count, windowSize);
            offset += count;
        }
    }

    // run is always inlined, so its code is built with this function's instruction set. Executing
    // it on a processor without AVX2 and FMA would be an illegal instruction; blockLength(),
    // bounded by widest(), decides whether it is reached.
    __attribute__ ((target ("avx2,fma"))) static void fourAvx2 (MomentaryProcessor& p, const float* const* in, int channels, int n) noexcept
    {
        run<4, V4, F4> (p, p.blocks4, in, channels, n);
    }
    __attribute__ ((target ("avx512f"))) static void eightAvx512 (MomentaryProcessor& p, const float* const* in, int channels, int n) noexcept
    {
        run<8, V8, F8> (p, p.blocks8, in, channels, n);
    }

    template <int L, typename V, typename F, typename M>
    __attribute__ ((always_inline)) static inline void run (MomentaryProcessor& p, const M& m, const float* const* in, int channels, int n) noexcept
    {
        Window* windows[2] { &p.leftWindow, &p.rightWindow };
        FilterState (*states[2])[2] { &p.leftState, &p.rightState };
        const int chunk = p.chunkLength();
        // scratch is written from its start for each piece and each channel, so a channel's window
        // must be updated before the next filter call overwrites it.
        for (int done = 0; done < n; done += chunk)
        {
            const int count = std::min (chunk, n - done);
            for (int c = 0; c < channels; ++c)
            {
                filter<L, V, F, M> (m, *states[c], in[c] + done, p.scratch.data(), count);
                if (p.windowSize > 0)
                    window<L, V, F> (*windows[c], p.windowSize, p.scratch.data(), count);
            }
        }
    }

    // Up to three processors' channels side by side in eight lanes of double precision, the
    // direct form's arithmetic in each (as processStereo's), eight samples at a time transposed
    // into lanes and back.
    static constexpr int lanePairs = 3;
    using Lanes = double __attribute__ ((vector_size (64)));
    using LaneFloats = float __attribute__ ((vector_size (32)));

    // Rows r[0..8) of eight floats become its columns.
    template <typename R>
    __attribute__ ((always_inline)) static inline void transpose (R (&r)[8]) noexcept
    {
        // Three rounds: single floats of neighbouring rows, then pairs, then halves. With rows a
        // to h, t[0] starts a0 b0 a1 b1, u[0] starts a0 b0 c0 d0, and r[0] ends as a0 to h0.
        // Applying it twice gives back the input.
        R t[8], u[8];
        for (int k = 0; k < 4; ++k)
        {
            t[2 * k] = __builtin_shufflevector (r[2 * k], r[2 * k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[2 * k + 1] = __builtin_shufflevector (r[2 * k], r[2 * k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (int k = 0; k < 2; ++k)
            for (int h = 0; h < 2; ++h)
            {
                u[4 * k + 2 * h] = __builtin_shufflevector (t[4 * k + h], t[4 * k + 2 + h], 0, 1, 8, 9, 4, 5, 12, 13);
                u[4 * k + 2 * h + 1] = __builtin_shufflevector (t[4 * k + h], t[4 * k + 2 + h], 2, 3, 10, 11, 6, 7, 14, 15);
            }
        for (int k = 0; k < 4; ++k)
        {
            r[k] = __builtin_shufflevector (u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            r[k + 4] = __builtin_shufflevector (u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }

    struct LaneFilters
    {
        Lanes b0, b1, b2, a1, a2, e1, e2; // the sections' coefficients
        Lanes x1, x2, y1, y2, z1, z2;     // the last two inputs, outputs of the first, of the second
    };

    // runBiquad, then runHighPass (whose inputs are the first section's outputs), in every lane.
    __attribute__ ((always_inline)) static inline LaneFloats step (LaneFilters& s, Lanes x) noexcept
    {
        // y1 and y2 are the outputs of the first section and at once the past inputs of the
        // second, so the history may only shift after both y and z are computed.
        const Lanes y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a2 * s.y2 - s.a1 * s.y1;
        const Lanes z = y - (s.y1 + s.y1) + s.y2 - s.e2 * s.z2 - s.e1 * s.z1;
        s.x2 = s.x1, s.x1 = x, s.y2 = s.y1, s.y1 = y, s.z2 = s.z1, s.z1 = z;
        return __builtin_convertvector (z, LaneFloats);
    }

    template <int L, typename V, typename F>
    __attribute__ ((always_inline)) static inline void lanes (const Input* in, int count, int n) noexcept
    {
        // Lane 2k + c is processor k's channel c. A single channel's second lane and the lanes of
        // absent processors filter a copy of processor 0's left channel; nothing of them is kept.
        const float* x[8];
        float* z[8];
        FilterState (*state[8])[2];
        bool kept[8];
        LaneFilters s;
        for (int lane = 0; lane < 8; ++lane)
        {
            const int k = lane / 2;
            kept[lane] = k < count && ((lane & 1) == 0 || in[k].right != nullptr);
            auto& q = *in[kept[lane] ? k : 0].processor;
            const bool right = kept[lane] && (lane & 1) != 0;
            x[lane] = right ? in[k].right : in[kept[lane] ? k : 0].left;
            // The left channel takes the start of its processor's scratch and the right one the
            // part from chunkLength(). The processors in one call must be different objects, since
            // each owns the state and scratch its lanes write to.
            z[lane] = q.scratch.data() + (right ? q.chunkLength() : 0);
            state[lane] = right ? &q.rightState : &q.leftState;

            const auto& f = q.stage1;
            const auto& g = q.stage2;
            const auto& st = *state[lane];
            s.b0[lane] = f.b0, s.b1[lane] = f.b1, s.b2[lane] = f.b2, s.a1[lane] = f.a1, s.a2[lane] = f.a2;
            s.e1[lane] = g.a1, s.e2[lane] = g.a2;
            s.x1[lane] = st[0].x1, s.x2[lane] = st[0].x2, s.y1[lane] = st[0].y1, s.y2[lane] = st[0].y2;
            s.z1[lane] = st[1].y1, s.z2[lane] = st[1].y2;
        }

        // The shortest chunk of all processors, so that a piece fits in each one's scratch.
        int chunk = in[0].processor->chunkLength();
        for (int k = 1; k < count; ++k)
            chunk = std::min (chunk, in[k].processor->chunkLength());
        for (int done = 0; done < n; done += chunk)
        {
            const int length = std::min (chunk, n - done);
            int i = 0;
            for (; i + 8 <= length; i += 8)
            {
                LaneFloats r[8];
                for (int lane = 0; lane < 8; ++lane)
                    __builtin_memcpy (&r[lane], x[lane] + done + i, sizeof (LaneFloats));
                // Before this r[lane] holds eight samples of one channel; after it, r[t] holds
                // sample t of all the lanes. The steps must run in that order because each
                // continues from the state of the one before. The second transpose turns the
                // results back into channels.
                transpose (r);
                for (auto& column : r)
                    column = step (s, __builtin_convertvector (column, Lanes));
                transpose (r);
                for (int lane = 0; lane < 8; ++lane)
                    if (kept[lane])
                        __builtin_memcpy (z[lane] + i, &r[lane], sizeof (LaneFloats));
            }
            // Up to seven samples left over from a piece go through the same step, gathered lane
            // by lane.
            for (; i < length; ++i)
            {
                Lanes xi;
                for (int lane = 0; lane < 8; ++lane)
                    xi[lane] = x[lane][done + i];
                const auto zi = step (s, xi);
                for (int lane = 0; lane < 8; ++lane)
                    if (kept[lane])
                        z[lane][i] = zi[lane];
            }

            for (int k = 0; k < count; ++k)
            {
                auto& q = *in[k].processor;
                // Without a window only the filter state advances.
                if (q.windowSize == 0)
                    continue;
                window<L, V, F> (q.leftWindow, q.windowSize, q.scratch.data(), length);
                if (in[k].right != nullptr)
                    window<L, V, F> (q.rightWindow, q.windowSize, q.scratch.data() + q.chunkLength(), length);
            }
        }

        for (int lane = 0; lane < 8; ++lane)
            if (kept[lane])
            {
                auto& st = *state[lane];
                st[0] = { s.x1[lane], s.x2[lane], s.y1[lane], s.y2[lane] };
                st[1] = { s.y1[lane], s.y2[lane], s.z1[lane], s.z2[lane] };
            }
    }

    // The filter lanes are eight wide in both versions; L, V and F set only the width of the ring
    // update.
    __attribute__ ((target ("avx2,fma"))) static void lanesAvx2 (const Input* in, int count, int n) noexcept
    {
        lanes<4, V4, F4> (in, count, n);
    }
    __attribute__ ((target ("avx512f"))) static void lanesAvx512 (const Input* in, int count, int n) noexcept
    {
        lanes<8, V8, F8> (in, count, n);
    }

    using Kernel = void (*) (MomentaryProcessor&, const float* const*, int, int) noexcept;

    // Gives 8, 4 or 0 samples, where 0 means that only the direct form can run. The processor is
    // asked once and the answer kept.
    static int widest() noexcept
    {
        static const int length = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx512f") ? 8 : __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") ? 4 : 0;
        }();
        return length;
    }
};

// Both tables are filled whatever the processor supports, so limitBlockLength can change the width
// without a new preparation. scratch has room for two channels of at least 512 samples: 1024
// floats for a block size of 64, 4096 for 2048.
void MomentaryProcessor::prepareBlockwise (int blockSize)
{
    Blockwise::fill<4> (blocks4, stage1, stage2);
    Blockwise::fill<8> (blocks8, stage1, stage2);
    scratch.assign (2 * (size_t) std::max (blockSize, 512), 0.0f);
}

// One plain integer for all processors, so it must not change while one of them is processing.
int MomentaryProcessor::blockLengthLimit = 8;

// Refuses a width the hardware cannot run and then keeps the old limit. Where widest() is 4,
// asking for 8 returns false, while 4 or 0 is accepted.
bool MomentaryProcessor::limitBlockLength (int length) noexcept
{
    if (length > Blockwise::widest())
        return false;
    blockLengthLimit = length;
    return true;
}

int MomentaryProcessor::blockLength() noexcept
{
    return std::min (Blockwise::widest(), blockLengthLimit);
}

// False means that nothing was filtered and the state is untouched, so process then runs the
// direct form on the same samples.
bool MomentaryProcessor::filterBlockwise (const float* left, const float* right, int numSamples) noexcept
{
    const float* in[2] { left, right };
    const int channels = right != nullptr ? 2 : 1;
    if (scratch.empty())
        return false;
    switch (blockLength())
    {
        case 8: Blockwise::eightAvx512 (*this, in, channels, numSamples); return true;
        case 4: Blockwise::fourAvx2 (*this, in, channels, numSamples); return true;
        default: return false;
    }
}

void MomentaryProcessor::process (const float* left, const float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    // Has to be found before filtering, which changes the state it looks at. It is also needed
    // afterwards, to tell countZeros that the block wrote only zeros.
    const bool silentAtRest = isSilentAtRest (left, right, numSamples);
    if (! silentAtRest || ! skipSilence (right != nullptr, numSamples))
    {
        if (! filterBlockwise (left, right, numSamples))
        {
            if (right != nullptr)
                processStereo (left, right, numSamples);
            else
                processChannel (left, numSamples, leftState, leftWindow);
        }
        countZeros (right != nullptr, silentAtRest, numSamples);
    }
    finishBlock (right != nullptr);
}

// Called only for blocks that were filtered; a skipped block already has a full run. With a window
// of 19200 and blocks of 512, the run stands at 18944 after 37 silent blocks and is capped at
// 19200 after 38, and from then on blocks can be skipped.
void MomentaryProcessor::countZeros (bool stereo, bool silentAtRest, int numSamples) noexcept
{
    for (auto* w : { &leftWindow, stereo ? &rightWindow : nullptr })
        if (w != nullptr)
            w->zeroRun = silentAtRest ? std::min (windowSize, w->zeroRun + (std::size_t) numSamples) : 0;
}

void MomentaryProcessor::processTogether (const Input* inputs, int count, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Who needs its filters run this block; the others are done (skipped silence) or go alone.
    Input joined[Blockwise::lanePairs];
    bool silent[Blockwise::lanePairs] {};
    int j = 0;
    // joined and silent have lanePairs entries, so a larger count goes through process one at a
    // time.
    const bool lanes = blockLength() >= 4 && count <= Blockwise::lanePairs;
    for (int k = 0; k < count; ++k)
    {
        const auto& in = inputs[k];
        auto* p = in.processor;
        if (p == nullptr || in.left == nullptr)
            continue;
        if (! lanes || p->scratch.empty())
        {
            // process does its own counting and publishing, so this processor must not join the
            // list as well.
            p->process (in.left, in.right, numSamples);
            continue;
        }
        const bool stereo = in.right != nullptr;
        const bool silentAtRest = p->isSilentAtRest (in.left, in.right, numSamples);
        if (silentAtRest && p->skipSilence (stereo, numSamples))
        {
            p->finishBlock (stereo);
            continue;
        }
        // Kept under the same index as the joined input, because the state will have changed by
        // the time countZeros needs it.
        silent[j] = silentAtRest;
        joined[j++] = in;
    }

    if (j == 1)
    {
        // One processor alone: its own blockwise form is quicker than a register of idle lanes.
        joined[0].processor->filterBlockwise (joined[0].left, joined[0].right, numSamples);
    }
    else if (j > 1)
    {
        if (blockLength() == 8)
            Blockwise::lanesAvx512 (joined, j, numSamples);
        else
            Blockwise::lanesAvx2 (joined, j, numSamples);
    }

    for (int k = 0; k < j; ++k)
    {
        auto* p = joined[k].processor;
        const bool stereo = joined[k].right != nullptr;
        p->countZeros (stereo, silent[k], numSamples);
        p->finishBlock (stereo);
    }
}

// An infinity or NaN in any of the four terms makes their sum non-finite, and opposite infinities
// give NaN, so one test covers both channels. It comes before the means so that they are taken
// from repaired sums.
void MomentaryProcessor::finishBlock (bool stereo) noexcept
{
    if (! std::isfinite (leftWindow.sum + rightWindow.sum + leftState[1].y1 + rightState[1].y1))
        recoverFromNonFiniteInput();

    const double meanL = leftWindow.mean (windowSize);
    // A mono block counts its mean twice and so reads like the same signal on both channels: 0.01
    // becomes 0.02, about -17.7.
    publish (meanL, stereo ? rightWindow.mean (windowSize) : meanL);
}

void MomentaryProcessor::publish (double meanL, double meanR) noexcept
{
    float loudness = -70.0f;
    // The test keeps zero, a NaN and a sum that rounding has pushed slightly below zero away from
    // the logarithm. Anything quieter than -70 is raised to it.
    if ((meanL > 0.0 || meanR > 0.0) && meanL + meanR > 0.0)
        loudness = std::max (10.0f * std::log10 ((float) (meanL + meanR)) - 0.691f, -70.0f);

    momentaryLoudness.store (loudness);
    updateMax (momentaryMax, loudness);
}

// Copies the reading only, so the leader must have finished the block first. The filters and
// windows here do not advance, and copyStateFrom has to bring them up to date before this
// processor filters again. The maximum stays its own.
void MomentaryProcessor::takeReadingOf (const MomentaryProcessor& leader) noexcept
{
    const float loudness = leader.momentaryLoudness.load();
    momentaryLoudness.store (loudness);
    updateMax (momentaryMax, loudness);
}

// Takes over filters and windows, but not the block tables, the scratch or the published values.
// The two processors therefore need to have been prepared with the same sample rate.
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
        // Equal sizes let the samples be copied in place, without allocating on the audio thread.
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
