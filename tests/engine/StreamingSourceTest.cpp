#include "EngineTestSupport.h"

#include "audio/StreamingPlaybackSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using namespace Quillotron;
using namespace enginetest;

namespace
{
    // Waits until the read-ahead thread has what the next block needs (bounded).
    bool waitForPreRead (const StreamingPlaybackSource& source)
    {
        // Gives up after 10000 sleeps of 1 ms, at least ten seconds, so a stuck reader fails the
        // caller's ASSERT_TRUE instead of hanging the run.
        for (int i = 0; i < 10000; ++i)
        {
            if (source.isPreReadReady())
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return false;
    }

    // Never zero, so a dropout cannot pass for content.
    juce::AudioBuffer<float> testSignal (int n, double rate)
    {
        // Values stay between 0.25 and 0.75. The channels carry different tones, so swapped or
        // duplicated channels show up too.
        return makeBuffer (2, n, [rate] (int ch, int i) {
            const double t = i / rate;
            return (float) (0.5 + 0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * (ch == 0 ? 440.0 : 660.0) * t));
        });
    }

    juce::AudioBuffer<float> readAll (const juce::File& file)
    {
        // Expected samples come from the decoded file, not from the generated signal. Rounding to
        // 24 bits and lossy coding are then the same on both sides, and the tests can ask for
        // exact equality.
        auto reader = openReader (file);
        juce::AudioBuffer<float> b (2, (int) reader->lengthInSamples);
        reader->read (&b, 0, b.getNumSamples(), 0, true, true);
        return b;
    }

    // A reader whose reads can be held back, as by a slow disk.
    class GatedReader : public juce::AudioFormatReader
    {
    public:
        // The base class gets no stream, as the inner reader owns the file. It is initialised
        // before the member, so r is still valid when its format name is read.
        explicit GatedReader (std::unique_ptr<juce::AudioFormatReader> r)
            : juce::AudioFormatReader (nullptr, r->getFormatName()), inner (std::move (r))
        {
            // Callers read these plain base-class fields directly, so they have to be copied;
            // forwarding readSamples alone would leave the length and rate unset.
            sampleRate = inner->sampleRate;
            lengthInSamples = inner->lengthInSamples;
            numChannels = inner->numChannels;
            bitsPerSample = inner->bitsPerSample;
            usesFloatingPointData = inner->usesFloatingPointData;
        }
        bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
        {
            // Holds the calling thread while the gate is closed, but for a limited number of
            // sleeps; after that the read goes through even with the gate still closed.
            for (int i = 0; i < 10000 && closed->load(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            return inner->readSamples (dest, numDest, offset, start, num);
        }
        // Shared because the reader is moved into the source. The test keeps its own copy of the
        // pointer and can work the gate afterwards, whichever of the two lives longer.
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>> (false);

    private:
        std::unique_ptr<juce::AudioFormatReader> inner;
    };

    // Declared first in each test, so it is destroyed last and the directory object outlives the
    // source that reads from it.
    struct Fixture
    {
        TempDir dir;
        juce::File write (const juce::String& name, const juce::AudioBuffer<float>& b, double rate, int bits = 32)
        {
            auto f = dir.file (name);
            // EXPECT rather than ASSERT, because ASSERT can only be used in a function that
            // returns void.
            EXPECT_TRUE (writeAudioFile (f, b, rate, bits)) << name;
            return f;
        }
    };
} // namespace

class StreamingFormats : public ::testing::TestWithParam<const char*>
{
};

TEST_P (StreamingFormats, PlaysTheWholeFileExactly)
{
    // Seven seconds: longer than the read-ahead ring, so its wrap-around is covered too.
    Fixture fx;
    const juce::String ext (GetParam());
    const auto file = fx.write ("tone" + ext, testSignal (7 * 48000, 48000.0), 48000.0, ext == ".wav" ? 32 : 24);
    const auto expected = readAll (file);

    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 512);
    EXPECT_NEAR (source.getDurationSec(), 7.0, 1e-3);
    EXPECT_EQ (source.getFileSampleRate(), 48000.0);

