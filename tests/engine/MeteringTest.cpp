/*
 * Feeds generated signals to the loudness and level meters and compares the readings with
 * worked-out levels, filter coefficients and a second loudness meter from libebur128. The helpers
 * build test signals and push them through a MomentaryProcessor block by block. That processor
 * keeps its state from call to call, so a test prepares it once and later blocks carry on the same
 * stream. The MeteringService tests check smoothing, peak hold and channel handling at single
 * metering points.
 */
#include "EngineTestSupport.h"

#include "audio/MeteringService.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quillotron;
using namespace enginetest;

namespace
{
    using Source = MeteringService::MeterSource;

    // Feeds buffer to the processor in blocks; returns the reading after the last one.
    float momentaryOf (MomentaryProcessor& m, const juce::AudioBuffer<float>& buffer, int block = 512)
    {
        // Earlier calls on the same m still count, since nothing is reset here. The last block
        // takes the remainder: 48000 samples in blocks of 512 give 93 full blocks and one of 384.
        // An empty buffer leaves the reading as it was.
        const int n = buffer.getNumSamples();
        for (int start = 0; start < n; start += block)
        {
            const int count = std::min (block, n - start);
            m.process (buffer.getReadPointer (0) + start,
                       buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) + start : nullptr, count);
        }
        return m.momentaryLoudness.load();
    }

    double ebur128Momentary (const juce::AudioBuffer<float>& buffer, double rate)
    {
        // The reference is set up for two channels, so the buffer must be stereo. Its momentary
        // value covers the last 400 ms, which lets one whole-signal call be compared with a meter
        // fed in small blocks.
        auto* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_M);
        std::vector<float> interleaved ((size_t) buffer.getNumSamples() * 2);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            interleaved[(size_t) i * 2] = buffer.getSample (0, i);
            interleaved[(size_t) i * 2 + 1] = buffer.getSample (1, i);
        }
        ebur128_add_frames_float (st, interleaved.data(), (size_t) buffer.getNumSamples());
        double loudness = 0.0;
        ebur128_loudness_momentary (st, &loudness);
        ebur128_destroy (&st);
        return loudness;
    }

    juce::AudioBuffer<float> pinkNoise (int n, unsigned seed)
    {
        // Paul Kellet's filter over white noise, independent per channel.
        std::mt19937 rng (seed);
        // One generator serves both channels in turn, so channel 1 continues the random sequence
        // after channel 0's n draws and the two differ. The fixed seed makes a failure repeatable.
        std::uniform_real_distribution<float> white (-1.0f, 1.0f);
        juce::AudioBuffer<float> b (2, n);
        for (int ch = 0; ch < 2; ++ch)
        {
            float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
            for (int i = 0; i < n; ++i)
            {
                const float w = white (rng);
                b0 = 0.99886f * b0 + w * 0.0555179f;
                b1 = 0.99332f * b1 + w * 0.0750759f;
                b2 = 0.96900f * b2 + w * 0.1538520f;
                b3 = 0.86650f * b3 + w * 0.3104856f;
                b4 = 0.55000f * b4 - w * 0.5329522f;
                b5 = -0.7616f * b5 - w * 0.0168980f;
                b.setSample (ch, i, 0.1f * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f));
                // Updated after the output is formed, so b6 brings in the previous sample's noise;
                // moving it up would change the filter.
                b6 = w * 0.115926f;
            }
        }
        return b;
    }

    juce::AudioBuffer<float> multiTone (int n, double rate)
    {
        // A chord with a bass line and a bright partial, different in each channel.
        const double freqs[] = { 55.0, 220.0, 277.18, 329.63, 1760.0, 7040.0 };
        const float amps[] = { 0.3f, 0.2f, 0.15f, 0.15f, 0.1f, 0.05f };
        return makeBuffer (2, n, [&] (int ch, int i) {
            float v = 0.0f;
            for (int k = 0; k < 6; ++k)
                v += amps[k] * (float) std::sin (2.0 * juce::MathConstants<double>::pi * freqs[k] * (ch == 0 ? 1.0 : 1.01) * i / rate + k);
            return v;
        });
    }
} // namespace

