/*
 * Times loudness metering per 512-frame block and registers the lines that compare the results.
 * The two loudness benchmarks walk one shared signal block by block, one from its planar copy and
 * one from an interleaved copy of the same samples, so both meters see equal input. A third
 * benchmark pushes three fixed blocks through the metering service in each iteration. The
 * registration at the end runs during static initialisation, before any benchmark, and refers to
 * the benchmarks by name.
 */
#include "BenchRatios.h"

#include "audio/MeteringService.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Quillotron;

namespace
{
    constexpr int blockSize = 512;
    constexpr double rate = 48000.0;
    // 256 blocks of 512 frames are 131072 frames, about 2.73 s at 48 kHz, before the block index
    // wraps to the start.
    constexpr int numBlocks = 256;

    // Ten seconds of stereo noise-like music signal, planar and interleaved.
    struct Signal
    {
        Signal() : planar (2, blockSize * numBlocks), interleaved ((size_t) blockSize * numBlocks * 2)
        {
            // The fixed seed gives the same noise in every run. Noise is drawn separately for each
            // channel, while the 220 Hz sine is common to both.
            std::mt19937 rng (1);
            std::normal_distribution<float> noise (0.0f, 0.1f);
            for (int i = 0; i < planar.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const float v = noise (rng) + 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * i / rate);
                    planar.setSample (ch, i, v);
                    interleaved[(size_t) i * 2 + (size_t) ch] = v;
                }
        }
        juce::AudioBuffer<float> planar;
        std::vector<float> interleaved;
    };

    const Signal& signal()
    {
        // Built on the first call, which comes before a timed loop, so generating the signal is
        // not measured.
        static Signal s;
        return s;
    }

    void BM_MomentaryLoudness_Ours (benchmark::State& state)
    {
        MomentaryProcessor meter;
        meter.prepareToPlay (rate, blockSize);
        const auto& s = signal();
        int block = 0;
        for (auto _ : state)
        {
            const int start = block * blockSize;
            meter.process (s.planar.getReadPointer (0, start), s.planar.getReadPointer (1, start), blockSize);
            benchmark::DoNotOptimize (meter.momentaryLoudness.load());
            block = (block + 1) % numBlocks;
        }
    }
    BENCHMARK (BM_MomentaryLoudness_Ours);

    void BM_MomentaryLoudness_Ebur128 (benchmark::State& state)
    {
        auto* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_M);
        const auto& s = signal();
        int block = 0;
        for (auto _ : state)
        {
            // The offset counts floats but the length counts frames: block 3 starts at float 3 *
            // 512 * 2 = 3072.
            ebur128_add_frames_float (st, s.interleaved.data() + (size_t) block * blockSize * 2, blockSize);
            double loudness = 0.0;
            ebur128_loudness_momentary (st, &loudness);
            benchmark::DoNotOptimize (loudness);
            block = (block + 1) % numBlocks;
        }
        ebur128_destroy (&st);
    }
    BENCHMARK (BM_MomentaryLoudness_Ebur128);

    // All three points of one 512-frame block at 48 kHz (the same in every metering mode).
    void BM_MeteringService_ThreePoints (benchmark::State& state)
    {
        MeteringService service;
        service.prepareToPlay (rate, blockSize);
        const auto& s = signal();
        // Cut out beforehand, so that copying stays outside the timed loop.
        juce::AudioBuffer<float> blocks[3];
        for (int k = 0; k < 3; ++k)
        {
            blocks[k].setSize (2, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                blocks[k].copyFrom (ch, 0, s.planar, ch, k * blockSize, blockSize);
        }
        for (auto _ : state)
        {
            service.processBuffer (blocks[0], MeteringService::MeterSource::Host);
            service.processBuffer (blocks[1], MeteringService::MeterSource::Playlist);
            service.processBuffer (blocks[2], MeteringService::MeterSource::Output);
            benchmark::DoNotOptimize (service.getMeters (MeteringService::MeterSource::Output).rmsLevelLeft.load());
        }
    }
    BENCHMARK (BM_MeteringService_ThreePoints);

    // The names must match the registered benchmarks, or the summary leaves the line out. One
    // iteration stands for 512 / 48000 s, about 10.67 ms.
    const bool ratiosAdded = ql3bench::addRatio ("Momentary loudness of one stereo point vs libebur128 (momentary mode, read per 512-frame block)",
                                                 "BM_MomentaryLoudness_Ebur128", "BM_MomentaryLoudness_Ours")
                             && ql3bench::addRealTime ("Metering service, three points, 48 kHz", "BM_MeteringService_ThreePoints", blockSize / rate);
} // namespace
