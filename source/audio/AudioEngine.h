#pragma once

#include "IPlaybackSource.h"
#include "StereoLowPass.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Quillotron
{

// Everything the audio path keeps between blocks: the source slots and the
// crossfade between them, the parameter snapshot, scratch buffers, filters and
// ramps, and the callbacks the audio thread reports through.
//
// Slots: current (playing), incoming (being crossfaded in), raw pointers exchanged
// atomically, so that the audio thread takes no lock. The engine owns every source
// in a slot or on its way out (`owners`, under a mutex the audio thread never
// takes); other threads get shared copies from there. The audio thread reads the
// slots inside an AudioBlock, which advances an epoch as it begins and ends. A
// source never dies on the audio or the message thread: whatever leaves a slot
// goes to the engine's release worker, which waits until no block that could have
// read it is still running, calls release() and drops the last reference once no
// one else holds the source. The worker is owned by the engine and finished
// (bounded) by its destructor, so no thread of ours outlives the plug-in.
class AudioEngine : public juce::AsyncUpdater
{
public:
    using SourcePtr = std::shared_ptr<IPlaybackSource>;

    AudioEngine();
    // Hands every remaining source to the release worker and waits (bounded) for it.
    ~AudioEngine() override;

    // Message thread. A null source clears both slots without a fade. Otherwise the
    // source is prepared and becomes current (nothing playing) or incoming (a 5 ms
    // crossfade from the current source follows on the audio thread; an incoming
    // source that had not finished its crossfade is replaced and released).
    void setPlaybackSource (SourcePtr source);

    // Message thread: seeks the current source.
    void seekSeconds (double seconds);

    // Any thread but the audio thread: releases a source off the calling thread
    // (a source that never reached the engine, for instance).
    void releaseSource (SourcePtr source);

    // Engine part of prepareToPlay: sampleRate, blockSize, the metering and scratch
    // buffers (2 x blockSize), fadeLength, fadeRemaining := 0, and prepare() on the
    // current and the incoming source. Filters and ramps are the caller's.
    void prepareSlotsAndBuffers (double newSampleRate, int newBlockSize);

    // Audio thread: the slots for one block. A source read through it stays alive until
    // the block ends; the pointers must not be kept past it. Nested blocks are one block.
    class AudioBlock
    {
    public:
        explicit AudioBlock (AudioEngine& engine) noexcept;
        ~AudioBlock();
        IPlaybackSource* current() const noexcept { return engine.currentSlot.load(); }
        IPlaybackSource* incoming() const noexcept { return engine.incomingSlot.load(); }

    private:
        AudioEngine& engine;
        JUCE_DECLARE_NON_COPYABLE (AudioBlock)
    };

    // Audio thread, inside an AudioBlock, after the current source ("outgoing", what
    // this block read from the current slot, or null) has rendered into playlistBuffer: renders the incoming
    // source into incomingBuffer, crossfades it into playlistBuffer and, when the
    // crossfade is done, completes the swap (an install or clear made meanwhile on
    // the message thread wins). Allocates nothing, takes no lock. When not `audible` (nothing
    // plays), the swap completes at once without rendering the incoming source.
    void processCrossfade (IPlaybackSource* outgoing, int numSamples, bool audible = true) noexcept;

    // Any thread but the audio thread (it uses an AudioBlock): shared copies of the slots.
    SourcePtr getCurrentSource() const;
    SourcePtr getIncomingSource() const;

    // Waits until every source handed to the release worker so far has been
    // released and destroyed (or the timeout passed). For tests and teardown.
    bool waitForReleases (int timeoutMs);
    // Sources released and destroyed by the worker since construction.
    std::uint64_t getNumReleased() const noexcept;

    // Wakes the release worker. The audio thread does not post: JUCE's message
    // posting allocates and locks.
    void handleAsyncUpdate() override;

    std::function<void()> onEndReached;
    std::function<void (double)> onPosition;

    double sampleRate = 44100.0;
    int blockSize = 512;

    juce::AudioBuffer<float> meterHostBuffer;
    juce::AudioBuffer<float> meterPlaylistBuffer;

    StereoLowPass lowPass;

    float hostGainDb = 0.0f;
    float playlistGainDb = 0.0f;
    bool lpfOn = false;
    float lpfFrequency = 20000.0f;
    std::atomic<int> meteringMode { 0 };
    bool playing = false;
    int playlistSelected = 0;
    bool loopEnabled = false;
    double loopStartSamples = 0.0;
    double loopEndSamples = 0.0;
    bool hostSyncActive = false;
    bool hostPlaying = false;
    double hostTimeSec = 0.0;
    std::atomic<bool> positionResetRequested { false };
    std::atomic<bool> sourceLoading { false };

    juce::AudioBuffer<float> hostBuffer;
    juce::AudioBuffer<float> playlistBuffer;
    juce::AudioBuffer<float> incomingBuffer;

    int fadeLength = 0;
    std::atomic<int> fadeRemaining { 0 };

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> hostGainSmoothed { 1.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> playlistGainSmoothed { 1.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> sourceMixSmoothed { 0.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> lpfWetSmoothed { 0.0f };
    juce::AudioBuffer<float> lpfWetBuffer;
    bool lpfWasOn = false;
    // Set by preparation: the next block starts every ramp at its target (a restore made before
    // it must not slide in from the defaults).
    bool rampsStartAtTarget = true;

    // Position-report counters of the audio path, kept per engine (audio thread only).
    double lastNotifiedPosition = -1.0;
    int positionUpdateCounter = 0;

private:
    class ReleaseWorker;

    std::atomic<IPlaybackSource*> currentSlot { nullptr };
    std::atomic<IPlaybackSource*> incomingSlot { nullptr };
    static_assert (std::atomic<IPlaybackSource*>::is_always_lock_free);

    int audioBlockDepth = 0; // audio thread

    // Any thread but the audio thread: a shared copy of what a slot holds.
    SourcePtr shareSlot (const std::atomic<IPlaybackSource*>& slot) const;
    // Any thread but the audio thread: puts source (or nothing) into a slot and hands what
    // left it to the release worker.
    void exchangeSlot (std::atomic<IPlaybackSource*>& slot, SourcePtr source);

    // Owns the sources (those in the slots too), releases and destroys whatever leaves
    // the slots; the audio thread hands it sources through a fixed ring that the worker
    // polls (no allocation, no lock, no message posted on the audio thread).
    std::unique_ptr<ReleaseWorker> releaseWorker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioEngine)
};

} // namespace Quillotron
