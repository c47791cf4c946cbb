// The audio road through the built plug-in, as a host drives it: pass-through, gains, ramps, the
// low-pass, playback of real files, host sync and the saved state.
#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include "PluginHost.h"
#include "TestAudioFiles.h"

#include <cmath>
#include <functional>
#include <thread>

using namespace ql3::test;

namespace
{
// A test signal without subnormals (the block path flushes them).
float signal (int channel, juce::int64 i)
{
    // Ranges from -0.25 to 0.75 and depends only on channel and position, so a test can work out
    // the input again after processBlock has overwritten its buffer. Adding the channel number
    // shifts the phase by one radian, so swapped channels would show.
    return 0.25f + 0.5f * (float) std::sin (0.013 * (double) i + channel);
}

// `start` is the absolute position of the block's first sample. Callers advance it by the block
// length, which keeps the sine continuous across blocks; a jump there would upset the comparison
// with a running filter.
juce::AudioBuffer<float> signalBlock (juce::int64 start, int n)
{
    juce::AudioBuffer<float> b (2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, signal (c, start + i));
    return b;
}

// A negative `n` means from `start` to the end of the buffer.
double rms (const juce::AudioBuffer<float>& b, int channel, int start = 0, int n = -1)
{
    if (n < 0)
        n = b.getNumSamples() - start;
    double sum = 0.0;
    for (int i = start; i < start + n; ++i)
        sum += (double) b.getSample (channel, i) * b.getSample (channel, i);
    // The floor of 1 turns an empty range into 0 rather than a division by zero.
    return std::sqrt (sum / juce::jmax (1, n));
}

// Zero crossings per second of channel 0.
double crossingsPerSecond (const juce::AudioBuffer<float>& b, double sampleRate)
{
    // A zero sample counts as positive, so digital silence gives no crossings. A sine crosses
    // twice per period: 441 Hz reads as about 882.
    int count = 0;
    for (int i = 1; i < b.getNumSamples(); ++i)
        if ((b.getSample (0, i - 1) < 0.0f) != (b.getSample (0, i) < 0.0f))
            ++count;
    return count * sampleRate / b.getNumSamples();
}

// Maps -120..0 dB linearly to the host's 0..1, for example -12 dB to 0.9 and 0 dB to 1. It does
// not clamp, so callers must stay in that range.
float normalisedGain (float dB) { return (dB + 120.0f) / 120.0f; }

// googletest builds a new fixture for each test, so host and temporary folder are not shared
// between tests. Plug-in instances are locals of the test bodies and are destroyed before these
// members.
class AudioRoad : public ::testing::Test
{
protected:
    // Runs once, before the first fixture and its PluginHost are constructed.
    static void SetUpTestSuite() { stayOffOtherTestsDisplays(); }
    // A fatal failure in SetUp keeps the test body from running, so a host that could not start is
    // reported once with its own message.
    void SetUp() override { ASSERT_TRUE (host.lastError().isEmpty()) << host.lastError(); }

    std::unique_ptr<juce::AudioPluginInstance> prepared (double rate, int block)
    {
        auto instance = host.createPreparedInstance (rate, block);
        // EXPECT rather than ASSERT, because the fatal macros return without a value and do not
        // compile in a function that returns one. Callers can therefore receive null.
        EXPECT_NE (instance, nullptr) << host.lastError();
        return instance;
    }

    // Prepared, with its first block (which starts every ramp at its target) played in silence,
    // so that a change made next ramps.
    std::unique_ptr<juce::AudioPluginInstance> running (double rate, int block)
    {
        auto instance = prepared (rate, block);
        if (instance != nullptr)
        {
            juce::AudioBuffer<float> b (2, block);
            // The buffer's constructor leaves its samples uninitialised, so silence has to be
            // written explicitly.
            b.clear();
            juce::MidiBuffer midi;
            instance->processBlock (b, midi);
        }
        return instance;
    }

