// The built plug-in's audio thread, as a host runs it: processBlock on a thread of its own, with
// every allocation, lock, wait and blocking call made inside it counted (CallCounter). A scripted
// run automates every automatable parameter and goes through items that end with and without the
// loop, A/B switches, crossfades to other items, seeks, loop wraps and host sync, while the message
// thread and a host thread restore the state, open and close the editor and load items.
//
// Calls on the stack of our code must be none. The framework's own calls (no frame of ours on the
// stack) must be those JUCE 7.0.5's VST3 client makes by itself, listed in frameworksOwn: per block
// an 8-byte new and delete and its callback lock (measured at the defaults below), per automated
// parameter change the parameter's listener lock and the state tree adapter's listener-list lock,
// taken before any of our code runs. Anything else the framework does there (a JUCE class of ours
// posting a message, say) fails too.
#include "CallCounter.h"

#include "HostOnXServer.h"
#include "MessagePump.h"
#include "TempFolder.h"
#include "TestAudioFiles.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>

using namespace ql3::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

juce::String describe (const char* what, const ql3::rt::Tally& tally, int blocks)
{
    juce::String text;
    text << what << ": " << (juce::int64) tally.total() << " calls in " << blocks << " blocks";
    for (int c = 0; c < (int) ql3::rt::Call::count; ++c)
        if (const auto n = tally.calls[(size_t) c]; n > 0)
            text << "\n  " << ql3::rt::name ((ql3::rt::Call) c) << ": " << (juce::int64) n;
    return text;
}

// Where JUCE 7.0.5's client calls by itself, and what.
bool frameworksOwn (const std::string& site)
{
    static const char* const own[] = {
        "operator new in void juce::JuceVST3Component::processAudio<float>(",
        "operator delete in void juce::JuceVST3Component::processAudio<float>(",
        "pthread_mutex_lock in void juce::JuceVST3Component::processAudio<float>(",    // its callback lock
        "pthread_mutex_lock in juce::AudioProcessorParameter::sendValueChangedMessageToListeners(", // per change
        "pthread_mutex_lock in juce::AudioProcessorValueTreeState::ParameterAdapter::parameterValueChanged(",
        "malloc in juce::JuceVST3Component::process(",                                  // its thread_local, once
    };
    for (const auto* prefix : own)
        if (site.rfind (prefix, 0) == 0)
            return true;
    return false;
}

juce::String unexpectedFrameworkCalls (const ql3::rt::Report& report)
{
    juce::String text;
    for (size_t i = 0; i < report.frameworkSites.size(); ++i)
        if (! frameworksOwn (report.frameworkSites[i].first))
            text << report.frameworkSites[i].first << ": " << (juce::int64) report.frameworkSites[i].second << "\n"
                 << report.frameworkStacks[i] << "\n";
    return text;
}

juce::String stacks (const ql3::rt::Report& report)
{
    juce::String text;
    for (const auto& s : report.ourStacks)
        text << s << "\n";
    return text;
}

// The plug-in's component state read and written over VST3 from the calling thread. (JUCE's hosting
// code would take its message manager lock first, which the plug-in, run by this host's message
// loop, then waits for.)
bool componentStateOverVst3 (juce::AudioPluginInstance& instance, const juce::MemoryBlock* restore)
{
    struct : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = static_cast<Steinberg::Vst::IComponent*> (client.getIComponentPtr()); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance.getExtensions (visitor);
    auto* component = visitor.component;
    if (component == nullptr)
        return false;
    Steinberg::IPtr<Steinberg::MemoryStream> stream (new Steinberg::MemoryStream(), false);
    if (restore == nullptr)
        return component->getState (stream) == Steinberg::kResultOk;
    Steinberg::int32 written = 0;
    stream->write (const_cast<void*> (restore->getData()), (Steinberg::int32) restore->getSize(), &written);
    stream->seek (0, Steinberg::IBStream::kIBSeekSet, nullptr);
    return component->setState (stream) == Steinberg::kResultOk;
}

class RealtimeSafety : public HostOnXServer
{
protected:
    void SetUp() override
    {
        HostOnXServer::SetUp();
        std::string error;
        ASSERT_TRUE (attributeToBundle (error)) << error;
    }

