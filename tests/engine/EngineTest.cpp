/*
 * Drives AudioEngine's source slots and crossfade by hand and checks both the samples and the
 * threads on which sources end. Tests install ProbeSource objects with setPlaybackSource, then
 * call block or render, which do the audio path's work for a block on whichever thread calls them.
 * Crossfades advance only by rendering, so the chosen block sizes decide whether a swap is still
 * running or complete. Each probe writes its release and destruction into a Ledger, which has to
 * outlive the engine and the probes; tests let go of their own pointers and call waitForReleases
 * before they count destructions.
 */
#include "EngineTestSupport.h"

#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"

#include <MessagePump.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace Quillotron;
using namespace enginetest;

namespace
{
    // Where sources were released and destroyed.
    struct Ledger
    {
        // Guards the fields below, since probes may be released on another thread than the one
        // running the test.
        std::mutex mutex;
        // Multisets keep one entry per event, so a thread that destroys two sources appears twice
        // and the totals can be compared.
        std::multiset<std::thread::id> releaseThreads, destroyThreads;
        int released = 0, destroyed = 0;
    };

    // A source that renders a constant and records its release and destruction.
    class ProbeSource : public IPlaybackSource
    {
    public:
        ProbeSource (Ledger& l, float v) : ledger (l), value (v) {}
        ~ProbeSource() override
        {
            std::lock_guard<std::mutex> lock (ledger.mutex);
            ledger.destroyThreads.insert (std::this_thread::get_id());
            ++ledger.destroyed;
        }
        void prepare (double, int) override { fadeOut.store (0); }
        void release() override
        {
            std::lock_guard<std::mutex> lock (ledger.mutex);
            ledger.releaseThreads.insert (std::this_thread::get_id());
            ++ledger.released;
        }
        // Applies a linear fade while fadeOut is above 0: with a length of 240 the first sample
        // has gain 240/240, the next 239/240, the last 1/240. After that the gain is 1 again, so a
        // faded probe is not silent if it goes on rendering.
        void process (juce::AudioBuffer<float>& out, int n) override
        {
            out.clear();
            int f = fadeOut.load();
            for (int i = 0; i < n; ++i)
            {
                float g = 1.0f;
                if (f > 0)
                    g = (float) f-- / (float) fadeLength;
                for (int ch = 0; ch < std::min (2, out.getNumChannels()); ++ch)
                    out.setSample (ch, i, value * g);
            }
            // Carries the rest of the fade into the next block: 240 with a block of 100 leaves
            // 140.
            fadeOut.store (f);
            processed.fetch_add (n);
        }
        void seek (double s) override { lastSeek.store (s); }
        void setLoop (double, double, bool) override {}
        double getDurationSec() const override { return 10.0; }
        double getFileSampleRate() const override { return 48000.0; }
        double getCurrentPositionSec() const override { return 0.0; }
        void beginSwap() override { fadeOut.store (fadeLength); ++swapsBegun; }
        void endSwap() override { fadeOut.store (0); }

        // A reference, so the ledger must be declared before anything that can hold a probe.
        Ledger& ledger;
        const float value;
        // Has to equal the engine's fade length for the expected curves to hold; 240 fits 48000
        // Hz, and tests at other rates set it themselves.
        int fadeLength = 240;
        std::atomic<int> fadeOut { 0 };
        std::atomic<int> processed { 0 };
        std::atomic<int> swapsBegun { 0 };
        std::atomic<double> lastSeek { -1.0 };
    };

    // Runs jobs on one thread of its own, like a host's audio thread.
    class AudioThread
    {
    public:
        AudioThread() : thread ([this] { loop(); }) {}
        ~AudioThread()
        {
            // An empty function is the signal to quit; the loop has to see it before join can
            // return.
            run ({});
            thread.join();
        }
        // Hands over one job and blocks until it has finished, so a job may capture the caller's
        // locals by reference. There is a single pending slot, hence one caller at a time.
        void run (std::function<void()> job)
        {
            std::unique_lock<std::mutex> lock (mutex);
            const bool stop = ! job;
            pending = std::move (job);
            hasJob = true;
            quit = stop;
            cv.notify_all();
            cv.wait (lock, [this] { return ! hasJob; });
        }
        std::thread::id id() const { return thread.get_id(); }