    // Records `seconds` of output with silence in.
    static juce::AudioBuffer<float> record (juce::AudioPluginInstance& instance, double seconds, int block)
    {
        // The length is truncated to whole samples, and the last block is cut to fit: 0.5 s at 48
        // kHz is 24000 samples, so with blocks of 512 the 47th contributes 448.
        const int total = (int) (seconds * instance.getSampleRate());
        juce::AudioBuffer<float> out (2, total);
        juce::AudioBuffer<float> b (2, block);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < total; pos += block)
        {
            // processBlock works in place. Without this clear, each block's output would be fed
            // back as the next block's host input.
            b.clear();
            instance.processBlock (b, midi);
            const int n = juce::jmin (block, total - pos);
            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, pos, b, c, 0, n);
            // Gives background threads a chance to run between blocks. A block of 512 at 48 kHz
            // lasts about 10.7 ms, so the loop can still run well ahead of real time.
            juce::Thread::sleep (1);
        }
        return out;
    }

    PluginHost host;
    TempFolder files;
};
} // namespace

TEST_F (AudioRoad, PassesTheHostSignalThroughBitExactAtTheDefaults)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int block : { 1, 64, 512, 4096 })
        {
            auto instance = prepared (rate, block);
            ASSERT_NE (instance, nullptr);
            juce::MidiBuffer midi;
            juce::int64 pos = 0;
            // At least three blocks, and at least 2048 samples: 2048 blocks of 1, 32 of 64, 4 of
            // 512, and 3 of 4096, where the division gives 0.
            for (int k = 0; k < juce::jmax (3, 2048 / block); ++k, pos += block)
            {
                auto b = signalBlock (pos, block);
                instance->processBlock (b, midi);
                // An exact comparison: even a gain of 1 reached with a rounding error, or a filter
                // left slightly mixed in, would fail.
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < block; ++i)
                        ASSERT_EQ (b.getSample (c, i), signal (c, pos + i)) << rate << " Hz, block " << block;
            }
            instance->releaseResources();
        }
}

TEST_F (AudioRoad, GainLawsAndTheirRamps)
{
    const double rate = 44100.0;
    const int block = 512;
    struct Case
    {
        float dB;
        float expected; // linear
    };
    // -6 dB is a factor of about 0.501. The other three pin the silence threshold: -100 dB and
    // below must give exact zero, while -99.9 dB must still pass about 0.00001.
    const Case cases[] { { -6.0f, std::pow (10.0f, -0.3f) }, { -100.0f, 0.0f }, { -120.0f, 0.0f },
                         { -99.9f, std::pow (10.0f, -99.9f * 0.05f) } };
    for (const auto& c : cases)
    {
        // A new instance for each case, so that every ramp starts from the default gain of 1 and
        // not from the previous case's target.
        auto instance = running (rate, block);
        setParameter (*instance, hostGain, normalisedGain (c.dB));
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> b (2, block);
        // The 2 ms ramp: 88 steps at 44.1 kHz from 1 towards the target, on a constant input.
        for (int c2 = 0; c2 < 2; ++c2)
            juce::FloatVectorOperations::fill (b.getWritePointer (c2), 0.5f, block);
        instance->processBlock (b, midi);
        const float target = c.expected;
        // The first sample has already moved one step and the 88th lands on the target. At -6 dB
        // the first output is 0.5 * (1 - 0.499 / 88), about 0.4972.
        for (int i = 0; i < 88; ++i)
        {
            const float expected = 0.5f * (1.0f + (target - 1.0f) * (float) (i + 1) / 88.0f);
            ASSERT_NEAR (b.getSample (0, i), expected, 1.0e-5f) << c.dB << " dB at " << i;
        }
        // The ramp was checked on channel 0, the settled part is checked on channel 1, so both
        // channels are covered.
        for (int i = 88; i < block; ++i)
            ASSERT_NEAR (b.getSample (1, i), 0.5f * target, 1.0e-6f * juce::jmax (1.0f, target)) << c.dB << " dB";
        // The tolerance above would accept a tiny residue, so the silence threshold gets its own
        // exact check.
        if (c.dB <= -100.0f)
            EXPECT_EQ (b.getSample (0, block - 1), 0.0f);
        else
            EXPECT_GT (b.getSample (0, block - 1), 0.0f);
    }
}

