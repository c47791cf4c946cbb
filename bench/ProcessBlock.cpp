// The whole processBlock at 48 kHz, 512 frames, stereo: playlist source from memory at a
// foreign file rate (44.1 kHz), low-pass on, metering in Momentary mode. Against the bare
// pass-through at the defaults and against the in-memory source's rendering alone, measured
// interleaved in the same run.
#include "BenchProcessor.h"
#include "PluginProcessor.h"
#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"
#include "audio/RateConverter.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
using ql3bench::setParam;
constexpr double hostRate = 48000.0;
constexpr double fileRate = 44100.0;
constexpr int blockSize = 512;
// 512 / 48000 = 10.67 ms of audio per block, the time a host gives for it.
constexpr double blockSeconds = blockSize / hostRate;

juce::AudioBuffer<float> fileAudio()
{
    const int length = (int) (fileRate * 30.0);
    juce::AudioBuffer<float> b (2, length);
    // The fixed seed gives the same noise in each run, so runs stay comparable. The noise lies
    // within 0.025 either side of a tone of about 440 Hz.
    juce::Random random (3);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, 0.3f * (float) std::sin (0.0627 * i + c) + 0.05f * (random.nextFloat() - 0.5f));
    return b;
}

// Returns a processor that is prepared but still at its default parameters; makeFull builds on it.
std::unique_ptr<Quillotron3AudioProcessor> makeProcessor()
{
    auto p = std::make_unique<Quillotron3AudioProcessor>();
    p->setPlayConfigDetails (2, 2, hostRate, blockSize);
    p->prepareToPlay (hostRate, blockSize);
    return p;
}

// The item as the loader hands it over now: converted to the host's rate (converted once, on the
// loader thread), or as it was before that, at the file's rate (interpolated as it plays).
std::shared_ptr<Quillotron::InMemoryPlaybackSource> makeSource (bool converted = false)
{
    auto s = converted ? std::make_shared<Quillotron::InMemoryPlaybackSource> (Quillotron::RateConverter::convert (fileAudio(), fileRate, hostRate), hostRate)
                       : std::make_shared<Quillotron::InMemoryPlaybackSource> (fileAudio(), fileRate);
    s->prepare (hostRate, blockSize);
    // The loop ends one second before the audio does, so playback wraps inside the file.
    s->setLoop (0.0, 29.0, true);
    return s;
}