    static bool attributeToBundle (std::string& error)
    {
        // The shared object is loaded once an instance exists.
        PluginHost loader;
        auto probe = loader.createInstance();
        if (probe == nullptr)
        {
            error = loader.lastError().toStdString();
            return false;
        }
        const auto so = pluginBundle().getChildFile ("Contents/x86_64-linux/Quillotron.so");
        return ql3::rt::attributeTo (so.getFullPathName().toStdString(), error);
    }

    // One block as the host's audio thread runs it, counted.
    static void countedBlock (juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        const ql3::rt::ScopedCount counted;
        instance.processBlock (buffer, midi);
    }
};
} // namespace

TEST_F (RealtimeSafety, TheAudioThreadAllocatesLocksAndWaitsForNothingOfOurs)
{
    const auto folder = makeTemporaryFolder ("ql3-realtime");
    const auto cleanUp = [folder] { folder.deleteRecursively(); };
    juce::Array<juce::File> items;
    for (const auto& [name, fileRate, seconds] : { std::tuple { "a.wav", 48000.0, 1.1 }, std::tuple { "b.m4a", 44100.0, 0.9 },
                                                  std::tuple { "c.flac", 44100.0, 1.3 }, std::tuple { "d.wav", 96000.0, 0.8 } })
    {
        const auto file = folder.getChildFile (name);
        ASSERT_TRUE (writeAudioFile (file, sine (330.0, fileRate, (int) (seconds * fileRate), 0.4f), fileRate)) << name;
        items.add (file);
    }

    // The framework's share of a block at the defaults: nothing loaded, nothing automated.
    {
        auto instance = host.createPreparedInstance (rate, blockSize);
        ASSERT_NE (instance, nullptr) << host.lastError();
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < 20; ++b)
            instance->processBlock (buffer, midi);
        ql3::rt::reset();
        constexpr int blocks = 200;
        std::thread audio ([&] {
            for (int b = 0; b < blocks; ++b)
            {
                buffer.clear();
                countedBlock (*instance, buffer, midi);
            }
        });
        audio.join();
        const auto baseline = ql3::rt::report();
        std::cout << describe ("at the defaults, ours", baseline.ours, blocks) << "\n"
                  << describe ("at the defaults, the framework's", baseline.framework, blocks) << std::endl;
        for (const auto& [site, n] : baseline.frameworkSites)
            std::cout << "  " << site << ": " << (juce::int64) n << std::endl;
        EXPECT_EQ (baseline.ours.total(), 0u) << stacks (baseline);
        EXPECT_EQ (unexpectedFrameworkCalls (baseline), juce::String());
        EXPECT_EQ (baseline.framework.calls[(size_t) ql3::rt::Call::operatorNew], (std::uint64_t) blocks);
    }

    auto instance = host.createPreparedInstance (rate, blockSize);
    ASSERT_NE (instance, nullptr) << host.lastError();
    TestPlayHead head;
    instance->setPlayHead (&head);
    ASSERT_TRUE (restorePlaylist (*instance, items));
    auto& parameters = instance->getParameters();

    // Warm: the first blocks after preparation and the first load.
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        setParameter (*instance, sourceSelect, 1.0f);
        setParameter (*instance, transportPlaying, 1.0f);
        ASSERT_TRUE (processUntil (*instance, blockSize, [] (const juce::AudioBuffer<float>& b) { return b.getMagnitude (0, 0, blockSize) > 0.05f; }, 10000));
    }
    const auto saved = componentState (*instance);
    ASSERT_GT (saved.getSize(), 0u);

    ql3::rt::reset();
    std::atomic<bool> finished { false };
    std::atomic<int> audibleBlocks { 0 };
    std::mutex restoreOrder; // a host restores one state at a time
    constexpr int blocks = 1800;

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (11);
        for (int b = 0; b < blocks; ++b)
        {
            // Host automation, set before the block it reaches (host-side work, not counted).
            const auto phase = (float) b / (float) blocks;
            setParameter (*instance, hostGain, 0.7f + 0.3f * std::sin ((float) b * 0.05f));
            setParameter (*instance, playlistGain, 0.75f + 0.25f * std::sin ((float) b * 0.07f));
            setParameter (*instance, lpfFreq, 0.5f + 0.5f * std::sin ((float) b * 0.03f));
            if (b % 80 == 0)
                setParameter (*instance, lpfEnabled, (b / 80) % 2 == 0 ? 1.0f : 0.0f);
            if (b % 60 == 30)
                setParameter (*instance, sourceSelect, (b / 60) % 3 == 0 ? 0.0f : 1.0f); // A/B
            if (b % 100 == 50)
                setParameter (*instance, meteringMode, (float) ((b / 100) % 3) / 2.0f);
            if (b % 45 == 20)
                setParameter (*instance, transportSeekNorm, random.nextFloat()); // seeks
            if (b % 150 == 75)
                setParameter (*instance, playlistCurrentIndexNorm, (float) ((b / 150) % 4) / 3.0f); // other items
            // Loop on for a stretch, its range moved now and then (wraps); off elsewhere (ends).
            const bool loop = phase > 0.3f && phase < 0.6f;
            setParameter (*instance, transportLoopEnabled, loop ? 1.0f : 0.0f);
            if (loop && b % 90 == 0)
            {
                setParameter (*instance, loopStartNorm, 0.1f + 0.2f * random.nextFloat());
                setParameter (*instance, loopEndNorm, 0.5f + 0.4f * random.nextFloat());
            }
            if (b % 200 == 199)
                setParameter (*instance, transportPlaying, 0.0f);
            else if (b % 200 == 0)
                setParameter (*instance, transportPlaying, 1.0f);
            // Host sync for a stretch, the host's position jumping once (a seek).
            const bool sync = phase > 0.7f && phase < 0.85f;
            setParameter (*instance, hostSyncEnabled, sync ? 1.0f : 0.0f);
            head.playing.store (sync);
            head.seconds.store (sync ? (phase < 0.78f ? 0.1 + (phase - 0.7) * 10.0 : 0.05 + (phase - 0.78) * 5.0) : 0.0);
            // Everything automatable gets a change now and then.
            if (b % 25 == 12)
                for (auto* p : parameters)
                    if (p->isAutomatable() && p->getName (64) != "Bypass")
                        p->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, p->getValue() + 0.001f));

            buffer.clear();
            countedBlock (*instance, buffer, midi);
            if (buffer.getMagnitude (0, 0, blockSize) > 0.01f)
                ++audibleBlocks;
            std::this_thread::sleep_for (std::chrono::microseconds (4000)); // about twice real time
        }
        finished.store (true);
    });

    std::thread hostThread ([&] {
        for (int k = 0; ! finished.load(); ++k)
        {
            {
                const std::lock_guard<std::mutex> lock (restoreOrder);
                EXPECT_TRUE (componentStateOverVst3 (*instance, k % 3 == 2 ? &saved : nullptr));
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }
    });

    // The message thread: the editor opens and closes, the state is restored, items load.
    for (int k = 0; ! finished.load(); ++k)
    {
        {
            EditorWindow window (*instance);
            pumpMessagesUntil ([&] { return finished.load(); }, 400);
        }
        pumpMessagesUntil ([&] { return finished.load(); }, 150);
        if (k % 2 == 1)
        {
            const std::lock_guard<std::mutex> lock (restoreOrder);
            ASSERT_TRUE (restorePlaylist (*instance, k % 4 == 1 ? items : juce::Array<juce::File> { items[2], items[0] }));
        }
    }
    audio.join();
    hostThread.join();
    pumpMessagesFor (200);

    const auto run = ql3::rt::report();
    std::cout << describe ("scripted run, ours", run.ours, blocks) << "\n"
              << describe ("scripted run, the framework's", run.framework, blocks) << "\n"
              << describe ("scripted run, the host's", run.host, blocks) << std::endl;
    for (const auto& [site, n] : run.frameworkSites)
        std::cout << "  " << site << ": " << (juce::int64) n << std::endl;
    if (std::getenv ("QL3_REALTIME_STACKS") != nullptr)
        for (const auto& stack : run.frameworkStacks)
            std::cout << stack << std::endl;
    EXPECT_EQ (run.ours.total(), 0u) << describe ("ours", run.ours, blocks) << "\n" << stacks (run);
    EXPECT_EQ (unexpectedFrameworkCalls (run), juce::String());
    EXPECT_GT (audibleBlocks.load(), blocks / 10) << "the playlist hardly played";

    instance->setPlayHead (nullptr);
    instance.reset();
    cleanUp();
}
