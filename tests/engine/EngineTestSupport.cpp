/*
 * Builds test signals, measures their sample-to-sample steps and moves them through real audio
 * files in a temporary folder. The sine and ramp are generators passed to makeBuffer;
 * writeAudioFile picks a codec by extension and openReader reads the result back through JUCE's
 * basic formats.
 */
#include "EngineTestSupport.h"

#include <cmath>
#include "TempFolder.h"

namespace enginetest
{

juce::AudioBuffer<float> makeBuffer (int channels, int numSamples, const std::function<float (int, int)>& sample)
{
    juce::AudioBuffer<float> b (channels, numSamples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            b.setSample (ch, i, sample (ch, i));
    return b;
}

juce::AudioBuffer<float> makeSine (int channels, int numSamples, double frequency, double sampleRate, float amplitude)
{
    return makeBuffer (channels, numSamples, [=] (int, int i) {
        return amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate);
    });
}

juce::AudioBuffer<float> makeRamp (int channels, int numSamples, float scale)
{
    // Channels other than 0 are negated, so swapped channels show up in the values.
    return makeBuffer (channels, numSamples, [=] (int ch, int i) { return (float) i / scale * (ch == 0 ? 1.0f : -1.0f); });
}

float largestStep (const std::vector<float>& samples, size_t from, size_t to)
{
    // Clamps the default end, the largest size_t, to the vector.
    to = std::min (to, samples.size());
    float largest = 0.0f;
    // Starts at 1 at the earliest because i - 1 is read; fewer than two samples give 0.
    for (size_t i = std::max<size_t> (from, 1); i < to; ++i)
        largest = std::max (largest, std::abs (samples[i] - samples[i - 1]));
    return largest;
}

TempDir::TempDir()
    : dir (ql3::test::makeTemporaryFolder ("ql3-engine-test"))
{
}

TempDir::~TempDir() { dir.deleteRecursively(); }

bool writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, int bitsPerSample)
{
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".wav")
        format = std::make_unique<juce::WavAudioFormat>();
    else if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".ogg")
        format = std::make_unique<juce::OggVorbisAudioFormat>();
    else
        return false;

    // createOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;

    const int quality = ext == ".ogg" ? 8 : 0;
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate, (unsigned) buffer.getNumChannels(),
                                                                              ext == ".ogg" ? 16 : bitsPerSample, {}, quality));
    if (writer == nullptr)
        return false;
    // The writer owns the stream from here; on the failure path above the unique_ptr still frees
    // it.
    stream.release();
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file)
{
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    // Null when no registered format can read the file.
    return std::unique_ptr<juce::AudioFormatReader> (fm.createReaderFor (file));
}

} // namespace enginetest
