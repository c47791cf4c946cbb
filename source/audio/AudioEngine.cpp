#include "AudioEngine.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Quillotron
{

// One thread per engine that owns its sources and runs release() and the
// destruction of every source that left the engine. Sources leave from other
// threads through push(), and from the audio thread through a fixed ring of raw
// pointers that this thread polls, so that retiring a source neither allocates,
// locks nor posts a message on the audio thread. Before releasing a source the
// worker waits until no audio block that may have read it from a slot is still
// running, and then (bounded) until it holds the last reference, so that a copy
// held for a moment by another thread never makes that thread the one that
// destroys the source.
class AudioEngine::ReleaseWorker
{
public:
    static constexpr std::uint32_t ringCapacity = 64;

    ReleaseWorker() : thread ([this] { run(); }) {}

    ~ReleaseWorker()
    {
        if (thread.joinable())
            thread.join();
    }

    // Audio thread: a block begins or ends (the epoch is odd inside).
    void enterBlock() noexcept { audioEpoch.fetch_add (1); }
    void leaveBlock() noexcept { audioEpoch.fetch_add (1); }

    // Any thread but the audio thread.
    void own (SourcePtr source)
    {
        const std::lock_guard<std::mutex> lock (ownersLock);
        owners.push_back (std::move (source));
    }

    // Under ownersLock, a shared copy of what slot holds now: owned until the worker takes it.
    SourcePtr share (const std::atomic<IPlaybackSource*>& slot) const
    {
        const std::lock_guard<std::mutex> lock (ownersLock);
        const auto* raw = slot.load();
        if (raw == nullptr)
            return nullptr;
        for (const auto& o : owners)
            if (o.get() == raw)
                return o;
        return nullptr;
    }

    // Audio thread.
    bool hasRoom() const noexcept
    {
        return ringWrite.load (std::memory_order_relaxed) - ringRead.load (std::memory_order_acquire) < ringCapacity;
    }

    // Audio thread; the caller made sure there is room.
    void retire (IPlaybackSource* source) noexcept
    {
        const auto write = ringWrite.load (std::memory_order_relaxed);
        ring[write % ringCapacity] = source;
        ringWrite.store (write + 1, std::memory_order_release);
    }

    // Any other thread: raw left a slot.
    void push (IPlaybackSource* raw)
    {
        if (raw == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lock (mutex);
            queue.push_back (raw);
            ++queued;
        }
        wake.notify_all();
    }

    // Any other thread: a source that never reached a slot.
    void pushUnowned (SourcePtr source)
    {
        if (source == nullptr)
            return;
        auto* raw = source.get();
        own (std::move (source));
        push (raw);
    }

    void notify() { wake.notify_all(); }

    bool waitUntilIdle (int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        std::unique_lock<std::mutex> lock (mutex);
        while (! (done == queued && ringEmpty()))
        {
            wake.notify_all();
            if (idleCondition.wait_until (lock, juce::jmin (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (5)))
                    == std::cv_status::timeout
                && std::chrono::steady_clock::now() >= deadline)
                return done == queued && ringEmpty();
        }
        return true;
    }

    std::uint64_t getNumDone() const noexcept { return doneCount.load(); }

    // Finishes everything queued and ends the thread. Release work is bounded (a
    // streaming source stops its thread within 1 s), so this normally returns at
    // once; false when the worker is still busy after the timeout (a hung disk): it
    // is then detached, and its object must be left alive.
    bool shutDown (int timeoutMs)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            exitWhenIdle = true;
        }
        wake.notify_all();

        std::unique_lock<std::mutex> lock (mutex);
        const bool ended = finishedCondition.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return finished; });
        lock.unlock();
        if (ended)
            thread.join();
        else
            thread.detach();
        return ended;
    }

