/*
 * Exercises the playlist as two copies that have to agree: the items cached in PlaylistManager and
 * the "Playlist" node in the StateManager's tree. On the message thread a change reaches cache,
 * tree and listeners before the call returns. From another thread, additions, selections and
 * removals show in the cache at once, while the tree and the listeners follow when the posted
 * messages are delivered. Tests of that path run their work through runOnOtherThread, then call
 * deliverPostedMessages and compare both copies. The test thread plays the message thread
 * throughout.
 */
#include "CoreTestSupport.h"

#include <sys/stat.h>

namespace
{
using Quillotron::ErrorCode;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using ql3::test::PlaylistRecorder;

// Lists ids in child order, so comparing the result with cacheIds checks the order as well as the
// content. A child without the property contributes an empty string.
juce::StringArray treeIds (StateManager& sm)
{
    juce::StringArray ids;
    for (const auto& child : sm.getStateTree().getChildWithName ("Playlist"))
        ids.add (child["fileId"].toString());
    return ids;
}

juce::StringArray cacheIds (const PlaylistManager& pm)
{
    juce::StringArray ids;
    for (const auto& item : pm.getAllItems())
        ids.add (item.id);
    return ids;
}

// In 32 hex digits without dashes, the digit at index 12 is the UUID version and the one at index
// 16 holds the variant, which limits it to 8, 9, a or b.
bool isVersion4Uuid (const juce::String& id)
{
    return id.length() == 32 && id.containsOnly ("0123456789abcdef") && id[12] == '4' && juce::String ("89ab").containsChar (id[16]);
}

// A playlist manager bound the way the processor binds it (the state manager rebuilds its tree).
struct Playlist : ::testing::Test
{
    // The recorder is added after the binding, so anything the binding itself might announce is
    // not counted.
    Playlist()
    {
        sm.setManagers (nullptr, &tm, &pm, nullptr);
        pm.addListener (&rec);
    }
    // Members are destroyed in reverse order, so pm and tm go before sm. Unbinding first keeps the
    // state manager from holding pointers to managers that are gone.
    ~Playlist() override
    {
        pm.removeListener (&rec);
        sm.setManagers (nullptr, nullptr, nullptr, nullptr);
    }

    // The defaults give one second of audio: 44100 samples at 44100 Hz. The check is an EXPECT_
    // because ASSERT_ macros cannot be used in a function that returns a value.
    juce::File makeWav (const juce::String& name, double rate = 44100.0, int channels = 2, int bits = 16, juce::int64 samples = 44100)
    {
        auto f = temp.folder.getChildFile (name);
        juce::WavAudioFormat wav;
        EXPECT_TRUE (ql3::test::writeAudioFile (f, wav, rate, channels, bits, samples));
        return f;
    }

    // Each file lasts 800 / 8000 = 0.1 s, short but not zero, so tests can tell metadata that was
    // kept from metadata that was lost. The ids come back in the order f0, f1 and so on, and tests
    // use them by index.
    juce::Array<juce::String> addWavs (int n)
    {
        juce::Array<juce::File> files;
        for (int i = 0; i < n; ++i)
            files.add (makeWav ("f" + juce::String (i) + ".wav", 8000.0, 1, 16, 800));
        return pm.addFiles (files);
    }

