// Parameter reactions, the processor timer and the hand-over of reactions from other threads.
#include "ProcessorFixture.h"

#include <thread>

using ql3::test::ProcessorTest;
using ql3::test::pumpMessagesFor;
using ql3::test::pumpMessagesUntil;
namespace id = ql3::id;

// Five parameters change while playback, the position epoch, the playlist and the load flag must
// stay as they were, so none of them may start a play, a seek or a load.
TEST_F (ProcessorTest, PlainParametersTouchNeitherTransportNorPlaylist)
{
    const auto a = makeFile ("a.wav", 1.0);
    loadPlaylist ({ a }, 0);
    const auto before = state();
    const auto epoch = p->positionEpoch.load();
    // convertFrom0to1 maps 0.3 through each parameter's own range, so one loop serves gains and a
    // frequency alike.
    for (auto* pid : { &id::HOST_GAIN, &id::PLAYLIST_GAIN, &id::LPF_FREQ })
        set (*pid, param (*pid).convertFrom0to1 (0.3f));
    set (id::LPF_ENABLED, 1.0f);
    set (id::SOURCE_SELECT, 1.0f);
    EXPECT_FALSE (p->transportManager->isPlaying());
    EXPECT_EQ (p->positionEpoch.load(), epoch);
    EXPECT_EQ (p->getPlaylist().size(), 1u);
    EXPECT_FALSE (p->loadInProgress.load());
    EXPECT_NE (state(), before); // the parameters themselves did change
}

TEST_F (ProcessorTest, TransportAndHostSyncReactions)
{
    // The file lasts 10 s, so a normalised value v stands for 10 v seconds below: seek 0.5 gives 5
    // s.
    const auto a = makeFile ("a.wav", 10.0, 441.0, 8000.0, 1);
    loadPlaylist ({ a }, 0);
    auto& t = *p->transportManager;

    set (id::TRANSPORT_PLAYING, 1.0f);
    EXPECT_TRUE (t.isPlaying());
    set (id::TRANSPORT_PLAYING, 0.0f);
    EXPECT_FALSE (t.isPlaying());

    set (id::TRANSPORT_SEEK_NORM, 0.5f);
    EXPECT_NEAR (t.getPosition(), 5.0, 1.0e-3);
    // The transport and the playing source keep separate positions; a seek has to move both.
    EXPECT_NEAR (p->audioEngine->getCurrentSource()->getCurrentPositionSec(), 5.0, 1.0e-3);

    // Loop range: the moved end only, the other kept in seconds.
    t.setLoopRange (0.0, 2.0);
    // 0.9 puts the start at 9 s, past the end at 2 s. The range is not refused but comes back in
    // order, 2 to 9 s.
    set (id::LOOP_START_NORM, 0.9f);
    EXPECT_NEAR (t.getLoopStart(), 2.0, 1.0e-6);
    EXPECT_NEAR (t.getLoopEnd(), 9.0, 1.0e-3);
    t.setLoopRange (1.0, 9.0);
    set (id::TRANSPORT_LOOP_ENABLED, 1.0f);
    t.seek (5.0);
    // The new end is 2 s, so the position at 5 s now lies outside the loop and goes back to its
    // start, 1 s.
    set (id::LOOP_END_NORM, 0.2f);
    EXPECT_NEAR (t.getLoopStart(), 1.0, 1.0e-6);
    EXPECT_NEAR (t.getLoopEnd(), 2.0, 1.0e-3);
    EXPECT_NEAR (t.getPosition(), 1.0, 1.0e-6);

    // Host sync on: the loop goes off and stays off, play and seek are ignored.
    t.play();
    set (id::HOST_SYNC_ENABLED, 1.0f);
    EXPECT_EQ (value (id::TRANSPORT_LOOP_ENABLED), 0.0f);
    EXPECT_FALSE (t.isLoopEnabled());
    // The refused write is undone in the parameter as well, not just in the transport's flag.
    set (id::TRANSPORT_LOOP_ENABLED, 1.0f);
    EXPECT_EQ (value (id::TRANSPORT_LOOP_ENABLED), 0.0f);
    EXPECT_FALSE (t.isLoopEnabled());
    // No block is processed in this test, so the position cannot advance by itself and an exact
    // comparison holds.
    const double at = t.getPosition();
    set (id::TRANSPORT_SEEK_NORM, 0.9f);
    EXPECT_EQ (t.getPosition(), at);
    // The transport was started directly before host sync went on; that it still plays here shows
    // the pause had no effect.
    set (id::TRANSPORT_PLAYING, 0.0f);
    EXPECT_TRUE (t.isPlaying());

    // Off again: TRANSPORT_PLAYING shows the transport's own state.
    set (id::HOST_SYNC_ENABLED, 0.0f);
    // The last value written was 0, yet the ignored pause left the transport playing, so leaving
    // host sync has to write 1 back.
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 1.0f);
    t.pause();
    // The opposite case: paused before the round trip, the parameter ends at 0.
    set (id::HOST_SYNC_ENABLED, 1.0f);
    set (id::HOST_SYNC_ENABLED, 0.0f);
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 0.0f);
}

