// The playlist's low-pass against JUCE's StateVariableTPTFilter, which it stands in for: the same
// output on the same input at every cutoff and rate, block after block, on both sides of 0.3 times
// the rate (where it changes from blocks of four samples to JUCE's own steps).
#include "audio/StereoLowPass.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>

using Quillotron::StereoLowPass;

TEST (StereoLowPass, GivesJucesFilterOutputWithinAMillionth)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const float cutoff : { 20.0f, 150.0f, 1000.0f, 5000.0f, 10000.0f, 14000.0f, 16000.0f, 18000.0f, 19000.0f, 20000.0f, 21600.0f })
        {
            juce::dsp::StateVariableTPTFilter<float> left, right;
            for (auto* f : { &left, &right })
            {
                f->setType (juce::dsp::StateVariableTPTFilterType::lowpass);
                f->setResonance (1.0f / std::sqrt (2.0f));
                f->prepare ({ rate, 512, 1 });
                f->setCutoffFrequency (cutoff);
            }
            StereoLowPass ours;
            ours.prepare (rate);
            ours.setCutoffFrequency (cutoff);

            juce::Random random (7);
            float worst = 0.0f;
            std::vector<float> l (4096), r (4096), outL (4096), outR (4096);
            for (int block : { 512, 1, 37, 4096, 64 })
            {
                for (int i = 0; i < block; ++i)
                {
                    l[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
                    r[(size_t) i] = 0.5f * std::sin (0.01f * (float) i);
                }
                ASSERT_TRUE (ours.process (l.data(), r.data(), outL.data(), outR.data(), block));
                for (int i = 0; i < block; ++i)
                {
                    worst = std::max (worst, std::abs (outL[(size_t) i] - left.processSample (0, l[(size_t) i])));
                    worst = std::max (worst, std::abs (outR[(size_t) i] - right.processSample (0, r[(size_t) i])));
                }
            }
            EXPECT_LE (worst, 1.0e-6f) << cutoff << " Hz at " << rate << " Hz";
        }
}

TEST (StereoLowPass, ANonFiniteInputResetsItWithinTheBlock)
{
    StereoLowPass lp;
    lp.prepare (48000.0);
    lp.setCutoffFrequency (1000.0f);
    float l[64], r[64], outL[64], outR[64];
    for (int i = 0; i < 64; ++i)
        l[i] = r[i] = 0.25f;
    l[10] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE (lp.process (l, r, outL, outR, 64));

    // Back from rest: what a new filter gives.
    StereoLowPass fresh;
    fresh.prepare (48000.0);
    fresh.setCutoffFrequency (1000.0f);
    l[10] = 0.25f;
    float freshL[64], freshR[64];
    ASSERT_TRUE (lp.process (l, r, outL, outR, 64));
    ASSERT_TRUE (fresh.process (l, r, freshL, freshR, 64));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (outL[i], freshL[i]) << i;
}
