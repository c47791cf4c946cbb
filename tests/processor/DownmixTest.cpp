// A 5.1 file plays folded to stereo with the standard coefficients (centre and surrounds at -3 dB
// to their side, LFE left out), streamed (WAV) and decoded into memory (M4A).
#include "ProcessorFixture.h"

#include "audio/StereoDownmix.h"

#include <cmath>
#include <cstdlib>

using ql3::test::ProcessorTest;
namespace id = ql3::id;

namespace
{
// Amplitude of one frequency in a signal (Goertzel over whole periods).
double toneLevel (const float* x, int n, double frequency, double rate)
{
    // Phase step per sample in radians; 1 kHz at 48 kHz gives about 0.131, or 48 samples a period.
    const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i)
    {
        re += x[i] * std::cos (w * i);
        im += x[i] * std::sin (w * i);
    }
    // A sine of amplitude A sums to a magnitude of about A * n / 2 whatever its phase, so 2 / n
    // scales it back: a 0.2 tone reads 0.2.
    return 2.0 * std::sqrt (re * re + im * im) / n;
}
} // namespace

TEST (StereoDownmix, GainsOfTheStandardLayouts)
{
    const auto g = Quillotron::StereoDownmix::gainsFor (juce::AudioChannelSet::create5point1(), 6);
    // Stops the test here on a wrong size, since the loop below indexes all six entries.
    ASSERT_EQ (g.size(), 6u);
    const auto s = 0.70710678f;
    const std::pair<float, float> expected[] { { 1, 0 }, { 0, 1 }, { s, s }, { 0, 0 }, { s, 0 }, { 0, s } };
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_FLOAT_EQ (g[i].left, expected[i].first) << i;
        EXPECT_FLOAT_EQ (g[i].right, expected[i].second) << i;
    }
}

TEST_F (ProcessorTest, FiveOneFilesPlayFoldedToStereo)
{
    // Front left 1 kHz, front right 2 kHz, centre 3 kHz, LFE 150 Hz, surrounds 4 and 5 kHz.
    const double tones[] { 1000, 2000, 3000, 150, 4000, 5000 };
    for (const char* name : { "surround.wav", "surround.m4a" })
    {
        const auto f = files.file (name);
        // Each channel carries its own frequency, in the order of tones, so a level found in the
        // output tells which input channel it came from.
        const auto command = juce::String ("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                           "'aevalsrc=0.2*sin(2*PI*1000*t)|0.2*sin(2*PI*2000*t)|0.2*sin(2*PI*3000*t)|"
                                           "0.2*sin(2*PI*150*t)|0.2*sin(2*PI*4000*t)|0.2*sin(2*PI*5000*t):s=48000:d=1:c=5.1' ")
                             + (juce::String (name).endsWith (".m4a") ? "-c:a aac -b:a 512k " : "") + "'" + f.getFullPathName() + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;

        // A new processor for each file, so nothing loaded or played for the WAV carries over to
        // the M4A.
        p = std::make_unique<Quillotron3AudioProcessor>();
        prepare (48000.0, 512);
        loadPlaylist ({ f }, 0);
        set (id::SOURCE_SELECT, 1.0f);
        set (id::TRANSPORT_PLAYING, 1.0f);
        juce::AudioBuffer<float> out (2, 8192);
        // The first 20 blocks are dropped to let playback start; the other 16 fill out exactly (16
        // * 512 = 8192). All 36 take 18432 samples, well inside the one-second file.
        for (int b = 0; b < 36; ++b)
        {
            const auto block = processSilence (512);
            if (b >= 20)
                for (int ch = 0; ch < 2; ++ch)
                    out.copyFrom (ch, (b - 20) * 512, block, ch, 0, 512);
        }
        const double s = 0.70710678;
        // Centre and surround tones should read 0.2 * 0.7071, about 0.141; the zeros check that
        // nothing leaks from the LFE or the opposite side.
        const double expectedLeft[] { 0.2, 0, 0.2 * s, 0, 0.2 * s, 0 };
        const double expectedRight[] { 0, 0.2, 0.2 * s, 0, 0, 0.2 * s };
        for (int t = 0; t < 6; ++t)
        {
            EXPECT_NEAR (toneLevel (out.getReadPointer (0), 8192, tones[t], 48000.0), expectedLeft[t], 0.01) << name << " left, " << tones[t] << " Hz";
            EXPECT_NEAR (toneLevel (out.getReadPointer (1), 8192, tones[t], 48000.0), expectedRight[t], 0.01) << name << " right, " << tones[t] << " Hz";
        }
    }
}