    ql3::test::TempFolder temp;
    // sm has to stay declared before tm and pm, since both are given its address and must not
    // outlive it.
    StateManager sm;
    Quillotron::TransportManager tm { &sm };
    PlaylistManager pm { &sm };
    PlaylistRecorder rec;
    ql3::test::ErrorCollector errors;
};

TEST_F (Playlist, AddFilesReadsMetadataOfEachFormat)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<juce::AudioFormat> format;
        double rate;
        int channels, bits;
        juce::int64 samples;
    };

    // Filled with push_back because a braced list would copy its elements, and Case holds a
    // unique_ptr.
    std::vector<Case> cases;
    cases.push_back ({ "a.wav", std::make_unique<juce::WavAudioFormat>(), 48000.0, 2, 24, 24000 });
    cases.push_back ({ "b.aiff", std::make_unique<juce::AiffAudioFormat>(), 44100.0, 1, 16, 88200 });
    cases.push_back ({ "c.flac", std::make_unique<juce::FlacAudioFormat>(), 96000.0, 2, 16, 48000 });
    cases.push_back ({ "d.ogg", std::make_unique<juce::OggVorbisAudioFormat>(), 44100.0, 2, 16, 44100 });

    juce::Array<juce::File> files;
    for (auto& c : cases)
    {
        const auto f = temp.folder.getChildFile (c.name);
        ASSERT_TRUE (ql3::test::writeAudioFile (f, *c.format, c.rate, c.channels, c.bits, c.samples)) << c.name;
        files.add (f);
    }

    const auto ids = pm.addFiles (files);
    ASSERT_EQ (ids.size(), 4);
    // A batch of four files is announced once, not once per file.
    EXPECT_EQ (rec.itemsChanged, 1);

    const auto items = pm.getAllItems();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto& item = items[(int) i];
        SCOPED_TRACE (c.name);
        EXPECT_EQ (item.id, ids[(int) i]);
        EXPECT_TRUE (isVersion4Uuid (item.id)) << item.id;
        EXPECT_EQ (item.filePath, files[(int) i].getFullPathName());
        EXPECT_EQ (item.fileName, c.name);
        EXPECT_EQ (item.sampleRate, c.rate);
        EXPECT_EQ (item.numChannels, c.channels);
        EXPECT_FALSE (item.isLoaded);
        if (juce::String (c.name).endsWith (".ogg"))
        {
            EXPECT_NEAR (item.duration, 1.0, 0.05); // Vorbis pads to its frame size
            EXPECT_EQ (item.bitDepth, 16);
        }
        else
        {
            // Duration is samples over rate: a.wav gives 24000 / 48000 = 0.5 s and b.aiff gives
            // 88200 / 44100 = 2 s.
            EXPECT_DOUBLE_EQ (item.duration, (double) c.samples / c.rate);
            EXPECT_EQ (item.bitDepth, c.bits);
        }
    }

    // The tree holds the lasting ids, not the provisional ones.
    EXPECT_EQ (treeIds (sm), cacheIds (pm));
    for (const auto& child : sm.getStateTree().getChildWithName ("Playlist"))
    {
        EXPECT_FALSE (child["fileId"].toString().startsWith ("item_"));
        EXPECT_TRUE (child.hasProperty ("filePath"));
        EXPECT_TRUE (child.hasProperty ("fileName"));
    }
    EXPECT_TRUE (errors.get().empty());
}

TEST_F (Playlist, BadEntriesAreSkippedWithAReportUndecodableFilesAreKept)
{
    const auto good1 = makeWav ("one.wav");
    const auto good2 = makeWav ("two.wav");
    const auto folder = temp.folder.getChildFile ("sub");
    ASSERT_TRUE (folder.createDirectory());
    const auto missing = temp.folder.getChildFile ("missing.wav");
    const auto garbage = temp.folder.getChildFile ("noise.wav");
    ASSERT_TRUE (garbage.replaceWithText ("this is not audio at all"));
    const auto empty = temp.folder.getChildFile ("empty.flac");
    ASSERT_TRUE (empty.create());
    const auto fifo = temp.folder.getChildFile ("pipe.wav"); // opening it would block
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // Of these eight entries the folder, the missing file, the empty File and the pipe are
    // reported and dropped. The other four stay in the order given, so noise.wav becomes item 1
    // and empty.flac item 2.
    const auto ids = pm.addFiles ({ good1, folder, missing, juce::File(), fifo, garbage, empty, good2 });
    ASSERT_EQ (ids.size(), 4);
    EXPECT_EQ (rec.itemsChanged, 1);

    const auto items = pm.getAllItems();
    EXPECT_EQ (items[0].fileName, "one.wav");
    EXPECT_EQ (items[1].fileName, "noise.wav");
    EXPECT_EQ (items[2].fileName, "empty.flac");
    EXPECT_EQ (items[3].fileName, "two.wav");
    for (int i : { 1, 2 })
    {
        // These two are regular files that no reader can open. They keep their place in the list,
        // and zeros mark the metadata as unknown.
        EXPECT_EQ (items[i].duration, 0.0);
        EXPECT_EQ (items[i].sampleRate, 0.0);
        EXPECT_EQ (items[i].bitDepth, 0);
        EXPECT_EQ (items[i].numChannels, 0);
    }

    const auto reports = errors.get();
    ASSERT_EQ (reports.size(), 4u);
    // Reports come in input order. The third path is empty because a default-constructed File has
    // no path.
    const juce::String expectedPaths[] = { folder.getFullPathName(), missing.getFullPathName(), "",
                                           fifo.getFullPathName() };
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ (reports[i].code, ErrorCode::FileNotFound);
        EXPECT_EQ (reports[i].message, "File not found");
        EXPECT_TRUE (reports[i].details.isEmpty());
        EXPECT_EQ (reports[i].filePath, expectedPaths[i]);
    }
}

