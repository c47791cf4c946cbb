// The state chunk on the library target: its exact bytes, restores, and chunks that are ignored.
#include "ProcessorFixture.h"

#include <sys/stat.h>

using ql3::test::ProcessorTest;
using ql3::test::playlistChunkXml;
using ql3::test::wrapChunk;
namespace id = ql3::id;

namespace
{
// Skips the 8 bytes of magic and length and drops the closing zero byte, hence size - 9. The chunk
// must hold at least 9 bytes.
juce::String textOf (const juce::MemoryBlock& chunk)
{
    return juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8, (int) chunk.getSize() - 9);
}
} // namespace

TEST_F (ProcessorTest, FreshChunkHasTheWrapperAndTheLayout)
{
    const auto chunk = state();
    const auto* b = static_cast<const unsigned char*> (chunk.getData());
    ASSERT_GT (chunk.getSize(), 9u);
    // The four bytes are the little-endian form of the 0x21324356 that wrapChunk writes.
    EXPECT_EQ (b[0], 0x56);
    EXPECT_EQ (b[1], 0x43);
    EXPECT_EQ (b[2], 0x32);
    EXPECT_EQ (b[3], 0x21);
    // The length field counts the text alone, without the 8 header bytes and the closing zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (b + 4), (juce::uint32) chunk.getSize() - 9);
    EXPECT_EQ (b[chunk.getSize() - 1], 0);

    // Values are stored in the parameters' own units, such as 120.0 for the filter frequency. The
    // playing state, the seek position, the playlist index and the host sync capability do not
    // appear. A change to the order, spacing or number format of this text fails the test.
    const juce::String expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Quillotron3State><PARAMETERS>"
        // The parameter state holds its children sorted by id.
        "<PARAM id=\"HOST_GAIN\" value=\"0.0\"/>"
        "<PARAM id=\"HOST_SYNC_ENABLED\" value=\"0.0\"/>"
        "<PARAM id=\"LOOP_END_NORM\" value=\"1.0\"/>"
        "<PARAM id=\"LOOP_START_NORM\" value=\"0.0\"/>"
        "<PARAM id=\"LPF_ENABLED\" value=\"0.0\"/>"
        "<PARAM id=\"LPF_FREQ\" value=\"120.0\"/>"
        "<PARAM id=\"METERING_MODE\" value=\"0.0\"/>"
        "<PARAM id=\"PLAYLIST_GAIN\" value=\"0.0\"/>"
        "<PARAM id=\"SOURCE_SELECT\" value=\"0.0\"/>"
        "<PARAM id=\"TRANSPORT_LOOP_ENABLED\" value=\"0.0\"/>"
        "</PARAMETERS><Playlist currentIndex=\"-1\"/>"
        "<Transport loopStart=\"0.0\" loopEnd=\"1.0\" loopEnabled=\"0\"/></Quillotron3State>";
    EXPECT_EQ (textOf (chunk), expected);
}