TEST_F (ProcessorTest, SelectionByParameterAndItsPositionEpoch)
{
    // Each file has its own length, so the duration of the installed source, 0.5 + 0.1 * index,
    // tells which item was really loaded.
    const auto a = makeFile ("a.wav", 0.5, 300.0);
    const auto b = makeFile ("b.wav", 0.6, 500.0);
    const auto c = makeFile ("c.wav", 0.7, 700.0);
    loadPlaylist ({ a, b, c }, 0);
    // The reload asked for by the setup must be over, or it could mix with the loads the
    // selections start.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return ! p->reloadRequested.load(); }));

    // With three items the index is norm * 2 rounded to the nearest: 0.74 gives 1.48 and item 1,
    // 0.76 gives 1.52 and item 2.
    const struct
    {
        float norm;
        int index;
    } cases[] { { 0.5f, 1 }, { 1.0f, 2 }, { 0.0f, 0 }, { 0.74f, 1 }, { 0.76f, 2 } };
    for (auto c : cases)
    {
        set (id::PLAYLIST_CURRENT_INDEX_NORM, c.norm);
        EXPECT_EQ (p->playlistManager->getCurrentIndex(), c.index) << c.norm;
        ASSERT_TRUE (waitForLoad());
        EXPECT_NEAR (installed()->getDurationSec(), 0.5 + 0.1 * c.index, 1.0e-3);
    }

    // A position published before a seek does not move the transport back.
    p->audioEngine->onPosition (0.42);
    // The report of 0.42 is still waiting when the seek goes to a tenth of the 0.7 s item. If a
    // later tick applied it, the position would jump from 0.07 to 0.42.
    set (id::TRANSPORT_SEEK_NORM, 0.1f);
    const double afterSeek = p->transportManager->getPosition();
    pumpMessagesFor (120);
    EXPECT_EQ (p->transportManager->getPosition(), afterSeek);
    // A report made after the seek does arrive, so the check above did not pass because reports
    // were blocked altogether.
    p->audioEngine->onPosition (0.33);
    pumpMessagesFor (120);
    EXPECT_DOUBLE_EQ (p->transportManager->getPosition(), 0.33);

    // With an empty playlist the selection only suppresses position reports.
    p->clearPlaylist();
    set (id::PLAYLIST_CURRENT_INDEX_NORM, 0.3f);
    EXPECT_TRUE (p->audioEngine->sourceLoading.load());
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), -1);
}

