/*
 * Pins down how StateManager keeps its juce::ValueTree, its listeners and the values read by other
 * threads in step. The listener tests change the tree directly or through a setter and compare the
 * calls received with an exact list, so order and silence both count. The test body acts as the
 * message thread: writes made through runOnOtherThread reach the tree only at
 * deliverPostedMessages. Listeners are locals that die before the manager, so the tests remove
 * them first.
 */
#include "CoreTestSupport.h"

#include <set>
#include <thread>

namespace
{
using Quillotron::StateManager;
using ql3::test::StateRecorder;

TEST (StateManager, FreshTreeLayout)
{
    StateManager sm;
    auto& tree = sm.getStateTree();
    EXPECT_TRUE (tree.hasType ("QuillotronState"));
    ASSERT_EQ (tree.getNumChildren(), 2);
    EXPECT_TRUE (tree.getChild (0).hasType ("Playlist"));
    EXPECT_TRUE (tree.getChild (1).hasType ("Transport"));
    EXPECT_EQ (tree.getChild (0).getNumProperties(), 0);
    EXPECT_EQ (tree.getChild (0).getNumChildren(), 0);

    const auto transport = tree.getChild (1);
    ASSERT_EQ (transport.getNumProperties(), 5);
    const char* order[] = { "isPlaying", "position", "loopEnabled", "loopStart", "loopEnd" };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (transport.getPropertyName (i).toString(), order[i]);
    // The stored type is checked as well as the value, since a juce::var converts on a cast and an
    // int 0 would also read as false.
    EXPECT_TRUE (transport["isPlaying"].isBool());
    EXPECT_FALSE ((bool) transport["isPlaying"]);
    EXPECT_TRUE (transport["position"].isDouble());
    EXPECT_EQ ((double) transport["loopEnd"], 1.0);
    EXPECT_FALSE (transport.hasProperty ("duration"));

    EXPECT_TRUE (sm.getActiveFileId().isNull());
}

// Runs the rows in order on one tree, so later rows rest on earlier ones. Writing 2.0 again is
// silent only because the first row stored it, and the item must be in the playlist before its
// fileName changes.
TEST (StateManager, RoutingOfTreeChanges)
{
    StateManager sm;
    StateRecorder rec;
    sm.addListener (&rec);
    auto& tree = sm.getStateTree();
    auto playlist = tree.getChildWithName ("Playlist");
    auto transport = tree.getChildWithName ("Transport");

    struct Case
    {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    };

    // A ValueTree is a handle to a shared node, so after appendChild this handle still changes the
    // node that sits in the playlist.
    juce::ValueTree item ("PlaylistItem");
    // A change to the Transport or Playlist node itself, or to the playlist's children, gives that
    // node's event and then state. A property of an item or of the root gives state alone. The
    // reorder row makes two changes, an append and a move, hence four events.
    const Case cases[] = {
        { "transport property", [&] { transport.setProperty ("position", 2.0, nullptr); }, { "transport", "state" } },
        { "same value again", [&] { transport.setProperty ("position", 2.0, nullptr); }, {} },
        { "playlist property", [&] { playlist.setProperty ("activeFileId", "x", nullptr); }, { "playlist", "state" } },
        { "child added", [&] { playlist.appendChild (item, nullptr); }, { "playlist", "state" } },
        { "item property", [&] { item.setProperty ("fileName", "a.wav", nullptr); }, { "state" } },
        { "root property", [&] { tree.setProperty ("foo", 1, nullptr); }, { "state" } },
        { "child reordered", [&] { playlist.appendChild (juce::ValueTree ("PlaylistItem"), nullptr); playlist.moveChild (0, 1, nullptr); },
          { "playlist", "state", "playlist", "state" } },
        { "child removed", [&] { playlist.removeChild (item, nullptr); }, { "playlist", "state" } },
        { "transport flag through setter", [&] { sm.setTransportPlaying (true); }, { "transport", "state" } },
        { "same flag through setter", [&] { sm.setTransportPlaying (true); }, {} },
        { "position through setter", [&] { sm.setTransportPosition (4.5); }, { "transport", "state" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rec.events.clear();
        c.change();
        EXPECT_EQ (rec.events, c.expected);
    }
    EXPECT_TRUE (rec.lastTree == tree); // always the root
    EXPECT_EQ ((double) transport["position"], 4.5);
    sm.removeListener (&rec);
}

TEST (StateManager, ListenersInOrderOfAdditionAndAThrowingListenerIsContained)
{
    StateManager sm;
    std::vector<int> order;

    // Both callbacks write to one log, with 100 added for stateChanged, so a single vector shows
    // the order across listeners and callbacks. The entry is made before the throw, so a throwing
    // listener still shows that it was reached.
    struct Ordered : StateManager::Listener
    {
        Ordered (int i, std::vector<int>& o, bool t) : index (i), log (o), throws (t) {}
        void transportStateChanged() override
        {
            log.push_back (index);
            if (throws)
                throw std::runtime_error ("listener failed");
        }
        void stateChanged (const juce::ValueTree&) override { log.push_back (100 + index); }
        int index;
        std::vector<int>& log;
        bool throws;
    };

    Ordered a (1, order, false), b (2, order, false), c (3, order, false);
    sm.addListener (&b);
    sm.addListener (&a);
    sm.addListener (&c);
    sm.addListener (&a);
    sm.setTransportPosition (1.0);
    // Adding a twice neither calls it twice nor moves it. The three listeners get
    // transportStateChanged first (2, 1, 3) and only then stateChanged (102, 101, 103).
    EXPECT_EQ (order, (std::vector<int> { 2, 1, 3, 102, 101, 103 }));

    order.clear();
    Ordered thrower (9, order, true);
    sm.addListener (&thrower);
    sm.removeListener (&c);
    EXPECT_NO_THROW (sm.setTransportPosition (2.0));
    // The exception ends that routing: stateChanged is skipped.
    EXPECT_EQ (order, (std::vector<int> { 2, 1, 9 }));
    EXPECT_EQ ((double) sm.getStateTree().getChildWithName ("Transport")["position"], 2.0);

    sm.removeListener (&a);
    sm.removeListener (&b);
    sm.removeListener (&thrower);
}

TEST (StateManager, ActiveFileId)
{
    StateManager sm;
    StateRecorder rec;
    sm.addListener (&rec);

    sm.setActiveFileId (juce::Identifier ("abc"));
    EXPECT_EQ (sm.getActiveFileId().toString(), "abc");
    EXPECT_EQ (rec.events, (std::vector<std::string> { "playlist", "state" }));

    rec.events.clear();
    sm.setActiveFileId (juce::Identifier ("abc"));
    EXPECT_TRUE (rec.events.empty());

    // A null id does not remove the property: the getter gives null again while activeFileId stays
    // on the node.
    sm.setActiveFileId (juce::Identifier());
    EXPECT_TRUE (sm.getActiveFileId().isNull());
    EXPECT_TRUE (sm.getStateTree().getChildWithName ("Playlist").hasProperty ("activeFileId"));

    // Without a Playlist node: nothing, and the getter gives an empty id.
    sm.getStateTree().removeChild (sm.getStateTree().getChildWithName ("Playlist"), nullptr);
    sm.setActiveFileId (juce::Identifier ("zzz"));
    EXPECT_TRUE (sm.getActiveFileId().isNull());
    sm.removeListener (&rec);
}

// An id is item_, the time in milliseconds, an underscore and a counter. Several ids can fall in
// the same millisecond, so the counter has to keep them apart.
TEST (StateManager, UniqueIdsDifferAcrossThreads)
{
    const auto first = StateManager::generateUniqueId().toString();
    EXPECT_TRUE (first.matchesWildcard ("item_*_*", false)) << first;
    const auto millis = first.fromFirstOccurrenceOf ("item_", false, false).upToFirstOccurrenceOf ("_", false, false);
    EXPECT_TRUE (millis.containsOnly ("0123456789"));
    EXPECT_NEAR ((double) millis.getLargeIntValue(), (double) juce::Time::currentTimeMillis(), 5000.0);

    // The outer vector has its full size before the threads start, so the references they take
    // stay valid, and each thread fills its own vector without a lock.
    std::vector<std::vector<juce::String>> perThread (4);
    std::vector<std::thread> threads;
    for (auto& ids : perThread)
        threads.emplace_back ([&ids]
        {
            for (int i = 0; i < 500; ++i)
                ids.push_back (StateManager::generateUniqueId().toString());
        });
    for (auto& t : threads)
        t.join();

    std::set<juce::String> all;
    for (auto& ids : perThread)
        all.insert (ids.begin(), ids.end());
    all.insert (first);
    // 4 threads with 500 ids each plus the first id make 2001; one duplicate would shrink the set.
    EXPECT_EQ (all.size(), 2001u);

    // The counter part only grows within one thread.
    const auto counterOf = [] (const juce::String& id) { return id.fromLastOccurrenceOf ("_", false, false).getLargeIntValue(); };
    for (auto& ids : perThread)
        for (size_t i = 1; i < ids.size(); ++i)
            EXPECT_GT (counterOf (ids[i]), counterOf (ids[i - 1]));
}
} // namespace

namespace
{
TEST (StateManager, OtherThreadsReadWhatTheTreeHolds)
{
    StateManager sm;
    StateRecorder rec;
    sm.addListener (&rec);

    // Reads the transport fields and the active id on another thread. The locals are captured by
    // reference and returned right after, so runOnOtherThread has to finish the lambda before it
    // returns.
    const auto readElsewhere = [&sm]
    {
        std::vector<double> values;
        juce::String active;
        ql3::test::runOnOtherThread ([&]
        {
            for (int f = 0; f < (int) StateManager::TransportField::count; ++f)
                values.push_back (sm.getTransportValue ((StateManager::TransportField) f));
            active = sm.getActiveFileId().toString();
        });
        return std::make_pair (values, active);
    };

    // Direct tree writes on the message thread, by anyone, reach the copies.
    auto transport = sm.getStateTree().getChildWithName ("Transport");
    transport.setProperty ("isPlaying", true, nullptr);
    transport.setProperty ("loopEnd", 7.5, nullptr);
    transport.setProperty ("duration", 9.0, nullptr);
    sm.setActiveFileId (juce::Identifier ("abc"));
    auto [values, active] = readElsewhere();
    // The values come in the order of TransportField, with the flag isPlaying read as 1.0, loopEnd
    // as the fifth and duration as the sixth. The fields not written stay at 0.0.
    EXPECT_EQ (values, (std::vector<double> { 1.0, 0.0, 0.0, 0.0, 7.5, 9.0 }));
    EXPECT_EQ (active, "abc");

    // A removed node gives the defaults.
    sm.getStateTree().removeChild (transport, nullptr);
    std::tie (values, active) = readElsewhere();
    // loopEnd falls back to 1.0 and the others to 0.0; the earlier true, 7.5 and 9.0 must not
    // linger.
    EXPECT_EQ (values, (std::vector<double> { 0.0, 0.0, 0.0, 0.0, 1.0, 0.0 }));

    // A whole new tree behind the same object.
    juce::ValueTree replacement ("QuillotronState");
    juce::ValueTree playlist ("Playlist");
    playlist.setProperty ("activeFileId", "other", nullptr);
    replacement.appendChild (playlist, nullptr);
    juce::ValueTree newTransport ("Transport");
    newTransport.setProperty ("position", 3.0, nullptr);
    replacement.appendChild (newTransport, nullptr);
    rec.events.clear();
    // getStateTree returns a reference, so this assignment points the manager's own tree at
    // another node. Listeners hear nothing of it, yet the copies must be refreshed, or other
    // threads would go on reading the old values.
    sm.getStateTree() = replacement;
    EXPECT_TRUE (rec.events.empty());
    std::tie (values, active) = readElsewhere();
    EXPECT_EQ (values[1], 3.0);
    EXPECT_EQ (active, "other");
    sm.removeListener (&rec);
}

TEST (StateManager, WritesFromAnotherThreadReachTheTreeOnTheMessageThread)
{
    StateManager sm;
    StateRecorder rec;
    sm.addListener (&rec);

    ql3::test::runOnOtherThread ([&]
    {
        sm.setTransportPlaying (true);
        sm.setTransportPosition (2.0);
        sm.setTransportPosition (5.0);
        sm.setActiveFileId (juce::Identifier ("later"));
        // This thread sees its own writes at once.
        EXPECT_EQ (sm.getTransportValue (StateManager::TransportField::position), 5.0);
        EXPECT_EQ (sm.getActiveFileId().toString(), "later");
    });

    EXPECT_TRUE (rec.events.empty());
    EXPECT_EQ (sm.getTransportValue (StateManager::TransportField::position), 0.0); // the tree, not yet written
    ql3::test::deliverPostedMessages();
    EXPECT_TRUE (rec.onMessageThread);
    // The writes are posted one by one and not merged: the flag, 2.0 and 5.0 make three transport
    // events, and 5.0 stays because it is written last.
    EXPECT_EQ (rec.count ("transport"), 3);
    EXPECT_EQ (rec.count ("playlist"), 1);
    const auto transport = sm.getStateTree().getChildWithName ("Transport");
    EXPECT_TRUE ((bool) transport["isPlaying"]);
    EXPECT_EQ ((double) transport["position"], 5.0);
    EXPECT_EQ (sm.getActiveFileId().toString(), "later");
    sm.removeListener (&rec);
}

TEST (StateManager, PostedTreeWritesOfADestroyedStateManagerDoNothing)
{
    {
        // The inner scope ends the manager while both writes are still waiting to be delivered.
        StateManager sm;
        ql3::test::runOnOtherThread ([&] { sm.setTransportPosition (3.0); sm.setActiveFileId (juce::Identifier ("x")); });
    }
    ql3::test::deliverPostedMessages(); // must not touch the destroyed object (ASan checks)
    SUCCEED();
}
} // namespace
