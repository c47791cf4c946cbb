// The generated resource table and the archive built from the page.
#include <WebviewFiles.h>

#include <juce_core/juce_core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
// A polynomial hash with factor 31, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105. The cast
// through int8_t sign-extends bytes above 127 alike on platforms with signed and unsigned char.
uint32_t nameHash (const char* name)
{
    uint32_t h = 0;
    for (; *name != 0; ++name)
        h = h * 31u + (uint32_t) (int32_t) (int8_t) *name;
    return h;
}

const auto* archiveBytes() { return reinterpret_cast<const uint8_t*> (webview_files::webview_files_zip); }
size_t archiveSize() { return (size_t) webview_files::webview_files_zipSize; }

// ZIP numbers are little-endian. They are put together byte by byte, so the address needs no
// alignment and the host's byte order does not matter; the caller checks that the bytes are in
// range.
uint16_t u16 (const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
uint32_t u32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

// One record of the central directory, read straight from the bytes.
struct CentralEntry
{
    std::string name;
    // In the flags, bit 0 marks encryption and bit 3 a data descriptor after the contents. Method
    // 0 is stored, 8 is deflated.
    uint16_t flags = 0, method = 0;
    uint32_t compressedSize = 0, size = 0;
    std::vector<uint16_t> extraIds;
};

// valid stays false unless the end record was found and each announced entry was read; entries may
// hold the ones read before a failure.
struct CentralDirectory
{
    std::vector<CentralEntry> entries;
    uint16_t commentLength = 0;
    bool valid = false;
};

// Finds the end record from the back of the archive, takes the directory's offset and entry count
// from it, then walks the records one after the other.
CentralDirectory readCentralDirectory (const uint8_t* data, size_t size)
{
    CentralDirectory dir;
    // The end record is at least 22 bytes long; with less data, size - 22 would wrap round to a
    // huge offset.
    if (size < 22)
        return dir;

    size_t eocd = size - 22;
    // Without an archive comment the first try matches; a comment of n bytes puts the record n
    // bytes earlier. The loop stops at offset 0 without testing it, which the check after it does.
    while (eocd > 0 && u32 (data + eocd) != 0x06054b50)
        --eocd;
    if (u32 (data + eocd) != 0x06054b50)
        return dir;

    dir.commentLength = u16 (data + eocd + 20);
    const auto count = u16 (data + eocd + 10);
    size_t pos = u32 (data + eocd + 16);

    for (int i = 0; i < count; ++i)
    {
        // The fixed part of a record takes 46 bytes and has to fit before its fields are read.
        if (pos + 46 > size || u32 (data + pos) != 0x02014b50)
            return dir;

        CentralEntry e;
        e.flags = u16 (data + pos + 8);
        e.method = u16 (data + pos + 10);
        e.compressedSize = u32 (data + pos + 20);
        e.size = u32 (data + pos + 24);
        const auto nameLength = u16 (data + pos + 28);
        const auto extraLength = u16 (data + pos + 30);
        const auto commentLength = u16 (data + pos + 32);
        e.name.assign (reinterpret_cast<const char*> (data + pos + 46), nameLength);

        // An extra field is a list of blocks: two bytes of identifier, two of length, then the
        // data. A block with 5 bytes of data moves x on by 9. Only the identifiers are kept.
        for (size_t x = pos + 46 + nameLength; x + 4 <= pos + 46 + nameLength + extraLength;)
        {
            e.extraIds.push_back (u16 (data + x));
            x += 4 + u16 (data + x + 2);
        }

        dir.entries.push_back (std::move (e));
        // The three variable parts follow the fixed one: "public/index.html" with no extra field
        // or comment takes 46 + 17 = 63 bytes.
        pos += 46 + (size_t) nameLength + extraLength + commentLength;
    }

    dir.valid = true;
    return dir;
}

// An entry without a stream gives an empty string, so a missing file shows up as a failed text
// comparison and not as a null access.
juce::String entryText (juce::ZipFile& zip, const juce::String& name)
{
    const auto index = zip.getIndexOfFileName (name);
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    return in != nullptr ? in->readEntireStreamAsString() : juce::String();
}
} // namespace

TEST (WebviewTable, NameHashAndLookups)
{
    EXPECT_EQ (nameHash ("webview_files_zip"), 0x6cbc0093u);

    // Starts at -1, a value no lookup should leave, so the checks see that the function itself
    // wrote the size.
    int size = -1;
    EXPECT_EQ (webview_files::getNamedResource ("webview_files_zip", size), webview_files::webview_files_zip);
    EXPECT_EQ (size, webview_files::webview_files_zipSize);
    EXPECT_GT (size, 0);

    // Near misses: a dot for the underscore, a missing last letter, other case. Each must give
    // null and set the size to 0, not just leave it.
    for (const char* other : { "webview_files.zip", "", "webview_files_zi", "WEBVIEW_FILES_ZIP" })
    {
        size = -1;
        EXPECT_EQ (webview_files::getNamedResource (other, size), nullptr) << other;
        EXPECT_EQ (size, 0) << other;
    }

    size = -1;
    EXPECT_EQ (webview_files::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);

    // Fatal, because the next lines read element 0 of both lists.
    ASSERT_EQ (webview_files::namedResourceListSize, 1);
    EXPECT_STREQ (webview_files::namedResourceList[0], "webview_files_zip");
    EXPECT_STREQ (webview_files::originalFilenames[0], "webview_files.zip");
    EXPECT_STREQ (webview_files::getNamedResourceOriginalFilename ("webview_files_zip"), "webview_files.zip");
    // The lookup goes from resource name to file name; the file name itself is not accepted as a
    // key.
    EXPECT_EQ (webview_files::getNamedResourceOriginalFilename ("webview_files.zip"), nullptr);
    EXPECT_EQ (webview_files::getNamedResourceOriginalFilename ("webview_files_zipx"), nullptr);
}

