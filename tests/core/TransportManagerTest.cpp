/*
 * Checks TransportManager as a layer over the Transport node of a StateManager: its calls write to
 * the tree, its getters read back from it, and a recorder collects the notifications. Most tests
 * share a fixture that wires the three together. Calls from another thread reach the tree and the
 * recorder only when deliverPostedMessages runs, so the threaded test looks at the recorder before
 * and after it.
 */
#include "CoreTestSupport.h"

#include <cmath>
#include <limits>

namespace
{
using Quillotron::StateManager;
using Quillotron::TransportManager;
using State = TransportManager::TransportState;
using ql3::test::TransportRecorder;

// Member order matters: tm takes a pointer to sm, so sm is built first and outlives it. rec is
// destroyed before tm, so the destructor unregisters it.
struct Transport : ::testing::Test
{
    Transport() { tm.addListener (&rec); }
    ~Transport() override { tm.removeListener (&rec); }

    // Looked up afresh on each call, as a test removes the node and has it made again.
    juce::ValueTree node() { return sm.getStateTree().getChildWithName ("Transport"); }

    StateManager sm;
    TransportManager tm { &sm };
    TransportRecorder rec;
};

TEST_F (Transport, SeekClampsToAKnownDuration)
{
    struct Case
    {
        double duration, target, expected;
    };
    // A duration of 10.0 limits the target to 0..10, while 0.0 counts as unknown and lets even
    // -3.0 through. Targets that are not finite become 0.0 either way, so infinity gives 0.0 and
    // not the end at 10.0.
    const Case cases[] = {
        { 10.0, -3.0, 0.0 },
        { 10.0, 12.0, 10.0 },
        { 10.0, 4.25, 4.25 },
        { 0.0, 12.0, 12.0 },
        { 0.0, -3.0, -3.0 },
        { 10.0, std::numeric_limits<double>::quiet_NaN(), 0.0 },
        { 10.0, std::numeric_limits<double>::infinity(), 0.0 },
        { 0.0, -std::numeric_limits<double>::infinity(), 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        tm.setDuration (c.duration);
        rec.positions.clear();
        tm.seek (c.target);
        EXPECT_EQ (tm.getPosition(), c.expected);
        EXPECT_EQ ((double) node()["position"], c.expected);
        // One notification per seek with the value as stored, even when the position was already
        // 0.0, as in the last two rows.
        EXPECT_EQ (rec.positions, std::vector<double> { c.expected });
    }
}

TEST_F (Transport, SetPositionIsUnclampedButFinite)
{
    tm.setDuration (10.0);
    tm.setPosition (25.0);
    EXPECT_EQ (tm.getPosition(), 25.0);
    tm.setPosition (std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ (tm.getPosition(), 0.0);
    EXPECT_EQ (rec.positions, (std::vector<double> { 25.0, 0.0 }));
}

TEST_F (Transport, PlayPauseNotifyOnlyOnChangeAndStateIsDerived)
{
    EXPECT_EQ (tm.getState(), State::Stopped);
    tm.play();
    tm.play();
    EXPECT_TRUE ((bool) node()["isPlaying"]);
    EXPECT_EQ (tm.getState(), State::Playing);
    tm.setPosition (3.0);
    tm.pause();
    tm.pause();
    EXPECT_EQ (tm.getState(), State::Paused);
    EXPECT_EQ (rec.states, (std::vector<State> { State::Playing, State::Paused }));

    tm.setPosition (0.0);
    EXPECT_EQ (tm.getState(), State::Stopped); // paused at 0 reads Stopped
    tm.setPosition (1.0);
    EXPECT_EQ (tm.getState(), State::Paused); // never started, but moved
}

// An end before the start is neither swapped nor rejected. A notification carries the whole loop
// setting, so setting both ends makes one entry, with enabled still false.
TEST_F (Transport, LoopRangeIsStoredAsPassed)
{
    tm.setLoopRange (5.0, 2.0);
    EXPECT_EQ (tm.getLoopStart(), 5.0);
    EXPECT_EQ (tm.getLoopEnd(), 2.0);
    tm.setLoopEnabled (true);
    ASSERT_EQ (rec.loops.size(), 2u);
    EXPECT_FALSE (rec.loops[0].enabled);
    EXPECT_EQ (rec.loops[0].start, 5.0);
    EXPECT_EQ (rec.loops[0].end, 2.0);
    EXPECT_TRUE (rec.loops[1].enabled);

    // Same values again still notify (no merging).
    tm.setLoopEnabled (true);
    EXPECT_EQ (rec.loops.size(), 3u);
}

TEST_F (Transport, MissingTransportNodeAndProperties)
{
    EXPECT_EQ (tm.getLoopEnd(), 1.0);
    sm.getStateTree().removeChild (node(), nullptr);

    EXPECT_FALSE (tm.isPlaying());
    EXPECT_EQ (tm.getLoopEnd(), 1.0);
    EXPECT_EQ (tm.getDuration(), 0.0);

    tm.play(); // nothing written, but notified
    EXPECT_FALSE (tm.isPlaying());
    tm.seek (12.0); // unclamped: no duration
    tm.setLoopRange (1.0, 2.0);
    EXPECT_EQ (rec.states, std::vector<State> { State::Playing });
    EXPECT_EQ (rec.positions, std::vector<double> { 12.0 });
    ASSERT_EQ (rec.loops.size(), 1u);
    EXPECT_EQ (rec.loops[0].end, 1.0); // read back from the (missing) tree
    EXPECT_FALSE (node().isValid());

    // Unlike play and setLoopRange, setDuration creates the missing node. It holds duration alone,
    // so loopEnd still comes from its default of 1.0.
    tm.setDuration (7.0);
    ASSERT_TRUE (node().isValid());
    EXPECT_EQ (node().getNumProperties(), 1);
    EXPECT_EQ (tm.getDuration(), 7.0);
    EXPECT_FALSE (tm.isPlaying());
    EXPECT_EQ (tm.getLoopEnd(), 1.0);
}

TEST (TransportWithoutStateManager, DoesNothing)
{
    TransportManager tm (nullptr);
    TransportRecorder rec;
    tm.addListener (&rec);
    tm.play();
    tm.seek (3.0);
    tm.setPosition (1.0);
    tm.setLoopEnabled (true);
    tm.setLoopRange (1.0, 2.0);
    tm.setDuration (4.0);
    EXPECT_EQ (rec.total(), 0u);
    EXPECT_EQ (tm.getState(), State::Stopped);
    // Without a state manager the end reads 0.0, not the 1.0 given for a missing node.
    EXPECT_EQ (tm.getLoopEnd(), 0.0);
    EXPECT_EQ (tm.getDuration(), 0.0);
    tm.removeListener (&rec);
}

TEST_F (Transport, ChangesFromAnotherThreadArePostedWithTheValuesOfTheirMoment)
{
    ql3::test::runOnOtherThread ([&]
    {
        tm.setLoopRange (1.0, 4.0);
        tm.setLoopEnabled (true);
        tm.setLoopRange (2.0, 8.0);
        tm.play();
        tm.play(); // already playing, seen at once on this thread
        tm.seek (3.0);
        EXPECT_TRUE (tm.isPlaying());
        EXPECT_EQ (tm.getLoopStart(), 2.0);
    });

    EXPECT_EQ (rec.total(), 0u); // nothing delivered on the other thread
    ql3::test::deliverPostedMessages();

    EXPECT_TRUE (rec.onMessageThread);
    // Each entry shows the loop as it was at its call: off with 1 to 4, on with 1 to 4, on with 2
    // to 8. Reading the values only at delivery could give the last setting three times.
    ASSERT_EQ (rec.loops.size(), 3u);
    EXPECT_EQ (rec.loops[0].enabled, false);
    EXPECT_EQ (rec.loops[0].start, 1.0);
    EXPECT_EQ (rec.loops[0].end, 4.0);
    EXPECT_EQ (rec.loops[1].enabled, true);
    EXPECT_EQ (rec.loops[1].end, 4.0);
    EXPECT_EQ (rec.loops[2].start, 2.0);
    EXPECT_EQ (rec.states, std::vector<State> { State::Playing });
    EXPECT_EQ (rec.positions, std::vector<double> { 3.0 });

    // The tree has caught up.
    EXPECT_TRUE ((bool) node()["isPlaying"]);
    EXPECT_EQ ((double) node()["loopEnd"], 8.0);
    EXPECT_EQ ((double) node()["position"], 3.0);
}

// rec lives outside the inner scope, so a late call would be counted and not reach a dead
// recorder. Removing and adding it again after the posts must not let the old notifications
// through either.
TEST (TransportLifetime, PostedNotificationsOfADestroyedManagerDoNothing)
{
    StateManager sm;
    TransportRecorder rec;
    {
        TransportManager tm (&sm);
        tm.addListener (&rec);
        ql3::test::runOnOtherThread ([&] { tm.play(); tm.seek (2.0); tm.setLoopEnabled (true); });
        tm.removeListener (&rec);
        tm.addListener (&rec); // still registered when it dies
    }
    ql3::test::deliverPostedMessages();
    EXPECT_EQ (rec.total(), 0u);
}
} // namespace