TEST_F (ProcessorTest, RoundTripWithRealFilesDropsMissingOnesAndKeepsTheCurrentItem)
{
    const auto a = makeFile ("a.wav", 0.5);
    const auto b = makeFile ("b.flac", 0.6);
    const auto c = makeFile ("c.ogg", 0.7);
    // The path is only named; no file is created there.
    const auto gone = files.file ("gone.wav");

    struct Case
    {
        juce::Array<juce::File> saved;
        // currentIndex counts in the saved list with its missing files, expectedCurrent in the
        // list that is left. Saved as { a, gone, b } with index 2, item b ends at index 1.
        int currentIndex;
        int expectedItems, expectedCurrent;
        // The index divided by the number of items less one: 1 of 3 items gives 1 / 2 = 0.5, 1 of
        // 2 gives 1.0. With no current item or a single entry it is 0.
        float expectedIndexNorm;
    };
    const Case cases[] {
        { { a, b, c }, 1, 3, 1, 0.5f },
        { { a, gone, b }, 2, 2, 1, 1.0f }, // the saved current item stays current
        { { gone, a, b }, 1, 2, 0, 0.0f },
        { { a, gone, b }, 1, 2, -1, 0.0f }, // the saved current item is gone: none
        { { gone }, 0, 0, -1, 0.0f },
    };
    for (const auto& t : cases)
    {
        restore (wrapChunk (playlistChunkXml (t.saved, t.currentIndex)));
        const auto list = p->getPlaylist();
        ASSERT_EQ ((int) list.size(), t.expectedItems);
        for (const auto& item : list)
        {
            // playlistChunkXml numbers its items "saved0", "saved1" and so on, so that prefix
            // would betray an id taken from the chunk.
            EXPECT_FALSE (item.id.startsWith ("saved")); // new ids
            EXPECT_FALSE (item.isLoaded);
        }
        EXPECT_EQ (p->playlistManager->getCurrentIndex(), t.expectedCurrent);
        EXPECT_FLOAT_EQ (value (id::PLAYLIST_CURRENT_INDEX_NORM), t.expectedIndexNorm);
        EXPECT_TRUE (p->reloadRequested.load());
        // Lets the timer take the reload request. Left standing, the flag could satisfy the next
        // case's check without a new request.
        ql3::test::pumpMessagesFor (120);
    }

    // The saved chunk of a restored processor restores the same playlist into a fresh one.
    restore (wrapChunk (playlistChunkXml ({ a, b, c }, 1)));
    ASSERT_TRUE (waitForLoad());
    const auto saved = state();
    // A second processor has no playlist of its own, so the three items and the index can come
    // only from the saved bytes.
    auto other = std::make_unique<Quillotron3AudioProcessor>();
    other->setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_EQ (other->getPlaylist().size(), 3u);
    EXPECT_EQ (other->getPlaylist()[1].file, b);
    EXPECT_EQ (other->playlistManager->getCurrentIndex(), 1);
    other.reset();

    // Five items with the fourth current: 0.75.
    restore (wrapChunk (playlistChunkXml ({ a, b, c, a, b }, 3)));
    EXPECT_FLOAT_EQ (value (id::PLAYLIST_CURRENT_INDEX_NORM), 0.75f);
    EXPECT_TRUE (waitForLoad());
    // Index 3 is the second a. The same file may stand in the list twice, and both entries count.
    EXPECT_EQ (p->playlistManager->getCurrentItem()->filePath, a.getFullPathName());
}

TEST_F (ProcessorTest, RestoreSetsTheMomentaryParametersAndSanitisesValues)
{
    // Both parameters leave their defaults first, so a restore that did not touch them would show.
    set (id::TRANSPORT_PLAYING, 1.0f);
    set (id::HOST_GAIN, -20.0f);
    juce::StringPairArray params;
    params.set ("HOST_GAIN", "nan");
    params.set ("PLAYLIST_GAIN", "-12.5");
    params.set ("LPF_FREQ", "inf");
    params.set ("TRANSPORT_PLAYING", "1.0"); // never restored
    params.set ("SOURCE_SELECT", "1.0");
    restore (wrapChunk (playlistChunkXml ({}, -1, params)));

    // A value that is not finite gives the default, neither the -20 set before nor the NaN itself.
    EXPECT_EQ (value (id::HOST_GAIN), 0.0f);        // default
    EXPECT_EQ (value (id::LPF_FREQ), 120.0f);       // default
    EXPECT_EQ (value (id::PLAYLIST_GAIN), -12.5f);
    EXPECT_EQ (value (id::SOURCE_SELECT), 1.0f);
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 0.0f);
    EXPECT_EQ (value (id::TRANSPORT_SEEK_NORM), 0.0f);
    EXPECT_EQ (value (id::HOST_SYNC_CAPABLE), 1.0f);
    EXPECT_TRUE (p->reloadRequested.load());
}

