#include "CoreTestSupport.h"

#include <thread>

namespace
{
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

// The processor's arrangement: a loader-like thread reads the current item, an audio-like thread
// reads the transport every block and writes it like parameter reactions do, a host-like thread
// reads and writes under the MessageManagerLock like a state restore, while the message thread
// changes the playlist and the transport. Run under ThreadSanitizer this must be clean.
TEST (Concurrency, ManagersUnderLoadFromEveryKindOfThread)
{
    ql3::test::TempFolder temp;
    juce::Array<juce::File> files;
    juce::WavAudioFormat wav;
    for (int i = 0; i < 4; ++i)
    {
        files.add (temp.folder.getChildFile ("c" + juce::String (i) + ".wav"));
        ASSERT_TRUE (ql3::test::writeAudioFile (files.getLast(), wav, 8000.0, 1, 16, 400));
    }

    auto sm = std::make_unique<StateManager>();
    auto tm = std::make_unique<TransportManager> (sm.get());
    auto pm = std::make_unique<PlaylistManager> (sm.get());
    sm->setManagers (nullptr, tm.get(), pm.get(), nullptr);

    ql3::test::StateRecorder stateRec;
    ql3::test::TransportRecorder transportRec;
    ql3::test::PlaylistRecorder playlistRec;
    sm->addListener (&stateRec);
    tm->addListener (&transportRec);
    pm->addListener (&playlistRec);

    std::atomic<bool> stop { false };
    std::atomic<bool> hostDone { false };
    std::atomic<int> loaderReads { 0 }, audioBlocks { 0 }, hostRounds { 0 };

    std::thread loader ([&]
    {
        while (! stop)
        {
            if (auto item = pm->getCurrentItem())
            {
                EXPECT_FALSE (item->id.isEmpty());
            }
            const auto index = pm->getCurrentIndex();
            const auto items = pm->getAllItems();
            EXPECT_GE (index, -1);
            ++loaderReads;
        }
    });

    std::thread audio ([&]
    {
        int block = 0;
        while (! stop)
        {
            const auto playing = tm->isPlaying();
            const auto looping = tm->isLoopEnabled();
            const auto start = tm->getLoopStart();
            const auto end = tm->getLoopEnd();
            juce::ignoreUnused (playing, looping, start, end);

            // Parameter reactions arriving on the audio thread.
            if (++block % 64 == 0)
            {
                if (block % 128 == 0)
                    tm->play();
                else
                    tm->pause();
                tm->setLoopEnabled (block % 256 == 0);
                pm->selectItemByIndex ((block / 64) % 3);
            }
            ++audioBlocks;
            std::this_thread::yield();
        }
    });

    std::thread host ([&]
    {
        int round = 0;
        while (! stop)
        {
            // Reads on a host thread without the lock.
            juce::ignoreUnused (tm->getState(), tm->getPosition(), tm->getDuration(), pm->getAllItems().size());

            // A restore-like write under the lock.
            const juce::MessageManagerLock mml;
            if (mml.lockWasGained())
            {
                tm->setLoopRange (0.0, 1.0 + (round % 5));
                tm->setPosition (0.25 * (round % 4));
                if (round % 10 == 0)
                    pm->addFiles ({ files[round % files.size()] });
                juce::ignoreUnused (sm->getStateTree().getNumChildren());
            }
            ++hostRounds;
            ++round;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        hostDone = true;
    });

    // The message thread edits the playlist and the transport and delivers what was posted.
    const auto end = juce::Time::getMillisecondCounter() + 1500;
    for (int i = 0; juce::Time::getMillisecondCounter() < end; ++i)
    {
        switch (i % 8)
        {
            case 0: pm->addFiles ({ files[i % files.size()], files[(i + 1) % files.size()] }); break;
            case 1: pm->selectItemByIndex (i % 5); break;
            case 2: pm->moveItem (0, pm->getAllItems().size() - 1); break;
            case 3: if (! pm->getAllItems().isEmpty()) pm->removeItem (pm->getAllItems().getFirst().id); break;
            case 4: tm->setDuration (1.0 + (i % 7)); tm->seek (0.5 * (i % 9)); break;
            case 5: tm->play(); break;
            case 6: tm->pause(); break;
            case 7: if (pm->getAllItems().size() > 12) pm->removeAllItems(); break;
        }
        ql3::test::pumpMessagesFor (1);
    }

    stop = true;
    // The host thread may be waiting for the lock: keep the loop running until it is done.
    ql3::test::pumpMessagesUntil ([&] { return hostDone.load(); });
    loader.join();
    audio.join();
    host.join();
    ql3::test::deliverPostedMessages();

    EXPECT_GT (loaderReads.load(), 0);
    EXPECT_GT (audioBlocks.load(), 0);
    EXPECT_GT (hostRounds.load(), 0);
    EXPECT_TRUE (transportRec.onMessageThread);
    EXPECT_TRUE (playlistRec.onMessageThread);

    // Settled: the tree mirrors the cache, and other threads read what the tree holds.
    juce::StringArray treeIds, cacheIds;
    for (const auto& child : sm->getStateTree().getChildWithName ("Playlist"))
        treeIds.add (child["fileId"].toString());
    for (const auto& item : pm->getAllItems())
        cacheIds.add (item.id);
    EXPECT_EQ (treeIds, cacheIds);

    const auto tree = sm->getStateTree().getChildWithName ("Transport");
    bool seenPlaying = false, seenLooping = false;
    double seenStart = -1, seenEnd = -1, seenPosition = -1;
    int seenIndex = -2;
    ql3::test::runOnOtherThread ([&]
    {
        seenPlaying = tm->isPlaying();
        seenLooping = tm->isLoopEnabled();
        seenStart = tm->getLoopStart();
        seenEnd = tm->getLoopEnd();
        seenPosition = tm->getPosition();
        seenIndex = pm->getCurrentIndex();
    });
    EXPECT_EQ (seenPlaying, (bool) tree["isPlaying"]);
    EXPECT_EQ (seenLooping, (bool) tree["loopEnabled"]);
    EXPECT_EQ (seenStart, (double) tree["loopStart"]);
    EXPECT_EQ (seenEnd, (double) tree["loopEnd"]);
    EXPECT_EQ (seenPosition, (double) tree["position"]);
    EXPECT_EQ (seenIndex, pm->getCurrentIndex());

    // Tear down with notifications still queued: they must find nothing.
    ql3::test::runOnOtherThread ([&] { tm->play(); tm->pause(); pm->removeAllItems(); pm->selectItemByIndex (0); });
    sm->removeListener (&stateRec);
    sm->setManagers (nullptr, nullptr, nullptr, nullptr);
    pm.reset();
    tm.reset();
    sm.reset();
    const auto transportEvents = transportRec.total();
    const auto playlistEvents = playlistRec.itemsChanged;
    ql3::test::deliverPostedMessages();
    EXPECT_EQ (transportRec.total(), transportEvents);
    EXPECT_EQ (playlistRec.itemsChanged, playlistEvents);
}
} // namespace