TEST_F (AudioRoad, SourceSwitchRampsOverThreeMilliseconds)
{
    for (double rate : { 44100.0, 96000.0 })
    {
        auto instance = running (rate, 1024);
        setParameter (*instance, sourceSelect, 1.0f); // to the (silent) playlist
        juce::AudioBuffer<float> b (2, 1024);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), 0.5f, 1024);
        juce::MidiBuffer midi;
        instance->processBlock (b, midi);
        // Rounded down: 132.3 becomes 132 at 44.1 kHz, and 96 kHz gives 288. Both fit in the block
        // of 1024 and leave a settled tail to check.
        const int steps = (int) std::floor (0.003 * rate); // 132 at 44.1 kHz
        for (int i = 0; i < steps; ++i)
            ASSERT_NEAR (b.getSample (0, i), 0.5f * (1.0f - (float) (i + 1) / (float) steps), 1.0e-5f) << i;
        // The host share must end at exactly zero, and the playlist adds nothing because it is
        // empty.
        for (int i = steps; i < 1024; ++i)
            ASSERT_EQ (b.getSample (1, i), 0.0f);
    }
}

TEST_F (AudioRoad, LowPassCutOffIsQuantisedAndFadesIn)
{
    const double rate = 48000.0;
    const int block = 480;
    struct Case
    {
        float setting, filtersAt;
    };
    // 1049.99 and 1050 sit on either side of a rounding boundary: one goes down to 1000, the other
    // up to 1100. 120.7 goes to 120 and not to 100, so the step is finer at low frequencies.
    const Case cases[] { { 120.7f, 120.0f }, { 1049.99f, 1000.0f }, { 1050.0f, 1100.0f }, { 19950.0f, 20000.0f } };
    for (const auto& c : cases)
    {
        auto instance = running (rate, block);
        // The inverse of a linear 20..20000 Hz range: 1050 Hz becomes 1030 / 19980, about 0.0516.
        setParameter (*instance, lpfFreq, (c.setting - 20.0f) / 19980.0f);
        setParameter (*instance, lpfEnabled, 1.0f);

        // The expected output comes from a separate JUCE filter of one channel, at rest at the
        // start like the plug-in's own. The resonance of 1/sqrt(2) gives a response without a
        // peak.
        juce::dsp::StateVariableTPTFilter<float> reference;
        reference.setType (juce::dsp::StateVariableTPTFilterType::lowpass);
        reference.setResonance (1.0f / std::sqrt (2.0f));
        reference.prepare ({ rate, (juce::uint32) block, 1 });
        // Set after prepare, because the coefficients depend on the sample rate as well as on the
        // cut-off.
        reference.setCutoffFrequency (c.filtersAt);

        juce::MidiBuffer midi;
        juce::int64 pos = 0;
        for (int k = 0; k < 4; ++k, pos += block)
        {
            auto b = signalBlock (pos, block);
            instance->processBlock (b, midi);
            for (int i = 0; i < block; ++i)
            {
                const float dry = signal (0, pos + i);
                // The filter has memory, so the reference must receive every sample in order,
                // including those of the fade, or its state would drift from the plug-in's.
                const float wet = reference.processSample (0, dry);
                // The wet share rises over the first 144 samples (0.003 * 48000) of the first
                // block, from 1/144 to 1, and stays at 1 in the later blocks.
                const float w = k == 0 && i < 144 ? (float) (i + 1) / 144.0f : 1.0f; // 3 ms
                ASSERT_NEAR (b.getSample (0, i), dry * (1.0f - w) + wet * w, 2.0e-5f)
                    << c.setting << " Hz, block " << k << " sample " << i;
            }
        }
    }

    // At 32 kHz the top of the range lies above half the rate: the filter stays stable.
    auto instance = prepared (32000.0, 512);
    // The full setting is 20 kHz, while half of 32 kHz is 16 kHz.
    setParameter (*instance, lpfFreq, 1.0f);
    setParameter (*instance, lpfEnabled, 1.0f);
    juce::MidiBuffer midi;
    for (int k = 0; k < 50; ++k)
    {
        auto b = signalBlock (k * 512, 512);
        instance->processBlock (b, midi);
        // The input peaks at 0.75, so 2.0 leaves room for overshoot, yet a filter that diverges
        // would pass it within these 50 blocks.
        ASSERT_LT (b.getMagnitude (0, 512), 2.0f) << k;
        ASSERT_TRUE (std::isfinite (b.getSample (0, 511)));
    }
}

