/*
 * Builds a new processor for each test and calls it directly in place of a host, with blocks
 * passed straight to processBlock. Loading needs the message loop, so a test that restores or
 * selects an item has to pump messages, as waitForLoad does, before it looks at the source. Errors
 * reported meanwhile collect under a lock until takeErrors hands them over.
 */
#pragma once

#include <gtest/gtest.h>

#include "MessagePump.h"
#include "PluginProcessor.h"
#include "TestAudioFiles.h"
#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"
#include "audio/MeteringService.h"
#include "audio/StreamingPlaybackSource.h"
#include "core/ErrorManager.h"
#include "core/PlaylistManager.h"

#include <mutex>

namespace ql3::test
{
// One processor on the library target, driven from the test thread (the message thread) as a
// host would: prepare, blocks, parameters, state.
class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the processor exists, so that errors from its constructor are caught too. The
        // lambda holds this, and the singleton outlives the fixture, so TearDown has to take it
        // out again.
        Quillotron::ErrorManager::getInstance().setErrorCallback ([this] (const Quillotron::ErrorInfo& e) {
            const std::lock_guard<std::mutex> lock (errorsLock);
            errors.push_back (e);
        });
        p = std::make_unique<Quillotron3AudioProcessor>();
    }

    void TearDown() override
    {
        // The processor goes first, while the callback and the error list can still receive what
        // it reports on the way out.
        p.reset();
        Quillotron::ErrorManager::getInstance().setErrorCallback ({});
        pumpMessagesFor (5);
    }

    void prepare (double sampleRate = 44100.0, int blockSize = 512)
    {
        p->setPlayConfigDetails (2, 2, sampleRate, blockSize);
        p->prepareToPlay (sampleRate, blockSize);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        p->processBlock (buffer, midi);
    }

    // Silence in, n samples.
    juce::AudioBuffer<float> processSilence (int n)
    {
        juce::AudioBuffer<float> b (2, n);
        // A new AudioBuffer's samples are not initialised, so silence has to be written.
        b.clear();
        process (b);
        return b;
    }

    juce::RangedAudioParameter& param (const juce::ParameterID& id)
    {
        return *dynamic_cast<juce::RangedAudioParameter*> (p->parameters.getParameter (id.getParamID()));
    }

    void set (const juce::ParameterID& id, float plain)
    {
        auto& rp = param (id);
        // The parameter takes 0 to 1, so the plain value goes through its range first; value reads
        // the plain one back.
        rp.setValueNotifyingHost (rp.convertTo0to1 (plain));
    }

    float value (const juce::ParameterID& id) { return p->parameters.getRawParameterValue (id.getParamID())->load(); }

    juce::MemoryBlock state()
    {
        juce::MemoryBlock m;
        p->getStateInformation (m);
        return m;
    }

    void restore (const juce::MemoryBlock& chunk) { p->setStateInformation (chunk.getData(), (int) chunk.getSize()); }

    // The source last installed: incoming while its crossfade waits for the audio thread.
    std::shared_ptr<Quillotron::IPlaybackSource> installed()
    {
        auto incoming = p->audioEngine->getIncomingSource();
        return incoming != nullptr ? incoming : p->audioEngine->getCurrentSource();
    }

    // Waits for the timer's reload and the load's apply step.
    bool waitForLoad (int timeoutMs = 5000)
    {
        // reloadRequested covers the time before the timer acts, loadInProgress the load itself. A
        // load that fails with the engine empty runs into the timeout and gives false, so failure
        // tests wait on loadInProgress alone.
        return pumpMessagesUntil ([this] {
            return ! p->reloadRequested.load() && ! p->loadInProgress.load()
                   && p->audioEngine->getCurrentSource() != nullptr;
        }, timeoutMs);
    }

    // Restores a playlist and waits until its current item is loaded.
    void loadPlaylist (const juce::Array<juce::File>& files, int current)
    {
        restore (wrapChunk (playlistChunkXml (files, current)));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE (waitForLoad());
    }

    // A reader for f with the formats the playlist uses.
    static std::unique_ptr<juce::AudioFormatReader> openAsThePlaylistDoes (const juce::File& f)
    {
        static juce::AudioFormatManager formats;
        // The manager is static and shared by the tests; without this check each call would
        // register the formats again.
        if (formats.getNumKnownFormats() == 0)
            Quillotron::PlaylistManager::registerFormats (formats);
        return Quillotron::PlaylistManager::createReaderFor (formats, f);
    }

    juce::File makeFile (const juce::String& name, double seconds, double frequency = 441.0, double rate = 44100.0,
                         int channels = 2)
    {
        auto f = files.file (name);
        // The length is cut to whole samples: 0.5 s at 44100 Hz makes 22050. EXPECT, because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE (writeAudioFile (f, sine (frequency, rate, (int) (seconds * rate), 0.5f, channels), rate)) << name;
        return f;
    }

    std::vector<Quillotron::ErrorInfo> takeErrors()
    {
        const std::lock_guard<std::mutex> lock (errorsLock);
        // Leaves the list empty, so a call with its result ignored discards earlier errors.
        return std::exchange (errors, {});
    }

    TempFolder files;
    std::unique_ptr<Quillotron3AudioProcessor> p;
    std::mutex errorsLock;
    std::vector<Quillotron::ErrorInfo> errors;
};
} // namespace ql3::test
