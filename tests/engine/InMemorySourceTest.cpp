#include "EngineTestSupport.h"

#include "audio/InMemoryPlaybackSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Quillotron;
using namespace enginetest;

namespace
{
    // Renders numSamples samples in blocks of blockSize; returns channel 0.
    std::vector<float> renderChannel0 (IPlaybackSource& source, int numSamples, int blockSize, int channels = 2)
    {
        std::vector<float> result;
        juce::AudioBuffer<float> out (channels, blockSize);
        while ((int) result.size() < numSamples)
        {
            const int n = std::min (blockSize, numSamples - (int) result.size());
            source.process (out, n);
            for (int i = 0; i < n; ++i)
                result.push_back (channels > 0 ? out.getSample (0, i) : 0.0f);
        }
        return result;
    }

    juce::AudioBuffer<float> constant (int n, float v = 1.0f)
    {
        return makeBuffer (2, n, [v] (int, int) { return v; });
    }
} // namespace

TEST (InMemorySource, RendersTheFileAtTheHostRate)
{
    InMemoryPlaybackSource source (makeRamp (2, 1000, 1.0f), 48000.0);
    source.prepare (48000.0, 64);
    juce::AudioBuffer<float> out (2, 64);
    source.process (out, 64);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_FLOAT_EQ (out.getSample (0, i), (float) i);
        EXPECT_FLOAT_EQ (out.getSample (1, i), (float) -i);
    }
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 64.0 / 48000.0);

    // Block after block, each sample is the file's own, bit for bit (odd values included).
    auto file = makeBuffer (2, 4000, [] (int c, int i) { return std::sin (0.37f * (float) i + (float) c) * 0.9f + 1.0e-30f * (float) i; });
    InMemoryPlaybackSource exact (juce::AudioBuffer<float> (file), 48000.0);
    exact.prepare (48000.0, 300);
    juce::AudioBuffer<float> block (2, 300);
    for (int start = 0; start + 300 <= 3000; start += 300)
    {
        exact.process (block, 300);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ (std::memcmp (block.getReadPointer (c), file.getReadPointer (c, start), 300 * sizeof (float)), 0) << start;
    }
}

TEST (InMemorySource, InterpolatesAForeignFileRate)
{
    // A 48 kHz file at a 44.1 kHz host advances 48000/44100 file samples per output sample.
    InMemoryPlaybackSource source (makeRamp (2, 48000, 1.0f), 48000.0);
    source.prepare (44100.0, 512);
    const auto out = renderChannel0 (source, 4410, 512);
    const double step = 48000.0 / 44100.0;
    double expected = 0.0;
    for (size_t i = 0; i < out.size(); ++i, expected += step)
        ASSERT_NEAR (out[i], expected, 2e-3 * (1.0 + expected / 1000.0)) << i;
    EXPECT_NEAR (source.getCurrentPositionSec(), 0.1, 1e-9);
}

struct FadeCase
{
    double rate;
    int seekFade, loopFade;
};

class InMemoryFadeLengths : public ::testing::TestWithParam<FadeCase>
{
};

TEST_P (InMemoryFadeLengths, FollowTheHostRate)
{
    const auto c = GetParam();
    InMemoryPlaybackSource source (constant (48000), 48000.0);
    source.prepare (c.rate, 512);
    EXPECT_EQ (source.getSeekFadeLength(), c.seekFade);
    EXPECT_EQ (source.getLoopCrossfadeLength(), c.loopFade);

    // The seek fade-in runs 0, 1/F, ... (F-1)/F, then 1.
    source.seek (0.25);
    const auto out = renderChannel0 (source, c.seekFade + 10, 100);
    for (int i = 0; i < c.seekFade; ++i)
        ASSERT_NEAR (out[(size_t) i], (float) i / (float) c.seekFade, 1e-6f) << i;
    EXPECT_FLOAT_EQ (out[(size_t) c.seekFade], 1.0f);

    // The swap fade-out runs 1, (F-1)/F, ... 1/F, then back to 1.
    source.beginSwap();
    const auto swap = renderChannel0 (source, c.seekFade + 10, 64);
    for (int i = 0; i < c.seekFade; ++i)
        ASSERT_NEAR (swap[(size_t) i], (float) (c.seekFade - i) / (float) c.seekFade, 1e-6f) << i;
    EXPECT_FLOAT_EQ (swap[(size_t) c.seekFade], 1.0f);
}

