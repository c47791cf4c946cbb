/*
 * Checks how M3U8 playlists are written and read back, down to the exact bytes. The text tests
 * need no files; the others work in a temporary folder that is made anew for each test, where
 * songs are small dummy files, since the reader is only asked which files exist. Export tests
 * compare the raw bytes and then list the folder to find leftovers. Import tests write a list by
 * hand and compare the files returned, including order and repeats. Tests that change a
 * process-wide setting put it back before they check anything, so a failure doesn't spread.
 */
#include <gtest/gtest.h>

#include "editor/M3U8PlaylistFile.h"

#include <csignal>
#include <unistd.h>
#include <sys/resource.h>
#include "TempFolder.h"

#include <string_view>
#include <sys/stat.h>

using Quillotron::M3U8PlaylistFile;

namespace
{
class M3U8Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = ql3::test::makeTemporaryFolder ("ql3-m3u8-test");
        ASSERT_TRUE (dir.isDirectory());
    }

    void TearDown() override { dir.deleteRecursively(); }

    // Creates missing parent folders too. EXPECT is used because the fatal ASSERT macros can't be
    // used in a function that returns a value.
    juce::File makeFile (const juce::String& relativePath, const juce::String& content = "x")
    {
        auto f = dir.getChildFile (relativePath);
        f.getParentDirectory().createDirectory();
        EXPECT_TRUE (f.replaceWithText (content, false, false, "\n"));
        return f;
    }

    // Writes the bytes as given, without the line-end conversion of replaceWithText. It makes no
    // parent folder, so a test that writes into "lists" must have created a file there first.
    juce::File writeBytes (const juce::String& name, const void* data, size_t size)
    {
        auto f = dir.getChildFile (name);
        EXPECT_TRUE (f.replaceWithData (data, size));
        return f;
    }

    // Lists files and folders directly inside the test folder, so a leftover temporary file shows
    // up as an extra name. Sorted because the file system promises no order.
    juce::StringArray namesInDir() const
    {
        juce::StringArray names;
        for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    juce::File dir;
};

juce::String readBytes (const juce::File& f)
{
    // Loads raw data and decodes it without any clean-up, so a stray carriage return or byte order
    // mark would make the comparison fail.
    juce::MemoryBlock mb;
    f.loadFileAsData (mb);
    return juce::String::fromUTF8 (static_cast<const char*> (mb.getData()), (int) mb.getSize());
}
} // namespace

TEST (M3U8Text, TitleDropsOnlyTheLastExtensionAfterTheFirstCharacter)
{
    EXPECT_EQ (M3U8PlaylistFile::titleForName ("Take.01.wav"), "Take.01");
    // The leading dot doesn't start an extension; cutting there would leave an empty title.
    EXPECT_EQ (M3U8PlaylistFile::titleForName (".hidden"), ".hidden");
    EXPECT_EQ (M3U8PlaylistFile::titleForName ("noext"), "noext");
    EXPECT_EQ (M3U8PlaylistFile::titleForName ("a."), "a");
    EXPECT_EQ (M3U8PlaylistFile::titleForName ("Mix, final.flac"), "Mix, final");
}

TEST (M3U8Text, TwoItemsGiveFiveLinesEachEndedByOneLineFeed)
{
    const auto text = M3U8PlaylistFile::makeText ({
        { "Take.01.wav", 187.9, juce::File ("/Users/a/Take.01.wav") },
        { ".hidden", 0.0, juce::File ("/Users/a/.hidden") },
    });
    EXPECT_EQ (text, "#EXTM3U\n#EXTINF:187,Take.01\n/Users/a/Take.01.wav\n#EXTINF:0,.hidden\n/Users/a/.hidden\n");
}

TEST (M3U8Text, DurationsAreCutTowardZeroAndNonFiniteOnesWrittenAsZero)
{
    const auto line = [] (double seconds)
    {
        // Index 1 is the #EXTINF line, as index 0 is the header.
        return juce::StringArray::fromLines (M3U8PlaylistFile::makeText ({ { "a.wav", seconds, juce::File ("/a.wav") } }))[1];
    };
    EXPECT_EQ (line (59.999), "#EXTINF:59,a");
    EXPECT_EQ (line (-1.5), "#EXTINF:-1,a");
    // Converting NaN to an integer is undefined in C++, so the writer needs a case of its own for
    // it.
    EXPECT_EQ (line (std::numeric_limits<double>::quiet_NaN()), "#EXTINF:0,a");
    // Values beyond the range of a 32-bit integer stop at its largest value instead of wrapping
    // round.
    EXPECT_EQ (line (1.0e12), "#EXTINF:2147483647,a");
}

