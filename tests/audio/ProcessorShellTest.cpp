/*
 * Checks the plug-in processor from the host's side: its fixed answers to queries, the rule by
 * which it accepts bus layouts, and one audio block that must come back unchanged. Each test
 * builds its own processor, so no state passes between them. The pass-through test keeps the
 * host's order of calls: rate and block size, prepareToPlay, processBlock, releaseResources.
 */
#include <gtest/gtest.h>

#include "PluginProcessor.h"

TEST (ProcessorShell, FixedAnswers)
{
    Quillotron3AudioProcessor p;
    EXPECT_EQ (p.getName(), "Quillotron");
    EXPECT_EQ (p.getTailLengthSeconds(), 3600.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    // Program 3 does not exist, so the request must leave the current program at 0.
    p.setCurrentProgram (3);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_TRUE (p.getProgramName (0).isEmpty());
    p.changeProgramName (0, "x");
    EXPECT_TRUE (p.getProgramName (0).isEmpty());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());

    // The counts are asserted because getBus returns null for a missing bus and the lines below
    // dereference its result.
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST (ProcessorShell, BusLayoutRule)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        std::vector<Set> inputs, outputs;
        bool accepted;
    };
    // The accepted rows all have a stereo output; their input is stereo, disabled or absent. Two
    // discrete channels are refused on either side, so the rule depends on the channel set and not
    // on a count of two.
    const Case cases[] {
        { "stereo in, stereo out", { Set::stereo() }, { Set::stereo() }, true },
        { "no input bus, stereo out", {}, { Set::stereo() }, true },
        { "disabled input, stereo out", { Set::disabled() }, { Set::stereo() }, true },
        { "mono out", { Set::stereo() }, { Set::mono() }, false },
        { "mono in, stereo out", { Set::mono() }, { Set::stereo() }, false },
        { "two discrete in, stereo out", { Set::discreteChannels (2) }, { Set::stereo() }, false },
        { "stereo in, two discrete out", { Set::stereo() }, { Set::discreteChannels (2) }, false },
        { "stereo in, no output bus", { Set::stereo() }, {}, false },
        { "stereo in, disabled output", { Set::stereo() }, { Set::disabled() }, false },
        { "stereo in, 5.1 out", { Set::stereo() }, { Set::create5point1() }, false },
    };

    Quillotron3AudioProcessor p;
    for (auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.addArray (c.inputs.data(), (int) c.inputs.size());
        layout.outputBuses.addArray (c.outputs.data(), (int) c.outputs.size());
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted) << c.name;
    }
}

TEST (ProcessorShell, PassesHostInputThrough)
{
    Quillotron3AudioProcessor p;
    p.setRateAndBufferSizeDetails (48000.0, 64);
    p.prepareToPlay (48000.0, 64);

    juce::AudioBuffer<float> buffer (2, 64);
    // The second channel is shifted by one radian, so swapped or mixed channels would fail the
    // comparison.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (ch, i, std::sin ((float) i * 0.1f + (float) ch));
    // A copy with its own samples, since processBlock works in place on buffer.
    juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;

    p.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i));
    p.releaseResources();
}