INSTANTIATE_TEST_SUITE_P (Rates, InMemoryFadeLengths,
                          ::testing::Values (FadeCase { 44100.0, 220, 441 }, FadeCase { 48000.0, 240, 480 }, FadeCase { 96000.0, 480, 960 }));

// The loop-wrap envelope of a constant file: the 10 ms fade-out before every wrap
// is complete whatever block boundary falls inside it, the fade-in after it too.
class InMemoryLoopEnvelope : public ::testing::TestWithParam<int>
{
};

TEST_P (InMemoryLoopEnvelope, IsCompleteAtEveryBlockSize)
{
    const int blockSize = GetParam();
    InMemoryPlaybackSource source (constant (48000), 48000.0);
    source.prepare (48000.0, blockSize);
    const int L = source.getLoopCrossfadeLength();
    ASSERT_EQ (L, 480);

    // Loop 0.1 s .. 0.2 s: wraps at output samples 9600, 14400, 19200, ...
    const int total = 48000;
    std::vector<float> out;
    juce::AudioBuffer<float> buffer (2, blockSize);
    while ((int) out.size() < total)
    {
        source.setLoop (0.2, 0.1, true); // either order
        const int n = std::min (blockSize, total - (int) out.size());
        source.process (buffer, n);
        for (int i = 0; i < n; ++i)
            out.push_back (buffer.getSample (0, i));
    }

    for (int wrap = 9600; wrap + L < total; wrap += 4800)
    {
        for (int d = 1; d <= L; ++d)
            ASSERT_NEAR (out[(size_t) (wrap - d)], (float) (d - 1) / (float) (L - 1), 1e-5f) << "wrap " << wrap << " d " << d;
        for (int j = 0; j < L; ++j)
            ASSERT_NEAR (out[(size_t) (wrap + j)], (float) j / (float) (L - 1), 1e-5f) << "wrap " << wrap << " j " << j;
        ASSERT_FLOAT_EQ (out[(size_t) (wrap + L)], 1.0f);
    }
    EXPECT_LE (largestStep (out), 1.0f / (float) (L - 1) + 1e-5f);
}

// 1, 7: tiny blocks; 100, 479 .. 481: near the fade length; 1200 and 4800 put every
// wrap on a block start; 4608 puts the wraps one sample into a block.
INSTANTIATE_TEST_SUITE_P (BlockSizes, InMemoryLoopEnvelope, ::testing::Values (1, 7, 100, 479, 480, 481, 512, 1200, 4608, 4800, 4096));

TEST (InMemorySource, LoopWrapsOfAFullScaleSineAreClickFree)
{
    // A sine that does not fit the loop: each wrap joins two unrelated phases.
    const double rate = 44100.0, freq = 997.0;
    const float natural = (float) (2.0 * juce::MathConstants<double>::pi * freq / rate);

    // 0 = random block sizes; 5 and 4410 put wraps a few samples into a block.
    for (int fixedBlock : { 0, 1, 5, 4410, 4411 })
    {
        InMemoryPlaybackSource source (makeSine (2, 44100, freq, rate), rate);
        source.prepare (rate, 512);
        const int L = source.getLoopCrossfadeLength();
        juce::Random random (42);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, 4411);
        while (out.size() < 200000)
        {
            source.setLoop (0.1, 0.2001, true);
            const int n = fixedBlock > 0 ? fixedBlock : 1 + random.nextInt (2047);
            source.process (buffer, n);
            for (int i = 0; i < n; ++i)
                out.push_back (buffer.getSample (0, i));
        }
        EXPECT_LE (largestStep (out), natural + 1.0f / (float) (L - 1) + 1e-4f) << "block " << fixedBlock;
    }
}

