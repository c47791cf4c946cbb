#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace Quillotron
{
// Converts a stereo signal from one sample rate to another with libsoxr (its high-quality recipe:
// 20-bit precision, linear phase, passband flat to 0.01 dB up to 91 % of the lower Nyquist
// frequency, everything above it attenuated below the precision). Never on the audio thread.
//
// Output sample p is the input signal at time p / outputRate: the converter's own delay is
// compensated. Reads continue where the last one ended; a read elsewhere restarts the converter
// from an input sample that lies on the output's grid (for 44.1 to 48 kHz every 147th) and far
// enough before the read for the filter to have settled, so that any read gives the samples a
// read from the start gives, to the converter's precision.
class RateConverter
{
public:
    // Input samples [inputStart, inputStart + count) into channels 0 and 1 of dest from destStart.
    using Fetch = std::function<void (juce::AudioBuffer<float>& dest, int destStart, int count, juce::int64 inputStart)>;

    RateConverter (double inputRate, double outputRate, juce::int64 inputLength);
    ~RateConverter();

    // Output samples the whole input gives: inputLength * outputRate / inputRate, rounded up.
    juce::int64 getOutputLength() const noexcept { return outputLength; }
    static juce::int64 outputLengthFor (double inputRate, double outputRate, juce::int64 inputLength) noexcept;

    // Output samples [outputStart, outputStart + count) into channels 0 and 1 of dest from
    // destStart; past the end they are silent. False when libsoxr could not be loaded or set up
    // (silence).
    bool read (juce::AudioBuffer<float>& dest, int destStart, int count, juce::int64 outputStart, const Fetch& fetch);

    // Why no conversion can be made (libsoxr cannot be loaded); empty when it can.
    static juce::String unavailableReason();

    // A whole stereo buffer at once (the loader's in-memory items).
    static juce::AudioBuffer<float> convert (const juce::AudioBuffer<float>& input, double inputRate, double outputRate);

private:
    void restart (juce::int64 outputStart);
    bool pull (juce::AudioBuffer<float>& dest, int destStart, int count, const Fetch& fetch);

    struct Soxr;
    std::unique_ptr<Soxr> soxr;
    const double inputRate, outputRate;
    const juce::int64 inputLength, outputLength;
    juce::int64 gridInput = 1, gridOutput = 1; // every gridInput-th input sample is an output sample

    juce::int64 nextOutput = -1; // output position of the next sample the converter gives (-1: none yet)
    juce::int64 nextInput = 0;   // next input sample to fetch
    bool flushed = false;        // the input's end was handed over
    juce::AudioBuffer<float> input;
    int inputOffset = 0, inputFill = 0; // fetched input not yet taken by the converter
    juce::AudioBuffer<float> discard;

    JUCE_DECLARE_NON_COPYABLE (RateConverter)
};
} // namespace Quillotron
