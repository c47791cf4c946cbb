// An offline render (export) of a 60 s item right after its project is restored: 44.1 kHz WAV and
// FLAC in a 48 kHz host project, 512 frames, blocks back to back in the offline mode on this thread
// while no message loop runs (as a host that renders on its message thread). Reports the speed
// (x real time) and how much of the item the render holds.
#include "BenchProcessor.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>

namespace
{
using ql3bench::setParam;
using ql3bench::projectWith;
constexpr double hostRate = 48000.0;
constexpr double fileRate = 44100.0;
constexpr int blockSize = 512;
constexpr double itemSeconds = 60.0;

juce::File writeItem (juce::AudioFormat& format, const juce::String& extension)
{
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ql3-offline-bench" + extension);
    if (file.existsAsFile())
        return file;
    const int length = (int) (fileRate * itemSeconds);
    juce::AudioBuffer<float> b (2, length);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, 0.4f * (float) std::sin (0.0627 * i + c));
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), fileRate, 2, 24, {}, 0));
    stream.release();
    writer->writeFromAudioSampleBuffer (b, 0, length);
    return file;
}

void render (benchmark::State& state, juce::AudioFormat& format, const juce::String& extension)
{
    const auto item = writeItem (format, extension);
    const auto project = projectWith (item);
    const int blocks = (int) (itemSeconds * hostRate / blockSize) - 1;
    double seconds = 0.0, heard = 0.0;
    for (auto _ : state)
    {
        Quillotron3AudioProcessor p;
        p.setPlayConfigDetails (2, 2, hostRate, blockSize);
        p.prepareToPlay (hostRate, blockSize);
        p.setStateInformation (project.getData(), (int) project.getSize());
        setParam (p, ql3::id::SOURCE_SELECT, 1.0f);
        setParam (p, ql3::id::LPF_ENABLED, 0.0f);
        setParam (p, ql3::id::TRANSPORT_PLAYING, 1.0f);
        p.setNonRealtime (true);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        int audible = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            p.processBlock (buffer, midi);
            audible += buffer.getMagnitude (0, 0, blockSize) > 0.1f ? 1 : 0;
        }
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        heard += audible * blockSize / hostRate;
    }
    const auto runs = (double) state.iterations();
    state.counters["x_real_time"] = blocks * blockSize / hostRate / (seconds / runs);
    state.counters["item_heard_s"] = heard / runs;
}

void BM_OfflineRender_Wav (benchmark::State& state)
{
    juce::WavAudioFormat wav;
    render (state, wav, ".wav");
}
BENCHMARK (BM_OfflineRender_Wav)->Unit (benchmark::kMillisecond)->Iterations (5);

void BM_OfflineRender_Flac (benchmark::State& state)
{
    juce::FlacAudioFormat flac;
    render (state, flac, ".flac");
}
BENCHMARK (BM_OfflineRender_Flac)->Unit (benchmark::kMillisecond)->Iterations (5);
} // namespace
