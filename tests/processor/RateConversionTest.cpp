// Files at another rate than the host's play as they are: the processor's output for a tone in a
// streamed (WAV) and an in-memory (ALAC .m4a) item, against the tone itself. Rendered offline, so
// that every read is in time.
#include "ProcessorFixture.h"

#include <cmath>
#include <cstdlib>

using namespace ql3::test;
namespace id = ql3::id;

namespace
{
constexpr double toneLevel = 0.70794578; // -3 dBFS

double dB (double x) { return 20.0 * std::log10 (juce::jmax (x, 1.0e-30)); }

// The tone at `frequency` fitted to y (amplitude and phase, least squares) and what is left.
struct Fit
{
    double amplitude = 0.0;
    double residualPeak = 0.0; // as a sine's peak: the RMS of what is not the tone, times sqrt 2
};

Fit fitTone (const float* y, int n, double frequency, double rate)
{
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
    for (int i = 0; i < n; ++i)
    {
        const double c = std::cos (w * i), s = std::sin (w * i);
        cc += c * c, ss += s * s, cs += c * s, yc += y[i] * c, ys += y[i] * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double residual = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double r = y[i] - (a * std::cos (w * i) + b * std::sin (w * i));
        residual += r * r;
    }
    return { std::hypot (a, b), std::sqrt (2.0 * residual / n) };
}

class RateConversion : public ProcessorTest
{
protected:
    // A mono tone at -3 dBFS, 1.5 s: 32-bit float WAV (streamed) or 32-bit ALAC .m4a (in memory).
    juce::File tone (const juce::String& extension, double frequency, double rate)
    {
        const auto f = files.file (juce::String (frequency, 0) + "Hz-" + juce::String (rate, 0) + extension);
        const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=" + juce::String (toneLevel, 8)
                             + "*sin(2*PI*" + juce::String (frequency, 1) + "*t):s=" + juce::String ((int) rate) + ":d=1.5' "
                             + (extension == ".wav" ? "-c:a pcm_f32le" : "-c:a alac -sample_fmt s32p") + " '" + f.getFullPathName() + "'";
        EXPECT_EQ (std::system (command.toRawUTF8()), 0) << command;
        return f;
    }

    // One second of the item's output from 0.25 s on, at the host rate.
    juce::AudioBuffer<float> play (const juce::File& f, double hostRate)
    {
        p = std::make_unique<Quillotron3AudioProcessor>();
        prepare (hostRate, 512);
        loadPlaylist ({ f }, 0);
        set (id::SOURCE_SELECT, 1.0f);
        set (id::LPF_ENABLED, 0.0f);
        set (id::TRANSPORT_PLAYING, 1.0f);
        p->setNonRealtime (true);
        const int skip = (int) (0.25 * hostRate), n = (int) hostRate;
        juce::AudioBuffer<float> out (2, n);
        for (int pos = -skip; pos < n; pos += 512)
        {
            const auto block = processSilence (512);
            for (int i = 0; i < 512; ++i)
                if (pos + i >= 0 && pos + i < n)
                    for (int c = 0; c < 2; ++c)
                        out.setSample (c, pos + i, block.getSample (c, i));
        }
        return out;
    }
};
} // namespace

// Passband flat to 0.05 dB up to 20 kHz, every other product at or below -110 dBFS, and content
// above the host's Nyquist frequency gone to -110 dBFS, for both kinds of source.
TEST_F (RateConversion, TonesKeepTheirLevelAndGainNothing)
{
    struct Pair
    {
        double file, host;
    };
    for (const char* extension : { ".wav", ".m4a" })
        for (const auto [fileRate, hostRate] : { Pair { 44100, 48000 }, Pair { 48000, 44100 }, Pair { 96000, 44100 },
                                                  Pair { 96000, 48000 }, Pair { 44100, 96000 } })
            for (const double frequency : { 1000.0, 10000.0, 18000.0, 20000.0, 30000.0 })
            {
                const bool ultrasonic = frequency > hostRate / 2.0;
                if (frequency >= fileRate / 2.0 || (ultrasonic && fileRate < 96000.0))
                    continue;
                const auto what = juce::String (extension) + " " + juce::String (fileRate) + " Hz in " + juce::String (hostRate)
                                  + " Hz, " + juce::String (frequency) + " Hz";
                const auto out = play (tone (extension, frequency, fileRate), hostRate);
                const auto* y = out.getReadPointer (0);
                if (ultrasonic)
                {
                    EXPECT_LE (dB (out.getMagnitude (0, 0, out.getNumSamples())), -110.0) << what;
                    continue;
                }
                const auto fit = fitTone (y, out.getNumSamples(), frequency, hostRate);
                EXPECT_NEAR (dB (fit.amplitude / toneLevel), 0.0, 0.05) << what;
                EXPECT_LE (dB (fit.residualPeak), -110.0) << what;
            }
}

// At the host's own rate the samples pass as they are.
TEST_F (RateConversion, AtTheHostsRateSamplesPassBitExact)
{
    for (const char* extension : { ".wav", ".m4a" })
    {
        const auto f = tone (extension, 1000.0, 48000.0);
        const auto reader = openAsThePlaylistDoes (f);
        ASSERT_NE (reader, nullptr);
        juce::AudioBuffer<float> file (1, 48000);
        reader->read (&file, 0, 48000, 12000, true, false);
        const auto out = play (f, 48000.0);
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (0, i), file.getSample (0, i)) << extension << " sample " << i;
    }
}

// A new host rate while an in-memory item plays: the item is converted anew off the audio thread and
// takes over where the old one played; the transport stays as it was.
TEST_F (RateConversion, ANewHostRateConvertsAnInMemoryItemAnewWhereItPlays)
{
    const auto f = tone (".m4a", 1000.0, 44100.0);
    p = std::make_unique<Quillotron3AudioProcessor>();
    prepare (48000.0, 512);
    loadPlaylist ({ f }, 0);
    set (id::SOURCE_SELECT, 1.0f);
    set (id::LPF_ENABLED, 0.0f);
    set (id::TRANSPORT_PLAYING, 1.0f);
    for (int b = 0; b < 47; ++b) // half a second
        processSilence (512);
    const double before = p->audioEngine->getCurrentSource()->getCurrentPositionSec();
    const double duration = p->transportManager->getDuration();

    prepare (96000.0, 512);
    ASSERT_TRUE (pumpMessagesUntil ([this] {
        processSilence (512);
        const auto* memory = dynamic_cast<const Quillotron::InMemoryPlaybackSource*> (p->audioEngine->getCurrentSource().get());
        return memory != nullptr && memory->getFileSampleRate() == 96000.0 && p->audioEngine->getIncomingSource() == nullptr;
    }));
    const double after = p->audioEngine->getCurrentSource()->getCurrentPositionSec();
    EXPECT_GT (after, before);
    EXPECT_LT (after, before + 0.5);
    EXPECT_EQ (p->transportManager->getDuration(), duration);

    // And it plays the tone as it is at the new rate.
    const auto out = [this] {
        juce::AudioBuffer<float> all (1, 96000 / 5);
        for (int pos = 0; pos < all.getNumSamples(); pos += 512)
        {
            const auto block = processSilence (512);
            all.copyFrom (0, pos, block, 0, 0, juce::jmin (512, all.getNumSamples() - pos));
        }
        return all;
    }();
    const auto fit = fitTone (out.getReadPointer (0), out.getNumSamples(), 1000.0, 96000.0);
    EXPECT_NEAR (dB (fit.amplitude / toneLevel), 0.0, 0.05);
    EXPECT_LE (dB (fit.residualPeak), -110.0);
}