TEST_F (AudioRoad, PlaysRealFilesOfEveryFormat)
{
    const double rate = 48000.0;
    const int block = 512;
    for (const char* name : { "tone.wav", "tone.flac", "tone.ogg", "tone.mp3", "tone.m4a", "tone.aac", "tone.aif", "tone.caf" })
    {
        const auto f = files.file (name);
        // The file is at 44.1 kHz and the instance at 48 kHz, so rate conversion is tested too.
        // Played unconverted, the tone would sound at 480 Hz and give 960 crossings per second,
        // outside the 882 ± 20 allowed below.
        ASSERT_TRUE (writeAudioFile (f, sine (441.0, 44100.0, 44100 * 2, 0.5f), 44100.0)) << name;

        auto instance = prepared (rate, block);
        restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ f }, 0)));
        setParameter (*instance, sourceSelect, 1.0f);
        // A restore loads its item twice (the index parameter's reaction, then the timer's
        // reload, which restarts it): play once both are in.
        processUntil (*instance, block, [] (const auto&) { return false; }, 400);
        setParameter (*instance, transportPlaying, 1.0f);
        // Waits for sound before recording, so start-up silence does not lower the measured level.
        // The threshold lies well under the tone's RMS of about 0.354.
        ASSERT_TRUE (processUntil (*instance, block, [] (const auto& b) { return rms (b, 0) > 0.2; })) << name;

        // Half a second out of a two-second item, so the recording is over before the item ends.
        const auto out = record (*instance, 0.5, block);
        EXPECT_NEAR (rms (out, 0), 0.5 / std::sqrt (2.0), 0.04) << name;
        EXPECT_NEAR (crossingsPerSecond (out, rate), 882.0, 20.0) << name;
    }
}

TEST_F (AudioRoad, EndOfItemAdvancesAndTheLastStops)
{
    const double rate = 44100.0;
    const int block = 256;
    const auto a = files.file ("a.wav");
    const auto b = files.file ("b.wav");
    // The two tones differ in pitch so that the output tells which item plays: 300 Hz gives about
    // 600 crossings per second, 900 Hz about 1800, and the threshold of 1500 lies between.
    ASSERT_TRUE (writeAudioFile (a, sine (300.0, rate, (int) (0.4 * rate)), rate));
    ASSERT_TRUE (writeAudioFile (b, sine (900.0, rate, (int) (0.4 * rate)), rate));

    auto instance = prepared (rate, block);
    restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ a, b }, 0)));
    setParameter (*instance, sourceSelect, 1.0f);
    ASSERT_TRUE (processUntil (*instance, block, [&] (const auto&) { return parameterValue (*instance, playlistCurrentIndexNorm) == 0.0f; }));
    juce::Thread::sleep (200); // the restored item loads
    setParameter (*instance, transportPlaying, 1.0f);

    ASSERT_TRUE (processUntil (*instance, block, [&] (const auto& out) {
        return rms (out, 0) > 0.2 && crossingsPerSecond (out, rate) > 1500.0; // the second item, 900 Hz
    })) << "never reached the second item";
    // This wait must follow the one for the second item; silence from before playback began would
    // otherwise satisfy it.
    ASSERT_TRUE (processUntil (*instance, block, [&] (const auto& out) { return out.getMagnitude (0, 0, block) == 0.0f; }))
        << "the last item did not stop";
    // Polled while blocks go on running, since the parameter may drop later than the sound does.
    EXPECT_TRUE (processUntil (*instance, block, [&] (const auto&) { return parameterValue (*instance, transportPlaying) == 0.0f; }));
}

