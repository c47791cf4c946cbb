// Work the meters skip or do in another order must not change a reading: digital silence into
// K-weighting at rest (the playlist point while nothing plays), an output point whose samples are
// the host's (the pass-through), and the K-weighting evaluated several samples at a time. Each
// momentary loudness is checked block by block against a plain reference meter fed the same
// samples: a direct-form K-weighting, squares in single precision and a 400 ms window summed anew
// every block.
#include "audio/MeteringService.h"
#include "audio/MomentaryProcessor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <functional>

using Quillotron::MeteringService;
using Quillotron::MomentaryProcessor;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

class ReferenceMeter
{
public:
    ReferenceMeter()
        : stages { MomentaryProcessor::preFilterFor (rate), MomentaryProcessor::rlbFilterFor (rate) },
          window ((size_t) (rate * 0.4))
    {
    }

    float process (const float* left, const float* right, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            for (int c = 0; c < 2; ++c)
            {
                double x = (c == 0 ? left : right)[i];
                for (int s = 0; s < 2; ++s)
                {
                    const auto& f = stages[s];
                    auto& st = state[c][s];
                    const double y = f.b0 * x + f.b1 * st[0] + f.b2 * st[1] - f.a1 * st[2] - f.a2 * st[3];
                    st[1] = st[0];
                    st[0] = x;
                    st[3] = st[2];
                    st[2] = y;
                    x = y;
                }
                const auto z = (float) x;
                squares[c].push_back (z * z);
                if (squares[c].size() > window)
                    squares[c].pop_front();
            }
        }
        double mean = 0.0;
        for (const auto& s : squares)
        {
            double sum = 0.0;
            for (const float v : s)
                sum += v;
            mean += sum / (double) s.size();
        }
        return mean > 0.0 ? std::max (10.0f * std::log10 ((float) mean) - 0.691f, -70.0f) : -70.0f;
    }

private:
    MomentaryProcessor::Biquad stages[2];
    double state[2][2][4] {};
    std::deque<float> squares[2];
    size_t window;
};

juce::AudioBuffer<float> blockOf (const std::function<float (int channel, int i)>& f, int start)
{
    juce::AudioBuffer<float> b (2, block);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < block; ++i)
            b.setSample (c, i, f (c, start + i));
    return b;
}

float tone (int c, int i) { return 0.3f * (float) std::sin (0.05 * i + c) + 0.1f * (float) std::sin (0.0031 * i); }
} // namespace

TEST (MeteringShortcuts, SilenceIntoFiltersAtRestReadsAsTheFiltersWould)
{
    const juce::ScopedNoDenormals noDenormals; // as on the audio thread: the filters come to rest
    MomentaryProcessor meter;
    meter.prepareToPlay (rate, block);
    ReferenceMeter reference;

    // Silence from the start, a tone, 8 s of silence (the filters decay to rest, then the window
    // empties), the tone again.
    const auto seconds = [] (double s) { return (int) (s * rate / block); };
    int b = 0;
    for (const auto& [blocks, loud] : { std::pair { seconds (1.0), false }, std::pair { seconds (1.0), true },
                                        std::pair { seconds (8.0), false }, std::pair { seconds (1.0), true } })
        for (int k = 0; k < blocks; ++k, ++b)
        {
            const bool audible = loud; // (a structured binding cannot be captured before C++20)
            const auto input = blockOf ([audible] (int c, int i) { return audible ? tone (c, i) : 0.0f; }, b * block);
            meter.process (input.getReadPointer (0), input.getReadPointer (1), block);
            const float expected = reference.process (input.getReadPointer (0), input.getReadPointer (1), block);
            ASSERT_NEAR (meter.momentaryLoudness.load(), expected, 1.0e-6) << "block " << b;
        }
}

TEST (MeteringShortcuts, AnOutputThatIsTheHostsReadsAsItsOwnMeterWould)
{
    const juce::ScopedNoDenormals noDenormals;
    MeteringService service;
    service.prepareToPlay (rate, block);
    ReferenceMeter host, playlist, output;

    // The output is the host's signal, then its own (half of it), then the host's again; the
    // playlist is silent, then plays.
    for (int b = 0; b < (int) (5.0 * rate / block); ++b)
    {
        const double t = b * block / rate;
        const auto hostIn = blockOf (tone, b * block);
        const auto playlistIn = blockOf ([t] (int c, int i) { return t < 3.0 ? 0.0f : 0.5f * tone (1 - c, i); }, b * block);
        auto outputIn = hostIn;
        if (t >= 2.0 && t < 3.0)
            outputIn.applyGain (0.5f);

        service.processBlock (hostIn, playlistIn, outputIn, block);
        const auto reading = [&service] (MeteringService::MeterSource s) {
            return service.getMeters (s).momentaryProcessor->momentaryLoudness.load();
        };
        ASSERT_NEAR (reading (MeteringService::MeterSource::Host), host.process (hostIn.getReadPointer (0), hostIn.getReadPointer (1), block), 1.0e-6) << b;
        ASSERT_NEAR (reading (MeteringService::MeterSource::Playlist),
                     playlist.process (playlistIn.getReadPointer (0), playlistIn.getReadPointer (1), block), 1.0e-6) << b;
        ASSERT_NEAR (reading (MeteringService::MeterSource::Output),
                     output.process (outputIn.getReadPointer (0), outputIn.getReadPointer (1), block), 1.0e-6) << b;
    }
}

