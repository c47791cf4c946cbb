/*
 * Times the playback sources on their own, outside the plug-in: an in-memory source, a streaming
 * source and JUCE's resampler render 512-frame blocks for a 48 kHz host, and the loader's rate
 * conversion is timed by itself. The material comes from testFile, written to a temporary WAV
 * where a source streams from disk. Setup runs before the timed loop; a source is prepared before
 * its first block, and a streaming source is polled with isPreReadReady until its read-ahead has
 * caught up. The last declaration passes benchmark names as strings, so a renamed benchmark must
 * be renamed there too.
 */
#include "BenchRatios.h"

#include "audio/InMemoryPlaybackSource.h"
#include "audio/RateConverter.h"
#include "audio/StreamingPlaybackSource.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace Quillotron;

namespace
{
    constexpr int blockSize = 512;
    constexpr double fileRate = 44100.0, hostRate = 48000.0;

    juce::AudioBuffer<float> testFile (int seconds)
    {
        // The cast binds to fileRate before the multiplication: 30 s gives 44100 * 30 = 1,323,000
        // frames.
        juce::AudioBuffer<float> b (2, (int) fileRate * seconds);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (ch ? 440.0 : 550.0) * i / fileRate));
        return b;
    }

    // Our in-memory source: a 44.1 kHz file at a 48 kHz host, 512-frame blocks.
    void BM_InMemorySource_44k1_at_48k (benchmark::State& state)
    {
        InMemoryPlaybackSource source (testFile (30), fileRate);
        source.prepare (hostRate, blockSize);
        juce::AudioBuffer<float> out (2, blockSize);
        for (auto _ : state)
        {
            // Set again before each block and inside the timed region, so the figure includes the
            // cost of this call. The loop keeps the 30 s of audio from running out however many
            // iterations the library picks.
            source.setLoop (0.0, 30.0, true);
            source.process (out, blockSize);
            // Reading one rendered sample keeps the compiler from dropping the work as unused.
            benchmark::DoNotOptimize (out.getReadPointer (0)[7]);
        }
    }
    BENCHMARK (BM_InMemorySource_44k1_at_48k);

    // What a JUCE developer would use for the same job.
    void BM_JuceResamplingSource_44k1_at_48k (benchmark::State& state)
    {
        juce::MemoryAudioSource memory (*new juce::AudioBuffer<float> (testFile (30)), false, true);
        juce::ResamplingAudioSource resampler (&memory, false, 2);
        // The ratio is input samples per output sample: 44100 / 48000 = 0.91875, so a block of 512
        // takes about 470 from the file.
        resampler.setResamplingRatio (fileRate / hostRate);
        resampler.prepareToPlay (blockSize, hostRate);
        juce::AudioBuffer<float> out (2, blockSize);
        juce::AudioSourceChannelInfo info (&out, 0, blockSize);
        for (auto _ : state)
        {
            resampler.getNextAudioBlock (info);
            benchmark::DoNotOptimize (out.getReadPointer (0)[7]);
        }
    }
    BENCHMARK (BM_JuceResamplingSource_44k1_at_48k);

    // The streaming source on a file on disk, in its steady state: a loop that the
    // read-ahead holds, so the figure is the audio thread's own cost per block.
    void BM_StreamingSource_44k1_at_48k (benchmark::State& state)
    {
        const auto file = juce::File::createTempFile (".wav");
        {
            // The inner scope ends the writer before the file is opened for reading, which
            // completes the WAV header and flushes the data. The writer owns the stream once it is
            // made, so the unique_ptr lets go of it; otherwise the stream would be deleted twice.
            auto stream = file.createOutputStream();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), fileRate, 2, 24, {}, 0));
            stream.release();
            const auto data = testFile (10);
            writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
        }
        juce::AudioFormatManager fm;
        fm.registerBasicFormats();
        StreamingPlaybackSource source (std::unique_ptr<juce::AudioFormatReader> (fm.createReaderFor (file)));
        source.prepare (hostRate, blockSize);
        juce::AudioBuffer<float> out (2, blockSize);
        source.setLoop (0.5, 2.0, true);
        while (! source.isPreReadReady())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        // One pass of the loop, so that the ring holds all of it.
        for (int k = 0; k < 200; ++k)
        {
            source.setLoop (0.5, 2.0, true);
            while (! source.isPreReadReady())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            source.process (out, blockSize);
        }
        for (auto _ : state)
        {
            // No wait for the read-ahead here, unlike the warm-up: a wait would put the reader's
            // time into the audio thread's figure.
            source.setLoop (0.5, 2.0, true);
            source.process (out, blockSize);
            benchmark::DoNotOptimize (out.getReadPointer (0)[7]);
        }
        // The source lets go before its file is deleted.
        source.release();
        file.deleteFile();
    }
    BENCHMARK (BM_StreamingSource_44k1_at_48k);

    // A seek outside the streaming read-ahead, warm page cache: the time from seek() to the
    // read-ahead holding the next block at the new position (the block after it plays from there).
    void streamingFarSeek (benchmark::State& state, double itemRate)
    {
        const auto file = juce::File::createTempFile (".wav");
        {
            auto stream = file.createOutputStream();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), itemRate, 2, 24, {}, 0));
            stream.release();
            // The samples are made for 44.1 kHz whatever itemRate is. Written as a 48 kHz file,
            // the 1,323,000 frames last 27.6 s, still past the far seek target at 24 s.
            const auto data = testFile (30);
            writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
        }
        juce::AudioFormatManager fm;
        fm.registerBasicFormats();
        StreamingPlaybackSource source (std::unique_ptr<juce::AudioFormatReader> (fm.createReaderFor (file)));
        source.prepare (hostRate, blockSize);
        juce::AudioBuffer<float> out (2, blockSize);
        bool far = false;
        for (auto _ : state)
        {
            far = ! far;
            // The target alternates between 24 s and 3 s, so each seek after the first jumps 21 s
            // from the last one, away from what was read around the old position.
            source.seek (far ? 24.0 : 3.0);
            // Yields instead of sleeping: a 1 ms sleep would round up a time that is reported in
            // microseconds.
            while (! source.isPreReadReady())
                std::this_thread::yield();
            // One block is played outside the timing, so that the next seek starts from a source
            // that has played at this position.
            state.PauseTiming();
            source.setLoop (0.0, 0.0, false);
            source.process (out, blockSize);
            state.ResumeTiming();
        }
        source.release();
        file.deleteFile();
    }
    void BM_StreamingFarSeekUntilReady_48k_at_48k (benchmark::State& state) { streamingFarSeek (state, hostRate); }
    void BM_StreamingFarSeekUntilReady_44k1_at_48k (benchmark::State& state) { streamingFarSeek (state, fileRate); }
    // UseRealTime makes wall time the measure, because what counts is how long the caller waits,
    // not the CPU time it spends polling.
    BENCHMARK (BM_StreamingFarSeekUntilReady_48k_at_48k)->Unit (benchmark::kMicrosecond)->UseRealTime();
    BENCHMARK (BM_StreamingFarSeekUntilReady_44k1_at_48k)->Unit (benchmark::kMicrosecond)->UseRealTime();

    // What the loader now hands the in-memory source: the file converted to the host's rate.
    void BM_InMemorySource_converted_at_48k (benchmark::State& state)
    {
        // The conversion happens once, before the timed loop. File rate and host rate are then
        // equal for the source, so the difference from the 44.1 kHz variant is the cost of
        // interpolating while playing.
        InMemoryPlaybackSource source (RateConverter::convert (testFile (30), fileRate, hostRate), hostRate);
        source.prepare (hostRate, blockSize);
        juce::AudioBuffer<float> out (2, blockSize);
        for (auto _ : state)
        {
            source.setLoop (0.0, 30.0, true);
            source.process (out, blockSize);
            benchmark::DoNotOptimize (out.getReadPointer (0)[7]);
        }
    }
    BENCHMARK (BM_InMemorySource_converted_at_48k);

    // The conversion a load of a five-minute 44.1 kHz stereo item into a 48 kHz project adds
    // (loader thread); the streaming read-ahead does the same work as it reads.
    void BM_ConvertFiveMinutes_44k1_to_48k (benchmark::State& state)
    {
        // Thirty copies of a ten-second piece make the 13,230,000 frames, which is cheaper than
        // computing each sine. Ten seconds hold whole cycles of both tones (5500 and 4400), so the
        // seams do not click.
        const auto five = [] {
            juce::AudioBuffer<float> b (2, (int) fileRate * 300);
            const auto ten = testFile (10);
            for (int k = 0; k < 30; ++k)
                for (int c = 0; c < 2; ++c)
                    b.copyFrom (c, k * ten.getNumSamples(), ten, c, 0, ten.getNumSamples());
            return b;
        }();
        for (auto _ : state)
        {
            auto converted = RateConverter::convert (five, fileRate, hostRate);
            benchmark::DoNotOptimize (converted.getReadPointer (0)[7]);
        }
    }
    BENCHMARK (BM_ConvertFiveMinutes_44k1_to_48k)->Unit (benchmark::kMillisecond)->Iterations (3);

    // The initialiser registers the report lines before main runs; the constant exists to give the
    // calls a place. They are chained with &&, so a call that returns false keeps the ones after
    // it from running. The baseline comes first, then the candidate.
    const bool ratiosAdded = ql3bench::addRatio ("In-memory source vs juce::ResamplingAudioSource (44.1 kHz file, 48 kHz host, 512 frames)",
                                                 "BM_JuceResamplingSource_44k1_at_48k", "BM_InMemorySource_44k1_at_48k")
                             && ql3bench::addRatio ("Streaming source vs in-memory source, audio-thread cost per block (in-memory time / streaming time)",
                                                    "BM_InMemorySource_44k1_at_48k", "BM_StreamingSource_44k1_at_48k")
                             && ql3bench::addRealTime ("In-memory source", "BM_InMemorySource_44k1_at_48k", blockSize / hostRate)
                             && ql3bench::addRealTime ("In-memory source, converted at load", "BM_InMemorySource_converted_at_48k", blockSize / hostRate)
                             && ql3bench::addRealTime ("Converting five minutes", "BM_ConvertFiveMinutes_44k1_to_48k", 300.0)
                             && ql3bench::addRealTime ("Streaming source", "BM_StreamingSource_44k1_at_48k", blockSize / hostRate);
} // namespace
