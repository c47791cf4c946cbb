// The whole processBlock at 48 kHz, 512 frames, stereo: playlist source from memory at a
// foreign file rate (44.1 kHz), low-pass on, metering in Momentary mode. Against the bare
// pass-through at the defaults and against the in-memory source's rendering alone, measured
// interleaved in the same run.
#include "PluginProcessor.h"
#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace
{
constexpr double hostRate = 48000.0;
constexpr double fileRate = 44100.0;
constexpr int blockSize = 512;
// 512 / 48000 s, about 10.67 ms of audio per block.
constexpr double blockSeconds = blockSize / hostRate;

juce::AudioBuffer<float> fileAudio()
{
    const int length = (int) (fileRate * 30.0);
    juce::AudioBuffer<float> b (2, length);
    // With a fixed seed, the two sources made from this function hold identical audio.
    juce::Random random (3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, 0.3f * (float) std::sin (0.0627 * i + c) + 0.05f * (random.nextFloat() - 0.5f));
    return b;
}

// Takes the value in the parameter's own units and converts it to the 0..1 range that
// setValueNotifyingHost expects. The id must name a ranged parameter of this processor.
void setParam (Quillotron3AudioProcessor& p, const juce::ParameterID& id, float plain)
{
    auto* rp = dynamic_cast<juce::RangedAudioParameter*> (p.parameters.getParameter (id.getParamID()));
    rp->setValueNotifyingHost (rp->convertTo0to1 (plain));
}

std::unique_ptr<Quillotron3AudioProcessor> makeProcessor()
{
    auto p = std::make_unique<Quillotron3AudioProcessor>();
    // The layout, rate and block size are set before prepareToPlay, so the processor prepares with
    // the same format that the benchmarks feed it.
    p->setPlayConfigDetails (2, 2, hostRate, blockSize);
    p->prepareToPlay (hostRate, blockSize);
    return p;
}

std::shared_ptr<Quillotron::InMemoryPlaybackSource> makeSource()
{
    auto s = std::make_shared<Quillotron::InMemoryPlaybackSource> (fileAudio(), fileRate);
    s->prepare (hostRate, blockSize);
    // The loop ends one second before the end of the 30 s file, so it wraps inside the material.
    // It is set once here, not per block.
    s->setLoop (0.0, 29.0, true);
    return s;
}

// The three workloads and the buffers they use. The full processor and the lone source get
// separate source objects, so neither moves the other's playback position.
struct Workloads
{
    Workloads()
    {
        full = makeProcessor();
        full->audioEngine->setPlaybackSource (makeSource());
        full->transportManager->setDuration (30.0);
        full->setLoopEnabled (true);
        setParam (*full, ql3::id::SOURCE_SELECT, 1.0f);
        setParam (*full, ql3::id::LPF_ENABLED, 1.0f);
        setParam (*full, ql3::id::LPF_FREQ, 5000.0f);
        setParam (*full, ql3::id::METERING_MODE, 2.0f);
        // Playback is switched on after the source, duration, loop and other parameters are in
        // place.
        setParam (*full, ql3::id::TRANSPORT_PLAYING, 1.0f);

        // This processor keeps its default parameters and gets no playback source.
        bare = makeProcessor();
        sourceOnly = makeSource();

        buffer.setSize (2, blockSize);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, 0.25f + 0.2f * (float) std::sin (0.01 * i + c));
    }

    // The buffer is processed in place and is not refilled, so each call starts from what the
    // previous fullBlock or bareBlock left in it.
    void fullBlock()
    {
        full->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    void bareBlock()
    {
        bare->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    // Renders into its own buffer, so it leaves the input of the two processors untouched.
    void sourceBlock()
    {
        sourceOnly->process (out, blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }

    std::unique_ptr<Quillotron3AudioProcessor> full, bare;
    std::shared_ptr<Quillotron::InMemoryPlaybackSource> sourceOnly;
    juce::AudioBuffer<float> buffer, out { 2, blockSize };
    juce::MidiBuffer midi;
};

Workloads& workloads()
{
    // One set serves all the benchmarks here. They fetch it before their timed loops, so building
    // it is not measured, but its playback positions and buffer contents carry over from one
    // benchmark to the next.
    static Workloads w;
    return w;
}

// Call it after the timed loop, when the iteration count is final. The rate flag divides by the
// measured time: 10000 iterations are about 106.7 s of audio, which in 0.5 s of measured time
// gives about 213.
void realTimeCounter (benchmark::State& state)
{
    state.counters["xRealTime"] = benchmark::Counter ((double) state.iterations() * blockSeconds,
                                                      benchmark::Counter::kIsRate);
}

void BM_ProcessBlockFull (benchmark::State& state)
{
    auto& w = workloads();
    for (auto _ : state)
        w.fullBlock();
    realTimeCounter (state);
}

void BM_ProcessBlockPassThroughDefaults (benchmark::State& state)
{
    auto& w = workloads();
    for (auto _ : state)
        w.bareBlock();
    realTimeCounter (state);
}

void BM_InMemorySourceRenderAlone (benchmark::State& state)
{
    auto& w = workloads();
    for (auto _ : state)
        w.sourceBlock();
    realTimeCounter (state);
}

// The three interleaved, so that the ratios come from the same moments of the run.
void BM_ProcessBlockRatios (benchmark::State& state)
{
    auto& w = workloads();
    using clock = std::chrono::steady_clock;
    double fullTime = 0.0, bareTime = 0.0, sourceTime = 0.0;
    // Counts the blocks of one workload, not the sum of the three, since each runs the same number
    // of rounds.
    std::int64_t blocks = 0;
    for (auto _ : state)
    {
        // One clock reading per 64 blocks keeps the clock's own cost small beside the work. Each
        // workload covers 64 * 10.67 ms, about 0.68 s of audio, per iteration.
        constexpr int rounds = 64;
        auto t0 = clock::now();
        for (int i = 0; i < rounds; ++i)
            w.fullBlock();
        auto t1 = clock::now();
        for (int i = 0; i < rounds; ++i)
            w.bareBlock();
        auto t2 = clock::now();
        for (int i = 0; i < rounds; ++i)
            w.sourceBlock();
        auto t3 = clock::now();
        fullTime += std::chrono::duration<double> (t1 - t0).count();
        bareTime += std::chrono::duration<double> (t2 - t1).count();
        sourceTime += std::chrono::duration<double> (t3 - t2).count();
        blocks += rounds;
    }
    // These are finished figures, so they carry no rate flag. If 6400 blocks, about 68.3 s of
    // audio, take 0.5 s, the counter shows about 137.
    state.counters["full_xRealTime"] = (double) blocks * blockSeconds / fullTime;
    state.counters["passThrough_xRealTime"] = (double) blocks * blockSeconds / bareTime;
    state.counters["source_xRealTime"] = (double) blocks * blockSeconds / sourceTime;
    // Both ratios put the full block on top: 4 means that it takes four times as long as the other
    // workload.
    state.counters["full_over_passThrough"] = fullTime / bareTime;
    state.counters["full_over_source"] = fullTime / sourceTime;
}
} // namespace

BENCHMARK (BM_ProcessBlockFull);
BENCHMARK (BM_ProcessBlockPassThroughDefaults);
BENCHMARK (BM_InMemorySourceRenderAlone);
BENCHMARK (BM_ProcessBlockRatios)->Unit (benchmark::kMillisecond);