TEST (KWeighting, MatchesThePublishedTableAt48kHz)
{
    const auto pre = MomentaryProcessor::preFilterFor (48000.0);
    EXPECT_NEAR (pre.b0, 1.53512485958697, 1e-9);
    EXPECT_NEAR (pre.b1, -2.69169618940638, 1e-9);
    EXPECT_NEAR (pre.b2, 1.19839281085285, 1e-9);
    EXPECT_NEAR (pre.a1, -1.69065929318241, 1e-9);
    EXPECT_NEAR (pre.a2, 0.73248077421585, 1e-9);

    const auto rlb = MomentaryProcessor::rlbFilterFor (48000.0);
    // Compared exactly, as the numerator is made of whole numbers. 1 - 2 + 1 = 0 means the filter
    // passes no DC.
    EXPECT_EQ (rlb.b0, 1.0);
    EXPECT_EQ (rlb.b1, -2.0);
    EXPECT_EQ (rlb.b2, 1.0);
    EXPECT_NEAR (rlb.a1, -1.99004745483398, 1e-9);
    EXPECT_NEAR (rlb.a2, 0.99007225036621, 1e-9);
}

TEST (KWeighting, IsDesignedForThePreparedRate)
{
    MomentaryProcessor m;
    m.prepareToPlay (44100.0, 512);
    // A tolerance of zero asks for the very same value. The next check makes sure the coefficient
    // really moved away from the 48 kHz one, which fixed coefficients would fail.
    EXPECT_NEAR (m.getPreFilter().a1, MomentaryProcessor::preFilterFor (44100.0).a1, 0.0);
    EXPECT_GT (std::abs (m.getPreFilter().a1 - MomentaryProcessor::preFilterFor (48000.0).a1), 1e-3);
    // The window is 400 ms: 0.4 * 44100 = 17640 samples, and 0.4 * 48000 = 19200 after the second
    // prepare, which must resize it.
    EXPECT_EQ (m.getWindowSize(), 17640u);
    m.prepareToPlay (48000.0, 512);
    EXPECT_EQ (m.getWindowSize(), 19200u);
}

TEST (MomentaryLoudness, FullScale997HzReadsZeroLufs)
{
    MomentaryProcessor m;
    m.prepareToPlay (48000.0, 512);
    // A full-scale sine has a mean square of 0.5. Two channels add up to 1.0, which is 0 dB; the
    // weighting's gain at 997 Hz and the loudness formula's offset cancel out.
    EXPECT_NEAR (momentaryOf (m, makeSine (2, 48000, 997.0, 48000.0)), 0.0f, 0.1f);

    // A single channel counts twice: the same as two identical channels.
    MomentaryProcessor mono;
    mono.prepareToPlay (48000.0, 512);
    EXPECT_NEAR (momentaryOf (mono, makeSine (1, 48000, 997.0, 48000.0)), m.momentaryLoudness.load(), 1e-4f);
}

struct OracleCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    double rate;
    int signal; // 0 sine 1 kHz -20 dBFS, 1 sine 100 Hz, 2 pink noise, 3 multi-tone
};

class MomentaryAgainstEbur128 : public ::testing::TestWithParam<OracleCase>
{
};

