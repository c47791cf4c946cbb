// What a host sees of a loaded instance: parameters, buses, tail, programs, MIDI.
#include <gtest/gtest.h>

#include "PluginHost.h"
#include "TestAudioFiles.h"

#include <clocale>

namespace
{
// Gives each test its own host and instance: GoogleTest builds a new fixture object for every
// test, so a state restored in one test is not the starting point of the next.
class LoadedPlugin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host's constructor has no return value, so a failure there is read from lastError. A
        // failed ASSERT in SetUp makes GoogleTest skip the test body, which can therefore use
        // instance without a null check.
        ASSERT_TRUE (host.lastError().isEmpty()) << host.lastError();
        instance = host.createInstance();
        ASSERT_NE (instance, nullptr) << host.lastError();
    }

    // Declared before instance because members are destroyed in reverse order: the plug-in goes
    // first, while the host's format object still exists.
    ql3::test::PluginHost host;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

TEST_F (LoadedPlugin, Description)
{
    auto& d = host.description();
    EXPECT_EQ (d.name, "Quillotron");
    EXPECT_EQ (d.manufacturerName, "Tarvenholt");
    EXPECT_EQ (d.version, "3.0.0");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);
    EXPECT_TRUE (d.category.contains ("Fx"));
    EXPECT_TRUE (d.category.contains ("Analyzer"));
}

// The row index is the host's parameter index, so the table pins the same order as HostParameter.
// The other tests address parameters by that position; one inserted in the middle would shift all
// that follow.
TEST_F (LoadedPlugin, FifteenParametersInHostOrderWithBypassLast)
{
    struct Row
    {
        const char* title;
        const char* unit;
        int steps; // 0: continuous
        float defaultNormalised;
        bool automatable;
    };
    // Defaults are normalised here: 120 Hz is (120 - 20) / 19980 of the cut-off range.
    const Row rows[] {
        { "Host Gain", "dB", 0, 1.0f, true },
        { "Playlist Gain", "dB", 0, 1.0f, true },
        { "LPF Frequency (24dB/oct)", "Hz", 0, 100.0f / 19980.0f, true },
        { "LPF Enabled", "", 2, 0.0f, true },
        { "Host Sync Capable", "", 2, 1.0f, false },
        { "Sync To Host", "", 2, 0.0f, true },
        { "Source Select", "", 2, 0.0f, true },
        { "Metering Mode", "", 3, 0.0f, true },
        { "Transport Playing", "", 2, 0.0f, false },
        { "Loop Enabled (Transport)", "", 2, 0.0f, false },
        { "Transport Seek (Normalized)", "", 0, 0.0f, false },
        { "Loop Start (Normalized)", "", 0, 0.0f, false },
        { "Loop End (Normalized)", "", 0, 1.0f, false },
        { "Playlist Current Index (Normalized)", "", 0, 0.0f, false },
    };

    auto& params = instance->getParameters();
    // ASSERT rather than EXPECT: with fewer parameters the loop below would dereference a missing
    // entry.
    ASSERT_EQ (params.size(), 15);
    for (int i = 0; i < 14; ++i)
    {
        auto* p = params[i];
        const auto& r = rows[i];
        EXPECT_EQ (p->getName (128), juce::String (r.title)) << i;
        EXPECT_EQ (p->getLabel(), juce::String (r.unit)) << r.title;
        EXPECT_NEAR (p->getDefaultValue(), r.defaultNormalised, 1.0e-6f) << r.title;
        EXPECT_NEAR (p->getValue(), r.defaultNormalised, 1.0e-6f) << r.title;
        EXPECT_EQ (p->isAutomatable(), r.automatable) << r.title;
        // VST3 stores one less than the number of states, and JUCE adds the one back: a switch
        // reads as 2 steps, a choice of three as 3. A continuous parameter has no meaningful
        // count, so it is only asked whether it is discrete.
        if (r.steps == 0)
            EXPECT_FALSE (p->isDiscrete()) << r.title;
        else
            EXPECT_EQ (p->getNumSteps(), r.steps) << r.title;
    }

    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    // Compares pointers: the bypass must be the very object at index 14, right after the 14 rows.
    EXPECT_EQ (params[14], bypass);
}