TEST_F (M3U8Test, ExportWritesExactBytesWithoutCarriageReturnsOrByteOrderMark)
{
    const auto target = dir.getChildFile ("list.m3u8");
    // A carriage return inside a name would split the line for a reader, so it is dropped from
    // both title and path. The songs named here need not exist; write() doesn't ask for them.
    ASSERT_TRUE (M3U8PlaylistFile::write (target, {
        { "Take.01.wav", 187.9, juce::File ("/Users/a/Take.01.wav") },
        { "odd\rname.wav", 1.0, juce::File ("/Users/a/odd\rname.wav") },
    }));
    EXPECT_EQ (readBytes (target), "#EXTM3U\n#EXTINF:187,Take.01\n/Users/a/Take.01.wav\n#EXTINF:1,oddname\n/Users/a/oddname.wav\n");
    EXPECT_EQ (namesInDir(), juce::StringArray ("list.m3u8"));
}

TEST_F (M3U8Test, EmptyPlaylistIsTheHeaderLineOnly)
{
    const auto target = dir.getChildFile ("empty.m3u8");
    ASSERT_TRUE (M3U8PlaylistFile::write (target, {}));
    // Seven characters and one line feed.
    EXPECT_EQ (target.getSize(), 8);
    EXPECT_EQ (readBytes (target), "#EXTM3U\n");
}

TEST_F (M3U8Test, ExportReplacesAnExistingFileWholeAndLeavesNoTemporaryFile)
{
    // The old content is 12,000 bytes, far longer than the new. Writing over it in place without
    // cutting the file would leave a visible tail.
    const auto target = makeFile ("list.m3u8", juce::String::repeatedString ("old content\n", 1000));
    ASSERT_TRUE (M3U8PlaylistFile::write (target, { { "a.wav", 2.0, juce::File ("/x/a.wav") } }));
    EXPECT_EQ (readBytes (target), "#EXTM3U\n#EXTINF:2,a\n/x/a.wav\n");
    EXPECT_EQ (namesInDir(), juce::StringArray ("list.m3u8"));
}

TEST_F (M3U8Test, ExportThatCannotWriteAnswersFalseAndLeavesNothingBehind)
{
    // The folder is a plain file: the temporary file cannot be made.
    const auto notAFolder = makeFile ("plain");
    EXPECT_FALSE (M3U8PlaylistFile::write (notAFolder.getChildFile ("list.m3u8"), {}));

    // The folder does not exist.
    EXPECT_FALSE (M3U8PlaylistFile::write (dir.getChildFile ("missing/list.m3u8"), {}));

    // The target is a folder with content: every replacement attempt fails, the temporary file
    // is removed.
    const auto folderTarget = dir.getChildFile ("taken.m3u8");
    // This makes the folder as well as the file in it. A folder that isn't empty can't be replaced
    // by renaming a file onto it.
    makeFile ("taken.m3u8/inside");
    EXPECT_FALSE (M3U8PlaylistFile::write (folderTarget, {}));
    EXPECT_TRUE (folderTarget.isDirectory());

    EXPECT_EQ (namesInDir(), juce::StringArray ({ "plain", "taken.m3u8" }));
}

TEST_F (M3U8Test, ExportThatFailsPartWayKeepsTheOldTarget)
{
    // A file size limit stands in for a full disk: the write stops part-way with an error.
    const auto target = makeFile ("list.m3u8", "#EXTM3U\nold\n");
    // Each entry gives at least 17 bytes for its #EXTINF line alone, so the list exceeds 34,000
    // bytes and is sure to pass the 4096-byte limit set below.
    std::vector<M3U8PlaylistFile::Entry> entries;
    for (int i = 0; i < 2000; ++i)
        entries.push_back ({ "song" + juce::String (i) + ".wav", 10.0, dir.getChildFile ("song" + juce::String (i) + ".wav") });

    rlimit previous {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previous), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write call fails with an error instead, and that is the case wanted here.
    auto* previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard limit
    // again.
    small.rlim_cur = 4096;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    const bool result = M3U8PlaylistFile::write (target, entries);

    // The limit holds for the whole process, so it is lifted before the checks, which may
    // themselves write to files.
    setrlimit (RLIMIT_FSIZE, &previous);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_FALSE (result);
    EXPECT_EQ (readBytes (target), "#EXTM3U\nold\n");
    EXPECT_EQ (namesInDir(), juce::StringArray ("list.m3u8"));
}