TEST_F (Playlist, OnlyMissingFilesOrNothingAddsNothingAndNotifiesNobody)
{
    EXPECT_TRUE (pm.addFiles ({ temp.folder.getChildFile ("nope.wav"), temp.folder }).isEmpty());
    EXPECT_TRUE (pm.addFiles ({}).isEmpty());
    EXPECT_EQ (rec.itemsChanged, 0);
    // Both reports come from the first call, one for the missing file and one for the folder. An
    // empty list is not an error.
    EXPECT_EQ (errors.get().size(), 2u);
    EXPECT_EQ (sm.getStateTree().getChildWithName ("Playlist").getNumChildren(), 0);
}

TEST_F (Playlist, SameFileTwiceGivesTwoItems)
{
    const auto f = makeWav ("same.wav");
    const auto ids = pm.addFiles ({ f, f });
    ASSERT_EQ (ids.size(), 2);
    EXPECT_NE (ids[0], ids[1]);
}

TEST_F (Playlist, SelectByIndex)
{
    const auto ids = addWavs (3);

    struct Case
    {
        int index;
        bool result;
    };
    // With three items, -1 and 3 lie just outside the valid range 0 to 2. Index 1 appears twice to
    // show that selecting the current item again succeeds and notifies again.
    const Case cases[] = { { -1, false }, { 3, false }, { 1, true }, { 1, true }, { 0, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.index);
        const auto notified = rec.currentIds.size();
        EXPECT_EQ (pm.selectItemByIndex (c.index), c.result);
        // Compares against the count taken before the call, so a refused index must leave it
        // unchanged and an accepted one must add exactly one notification.
        EXPECT_EQ (rec.currentIds.size(), notified + (c.result ? 1 : 0));
        if (c.result)
        {
            EXPECT_EQ (rec.currentIds.back(), ids[c.index]);
            EXPECT_EQ (pm.getCurrentIndex(), c.index);
            ASSERT_TRUE (pm.getCurrentItem().has_value());
            EXPECT_EQ (pm.getCurrentItem()->id, ids[c.index]);
            EXPECT_EQ (sm.getActiveFileId().toString(), ids[c.index]);
        }
    }
}

TEST_F (Playlist, RemoveItemAndRemoveAll)
{
    const auto ids = addWavs (3);
    pm.selectItemByIndex (1);
    // addWavs has already caused a notification, so the counter restarts here.
    rec.itemsChanged = 0;

    EXPECT_FALSE (pm.removeItem ("not-an-id"));
    EXPECT_FALSE (pm.removeItem ({}));
    EXPECT_EQ (rec.itemsChanged, 0);

    EXPECT_TRUE (pm.removeItem (ids[1]));
    EXPECT_EQ (rec.itemsChanged, 1);
    EXPECT_EQ (cacheIds (pm), juce::StringArray (ids[0], ids[2]));
    EXPECT_EQ (treeIds (sm), cacheIds (pm));
    // "activeFileId" still names the removed item.
    EXPECT_EQ (sm.getActiveFileId().toString(), ids[1]);
    // The active id no longer matches an item, so there is no current index. Removing the current
    // item does not move the selection to a neighbour.
    EXPECT_EQ (pm.getCurrentIndex(), -1);
    EXPECT_FALSE (pm.getCurrentItem().has_value());

    pm.selectItemByIndex (0);
    pm.removeAllItems();
    // One notification for the successful removeItem and one for removeAllItems.
    EXPECT_EQ (rec.itemsChanged, 2);
    EXPECT_TRUE (pm.getAllItems().isEmpty());
    EXPECT_EQ (sm.getStateTree().getChildWithName ("Playlist").getNumChildren(), 0);
    EXPECT_EQ (sm.getActiveFileId().toString(), ids[0]);
    EXPECT_EQ (pm.getCurrentIndex(), -1);
}

