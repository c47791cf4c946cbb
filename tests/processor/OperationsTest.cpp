// Playlist and transport operations, the end of an item, and background loading.
#include "ProcessorFixture.h"

#include <cstdlib>

using ql3::test::ProcessorTest;
using ql3::test::pumpMessagesFor;
using ql3::test::pumpMessagesUntil;
namespace id = ql3::id;

namespace
{
// The cast of an empty pointer is null, so an empty slot counts neither as in memory nor as
// streaming, and a test that expects either kind fails on it.
bool isInMemory (const std::shared_ptr<Quillotron::IPlaybackSource>& s)
{
    return dynamic_cast<Quillotron::InMemoryPlaybackSource*> (s.get()) != nullptr;
}
bool isStreaming (const std::shared_ptr<Quillotron::IPlaybackSource>& s)
{
    return dynamic_cast<Quillotron::StreamingPlaybackSource*> (s.get()) != nullptr;
}
} // namespace

TEST_F (ProcessorTest, LoopOperations)
{
    // The transport is set up and read directly, while the operations under test go through the
    // processor, which adds the rules for range and position.
    auto& t = *p->transportManager;
    struct Case
    {
        double start, end, duration, position;
        double expectedStart, expectedEnd, expectedPosition;
    };
    const Case cases[] {
        { 5, 2, 30, 3, 0, 30, 3 },    // invalid range: the whole item
        { 0, 0, 0, 0.5, 0, 1, 0.5 },  // no duration: 0 to 1
        { 0, 0, 0, 40, 0, 1, 0 },     // outside: seek to the start
        { 4, 8, 30, 8, 4, 8, 4 },     // the end is outside the range
        { 4, 8, 30, 6, 4, 8, 6 },
    };
    for (const auto& c : cases)
    {
        // Off first, so that the processor's call below switches from off to on in every row and
        // does not repeat the state of the row before.
        t.setLoopEnabled (false);
        t.setDuration (c.duration);
        t.setLoopRange (c.start, c.end);
        t.setPosition (c.position);
        // Settles the range first and the position against it. With 5 to 2 the range becomes 0 to
        // 30, and position 3 stays. With 4 to 8 the end is exclusive: position 8 moves to 4, while
        // 6 stays.
        p->setLoopEnabled (true);
        EXPECT_EQ (t.getLoopStart(), c.expectedStart);
        EXPECT_EQ (t.getLoopEnd(), c.expectedEnd);
        EXPECT_EQ (t.getPosition(), c.expectedPosition) << c.start << "-" << c.end << " at " << c.position;
    }

    // The loop is still enabled from the last row of the table, which the next range calls rely
    // on.
    t.setDuration (30);
    t.setPosition (2);
    p->setLoopRange (4, 8); // enabled, position before the start
    EXPECT_EQ (t.getPosition(), 4);
    t.setPosition (9);
    p->setLoopRange (4, 8);
    // Setting a range pulls a position forward to the start but not back from beyond the end: 2
    // became 4, 9 stays 9. Enabling the loop is stricter, as the table shows.
    EXPECT_EQ (t.getPosition(), 9);
    p->setLoopEnabled (false);
    t.setPosition (2);
    p->setLoopRange (4, 8);
    // With the loop off, the same range leaves a position before its start alone.
    EXPECT_EQ (t.getPosition(), 2);

    t.setDuration (10);
    p->seek (12); // no source: the transport clamps
    EXPECT_EQ (t.getPosition(), 10);
}

