/*
 * Runs the per-block work of the sources, the engine and the meters inside an alloccount::Scope
 * and expects a count of zero. Sources, buffers and warm-up come before the scope opens, since
 * building them allocates. The count belongs to the calling thread, so allocations on a background
 * thread do not show up. The last test checks that the counter reacts at all, without which the
 * zeros would prove nothing.
 */
#include "CountingAllocator.h"
#include "EngineTestSupport.h"

#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"
#include "audio/MeteringService.h"
#include "audio/StreamingPlaybackSource.h"

#include <MessagePump.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Quillotron;
using namespace enginetest;

namespace
{
    // 96000 samples at 44100 Hz last about 2.18 s, and the file rate differs from the 48000 Hz the
    // tests prepare for.
    std::shared_ptr<InMemoryPlaybackSource> memorySource (double rate)
    {
        auto s = std::make_shared<InMemoryPlaybackSource> (makeSine (2, 96000, 440.0, 44100.0), 44100.0);
        s->prepare (rate, 512);
        return s;
    }
} // namespace

TEST (AudioPathAllocations, InMemorySourceProcessAllocatesNothing)
{
    auto source = memorySource (48000.0);
    juce::AudioBuffer<float> out (2, 512);
    alloccount::Scope scope;
    for (int k = 0; k < 400; ++k)
    {
        source->setLoop (0.1, 0.3, k % 50 != 0);
        // From k = 74 the target is 3.7 s or more, so seeks past the end of the data are covered
        // too.
        if (k % 37 == 0)
            source->seek (0.05 * k);
        if (k % 41 == 0)
            source->beginSwap();
        // Sizes vary but stay within the prepared 512: k = 0 gives 1, k = 1 gives 98, k = 6 gives
        // 71.
        source->process (out, 1 + (k * 97) % 512);
    }
    EXPECT_EQ (scope.allocations(), 0u);
}

TEST (AudioPathAllocations, StreamingSourceProcessAllocatesNothing)
{
    // Declared before the source and so destroyed after it: the folder outlives what reads from
    // it.
    TempDir dir;
    const auto file = dir.file ("tone.wav");
    ASSERT_TRUE (writeAudioFile (file, makeSine (2, 44100 * 8, 440.0, 44100.0), 44100.0));
    StreamingPlaybackSource source (openReader (file));
    source.prepare (48000.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));

    alloccount::Scope scope;
    for (int k = 0; k < 400; ++k)
    {
        source.setLoop (1.0, 1.0 + 0.01 * (k % 7), true); // moves the loop head
        if (k % 37 == 0)
            source.seek (0.3 * k); // jumps re-base the read-ahead
        if (k % 41 == 0)
            source.beginSwap();
        source.process (out, 512);
    }
    EXPECT_EQ (scope.allocations(), 0u);
}

TEST (AudioPathAllocations, CrossfadeAndSwapCompletionAllocateNothing)
{
    AudioEngine engine;
    engine.prepareSlotsAndBuffers (48000.0, 512);
    auto renderBlock = [&] {
        const AudioEngine::AudioBlock slots (engine);
        auto* current = slots.current();
        engine.playlistBuffer.clear();
        if (current != nullptr)
            current->process (engine.playlistBuffer, 512);
        engine.processCrossfade (current, 512);
    };

    // Warm-up: the first posted message may grow the message queue.
    engine.setPlaybackSource (memorySource (48000.0));
    engine.setPlaybackSource (memorySource (48000.0));
    renderBlock();
    ql3::test::pumpMessagesFor (20);

    for (int swap = 0; swap < 5; ++swap)
    {
        engine.setPlaybackSource (memorySource (48000.0));
        auto incoming = engine.getIncomingSource();
        ASSERT_NE (incoming, nullptr);
        {
            // Closed before the message pump runs, so that only the block is counted.
            alloccount::Scope scope;
            renderBlock(); // crossfade and completion in one block
            EXPECT_EQ (scope.allocations(), 0u);
        }
        // Shows that the swap finished inside the counted block, so the zero covers completion as
        // well.
        EXPECT_EQ (engine.getCurrentSource(), incoming);
        ql3::test::pumpMessagesFor (5);
    }
    engine.setPlaybackSource (nullptr);
}

TEST (AudioPathAllocations, MeteringAllocatesNothing)
{
    MeteringService service;
    service.prepareToPlay (48000.0, 512);
    auto block = makeSine (2, 512, 997.0, 48000.0);
    alloccount::Scope scope;
    for (int k = 0; k < 200; ++k)
        for (auto source : { MeteringService::MeterSource::Host, MeteringService::MeterSource::Playlist, MeteringService::MeterSource::Output })
            service.processBuffer (block, source);
    EXPECT_EQ (scope.allocations(), 0u);
}

TEST (AudioPathAllocations, TheCounterSeesAllocations)
{
    alloccount::Scope scope;
    // Called directly, because the compiler may leave out an unused new expression but not this
    // call.
    void* p = ::operator new (16);
    ::operator delete (p);
    juce::AudioBuffer<float> buffer (2, 64); // JUCE allocates with malloc
    EXPECT_GE (scope.allocations(), 2u);
}