    private:
        void loop()
        {
            std::unique_lock<std::mutex> lock (mutex);
            for (;;)
            {
                cv.wait (lock, [this] { return hasJob; });
                if (quit)
                {
                    // The quit path must clear this too, or the run call in the destructor would
                    // wait forever.
                    hasJob = false;
                    cv.notify_all();
                    return;
                }
                auto job = std::move (pending);
                // Runs with the mutex held, so a job must not call run on the same object: it
                // would deadlock.
                job();
                hasJob = false;
                cv.notify_all();
            }
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::function<void()> pending;
        bool hasJob = false, quit = false;
        // Declared last because members are constructed in order: the loop starts at once and uses
        // the mutex, the condition variable and the flags above.
        std::thread thread;
    };

    // One block of the engine's part of the audio path: the current source renders
    // into playlistBuffer, then the crossfade step. Returns channel 0.
    std::vector<float> block (AudioEngine& engine, int n)
    {
        const AudioEngine::AudioBlock slots (engine);
        auto* current = slots.current();
        // With no current source nothing else may write to the buffer, and the result must then be
        // silence rather than the previous block.
        engine.playlistBuffer.clear();
        if (current != nullptr)
            current->process (engine.playlistBuffer, n);
        engine.processCrossfade (current, n);
        const auto* p = engine.playlistBuffer.getReadPointer (0);
        return { p, p + n };
    }

    // Collects total samples in blocks of at most blockSize; the last one may be shorter. 412
    // samples in blocks of 64 take six full blocks and one of 28.
    std::vector<float> render (AudioEngine& engine, int total, int blockSize)
    {
        std::vector<float> out;
        while ((int) out.size() < total)
        {
            const auto b = block (engine, std::min (blockSize, total - (int) out.size()));
            out.insert (out.end(), b.begin(), b.end());
        }
        return out;
    }
} // namespace

// With no source to fade from, the first sample is already at full level and nothing is left in
// the incoming slot.
TEST (AudioEngine, InstallingWhileEmptyStartsAtOnce)
{
    Ledger ledger;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 512);
    engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
    const auto out = block (engine, 512);
    for (float v : out)
        ASSERT_EQ (v, 1.0f);
    EXPECT_EQ (engine.getIncomingSource(), nullptr);
}

// One rate with the fade length expected for 5 ms, rounded down: 44100 Hz gives 220.5, so 220.
struct CrossfadeCase
{
    double rate;
    int fadeLength;
    int blockSize;
};

class EngineCrossfade : public ::testing::TestWithParam<CrossfadeCase>
{
};