TEST_F (ProcessorTest, RemovalAndClear)
{
    // Lengths run from 0.2 to 0.6 s in steps of 0.1, so a duration tells which file was loaded.
    juce::Array<juce::File> list;
    for (int i = 0; i < 5; ++i)
        list.add (makeFile ("f" + juce::String (i) + ".wav", 0.2 + 0.1 * i));
    loadPlaylist (list, 2);
    // A copy taken before the removals: ids[3] goes on meaning the fourth file while the playlist
    // shrinks and its indices shift.
    const auto ids = p->getPlaylist();

    p->transportManager->play();
    set (id::TRANSPORT_PLAYING, 1.0f);
    p->removeFromPlaylist (ids[2].id);
    // The item after the removed one becomes current, and playback stops in both the transport and
    // its parameter.
    EXPECT_EQ (p->playlistManager->getCurrentItem()->id, ids[3].id);
    EXPECT_FALSE (p->transportManager->isPlaying());
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 0.0f);
    ASSERT_TRUE (waitForLoad());
    // 0.2 + 0.1 * 3: the fourth file is really loaded, not merely selected.
    EXPECT_NEAR (p->transportManager->getDuration(), 0.5, 1.0e-6);

    // Not current: nothing else changes. Unknown or empty ids: nothing at all.
    p->removeFromPlaylist (ids[0].id);
    EXPECT_EQ (p->playlistManager->getCurrentItem()->id, ids[3].id);
    p->removeFromPlaylist ("no such id");
    p->removeFromPlaylist ({});
    // The second, fourth and fifth files are left, so index 2 below means the fifth.
    EXPECT_EQ (p->getPlaylist().size(), 3u);

    // The current item last: the new last item.
    p->selectPlaylistItem (2);
    ASSERT_TRUE (waitForLoad());
    p->removeFromPlaylist (ids[4].id);
    EXPECT_EQ (p->playlistManager->getCurrentItem()->id, ids[3].id);
    ASSERT_TRUE (waitForLoad());

    // Only one left, removed: transport reset, engine empty.
    p->removeFromPlaylist (ids[1].id);
    // The removal before this one took an item that was not current; this one takes the current
    // and last item, which triggers the reset.
    p->removeFromPlaylist (ids[3].id);
    EXPECT_TRUE (p->getPlaylist().empty());
    auto& t = *p->transportManager;
    EXPECT_FALSE (t.isLoopEnabled());
    EXPECT_EQ (t.getLoopStart(), 0.0);
    EXPECT_EQ (t.getLoopEnd(), 0.0);
    EXPECT_EQ (t.getDuration(), 0.0);
    EXPECT_EQ (t.getPosition(), 0.0);
    EXPECT_EQ (p->audioEngine->getCurrentSource(), nullptr);

    // Adding to an empty playlist selects and loads the first file; to a full one, nothing.
    p->addFilesToPlaylist ({ list[0], list[1] });
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), 0);
    ASSERT_TRUE (waitForLoad());
    p->addFilesToPlaylist ({ list[2] });
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), 0);

    p->transportManager->play();
    p->clearPlaylist();
    EXPECT_TRUE (p->getPlaylist().empty());
    EXPECT_FALSE (t.isPlaying());
    EXPECT_EQ (t.getDuration(), 0.0);
    EXPECT_EQ (p->audioEngine->getCurrentSource(), nullptr);
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 0.0f);
}

TEST_F (ProcessorTest, EndOfItemAdvancesThenStops)
{
    // An item of 0.15 s is 6615 samples at this rate, so it ends within the 13th block of 512.
    prepare (44100.0, 512);
    const auto a = makeFile ("a.wav", 0.15, 300.0);
    const auto b = makeFile ("b.wav", 0.15, 600.0);
    loadPlaylist ({ a, b }, 0);
    set (id::TRANSPORT_PLAYING, 1.0f);

    // Render until the first ends: the second is selected and plays.
    ASSERT_TRUE (pumpMessagesUntil ([this] {
        // The condition itself renders a block, so playback advances with each poll while messages
        // are handled in between.
        processSilence (512);
        return p->playlistManager->getCurrentIndex() == 1;
    }));
    EXPECT_TRUE (p->transportManager->isPlaying());
    ASSERT_TRUE (waitForLoad());

    // The last one ends: rewound and stopped.
    set (id::TRANSPORT_PLAYING, 0.0f);
    p->transportManager->play();
    ASSERT_TRUE (pumpMessagesUntil ([this] {
        processSilence (512);
        return ! p->transportManager->isPlaying();
    }));
    // The selection stays on the last item and does not wrap round to the first.
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), 1);
    EXPECT_EQ (p->transportManager->getPosition(), 0.0);
    EXPECT_EQ (value (id::TRANSPORT_PLAYING), 0.0f);

    // Looping: never ends.
    p->setLoopEnabled (true);
    p->transportManager->play();
    // 40 blocks are 20480 samples, about 0.46 s, or three passes over the item. Messages are
    // pumped along the way so that a wrongly posted end of item would take effect before the
    // checks.
    for (int i = 0; i < 40; ++i)
    {
        processSilence (512);
        pumpMessagesFor (1);
    }
    EXPECT_TRUE (p->transportManager->isPlaying());
    EXPECT_EQ (p->playlistManager->getCurrentIndex(), 1);
}

