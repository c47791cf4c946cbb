#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace Quillotron
{

// One decoded audio file rendered at the host's sample rate, with its own play
// position, loop region and the short fades that keep seeks, wraps and swaps
// free of clicks. The engine holds sources as std::shared_ptr<IPlaybackSource>.
//
// Every implementation guarantees: once a non-looping source has passed the end
// of its file, getCurrentPositionSec() >= getDurationSec(); process() writes
// nothing outside channels 0 and 1; setLoop (0, 0, false) switches looping off.
class IPlaybackSource
{
public:
    // A source may be destroyed on any thread (normally the engine's release worker).
    virtual ~IPlaybackSource() = default;

    // Adopts the host rate and block size; may be called several times; never
    // moves the play position.
    virtual void prepare (double sampleRate, int blockSize) = 0;

    // Called once on the release worker before the last reference goes.
    virtual void release() = 0;

    // Audio thread: clears out, renders numSamples samples into channels 0 and 1
    // from sample 0 and advances the position.
    virtual void process (juce::AudioBuffer<float>& out, int numSamples) = 0;

    // Any thread: takes effect no later than the next process(); restarts the
    // 5 ms fade-in. Negative and non-finite times are ignored.
    virtual void seek (double seconds) = 0;

    // Called before every process() of the current source; the ends may come in
    // either order. Non-finite ends mean no loop.
    virtual void setLoop (double startSeconds, double endSeconds, bool enabled) = 0;

    virtual double getDurationSec() const = 0;
    virtual double getFileSampleRate() const = 0;
    virtual double getCurrentPositionSec() const = 0;

    // Starts (and endSwap cancels) a 5 ms fade-out of this source's output: the
    // outgoing half of a crossfade.
    virtual void beginSwap() = 0;
    virtual void endSwap() = 0;

    // Offline processing: process() waits (at most 2 s) for samples still being read instead of
    // rendering silence. Audio thread, before process(). Sources that read nothing ignore it.
    virtual void setWaitsForReads (bool waits) noexcept { juce::ignoreUnused (waits); }

    // True once (and then false) after a wait for reads ran out of time. Message thread.
    virtual bool takeReadWaitTimedOut() noexcept { return false; }
};

} // namespace Quillotron
