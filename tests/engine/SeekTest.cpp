// Seeks while playing, in both sources: the old position fades out while the new one fades in, so a
// full-scale sine steps by no more than it does by itself plus what the 5 ms crossfade between two
// of its phases adds (at most 2 / fade length per sample: 0.8 % of full scale at 48 kHz). Before,
// a seek dropped to 0 within one sample.
#include "EngineTestSupport.h"

#include "audio/InMemoryPlaybackSource.h"
#include "audio/StreamingPlaybackSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace Quillotron;
using namespace enginetest;

namespace
{
constexpr double rate = 48000.0;
constexpr double tone = 1000.0;

juce::AudioBuffer<float> fullScaleSine (double seconds)
{
    return makeSine (2, (int) (seconds * rate), tone, rate, 1.0f);
}

// Plays as the processor does (the loop set before every block), seeking at the given blocks, and
// gives the largest step from one output sample to the next.
float largestStep (IPlaybackSource& source, int block, const std::vector<std::pair<int, double>>& seeks,
                   const std::function<void()>& beforeBlock)
{
    juce::AudioBuffer<float> out (2, block);
    float previous = 0.0f, largest = 0.0f;
    bool started = false;
    for (int b = 0; b < 40 * 512 / block; ++b)
    {
        for (const auto& [at, seconds] : seeks)
            if (at * 512 / block == b)
                source.seek (seconds);
        source.setLoop (0.0, 0.0, false);
        beforeBlock();
        source.process (out, block);
        for (int i = 0; i < block; ++i)
        {
            const float y = out.getSample (0, i);
            if (started)
                largest = std::max (largest, std::abs (y - previous));
            previous = y;
            started = true;
        }
    }
    return largest;
}
} // namespace

TEST (Seeks, OfAFullScaleSineStepNoMoreThanTheSineAndTheCrossfade)
{
    const float own = 2.0f * (float) std::sin (juce::MathConstants<double>::pi * tone / rate);
    const float crossfade = 2.0f / (float) (0.005 * rate);
    // Near (inside the read-ahead) and far, forwards and back, each to another phase.
    const std::vector<std::pair<int, double>> seeks { { 6, 0.51013 }, { 14, 2.70031 }, { 22, 0.10007 }, { 30, 0.1202 } };

    TempDir dir;
    const auto file = dir.file ("sine.wav");
    ASSERT_TRUE (writeAudioFile (file, fullScaleSine (4.0), rate, 32));
    for (const int block : { 64, 512 })
    {
        InMemoryPlaybackSource memory (fullScaleSine (4.0), rate);
        memory.prepare (rate, block);
        memory.process (*std::make_unique<juce::AudioBuffer<float>> (2, block), block); // past the start
        EXPECT_LE (largestStep (memory, block, seeks, [] {}), own + crossfade) << "in memory, " << block << " frames";

        StreamingPlaybackSource streamed (openReader (file));
        streamed.prepare (rate, block);
        const auto waitForReadAhead = [&streamed] {
            for (int i = 0; i < 5000 && ! streamed.isPreReadReady(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        };
        EXPECT_LE (largestStep (streamed, block, seeks, waitForReadAhead), own + crossfade) << "streamed, " << block << " frames";
    }
}

// A seek outside the read-ahead: the read-ahead starts on the new position when seek() is called,
// so once it reports ready the next block plays the new position (after the seek's fade-in) instead
// of a silent block. Before, the read-ahead learned of the seek only in that block.
TEST (Seeks, FarAwayPlayTheNewPositionInTheNextBlockOnceTheReadAheadIsReady)
{
    constexpr double seconds = 10.0;
    TempDir dir;
    struct Case { double fileRate; int block; double from, to; };
    for (const auto& c : { Case { rate, 512, 0.5, 7.77771 }, Case { rate, 4096, 8.2, 0.30011 },
                           Case { 44100.0, 512, 0.5, 7.77771 }, Case { 44100.0, 4096, 8.2, 0.30011 } })
    {
        const auto file = dir.file ("far-" + juce::String (c.fileRate) + "-" + juce::String (c.block) + ".wav");
        ASSERT_TRUE (writeAudioFile (file, makeSine (2, (int) (seconds * c.fileRate), tone, c.fileRate, 0.5f), c.fileRate, 32));

        StreamingPlaybackSource streamed (openReader (file));
        streamed.prepare (rate, c.block);
        juce::AudioBuffer<float> out (2, c.block);
        const auto playReady = [&] {
            for (int i = 0; i < 5000 && ! streamed.isPreReadReady(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ASSERT_TRUE (streamed.isPreReadReady());
            streamed.setLoop (0.0, 0.0, false);
            streamed.process (out, c.block);
        };
        streamed.seek (c.from);
        for (int b = 0; b < 3; ++b)
            playReady();

        streamed.seek (c.to);
        playReady();
        const auto start = streamed.getNextReadPosition() - c.block;
        const int fade = streamed.getSeekFadeLength();
        double worst = 0.0;
        for (int i = fade; i < c.block; ++i)
        {
            const double expected = 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * tone * (double) (start + i) / rate);
            worst = std::max (worst, std::abs ((double) out.getSample (0, i) - expected));
        }
        EXPECT_LT (worst, 1.0e-4) << c.fileRate << " Hz file, " << c.block << " frames, " << c.from << " s to " << c.to << " s";
    }
}
