/*
 * Shared tools for the manager tests: throwaway folders, short sine files, recorders that log
 * listener calls, a collector for error reports, and helpers for threads and messages. The
 * recorders take no lock and note whether their callbacks came on the message thread, while the
 * error collector guards its list with a lock. runOnOtherThread leaves posted messages in the
 * queue and deliverPostedMessages runs them, so together they let a test look at the state before
 * and after delivery.
 */
#pragma once

#include <gtest/gtest.h>

#include <core/ErrorManager.h>
#include <core/PlaylistManager.h>
#include <core/StateManager.h>
#include <core/TransportManager.h>

#include <MessagePump.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace ql3::test
{
// A folder of its own for each test, removed afterwards.
struct TempFolder
{
    // createTempFile only picks an unused name; the directory itself has to be created.
    TempFolder() : folder (juce::File::createTempFile ("ql3core")) { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File folder;
};

// Writes a short sine file with one of JUCE's writers; returns false when no writer was made.
inline bool writeAudioFile (const juce::File& file, juce::AudioFormat& format, double sampleRate, int numChannels,
                            int bitsPerSample, juce::int64 numSamples)
{
    // FileOutputStream opens an existing file at its end, so old content would stay in front of
    // the new data.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (new juce::FileOutputStream (file));
    if (static_cast<juce::FileOutputStream*> (stream.get())->failedToOpen())
        return false;

    // Takes the last quality option, for example index 4 of five, and 0 for a format that offers
    // none.
    const auto quality = format.getQualityOptions().isEmpty() ? 0 : format.getQualityOptions().size() - 1;
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels,
                                                                             bitsPerSample, {}, quality));
    if (writer == nullptr)
        return false;
    // The writer owns the stream from here on. Until now the unique_ptr kept it, so that it is
    // freed when no writer could be made.
    stream.release();

    juce::AudioBuffer<float> buffer (numChannels, 4096);
    for (juce::int64 done = 0; done < numSamples;)
    {
        // The last block may be short: 10000 samples are written as 4096, 4096 and 1808. With zero
        // samples the loop is skipped and the result is still true.
        const auto n = (int) std::min<juce::int64> (4096, numSamples - done);
        // The phase comes from done + i, so the sine runs on without a jump between blocks.
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, 0.25f * std::sin ((float) (done + i) * 0.05f));
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
            return false;
        done += n;
    }
    return true;
}

// Records what a listener heard and on which thread.
struct StateRecorder : Quillotron::StateManager::Listener
{
    void stateChanged (const juce::ValueTree& tree) override
    {
        events.push_back ("state");
        // Copying a ValueTree copies a reference to shared data, so lastTree also shows later
        // changes and is no snapshot.
        lastTree = tree;
        // Once a single call arrives on another thread, the flag stays false for the rest of the
        // test.
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    }
    void playlistChanged() override
    {
        events.push_back ("playlist");
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    }
    void transportStateChanged() override
    {
        events.push_back ("transport");
        onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    }
    int count (const std::string& what) const { return (int) std::count (events.begin(), events.end(), what); }

    std::vector<std::string> events;
    juce::ValueTree lastTree;
    bool onMessageThread = true;
};

struct TransportRecorder : Quillotron::TransportManager::Listener
{
    struct Loop
    {
        bool enabled;
        double start, end;
    };

    void transportStateChanged (Quillotron::TransportManager::TransportState s) override
    {
        states.push_back (s);
        check();
    }
    void transportPositionChanged (double p) override
    {
        positions.push_back (p);
        check();
    }
    void loopStateChanged (bool e, double s, double en) override
    {
        loops.push_back ({ e, s, en });
        check();
    }
    void check() { onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread(); }
    size_t total() const { return states.size() + positions.size() + loops.size(); }

    std::vector<Quillotron::TransportManager::TransportState> states;
    std::vector<double> positions;
    std::vector<Loop> loops;
    bool onMessageThread = true;
};

struct PlaylistRecorder : Quillotron::PlaylistManager::Listener
{
    void playlistItemsChanged() override
    {
        ++itemsChanged;
        check();
    }
    void currentItemChanged (const juce::String& id) override
    {
        currentIds.push_back (id);
        check();
    }
    void check() { onMessageThread = onMessageThread && juce::MessageManager::existsAndIsCurrentThread(); }

    int itemsChanged = 0;
    std::vector<juce::String> currentIds;
    bool onMessageThread = true;
};

// Collects error reports for the length of a test.
struct ErrorCollector
{
    // The callback is held by the one shared ErrorManager and captures this, so the destructor has
    // to clear it before the members go.
    ErrorCollector()
    {
        Quillotron::ErrorManager::getInstance().setErrorCallback ([this] (const Quillotron::ErrorInfo& info)
        {
            const juce::ScopedLock sl (lock);
            errors.push_back (info);
        });
    }
    ~ErrorCollector() { Quillotron::ErrorManager::getInstance().setErrorCallback ({}); }

    // Returns a copy made under the lock, so a test can go through it while further reports
    // arrive.
    std::vector<Quillotron::ErrorInfo> get() const
    {
        const juce::ScopedLock sl (lock);
        return errors;
    }

    juce::CriticalSection lock;
    std::vector<Quillotron::ErrorInfo> errors;
};

// Runs fn on a thread of its own and waits for it (the message thread is not pumped meanwhile,
// so everything fn posts is still queued afterwards).
template <typename Fn>
void runOnOtherThread (Fn&& fn)
{
    // The caller is blocked until fn returns. When that caller is the message thread, fn must not
    // wait for a MessageManagerLock or for a message to be handled, or neither side can go on.
    std::thread t (std::forward<Fn> (fn));
    t.join();
}

// Delivers every message posted so far.
inline void deliverPostedMessages()
{
    // Posted messages run in order, so once this marker has run, those posted before it have run
    // too. Messages that their handlers post in turn queue up behind the marker and may still be
    // waiting.
    std::atomic<bool> done { false };
    juce::MessageManager::callAsync ([&done] { done = true; });
    pumpMessagesUntil ([&done] { return done.load(); });
}
} // namespace ql3::test