private:
    bool ringEmpty() const noexcept
    {
        return ringRead.load (std::memory_order_relaxed) == ringWrite.load (std::memory_order_acquire);
    }

    // Worker thread, under the mutex: moves what the audio thread retired into the queue.
    void takeFromRing()
    {
        auto read = ringRead.load (std::memory_order_relaxed);
        const auto write = ringWrite.load (std::memory_order_acquire);
        for (; read != write; ++read)
        {
            queue.push_back (ring[read % ringCapacity]);
            ++queued;
        }
        ringRead.store (read, std::memory_order_release);
    }

    SourcePtr disown (IPlaybackSource* raw)
    {
        const std::lock_guard<std::mutex> lock (ownersLock);
        for (auto it = owners.begin(); it != owners.end(); ++it)
            if (it->get() == raw)
            {
                auto source = std::move (*it);
                owners.erase (it);
                return source;
            }
        return nullptr;
    }

    // A block running now may have read the source before it left its slot; a block
    // beginning later cannot.
    void waitForBlocksThatMayHoldIt() const
    {
        const auto epoch = audioEpoch.load();
        while ((epoch & 1) != 0 && audioEpoch.load() == epoch)
            std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    void run()
    {
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            takeFromRing();
            if (queue.empty())
            {
                if (exitWhenIdle)
                    break;
                // Polls the ring; push() and notify() wake it at once.
                wake.wait_for (lock, std::chrono::milliseconds (10));
                continue;
            }

            auto* raw = queue.front();
            queue.pop_front();
            lock.unlock();

            waitForBlocksThatMayHoldIt();
            if (auto source = disown (raw))
            {
                source->release();
                // Whoever still holds a copy (a reader on the message thread) drops it
                // within moments; wait for that, bounded.
                for (int i = 0; i < 2000 && source.use_count() > 1; ++i)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                source.reset();
            }

            lock.lock();
            ++done;
            doneCount.store (done);
            idleCondition.notify_all();
        }
        finished = true;
        finishedCondition.notify_all();
    }

    std::array<IPlaybackSource*, ringCapacity> ring {};
    std::atomic<std::uint32_t> ringWrite { 0 };
    std::atomic<std::uint32_t> ringRead { 0 };
    std::atomic<std::uint64_t> audioEpoch { 0 };

    mutable std::mutex ownersLock;
    std::vector<SourcePtr> owners;

    std::mutex mutex;
    std::condition_variable wake, idleCondition, finishedCondition;
    std::deque<IPlaybackSource*> queue;
    std::uint64_t queued = 0, done = 0;
    std::atomic<std::uint64_t> doneCount { 0 };
    bool exitWhenIdle = false;
    bool finished = false;
    std::thread thread;
};

AudioEngine::AudioEngine()
    : releaseWorker (std::make_unique<ReleaseWorker>())
{
}

AudioEngine::~AudioEngine()
{
    cancelPendingUpdate();
    exchangeSlot (incomingSlot, nullptr);
    exchangeSlot (currentSlot, nullptr);

    // A worker still busy after the bounded wait keeps its own state alive.
    if (! releaseWorker->shutDown (5000))
        juce::ignoreUnused (releaseWorker.release());
}

AudioEngine::AudioBlock::AudioBlock (AudioEngine& e) noexcept : engine (e)
{
    if (engine.audioBlockDepth++ == 0)
        engine.releaseWorker->enterBlock();
}

AudioEngine::AudioBlock::~AudioBlock()
{
    if (--engine.audioBlockDepth == 0)
        engine.releaseWorker->leaveBlock();
}

AudioEngine::SourcePtr AudioEngine::shareSlot (const std::atomic<IPlaybackSource*>& slot) const
{
    return releaseWorker->share (slot);
}

void AudioEngine::exchangeSlot (std::atomic<IPlaybackSource*>& slot, SourcePtr source)
{
    auto* raw = source.get();
    if (source != nullptr)
        releaseWorker->own (std::move (source));
    releaseWorker->push (slot.exchange (raw));
}

void AudioEngine::setPlaybackSource (SourcePtr source)
{
    if (source == nullptr)
    {
        // Incoming first: a swap completing on the audio thread meanwhile then
        // either sees its incoming source gone, or finds the current slot cleared
        // and retires what it took.
        exchangeSlot (incomingSlot, nullptr);
        exchangeSlot (currentSlot, nullptr);
        fadeRemaining.store (0);
        return;
    }

    source->prepare (sampleRate, blockSize);

    if (auto current = getCurrentSource())
    {
        // The incoming source is faded in by the engine alone; only the outgoing
        // source fades itself out.
        exchangeSlot (incomingSlot, std::move (source));
        current->beginSwap();
        fadeRemaining.store (fadeLength);
    }
    else
    {
        exchangeSlot (currentSlot, std::move (source));
        fadeRemaining.store (0);
    }
}

