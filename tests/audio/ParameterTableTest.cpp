/*
 * Compares the processor's parameters with tables written out here: identifiers, order, ranges,
 * defaults, names and flags. The fixture offers two views of a parameter: `param` gives the
 * object, which works with normalised values, and `raw` gives the plain value held by the
 * parameter state. Tests that change a value set it normalised through the object and then check
 * the plain result. The last test swaps in a processor that records its listener calls, to show
 * which parameters are listened to.
 */
#include <gtest/gtest.h>

#include "PluginProcessor.h"

namespace
{
struct FloatRow
{
    // Only the address is stored, so building the table does not depend on the id objects having
    // been constructed yet.
    const juce::ParameterID* id;
    // The values are plain, not normalised; an interval of 0 means that the range does not snap.
    float start, end, interval, defaultValue;
};

// Float ranges, steps and defaults: what VST3 does not show the host.
const FloatRow floatRows[] {
    { &ql3::id::HOST_GAIN, -120.0f, 0.0f, 0.0f, 0.0f },
    { &ql3::id::PLAYLIST_GAIN, -120.0f, 0.0f, 0.0f, 0.0f },
    { &ql3::id::LPF_FREQ, 20.0f, 20000.0f, 0.01f, 120.0f },
    { &ql3::id::TRANSPORT_SEEK_NORM, 0.0f, 1.0f, 0.0001f, 0.0f },
    { &ql3::id::LOOP_START_NORM, 0.0f, 1.0f, 0.0001f, 0.0f },
    { &ql3::id::LOOP_END_NORM, 0.0f, 1.0f, 0.0001f, 1.0f },
    { &ql3::id::PLAYLIST_CURRENT_INDEX_NORM, 0.0f, 1.0f, 0.0001f, 0.0f },
};

// GoogleTest builds a new fixture, and with it a new processor, for each test, so values set in
// one test do not carry over into another.
class ParameterTable : public ::testing::Test
{
protected:
    Quillotron3AudioProcessor processor;

    juce::RangedAudioParameter& param (const juce::ParameterID& id)
    {
        auto* p = processor.parameters.getParameter (id.getParamID());
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns a reference; this check records the missing id instead.
        EXPECT_NE (p, nullptr) << id.getParamID();
        return *p;
    }
    // For a switch this is 0 or 1, for a choice the index as a float.
    float raw (const juce::ParameterID& id) { return processor.parameters.getRawParameterValue (id.getParamID())->load(); }
};
} // namespace

TEST_F (ParameterTable, FreshProcessorHasTheDefaults)
{
    using namespace ql3::id;
    // HOST_SYNC_CAPABLE is the only switch that starts on. The loop markers start at 0 and 1, so
    // they span the full normalised range.
    const std::pair<const juce::ParameterID*, float> expected[] {
        { &HOST_GAIN, 0.0f },           { &PLAYLIST_GAIN, 0.0f },   { &LPF_FREQ, 120.0f },
        { &LPF_ENABLED, 0.0f },         { &HOST_SYNC_CAPABLE, 1.0f }, { &HOST_SYNC_ENABLED, 0.0f },
        { &SOURCE_SELECT, 0.0f },       { &METERING_MODE, 0.0f },   { &TRANSPORT_PLAYING, 0.0f },
        { &TRANSPORT_LOOP_ENABLED, 0.0f }, { &TRANSPORT_SEEK_NORM, 0.0f }, { &LOOP_START_NORM, 0.0f },
        { &LOOP_END_NORM, 1.0f },       { &PLAYLIST_CURRENT_INDEX_NORM, 0.0f },
    };
    for (auto& [id, value] : expected)
        EXPECT_FLOAT_EQ (raw (*id), value) << id->getParamID();

    // The cached state starts at -1, although the parameter itself starts at 1.0.
    EXPECT_EQ (processor.hostSyncCapableState.load(), -1);
    EXPECT_EQ (processor.uiPosition.load(), -1.0);
    // The timer runs from construction, without a call to prepare the processor; 50 ms makes 20
    // callbacks a second.
    EXPECT_TRUE (processor.isTimerRunning());
    EXPECT_EQ (processor.getTimerInterval(), 50);
}

TEST_F (ParameterTable, HostOrderAndIdentifiers)
{
    // The position in this array is the parameter's index in the processor. A parameter inserted
    // in the middle would move all later ones, and the test would fail from there on.
    const char* hostOrder[] { "HOST_GAIN", "PLAYLIST_GAIN", "LPF_FREQ", "LPF_ENABLED", "HOST_SYNC_CAPABLE",
                              "HOST_SYNC_ENABLED", "SOURCE_SELECT", "METERING_MODE", "TRANSPORT_PLAYING",
                              "TRANSPORT_LOOP_ENABLED", "TRANSPORT_SEEK_NORM", "LOOP_START_NORM", "LOOP_END_NORM",
                              "PLAYLIST_CURRENT_INDEX_NORM" };
    auto& params = processor.getParameters();
    // Has to stop the test on a mismatch, because the loop uses the processor's count to index
    // `hostOrder`.
    ASSERT_EQ (params.size(), 14);
    for (int i = 0; i < params.size(); ++i)
    {
        // getParameters returns base class pointers, which do not offer the identifier, version
        // hint or category checked below.
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), juce::String (hostOrder[i])) << i;
        EXPECT_EQ (withId->getVersionHint(), 1);
        EXPECT_EQ (withId->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_FALSE (withId->isOrientationInverted());
    }
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
}