TEST_F (ProcessorTest, MeteringModeResetsTheHolds)
{
    // Each hold starts at 0.7, so a zero below can come only from the mode change.
    for (auto s : { Quillotron::MeteringService::MeterSource::Host, Quillotron::MeteringService::MeterSource::Playlist,
                    Quillotron::MeteringService::MeterSource::Output })
        for (auto& hold : p->meteringService->getMeters (s).peakHold)
            hold.store (0.7f);
    set (id::METERING_MODE, 2.0f);
    for (auto s : { Quillotron::MeteringService::MeterSource::Host, Quillotron::MeteringService::MeterSource::Playlist,
                    Quillotron::MeteringService::MeterSource::Output })
        for (auto& hold : p->meteringService->getMeters (s).peakHold)
            EXPECT_EQ (hold.load(), 0.0f);
    prepare();
    processSilence (64);
    EXPECT_EQ (p->getMeteringMode(), 2);

    // What the page shows is the parameter, also while the host calls no blocks.
    set (id::METERING_MODE, 1.0f);
    EXPECT_EQ (p->getMeteringMode(), 1);
    // The parameter stands at 1 and the chunk carries 2, so the mode read back must come from the
    // restore, again with no block in between.
    restore (ql3::test::wrapChunk (ql3::test::playlistChunkXml ({}, -1, [] {
        juce::StringPairArray params;
        params.set ("METERING_MODE", "2.0");
        return params;
    }())));
    EXPECT_EQ (p->getMeteringMode(), 2);
}

TEST_F (ProcessorTest, TimerCarriesHostSyncStateOver)
{
    prepare();
    EXPECT_EQ (p->hostSyncCapableState.load(), 1);
    // Writing 0 first makes the 1 found afterwards the timer's own write. The pending state goes
    // from 1 to -1 once a tick has handled it.
    set (id::HOST_SYNC_CAPABLE, 0.0f);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return p->hostSyncCapableState.load() == -1; }));
    EXPECT_EQ (value (id::HOST_SYNC_CAPABLE), 1.0f);

    // No play head: host sync switches itself off at the next tick.
    set (id::HOST_SYNC_ENABLED, 1.0f);
    processSilence (512);
    EXPECT_TRUE (pumpMessagesUntil ([this] { return value (id::HOST_SYNC_ENABLED) == 0.0f; }));
}

TEST_F (ProcessorTest, ReactionsFromOtherThreadsRunOnTheMessageThreadInOrder)
{
    const auto a = makeFile ("a.wav", 10.0, 441.0, 8000.0, 1);
    loadPlaylist ({ a }, 0);

    // From a host thread: play, seek to 20 %, then 60 %; applied later, in that order.
    std::thread host ([this] {
        set (id::TRANSPORT_PLAYING, 1.0f);
        set (id::TRANSPORT_SEEK_NORM, 0.2f);
        set (id::TRANSPORT_SEEK_NORM, 0.6f);
    });
    // Joining before any message is pumped leaves the reactions no chance to run yet, so the
    // transport must still be stopped here.
    host.join();
    EXPECT_FALSE (p->transportManager->isPlaying()); // nothing ran on the host thread
    ASSERT_TRUE (pumpMessagesUntil ([this] { return p->transportManager->isPlaying(); }));
    // 60 % of 10 s. Applied the other way round, the two seeks would end at 2 s.
    EXPECT_NEAR (p->transportManager->getPosition(), 6.0, 1.0e-3);
}

