// Counts heap allocations made on the audio thread by processBlock once the processor is prepared:
// playing from memory and from disk, with a crossfade, an end of item and automation.
#include "../processor/ProcessorFixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define QL3_SANITIZED 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define QL3_SANITIZED 1
#endif

#ifndef QL3_SANITIZED
namespace
{
thread_local bool counting = false;
std::atomic<int> allocations { 0 };

void* allocate (std::size_t size)
{
    if (counting)
        allocations.fetch_add (1);
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
#endif

using ql3::test::ProcessorTest;
namespace id = ql3::id;

TEST_F (ProcessorTest, ProcessBlockAllocatesNothingOncePrepared)
{
#ifdef QL3_SANITIZED
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#else
    prepare (48000.0, 512);
    const auto memory = makeFile ("a.m4a", 0.6, 300.0);
    const auto disk = makeFile ("b.wav", 0.6, 600.0, 44100.0);
    loadPlaylist ({ memory, disk }, 0);
    set (id::SOURCE_SELECT, 1.0f);
    set (id::LPF_ENABLED, 1.0f);
    set (id::METERING_MODE, 2.0f);
    set (id::TRANSPORT_PLAYING, 1.0f);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int counted = 0;
    const auto block = [&] {
        buffer.clear();
        counting = true;
        const int before = allocations.load();
        p->processBlock (buffer, midi);
        counted += allocations.load() - before;
        counting = false;
    };

    // Through the end of the first item (handed to the message thread), the load and crossfade
    // of the second, and on to its end.
    bool reachedSecond = false;
    for (int k = 0; k < 400 && p->transportManager->isPlaying() ; ++k)
    {
        block();
        if (k % 4 == 0)
            ql3::test::pumpMessagesFor (1);
        reachedSecond = reachedSecond || p->playlistManager->getCurrentIndex() == 1;
    }
    EXPECT_TRUE (reachedSecond);
    EXPECT_EQ (counted, 0);
#endif
}
