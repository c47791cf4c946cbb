// The rate converter: its length, its alignment (output sample p is the input at p / output rate)
// and reads anywhere, which give what a read from the start gives.
#include <gtest/gtest.h>

#include "audio/RateConverter.h"

#include <cmath>

using Quillotron::RateConverter;

namespace
{
// The channels differ in frequency, level and phase, so swapped channels would not compare equal.
// Each sample comes from its time i / rate, which lets a test work out the value expected at
// another rate.
juce::AudioBuffer<float> tones (int n, double rate)
{
    juce::AudioBuffer<float> b (2, n);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        b.setSample (0, i, (float) (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * t)));
        b.setSample (1, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 5003.0 * t + 1.0)));
    }
    return b;
}

// The returned function keeps a reference to the input, so the buffer must outlive it. It copies
// without clamping: start and n must lie inside the input.
RateConverter::Fetch from (const juce::AudioBuffer<float>& input)
{
    return [&input] (juce::AudioBuffer<float>& dest, int destStart, int n, juce::int64 start) {
        for (int c = 0; c < 2; ++c)
            dest.copyFrom (c, destStart, input, c, (int) start, n);
    };
}
} // namespace

TEST (RateConverter, LengthAndAlignment)
{
    struct Case
    {
        double in, out;
    };
    for (auto [in, out] : { Case { 44100, 48000 }, Case { 48000, 44100 }, Case { 96000, 44100 }, Case { 44100, 96000 },
                            Case { 22050, 48000 } })
    {
        // The odd 777 samples make the output length fractional, so the rounding up is tested:
        // 44877 samples from 44100 to 48000 give 48845.7, hence 48846.
        const int n = (int) in + 777;
        const auto input = tones (n, in);
        RateConverter converter (in, out, n);
        EXPECT_EQ (converter.getOutputLength(), (juce::int64) std::ceil (n * out / in)) << in << " to " << out;

        const auto whole = RateConverter::convert (input, in, out);
        ASSERT_EQ (whole.getNumSamples(), converter.getOutputLength());
        double worst = 0.0;
        // Both ends are left out because the input stops abruptly there and the pure sine is no
        // longer the right reference.
        for (int p = 2000; p < whole.getNumSamples() - 2000; ++p)
        {
            const double t = p / out;
            worst = juce::jmax (worst, std::abs (whole.getSample (0, p) - 0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * 997.0 * t)));
        }
        EXPECT_LT (worst, 1.0e-5) << in << " to " << out; // a sample off would be 0.05 and more
    }
}

TEST (RateConverter, ReadsAnywhereGiveWhatAReadFromTheStartGives)
{
    const double in = 44100, out = 48000;
    const int n = 3 * 44100;
    const auto input = tones (n, in);
    const auto whole = RateConverter::convert (input, in, out);
    // One converter serves all the reads, so each begins in the state the previous one left: 105
    // continues exactly after 5 + 100, while 30011 skips one sample after 30000 + 10.
    RateConverter converter (in, out, n);
    const auto fetch = from (input);

    // Backwards, forwards a little and far, across the end, before the start.
    const std::pair<int, int> reads[] { { 100000, 777 }, { 5, 100 },     { 105, 4000 },   { 30000, 10 },
                                        { 30011, 9000 }, { 143990, 100 }, { -50, 200 },   { 77777, 1 } };
    for (auto [start, count] : reads)
    {
        juce::AudioBuffer<float> part (2, count);
        ASSERT_TRUE (converter.read (part, 0, count, start, fetch));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < count; ++i)
            {
                const int p = start + i;
                // Outside the output, silence is expected. The whole is 144000 samples long, so
                // the read at 143990 has 10 real samples and 90 zeros, and the one at -50 starts
                // with 50 zeros.
                const float expected = p >= 0 && p < whole.getNumSamples() ? whole.getSample (c, p) : 0.0f;
                ASSERT_NEAR (part.getSample (c, i), expected, 1.0e-6f) << "read " << start << "+" << count << " at " << i;
            }
    }
}
