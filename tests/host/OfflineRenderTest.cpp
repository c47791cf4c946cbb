// Offline renders (export, bounce, freeze) through the built plug-in: the host calls process() as
// fast as it can in the offline mode, while the plug-in's message thread delivers what it posts
// whenever it gets to it. The items hold a slow quadrature pair, so the file position of every
// output sample can be read back from it.
#include <gtest/gtest.h>

#include "PluginHost.h"
#include "TestAudioFiles.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace ql3::test;

namespace
{
constexpr double period = 40.0; // seconds: longer than any item, so the angle gives the position
constexpr float amplitude = 0.5f;
constexpr double hostRate = 48000.0;

// Left sin, right cos of one slow turn per period.
juce::AudioBuffer<float> quadrature (double seconds, double rate)
{
    const int n = (int) (seconds * rate);
    juce::AudioBuffer<float> b (2, n);
    for (int i = 0; i < n; ++i)
    {
        const double phase = 2.0 * juce::MathConstants<double>::pi * (double) i / rate / period;
        b.setSample (0, i, amplitude * (float) std::sin (phase));
        b.setSample (1, i, amplitude * (float) std::cos (phase));
    }
    return b;
}

// The file position (seconds) an output sample shows, or -1 where it is (nearly) silent.
double positionOf (const juce::AudioBuffer<float>& out, int i)
{
    const double l = out.getSample (0, i), r = out.getSample (1, i);
    if (std::hypot (l, r) < 0.9 * amplitude)
        return -1.0;
    auto turn = std::atan2 (l, r) / (2.0 * juce::MathConstants<double>::pi);
    if (turn < 0.0)
        turn += 1.0;
    return turn * period;
}

// Every sample from 10 ms on plays the item at startSeconds plus its own time: no silence, no jump.
void expectPlaysOnFrom (const juce::AudioBuffer<float>& out, double startSeconds, const std::string& what)
{
    for (int i = (int) (0.01 * hostRate); i < out.getNumSamples(); ++i)
    {
        const double expected = startSeconds + (double) i / hostRate;
        const double shown = positionOf (out, i);
        if (std::abs (shown - expected) > 1.0e-4)
        {
            ADD_FAILURE() << what << ": output sample " << i << " (" << (double) i / hostRate << " s into the render) plays "
                          << (shown < 0.0 ? "silence" : "the item at " + std::to_string (shown) + " s") << ", expected "
                          << expected << " s";
            return;
        }
    }
}

class OfflineRender : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { stayOffOtherTestsDisplays(); }
    void SetUp() override { ASSERT_TRUE (host.lastError().isEmpty()) << host.lastError(); }

    juce::File item (const juce::String& name, double seconds = 20.0)
    {
        const auto f = files.file (name);
        if (! f.existsAsFile())
            EXPECT_TRUE (writeAudioFile (f, quadrature (seconds, 44100.0), 44100.0)) << name;
        return f;
    }

    // An instance with the project restored and the playlist heard, as a host that has just
    // opened the project has it; nothing processed yet.
    std::unique_ptr<juce::AudioPluginInstance> opened (const juce::File& f, int block)
    {
        auto instance = host.createPreparedInstance (hostRate, block);
        EXPECT_NE (instance, nullptr) << host.lastError();
        if (instance == nullptr)
            return instance;
        restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ f }, 0)));
        setParameter (*instance, sourceSelect, 1.0f);
        setParameter (*instance, lpfEnabled, 0.0f);
        return instance;
    }

    // Blocks back to back in the offline mode; a host play head, when given, moves with them.
    static juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, double seconds, int block,
                                            TestPlayHead* head = nullptr)
    {
        instance.setNonRealtime (true);
        const int total = (int) (seconds * hostRate);
        juce::AudioBuffer<float> out (2, total);
        juce::AudioBuffer<float> b (2, block);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < total; pos += block)
        {
            b.clear();
            instance.processBlock (b, midi);
            const int n = juce::jmin (block, total - pos);
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, pos, b, c, 0, n);
            if (head != nullptr)
                head->seconds = head->seconds.load() + block / hostRate;
        }
        instance.setNonRealtime (false);
        return out;
    }

    PluginHost host;
    TempFolder files;
};
} // namespace