TEST_P (EngineCrossfade, RunsOverFiveMillisecondsWithoutSteps)
{
    const auto c = GetParam();
    Ledger ledger;
    {
        AudioEngine engine;
        engine.prepareSlotsAndBuffers (c.rate, c.blockSize);
        ASSERT_EQ (engine.fadeLength, c.fadeLength);

        auto a = std::make_shared<ProbeSource> (ledger, 1.0f);
        auto b = std::make_shared<ProbeSource> (ledger, 1.0f);
        // The probe's own fade must end together with the engine's, as the weights below assume.
        a->fadeLength = b->fadeLength = c.fadeLength;
        engine.setPlaybackSource (a);
        auto out = render (engine, c.blockSize, c.blockSize);
        engine.setPlaybackSource (b);
        EXPECT_EQ (a->swapsBegun.load(), 1);
        EXPECT_EQ (b->swapsBegun.load(), 0); // only the outgoing source fades itself

        // Index of the first sample of the crossfade, because everything before it was rendered
        // with only the first source installed.
        const int rendered = (int) out.size();
        const auto more = render (engine, c.fadeLength + 3 * c.blockSize, c.blockSize);
        out.insert (out.end(), more.begin(), more.end());

        // The swap completes in the block in which the counter reaches 0.
        EXPECT_EQ (engine.getCurrentSource(), b);
        EXPECT_EQ (engine.getIncomingSource(), nullptr);

        // Outgoing weighted by its own fade and the engine's, incoming by the engine's.
        const float F = (float) c.fadeLength;
        // Both sources render 1, so the sum is wOld squared plus 1 - wOld. Halfway through, at i =
        // 120 of 240, that is 0.25 + 0.5 = 0.75, the lowest point of the dip.
        for (int i = 0; i < c.fadeLength; ++i)
        {
            const float wOld = (F - (float) i) / F;
            ASSERT_NEAR (out[(size_t) (rendered + i)], wOld * wOld + (1.0f - wOld), 1e-5f) << i;
        }
        EXPECT_FLOAT_EQ (out[(size_t) (rendered + c.fadeLength)], 1.0f);
        EXPECT_LE (largestStep (out), 2.0f / F + 1e-5f);

        // The worker destroys the outgoing source once the last other holder lets go.
        a.reset();
        b.reset();
        ASSERT_TRUE (engine.waitForReleases (5000));
        // Only the outgoing source is gone; the other is still current and ends with the engine,
        // which brings the count to 2 after the scope.
        EXPECT_EQ (ledger.released, 1);
        EXPECT_EQ (ledger.destroyed, 1);
        EXPECT_EQ (ledger.destroyThreads.count (std::this_thread::get_id()), 0u);
    }
    EXPECT_EQ (ledger.destroyed, 2);
}

// The block sizes cover a fade spread over several blocks, one sample per block, a fade that
// exactly fills a block, and fades that end inside one.
INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, EngineCrossfade,
                          ::testing::Values (CrossfadeCase { 44100.0, 220, 64 }, CrossfadeCase { 44100.0, 220, 512 },
                                             CrossfadeCase { 48000.0, 240, 1 }, CrossfadeCase { 48000.0, 240, 240 },
                                             CrossfadeCase { 96000.0, 480, 4096 }));

TEST (AudioEngine, SwapsOfAFullScaleSineAreClickFree)
{
    const double rate = 48000.0, freq = 1000.0;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (rate, 128);
    auto makeSource = [&] (double phaseSeconds) {
        auto s = std::make_shared<InMemoryPlaybackSource> (makeSine (2, 96000, freq, rate), rate);
        s->prepare (rate, 128);
        s->seek (phaseSeconds);
        s->prepare (rate, 128); // cancels the seek's fade-in: the source starts at full level
        return s;
    };
    engine.setPlaybackSource (makeSource (0.0));
    auto out = render (engine, 4096, 128);
    // At 1000 Hz a quarter period is 12 samples. A hard cut between these two sines could jump by
    // as much as 1.41.
    engine.setPlaybackSource (makeSource (0.00025)); // a quarter period apart
    const auto more = render (engine, 4096, 128);
    out.insert (out.end(), more.begin(), more.end());

    // Steepest step of the sine itself, about 0.131 per sample. With 2/240 for the fade and the
    // tolerance, the limit is about 0.139.
    const float natural = (float) (2.0 * juce::MathConstants<double>::pi * freq / rate);
    EXPECT_LE (largestStep (out), natural + 2.0f / (float) engine.fadeLength + 1e-4f);
    engine.setPlaybackSource (nullptr);
}

TEST (AudioEngine, PreparationDuringACrossfadeRestartsIt)
{
    Ledger ledger;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 100);
    // The outgoing source renders 0, so the output is the incoming source's weight alone.
    auto a = std::make_shared<ProbeSource> (ledger, 0.0f);
    auto b = std::make_shared<ProbeSource> (ledger, 1.0f);
    engine.setPlaybackSource (a);
    engine.setPlaybackSource (b);
    // Leaves the crossfade unfinished, with 100 of its 240 samples done.
    block (engine, 100);
    engine.prepareSlotsAndBuffers (48000.0, 100);
    // The counter is 0 although a source is still incoming; the samples below show that the next
    // block starts the fade again at full length.
    EXPECT_EQ (engine.fadeRemaining.load(), 0);
    const auto out = render (engine, 300, 100);
    EXPECT_NEAR (out[0], 0.0f, 1e-6f); // full-length crossfade from the start
    EXPECT_NEAR (out[120], 0.5f, 1e-6f);
    EXPECT_EQ (engine.getCurrentSource(), b);
}