TEST_F (ProcessorTest, LoaderChoosesTheSourceByExtension)
{
    prepare (48000.0, 256);
    struct Case
    {
        const char* name;
        bool inMemory;
    };
    // AAC files, in either container, are expected in memory and the rest as streams. The name in
    // capitals shows that the case of the extension does not matter.
    const Case cases[] { { "t.wav", false }, { "t.flac", false }, { "t.ogg", false }, { "t.aif", false },
                         { "t.mp3", false }, { "t.m4a", true },   { "T.M4A", true },   { "t.aac", true } };
    for (const auto& c : cases)
    {
        const auto f = makeFile (c.name, 0.5, 441.0, 44100.0);
        // Adding selects and loads a file just when the playlist is empty, so it is cleared for
        // every case.
        p->clearPlaylist();
        p->addFilesToPlaylist ({ f });
        ASSERT_TRUE (waitForLoad()) << c.name;
        const auto source = installed();
        EXPECT_EQ (isInMemory (source), c.inMemory) << c.name;
        EXPECT_EQ (isStreaming (source), ! c.inMemory) << c.name;
        // Lossy formats may lengthen a file by padding it to whole frames; a frame of 1024 samples
        // at 44100 Hz is already 23 ms.
        EXPECT_NEAR (p->transportManager->getDuration(), 0.5, 0.05) << c.name;
        EXPECT_EQ (p->transportManager->getLoopStart(), 0.0) << c.name;
        // A new item's loop range covers all of it. It is compared with the reported duration,
        // since that need not be exactly 0.5.
        EXPECT_EQ (p->transportManager->getLoopEnd(), p->transportManager->getDuration()) << c.name;
    }

    // A mono .aac plays on both channels.
    const auto mono = makeFile ("mono.aac", 0.5, 441.0, 44100.0, 1);
    p->clearPlaylist();
    p->addFilesToPlaylist ({ mono });
    ASSERT_TRUE (waitForLoad());
    auto source = installed();
    ASSERT_TRUE (isInMemory (source));
    juce::AudioBuffer<float> out (2, 4096);
    // Starts past the silence that an encoder may put in front. The 4096 samples after it end well
    // before the 0.5 s are over.
    source->seek (0.1);
    source->process (out, 4096);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ (out.getSample (0, i), out.getSample (1, i));
    // Two silent channels would also be equal, so the tone itself has to be there.
    EXPECT_GT (out.getMagnitude (0, 0, 4096), 0.1f);
}