// The parameter state keeps only its own children ("PARAM"): one of another type neither sets a
// parameter nor is saved again, where a name the parser mangles (here an overlong UTF-8 sequence)
// would not read back as itself.
TEST_F (ProcessorTest, ParameterStateKeepsOnlyItsOwnChildrenAndRestoresToItself)
{
    // Values unlike both the default and the chunk's text keep three outcomes apart. For
    // PLAYLIST_GAIN, -20 would mean left alone, -6 taken from the foreign element and 0 reset.
    set (id::PLAYLIST_GAIN, -20.0f);
    set (id::LPF_FREQ, 500.0f);
    // The literal is split after \xad because a hex escape takes in each hex digit that follows,
    // and the A of "AM" is one. A std::string carries the raw bytes into the chunk without a
    // conversion.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Quillotron3State><PARAMETERS>"
                             "<PARAM id=\"HOST_GAIN\" value=\"-3.0\"/>"
                             "<PARARAM id=\"PLAYLIST_GAIN\" value=\"-6.0\"/>"
                             "<P\xc0\xad" "AM id=\"LPF_FREQ\" value=\"1050.0\"/>"
                             "</PARAMETERS><Playlist currentIndex=\"-1\"/></Quillotron3State>";
    restore (wrapChunk (text.data(), text.size()));

    EXPECT_EQ (value (id::HOST_GAIN), -3.0f);
    // Neither is in the chunk: both take their defaults, as any parameter a chunk lacks.
    EXPECT_EQ (value (id::PLAYLIST_GAIN), 0.0f);
    EXPECT_EQ (value (id::LPF_FREQ), 120.0f);
    const auto saved = state();
    EXPECT_FALSE (textOf (saved).contains ("PARARAM"));
    restore (saved);
    // Saving, restoring and saving again must give the same bytes, so nothing is lost or added on
    // the way.
    EXPECT_EQ (state(), saved);
}

TEST_F (ProcessorTest, MalformedChunksAreIgnoredWhole)
{
    const auto a = makeFile ("a.wav", 0.3);
    const auto b = makeFile ("b.wav", 0.3);
    restore (wrapChunk (playlistChunkXml ({ a, b }, 1)));
    // The load has to be over before the loop, which reads a set reloadRequested as the sign of an
    // accepted chunk.
    ASSERT_TRUE (waitForLoad());
    // A gain unlike its default gives the snapshot something that a partly applied chunk would
    // overwrite.
    set (id::HOST_GAIN, -7.0f);
    const auto before = state();

    // The base chunk is well formed and has an empty playlist. If one of its damaged copies were
    // accepted, the two items would vanish and the state would differ.
    const auto valid = wrapChunk (playlistChunkXml ({}, -1));
    // Changes a copy, so each case starts from the undamaged chunk.
    const auto withBytes = [&valid] (std::function<void (juce::MemoryBlock&)> change) {
        auto m = valid;
        change (m);
        return m;
    };
    juce::String deep;
    for (int i = 0; i < 5000; ++i)
        deep << "<a>";
    struct Case
    {
        const char* name;
        juce::MemoryBlock chunk;
    };
    // Bytes 0 to 3 are the magic, 4 to 7 the little-endian length, and the text starts at 8.
    // Setting byte 7 to 0x80 therefore sets the sign bit of the length, and a zero at byte 8 ends
    // the text before it begins.
    const Case cases[] {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock (valid.getData(), 8) },
        { "other magic", withBytes ([] (juce::MemoryBlock& m) { m[0] = 0x57; }) },
        { "length 0", withBytes ([] (juce::MemoryBlock& m) { m[4] = m[5] = m[6] = m[7] = 0; }) },
        { "negative length", withBytes ([] (juce::MemoryBlock& m) { m[7] = (char) 0x80; }) },
        { "not XML", wrapChunk ("this is { not xml") },
        { "another root", wrapChunk ("<OtherState><PARAMETERS/><Playlist currentIndex=\"-1\"/></OtherState>") },
        { "text after a zero byte", withBytes ([] (juce::MemoryBlock& m) { m[8] = 0; }) },
        { "nested too deep", wrapChunk ("<Quillotron3State>" + deep) },
        { "not UTF-8", withBytes ([] (juce::MemoryBlock& m) { m[60] = (char) 0xff; m[61] = (char) 0xff; }) },
        // JUCE's parser would never return from this one.
        { "processing instruction before text in an element",
          wrapChunk ("<Quillotron3State><PARAMETERS><?x y?>text</PARAMETERS><Playlist currentIndex=\"-1\"/></Quillotron3State>") },
    };
    for (const auto& c : cases)
    {
        p->setStateInformation (c.chunk.getData(), (int) c.chunk.getSize());
        EXPECT_FALSE (p->reloadRequested.load()) << c.name;
        // Comparing the whole saved state shows that no part of a refused chunk was applied, not
        // even parameters that come before the damage.
        EXPECT_EQ (state(), before) << c.name;
    }

    // The root tag in another case is accepted (and empties the playlist).
    const auto lower = playlistChunkXml ({}, -1).replace ("Quillotron3State", "quillotron3state");
    restore (wrapChunk (lower));
    EXPECT_TRUE (p->reloadRequested.load());
    EXPECT_TRUE (p->getPlaylist().empty());
}