    juce::AudioBuffer<float> out (2, 512);
    int position = 0;
    while (position < expected.getNumSamples())
    {
        ASSERT_TRUE (waitForPreRead (source));
        source.process (out, 512);
        // The last block is usually partly past the end: 336000 samples make 656 full blocks of
        // 512 and 128 samples more, and only those 128 are compared.
        for (int i = 0; i < 512 && position + i < expected.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (out.getSample (ch, i), expected.getSample (ch, position + i)) << ext << " sample " << position + i;
        position += 512;
    }
    // Past the end: silence, and the position stands at or beyond the duration.
    source.process (out, 512);
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
    EXPECT_GE (source.getCurrentPositionSec(), source.getDurationSec());
    source.release();
}

// Skips the leading dot, which a test name may not contain: ".wav" becomes "wav".
INSTANTIATE_TEST_SUITE_P (Files, StreamingFormats, ::testing::Values (".wav", ".flac", ".ogg"),
                          [] (const auto& info) { return std::string (info.param + 1); });

TEST (StreamingSource, ConvertsAForeignFileRate)
{
    Fixture fx;
    const auto file = fx.write ("tone.flac", makeSine (1, 44100 * 2, 1000.0, 44100.0, 0.5f), 44100.0, 24);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 480);
    juce::AudioBuffer<float> out (2, 480);
    float worst = 0.0f;
    for (int b = 0; b < 100; ++b)
    {
        ASSERT_TRUE (waitForPreRead (source));
        source.process (out, 480);
        for (int i = 0; i < 480; ++i)
        {
            const double t = (b * 480 + i) / 48000.0;
            const auto want = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * t);
            if (b * 480 + i >= 96) // the file's abrupt start rings in a band-limited conversion
                worst = std::max (worst, std::abs (out.getSample (0, i) - want));
            ASSERT_EQ (out.getSample (0, i), out.getSample (1, i)); // a mono file plays on both channels
        }
    }
    EXPECT_LT (worst, 1e-5f);
    // Positions are host samples: 100 blocks of 480 at 48 kHz are one second.
    EXPECT_EQ (source.getNextReadPosition(), 48000);
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 1.0);
}