TEST_F (ParameterTable, FloatRangesAreLinearWithTheirSteps)
{
    for (auto& row : floatRows)
    {
        // The cast also proves the type: `range` and the plain value from get() belong to the
        // float parameter class.
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (&param (*row.id));
        ASSERT_NE (p, nullptr) << row.id->getParamID();
        EXPECT_EQ (p->range.start, row.start);
        EXPECT_EQ (p->range.end, row.end);
        EXPECT_EQ (p->range.interval, row.interval);
        // A skew of 1 keeps the mapping linear: half way through LPF_FREQ lies 20 + 0.5 * 19980 =
        // 10010 Hz, as the snapping test also expects.
        EXPECT_EQ (p->range.skew, 1.0f);
        EXPECT_FALSE (p->range.symmetricSkew);
        EXPECT_FLOAT_EQ (p->get(), row.defaultValue);
    }
}

TEST_F (ParameterTable, NormalisationAndSnapping)
{
    struct Case
    {
        const juce::ParameterID* id;
        float normalised;
        float expectedPlain;
    };
    // Each plain value is start + normalised * (end - start), rounded to the nearest step. For
    // HOST_GAIN, 0.5 gives -120 + 60 = -60. For the seek, 0.123456 goes to 0.1235 with a step of
    // 0.0001, and 0.99996 for the loop end rounds up to 1.
    const Case cases[] {
        { &ql3::id::HOST_GAIN, 0.5f, -60.0f },
        { &ql3::id::HOST_GAIN, 0.123456f, -120.0f + 0.123456f * 120.0f }, // continuous: no snapping
        { &ql3::id::LPF_FREQ, 0.0f, 20.0f },
        { &ql3::id::LPF_FREQ, 1.0f, 20000.0f },
        { &ql3::id::LPF_FREQ, 0.5f, 10010.0f },
        { &ql3::id::LPF_FREQ, 0.0000123f, 20.25f },                   // 20.2458 snaps to 20.25
        { &ql3::id::TRANSPORT_SEEK_NORM, 0.123456f, 0.1235f },
        { &ql3::id::LOOP_END_NORM, 0.99996f, 1.0f },
    };
    for (auto& c : cases)
    {
        auto& p = param (*c.id);
        p.setValueNotifyingHost (c.normalised);
        // Tight enough to show the snapping of LPF_FREQ: without it the result would be 20.2458,
        // which is 0.0042 away from 20.25.
        EXPECT_NEAR (raw (*c.id), c.expectedPlain, 1.0e-3f) << c.id->getParamID() << " at " << c.normalised;
        // Shows the snapping of the 0 to 1 ranges, whose steps are smaller than the tolerance
        // above: an unsnapped 0.123456 would be 0.000044 away from 0.1235, far more than 0.000001.
        EXPECT_NEAR (p.convertTo0to1 (c.expectedPlain), p.getValue(), 1.0e-6f);
    }
}

TEST_F (ParameterTable, BoolsAndChoices)
{
    using namespace ql3::id;
    auto& lpf = param (LPF_ENABLED);
    EXPECT_EQ (lpf.getNumSteps(), 2);
    lpf.setValueNotifyingHost (1.0f);
    EXPECT_EQ (raw (LPF_ENABLED), 1.0f);
    lpf.setValueNotifyingHost (0.0f);
    EXPECT_EQ (raw (LPF_ENABLED), 0.0f);

    // The choice class is needed for the list of texts and for getIndex.
    auto* source = dynamic_cast<juce::AudioParameterChoice*> (&param (SOURCE_SELECT));
    auto* metering = dynamic_cast<juce::AudioParameterChoice*> (&param (METERING_MODE));
    ASSERT_NE (source, nullptr);
    ASSERT_NE (metering, nullptr);
    EXPECT_EQ (source->choices, juce::StringArray ({ "Host", "Playlist" }));
    EXPECT_EQ (metering->choices, juce::StringArray ({ "Peak", "RMS", "Momentary" }));

    // A choice of n has index i at i / (n - 1).
    metering->setValueNotifyingHost (0.5f);
    // Metering has three choices, so 0.5 * (3 - 1) = 1 selects "RMS", and 1.0 gives index 2,
    // "Momentary".
    EXPECT_EQ (metering->getIndex(), 1);
    metering->setValueNotifyingHost (1.0f);
    EXPECT_EQ (metering->getIndex(), 2);
    source->setValueNotifyingHost (1.0f);
    // With two choices, 1.0 normalised is index 1, "Playlist", so here the raw and the normalised
    // value are the same.
    EXPECT_EQ (raw (SOURCE_SELECT), 1.0f);
}