TEST_F (AudioRoad, SelectingAnItemWhileStoppedStaysSilent)
{
    const double rate = 48000.0;
    const int block = 480;
    const auto a = files.file ("a.wav");
    const auto b = files.file ("b.wav");
    for (auto& f : { a, b })
        ASSERT_TRUE (writeAudioFile (f, sine (441.0, rate, (int) rate), rate));

    auto instance = prepared (rate, block);
    restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ a, b }, 0)));
    setParameter (*instance, sourceSelect, 1.0f);
    juce::Thread::sleep (200); // the restored item loads
    record (*instance, 0.1, block);

    // The newly selected item crossfades in while the transport stands still: nothing is heard.
    setParameter (*instance, playlistCurrentIndexNorm, 1.0f);
    // Time for the newly selected item to load; a check made before that would pass without
    // testing the crossfade.
    juce::Thread::sleep (200);
    const auto stopped = record (*instance, 0.3, block);
    EXPECT_EQ (stopped.getMagnitude (0, 0, stopped.getNumSamples()), 0.0f);
}

TEST_F (AudioRoad, FollowsTheHostTransport)
{
    const double rate = 48000.0;
    const int block = 480;
    const auto f = files.file ("long.wav");
    ASSERT_TRUE (writeAudioFile (f, sine (441.0, rate, (int) (3.0 * rate)), rate));

    auto instance = prepared (rate, block);
    TestPlayHead head;
    head.sampleRate = rate;
    instance->setPlayHead (&head);
    restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ f }, 0)));
    setParameter (*instance, sourceSelect, 1.0f);
    // transportPlaying is not set in this test, so any sound must come from following the host.
    setParameter (*instance, hostSyncEnabled, 1.0f);
    juce::Thread::sleep (200); // the restored item loads

    // Host stopped: silence.
    const auto stopped = record (*instance, 0.3, block);
    EXPECT_EQ (stopped.getMagnitude (0, 0, stopped.getNumSamples()), 0.0f);

    // Host playing from 1 s: the item plays, and the host time beyond its end is silent.
    head.seconds = 1.0;
    head.playing = true;
    EXPECT_TRUE (processUntil (*instance, block, [&] (const auto& out) {
        // The predicate also serves as the host's clock: it runs after a block and moves the time
        // on by 480 / 48000, or 10 ms, so the next block sees a position that advances.
        head.seconds = head.seconds.load() + block / rate;
        return rms (out, 0) > 0.3;
    }));
    // Past the end of the three-second item with the host still playing, so the silence must come
    // from the position and not from a stopped transport.
    head.seconds = 5.0;
    EXPECT_TRUE (processUntil (*instance, block, [&] (const auto& out) {
        head.seconds = head.seconds.load() + block / rate;
        return out.getMagnitude (0, 0, block) == 0.0f;
    }));
    // `head` is declared after `instance` and so destroyed before it; detaching keeps the instance
    // from holding a dangling pointer.
    instance->setPlayHead (nullptr);
}

