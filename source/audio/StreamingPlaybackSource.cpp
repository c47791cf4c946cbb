#include "StreamingPlaybackSource.h"

#include "RateConverter.h"
#include "SourceFades.h"
#include "StereoDownmix.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace Quillotron
{

namespace
{
    inline juce::int64 toSamples (double rate, double seconds) noexcept
    {
        // The limit stays inside the 64-bit range (about 9.22e18), because converting a larger
        // double to an integer is undefined. In the normal case 48000 Hz and 1.5 s give 72000.
        const double v = rate * seconds;
        constexpr double limit = 9.0e18;
        return (juce::int64) juce::jlimit (-limit, limit, v);
    }

    using fades::applyGain;
    using fades::fadeOutGainAt;

    // Cubic between x0 (t = 0) and x1 (t = 1) whose slope at x0 is half the distance from xm1 to
    // x1. A straight line stays straight: for 0, 1, 2, 3 both c2 and c3 are 0 and c1 is 1, so t =
    // 0.5 gives 1.5.
    inline float hermite (float xm1, float x0, float x1, float x2, float t) noexcept
    {
        const float c1 = 0.5f * (x1 - xm1);
        const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
        const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
        return ((c3 * t + c2) * t + c1) * t + x0;
    }
} // namespace

// The read-ahead thread and the buffers it fills. Three regions, each published
// to the audio thread through a generation number or a start, and a fill count:
//  - the ring: file samples from a base position on, kept up to readAheadSamples
//    ahead of what the audio thread consumes;
//  - the loop head: the first loopHeadSamples of the loop region, read once when
//    the loop start moves, so a wrap plays on while the ring refills from there;
//  - two seek slots: the first seekAheadSamples at a sought position, read as soon
//    as seek() is called on any thread, so the block that takes the seek over plays
//    from there while the ring refills.
// Only the audio thread asks for a new base or a new loop head, and after asking
// it no longer reads the old contents, so no sample is read while it is written.
// A seek slot is rewritten only while the audio thread does not read it: it names
// the slot it may read from (writableSlot is the other), and both sides check the
// other's word after writing their own (claimSeekSlot, adoptSeekSlot).
class StreamingPlaybackSource::ReadAhead : public juce::Thread
{
public:
    static constexpr int ringSize = 1 << 18;
    static constexpr juce::int64 ringMask = ringSize - 1;
    static constexpr int chunkSize = 8192;
    static constexpr int seekAheadSamples = 2 * chunkSize;
    static_assert (ringSize >= readAheadSamples + 2 * chunkSize, "ring too small for the read-ahead");

    // Fills the ring, the loop head and the seek slots with the file at ringRate (the host's
    // rate), converted here when the file has another. Seeks are asked for through the
    // source's seekRequest atomics (positions in host samples at hostRate).
    ReadAhead (juce::AudioFormatReader& r, double fileRate, double hostRate,
               const std::atomic<juce::uint32>& seekGen, const std::atomic<juce::int64>& seekPos)
        : juce::Thread ("streaming read-ahead"),
          reader (r),
          ringRate (fileRate != hostRate && hostRate > 0.0 ? hostRate : fileRate),
          hostToRing (hostRate > 0.0 ? ringRate / hostRate : 1.0),
          ringConverter (makeConverter (r, fileRate, hostRate)),
          headConverter (makeConverter (r, fileRate, hostRate)),
          seekConverter (makeConverter (r, fileRate, hostRate)),
          seekRequestGen (seekGen),
          seekRequestPos (seekPos),
          length (ringConverter != nullptr ? ringConverter->getOutputLength() : r.lengthInSamples)
    {
        ring.setSize (2, ringSize);
        ring.clear();
        head.setSize (2, loopHeadSamples);
        head.clear();
        for (auto& slot : seekSlots)
        {
            slot.setSize (2, seekAheadSamples);
            slot.clear();
        }
        seekServedGen.store (seekRequestGen.load()); // earlier seeks are the ring's
    }

    // The first ring sample a block starting at host sample pos needs (interpolation reaches
    // one before), within the file.
    juce::int64 ringStartFor (juce::int64 hostPosition, double ratio) const noexcept
    {
        return juce::jlimit ((juce::int64) 0, length, (juce::int64) std::floor ((double) hostPosition * ratio) - 1);
    }

    // Asks the thread to end and waits for it, bounded. A thread stuck in a read
    // (a hung disk) is not killed: false, and the caller leaves it its objects.
    bool stop (int timeoutMs)
    {
        signalThreadShouldExit();
        // Cuts short the wait in run(), so the exit flag is seen without waiting for the timeout.
        notify();
        return waitForThreadToExit (timeoutMs);
    }

    void run() override
    {
        juce::uint32 servedLocal = 0;
        juce::uint32 headServedLocal = 0;
        juce::int64 filled = 0, headStart = 0, seekStart = 0;
        int headDone = 0, headTarget = 0;
        auto seekServedLocal = seekServedGen.load (std::memory_order_relaxed);
        int seekSlot = -1, seekDone = 0, seekTarget = 0;

        while (! threadShouldExit())
        {
            const auto sg = seekRequestGen.load (std::memory_order_acquire);
            if (sg != seekServedLocal)
            {
                seekServedLocal = sg;
                seekStart = ringStartFor (seekRequestPos.load (std::memory_order_relaxed), hostToRing);
                seekSlot = claimSeekSlot();
                seekDone = 0;
                seekTarget = (int) juce::jlimit ((juce::int64) 0, (juce::int64) seekAheadSamples, length - seekStart);
                if (seekSlot >= 0)
                    slotStart[seekSlot].store (seekStart, std::memory_order_release);
                lastSeekSlot.store (seekSlot, std::memory_order_relaxed);
                seekServedGen.store (sg, std::memory_order_release);
            }

            const auto g = requestGen.load (std::memory_order_acquire);
            if (g != servedLocal)
            {
                filled = requestStart.load (std::memory_order_relaxed);
                ringBase.store (filled, std::memory_order_relaxed);
                filledEnd.store (filled, std::memory_order_relaxed);
                servedGen.store (g, std::memory_order_release);
                servedLocal = g;
            }

            const auto hg = headRequestGen.load (std::memory_order_acquire);
            if (hg != headServedLocal)
            {
                headStart = headRequestStart.load (std::memory_order_relaxed);
                headDone = 0;
                headTarget = (int) juce::jlimit ((juce::int64) 0, (juce::int64) loopHeadSamples, length - headStart);
                headFilled.store (0, std::memory_order_relaxed);
                headBase.store (headStart, std::memory_order_relaxed);
                headServedGen.store (hg, std::memory_order_release);
                headServedLocal = hg;
            }

            if (seekSlot >= 0 && seekDone < seekTarget)
            {
                const int count = juce::jmin (chunkSize, seekTarget - seekDone);
                readInto (seekSlots[seekSlot], seekDone, count, seekStart + seekDone, seekConverter.get());
                seekDone += count;
                slotFilled[seekSlot].store (seekDone, std::memory_order_release);
                continue;
            }

            if (headDone < headTarget)
            {
                const int count = juce::jmin (chunkSize, headTarget - headDone);
                readInto (head, headDone, count, headStart + headDone, headConverter.get());
                headDone += count;
                headFilled.store (headDone, std::memory_order_release);
                continue;
            }

            const auto limit = juce::jmin (consumePos.load (std::memory_order_acquire) + (juce::int64) readAheadSamples, length);
            if (filled < limit)
            {
                const auto slot = (int) (filled & ringMask);
                const int count = (int) juce::jmin ((juce::int64) chunkSize, limit - filled, (juce::int64) (ringSize - slot));
                readInto (ring, slot, count, filled, ringConverter.get());
                filled += count;
                filledEnd.store (filled, std::memory_order_release);
                continue;
            }

            wait (2);
        }
    }

    static std::unique_ptr<RateConverter> makeConverter (juce::AudioFormatReader& r, double fileRate, double hostRate)
    {
        if (fileRate == hostRate || fileRate <= 0.0 || hostRate <= 0.0)
            return nullptr;
        return std::make_unique<RateConverter> (fileRate, hostRate, r.lengthInSamples);
    }

    // Ring samples [start, start + count), at ringRate.
    void readInto (juce::AudioBuffer<float>& dest, int destStart, int count, juce::int64 start, RateConverter* converter)
    {
        if (converter == nullptr)
            readFile (dest, destStart, count, start);
        else
            converter->read (dest, destStart, count, start, [this] (juce::AudioBuffer<float>& d, int ds, int n, juce::int64 s) {
                readFile (d, ds, n, s);
            });
    }

    // Files of more than two channels arrive folded to stereo.
    void readFile (juce::AudioBuffer<float>& dest, int destStart, int count, juce::int64 readerStart)
    {
        if (downmix.isNeeded())
            downmix.read (reader, dest, destStart, count, readerStart);
        else
            reader.read (&dest, destStart, count, readerStart, true, true);
    }

    // Read-ahead thread: a seek slot the audio thread does not read, its contents invalidated
    // (start -1, nothing filled); -1 in the rare case that the audio thread moved between the
    // slots meanwhile (that seek then waits for the ring).
    int claimSeekSlot() noexcept
    {
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            const int s = writableSlot.load();
            slotStart[s].store (-1);
            slotFilled[s].store (0);
            if (writableSlot.load() == s)
                return s;
        }
        return -1;
    }

    juce::AudioFormatReader& reader;

public:
    const double ringRate;
    const double hostToRing;

private:
    std::unique_ptr<RateConverter> ringConverter, headConverter, seekConverter;
    const std::atomic<juce::uint32>& seekRequestGen;
    const std::atomic<juce::int64>& seekRequestPos;

public:
    const juce::int64 length; // in ring samples
    juce::AudioBuffer<float> ring, head;
    juce::AudioBuffer<float> seekSlots[2];
    StereoDownmix downmix { reader, chunkSize };

    // Written by the audio thread.
    std::atomic<juce::uint32> requestGen { 0 };
    std::atomic<juce::int64> requestStart { 0 };
    std::atomic<juce::int64> consumePos { 0 };
    std::atomic<juce::uint32> headRequestGen { 0 };
    std::atomic<juce::int64> headRequestStart { 0 };

    // Written by the read-ahead thread.
    std::atomic<juce::uint32> servedGen { 0 };
    std::atomic<juce::int64> ringBase { 0 };
    std::atomic<juce::int64> filledEnd { 0 };
    std::atomic<juce::uint32> headServedGen { 0 };
    std::atomic<juce::int64> headBase { 0 };
    std::atomic<int> headFilled { 0 };
    std::atomic<juce::int64> slotStart[2] { { -1 }, { -1 } }; // -1: being rewritten
    std::atomic<int> slotFilled[2] { { 0 }, { 0 } };
    std::atomic<juce::uint32> seekServedGen { 0 };
    std::atomic<int> lastSeekSlot { -1 };

    // Written by the audio thread: the seek slot it does not read.
    std::atomic<int> writableSlot { 0 };
    std::atomic<int> activeSlot { -1 }; // the seek slot the audio thread reads (-1: none)

    // Audio thread: ring sample f from wherever it has been read (the ring, the loop head, the
    // seek slot being read); false when it has not been read yet.
    bool readSample (juce::int64 f, float& l, float& r) const noexcept
    {
        if (servedGen.load (std::memory_order_acquire) == expectedGen.load (std::memory_order_relaxed)
            && f >= lowestIntact (ringBase.load (std::memory_order_relaxed)) && f < filledEnd.load (std::memory_order_acquire))
            return take (ring, (int) (f & ringMask), l, r);
        if (headServedGen.load (std::memory_order_acquire) == expectedHeadGen.load (std::memory_order_relaxed))
        {
            const auto start = headBase.load (std::memory_order_relaxed);
            if (f >= start && f < start + headFilled.load (std::memory_order_acquire))
                return take (head, (int) (f - start), l, r);
        }
        if (const int s = activeSlot.load (std::memory_order_relaxed); s >= 0)
        {
            const auto start = slotStart[s].load (std::memory_order_acquire);
            if (start >= 0 && f >= start && f < start + slotFilled[s].load (std::memory_order_acquire))
                return take (seekSlots[s], (int) (f - start), l, r);
        }
        return false;
    }

    static bool take (const juce::AudioBuffer<float>& from, int index, float& l, float& r) noexcept
    {
        l = from.getReadPointer (0)[index];
        r = from.getReadPointer (1)[index];
        return true;
    }

    // Audio thread: reads the slot holding ring samples from start on, if the read-ahead has one.
    void adoptSeekSlot (juce::int64 start) noexcept
    {
        activeSlot.store (-1, std::memory_order_relaxed);
        for (int s = 0; s < 2; ++s)
        {
            if (slotStart[s].load (std::memory_order_acquire) != start)
                continue;
            writableSlot.store (1 - s);
            if (slotStart[s].load() == start)
                activeSlot.store (s, std::memory_order_relaxed);
            return;
        }
    }

    // The audio thread's side: what it asked for last.
    std::atomic<juce::uint32> expectedGen { 0 };
    std::atomic<juce::int64> requestedStart { 0 };
    // Highest position consumed since the last request: the reader may have
    // overwritten what lies more than ringSize - readAheadSamples behind it.
    std::atomic<juce::int64> maxConsumed { 0 };
    std::atomic<juce::uint32> expectedHeadGen { 0 };
    // The -1 means that no head was ever asked for. Real starts are 0 or more, so the first
    // comparison in requestLoopHead() always differs.
    std::atomic<juce::int64> requestedHeadStart { -1 };

    // First position that can still be read from the ring. With maxConsumed at 300000 the thread
    // may have written up to 431072, which reuses the slots of everything below 168928.
    juce::int64 lowestIntact (juce::int64 base) const noexcept
    {
        return juce::jmax (base, maxConsumed.load (std::memory_order_relaxed) + (juce::int64) readAheadSamples - (juce::int64) ringSize);
    }

    // consumePos may move back after a short backward jump inside the ring, but maxConsumed may
    // not: samples that were overwritten do not come back.
    void consume (juce::int64 position) noexcept
    {
        consumePos.store (position, std::memory_order_release);
        if (position > maxConsumed.load (std::memory_order_relaxed))
            maxConsumed.store (position, std::memory_order_relaxed);
    }

    // The start values are stored first and requestGen last with release, so the thread cannot
    // pick up a generation without its start. From here until servedGen equals expectedGen, the
    // ring counts as unreadable for the audio thread.
    void requestRing (juce::int64 start) noexcept
    {
        maxConsumed.store (start, std::memory_order_relaxed);
        consumePos.store (start, std::memory_order_relaxed);
        requestStart.store (start, std::memory_order_relaxed);
        requestedStart.store (start, std::memory_order_relaxed);
        const auto g = expectedGen.load (std::memory_order_relaxed) + 1;
        expectedGen.store (g, std::memory_order_relaxed);
        requestGen.store (g, std::memory_order_release);
    }

    void requestHead (juce::int64 start) noexcept
    {
        headRequestStart.store (start, std::memory_order_relaxed);
        requestedHeadStart.store (start, std::memory_order_relaxed);
        const auto g = expectedHeadGen.load (std::memory_order_relaxed) + 1;
        expectedHeadGen.store (g, std::memory_order_relaxed);
        headRequestGen.store (g, std::memory_order_release);
    }
};