TEST (ReactionQueue, KeepsOrderPerProducerAndCoalescesOnOverflow)
{
    // The capacity equals the first eight pushes, so the next push is the first that finds the
    // queue full.
    ql3::ReactionQueue q (8);
    for (int i = 0; i < 8; ++i)
        q.push (i % 3, (float) i);
    q.push (1, 100.0f); // full: coalesced
    q.push (2, 200.0f);
    q.push (1, 101.0f);
    std::vector<std::pair<int, float>> got;
    q.drain ([&] (int p, float v) { got.emplace_back (p, v); });
    ASSERT_EQ (got.size(), 10u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (got[(size_t) i], std::make_pair (i % 3, (float) i));
    // After the eight queued entries each overflowing parameter comes once with its latest value:
    // 101 has replaced 100 for parameter 1. The older queued values of 1 and 2 are still delivered
    // before them.
    EXPECT_EQ (got[8], std::make_pair (1, 101.0f));
    EXPECT_EQ (got[9], std::make_pair (2, 200.0f));
    EXPECT_TRUE (q.isEmpty());

    // Several producers: each producer's values arrive in its order.
    ql3::ReactionQueue big (1024);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back ([&big, t] {
            for (int i = 0; i < 200; ++i)
                big.push (t, (float) i);
        });
    for (auto& t : producers)
        t.join();
    // The start value lies below the first pushed value, 0. The strict comparison also rules out a
    // value delivered twice.
    float last[4] { -1, -1, -1, -1 };
    int count = 0;
    big.drain ([&] (int p, float v) {
        EXPECT_GT (v, last[p]);
        last[p] = v;
        ++count;
    });
    EXPECT_EQ (count, 800);
}

// Host writes made on a host thread are reacted to later, on the message thread; they end in the
// state the same writes give when made on the message thread itself.
TEST_F (ProcessorTest, WritesFromAHostThreadEndAsOnTheMessageThread)
{
    using Write = std::pair<const juce::ParameterID*, float>;
    struct Case
    {
        const char* name;
        // The setup is written on the message thread in both runs; the thread under comparison
        // makes just the writes.
        std::vector<Write> setup, writes;
    };
    // Order decides the outcome. In the first case a play handled before the sync goes off would
    // be ignored, and the transport would stay stopped.
    const Case cases[] {
        { "sync off, then play", { { &id::HOST_SYNC_ENABLED, 1 } }, { { &id::HOST_SYNC_ENABLED, 0 }, { &id::TRANSPORT_PLAYING, 1 } } },
        { "play, then sync on", {}, { { &id::TRANSPORT_PLAYING, 1 }, { &id::HOST_SYNC_ENABLED, 1 } } },
        { "loop, then sync on", {}, { { &id::TRANSPORT_LOOP_ENABLED, 1 }, { &id::HOST_SYNC_ENABLED, 1 } } },
        { "sync on, then loop", {}, { { &id::HOST_SYNC_ENABLED, 1 }, { &id::TRANSPORT_LOOP_ENABLED, 1 } } },
        // Each write a change as the host sees it (hosts send changes only).
        { "sync on, loop, sync off, loop off and on", {},
          { { &id::HOST_SYNC_ENABLED, 1 }, { &id::TRANSPORT_LOOP_ENABLED, 1 }, { &id::HOST_SYNC_ENABLED, 0 },
            { &id::TRANSPORT_LOOP_ENABLED, 0 }, { &id::TRANSPORT_LOOP_ENABLED, 1 } } },
        { "play, pause, play", {}, { { &id::TRANSPORT_PLAYING, 1 }, { &id::TRANSPORT_PLAYING, 0 }, { &id::TRANSPORT_PLAYING, 1 } } },
        { "sync on, play, sync off", {}, { { &id::HOST_SYNC_ENABLED, 1 }, { &id::TRANSPORT_PLAYING, 1 }, { &id::HOST_SYNC_ENABLED, 0 } } },
    };
    const auto a = makeFile ("a.wav", 4.0, 441.0, 8000.0, 1);

    const auto outcome = [&] (const Case& c, bool fromHostThread) {
        // A new processor for each run keeps parameters and transport state of the previous run
        // out of the result.
        p = std::make_unique<Quillotron3AudioProcessor>();
        loadPlaylist ({ a }, 0);
        for (const auto& [pid, v] : c.setup)
            set (*pid, v);
        if (fromHostThread)
        {
            std::thread host ([&] {
                for (const auto& [pid, v] : c.writes)
                    set (*pid, v);
            });
            host.join();
            // The reactions wait for the message loop. The time is fixed because the cases share
            // no end state to wait for.
            pumpMessagesFor (120);
        }
        else
            for (const auto& [pid, v] : c.writes)
                set (*pid, v);
        // One text holds the two transport flags and the three parameters, so a mismatch prints
        // both outcomes whole.
        return juce::String ("playing ") + (p->transportManager->isPlaying() ? "1" : "0")
               + ", loop " + (p->transportManager->isLoopEnabled() ? "1" : "0")
               + ", params " + juce::String (value (id::TRANSPORT_PLAYING)) + juce::String (value (id::TRANSPORT_LOOP_ENABLED))
               + juce::String (value (id::HOST_SYNC_ENABLED));
    };
    for (const auto& c : cases)
    {
        // The run on the message thread sets the expectation, so this test compares the two paths
        // and does not fix the right end state itself.
        const auto expected = outcome (c, false);
        EXPECT_EQ (outcome (c, true), expected) << c.name;
    }
}