TEST_F (M3U8Test, ImportOfWhatIsNotAnExistingFileGivesNothing)
{
    // A default File has an empty path.
    EXPECT_FALSE (M3U8PlaylistFile::readExistingFiles (juce::File()));
    EXPECT_FALSE (M3U8PlaylistFile::readExistingFiles (dir.getChildFile ("missing.m3u8")));
    EXPECT_FALSE (M3U8PlaylistFile::readExistingFiles (dir));

    // A FIFO (or a device) is never opened: reading it would block the user-interface thread.
    const auto fifo = dir.getChildFile ("pipe.m3u8");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FALSE (M3U8PlaylistFile::readExistingFiles (fifo));
    EXPECT_FALSE (M3U8PlaylistFile::readExistingFiles (juce::File ("/dev/zero")));
}

// Lists written on Windows: backslashes in relative paths are separators when the file they name
// exists; a line with a NUL byte is dropped alone, in UTF-8 and in UTF-16.
TEST_F (M3U8Test, WindowsSeparatorsAndNulBytesInForeignLists)
{
    // "odd\name.wav" is one file whose name contains a backslash. It must be found under its
    // literal name, so backslashes are taken as separators only where the literal name finds
    // nothing.
    const auto a = makeFile ("Music/a.wav"), b = makeFile ("lists/b.wav"), literal = makeFile ("lists/odd\\name.wav");
    juce::MemoryOutputStream utf8;
    utf8 << "#EXTM3U\r\n..\\Music\\a.wav\r\nodd\\name.wav\r\n";
    // Puts a NUL in the middle of a line. That line gives nothing, while b.wav after it must still
    // be read.
    utf8.writeByte ('x');
    utf8.writeByte (0);
    utf8 << "gone.wav\r\nb.wav\r\n";
    const auto list = writeBytes ("lists/windows.m3u8", utf8.getData(), utf8.getDataSize());
    auto files = M3U8PlaylistFile::readExistingFiles (list);
    ASSERT_TRUE (files);
    EXPECT_EQ (*files, juce::Array<juce::File> ({ a, literal, b }));

    juce::MemoryOutputStream utf16;
    // The bytes ff fe mark little-endian UTF-16, which matches writeShort below.
    utf16.writeByte ((char) 0xff);
    utf16.writeByte ((char) 0xfe);
    // The length is explicit because the text contains a NUL: 15 characters for the first line, 4
    // for the second and 6 for the third. Without it the view would end at the NUL, after 16.
    for (const char c : std::string_view ("..\\Music\\a.wav\nx\0y\nb.wav\n", 25))
        utf16.writeShort ((short) (unsigned char) c);
    const auto list16 = writeBytes ("lists/windows16.m3u8", utf16.getData(), utf16.getDataSize());
    files = M3U8PlaylistFile::readExistingFiles (list16);
    ASSERT_TRUE (files);
    EXPECT_EQ (*files, juce::Array<juce::File> ({ a, b }));
}

TEST_F (M3U8Test, ForeignFileWithCrlfBomBlankIndentedAndCommentLines)
{
    const auto a = makeFile ("a.wav"), b = makeFile ("music/b b.flac");
    // The spaces and the tab around the first path are trimmed, while the space inside "b b.flac"
    // stays. The folder and the missing file are skipped. A lone carriage return ends the line
    // before the last path, which has no line end at all; the repeated song is kept, giving a, b,
    // a.
    const juce::String text = "\xef\xbb\xbf#EXTM3U\r\n\r\n#EXTINF:12,Title\r\n   " + a.getFullPathName()
                              + "\t\r\n#comment " + a.getFullPathName() + "\r\n\r\n" + dir.getFullPathName()
                              + "\r\n" + dir.getChildFile ("gone.wav").getFullPathName() + "\r\n"
                              + b.getFullPathName() + "\r" + a.getFullPathName();
    const auto list = writeBytes ("foreign.m3u", text.toRawUTF8(), text.getNumBytesAsUTF8());

    const auto files = M3U8PlaylistFile::readExistingFiles (list);
    ASSERT_TRUE (files);
    EXPECT_EQ (*files, juce::Array<juce::File> ({ a, b, a }));
}