// A null reader is accepted and gives a rate and duration of 0. The initialisers build on each
// other, so the members must stay declared in the order reader, fileSampleRate, durationSec.
StreamingPlaybackSource::StreamingPlaybackSource (std::unique_ptr<juce::AudioFormatReader> r)
    : reader (std::move (r)),
      fileSampleRate (reader != nullptr ? reader->sampleRate : 0.0),
      durationSec (reader != nullptr ? (double) reader->lengthInSamples / juce::jmax (fileSampleRate, 1.0) : 0.0)
{
}

StreamingPlaybackSource::~StreamingPlaybackSource()
{
    transportRate.store (0.0);
    // The thread has to end before the reader goes, since it reads through a reference. After a
    // timeout the reader was already released, and the reset below does nothing.
    stopReadAhead (2000);
    reader.reset();
}

void StreamingPlaybackSource::stopReadAhead (int timeoutMs)
{
    if (readAheadThread == nullptr)
        return;

    // After a timeout both pointers are null, so a later prepare() finds no reader and the source
    // stays silent.
    if (! readAheadThread->stop (timeoutMs))
    {
        // Still inside a read: the thread keeps the buffers and the reader it uses.
        juce::ignoreUnused (readAheadThread.release(), reader.release());
        return;
    }
    readAheadThread.reset();
}