TEST (StreamingSource, SeeksAtOnceAndAgainAtTheNextBlock)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (20 * 48000, 48000.0), 48000.0);
    const auto expected = readAll (file);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    source.process (out, 512);

    source.seek (10.0);
    // The new position is visible before a block has run: 10 s * 48000 = 480000.
    EXPECT_EQ (source.getNextReadPosition(), 480000);
    // Bad seeks are ignored on every path.
    for (double bad : { -2.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        source.seek (bad);
    EXPECT_EQ (source.getNextReadPosition(), 480000);

    source.process (out, 512); // takes the request; the disk may not have caught up yet
    // The position moves on by a whole block, 480000 + 512, whether or not the audio was there in
    // time.
    EXPECT_EQ (source.getNextReadPosition(), 480512);
    // Goes back to the same place and restarts the fade, so the block after the wait has both its
    // audio and a complete fade-in to compare.
    source.seek (10.0);
    ASSERT_TRUE (waitForPreRead (source));
    source.process (out, 512);
    const int F = source.getSeekFadeLength();
    ASSERT_EQ (F, 240);
    for (int i = 0; i < 512; ++i)
    {
        // The gain is 0 at sample 0, 0.5 at 120 and reaches 1 at 240, the first sample after the 5
        // ms fade.
        const float gain = i < F ? (float) i / (float) F : 1.0f;
        ASSERT_NEAR (out.getSample (0, i), expected.getSample (0, 480000 + i) * gain, 1e-6f) << i;
    }
}

TEST (StreamingSource, LoopWrapsWithoutADropoutWhileTheDiskIsBusy)
{
    Fixture fx;
    // A loop longer than what the ring keeps behind the play position.
    const auto file = fx.write ("tone.wav", testSignal (10 * 48000, 48000.0), 48000.0);
    const auto expected = readAll (file);
    auto gated = std::make_unique<GatedReader> (openReader (file));
    auto closed = gated->closed;
    StreamingPlaybackSource source (std::move (gated));
    struct OpenOnExit
    {
        std::shared_ptr<std::atomic<bool>> gate;
        ~OpenOnExit() { gate->store (false); }
    } openOnExit { closed };
    source.prepare (48000.0, 512);
    const int L = source.getLoopCrossfadeLength();

    juce::AudioBuffer<float> out (2, 512);
    auto checkBlock = [&] (juce::int64 before, int skipHead, int skipTail) {
        for (int i = skipHead; i < 512 - skipTail; ++i)
        {
            ASSERT_EQ (out.getSample (0, i), expected.getSample (0, (int) before + i)) << "at " << before + i;
        }
    };

    // Play up to just before the loop end, with the read-ahead keeping up.
    while (source.getNextReadPosition() < 288000 - 1024)
    {
        source.setLoop (1.0, 6.0, true);
        ASSERT_TRUE (waitForPreRead (source));
        const auto before = source.getNextReadPosition();
        source.process (out, 512);
        checkBlock (before, 0, 0);
    }

    // From here on the disk answers nothing: the wrap and the 0.85 s that follow
    // it come from what was read ahead (the loop head). The wrap falls inside a block, at the
    // loop end's sample, with the loop's fades around it.
    closed->store (true);
    constexpr juce::int64 loopEnd = 288000, loopStart = 48000;
    auto position = source.getNextReadPosition();
    int sinceWrap = -1; // output samples since the wrap; -1 before it
    while (sinceWrap < 80 * 512)
    {
        source.setLoop (1.0, 6.0, true);
        source.process (out, 512);
        for (int i = 0; i < 512; ++i)
        {
            if (position == loopEnd)
            {
                position = loopStart;
                sinceWrap = 0;
            }
            float gain = 1.0f;
            if (sinceWrap < 0 && position >= loopEnd - L)
                gain = (float) (loopEnd - position - 1) / (float) (L - 1);
            else if (sinceWrap >= 0 && sinceWrap < L)
                gain = (float) sinceWrap / (float) (L - 1);
            ASSERT_NEAR (out.getSample (0, i), expected.getSample (0, (int) position) * gain, 1e-6f) << "at " << position;
            ++position;
            if (sinceWrap >= 0)
                ++sinceWrap;
        }
    }
    closed->store (false);
    source.release();
}

class StreamingWrapFade : public ::testing::TestWithParam<int>
{
};

// The loop wraps at its end's sample: its last 10 ms fade out and the 10 ms from its start fade in,
// by position, at every block size.
TEST_P (StreamingWrapFade, FadesOutBeforeTheLoopEndAndInAfterItsStart)
{
    const int blockSize = GetParam();
    Fixture fx;
    const auto file = fx.write ("dc.wav", makeBuffer (2, 44100, [] (int, int) { return 1.0f; }), 44100.0);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (44100.0, blockSize);
    const int L = source.getLoopCrossfadeLength();
    ASSERT_EQ (L, 441);

    // From 0 to the loop end (0.5 s = 22050), then from its start (0.1 s = 4410) on.
    const int total = 22050 + 2 * L;
    juce::AudioBuffer<float> all (2, total + blockSize), out (2, blockSize);
    for (int pos = 0; pos < total; pos += blockSize)
    {
        source.setLoop (0.5, 0.1, true); // reversed: the same as 0.1 .. 0.5
        ASSERT_TRUE (waitForPreRead (source)) << source.getNextReadPosition();
        source.process (out, blockSize);
        all.copyFrom (0, pos, out, 0, 0, blockSize);
    }
    for (int t = 22050 - L - 100; t < total; ++t)
    {
        const float expected = t < 22050 - L ? 1.0f
                               : t < 22050   ? (float) (22050 - t - 1) / (float) (L - 1)
                               : t < 22050 + L ? (float) (t - 22050) / (float) (L - 1)
                                               : 1.0f;
        ASSERT_NEAR (all.getSample (0, t), expected, 1e-6f) << "output sample " << t;
    }
    EXPECT_EQ (source.getNextReadPosition(), 4410 + ((total + blockSize - 1) / blockSize) * blockSize - 22050);
}

INSTANTIATE_TEST_SUITE_P (Blocks, StreamingWrapFade, ::testing::Values (64, 256, 512, 4096));

TEST (StreamingSource, SeeksAndLoopRanges)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (3 * 48000, 48000.0), 48000.0);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 4800);
    juce::AudioBuffer<float> out (2, 4800);
    auto block = [&] (double a, double b, bool on) {
        source.setLoop (a, b, on);
        ASSERT_TRUE (waitForPreRead (source));
        source.process (out, 4800);
    };

    // The block right after a seek never wraps, even when it passes the loop end.
    block (0.5, 1.0, true);
    source.seek (0.95);
    block (0.5, 1.0, true);
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 1.05);
    // Seeking to or after the end holds the wrap until a loop change brings the end ahead.
    block (0.5, 1.0, true);
    block (0.5, 1.0, true);
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 1.25);
    block (0.5, 2.0, true); // end now ahead: released
    block (0.5, 1.0, true); // passed: wraps at once, the block plays from the loop start
    EXPECT_DOUBLE_EQ (source.getCurrentPositionSec(), 0.6);

    // A loop whose start is not before its end plays through to the end of the file.
    source.seek (2.0);
    for (int k = 0; k < 12; ++k)
        block (1.0, 1.0, true);
    EXPECT_GE (source.getCurrentPositionSec(), source.getDurationSec());
}