TEST (MeteringShortcuts, BlockwiseKWeightingReadsAsTheDirectForm)
{
    const juce::ScopedNoDenormals noDenormals;
    for (const int length : { 0, 4, 8 })
    {
        if (! MomentaryProcessor::limitBlockLength (length))
            continue; // this CPU has no such path
        MomentaryProcessor meter;
        meter.prepareToPlay (rate, block);
        ReferenceMeter reference;
        juce::Random random (5);
        int position = 0;
        // Odd lengths (the steps after the last whole block of samples), one longer than the
        // prepared block (in pieces), a non-finite sample and silence.
        for (int k = 0; k < 400; ++k)
        {
            const int n = std::array { 512, 1, 7, 10, 333, 2048, 64, 9 }[(size_t) k % 8];
            juce::AudioBuffer<float> in (2, n);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    in.setSample (c, i, k > 300 && k < 330 ? 0.0f : 0.5f * (random.nextFloat() - 0.5f) + 0.3f * tone (c, position + i));
            position += n;
            meter.process (in.getReadPointer (0), in.getReadPointer (1), n);
            const float expected = reference.process (in.getReadPointer (0), in.getReadPointer (1), n);
            ASSERT_NEAR (meter.momentaryLoudness.load(), expected, 1.0e-6) << "block length " << length << ", block " << k;
        }
    }
    MomentaryProcessor::limitBlockLength (8);
}

// The three points' K-weightings run side by side: each reads as its own meter alone would,
// through blocks of odd lengths, a point at rest in silence, a playlist block shorter than the
// others, with a stereo and with a single-channel output (which counts twice).
TEST (MeteringShortcuts, PointsKWeightedTogetherReadAsEachAlone)
{
    const juce::ScopedNoDenormals noDenormals;
    for (const auto [length, monoOutput] : { std::pair { 0, false }, std::pair { 4, false }, std::pair { 8, false }, std::pair { 8, true } })
    {
        if (! MomentaryProcessor::limitBlockLength (length))
            continue;
        MeteringService service;
        service.prepareToPlay (rate, block);
        ReferenceMeter host, playlist, output;
        juce::Random random (9);
        int position = 0;
        for (int k = 0; k < 240; ++k)
        {
            const int n = std::array { 512, 1, 7, 10, 333, 2048, 64, 9 }[(size_t) k % 8];
            const bool playlistSilent = k < 40;
            const int np = k % 16 == 5 ? n / 2 : n;
            juce::AudioBuffer<float> hostIn (2, n), playlistIn (2, np), outputIn (monoOutput ? 1 : 2, n);
            for (int c = 0; c < 2; ++c)
            {
                for (int i = 0; i < n; ++i)
                    hostIn.setSample (c, i, 0.3f * tone (c, position + i) + 0.2f * (random.nextFloat() - 0.5f));
                for (int i = 0; i < np; ++i)
                    playlistIn.setSample (c, i, playlistSilent ? 0.0f : 0.5f * tone (1 - c, position + i));
            }
            for (int c = 0; c < outputIn.getNumChannels(); ++c)
                for (int i = 0; i < n; ++i)
                    outputIn.setSample (c, i, 0.5f * hostIn.getSample (c, i) + 0.5f * (i < np ? playlistIn.getSample (c, i) : 0.0f));
            position += n;

            service.processBlock (hostIn, playlistIn, outputIn, n);
            const auto reading = [&service] (MeteringService::MeterSource s) {
                return service.getMeters (s).momentaryProcessor->momentaryLoudness.load();
            };
            const auto* outRight = outputIn.getReadPointer (monoOutput ? 0 : 1);
            ASSERT_NEAR (reading (MeteringService::MeterSource::Host), host.process (hostIn.getReadPointer (0), hostIn.getReadPointer (1), n), 1.0e-6)
                << "block length " << length << ", block " << k;
            ASSERT_NEAR (reading (MeteringService::MeterSource::Playlist),
                         playlist.process (playlistIn.getReadPointer (0), playlistIn.getReadPointer (1), np), 1.0e-6)
                << "block length " << length << ", block " << k;
            ASSERT_NEAR (reading (MeteringService::MeterSource::Output), output.process (outputIn.getReadPointer (0), outRight, n), 1.0e-6)
                << "block length " << length << (monoOutput ? ", one output channel" : "") << ", block " << k;
        }
    }
    MomentaryProcessor::limitBlockLength (8);
}