void StreamingPlaybackSource::prepare (double sampleRate, int newBlockSize)
{
    const double previousRate = transportRate.load();
    hostSampleRate = sampleRate;
    blockSize = newBlockSize;
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);

    if (readAheadThread != nullptr)
    {
        // A new host rate keeps the file position; fade lengths stay as first prepared
        // with a real rate (a source built before the host's first preparation gets
        // them now, not the one-sample fades of a rate of 0).
        if (previousRate > 0.0 && sampleRate > 0.0 && previousRate != sampleRate)
            nextReadPosition.store ((juce::int64) ((double) nextReadPosition.load() * sampleRate / previousRate));
        if (previousRate <= 0.0 && sampleRate > 0.0)
        {
            seekFadeLength.store ((int) juce::jmax (0.005 * sampleRate, 1.0));
            loopCrossfadeLength = (int) juce::jmax (0.01 * sampleRate, 1.0);
            seekTail.prepare (seekFadeLength.load());
        }
        if (sampleRate > 0.0 && readAheadThread->ringRate != sampleRate)
        {
            // Converted for another rate: read (and convert) anew at this one, off the audio
            // thread, which plays silence until it is there.
            transportRate.store (0.0);
            stopReadAhead (2000);
            if (reader != nullptr)
            {
                readAheadThread = std::make_unique<ReadAhead> (*reader, fileSampleRate, sampleRate, seekRequestGen, seekRequestPos);
                readAheadThread->requestRing (juce::jmax ((juce::int64) 0, nextReadPosition.load() - 1));
                readAheadThread->startThread();
            }
        }
        transportRate.store (sampleRate);
        return;
    }

    seekFadeLength.store ((int) juce::jmax (0.005 * sampleRate, 1.0));
    fadeInRemaining.store (0);
    fadeOutRemaining.store (0);
    loopCrossfadeLength = (int) juce::jmax (0.01 * sampleRate, 1.0);
    seekTail.prepare (seekFadeLength.load());

    if (reader == nullptr)
        return;

    readAheadThread = std::make_unique<ReadAhead> (*reader, fileSampleRate, sampleRate, seekRequestGen, seekRequestPos);
    // Start reading at the current position before the first block asks.
    const double ratio = sampleRate > 0.0 ? readAheadThread->ringRate / sampleRate : 1.0;
    readAheadThread->requestRing (juce::jmax ((juce::int64) 0, (juce::int64) std::floor ((double) nextReadPosition.load() * ratio) - 1));
    readAheadThread->startThread();
    transportRate.store (sampleRate);
}