TEST_F (ProcessorTest, PathsThatAreNotRegularFilesAreSkipped)
{
    const auto a = makeFile ("a.wav", 0.3);
    // The FIFO and the folder carry an audio extension, so the name cannot give them away. Opening
    // a FIFO for reading blocks until a writer comes, so code that opened it would hang the test.
    const auto fifo = files.file ("pipe.wav");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = files.file ("folder.wav");
    folder.createDirectory();

    juce::String xml = playlistChunkXml ({ fifo, a, folder, juce::File ("/dev/zero") }, 1);
    // playlistChunkXml writes full paths, so the relative and the empty path are put in as text.
    // Of the six entries just a remains.
    xml = xml.replace ("<Playlist currentIndex=\"1\">",
                       "<Playlist currentIndex=\"1\"><Item path=\"relative/a.wav\"/><Item path=\"\"/>");
    restore (wrapChunk (xml));
    ASSERT_EQ (p->getPlaylist().size(), 1u);
    EXPECT_EQ (p->getPlaylist()[0].file, a);

    // Added files alike: the FIFO is reported as not found, never opened.
    p->addFilesToPlaylist ({ fifo, a });
    // The restored a and the added a: a file already in the list is added again.
    EXPECT_EQ (p->getPlaylist().size(), 2u);
    bool reported = false;
    for (const auto& e : takeErrors())
        reported = reported || (e.code == Quillotron::ErrorCode::FileNotFound && e.filePath == fifo.getFullPathName());
    EXPECT_TRUE (reported);
}

TEST_F (ProcessorTest, SavedLoopRangeReturnsWithItsItem)
{
    // Item b lasts 3 s and the saved range is 0.5 to 1.25 s. The transport gets these seconds, the
    // loop parameters the same points as fractions of the duration, about 0.167 and 0.417.
    prepare();
    const auto a = makeFile ("a.wav", 2.0);
    const auto b = makeFile ("b.wav", 3.0);
    juce::StringPairArray params, transport;
    params.set ("TRANSPORT_LOOP_ENABLED", "1.0");
    transport.set ("loopStart", "0.5");
    transport.set ("loopEnd", "1.25");
    transport.set ("loopEnabled", "1");
    restore (wrapChunk (playlistChunkXml ({ a, b }, 1, params, transport)));
    ASSERT_TRUE (waitForLoad());
    // The range is waited for separately, since a finished load does not yet mean that it has been
    // applied.
    ASSERT_TRUE (ql3::test::pumpMessagesUntil ([this] { return p->transportManager->getLoopStart() == 0.5; }));
    EXPECT_DOUBLE_EQ (p->transportManager->getLoopEnd(), 1.25);
    EXPECT_TRUE (p->transportManager->isLoopEnabled());
    EXPECT_NEAR (value (id::LOOP_START_NORM), 0.5 / 3.0, 1.0e-4);
    EXPECT_NEAR (value (id::LOOP_END_NORM), 1.25 / 3.0, 1.0e-4);
    EXPECT_DOUBLE_EQ (p->transportManager->getPosition(), 0.5); // looping starts inside the loop

    // Saved with that range, restored again: the same. A selection made first discards it.
    restore (wrapChunk (playlistChunkXml ({ a, b }, 1, params, transport)));
    // Selects the other item before the message loop runs again. The saved range belongs to item
    // 1, so a must get its full length as loop, 0 to 2 s.
    p->selectPlaylistItem (0);
    ASSERT_TRUE (waitForLoad());
    // Gives a range applied late the time to show up.
    ql3::test::pumpMessagesFor (150);
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), 0);
    EXPECT_DOUBLE_EQ (p->transportManager->getLoopStart(), 0.0);
    EXPECT_NEAR (p->transportManager->getLoopEnd(), 2.0, 1.0e-9);
}