TEST_F (Playlist, MoveItem)
{
    const auto ids = addWavs (4); // A B C D
    const auto durationBefore = pm.getAllItems()[0].duration;
    ASSERT_GT (durationBefore, 0.0);
    rec.itemsChanged = 0;

    struct Case
    {
        int from, to;
        bool result;
        std::vector<int> order; // into the original ids
    };
    // The cases build on each other, and "to" is the position after the item has been taken out.
    // Moving 0 to 2 takes A from A B C D, leaving B C D, and inserts it at 2: B C A D. The last
    // row then moves D from 3 to 0, giving D B C A, or 3 1 2 0. The rows between are refused: same
    // position, negative index, index past the end.
    const Case cases[] = {
        { 0, 2, true, { 1, 2, 0, 3 } },  // B C A D
        { 1, 1, false, { 1, 2, 0, 3 } },
        { -1, 2, false, { 1, 2, 0, 3 } },
        { 0, 4, false, { 1, 2, 0, 3 } },
        { 3, 0, true, { 3, 1, 2, 0 } },
    };

    int expectedNotifications = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.from) + " -> " + juce::String (c.to));
        EXPECT_EQ (pm.moveItem (c.from, c.to), c.result);
        expectedNotifications += c.result ? 1 : 0;
        // A refused move must stay silent, so only the rows with a true result raise the expected
        // count.
        EXPECT_EQ (rec.itemsChanged, expectedNotifications);

        juce::StringArray expected;
        for (auto i : c.order)
            expected.add (ids[i]);
        EXPECT_EQ (cacheIds (pm), expected);
        EXPECT_EQ (treeIds (sm), expected);
    }

    // What the files said stays with the items after a reorder.
    for (const auto& item : pm.getAllItems())
    {
        EXPECT_EQ (item.duration, durationBefore);
        EXPECT_EQ (item.sampleRate, 8000.0);
        EXPECT_EQ (item.numChannels, 1);
    }
}

TEST_F (Playlist, MoveWithDuplicateAndForeignIdsLosesNothing)
{
    // A restored tree with two children sharing an id and one without an id.
    auto playlist = sm.getStateTree().getChildWithName ("Playlist");
    for (auto [id, name] : { std::pair { "dup", "a.wav" }, { "dup", "b.wav" }, { "", "c.wav" }, { "x", "d.wav" } })
    {
        juce::ValueTree child ("PlaylistItem");
        // The third entry gets no "fileId" property at all, which is not the same as storing an
        // empty one.
        if (juce::String (id).isNotEmpty())
            child.setProperty ("fileId", id, nullptr);
        child.setProperty ("filePath", temp.folder.getChildFile (name).getFullPathName(), nullptr);
        child.setProperty ("fileName", name, nullptr);
        playlist.appendChild (child, nullptr);
    }
    // The children were put straight into the tree, so the manager knows of them only after this
    // sync.
    pm.syncCacheFromState();
    ASSERT_EQ (pm.getAllItems().size(), 4);

    // The moved item and its neighbour share the id "dup", so a reorder that looked items up by id
    // alone could lose one or move the wrong one. File names are unique here and tell the two
    // apart: a.wav goes last and b.wav becomes first.
    EXPECT_TRUE (pm.moveItem (0, 3));
    juce::StringArray names;
    for (const auto& item : pm.getAllItems())
        names.add (item.fileName);
    EXPECT_EQ (names, juce::StringArray ("b.wav", "c.wav", "d.wav", "a.wav"));
    EXPECT_EQ (playlist.getNumChildren(), 4);
    EXPECT_EQ (rec.itemsChanged, 1);
}