// Opened and exported at once: the render starts with the item and plays it on, with the plug-in's
// own transport and synced to the host, streamed (WAV, FLAC) and at two block sizes.
TEST_F (OfflineRender, RightAfterTheProjectOpensPlaysTheItemFromItsStart)
{
    for (const char* name : { "item.wav", "item.flac" })
        for (const int block : { 512, 4096 })
        {
            const auto what = std::string (name) + " at " + std::to_string (block) + " frames";
            {
                auto instance = opened (item (name), block);
                ASSERT_NE (instance, nullptr);
                setParameter (*instance, transportPlaying, 1.0f);
                expectPlaysOnFrom (render (*instance, 12.0, block), 0.0, what + ", own transport");
            }
            {
                auto instance = opened (item (name), block);
                ASSERT_NE (instance, nullptr);
                TestPlayHead head;
                head.sampleRate = hostRate;
                head.playing = true;
                instance->setPlayHead (&head);
                setParameter (*instance, hostSyncEnabled, 1.0f);
                expectPlaysOnFrom (render (*instance, 12.0, block, &head), 0.0, what + ", synced to the host");
                instance->setPlayHead (nullptr);
            }
        }
}

// Listened to elsewhere, stopped, back to the start, exported: nothing of the start is lost.
TEST_F (OfflineRender, AnExportFromTheStartAfterListeningElsewhereLosesNothing)
{
    for (const char* name : { "item.wav", "item.flac" })
    {
        const int block = 512;
        auto instance = opened (item (name), block);
        ASSERT_NE (instance, nullptr);
        setParameter (*instance, transportSeekNorm, 0.6f);
        setParameter (*instance, transportPlaying, 1.0f);
        processUntil (*instance, block, [] (const auto&) { return false; }, 500); // listening, in real time
        setParameter (*instance, transportPlaying, 0.0f);
        setParameter (*instance, transportSeekNorm, 0.0f);
        processUntil (*instance, block, [] (const auto&) { return false; }, 200); // the host's message thread runs

        setParameter (*instance, transportPlaying, 1.0f);
        expectPlaysOnFrom (render (*instance, 6.0, block), 0.0, name);
    }
}

// The same project rendered twice gives the same samples, the second time with every core busy.
TEST_F (OfflineRender, TwoRendersOfTheSameProjectAreIdentical)
{
    const auto once = [this] {
        auto instance = opened (item ("item.flac"), 512);
        EXPECT_NE (instance, nullptr);
        if (instance == nullptr)
            return juce::AudioBuffer<float>();
        setParameter (*instance, transportPlaying, 1.0f);
        return render (*instance, 10.0, 512);
    };
    const auto first = once();

    std::atomic<bool> busy { true };
    std::vector<std::thread> load;
    for (unsigned i = 0; i < juce::jmax (2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back ([&busy] {
            volatile double x = 1.0;
            while (busy.load (std::memory_order_relaxed))
                x = x * 1.0000001 + 1.0e-9;
        });
    const auto second = once();
    busy = false;
    for (auto& t : load)
        t.join();

    ASSERT_EQ (first.getNumSamples(), second.getNumSamples());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < first.getNumSamples(); ++i)
            ASSERT_EQ (first.getSample (c, i), second.getSample (c, i)) << "channel " << c << " sample " << i;
}

// In real time nothing waits; Play right after the project opens never starts the item over.
TEST_F (OfflineRender, InRealTimePlayRightAfterARestoreNeverRestartsTheItem)
{
    const int block = 512;
    auto instance = opened (item ("item.wav"), block);
    ASSERT_NE (instance, nullptr);
    setParameter (*instance, transportPlaying, 1.0f);
    double last = -1.0;
    int heard = 0;
    juce::AudioBuffer<float> b (2, block);
    juce::MidiBuffer midi;
    const auto end = juce::Time::getMillisecondCounter() + 3000;
    while (juce::Time::getMillisecondCounter() < end)
    {
        b.clear();
        instance->processBlock (b, midi);
        for (int i = 0; i < block; ++i)
            if (const auto shown = positionOf (b, i); shown >= 0.0)
            {
                ASSERT_GE (shown, last - 1.0e-4) << "the item went back from " << last << " s to " << shown << " s";
                last = shown;
                ++heard;
            }
        juce::Thread::sleep (5); // about real time
    }
    EXPECT_GT (heard, 0);
}