// The processors and the source that the single-block benchmarks share. The three processors work
// in place on one buffer, so what one leaves there is the next one's input; the bare source writes
// to its own. For use from one thread.
struct Workloads
{
    Workloads()
    {
        full = makeFull (false);
        fullConverted = makeFull (true);

        bare = makeProcessor();
        sourceOnly = makeSource();

        // Starts with a signal between 0.05 and 0.45 instead of silence.
        buffer.setSize (2, blockSize);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, 0.25f + 0.2f * (float) std::sin (0.01 * i + c));
    }

    static std::unique_ptr<Quillotron3AudioProcessor> makeFull (bool converted)
    {
        auto p = makeProcessor();
        p->audioEngine->setPlaybackSource (makeSource (converted));
        // The source goes straight to the engine, without the playlist, so the transport is told
        // the duration by hand.
        p->transportManager->setDuration (30.0);
        p->setLoopEnabled (true);
        setParam (*p, ql3::id::SOURCE_SELECT, 1.0f);
        setParam (*p, ql3::id::LPF_ENABLED, 1.0f);
        setParam (*p, ql3::id::LPF_FREQ, 5000.0f);
        setParam (*p, ql3::id::METERING_MODE, 2.0f);
        // Playback starts last, once the source, the duration and the other parameters are in
        // place.
        setParam (*p, ql3::id::TRANSPORT_PLAYING, 1.0f);
        return p;
    }

    void fullBlock()
    {
        full->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    void fullConvertedBlock()
    {
        fullConverted->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    void bareBlock()
    {
        bare->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    void sourceBlock()
    {
        // The loop set in makeSource stays in force, so unlike PlaybackBench this times process
        // alone.
        sourceOnly->process (out, blockSize);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }

    std::unique_ptr<Quillotron3AudioProcessor> full, fullConverted, bare;
    std::shared_ptr<Quillotron::InMemoryPlaybackSource> sourceOnly;
    juce::AudioBuffer<float> buffer, out { 2, blockSize };
    juce::MidiBuffer midi;
};

Workloads& workloads()
{
    // Built at the first call and then kept, so its callers fetch it before their timed loop.
    // Playback positions carry on from one benchmark to the next.
    static Workloads w;
    return w;
}

void realTimeCounter (benchmark::State& state)
{
    // kIsRate divides the seconds of audio by the measured time: 1000 blocks are 10.67 s of audio,
    // and if they took 0.1 s the counter shows about 107.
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
    double fullTime = 0.0, convertedTime = 0.0, bareTime = 0.0, sourceTime = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state)
    {
        // Each workload runs 64 blocks (0.68 s of audio) between clock reads, so reading the clock
        // adds next to nothing, while the turns stay short enough for a change in machine speed to
        // hit all four.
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
        for (int i = 0; i < rounds; ++i)
            w.fullConvertedBlock();
        auto t4 = clock::now();
        fullTime += std::chrono::duration<double> (t1 - t0).count();
        bareTime += std::chrono::duration<double> (t2 - t1).count();
        sourceTime += std::chrono::duration<double> (t3 - t2).count();
        convertedTime += std::chrono::duration<double> (t4 - t3).count();
        // Counts the blocks of one workload, not the sum of the four, since each time below is
        // divided into it separately.
        blocks += rounds;
    }
    state.counters["full_xRealTime"] = (double) blocks * blockSeconds / fullTime;
    state.counters["fullConverted_xRealTime"] = (double) blocks * blockSeconds / convertedTime;
    state.counters["passThrough_xRealTime"] = (double) blocks * blockSeconds / bareTime;
    state.counters["source_xRealTime"] = (double) blocks * blockSeconds / sourceTime;
    // Ratios of time, so 3.0 means that the full block costs three times the bare one.
    state.counters["full_over_passThrough"] = fullTime / bareTime;
    state.counters["full_over_source"] = fullTime / sourceTime;
}
// Eight instances with the whole block (the item converted at load) on eight threads at once,
// against one of them alone, in the same run: the cost per block of each.
void BM_EightInstancesOnEightThreads (benchmark::State& state)
{
    // 4000 blocks are 42.7 s of audio, longer than the item, so each run passes the loop point.
    constexpr int instances = 8, blocksEach = 4000;
    std::vector<std::unique_ptr<Quillotron3AudioProcessor>> processors;
    for (int k = 0; k < instances; ++k)
        processors.push_back (Workloads::makeFull (true));

    // Runs the first `count` processors, one thread each, and returns the mean seconds per block.
    // Eight threads of 0.4 s each give 3.2 / 8 / 4000 = 100 us.
    const auto run = [&] (int count) {
        std::atomic<int> ready { 0 };
        std::vector<double> seconds ((size_t) count);
        std::vector<std::thread> threads;
        for (int k = 0; k < count; ++k)
            threads.emplace_back ([&, k] {
                juce::AudioBuffer<float> buffer (2, blockSize);
                juce::MidiBuffer midi;
                // A start gate: each thread reports in and spins until `count` have done so, so
                // that no thread gets a head start while the others are still being created.
                ++ready;
                while (ready.load() < count)
                    std::this_thread::yield();
                const auto t0 = std::chrono::steady_clock::now();
                for (int b = 0; b < blocksEach; ++b)
                {
                    for (int c = 0; c < 2; ++c)
                        buffer.getWritePointer (c)[b % blockSize] = 0.1f;
                    processors[(size_t) k]->processBlock (buffer, midi);
                }
                // Each thread writes its own slot and the sum is taken after the joins, so no lock
                // is needed.
                seconds[(size_t) k] = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
            });
        for (auto& t : threads)
            t.join();
        double sum = 0.0;
        for (auto v : seconds)
            sum += v;
        return sum / count / blocksEach;
    };

    double alone = 0.0, together = 0.0;
    for (auto _ : state)
    {
        alone += run (1);
        together += run (instances);
    }
    const auto n = (double) state.iterations();
    state.counters["alone_us"] = alone / n * 1e6;
    state.counters["eight_us"] = together / n * 1e6;
    // 1.0 means that eight at once cost no more per block than one alone.
    state.counters["eight_over_alone"] = together / alone;
}

// What one prepared instance without its editor holds on the heap (malloc's own count), with an
// item of 30 s in memory and without.
void BM_InstanceMemory (benchmark::State& state)
{
    // uordblks counts the blocks in use inside the arenas and hblkhd those mapped separately.
    // Large buffers may be mapped, so both are needed.
    const auto heap = [] { const auto m = mallinfo2(); return (double) (m.uordblks + m.hblkhd); };
    double bare = 0.0, withItem = 0.0;
    for (auto _ : state)
    {
        const auto h0 = heap();
        auto p = makeProcessor();
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        // Runs some blocks first, so that memory taken on the first calls is counted.
        for (int b = 0; b < 100; ++b)
            p->processBlock (buffer, midi);
        bare = heap() - h0;
        p->audioEngine->setPlaybackSource (makeSource (true));
        // Measured from h0 as well, so it includes the bare instance. The item alone is 1,440,000
        // frames * 2 channels * 4 bytes, about 11 MB.
        withItem = heap() - h0;
        p.reset();
    }
    state.counters["heap_MB"] = bare / 1048576.0;
    state.counters["heap_with_30s_item_MB"] = withItem / 1048576.0;
}
} // namespace

// The calling thread mostly waits in join, so its own CPU time would say little; UseRealTime
// reports wall time.
BENCHMARK (BM_EightInstancesOnEightThreads)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
// One iteration is enough, because the result is a reading of the heap and not a timing.
BENCHMARK (BM_InstanceMemory)->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK (BM_ProcessBlockFull);
BENCHMARK (BM_ProcessBlockPassThroughDefaults);
BENCHMARK (BM_InMemorySourceRenderAlone);
BENCHMARK (BM_ProcessBlockRatios)->Unit (benchmark::kMillisecond);