TEST_F (Playlist, SyncCacheFromStateReadsTheTree)
{
    auto playlist = sm.getStateTree().getChildWithName ("Playlist");
    // This child has a relative path and no file name. The sync resolves the path against the
    // working directory and takes the name, song.wav, from it. Its sample rate is stored as an
    // integer and has to come back as a double.
    juce::ValueTree a ("PlaylistItem");
    a.setProperty ("fileId", "id-a", nullptr);
    a.setProperty ("filePath", "relative/dir/song.wav", nullptr);
    a.setProperty ("duration", 12.5, nullptr);
    a.setProperty ("sampleRate", 48000, nullptr);
    a.setProperty ("bitDepth", 24, nullptr);
    a.setProperty ("numChannels", 2, nullptr);
    playlist.appendChild (a, nullptr);
    // A child of another type is passed over, so three children give two items.
    playlist.appendChild (juce::ValueTree ("SomethingElse"), nullptr);
    juce::ValueTree b ("PlaylistItem");
    b.setProperty ("filePath", "/abs/other.flac", nullptr);
    b.setProperty ("fileName", "Shown Name", nullptr);
    playlist.appendChild (b, nullptr);

    pm.syncCacheFromState();
    const auto items = pm.getAllItems();
    ASSERT_EQ (items.size(), 2);
    EXPECT_EQ (items[0].id, "id-a");
    EXPECT_EQ (items[0].filePath, juce::File::getCurrentWorkingDirectory().getChildFile ("relative/dir/song.wav").getFullPathName());
    EXPECT_EQ (items[0].fileName, "song.wav");
    EXPECT_EQ (items[0].duration, 12.5);
    EXPECT_EQ (items[0].sampleRate, 48000.0);
    EXPECT_EQ (items[0].bitDepth, 24);
    EXPECT_EQ (items[0].numChannels, 2);
    // A missing id is read as empty; the sync does not create one.
    EXPECT_EQ (items[1].id, "");
    EXPECT_EQ (items[1].filePath, "/abs/other.flac");
    EXPECT_EQ (items[1].fileName, "Shown Name");
    EXPECT_EQ (items[1].duration, 0.0);
    // Syncing does not notify listeners, so code that syncs has to refresh its own view.
    EXPECT_EQ (rec.itemsChanged, 0);

    // Without a Playlist node the cache keeps its items.
    sm.getStateTree().removeChild (playlist, nullptr);
    // A missing node is not treated as an empty playlist, which would have cleared the two items.
    pm.syncCacheFromState();
    EXPECT_EQ (pm.getAllItems().size(), 2);
}

TEST (PlaylistWithoutStateManager, DoesNothing)
{
    ql3::test::TempFolder temp;
    const auto f = temp.folder.getChildFile ("x.wav");
    juce::WavAudioFormat wav;
    ASSERT_TRUE (ql3::test::writeAudioFile (f, wav, 44100.0, 2, 16, 100));

    // Without a state manager there is no tree to change, so the calls that add, select, remove
    // one or move are refused rather than applied to the cache alone.
    PlaylistManager pm (nullptr);
    PlaylistRecorder rec;
    pm.addListener (&rec);
    EXPECT_TRUE (pm.addFiles ({ f }).isEmpty());
    EXPECT_FALSE (pm.selectItemByIndex (0));
    EXPECT_FALSE (pm.removeItem ("x"));
    EXPECT_FALSE (pm.moveItem (0, 1));
    EXPECT_EQ (pm.getCurrentIndex(), -1);
    EXPECT_FALSE (pm.getCurrentItem().has_value());
    pm.removeAllItems(); // empties the (empty) cache and notifies
    EXPECT_EQ (rec.itemsChanged, 1);
    // rec is declared after pm and is destroyed first, so it has to be unregistered while it still
    // exists.
    pm.removeListener (&rec);
}

TEST_F (Playlist, ChangesFromAnotherThreadReachListenersOnceOnTheMessageThread)
{
    const auto f1 = makeWav ("t1.wav");
    const auto f2 = makeWav ("t2.wav");
    juce::Array<juce::String> ids;
    juce::String currentSeenThere;

    // The locals written in the lambda are read right after this call, so the test relies on the
    // work being finished when it returns.
    ql3::test::runOnOtherThread ([&]
    {
        ids = pm.addFiles ({ f1, f2 });
        EXPECT_TRUE (pm.selectItemByIndex (1));
        // Seen at once by this thread, before the tree has it.
        EXPECT_EQ (pm.getCurrentIndex(), 1);
        currentSeenThere = pm.getCurrentItem() ? pm.getCurrentItem()->id : juce::String();
        EXPECT_TRUE (pm.selectItemByIndex (0));
    });

    // Nothing may be announced until the message thread handles its queue, as listeners are meant
    // to be called there.
    EXPECT_EQ (rec.itemsChanged, 0);
    ql3::test::deliverPostedMessages();

    EXPECT_TRUE (rec.onMessageThread);
    EXPECT_EQ (rec.itemsChanged, 1);
    ASSERT_EQ (ids.size(), 2);
    EXPECT_EQ (currentSeenThere, ids[1]);
    // Each selection posts the id it had chosen. The first notification therefore still names
    // ids[1], although index 0 was already current by the time it was delivered.
    EXPECT_EQ (rec.currentIds, (std::vector<juce::String> { ids[1], ids[0] })); // values of their moment
    EXPECT_EQ (treeIds (sm), cacheIds (pm));
    EXPECT_EQ (pm.getCurrentIndex(), 0);
    EXPECT_EQ (sm.getStateTree().getChildWithName ("Playlist")["activeFileId"].toString(), ids[0]);
}