TEST (InMemorySource, LoopEdgeCases)
{
    const int N = 4800;
    struct Case
    {
        const char* name;
        double start, end;
        double expectedWrapTarget; // file sample after the first wrap
        int expectedWrapAt;        // output sample of the first wrap
    };
    const Case cases[] = {
        { "one sample or less: wraps at the file end to its start", 0.05, 0.05 + 1.0 / 48000.0, 0.0, N },
        { "end beyond the file: wraps at the file end to the loop start", 0.05, 10.0, 2400.0, N },
        { "negative start is clamped to the file start", -1.0, 0.05, 0.0, 2400 },
        { "start not before end", 0.08, 0.08, 0.0, N },
    };

    for (const auto& c : cases)
    {
        InMemoryPlaybackSource source (makeRamp (2, N, 1.0f), 48000.0);
        source.prepare (48000.0, 256);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, 256);
        while (out.size() < 7000)
        {
            source.setLoop (c.start, c.end, true);
            source.process (buffer, 256);
            for (int i = 0; i < 256; ++i)
                out.push_back (buffer.getSample (0, i));
        }
        // The sample after the wrap's fade-in carries the wrap target's position.
        const int L = source.getLoopCrossfadeLength();
        EXPECT_FLOAT_EQ (out[(size_t) (c.expectedWrapAt + L)], (float) (c.expectedWrapTarget + L)) << c.name;
        EXPECT_EQ (out[(size_t) c.expectedWrapAt], 0.0f) << c.name;
    }
}

TEST (InMemorySource, NonFiniteLoopPointsMeanNoLoop)
{
    for (double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() })
    {
        InMemoryPlaybackSource source (makeRamp (2, 1000, 1.0f), 48000.0);
        source.prepare (48000.0, 256);
        juce::AudioBuffer<float> buffer (2, 256);
        for (int k = 0; k < 8; ++k)
        {
            source.setLoop (bad, 0.01, true);
            source.process (buffer, 256);
        }
        // Played once to the end and stopped.
        EXPECT_GE (source.getCurrentPositionSec(), source.getDurationSec());
        EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
    }
}

TEST (InMemorySource, SeeksPastTheLoopEndPlayOnUntilReArmed)
{
    InMemoryPlaybackSource source (makeRamp (2, 48000, 1.0f), 48000.0);
    source.prepare (48000.0, 480);
    juce::AudioBuffer<float> buffer (2, 480);
    auto block = [&] (double a, double b, bool on) {
        source.setLoop (a, b, on);
        source.process (buffer, 480);
    };

    source.seek (0.5); // loop is 0.1 .. 0.2: at or after the end
    block (0.1, 0.2, true);
    for (int k = 0; k < 10; ++k)
        block (0.1, 0.2, true);
    EXPECT_NEAR (source.getCurrentPositionSec(), 0.5 + 11 * 0.01, 1e-9); // no wrap

    // Moving the loop end beyond the position re-arms the wrap there.
    block (0.1, 0.7, true);
    for (int k = 0; k < 10; ++k)
        block (0.1, 0.7, true);
    EXPECT_LT (source.getCurrentPositionSec(), 0.7);
    EXPECT_GE (source.getCurrentPositionSec(), 0.1);

    // Seek past the end again, then switch the loop off and on: wraps again at the end.
    source.seek (0.9);
    block (0.1, 0.2, true);
    block (0.1, 0.2, false);
    block (0.1, 0.2, true);
    EXPECT_LT (source.getCurrentPositionSec(), 0.2);

    // With the loop held past its end, the file end gives silence.
    source.seek (0.99);
    for (int k = 0; k < 4; ++k)
        block (0.1, 0.2, true);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 480), 0.0f);
}