TEST_F (ProcessorTest, LoaderFailuresAreReported)
{
    prepare();
    const auto missing = files.file ("x.wav");
    const auto text = files.file ("a.txt");
    text.replaceWithText (juce::String::repeatedString ("x", 1234));
    const auto folder = files.file ("d.wav");
    folder.createDirectory();

    takeErrors();
    p->addFilesToPlaylist ({ text });
    ASSERT_TRUE (pumpMessagesUntil ([this] { return ! p->loadInProgress.load(); }));
    ql3::test::pumpMessagesFor (20);
    auto errs = takeErrors();
    ASSERT_EQ (errs.size(), 2u);
    EXPECT_EQ (errs[0].message, "Failed to create audio reader");
    EXPECT_EQ (errs[0].details, "extension=.txt, exists=true, size=1234 bytes");
    EXPECT_EQ (errs[0].filePath, text.getFullPathName());
    EXPECT_EQ (errs[1].message, "Failed to load playlist item");
    EXPECT_EQ (errs[1].details, "");
    EXPECT_EQ ((int) errs[1].code, 3002);
    EXPECT_EQ (p->audioEngine->getCurrentSource(), nullptr);

    // An item whose file went away since it was added.
    const auto soon = makeFile ("soon.wav", 0.2);
    p->clearPlaylist();
    p->addFilesToPlaylist ({ soon });
    ASSERT_TRUE (waitForLoad());
    soon.deleteFile();
    takeErrors();
    p->selectPlaylistItem (0);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return ! p->loadInProgress.load(); }));
    errs = takeErrors();
    ASSERT_EQ (errs.size(), 2u);
    EXPECT_EQ (errs[0].details, "extension=.wav, exists=false, size=n/a");

    // A missing file and a folder never become items: the playlist reports each, nothing loads.
    p->clearPlaylist();
    takeErrors();
    p->addFilesToPlaylist ({ missing, folder });
    pumpMessagesFor (20);
    errs = takeErrors();
    ASSERT_EQ (errs.size(), 2u);
    for (const auto& [err, file] : { std::pair { errs[0], missing }, std::pair { errs[1], folder } })
    {
        EXPECT_EQ (err.message, "File not found");
        EXPECT_EQ (err.filePath, file.getFullPathName());
    }
    EXPECT_TRUE (p->getPlaylist().empty());
    EXPECT_FALSE (p->loadInProgress.load());
}

TEST_F (ProcessorTest, StaleResultsAreDroppedAndTheNewestWins)
{
    prepare();
    const auto a = makeFile ("a.m4a", 2.0, 300.0);
    const auto b = makeFile ("b.wav", 0.4, 600.0);
    // Starts with the 2 s file current, so an outdated result is recognisable by its duration
    // against the 0.4 s of the other.
    restore (ql3::test::wrapChunk (ql3::test::playlistChunkXml ({ a, b }, 0)));
    // Select again before anything has loaded: only the newest selection is installed.
    p->selectPlaylistItem (1);
    p->selectPlaylistItem (0);
    p->selectPlaylistItem (1);
    ASSERT_TRUE (waitForLoad());
    // Gives superseded loads time to finish after the newest is in; one that still installed its
    // result would show 2.0 here.
    pumpMessagesFor (150);
    EXPECT_NEAR (installed()->getDurationSec(), 0.4, 1.0e-3);
    EXPECT_FALSE (p->loadInProgress.load());
}

TEST_F (ProcessorTest, BlocksLargerThanPreparedAndEmptyBlocks)
{
    prepare (44100.0, 256);
    // Sizes on both sides of the prepared 256, and 3000, which is eleven such blocks and 184
    // samples more.
    for (int n : { 0, 1, 255, 256, 257, 3000 })
    {
        // The tone has at least one sample even for the empty block, whose copy loop is then
        // skipped.
        auto in = ql3::test::sine (1000.0, 44100.0, juce::jmax (1, n), 0.5f);
        juce::AudioBuffer<float> b (2, n);
        for (int c = 0; c < 2 && n > 0; ++c)
            b.copyFrom (c, 0, in, c, 0, n);
        process (b);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                ASSERT_EQ (b.getSample (c, i), in.getSample (c, i)) << n;
    }

    // Before any preparation: silence.
    Quillotron3AudioProcessor fresh;
    auto b = ql3::test::sine (1000.0, 44100.0, 512, 0.5f);
    juce::MidiBuffer midi;
    fresh.processBlock (b, midi);
    // The input has a peak near 0.5, so silence here means that the block was cleared and not
    // passed through.
    EXPECT_EQ (b.getMagnitude (0, 512), 0.0f);
}

