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
    EXPECT_TRUE (transport["isPlaying"].isBool());
    EXPECT_FALSE ((bool) transport["isPlaying"]);
    EXPECT_TRUE (transport["position"].isDouble());
    EXPECT_EQ ((double) transport["loopEnd"], 1.0);
    EXPECT_FALSE (transport.hasProperty ("duration"));

    EXPECT_TRUE (sm.getActiveFileId().isNull());
}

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

    juce::ValueTree item ("PlaylistItem");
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

    sm.setActiveFileId (juce::Identifier());
    EXPECT_TRUE (sm.getActiveFileId().isNull());
    EXPECT_TRUE (sm.getStateTree().getChildWithName ("Playlist").hasProperty ("activeFileId"));

    // Without a Playlist node: nothing, and the getter gives an empty id.
    sm.getStateTree().removeChild (sm.getStateTree().getChildWithName ("Playlist"), nullptr);
    sm.setActiveFileId (juce::Identifier ("zzz"));
    EXPECT_TRUE (sm.getActiveFileId().isNull());
    sm.removeListener (&rec);
}

TEST (StateManager, UniqueIdsDifferAcrossThreads)
{
    const auto first = StateManager::generateUniqueId().toString();
    EXPECT_TRUE (first.matchesWildcard ("item_*_*", false)) << first;
    const auto millis = first.fromFirstOccurrenceOf ("item_", false, false).upToFirstOccurrenceOf ("_", false, false);
    EXPECT_TRUE (millis.containsOnly ("0123456789"));
    EXPECT_NEAR ((double) millis.getLargeIntValue(), (double) juce::Time::currentTimeMillis(), 5000.0);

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
    EXPECT_EQ (all.size(), 2001u);

    // The counter part only grows within one thread.
    const auto counterOf = [] (const juce::String& id) { return id.fromLastOccurrenceOf ("_", false, false).getLargeIntValue(); };
    for (auto& ids : perThread)
        for (size_t i = 1; i < ids.size(); ++i)
            EXPECT_GT (counterOf (ids[i]), counterOf (ids[i - 1]));
}
} // namespace