TEST (StreamingSource, RePreparationKeepsTheFadeLengths)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (48000, 48000.0), 48000.0);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    source.process (out, 512);
    source.prepare (96000.0, 512);
    // The first real rate fixes the lengths in samples: 240 and 480 stay as they were at 48 kHz
    // instead of doubling.
    EXPECT_EQ (source.getSeekFadeLength(), 240);
    EXPECT_EQ (source.getLoopCrossfadeLength(), 480);
    EXPECT_NEAR (source.getCurrentPositionSec(), 512.0 / 48000.0, 1e-4); // same place in the file

    // Built before the host's first preparation (rate 0): the first real rate sets them.
    StreamingPlaybackSource early (openReader (file));
    early.prepare (0.0, 0);
    early.prepare (44100.0, 512);
    // 5 ms at 44100 Hz is 220.5 samples, cut to 220; 10 ms is 441. The zero rate before must not
    // have fixed them.
    EXPECT_EQ (early.getSeekFadeLength(), 220);
    EXPECT_EQ (early.getLoopCrossfadeLength(), 441);
}

TEST (StreamingSource, ReleaseDoesNotWaitForAnUnrenderedSource)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (48000, 48000.0), 48000.0);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    source.process (out, 512); // playing; no further blocks come

    const auto start = std::chrono::steady_clock::now();
    source.release();
    const auto took = std::chrono::steady_clock::now() - start;
    // A transport's stop() would wait a whole second for an audio callback.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (took).count(), 900);

    // A released source behaves like an unprepared one: it writes silence and reports position 0.
    source.process (out, 512);
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (source.getCurrentPositionSec(), 0.0);
}

TEST (StreamingSource, UnpreparedSourcesAndOneChannelOutputs)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (48000, 48000.0), 48000.0);
    const auto expected = readAll (file);
    StreamingPlaybackSource source (openReader (file));
    juce::AudioBuffer<float> out (1, 256);
    source.process (out, 256);
    // A new buffer's contents are undefined, so zero magnitude means process() wrote the silence
    // itself.
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);
    EXPECT_EQ (source.getCurrentPositionSec(), 0.0);

    source.prepare (48000.0, 256);
    ASSERT_TRUE (waitForPreRead (source));
    source.process (out, 256);
    // The unprepared block did not use up any of the file: playback starts at sample 0, without a
    // fade. The single output gets channel 0, not a mix.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (out.getSample (0, i), expected.getSample (0, i));
}

