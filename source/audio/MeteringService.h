#pragma once

#include "MomentaryProcessor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace Quillotron
{

// Meters the host signal, the playlist signal and the output every block:
// smoothed RMS (100 ms), held peaks and momentary loudness. The audio thread
// writes; other threads read the atomics and reset the holds.
class MeteringService
{
public:
    enum class MeterSource : std::int32_t
    {
        Host = 0,
        Playlist = 1,
        Output = 2
    };

    struct SourceMeters
    {
        std::atomic<float> rmsLevelLeft { 0.0f };
        std::atomic<float> rmsLevelRight { 0.0f };
        std::atomic<float> peakHold[2] { { 0.0f }, { 0.0f } };
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> rmsLevelLeftSmoothed { 0.0f };
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> rmsLevelRightSmoothed { 0.0f };
        std::unique_ptr<MomentaryProcessor> momentaryProcessor = std::make_unique<MomentaryProcessor>();
    };

    MeteringService();

    // Host thread, while no audio runs: ramps of 100 ms, loudness windows.
    void prepareToPlay (double sampleRate, int blockSize);

    // Audio thread: meters one block; any source other than Host or Playlist is Output.
    void processBuffer (const juce::AudioBuffer<float>& buffer, MeterSource source) noexcept;
    // The same for the first numSamples samples of buffer (a block shorter than the buffer).
    void processBuffer (const juce::AudioBuffer<float>& buffer, MeterSource source, int numSamples) noexcept;

    // Audio thread: the three points of one block. Where the output's samples are bit-identical
    // to the host's (the pass-through), the output's loudness meter takes the host's reading, as
    // long as it has done so since preparation; it takes over the host's state when they part.
    void processBlock (const juce::AudioBuffer<float>& host, const juce::AudioBuffer<float>& playlist,
                       const juce::AudioBuffer<float>& output, int numSamples) noexcept;

    SourceMeters& getMeters (MeterSource source) noexcept;
    const SourceMeters& getMeters (MeterSource source) const noexcept;

private:
    void meterLevels (SourceMeters& m, const juce::AudioBuffer<float>& buffer, int numSamples) noexcept;

    std::array<SourceMeters, 3> meters;
    bool outputFollowsHost = true; // audio thread (and preparation)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MeteringService)
};

} // namespace Quillotron