TEST_F (ParameterTable, NamesUnitsAutomationAndMeta)
{
    using namespace ql3::id;
    struct Row
    {
        const juce::ParameterID* id;
        const char* name;
        const char* unit;
        bool automatable, meta;
    };
    // Only the two host sync parameters are meta parameters, which tells the host that changing
    // them may change others. Of these two, only HOST_SYNC_ENABLED can be automated.
    const Row rows[] {
        { &HOST_GAIN, "Host Gain", "dB", true, false },
        { &PLAYLIST_GAIN, "Playlist Gain", "dB", true, false },
        { &LPF_FREQ, "LPF Frequency (24dB/oct)", "Hz", true, false },
        { &LPF_ENABLED, "LPF Enabled", "", true, false },
        { &HOST_SYNC_CAPABLE, "Host Sync Capable", "", false, true },
        { &HOST_SYNC_ENABLED, "Sync To Host", "", true, true },
        { &SOURCE_SELECT, "Source Select", "", true, false },
        { &METERING_MODE, "Metering Mode", "", true, false },
        { &TRANSPORT_PLAYING, "Transport Playing", "", false, false },
        { &TRANSPORT_LOOP_ENABLED, "Loop Enabled (Transport)", "", false, false },
        { &TRANSPORT_SEEK_NORM, "Transport Seek (Normalized)", "", false, false },
        { &LOOP_START_NORM, "Loop Start (Normalized)", "", false, false },
        { &LOOP_END_NORM, "Loop End (Normalized)", "", false, false },
        { &PLAYLIST_CURRENT_INDEX_NORM, "Playlist Current Index (Normalized)", "", false, false },
    };
    for (auto& r : rows)
    {
        auto& p = param (*r.id);
        // 100 is the longest name accepted; the longest one here has 35 characters, so none is
        // cut.
        EXPECT_EQ (p.getName (100), juce::String (r.name));
        EXPECT_EQ (p.getLabel(), juce::String (r.unit)) << r.name;
        EXPECT_EQ (p.isAutomatable(), r.automatable) << r.name;
        EXPECT_EQ (p.isMetaParameter(), r.meta) << r.name;
    }
}

namespace
{
// Records the parameter listener's calls.
class RecordingProcessor : public Quillotron3AudioProcessor
{
public:
    // Does not call the base class, so a change made in the test is recorded but has none of the
    // effects of the processor's own handler.
    void parameterChanged (const juce::String& id, float value) override { calls.push_back ({ id, value }); }
    std::vector<std::pair<juce::String, float>> calls;
};
} // namespace

TEST (ParameterListener, ThirteenParametersInOrderAndNotHostSyncCapable)
{
    // The host order without HOST_SYNC_CAPABLE, which leaves 13 of the 14 parameters.
    const char* expected[] { "HOST_GAIN", "PLAYLIST_GAIN", "LPF_FREQ", "LPF_ENABLED", "HOST_SYNC_ENABLED",
                             "SOURCE_SELECT", "METERING_MODE", "TRANSPORT_PLAYING", "TRANSPORT_LOOP_ENABLED",
                             "TRANSPORT_SEEK_NORM", "LOOP_START_NORM", "LOOP_END_NORM",
                             "PLAYLIST_CURRENT_INDEX_NORM" };
    auto& listened = Quillotron3AudioProcessor::listenedParameters();
    ASSERT_EQ (listened.size(), std::size (expected));
    for (size_t i = 0; i < listened.size(); ++i)
        EXPECT_EQ (listened[i]->getParamID(), juce::String (expected[i]));

    RecordingProcessor processor;
    // Moves each value to the far end of its range, since the parameter state calls its listeners
    // only on a change. HOST_GAIN starts at 0 dB, the top of its range, and goes to 0.0; LPF_FREQ
    // starts near 0.005 and goes to 1.0.
    for (auto* p : processor.getParameters())
        p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.0f : 1.0f);

    // 14 parameters were set, but 13 calls are expected. Together with the search for each
    // listened id below, this shows that each one reported exactly once.
    ASSERT_EQ (processor.calls.size(), 13u);
    for (auto& [id, value] : processor.calls)
        EXPECT_NE (id, "HOST_SYNC_CAPABLE");
    // Every listened parameter reported, and with its plain value.
    for (auto* id : listened)
        EXPECT_TRUE (std::any_of (processor.calls.begin(), processor.calls.end(),
                                  [id] (auto& c) { return c.first == id->getParamID(); }));
    // LPF_FREQ was set to 1.0 normalised, so 20000 shows that listeners get the plain value.
    EXPECT_TRUE (std::any_of (processor.calls.begin(), processor.calls.end(),
                              [] (auto& c) { return c.first == "LPF_FREQ" && c.second == 20000.0f; }));
}