void StreamingPlaybackSource::release()
{
    // Nothing here waits for the audio thread: a released source renders silence.
    transportRate.store (0.0);
    // The play position is kept. If the thread ends in time, a later prepare() builds a new one
    // that starts reading there.
    stopReadAhead (1000);
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);
}

void StreamingPlaybackSource::seek (double seconds)
{
    if (! std::isfinite (seconds) || seconds < 0.0)
        return;

    const double r = transportRate.load();
    if (r > 0.0)
    {
        // The read-ahead reads the new position's first samples at once, from any thread.
        const auto position = toSamples (r, seconds);
        nextReadPosition.store (position);
        seekRequestPos.store (position, std::memory_order_relaxed);
        seekRequestGen.fetch_add (1, std::memory_order_release);
    }

    pendingSeek.exchange (seconds);
    fadeInRemaining.store (seekFadeLength.load());
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);
    skipLoopCheckOnce.store (true);
    loopHoldAfterSeek.store (true);
}

void StreamingPlaybackSource::setLoop (double a, double b, bool enabled)
{
    played.loopSet();
    if (! std::isfinite (a) || ! std::isfinite (b))
    {
        a = b = 0.0;
        enabled = false;
    }

    a = juce::jlimit (0.0, durationSec, a);
    b = juce::jlimit (0.0, durationSec, b);

    loopEnabled.store (enabled);
    loopStartSec.store (juce::jmin (a, b));
    loopEndSec.store (juce::jmax (a, b));

    if (! enabled)
    {
        loopFadeInActive.store (false);
        loopFadeInPosition.store (0);
    }
    else if (a != b && readAheadThread != nullptr && transportRate.load() > 0.0)
    {
        // Called on the audio thread, like process(): have the loop head read ahead.
        requestLoopHead (juce::jmin (a, b));
    }
}