TEST_F (AudioRoad, StateRoundTripThroughTheHost)
{
    const auto a = files.file ("a.flac");
    const auto b = files.file ("b.wav");
    const auto c = files.file ("c.m4a");
    for (auto& f : { a, b, c })
        ASSERT_TRUE (writeAudioFile (f, sine (441.0, 44100.0, 22050), 44100.0));

    auto first = prepared (48000.0, 512);
    restoreComponentState (*first, wrapChunk (playlistChunkXml ({ a, b, c }, 1)));
    setParameter (*first, hostGain, normalisedGain (-12.0f));
    setParameter (*first, transportPlaying, 1.0f);
    juce::Thread::sleep (150);
    // The predicate never holds, so this just runs blocks up to the limit, letting pending loads
    // and parameter changes settle before the state is read.
    processUntil (*first, 512, [] (const auto&) { return false; }, 200);

    // The chunk our code wrote, inside what the host stores.
    const auto chunk = componentState (*first);
    // Nine bytes are the wrapper alone: a four-byte marker, a four-byte text length and the
    // closing zero. Anything larger contains XML.
    ASSERT_GT (chunk.getSize(), 9u);
    const auto* bytes = static_cast<const unsigned char*> (chunk.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) chunk.getSize() - 9);
    EXPECT_EQ (bytes[chunk.getSize() - 1], 0);
    auto xml = juce::parseXML (juce::String::fromUTF8 ((const char*) bytes + 8, (int) chunk.getSize() - 9));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "Quillotron3State");
    auto* playlist = xml->getChildByName ("Playlist");
    ASSERT_NE (playlist, nullptr);
    EXPECT_EQ (playlist->getIntAttribute ("currentIndex"), 1);
    EXPECT_EQ (playlist->getNumChildElements(), 3);
    EXPECT_EQ (playlist->getChildElement (1)->getStringAttribute ("path"), b.getFullPathName());
    EXPECT_EQ (xml->getChildByName ("PARAMETERS")->getNumChildElements(), 10);
    // The transport was set playing above, yet the chunk must leave that out, so that opening a
    // project does not start playback.
    EXPECT_EQ (xml->getChildByName ("PARAMETERS")->getChildByAttribute ("id", "TRANSPORT_PLAYING"), nullptr);

    // Restored into a new instance, with one file gone since: the index counts the files kept.
    a.deleteFile();
    juce::MemoryBlock whole;
    first->getStateInformation (whole);
    // The first instance is gone before the second exists, so the second has to rebuild its state
    // from the saved bytes.
    first.reset();
    auto second = prepared (48000.0, 512);
    second->setStateInformation (whole.getData(), (int) whole.getSize());
    // Read before any block has run: parameters must be in place as soon as setStateInformation
    // returns. The playlist index is checked after some blocks.
    EXPECT_NEAR (parameterValue (*second, hostGain), normalisedGain (-12.0f), 1.0e-6f);
    EXPECT_EQ (parameterValue (*second, transportPlaying), 0.0f);
    processUntil (*second, 512, [] (const auto&) { return false; }, 200);
    EXPECT_EQ (parameterValue (*second, playlistCurrentIndexNorm), 0.0f); // b, c: b, the saved item, is current
    // The temporary chunk lives until the end of the full expression, so the pointer into it stays
    // valid while the string is built. 8 skips the header, 9 also leaves out the closing zero.
    auto restored = juce::parseXML (juce::String::fromUTF8 ((const char*) componentState (*second).getData() + 8,
                                                            (int) componentState (*second).getSize() - 9));
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->getChildByName ("Playlist")->getNumChildElements(), 2);
    EXPECT_EQ (restored->getChildByName ("Playlist")->getIntAttribute ("currentIndex"), 0);
    EXPECT_EQ (restored->getChildByName ("Playlist")->getChildElement (0)->getStringAttribute ("path"), b.getFullPathName());

    // A chunk that is not ours changes nothing. The restored item's load settles first:
    // until it is applied the loop range still spans the default second.
    EXPECT_TRUE (processUntil (*second, 512, [&] (const auto&) {
        auto settled = juce::parseXML (juce::String::fromUTF8 ((const char*) componentState (*second).getData() + 8,
                                                               (int) componentState (*second).getSize() - 9));
        // b.wav has 22050 samples at 44.1 kHz, exactly 0.5 s, so a loop end of 0.5 shows that its
        // length has replaced the default.
        return settled != nullptr && settled->getChildByName ("Transport") != nullptr
            && settled->getChildByName ("Transport")->getDoubleAttribute ("loopEnd") == 0.5;
    }));
    const auto before = componentState (*second);
    // The wrapper and the XML are valid and just the root tag differs, so the refusal has to come
    // from the tag check.
    restoreComponentState (*second, wrapChunk ("<Other/>"));
    EXPECT_EQ (componentState (*second), before);
}