TEST_F (M3U8Test, Utf16FilesOfBothByteOrdersAreRead)
{
    const auto a = makeFile (juce::String::fromUTF8 ("Mus\xc3\xafk/\xf0\x9f\x8e\xb5 song.wav"));
    const auto text = "#EXTM3U\r\n" + a.getFullPathName() + "\r\n";

    for (const bool bigEndian : { false, true })
    {
        juce::MemoryOutputStream bytes;
        bytes.writeByte (bigEndian ? (char) 0xfe : (char) 0xff);
        bytes.writeByte (bigEndian ? (char) 0xff : (char) 0xfe);
        const auto utf16 = text.toUTF16();
        // Copies UTF-16 code units, not characters: the note sign in the file name is outside the
        // 16-bit range and becomes the pair d83c dfb5, which the reader has to join again.
        for (auto p = utf16.getAddress(); *p != 0; ++p)
        {
            const auto unit = (juce::uint16) *p;
            bigEndian ? bytes.writeShortBigEndian ((short) unit) : bytes.writeShort ((short) unit);
        }

        const auto list = writeBytes (bigEndian ? "be.m3u8" : "le.m3u8", bytes.getData(), bytes.getDataSize());
        const auto files = M3U8PlaylistFile::readExistingFiles (list);
        ASSERT_TRUE (files);
        EXPECT_EQ (*files, juce::Array<juce::File> ({ a })) << (bigEndian ? "big endian" : "little endian");
    }
}

TEST_F (M3U8Test, RelativeLinesAndFileUrlsResolveBesideThePlaylist)
{
    // Ten lines give six files. The first three are plain relative paths, and the next three are
    // URLs with escapes, with localhost and with no host part. The other host, the %00, the http
    // address and the missing file give nothing. In a plain path "#" is an ordinary character;
    // only the URL needs it as %23.
    const auto a = makeFile ("lists/a.wav"), b = makeFile ("shared/b c#1.wav"), d = makeFile ("lists/sub/d.ogg");
    const auto list = makeFile ("lists/mix.m3u8",
                                "#EXTM3U\n"
                                "a.wav\n"
                                "./sub/d.ogg\n"
                                "../shared/b c#1.wav\n"
                                "file://" + b.getFullPathName().replace (" ", "%20").replace ("#", "%23") + "\n"
                                "file://localhost" + a.getFullPathName() + "\n"
                                "FILE:" + d.getFullPathName() + "\n"
                                "file://otherhost" + a.getFullPathName() + "\n"
                                "file://" + a.getFullPathName() + "%00\n"
                                "http://example.invalid/a.wav\n"
                                "missing.wav\n");

    // The working directory is not consulted, whatever it is.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // From the root folder "a.wav" would not be found, so the result shows that relative lines
    // start at the playlist's own folder.
    juce::File ("/").setAsCurrentWorkingDirectory();
    const auto files = M3U8PlaylistFile::readExistingFiles (list);
    previous.setAsCurrentWorkingDirectory();

    ASSERT_TRUE (files);
    EXPECT_EQ (*files, juce::Array<juce::File> ({ a, d, b, b, a, d }));
}

TEST_F (M3U8Test, TildeLinesNameFilesInTheHomeFolder)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    // This file lies in the real home folder, outside the test folder. The process id and the
    // search for a free name keep it from touching a file that is already there.
    const auto inHome = home.getNonexistentChildFile ("ql3-m3u8-home-" + juce::String ((int) getpid()), ".wav", false);
    ASSERT_TRUE (inHome.replaceWithText ("x"));

    const auto list = makeFile ("home.m3u8", "~/" + inHome.getFileName() + "\n");
    const auto files = M3U8PlaylistFile::readExistingFiles (list);
    // Deleted before the assertions so that a failure can't leave it behind. The comparison still
    // works, as File objects compare by path.
    inHome.deleteFile();

    ASSERT_TRUE (files);
    EXPECT_EQ (*files, juce::Array<juce::File> ({ inHome }));
}

TEST_F (M3U8Test, ExportedPlaylistsRoundTripUnchanged)
{
    // The names cover what could upset the format: a second dot, accented letters, a comma and a
    // space as in an #EXTINF line, and colons as in a URL scheme.
    const auto a = makeFile ("x/Take.01.wav"), b = makeFile (juce::String::fromUTF8 ("y/\xc3\xa9t\xc3\xa9, 2.flac")), c = makeFile ("y/:colon:.aif");
    const auto target = dir.getChildFile ("out/list.m3u8");
    target.getParentDirectory().createDirectory();
    ASSERT_TRUE (M3U8PlaylistFile::write (target, { { a.getFileName(), 3.0, a }, { b.getFileName(), 4.5, b }, { c.getFileName(), 0.0, c }, { a.getFileName(), 3.0, a } }));

    const auto files = M3U8PlaylistFile::readExistingFiles (target);
    ASSERT_TRUE (files);
    // The first song was written twice and must come back twice, in its place.
    EXPECT_EQ (*files, juce::Array<juce::File> ({ a, b, c, a }));
}