TEST (InMemorySource, SeekBeyondTheEndAndBadSeeks)
{
    InMemoryPlaybackSource source (makeRamp (2, 48000, 1.0f), 48000.0);
    source.prepare (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    source.process (buffer, 256);

    // Negative and non-finite seeks are ignored: the position stays and no fade restarts.
    for (double bad : { -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        source.seek (bad);
        source.process (buffer, 256);
        EXPECT_FLOAT_EQ (buffer.getSample (0, 0), buffer.getSample (0, 1) - 1.0f);
        EXPECT_GT (buffer.getSample (0, 0), 255.0f);
    }

    source.seek (5.0);
    source.process (buffer, 256);
    EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 5.0);
}

TEST (InMemorySource, ZeroLengthFilesOneChannelOutputsAndRePreparation)
{
    InMemoryPlaybackSource empty (juce::AudioBuffer<float> (2, 0), 48000.0);
    empty.prepare (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.applyGain (0.0f);
    empty.seek (1.0);
    empty.process (buffer, 64);
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (empty.getDurationSec(), 0.0);
    EXPECT_EQ (empty.getCurrentPositionSec(), 0.0);

    InMemoryPlaybackSource source (makeRamp (2, 1000, 1.0f), 48000.0);
    source.prepare (48000.0, 64);
    juce::AudioBuffer<float> mono (1, 64);
    source.process (mono, 64);
    EXPECT_FLOAT_EQ (mono.getSample (0, 10), 10.0f); // channel 0 of the file

    // A second prepare keeps the position and cancels the running fades.
    source.seek (0.01);
    source.beginSwap();
    source.prepare (48000.0, 64);
    source.process (mono, 64);
    EXPECT_FLOAT_EQ (mono.getSample (0, 0), 480.0f);
    EXPECT_FLOAT_EQ (mono.getSample (0, 63), 543.0f);
}

TEST (InMemorySource, ALoopSwitchedOffDuringTheFadeBeforeAWrapComesBackUpSmoothly)
{
    for (int blockSize : { 100, 7, 480 })
    {
        InMemoryPlaybackSource source (constant (48000), 48000.0);
        source.prepare (48000.0, blockSize);
        const int L = source.getLoopCrossfadeLength();
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, blockSize);
        // Loop 0.1 .. 0.2 s wraps at 9600; switch it off 60 samples before that.
        while ((int) out.size() < 20000)
        {
            const bool on = (int) out.size() + blockSize <= 9540;
            source.setLoop (0.1, 0.2, on);
            source.process (buffer, blockSize);
            for (int i = 0; i < blockSize; ++i)
                out.push_back (buffer.getSample (0, i));
        }
        EXPECT_LE (largestStep (out), 1.0f / (float) (L - 1) + 1e-5f) << blockSize;
        EXPECT_FLOAT_EQ (out.back(), 1.0f);
    }
}

TEST (InMemorySource, SeeksOfAFullScaleSineFadeIn)
{
    // A seek jumps to silence at once and fades in over 5 ms: apart from that one
    // sample, no step is larger than the sine's own plus the fade's slope.
    const double rate = 44100.0, freq = 997.0;
    InMemoryPlaybackSource source (makeSine (2, 441000, freq, rate), rate);
    source.prepare (rate, 256);
    const int F = source.getSeekFadeLength();
    const float natural = (float) (2.0 * juce::MathConstants<double>::pi * freq / rate);

    juce::Random random (9);
    std::vector<float> out;
    std::vector<size_t> seekPoints;
    juce::AudioBuffer<float> buffer (2, 256);
    for (int k = 0; k < 400; ++k)
    {
        if (k % 5 == 4)
        {
            source.seek (random.nextDouble() * 9.0);
            seekPoints.push_back (out.size());
        }
        source.process (buffer, 256);
        for (int i = 0; i < 256; ++i)
            out.push_back (buffer.getSample (0, i));
    }
    for (auto at : seekPoints)
    {
        EXPECT_EQ (out[at], 0.0f);
        EXPECT_LE (largestStep (out, at + 1, at + 256), natural + 1.0f / (float) F + 1e-4f);
    }
}