TEST_F (LoadedPlugin, TailProgramsAndMidi)
{
    // VST3 reports the tail in samples and JUCE divides by the current sample rate, so the
    // instance has to be prepared before the tail is read. At 48 kHz, 3600 s are 172,800,000
    // samples.
    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512); // the host's setupProcessing
    EXPECT_EQ (instance->getTailLengthSeconds(), 3600.0);
    // One program: the client publishes no program list and no program-change parameter.
    EXPECT_EQ (instance->getNumPrograms(), 0);
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_TRUE (instance->hasEditor());
    instance->releaseResources();
}

TEST_F (LoadedPlugin, BusLayoutRule)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        Set input, output;
        bool accepted;
    };
    // A host without an input deactivates the input bus.
    const Case cases[] {
        { "stereo in, stereo out", Set::stereo(), Set::stereo(), true },
        { "input deactivated, stereo out", Set::disabled(), Set::stereo(), true },
        { "mono in, stereo out", Set::mono(), Set::stereo(), false },
        { "stereo in, mono out", Set::stereo(), Set::mono(), false },
        { "mono in, mono out", Set::mono(), Set::mono(), false },
        { "stereo in, 5.1 out", Set::stereo(), Set::create5point1(), false },
        { "5.1 in, stereo out", Set::create5point1(), Set::stereo(), false },
    };
    for (auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted) << c.name;
    }
    // The cases above only ask whether a layout would be accepted and apply none of them, so the
    // instance still has its initial stereo buses.
    EXPECT_EQ (instance->getBusesLayout().getMainInputChannelSet(), Set::stereo());
    EXPECT_EQ (instance->getBusesLayout().getMainOutputChannelSet(), Set::stereo());
}

TEST_F (LoadedPlugin, PassesHostAudioThrough)
{
    instance->setPlayConfigDetails (2, 2, 48000.0, 256);
    instance->prepareToPlay (48000.0, 256);

    // The channels are one radian apart, so swapped or mixed channels would show: at sample 0 the
    // left is 0 and the right 0.5 * sin (1), about 0.42.
    juce::AudioBuffer<float> buffer (2, 256);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (ch, i, 0.5f * std::sin (0.05f * (float) i + (float) ch));
    // processBlock works in place, so the input is copied before the call overwrites it.
    const juce::AudioBuffer<float> original (buffer);
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);

    // Exact equality without a tolerance: at its default of 1.0 the host gain is 1.0 * 120 - 120 =
    // 0 dB, and the low-pass filter is off.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i)) << ch << ":" << i;
    instance->releaseResources();
}

// Hosts run in the user's locale (Qt calls setlocale (LC_ALL, "")): a project restored in a
// German one, with its decimal comma, keeps every value it restores in the C locale.
TEST_F (LoadedPlugin, RestoreInAGermanLocaleKeepsEveryValue)
{
    // The values have digits after the point, so a parser that stops there changes them: -6.5
    // would become -6, and 0.8 would become 0.
    juce::StringPairArray params;
    params.set ("HOST_GAIN", "-6.5");
    params.set ("PLAYLIST_GAIN", "-3.25");
    params.set ("LPF_FREQ", "5000.5");
    params.set ("LOOP_START_NORM", "0.1");
    params.set ("LOOP_END_NORM", "0.8");
    // Built before the locale changes, so both restores read the same bytes.
    const auto chunk = ql3::test::wrapChunk (ql3::test::playlistChunkXml ({}, -1, params));
    // Returns every parameter in host order, so those that the chunk does not mention are compared
    // as well.
    const auto restoredValues = [&] (juce::AudioPluginInstance& plugin) {
        ql3::test::restoreComponentState (plugin, chunk);
        std::vector<float> values;
        for (auto* p : plugin.getParameters())
            values.push_back (p->getValue());
        return values;
    };

    const auto inC = restoredValues (*instance);
    ASSERT_NE (std::setlocale (LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 is not installed (scripts/setup.sh makes it)";
    // A second instance, so that creation as well as restoring runs in the German locale.
    auto german = host.createInstance();
    ASSERT_NE (german, nullptr) << host.lastError();
    const auto inGerman = restoredValues (*german);
    // The locale belongs to the whole process, so it is put back before later tests run.
    std::setlocale (LC_ALL, "C");
    EXPECT_EQ (inGerman, inC);
    // Equal vectors would also result if both restores went wrong in the same way, so two values
    // are checked against the chunk itself. -6.5 dB is (120 - 6.5) / 120, about 0.9458 normalised.
    EXPECT_NEAR (inC[ql3::test::hostGain] * 120.0f - 120.0f, -6.5f, 1e-4f);
    EXPECT_NEAR (inC[ql3::test::loopEndNorm], 0.8f, 1e-4f);
}
