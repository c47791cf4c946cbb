// The load of a five-minute 44.1 kHz stereo item, from the restore of its project to the first block
// that plays it: an AAC .m4a (decoded into memory, converted there when the host's rate differs) and
// a WAV (streamed), into a 44.1 kHz and a 48 kHz host project. Blocks run in the offline mode, which
// waits for the load, so the first block's return marks its end. The .m4a is made once with
// Debian's ffmpeg command line (as the tests make theirs).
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
constexpr double fileRate = 44100.0;
constexpr int blockSize = 512;
constexpr double itemSeconds = 300.0;

juce::File itemFile (const juce::String& extension)
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("ql3-load-bench" + extension);
}

juce::File writeItem (const juce::String& extension)
{
    const auto file = itemFile (extension);
    if (file.existsAsFile())
        return file;

    const auto wav = itemFile (".wav");
    if (! wav.existsAsFile())
    {
        const int length = (int) (fileRate * itemSeconds);
        juce::AudioBuffer<float> b (2, length);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                b.setSample (c, i, 0.4f * (float) std::sin (0.0627 * i + c) + 0.1f * (float) std::sin (0.00071 * i));
        juce::WavAudioFormat format;
        auto stream = wav.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), fileRate, 2, 24, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (b, 0, length);
    }
    if (extension == ".wav")
        return wav;

    juce::ChildProcess ffmpeg;
    if (! ffmpeg.start (juce::StringArray { "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                            wav.getFullPathName(), "-c:a", "aac", "-b:a", "256k", file.getFullPathName() })
        || ! ffmpeg.waitForProcessToFinish (120000) || ffmpeg.getExitCode() != 0)
        file.deleteFile();
    return file;
}

void load (benchmark::State& state, const juce::String& extension, double hostRate)
{
    const auto item = writeItem (extension);
    if (! item.existsAsFile())
    {
        state.SkipWithError ("could not make the item (ffmpeg missing?)");
        return;
    }
    const auto project = projectWith (item);
    double heard = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto p = std::make_unique<Quillotron3AudioProcessor>();
        p->setPlayConfigDetails (2, 2, hostRate, blockSize);
        p->prepareToPlay (hostRate, blockSize);
        setParam (*p, ql3::id::SOURCE_SELECT, 1.0f);
        setParam (*p, ql3::id::LPF_ENABLED, 0.0f);
        p->setNonRealtime (true);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        state.ResumeTiming();

        p->setStateInformation (project.getData(), (int) project.getSize());
        setParam (*p, ql3::id::TRANSPORT_PLAYING, 1.0f);
        buffer.clear();
        p->processBlock (buffer, midi);

        state.PauseTiming();
        heard += buffer.getMagnitude (0, 0, blockSize) > 0.05f ? 1.0 : 0.0;
        p.reset();
        state.ResumeTiming();
    }
    state.counters["played"] = heard / (double) state.iterations();
}

void BM_LoadFiveMinutes_M4a_at_44k1 (benchmark::State& state) { load (state, ".m4a", 44100.0); }
void BM_LoadFiveMinutes_M4a_at_48k (benchmark::State& state) { load (state, ".m4a", 48000.0); }
void BM_LoadFiveMinutes_Wav_at_44k1 (benchmark::State& state) { load (state, ".wav", 44100.0); }
void BM_LoadFiveMinutes_Wav_at_48k (benchmark::State& state) { load (state, ".wav", 48000.0); }
BENCHMARK (BM_LoadFiveMinutes_M4a_at_44k1)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_LoadFiveMinutes_M4a_at_48k)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_LoadFiveMinutes_Wav_at_44k1)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_LoadFiveMinutes_Wav_at_48k)->Unit (benchmark::kMillisecond)->Iterations (5);
} // namespace
