#include "CoreTestSupport.h"

namespace
{
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;
using ql3::test::StateRecorder;

struct Bound : ::testing::Test
{
    // Binds before the recorder is added, because setManagers writes the transport values at once
    // and those events would otherwise be recorded.
    Bound()
    {
        sm.setManagers (nullptr, &tm, &pm, nullptr);
        sm.addListener (&rec);
    }
    // The body runs while all members are alive; afterwards rec, pm, tm and sm are destroyed in
    // that order. Both registrations have to end here, before their targets go.
    ~Bound() override
    {
        sm.removeListener (&rec);
        sm.setManagers (nullptr, nullptr, nullptr, nullptr);
    }

    juce::ValueTree transport() { return sm.getStateTree().getChildWithName ("Transport"); }

    ql3::test::TempFolder temp;
    // Declared ahead of the two managers, which are built with its address, so that it is also
    // destroyed after them.
    StateManager sm;
    TransportManager tm { &sm };
    PlaylistManager pm { &sm };
    StateRecorder rec;
};

TEST_F (Bound, PlayNotifiesTransportTwiceAndStateOnce)
{
    tm.play();
    // The write of "isPlaying" into the tree gives "transport" and "state"; the last "transport"
    // comes from the listener role.
    EXPECT_EQ (rec.events, (std::vector<std::string> { "transport", "state", "transport" }));

    // A report whose flag equals the stored one: only the listener role speaks.
    rec.events.clear();
    sm.transportStateChanged (TransportManager::TransportState::Playing);
    EXPECT_EQ (rec.events, std::vector<std::string> { "transport" });
}

TEST_F (Bound, TransportReportsAreWrittenIntoTheTree)
{
    tm.seek (2.5);
    tm.setLoopRange (1.0, 3.0);
    tm.setLoopEnabled (true);
    EXPECT_EQ ((double) transport()["position"], 2.5);
    EXPECT_EQ ((double) transport()["loopStart"], 1.0);
    EXPECT_EQ ((double) transport()["loopEnd"], 3.0);
    EXPECT_TRUE ((bool) transport()["loopEnabled"]);

    // The role's own writes: loop written in order enabled, start, end.
    rec.events.clear();
    sm.loopStateChanged (false, 0.5, 9.0);
    // Each write changes its property (true to false, 1.0 to 0.5, 3.0 to 9.0) and so gives one
    // event. A ValueTree reports nothing when the new value equals the old one.
    EXPECT_EQ (rec.count ("transport"), 3);
    EXPECT_EQ ((double) transport()["loopEnd"], 9.0);
    sm.transportPositionChanged (7.0);
    // The write went through sm, yet tm answers with it, since both work on the same tree.
    EXPECT_EQ (tm.getPosition(), 7.0);
}

TEST_F (Bound, ItemsChangedRebuildsTheTreeAndPassesItOn)
{
    juce::WavAudioFormat wav;
    juce::Array<juce::File> files;
    for (auto name : { "a.wav", "b.wav", "c.wav" })
    {
        files.add (temp.folder.getChildFile (name));
        ASSERT_TRUE (ql3::test::writeAudioFile (files.getLast(), wav, 8000.0, 1, 16, 80));
    }

    pm.addFiles (files);
    // Three provisional nodes added, then the rebuild: 3 removals, 3 additions, then the role's own call.
    EXPECT_EQ (rec.count ("playlist"), 3 + 3 + 3 + 1);
    // One for each of the nine node changes. The role's own call adds a tenth "playlist" without a
    // "state", which is why "playlist" comes last.
    EXPECT_EQ (rec.count ("state"), 9);
    EXPECT_EQ (rec.events.back(), "playlist");

    const auto playlist = sm.getStateTree().getChildWithName ("Playlist");
    const auto items = pm.getAllItems();
    ASSERT_EQ (playlist.getNumChildren(), 3);
    for (int i = 0; i < 3; ++i)
    {
        const auto child = playlist.getChild (i);
        EXPECT_EQ (child.getType().toString(), "PlaylistItem");
        EXPECT_EQ (child["fileId"].toString(), items[i].id);
        EXPECT_EQ (child["filePath"].toString(), items[i].filePath);
        EXPECT_EQ (child["fileName"].toString(), items[i].fileName);
        // Exactly the three properties checked above, so a property added to the rebuild has to be
        // added here too.
        EXPECT_EQ (child.getNumProperties(), 3);
    }

    // currentItemChanged passes nothing on.
    rec.events.clear();
    pm.selectItemByIndex (2);
    EXPECT_EQ (rec.events, (std::vector<std::string> { "playlist", "state" })); // the activeFileId write only
}

TEST_F (Bound, SetManagersWritesTheTransportAtOnce)
{
    // The transport writes its values into the tree of this manager, so whatever the fresh one
    // shows later can only have been copied by setManagers.
    StateManager other;
    TransportManager otherTransport (&other);
    otherTransport.setLoopRange (2.0, 6.0);
    otherTransport.setPosition (4.0);
    otherTransport.play();

    // Bind a fresh state manager to managers that read another tree.
    StateManager fresh;
    PlaylistManager freshPlaylist (&fresh);
    fresh.setManagers (nullptr, &otherTransport, &freshPlaylist, nullptr);
    const auto t = fresh.getStateTree().getChildWithName ("Transport");
    EXPECT_TRUE ((bool) t["isPlaying"]);
    EXPECT_EQ ((double) t["position"], 4.0);
    EXPECT_EQ ((double) t["loopStart"], 2.0);
    EXPECT_EQ ((double) t["loopEnd"], 6.0);
    // Needed before the scope ends: freshPlaylist is destroyed before fresh, and otherTransport
    // after it.
    fresh.setManagers (nullptr, nullptr, nullptr, nullptr);
}

TEST (Binding, UnboundStateManagerDoesNothing)
{
    StateManager sm;
    StateRecorder rec;
    sm.addListener (&rec);
    sm.syncStateFromManagers();
    EXPECT_TRUE (rec.events.empty());
    EXPECT_EQ (sm.getMeteringService(), nullptr);
    sm.removeListener (&rec);
}

TEST (Binding, AfterUnbindingNothingIsHeardAndManagersMayGoFirst)
{
    // Held by pointers so that the test can choose the order of destruction itself.
    auto sm = std::make_unique<StateManager>();
    auto tm = std::make_unique<TransportManager> (sm.get());
    auto pm = std::make_unique<PlaylistManager> (sm.get());
    StateRecorder rec;
    sm->setManagers (nullptr, tm.get(), pm.get(), nullptr);
    sm->addListener (&rec);

    sm->setManagers (nullptr, nullptr, nullptr, nullptr);
    rec.events.clear();
    tm->play();
    // The playlist is empty, so this call is expected to add no event.
    pm->removeAllItems();
    // Only the tree routing of the "isPlaying" write: the transport role no longer listens.
    EXPECT_EQ (rec.events, (std::vector<std::string> { "transport", "state" }));

    // The processor's order of destruction.
    pm.reset();
    tm.reset();
    sm->removeListener (&rec);
    sm.reset();
}

TEST (Binding, RebindingMovesTheRegistration)
{
    StateManager sm;
    TransportManager first (&sm), second (&sm);
    PlaylistManager pm (&sm);
    StateRecorder rec;
    sm.setManagers (nullptr, &first, &pm, nullptr);
    sm.setManagers (nullptr, &second, &pm, nullptr);
    sm.addListener (&rec);

    // The tree change alone speaks for the first manager: its report no longer reaches the
    // state manager's listener role, which would add a third event.
    first.play();
    EXPECT_EQ (rec.events, (std::vector<std::string> { "transport", "state" }));
    rec.events.clear();
    second.pause();
    EXPECT_EQ (rec.events, (std::vector<std::string> { "transport", "state", "transport" }));
    sm.removeListener (&rec);
    sm.setManagers (nullptr, nullptr, nullptr, nullptr);
}
} // namespace
