#pragma once

#include "IPlaybackSource.h"
#include "SourceFades.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace Quillotron
{

// Plays a file while reading it from disk. A read-ahead thread of its own
// ("streaming read-ahead") keeps up to 131072 file samples ahead of the play
// position in a ring, keeps the head of the loop region pre-read, so a loop
// wrap never waits for the disk, and reads a sought position's first samples as
// soon as the seek is made. It converts from the file rate to the host rate; the
// audio thread only reads what the thread has published (atomics, no lock).
// Positions exchanged at the host side are in host samples, as a transport would.
class StreamingPlaybackSource : public IPlaybackSource
{
public:
    static constexpr int readAheadSamples = 131072;
    static constexpr int loopHeadSamples = 65536;

    explicit StreamingPlaybackSource (std::unique_ptr<juce::AudioFormatReader> reader);
    ~StreamingPlaybackSource() override;

    void prepare (double sampleRate, int blockSize) override;
    void release() override;
    void process (juce::AudioBuffer<float>& out, int numSamples) override;
    void seek (double seconds) override;
    // Audio thread (as process()): also asks for the loop head to be read ahead.
    void setLoop (double startSeconds, double endSeconds, bool enabled) override;
    double getDurationSec() const override;
    double getFileSampleRate() const override;
    double getCurrentPositionSec() const override;
    void beginSwap() override;
    void endSwap() override;
    void setWaitsForReads (bool waits) noexcept override { waitsForReads.store (waits, std::memory_order_relaxed); }
    bool takeReadWaitTimedOut() noexcept override { return readWaitTimedOut.exchange (false); }

    // How long an offline block waits for its samples before it renders silence.
    static constexpr int readWaitMs = 2000;

    int getSeekFadeLength() const noexcept { return seekFadeLength.load(); }
    int getLoopCrossfadeLength() const noexcept { return loopCrossfadeLength; }

    // Play position in host samples (0 while the chain is not built).
    juce::int64 getNextReadPosition() const noexcept;

    // True when the next block's samples and, with a valid loop set, the head of
    // the loop region have been read from the file. For tests and diagnostics.
    bool isPreReadReady() const noexcept;

private:
    class ReadAhead;

    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<ReadAhead> readAheadThread;
    double hostSampleRate = 44100.0;
    int blockSize = 512;
    const double fileSampleRate;
    const double durationSec;
    std::atomic<bool> loopEnabled { false };
    std::atomic<double> loopStartSec { 0.0 };
    std::atomic<double> loopEndSec { 0.0 };
    std::atomic<double> pendingSeek { -1.0 };
    std::atomic<juce::uint32> seekRequestGen { 0 }; // the read-ahead reads ahead at each new one
    std::atomic<juce::int64> seekRequestPos { 0 };  // host samples
    std::atomic<bool> skipLoopCheckOnce { false };
    std::atomic<bool> loopHoldAfterSeek { false };
    std::atomic<int> seekFadeLength { 0 };
    std::atomic<int> fadeInRemaining { 0 };
    std::atomic<int> fadeOutRemaining { 0 };
    int loopCrossfadeLength = 0;
    std::atomic<bool> loopFadeInActive { false };
    std::atomic<bool> waitsForReads { false };
    fades::SeekTail seekTail;        // audio thread
    fades::PlayedBlocks played;      // audio thread
    juce::int64 renderedEnd = 0;     // audio thread: where the last block ended
    std::atomic<bool> readWaitTimedOut { false };
    std::atomic<int> loopFadeInPosition { 0 };

    // The transport: host rate the chain was prepared with (0 = no chain) and
    // the play position in host samples.
    std::atomic<double> transportRate { 0.0 };
    std::atomic<juce::int64> nextReadPosition { 0 };

    void stopReadAhead (int timeoutMs);
    // Audio thread: renders numSamples samples from the current position; false when
    // some of them had not been read from the file yet (rendered as silence).
    bool render (juce::AudioBuffer<float>& out, int numSamples) noexcept;
    // Audio thread: asks the read-ahead thread for the loop head when the loop moved.
    void requestLoopHead (double loopStartSeconds) noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamingPlaybackSource)
};

} // namespace Quillotron
