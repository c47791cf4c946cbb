#include "EngineTestSupport.h"

#include "audio/InMemoryPlaybackSource.h"

#include <gtest/gtest.h>

using namespace Quillotron;
using namespace enginetest;

TEST (InMemorySource, RendersTheFileAtTheHostRate)
{
    InMemoryPlaybackSource source (makeRamp (2, 1000, 1.0f), 48000.0);
    source.prepare (48000.0, 64);
    juce::AudioBuffer<float> out (2, 64);
    source.process (out, 64);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_FLOAT_EQ (out.getSample (0, i), (float) i);
        EXPECT_FLOAT_EQ (out.getSample (1, i), (float) -i);
    }
}