double StreamingPlaybackSource::getDurationSec() const { return durationSec; }
double StreamingPlaybackSource::getFileSampleRate() const { return fileSampleRate; }

double StreamingPlaybackSource::getCurrentPositionSec() const
{
    const double r = transportRate.load();
    return r > 0.0 ? (double) nextReadPosition.load() / r : 0.0;
}

juce::int64 StreamingPlaybackSource::getNextReadPosition() const noexcept
{
    return transportRate.load() > 0.0 ? nextReadPosition.load() : 0;
}

// Starts a fade-out that process() counts down sample by sample; endSwap() drops what is left of
// it.
void StreamingPlaybackSource::beginSwap() { fadeOutRemaining.store (seekFadeLength.load()); }
void StreamingPlaybackSource::endSwap() { fadeOutRemaining.store (0); }

bool StreamingPlaybackSource::isPreReadReady() const noexcept
{
    auto* ra = readAheadThread.get();
    const double r = transportRate.load();
    if (ra == nullptr || r <= 0.0)
        return false;

    const double ratio = ra->ringRate / r;
    const auto pos = nextReadPosition.load();
    const auto a = ra->ringStartFor (pos, ratio);
    const auto b = juce::jlimit ((juce::int64) 0, ra->length, (juce::int64) std::floor ((double) (pos + blockSize) * ratio) + 3);

    bool ringReady = a >= b;
    if (! ringReady && ra->servedGen.load (std::memory_order_acquire) == ra->expectedGen.load())
        ringReady = ra->lowestIntact (ra->ringBase.load()) <= a && ra->filledEnd.load (std::memory_order_acquire) >= b;
    if (! ringReady)
    {
        // A seek's slot: the one the next block takes over, or the one it reads.
        const bool pending = pendingSeek.load() >= 0.0;
        const int s = pending ? (ra->seekServedGen.load (std::memory_order_acquire) == seekRequestGen.load() ? ra->lastSeekSlot.load() : -1)
                              : ra->activeSlot.load();
        const auto start = s >= 0 ? ra->slotStart[s].load (std::memory_order_acquire) : -1;
        ringReady = start >= 0 && (pending ? start == a : start <= a)
                    && start + ra->slotFilled[s].load (std::memory_order_acquire) >= b;
    }

    bool headReady = true;
    if (loopEnabled.load() && loopEndSec.load() > loopStartSec.load())
    {
        const auto start = ra->requestedHeadStart.load();
        headReady = start >= 0
                    && ra->headServedGen.load (std::memory_order_acquire) == ra->expectedHeadGen.load()
                    && ra->headFilled.load (std::memory_order_acquire)
                           >= (int) juce::jlimit ((juce::int64) 0, (juce::int64) loopHeadSamples, ra->length - start);
    }
    return ringReady && headReady;
}

