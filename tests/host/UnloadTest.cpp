// The host unloads the plug-in while a background load cannot stop.
#include <gtest/gtest.h>

#include "PluginHost.h"
#include "TestAudioFiles.h"

using namespace ql3::test;

TEST (PluginUnload, WhileALoadIsStuckTheHostKeepsRunning)
{
    stayOffOtherTestsDisplays();
    TempFolder files;
    // An ADTS stream has no index: opening one walks all its frames, which the loader cannot
    // interrupt. Frames repeated to a few hundred megabytes keep it there past the 500 ms that
    // the plug-in's destructor waits.
    const auto small = files.file ("small.aac");
    ASSERT_TRUE (writeAudioFile (small, sine (441.0, 44100.0, 44100 * 4), 44100.0));
    juce::MemoryBlock frames;
    ASSERT_TRUE (small.loadFileAsData (frames));
    const auto big = files.file ("big.aac");
    {
        auto out = big.createOutputStream();
        ASSERT_NE (out, nullptr);
        while (out->getPosition() < (juce::int64) 600 * 1024 * 1024)
            ASSERT_TRUE (out->write (frames.getData(), frames.getSize()));
    }

    {
        PluginHost host;
        auto instance = host.createPreparedInstance (48000.0, 512);
        ASSERT_NE (instance, nullptr) << host.lastError();
        // Past the timer's announcement after preparation: JUCE 7.0.5's VST3 client resets a flag of
        // its own without a lock at the end of a state restore, which races with any parameter
        // change the message thread announces meanwhile.
        processUntil (*instance, 512, [] (const auto&) { return false; }, 150);
        restoreComponentState (*instance, wrapChunk (playlistChunkXml ({ big }, 0)));
        juce::Thread::sleep (120); // the timer's reload has started the loader
        const auto start = juce::Time::getMillisecondCounterHiRes();
        instance.reset();
        const auto took = juce::Time::getMillisecondCounterHiRes() - start;
        RecordProperty ("destructionMs", (int) took);
        EXPECT_LT (took, 10000.0); // 0.5 s in release builds; the sanitizers slow everything down
    } // the host's last reference to the module goes: the host unloads it

    // The left-behind loader finishes its walk meanwhile; the host process is still fine and
    // can load the plug-in again.
    juce::Thread::sleep (4000);
    PluginHost again;
    auto instance = again.createPreparedInstance (48000.0, 512);
    ASSERT_NE (instance, nullptr) << again.lastError();
    juce::AudioBuffer<float> b (2, 512);
    b.clear();
    juce::MidiBuffer midi;
    instance->processBlock (b, midi);
}