TEST (PlaylistLifetime, PostedNotificationsOfADestroyedManagerDoNothing)
{
    Quillotron::StateManager sm;
    PlaylistRecorder rec;
    {
        PlaylistManager pm (&sm);
        pm.addListener (&rec);
        // Both calls leave messages in the queue, and pm is destroyed before they are delivered.
        // The posted work has to notice that instead of using the manager. sm and rec live outside
        // the block, so only pm is gone.
        ql3::test::runOnOtherThread ([&] { pm.removeAllItems(); pm.selectItemByIndex (0); });
    }
    ql3::test::deliverPostedMessages();
    EXPECT_EQ (rec.itemsChanged, 0);
}
} // namespace

namespace
{
TEST_F (Playlist, ReorderAndRemovalFromAnotherThreadKeepTreeAndCacheInStep)
{
    const auto ids = addWavs (4); // A B C D
    rec.itemsChanged = 0;

    // Each flag starts at the opposite of its expected result, so a lambda that did not run would
    // fail the checks.
    bool moved = false, removed = false, missing = true;
    ql3::test::runOnOtherThread ([&]
    {
        moved = pm.moveItem (0, 3);    // B C D A, once the message thread applies it
        removed = pm.removeItem (ids[2]); // the cache drops C at once
        missing = pm.removeItem ("none");
    });
    EXPECT_TRUE (moved);
    EXPECT_TRUE (removed);
    EXPECT_FALSE (missing);

    ql3::test::deliverPostedMessages();
    EXPECT_EQ (rec.itemsChanged, 2);
    EXPECT_TRUE (rec.onMessageThread);
    // Moving 0 to 3 turns A B C D into B C D A, and dropping C leaves B D A, which is ids 1, 3, 0.
    // The removal reached the cache before the move was applied, yet the result is the same as
    // doing them in the order called.
    EXPECT_EQ (cacheIds (pm), juce::StringArray (ids[1], ids[3], ids[0]));
    EXPECT_EQ (treeIds (sm), cacheIds (pm));
    for (const auto& item : pm.getAllItems())
        EXPECT_GT (item.duration, 0.0);
}
} // namespace

namespace
{
TEST_F (Playlist, ReorderWhileAnotherThreadsAdditionIsOnItsWayLosesNothing)
{
    const auto ids = addWavs (2);
    const auto extra = makeWav ("extra.wav");
    juce::Array<juce::String> added;
    // On return the new item is in the cache, while its insertion into the tree still waits in the
    // queue.
    ql3::test::runOnOtherThread ([&] { added = pm.addFiles ({ extra }); });
    ASSERT_EQ (added.size(), 1);

    // The tree does not hold the new item yet; the reorder must keep it all the same.
    EXPECT_TRUE (pm.moveItem (2, 0));
    // The cache was f0, f1, extra, so index 2 is the new item. On the message thread the move
    // applies at once, before the addition has been delivered.
    EXPECT_EQ (cacheIds (pm), juce::StringArray (added[0], ids[0], ids[1]));

    ql3::test::deliverPostedMessages();
    // The late addition must neither add the item a second time nor put it back at the end, so the
    // order stays as the move left it.
    EXPECT_EQ (cacheIds (pm), juce::StringArray (added[0], ids[0], ids[1]));
    EXPECT_EQ (treeIds (sm), cacheIds (pm));
}
} // namespace