TEST (AudioEngine, IncomingRendersWhileTheCurrentSourceIsSilent)
{
    // A stopped transport: the current source does not render; the incoming one
    // still renders its first fadeLength samples through the crossfade.
    Ledger ledger;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 512);
    auto a = std::make_shared<ProbeSource> (ledger, 1.0f);
    auto b = std::make_shared<ProbeSource> (ledger, 1.0f);
    engine.setPlaybackSource (a);
    engine.setPlaybackSource (b);
    engine.playlistBuffer.clear();
    {
        const AudioEngine::AudioBlock slots (engine);
        engine.processCrossfade (slots.current(), 512);
    }
    // The incoming source renders the whole block, not just the 240 samples of the fade.
    EXPECT_EQ (b->processed.load(), 512);
    EXPECT_NEAR (engine.playlistBuffer.getSample (0, 120), 0.5f, 1e-6f);
    EXPECT_EQ (engine.getCurrentSource(), b);
}

TEST (AudioEngine, ClearingDuringACrossfadeDropsBothAndReleasesThemOffTheCallingThreads)
{
    Ledger ledger;
    AudioThread audio;
    {
        AudioEngine engine;
        engine.prepareSlotsAndBuffers (48000.0, 64);
        engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
        engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
        // 64 samples are fewer than the 240 of the fade, so both slots are still occupied when the
        // engine is cleared.
        audio.run ([&] { block (engine, 64); });
        engine.setPlaybackSource (nullptr);
        EXPECT_EQ (engine.getCurrentSource(), nullptr);
        EXPECT_EQ (engine.getIncomingSource(), nullptr);
        audio.run ([&] { EXPECT_TRUE (block (engine, 64) == std::vector<float> (64, 0.0f)); });
        ASSERT_TRUE (engine.waitForReleases (5000));
        EXPECT_EQ (ledger.released, 2);
        EXPECT_EQ (ledger.destroyed, 2);

        // seekSeconds without a current source does nothing.
        engine.seekSeconds (3.0);
    }
    std::lock_guard<std::mutex> lock (ledger.mutex);
    for (auto id : ledger.destroyThreads)
    {
        EXPECT_NE (id, std::this_thread::get_id());
        EXPECT_NE (id, audio.id());
    }
    // Equal multisets mean that each thread released as many sources as it destroyed.
    EXPECT_EQ (ledger.releaseThreads, ledger.destroyThreads);
}

TEST (AudioEngine, RetiredSourcesAreReleasedOffTheAudioAndMessageThreads)
{
    // Crossfades complete one after another while the message thread only installs:
    // none of the retired sources is destroyed on the audio or the message thread.
    Ledger ledger;
    AudioThread audio;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 512);
    engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
    for (int k = 0; k < 5; ++k)
    {
        engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
        // A block of 512 outlasts the 240-sample fade, so each round retires exactly one source.
        audio.run ([&] { block (engine, 512); }); // completes the swap
    }
    ql3::test::pumpMessagesFor (50);
    ASSERT_TRUE (engine.waitForReleases (5000));
    // Six sources were installed; the last is still current and so not counted.
    EXPECT_EQ (ledger.released, 5);
    EXPECT_EQ (ledger.destroyed, 5);
    std::lock_guard<std::mutex> lock (ledger.mutex);
    EXPECT_EQ (ledger.destroyThreads.count (audio.id()), 0u);
    EXPECT_EQ (ledger.destroyThreads.count (std::this_thread::get_id()), 0u);
}