TEST_P (MomentaryAgainstEbur128, AgreesWithin005Lu)
{
    const auto c = GetParam();
    // At 48 kHz this gives 62400 samples, or 121 full blocks of 512 and one of 448, and just over
    // three windows of 400 ms.
    const int n = (int) (c.rate * 1.3); // several windows, not a whole number of blocks
    juce::AudioBuffer<float> signal;
    switch (c.signal)
    {
        case 0: signal = makeSine (2, n, 1000.0, c.rate, 0.1f); break;
        case 1: signal = makeSine (2, n, 100.0, c.rate, 0.5f); break;
        case 2: signal = pinkNoise (n, 7); break;
        default: signal = multiTone (n, c.rate); break;
    }

    MomentaryProcessor m;
    m.prepareToPlay (c.rate, 512);
    const float ours = momentaryOf (m, signal, 512);
    EXPECT_NEAR (ours, ebur128Momentary (signal, c.rate), 0.05) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Signals, MomentaryAgainstEbur128,
                          ::testing::Values (OracleCase { "sine1k_44k1", 44100.0, 0 }, OracleCase { "sine1k_48k", 48000.0, 0 },
                                             OracleCase { "sine1k_96k", 96000.0, 0 }, OracleCase { "sine100_44k1", 44100.0, 1 },
                                             OracleCase { "sine100_96k", 96000.0, 1 }, OracleCase { "pink_44k1", 44100.0, 2 },
                                             OracleCase { "pink_48k", 48000.0, 2 }, OracleCase { "pink_96k", 96000.0, 2 },
                                             OracleCase { "tones_44k1", 44100.0, 3 }, OracleCase { "tones_48k", 48000.0, 3 },
                                             OracleCase { "tones_96k", 96000.0, 3 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (MomentaryLoudness, SilenceAfterALongLoudSessionReadsTheFloor)
{
    MomentaryProcessor m;
    m.prepareToPlay (48000.0, 512);
    // Ten minutes of loud noise, then half a second of digital silence.
    auto loud = pinkNoise (48000, 3);
    loud.applyGain (8.0f);
    for (int i = 0; i < 600; ++i)
        momentaryOf (m, loud);
    const float max = m.momentaryMax.load();
    EXPECT_GT (max, -10.0f);

    // 24000 samples are 500 ms, more than the 19200 of the window, so the loud samples have all
    // left it. A running sum that kept a rounding remainder from the 28.8 million samples before
    // could miss the exact floor.
    juce::AudioBuffer<float> silence (2, 24000);
    silence.clear();
    EXPECT_EQ (momentaryOf (m, silence), -70.0f);
    EXPECT_EQ (m.momentaryMax.load(), max);
}

TEST (MomentaryLoudness, BeforeTheWindowFillsTheMeanIsOverWhatWasCollected)
{
    MomentaryProcessor full, partial;
    full.prepareToPlay (48000.0, 512);
    partial.prepareToPlay (48000.0, 512);
    const auto sine = makeSine (2, 48000, 997.0, 48000.0);
    momentaryOf (full, sine);
    juce::AudioBuffer<float> first (2, 4800);
    first.copyFrom (0, 0, sine, 0, 0, 4800);
    first.copyFrom (1, 0, sine, 1, 0, 4800);
    // 100 ms of the same tone reads about the same (not 6 dB lower as over a full window).
    EXPECT_NEAR (momentaryOf (partial, first), full.momentaryLoudness.load(), 0.3f);
}

TEST (MomentaryLoudness, SingleChannelBlocksBetweenStereoOnesKeepEachWindowWhole)
{
    // Mono blocks advance only the left window, so the two windows wrap at different
    // samples afterwards. A loud left channel must then read as loud as a fresh
    // meter fed the same stereo signal (each window holds the last 400 ms of its channel).
    const auto left = makeSine (1, 48000, 997.0, 48000.0);
    // The right channel is 40 dB down, so nearly the whole reading comes from the left window, the
    // one that was shifted.
    const auto stereo = makeBuffer (2, 48000, [&] (int ch, int i) { return ch == 0 ? left.getSample (0, i) : 0.01f * left.getSample (0, i); });

    MomentaryProcessor mixed, fresh;
    mixed.prepareToPlay (48000.0, 512);
    fresh.prepareToPlay (48000.0, 512);
    // Moves the left window on by 7777 samples. The 48000 stereo samples that follow push this
    // tone out of the 19200-sample window again, so only the shifted wrap point can still make a
    // difference.
    momentaryOf (mixed, makeSine (1, 7777, 200.0, 48000.0, 0.5f), 333);
    for (int i = 0; i < 3; ++i)
    {
        momentaryOf (mixed, stereo, 700);
        momentaryOf (fresh, stereo, 700);
        EXPECT_NEAR (mixed.momentaryLoudness.load(), fresh.momentaryLoudness.load(), 0.01f) << i;
    }
}

TEST (MeteringService, SmoothsRmsOverOneHundredMilliseconds)
{
    MeteringService service;
    service.prepareToPlay (44100.0, 441);
    juce::AudioBuffer<float> block (2, 441);
    for (int i = 0; i < 441; ++i)
    {
        block.setSample (0, i, 0.5f);
        block.setSample (1, i, -0.25f);
    }
    service.processBuffer (block, Source::Host);
    auto& m = service.getMeters (Source::Host);
    // A 441-sample block lasts 10 ms, so the first one counts for a tenth: 0.5 / 10 = 0.05 and
    // 0.25 / 10 = 0.025. The block RMS values themselves are averaged; averaging their squares
    // would give about 0.158 on the left.
    EXPECT_NEAR (m.rmsLevelLeft.load(), 0.05f, 1e-5f);
    EXPECT_NEAR (m.rmsLevelRight.load(), 0.025f, 1e-5f);
    for (int k = 0; k < 9; ++k)
        service.processBuffer (block, Source::Host);
    EXPECT_NEAR (m.rmsLevelLeft.load(), 0.5f, 1e-5f);
    // Other points are untouched.
    EXPECT_EQ (service.getMeters (Source::Output).rmsLevelLeft.load(), 0.0f);
}

TEST (MeteringService, HoldsPeaksUntilReset)
{
    MeteringService service;
    service.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    block.setSample (0, 10, -0.9f);
    block.setSample (1, 20, 0.4f);
    service.processBuffer (block, Source::Playlist);
    auto& m = service.getMeters (Source::Playlist);
    // The peak is the absolute value, so -0.9 is held as 0.9, and the silent block below must not
    // pull it down.
    EXPECT_FLOAT_EQ (m.peakHold[0].load(), 0.9f);
    EXPECT_FLOAT_EQ (m.peakHold[1].load(), 0.4f);
    block.clear();
    service.processBuffer (block, Source::Playlist);
    EXPECT_FLOAT_EQ (m.peakHold[0].load(), 0.9f);
}

TEST (MeteringService, EmptyBuffersAndOneChannel)
{
    MeteringService service;
    service.prepareToPlay (48000.0, 64);
    // One buffer has no channels at all, the other has two channels but no samples. Neither may
    // touch the readings, so the start values of 0 and -70 remain.
    juce::AudioBuffer<float> none;
    service.processBuffer (none, Source::Output);
    juce::AudioBuffer<float> zeroLength (2, 0);
    service.processBuffer (zeroLength, Source::Output);
    auto& m = service.getMeters (Source::Output);
    EXPECT_EQ (m.rmsLevelLeft.load(), 0.0f);
    EXPECT_EQ (m.momentaryProcessor->momentaryLoudness.load(), -70.0f);

    auto mono = makeSine (1, 64, 1000.0, 48000.0);
    service.processBuffer (mono, Source::Output);
    EXPECT_GT (m.rmsLevelLeft.load(), 0.0f);
    // RMS and peak leave the right side at zero for a single channel, unlike the loudness reading,
    // which counts that channel twice.
    EXPECT_EQ (m.rmsLevelRight.load(), 0.0f);
    EXPECT_EQ (m.peakHold[1].load(), 0.0f);

    // An out-of-range point meters into Output.
    service.processBuffer (mono, (Source) 7);
    EXPECT_GT (m.peakHold[0].load(), 0.0f);
}