TEST (StreamingSource, SeeksFromAnotherThreadWhileBlocksRun)
{
    // The read-ahead hand-over under concurrent seeks, loop moves and a swap fade;
    // ThreadSanitizer checks the hand-over, the assertions the result.
    Fixture fx;
    const auto file = fx.write ("tone.flac", testSignal (12 * 48000, 48000.0), 48000.0, 24);
    StreamingPlaybackSource source (openReader (file));
    source.prepare (44100.0, 256);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // This thread alone calls setLoop and process, while the main thread seeks and starts swaps.
    // An ASSERT that fails in here ends only this function, so the join below still returns.
    std::thread audio ([&] {
        juce::AudioBuffer<float> out (2, 256);
        juce::Random random (3);
        while (! stop.load())
        {
            source.setLoop (1.0 + random.nextInt (5), 7.0, random.nextInt (4) != 0);
            source.process (out, 256);
            // Thread timing decides where playback is, so exact samples cannot be predicted. The
            // signal peaks at 0.75, and a value above 1 would mean corrupted audio.
            for (int i = 0; i < 256; ++i)
                ASSERT_LE (std::abs (out.getSample (0, i)), 1.0f);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });

    juce::Random random (5);
    for (int k = 0; k < 200; ++k)
    {
        source.seek (random.nextDouble() * 12.0);
        if (k % 17 == 0)
            source.beginSwap();
        (void) source.getCurrentPositionSec();
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
    stop.store (true);
    // The audio thread has to be finished before release(), so that no block is being rendered
    // during it.
    audio.join();
    // Shows that blocks really ran alongside the seeks; otherwise the test would prove nothing.
    EXPECT_GT (blocks.load(), 10);
    source.release();
}

TEST (StreamingSource, AudioNotYetReadAfterASeekFadesInWhenItArrives)
{
    Fixture fx;
    const auto file = fx.write ("tone.wav", testSignal (20 * 48000, 48000.0), 48000.0);
    const auto expected = readAll (file);
    auto gated = std::make_unique<GatedReader> (openReader (file));
    auto closed = gated->closed;
    StreamingPlaybackSource source (std::move (gated));
    struct OpenOnExit
    {
        std::shared_ptr<std::atomic<bool>> gate;
        ~OpenOnExit() { gate->store (false); }
    } openOnExit { closed };
    source.prepare (48000.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    // Lets the first block be rendered from real audio before the gate closes.
    ASSERT_TRUE (waitForPreRead (source));
    source.process (out, 512);

    // A seek far away while the disk answers nothing: silence, not a partial fade.
    closed->store (true);
    source.seek (15.0);
    for (int k = 0; k < 3; ++k)
    {
        source.process (out, 512);
        EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
    }
    closed->store (false);
    ASSERT_TRUE (waitForPreRead (source));
    // Read back instead of assuming 15 s * 48000 = 720000, because the position may move on during
    // the silent blocks.
    const auto before = source.getNextReadPosition();
    source.process (out, 512);
    const int F = source.getSeekFadeLength();
    for (int i = 0; i < 512; ++i)
    {
        // The fade counts from the first audio that arrives, not from the seek. Three silent
        // blocks are 1536 samples, so a 240-sample fade counted from the seek would be over and
        // the audio would come in at full level.
        const float gain = i < F ? (float) i / (float) F : 1.0f;
        ASSERT_NEAR (out.getSample (0, i), expected.getSample (0, (int) before + i) * gain, 1e-6f) << i;
    }
}

// A streamed loop wraps at its end's sample whatever the block size: the output repeats with the
// loop's length exactly, and is the same at 64, 512 and 4096 frames, at the file's rate and
// converted.
TEST (StreamingSource, LoopsRepeatWithTheirLengthAtEveryBlockSize)
{
    Fixture fx;
    for (const double hostRate : { 48000.0, 44100.0 })
    {
        const auto file = fx.write ("loop.wav", testSignal (4 * 48000, 48000.0), 48000.0);
        const double S = 0.5, E = 0.75;
        const auto period = (int) (std::llround (E * hostRate) - std::llround (S * hostRate));
        const int total = 4 * period;
        std::vector<juce::AudioBuffer<float>> outputs;
        for (const int block : { 64, 512, 4096 })
        {
            StreamingPlaybackSource source (openReader (file));
            source.prepare (hostRate, block);
            source.setLoop (S, E, true);
            source.seek (S);
            juce::AudioBuffer<float> all (2, total + block), out (2, block);
            for (int pos = 0; pos < total; pos += block)
            {
                ASSERT_TRUE (waitForPreRead (source));
                source.setLoop (S, E, true);
                source.process (out, block);
                for (int c = 0; c < 2; ++c)
                    all.copyFrom (c, pos, out, c, 0, block);
            }
            for (int i = period; i < 3 * period; ++i)
                ASSERT_NEAR (all.getSample (0, i), all.getSample (0, i + period), 1.0e-6f)
                    << hostRate << " Hz, " << block << " frames, sample " << i;
            outputs.push_back (all);
        }
        for (size_t k = 1; k < outputs.size(); ++k)
            for (int i = 0; i < total; ++i)
                ASSERT_NEAR (outputs[k].getSample (0, i), outputs[0].getSample (0, i), 1.0e-6f) << hostRate << " Hz, sample " << i;
    }
}