// An item loaded while the transport stands still starts at its first sample when Play comes,
// streamed or in memory, however many blocks ran before.
TEST_F (ProcessorTest, PlayStartsALoadedItemAtItsFirstSample)
{
    for (const char* name : { "a.wav", "a.m4a", "a.mp3" })
        for (const int blocksBeforePlay : { 1, 6 })
        {
            p = std::make_unique<Quillotron3AudioProcessor>();
            prepare (44100.0, 512);
            const auto f = makeFile (name, 1.0, 441.0 * 7.3, 44100.0, 1); // no period divides 512
            loadPlaylist ({ f }, 0); // the restore sets the parameters it does not hold to their defaults
            if (juce::String (name).endsWith (".mp3")) // the encoder's delay and padding are not the item's
                EXPECT_EQ (p->transportManager->getDuration(), 1.0);
            set (id::SOURCE_SELECT, 1.0f);
            for (int b = 0; b < blocksBeforePlay; ++b)
                processSilence (512);
            // The streamed file's first samples are read ahead (a slow machine takes its time).
            if (auto* streamed = dynamic_cast<Quillotron::StreamingPlaybackSource*> (installed().get()))
                ASSERT_TRUE (pumpMessagesUntil ([streamed] { return streamed->isPreReadReady(); }));

            const auto reader = openAsThePlaylistDoes (f);
            ASSERT_NE (reader, nullptr);
            juce::AudioBuffer<float> file (1, 2048);
            reader->read (&file, 0, 2048, 0, true, false);

            set (id::TRANSPORT_PLAYING, 1.0f);
            const auto out = processSilence (512);
            // Past the start's fade the output is the file from its sample 0, not from a block in.
            double fromStart = 0.0, oneBlockIn = 0.0;
            for (int i = 300; i < 512; ++i)
            {
                fromStart += std::abs (out.getSample (0, i) - file.getSample (0, i));
                oneBlockIn += std::abs (out.getSample (0, i) - file.getSample (0, i + 512));
            }
            EXPECT_LT (fromStart, 1.0e-3) << name << " after " << blocksBeforePlay << " blocks: " << fromStart << "; one block in: " << oneBlockIn << "; out[400] " << out.getSample (0, 400) << " file[400] " << file.getSample (0, 400);
        }
}

// AIFF-C files as recorders and other programs name them (.aifc), 64-bit float WAV and AIFF, and
// CAF load and play.
TEST_F (ProcessorTest, WavAiffAndCafVariantsLoadAndPlay)
{
    struct Case
    {
        const char* name;
        const char* encoding;
    };
    for (auto [name, encoding] : { Case { "take.AIFC", "-c:a pcm_f32be -f aiff" }, Case { "take64.aifc", "-c:a pcm_f64be -f aiff" },
                                   Case { "take64.wav", "-c:a pcm_f64le" }, Case { "take.caf", "-c:a pcm_s16le -f caf" },
                                   Case { "take-alac.caf", "-c:a alac -f caf" } })
    {
        p = std::make_unique<Quillotron3AudioProcessor>();
        prepare (44100.0, 512);
        const auto f = files.file (name);
        const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i 'sine=f=441:d=0.5:r=44100' "
                             + juce::String (encoding) + " '" + f.getFullPathName() + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
        takeErrors();
        loadPlaylist ({ f }, 0);
        EXPECT_EQ (p->transportManager->getDuration(), 0.5) << name;
        EXPECT_TRUE (takeErrors().empty()) << name;
        set (id::SOURCE_SELECT, 1.0f);
        set (id::TRANSPORT_PLAYING, 1.0f);
        // Streamed: the first blocks may come before the read-ahead (a slow machine takes its time).
        EXPECT_TRUE (pumpMessagesUntil ([this] { return processSilence (512).getMagnitude (0, 0, 512) > 0.05f; })) << name;
    }
}