TEST (AudioEngine, ReplacingTheIncomingSourceRestartsTheCrossfadeAndReleasesIt)
{
    Ledger ledger;
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 100);
    auto a = std::make_shared<ProbeSource> (ledger, 1.0f);
    engine.setPlaybackSource (a);
    engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
    // Takes the fade down to 140, so the 240 expected below can only come from a restart.
    block (engine, 100);
    auto c = std::make_shared<ProbeSource> (ledger, 1.0f);
    engine.setPlaybackSource (c);
    EXPECT_EQ (engine.fadeRemaining.load(), 240);
    EXPECT_EQ (engine.getCurrentSource(), a);
    ASSERT_TRUE (engine.waitForReleases (5000));
    // Counts the replaced source alone, since the first one is still current and the newest is
    // incoming.
    EXPECT_EQ (ledger.released, 1);
    render (engine, 300, 100);
    EXPECT_EQ (engine.getCurrentSource(), c);
    engine.setPlaybackSource (nullptr);
}

TEST (AudioEngine, ConcurrentInstallsAndClearsAlwaysWin)
{
    // The message thread installs and clears while the audio thread runs blocks;
    // whatever it did last stands, and every source is released once, off both threads.
    Ledger ledger;
    // Written by the audio thread and read only after join, which orders the two accesses.
    std::thread::id audioId;
    {
        AudioEngine engine;
        engine.prepareSlotsAndBuffers (48000.0, 32);
        std::atomic<bool> stop { false };
        std::thread audio ([&] {
            audioId = std::this_thread::get_id();
            while (! stop.load())
                block (engine, 32);
        });

        // The fixed seed repeats the same sequence of installs, clears and pauses; how the threads
        // interleave still varies.
        juce::Random random (7);
        std::shared_ptr<ProbeSource> last;
        for (int round = 0; round < 400; ++round)
        {
            if (random.nextInt (4) == 0)
            {
                engine.setPlaybackSource (nullptr);
                last.reset();
            }
            else
            {
                // Keeps the newest source for the comparison at the end and drops the test's hold
                // on the one before.
                last = std::make_shared<ProbeSource> (ledger, 1.0f);
                engine.setPlaybackSource (last);
            }
            // Pauses in about half the rounds, so that installs meet both running and finished
            // crossfades; a fade takes eight blocks of 32.
            if (random.nextBool())
                std::this_thread::sleep_for (std::chrono::microseconds (random.nextInt (300)));
            if (round % 50 == 0)
                ql3::test::pumpMessagesFor (1);
        }
        // Let any crossfade finish.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        stop.store (true);
        audio.join();

        if (last == nullptr)
        {
            EXPECT_EQ (engine.getCurrentSource(), nullptr);
            EXPECT_EQ (engine.getIncomingSource(), nullptr);
        }
        else
        {
            EXPECT_EQ (engine.getCurrentSource(), last);
        }
        // Must come before the wait, because a source still held here could not be destroyed by
        // the worker.
        last.reset();
        engine.setPlaybackSource (nullptr);
        ql3::test::pumpMessagesFor (10);
        ASSERT_TRUE (engine.waitForReleases (10000));
    }
    std::lock_guard<std::mutex> lock (ledger.mutex);
    EXPECT_EQ (ledger.released, ledger.destroyed);
    EXPECT_EQ (ledger.destroyThreads.count (audioId), 0u);
    EXPECT_EQ (ledger.destroyThreads.count (std::this_thread::get_id()), 0u);
}

// No block runs, so one source is current and the other still incoming when the engine goes away.
// The counts are read straight after the scope without waitForReleases, so the destructor itself
// has to finish the releases before it returns.
TEST (AudioEngine, DestructionReleasesWhatIsLeftOnTheWorker)
{
    Ledger ledger;
    {
        AudioEngine engine;
        engine.prepareSlotsAndBuffers (48000.0, 64);
        engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
        engine.setPlaybackSource (std::make_shared<ProbeSource> (ledger, 1.0f));
    }
    EXPECT_EQ (ledger.released, 2);
    EXPECT_EQ (ledger.destroyed, 2);
    EXPECT_EQ (ledger.destroyThreads.count (std::this_thread::get_id()), 0u);
}