void StreamingPlaybackSource::requestLoopHead (double loopStartSeconds) noexcept
{
    auto& ra = *readAheadThread;
    const double r = transportRate.load();
    const double ratio = ra.ringRate / r;
    const auto wrapPosition = toSamples (r, loopStartSeconds);
    const auto start = juce::jlimit ((juce::int64) 0, ra.length, (juce::int64) std::floor ((double) wrapPosition * ratio) - 2);
    if (start != ra.requestedHeadStart.load (std::memory_order_relaxed))
        ra.requestHead (start);
}

bool StreamingPlaybackSource::render (juce::AudioBuffer<float>& out, int n) noexcept
{
    auto& ra = *readAheadThread;
    const double r = transportRate.load();
    const double ratio = ra.ringRate / r; // 1 once prepared: the ring holds the host's rate
    const auto pos = nextReadPosition.load();
    const auto length = ra.length;

    // File samples this block needs (interpolation reaches one before, two after).
    const auto firstNeeded = (juce::int64) std::floor ((double) pos * ratio) - 1;
    const auto lastNeeded = (juce::int64) std::floor ((double) (pos + juce::jmax (n - 1, 0)) * ratio) + 2;
    const auto a = ra.ringStartFor (pos, ratio);
    const auto b = juce::jlimit ((juce::int64) 0, length, lastNeeded + 1);

    bool ringServed = ra.servedGen.load (std::memory_order_acquire) == ra.expectedGen.load (std::memory_order_relaxed);
    juce::int64 base = 0, filled = 0;
    if (ringServed)
    {
        base = ra.lowestIntact (ra.ringBase.load (std::memory_order_relaxed));
        filled = ra.filledEnd.load (std::memory_order_acquire);
    }

    if (a < b)
    {
        const auto requested = ra.requestedStart.load (std::memory_order_relaxed);
        const bool jump = ringServed ? (a < base || a > filled + 2 * ReadAhead::chunkSize)
                                     : (a < requested || a > requested + readAheadSamples);
        if (jump)
        {
            ra.requestRing (a);
            ringServed = false;
        }
        else
        {
            ra.consume (a);
        }
    }

    const float* ringL = ra.ring.getReadPointer (0);
    const float* ringR = ra.ring.getReadPointer (1);

    bool complete = true;
    auto fetch = [&] (juce::int64 f, float& l, float& rr) noexcept
    {
        if (f >= 0 && f < length)
        {
            if (ra.readSample (f, l, rr))
                return;
            complete = false; // not read from the file yet
        }
        l = rr = 0.0f;
    };

    const int channels = out.getNumChannels();
    float* o0 = channels > 0 ? out.getWritePointer (0) : nullptr;
    float* o1 = channels > 1 ? out.getWritePointer (1) : nullptr;
    if (o0 == nullptr)
        return true;

    const bool allInRing = ringServed && a >= base && b <= filled && firstNeeded >= 0 && lastNeeded < length;

    if (ratio == 1.0)
    {
        for (int i = 0; i < n; ++i)
        {
            float l, rr;
            if (allInRing)
            {
                const auto slot = (int) ((pos + i) & ReadAhead::ringMask);
                l = ringL[slot];
                rr = ringR[slot];
            }
            else
            {
                fetch (pos + i, l, rr);
            }
            o0[i] = l;
            if (o1 != nullptr)
                o1[i] = rr;
        }
        return complete;
    }

    for (int i = 0; i < n; ++i)
    {
        const double f = (double) (pos + i) * ratio;
        const auto k = f >= 0.0 ? (juce::int64) f : (juce::int64) std::floor (f);
        const auto t = (float) (f - (double) k);
        float l[4], rr[4];
        if (allInRing)
        {
            const auto slot = (int) ((k - 1) & ReadAhead::ringMask);
            if (slot <= ReadAhead::ringSize - 4)
            {
                for (int j = 0; j < 4; ++j)
                {
                    l[j] = ringL[slot + j];
                    rr[j] = ringR[slot + j];
                }
            }
            else
            {
                for (int j = 0; j < 4; ++j)
                {
                    const auto s = (int) ((k - 1 + j) & ReadAhead::ringMask);
                    l[j] = ringL[s];
                    rr[j] = ringR[s];
                }
            }
        }
        else
        {
            for (int j = 0; j < 4; ++j)
                fetch (k - 1 + j, l[j], rr[j]);
        }
        o0[i] = hermite (l[0], l[1], l[2], l[3], t);
        if (o1 != nullptr)
            o1[i] = hermite (rr[0], rr[1], rr[2], rr[3], t);
    }
    return complete;
}