void AudioEngine::seekSeconds (double seconds)
{
    if (auto current = getCurrentSource())
        current->seek (seconds);
}

void AudioEngine::releaseSource (SourcePtr source)
{
    releaseWorker->pushUnowned (std::move (source));
}

void AudioEngine::prepareSlotsAndBuffers (double newSampleRate, int newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = juce::jmax (0, newBlockSize);

    for (auto* buffer : { &meterHostBuffer, &meterPlaylistBuffer, &hostBuffer, &playlistBuffer, &incomingBuffer, &lpfWetBuffer })
    {
        if (buffer->getNumChannels() != 2 || buffer->getNumSamples() != blockSize)
            buffer->setSize (2, blockSize, false, false, false);
        buffer->clear();
    }

    fadeLength = (int) juce::jmax (0.005 * sampleRate, 1.0);
    fadeRemaining.store (0);

    if (auto current = getCurrentSource())
        current->prepare (sampleRate, blockSize);
    if (auto incoming = getIncomingSource())
        incoming->prepare (sampleRate, blockSize);
}

void AudioEngine::processCrossfade (IPlaybackSource* outgoing, int numSamples, bool audible) noexcept
{
    auto* incoming = incomingSlot.load();
    if (incoming == nullptr)
        return;

    // The current slot was emptied after this block took its copy: the install
    // that follows such a clear is picked up in the next block.
    if (outgoing == nullptr)
        return;

    // Unheard (the transport stands still): the swap completes at once and the incoming source
    // keeps its position, so that Play starts it at its first sample.
    const int n = audible ? juce::jlimit (0, incomingBuffer.getNumSamples(), numSamples) : 0;
    if (audible)
    {
        incomingBuffer.clear();
        incoming->process (incomingBuffer, n);
    }

    int left = audible ? fadeRemaining.load() : 0;
    if (audible && left <= 0)
        left = fadeLength;

    if (n > 0)
    {
        const auto d = (float) juce::jmax (fadeLength, 1);
        const int channels = juce::jmin (2, playlistBuffer.getNumChannels(), incomingBuffer.getNumChannels());
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* dst = playlistBuffer.getWritePointer (ch);
            const auto* in = incomingBuffer.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                const float wOld = (float) juce::jmax (left - i, 0) / d;
                const float wNew = 1.0f - wOld;
                dst[i] = dst[i] * wOld + in[i] * wNew;
            }
        }
    }

    const int remaining = juce::jmax (left - n, 0);
    if (remaining > 0)
    {
        fadeRemaining.store (remaining);
        return;
    }

    // No room to retire the outgoing source (the worker has not run for dozens of
    // swaps): hold the swap at its last sample and complete it later.
    if (! releaseWorker->hasRoom())
    {
        fadeRemaining.store (1);
        return;
    }

    // Swap completion. Take the incoming slot first: when the message thread has
    // replaced or cleared it meanwhile, its newer request stands.
    auto* expectedIncoming = incoming;
    if (! incomingSlot.compare_exchange_strong (expectedIncoming, nullptr))
    {
        fadeRemaining.store (0);
        return;
    }

    outgoing->endSwap();

    auto* expectedCurrent = outgoing;
    if (currentSlot.compare_exchange_strong (expectedCurrent, incoming))
    {
        fadeRemaining.store (0);
        releaseWorker->retire (outgoing);
    }
    else
    {
        // The engine was cleared after the incoming slot was taken: the clear wins
        // and the source this block took out goes to the release path.
        fadeRemaining.store (0);
        releaseWorker->retire (incoming);
    }
}

void AudioEngine::handleAsyncUpdate()
{
    releaseWorker->notify();
}

AudioEngine::SourcePtr AudioEngine::getCurrentSource() const
{
    return shareSlot (currentSlot);
}

AudioEngine::SourcePtr AudioEngine::getIncomingSource() const
{
    return shareSlot (incomingSlot);
}

bool AudioEngine::waitForReleases (int timeoutMs)
{
    return releaseWorker->waitUntilIdle (timeoutMs);
}

std::uint64_t AudioEngine::getNumReleased() const noexcept
{
    return releaseWorker->getNumDone();
}

} // namespace Quillotron