TEST (WebviewArchive, EntriesAreDeflatedFilesAndStoredFoldersUnderPublic)
{
    const auto dir = readCentralDirectory (archiveBytes(), archiveSize());
    ASSERT_TRUE (dir.valid);
    EXPECT_EQ (dir.commentLength, 0);
    ASSERT_FALSE (dir.entries.empty());

    // The pointers refer into dir.entries, which must not change while the map is in use. Entries
    // of the same name would share one slot, so the counts below prove presence, not uniqueness.
    std::map<std::string, const CentralEntry*> byName;
    for (const auto& e : dir.entries)
    {
        byName[e.name] = &e;
        // Searching backwards from position 0 can match at the start only, which makes this a
        // prefix test.
        EXPECT_EQ (e.name.rfind ("public/", 0), 0u) << e.name;
        EXPECT_EQ (e.name.find ('\\'), std::string::npos) << e.name;
        EXPECT_EQ (e.flags & 1, 0) << e.name << ": encrypted";
        EXPECT_THAT (e.extraIds, ::testing::Not (::testing::Contains (0x0001))) << e.name << ": ZIP64";

        // A folder has no type of its own in the directory; its name ends in a slash. Such entries
        // must be empty and stored.
        if (e.name.back() == '/')
        {
            EXPECT_EQ (e.method, 0) << e.name;
            EXPECT_EQ (e.size, 0u) << e.name;
        }
        else
        {
            EXPECT_EQ (e.method, 8) << e.name;
            EXPECT_NE (e.flags & 8, 0) << e.name << ": sizes belong in a data descriptor";
        }
    }

    for (const char* folder : { "public/", "public/assets/", "public/js/", "public/js/juce/" })
        EXPECT_EQ (byName.count (folder), 1u) << folder;

    for (const char* file : { "public/index.html", "public/favicon.ico", "public/test.html",
                              "public/js/juce/index.js", "public/js/juce/check_native_interop.js",
                              "public/js/juce/package.json" })
        EXPECT_EQ (byName.count (file), 1u) << file;
}

TEST (WebviewArchive, PageNamesOnlyFilesTheArchiveHolds)
{
    // The stream reads the compiled-in bytes in place, without a copy, and the ZipFile reads
    // through the stream, so the stream is declared first and outlives it.
    juce::MemoryInputStream stream (archiveBytes(), archiveSize(), false);
    juce::ZipFile zip (stream);

    const auto html = entryText (zip, "public/index.html");
    EXPECT_TRUE (html.contains ("<div id=\"root\"></div>"));
    EXPECT_TRUE (html.contains ("<div id=\"splash\" aria-hidden=\"true\"></div>"));
    EXPECT_TRUE (html.contains ("<html lang=\"ja\">"));

    // Every absolute /assets/ address in the page and its style sheet is an entry.
    juce::StringArray addresses;
    // Cuts the text after each /assets/ and keeps what comes before a quote, bracket, question
    // mark, hash or space: url(/assets/a.woff2) gives assets/a.woff2. Each round drops one
    // occurrence, so the loop ends; repeated addresses are kept once.
    const auto collect = [&addresses] (const juce::String& text)
    {
        for (auto rest = text; rest.contains ("/assets/");)
        {
            rest = rest.fromFirstOccurrenceOf ("/assets/", false, false);
            addresses.addIfNotAlreadyThere ("assets/" + rest.initialSectionNotContaining ("\"')?# "));
        }
    };
    collect (html);

    int sheets = 0;
    // Walks a copy, because collect adds to addresses while the loop runs. A sheet named only
    // inside another sheet is therefore checked as an entry below but not searched itself.
    for (const auto& a : juce::StringArray (addresses))
        if (a.endsWith (".css"))
            ++sheets, collect (entryText (zip, "public/" + a));
    EXPECT_EQ (sheets, 1);

    int fonts = 0;
    // The list now also holds what the style sheet names. The leading slash was dropped, so
    // "public/" in front gives the name of the entry; a missing one has a negative index.
    for (const auto& a : addresses)
    {
        EXPECT_GE (zip.getIndexOfFileName ("public/" + a), 0) << a;
        fonts += a.endsWith (".woff2") ? 1 : 0;
    }
    EXPECT_GE (fonts, 8); // Jost 400/600/700 and Red Hat Mono 400, each in more than one subset

    EXPECT_TRUE (entryText (zip, "public/js/juce/package.json").contains ("\"version\": \"7.0.11\""));
}