void StreamingPlaybackSource::process (juce::AudioBuffer<float>& out, int numSamples)
{
    out.clear();
    const double r = transportRate.load();
    if (readAheadThread == nullptr || r <= 0.0)
        return;

    const int n = juce::jlimit (0, out.getNumSamples(), numSamples);
    const int L = loopCrossfadeLength;

    const double p = pendingSeek.exchange (-1.0);
    const bool previousPlayed = played.previousBlockPlayed();
    played.played();
    if (p >= 0.0)
    {
        // Playing on: the old position's next samples, while the ring still holds them, fade out
        // under the new one's fade-in.
        seekTail.stop();
        auto& ra = *readAheadThread;
        const int count = juce::jmin (seekTail.capacity(), seekFadeLength.load());
        if (previousPlayed && ra.ringRate == r)
        {
            // From the ring, or from the seek slot the old position played from.
            auto& tail = seekTail.buffer();
            int i = 0;
            for (float l, rr; i < count && ra.readSample (renderedEnd + i, l, rr); ++i)
            {
                tail.setSample (0, i, l);
                tail.setSample (1, i, rr);
            }
            if (i == count)
                seekTail.start (count);
        }
        nextReadPosition.store (toSamples (r, p));
        ra.adoptSeekSlot (ra.ringStartFor (nextReadPosition.load(), ra.ringRate / r));
    }

    const bool loop = loopEnabled.load();
    const double S = loopStartSec.load();
    const double E = loopEndSec.load();
    if (loop && E > S)
        requestLoopHead (S);

    // Renders count samples into out from `at` on, waiting offline for reads not yet in.
    const auto renderPart = [this, &out] (int at, int count) {
        juce::AudioBuffer<float> part (out.getArrayOfWritePointers(), out.getNumChannels(), at, count);
        bool done = render (part, count);
        if (! done && waitsForReads.load (std::memory_order_relaxed))
        {
            // Offline: the block is what real-time playback gives when every read is in time.
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + readWaitMs;
            while (! done && juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                std::this_thread::sleep_for (std::chrono::microseconds (200));
                done = render (part, count);
            }
            if (! done)
                readWaitTimedOut.store (true);
        }
        return done;
    };

    const int channels = out.getNumChannels();

    // The loop wraps at its end's sample, wherever it falls in the block: the 10 ms before the
    // end fade out (by position, so at every block size alike) and the 10 ms after the start fade in.
    const auto loopStart = toSamples (r, S), loopEnd = toSamples (r, E);
    bool armed = ! skipLoopCheckOnce.exchange (false) && loop && loopEnd > loopStart;
    if (armed && loopHoldAfterSeek.load())
    {
        if (nextReadPosition.load() < loopEnd)
            loopHoldAfterSeek.store (false); // sought before the end: the loop holds again
        else
            armed = false;
    }

    bool complete = true;
    for (int done = 0, wrapsLeft = n + 1; done < n && wrapsLeft > 0;)
    {
        const auto pos = nextReadPosition.load();
        int count = n - done;
        bool wraps = false;
        if (armed && pos + count > loopEnd)
        {
            count = (int) juce::jmax<juce::int64> (0, loopEnd - pos);
            wraps = true;
        }

        if (count > 0)
        {
            complete = renderPart (done, count) && complete;
            if (armed && L > 0 && channels > 0)
                for (int j = juce::jmax (0, (int) (loopEnd - L - pos)); j < count; ++j)
                    applyGain (out, done + j, fadeOutGainAt ((int) (loopEnd - (pos + j)), L));
            if (loopFadeInActive.load() && L > 0 && channels > 0)
            {
                const int q = loopFadeInPosition.load();
                const int c = juce::jmin (L - q, count);
                if (L != 1)
                    for (int j = 0; j < c; ++j)
                        applyGain (out, done + j, juce::jlimit (0.0f, 1.0f, (float) (q + j) / (float) (L - 1)));
                loopFadeInPosition.store (q + juce::jmax (c, 0));
                if (q + c >= L)
                    loopFadeInActive.store (false);
            }
            nextReadPosition.store (pos + count);
            done += count;
        }

        if (wraps)
        {
            nextReadPosition.store (loopStart);
            loopFadeInActive.store (true);
            loopFadeInPosition.store (0);
            --wrapsLeft;
        }
    }

    // Seek fade-in and swap fade-out.
    const int fadeInSeen = fadeInRemaining.load();
    const int fadeOutSeen = fadeOutRemaining.load();
    if (fadeInSeen > 0 || fadeOutSeen > 0)
    {
        const int F = seekFadeLength.load();
        const float D = F < 2 ? 1.0f : (float) F;
        int fadeIn = fadeInSeen;
        int fadeOut = fadeOutSeen;
        for (int i = 0; i < n; ++i)
        {
            float g = 1.0f;
            if (fadeIn > 0)
            {
                g = (float) juce::jmax (F - fadeIn, 0) / D;
                --fadeIn;
            }
            if (fadeOut > 0)
            {
                g *= (float) fadeOut / D;
                --fadeOut;
            }
            if (g != 1.0f)
                applyGain (out, i, g);
            if (fadeIn == 0 && fadeOut == 0)
                break;
        }
        // A seek or swap that started a new fade meanwhile wins.
        int seenIn = fadeInSeen, seenOut = fadeOutSeen;
        fadeInRemaining.compare_exchange_strong (seenIn, fadeIn);
        fadeOutRemaining.compare_exchange_strong (seenOut, fadeOut);
    }

    // Samples the read-ahead had not read yet (the first blocks after a seek far
    // away): the block stays silent and the audio fades in once it is there, rather
    // than starting with a step.
    if (! complete)
    {
        out.clear();
        fadeInRemaining.store (seekFadeLength.load());
    }

    seekTail.mixInto (out, n);
    renderedEnd = nextReadPosition.load();
}

} // namespace Quillotron