TEST_F (AudioRoad, AutomationFromAHostThreadWhileBlocksRun)
{
    const auto f = files.file ("a.wav");
    ASSERT_TRUE (writeAudioFile (f, sine (441.0, 48000.0, 48000), 48000.0));
    auto instance = prepared (48000.0, 256);
    // The same file twice gives two entries, so the index parameter has something to switch
    // between.
    restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ f, f }, 0)));

    std::atomic<bool> stop { false };
    std::thread automation ([&] {
        // A fixed seed repeats the same values on each run; how they interleave with the blocks
        // still varies.
        juce::Random random (7);
        while (! stop)
        {
            for (auto p : { hostGain, playlistGain, lpfFreq, lpfEnabled, sourceSelect, meteringMode, transportPlaying,
                            transportLoopEnabled, transportSeekNorm, loopStartNorm, loopEndNorm, playlistCurrentIndexNorm })
                setParameter (*instance, p, random.nextFloat());
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });
    juce::MidiBuffer midi;
    for (int k = 0; k < 400; ++k)
    {
        auto b = signalBlock (k * 256, 256);
        instance->processBlock (b, midi);
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE (std::isfinite (b.getSample (0, i)));
        // Saves the state 20 times over the run while the other thread keeps changing parameters,
        // as a host may do with an autosave.
        if (k % 20 == 0)
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);
        }
    }
    // The order matters: the thread uses `instance` by reference, so it must be told to stop and
    // joined before the instance is destroyed.
    stop = true;
    automation.join();
    instance.reset();
}

// A project saved at -20 dB opens at -20 dB: the first block after preparation starts every ramp
// (gains, source switch, low-pass share) at its target, with no slide from the defaults.
TEST_F (AudioRoad, FirstBlockAfterARestorePlaysAtTheRestoredValues)
{
    struct Case
    {
        const char* name;
        const char* gain;
        const char* source;
        const char* lowPass;
        // Gets the first sample of channel 0 and the last of channel 1, both from the first block.
        std::function<bool (float first, float last)> holds;
    };
    // -20 dB is a factor of 0.1, so 0.5 must come out as 0.05 from the first sample; a 2 ms slide
    // from 0 dB would begin near 0.495. A low-pass at rest starts near zero, whereas a fade from
    // the dry signal would start near 0.5.
    const Case cases[] {
        { "host at -20 dB", "-20.0", "0.0", "0.0", [] (float first, float last) { return std::abs (first - 0.05f) < 1.0e-5f && std::abs (last - 0.05f) < 1.0e-5f; } },
        { "playlist", "0.0", "1.0", "0.0", [] (float first, float last) { return first == 0.0f && last == 0.0f; } },
        // At 100 Hz a constant input starts from the filter at rest, not from the dry signal.
        { "low-pass at 100 Hz", "0.0", "0.0", "1.0", [] (float first, float) { return first < 0.01f; } },
    };
    for (const auto& c : cases)
    {
        // `prepared`, not `running`: the latter would use up the first block, which is the one
        // under test.
        auto instance = prepared (48000.0, 512);
        juce::StringPairArray params;
        params.set ("HOST_GAIN", c.gain);
        params.set ("SOURCE_SELECT", c.source);
        params.set ("LPF_ENABLED", c.lowPass);
        params.set ("LPF_FREQ", "100.0");
        // An empty playlist with index -1, meaning no current item, so the playlist source is
        // silent.
        restoreComponentState (*instance, wrapChunk (playlistChunkXml ({}, -1, params)));

        juce::AudioBuffer<float> b (2, 512);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.5f, 512);
        juce::MidiBuffer midi;
        instance->processBlock (b, midi);
        EXPECT_TRUE (c.holds (b.getSample (0, 0), b.getSample (1, 511)))
            << c.name << ": first " << b.getSample (0, 0) << ", last " << b.getSample (1, 511);
    }
}
