// The host's threads against the message thread: state calls, automation and destruction on a
// host thread while the timer ticks, blocks run and loads are under way.
#include "ProcessorFixture.h"

#include <thread>

using ql3::test::ProcessorTest;
using ql3::test::playlistChunkXml;
using ql3::test::wrapChunk;
namespace id = ql3::id;

TEST_F (ProcessorTest, StateAndDestructionFromAHostThreadWhileTimerBlocksAndLoadsRun)
{
    prepare (48000.0, 256);
    const auto a = makeFile ("a.m4a", 3.0, 300.0);
    const auto b = makeFile ("b.wav", 1.0, 600.0);
    const auto chunkA = wrapChunk (playlistChunkXml ({ a, b }, 0));
    const auto chunkB = wrapChunk (playlistChunkXml ({ a, b }, 1));
    set (id::SOURCE_SELECT, 1.0f);

    std::atomic<bool> audioRuns { true }, done { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        while (audioRuns)
        {
            buffer.clear();
            p->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    auto* processor = p.get();
    std::thread host ([&] {
        for (int i = 0; i < 12; ++i)
        {
            const auto& chunk = i % 2 == 0 ? chunkA : chunkB;
            processor->setStateInformation (chunk.getData(), (int) chunk.getSize());
            juce::MemoryBlock saved;
            processor->getStateInformation (saved);
            set (id::TRANSPORT_PLAYING, (float) (i % 2));
            set (id::TRANSPORT_SEEK_NORM, 0.1f * (float) (i % 10));
            std::this_thread::sleep_for (std::chrono::milliseconds (20 + 15 * (i % 3)));
        }
        processor->setStateInformation (chunkA.getData(), (int) chunkA.getSize());
        std::this_thread::sleep_for (std::chrono::milliseconds (60)); // the timer's reload starts a load
        audioRuns = false;
        audio.join();
        p.reset(); // the host releases the plug-in on its own thread
        done = true;
    });

    EXPECT_TRUE (ql3::test::pumpMessagesUntil ([&] { return done.load(); }, 30000));
    host.join();
    if (audio.joinable())
        audio.join();
    ql3::test::pumpMessagesFor (50); // results of loads still on their way find no processor
}