// A project whose playlist is empty, or whose files are all gone, plays nothing after its
// restore, and its reload has nothing to report.
TEST_F (ProcessorTest, RestoringNothingToPlayLeavesNothingLoadedAndReportsNothing)
{
    prepare();
    const auto a = makeFile ("a.wav", 1.0);
    for (const auto& saved : { juce::Array<juce::File> {}, juce::Array<juce::File> { files.file ("gone.wav") } })
    {
        // Each round starts from a loaded item playing at 0.5 s, so the zeros checked below are
        // the work of the restore.
        loadPlaylist ({ a }, 0);
        p->transportManager->setPosition (0.5);
        set (id::TRANSPORT_PLAYING, 1.0f);
        ASSERT_TRUE (p->transportManager->isPlaying());
        // Drops errors from the setup, so that what is found later belongs to the restore.
        takeErrors();

        restore (wrapChunk (playlistChunkXml (saved, 0)));
        ASSERT_TRUE (ql3::test::pumpMessagesUntil ([this] { return ! p->reloadRequested.load(); }));
        // The cleared request does not prove that all is done; a late load or error would appear
        // in this time.
        ql3::test::pumpMessagesFor (60);
        EXPECT_EQ (installed(), nullptr) << saved.size();
        EXPECT_FALSE (p->transportManager->isPlaying());
        EXPECT_EQ (p->transportManager->getPosition(), 0.0);
        EXPECT_EQ (p->transportManager->getDuration(), 0.0);
        EXPECT_EQ (processSilence (512).getMagnitude (0, 512), 0.0f);
        EXPECT_TRUE (takeErrors().empty()) << saved.size();
    }
}

// A damaged saved loop range is ignored: the restored loop parameters stay.
TEST_F (ProcessorTest, DamagedSavedLoopRangesAreIgnored)
{
    prepare();
    const auto a = makeFile ("a.wav", 3.0);
    // For a 3 s file: wholly negative, negative start, reversed, not a number, infinite, and
    // wholly past the end.
    const std::pair<const char*, const char*> ranges[] {
        { "-1", "-0.5" }, { "-1", "2" }, { "2", "1" }, { "nan", "1" }, { "0.5", "inf" }, { "5", "9" },
    };
    for (const auto& [start, end] : ranges)
    {
        juce::StringPairArray params, transport;
        // 0.2 and 0.6 differ from the defaults 0 and 1, so a range reset to the full item would be
        // noticed as well.
        params.set ("LOOP_START_NORM", "0.2");
        params.set ("LOOP_END_NORM", "0.6");
        transport.set ("loopStart", start);
        transport.set ("loopEnd", end);
        restore (wrapChunk (playlistChunkXml ({ a }, 0, params, transport)));
        ASSERT_TRUE (waitForLoad());
        ql3::test::pumpMessagesFor (60);
        EXPECT_NEAR (value (id::LOOP_START_NORM), 0.2f, 1.0e-6f) << start << " to " << end;
        EXPECT_NEAR (value (id::LOOP_END_NORM), 0.6f, 1.0e-6f) << start << " to " << end;
    }
}

// A restore loads its current item once: an item no reader opens is reported once, also when the
// index parameter's reaction started the load before the timer's reload.
TEST_F (ProcessorTest, ARestoreLoadsItsCurrentItemOnce)
{
    prepare();
    const auto good = makeFile ("good.wav", 0.3);
    const auto bad = files.file ("bad.wav");
    // The file exists and so passes the restore's check for missing files; it fails later, when a
    // reader is wanted.
    bad.replaceWithText ("not audio");
    for (const int current : { 0, 1 }) // index 1 changes the index parameter: its reaction loads
    {
        p = std::make_unique<Quillotron3AudioProcessor>();
        prepare();
        takeErrors();
        // The bad file is the current item in both orders; only its index changes.
        const juce::Array<juce::File> saved = current == 0 ? juce::Array<juce::File> { bad, good } : juce::Array<juce::File> { good, bad };
        restore (wrapChunk (playlistChunkXml (saved, current)));
        ASSERT_TRUE (ql3::test::pumpMessagesUntil ([this] { return ! p->reloadRequested.load() && ! p->loadInProgress.load(); }));
        // A second load of the same item would report its failures in this time and raise the
        // counts to 2.
        ql3::test::pumpMessagesFor (150);
        int readerFailures = 0, itemFailures = 0;
        for (const auto& e : takeErrors())
        {
            // One failed load reports two messages, one for the reader and one for the item, so
            // each is counted by itself.
            readerFailures += e.message == "Failed to create audio reader" ? 1 : 0;
            itemFailures += e.message == "Failed to load playlist item" ? 1 : 0;
        }
        EXPECT_EQ (readerFailures, 1) << "current " << current;
        EXPECT_EQ (itemFailures, 1) << "current " << current;
    }
}
