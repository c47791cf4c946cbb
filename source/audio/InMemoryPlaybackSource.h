#pragma once

#include "IPlaybackSource.h"
#include "SourceFades.h"

#include <atomic>

namespace Quillotron
{

// Plays a file decoded whole into memory (at least two channels; the loader
// duplicates a mono file). Linear interpolation from the file rate to the host
// rate; loop wraps crossfade over 10 ms, seeks fade in over 5 ms.
class InMemoryPlaybackSource : public IPlaybackSource
{
public:
    InMemoryPlaybackSource (juce::AudioBuffer<float>&& decodedAudio, double fileSampleRate);
    ~InMemoryPlaybackSource() override;

    void prepare (double sampleRate, int blockSize) override;
    void release() override;
    void process (juce::AudioBuffer<float>& out, int numSamples) override;
    void seek (double seconds) override;
    void setLoop (double startSeconds, double endSeconds, bool enabled) override;
    double getDurationSec() const override;
    double getFileSampleRate() const override;
    double getCurrentPositionSec() const override;
    void beginSwap() override;
    void endSwap() override;

    int getSeekFadeLength() const noexcept { return seekFadeLength.load(); }
    int getLoopCrossfadeLength() const noexcept { return loopCrossfadeLength; }

private:
    // Output samples from the current position until the next wrap, when that is
    // less than limit; -1 otherwise. Replays the exact position arithmetic of process().
    int samplesUntilWrap (bool loop, bool valid, double loopStart, double loopEnd, int limit) const noexcept;

    double hostSampleRate = 44100.0;
    const double fileSampleRate;
    const double durationSec;
    juce::AudioBuffer<float> audio;
    const int numFileSamples;

    // Written by process() only; read by the position getter on other threads.
    std::atomic<double> readPosition { 0.0 };
    std::atomic<double> pendingSeek { -1.0 };
    std::atomic<bool> loopEnabled { false };
    std::atomic<double> loopStartSec { 0.0 };
    std::atomic<double> loopEndSec { 0.0 };
    std::atomic<bool> seekPastLoopEnd { false };
    std::atomic<int> seekFadeLength { 1 };
    std::atomic<int> fadeInRemaining { 0 };
    std::atomic<int> fadeOutRemaining { 0 };
    int loopCrossfadeLength = 1;
    std::atomic<bool> loopFadeInActive { false };
    std::atomic<int> loopFadeInPosition { 0 };
    // Distance (output samples from the start of the next block) of a wrap whose
    // fade-out this block has already begun; -1 when none.
    fades::SeekTail seekTail;     // audio thread
    fades::PlayedBlocks played;   // audio thread
    int predictedWrap = -1;
    // Gain index (of L - 1) of a ramp back to full level after such a fade-out was
    // abandoned (the loop changed); -1 when none.
    int recoveryIndex = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InMemoryPlaybackSource)
};

} // namespace Quillotron
