#include "M3U8PlaylistFile.h"

#include "core/PlaylistManager.h"
#include "AsciiText.h"

#include <cmath>
#include <limits>

namespace Quillotron
{
namespace
{
int wholeSeconds (double seconds)
{
    // NaN and the infinities have no int value, so they are written as 0.
    if (! std::isfinite (seconds))
        return 0;

    // The limit is applied as a double, before the cast, because casting a double outside the int
    // range is undefined. Both int limits are exact in a double.
    constexpr auto lowest = (double) std::numeric_limits<int>::min();
    constexpr auto highest = (double) std::numeric_limits<int>::max();
    return (int) juce::jlimit (lowest, highest, seconds);   // cut toward zero
}

// Gives -1 for anything but a hex digit, the terminating NUL included; `percentDecode` relies on
// that at the end of its text.
int hexValue (char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences to bytes, the bytes read as UTF-8; nothing when a NUL byte comes out.
std::optional<juce::String> percentDecode (const juce::String& text)
{
    const char* s = text.toRawUTF8();
    juce::MemoryOutputStream bytes;

    for (; *s != 0; ++s)
    {
        // The tests run left to right, so a "%" at the very end stops at the NUL and s[2] is not
        // read. A malformed sequence such as "%zz" is copied as it stands.
        if (*s == '%' && hexValue (s[1]) >= 0 && hexValue (s[2]) >= 0)
        {
            // "%2F" gives 2 * 16 + 15 = 47, the "/" character.
            const auto byte = (char) (hexValue (s[1]) * 16 + hexValue (s[2]));
            if (byte == 0)
                return std::nullopt;
            bytes.writeByte (byte);
            // Skips the two digits; the loop's own step then passes the "%".
            s += 2;
        }
        else
        {
            bytes.writeByte (*s);
        }
    }
    return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getDataSize());
}

// The local path of a "file:" URL ("file:///a", "file://localhost/a", "file:/a").
std::optional<juce::File> fileFromUrl (const juce::String& url)
{
    auto rest = url.substring (5);   // after "file:"

    if (rest.startsWith ("//"))
    {
        rest = rest.substring (2);
        const auto slash = rest.indexOfChar ('/');
        if (slash < 0)
            return std::nullopt;

        const auto host = rest.substring (0, slash);
        if (host.isNotEmpty() && ! ascii::equalsIgnoreCase (host, "localhost"))
            return std::nullopt;

        rest = rest.substring (slash);
    }

    if (! rest.startsWithChar ('/'))
        return std::nullopt;

    // Query and fragment are not part of the path.
    const auto end = rest.indexOfAnyOf ("?#");
    if (end >= 0)
        rest = rest.substring (0, end);

    auto path = percentDecode (rest);
    if (! path || ! path->startsWithChar ('/'))
        return std::nullopt;

    return juce::File (*path);
}
} // namespace

juce::String M3U8PlaylistFile::titleForName (const juce::String& name)
{
    const auto dot = name.lastIndexOfChar ('.');
    // A name without any dot gives -1 and is kept whole, like one whose only dot comes first.
    return dot > 0 ? name.substring (0, dot) : name;
}

juce::String M3U8PlaylistFile::makeText (const std::vector<Entry>& entries)
{
    juce::String text ("#EXTM3U\n");

    for (const auto& entry : entries)
    {
        text << "#EXTINF:" << wholeSeconds (entry.durationSeconds) << "," << titleForName (entry.name) << "\n"
             << entry.file.getFullPathName() << "\n";
    }
    return text;
}

bool M3U8PlaylistFile::writeText (const juce::File& target, const juce::String& text)
{
    if (target.getFullPathName().isEmpty())
        return false;

    juce::TemporaryFile temporary (target);
    bool written = false;

    {
        // The inner scope closes this stream before the temporary file is moved over the target.
        juce::FileOutputStream out (temporary.getFile(), 16384);

        if (out.openedOk())
        {
            written = out.writeText (text, false, false, "\n");
            out.flush();
            // The stream buffers its output, so a failed write may show only in the status after
            // the flush.
            written = written && out.getStatus().wasOk();
        }
    }

    // A partly written temporary file never replaces the target; the temporary file goes with
    // `temporary` either way.
    return written && temporary.overwriteTargetFileWithTemporary();
}

juce::String M3U8PlaylistFile::decodeText (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const juce::uint8*> (bytes.getData());
    const auto size = bytes.getSize();

    const bool littleEndian = size >= 2 && data[0] == 0xff && data[1] == 0xfe;
    const bool bigEndian = size >= 2 && data[0] == 0xfe && data[1] == 0xff;

    if (littleEndian || bigEndian)
    {
        // Code units, surrogate pairs included, read through JUCE's UTF-16 decoder.
        const auto units = (size - 2) / 2;
        juce::HeapBlock<juce::CharPointer_UTF16::CharType> text (units + 1);

        // Lines holding a NUL unit are dropped alone.
        size_t written = 0, lineStart = 0;
        bool lineHasNul = false;
        for (size_t i = 0; i < units; ++i)
        {
            const auto a = data[2 + 2 * i], b = data[3 + 2 * i];
            const auto unit = (juce::CharPointer_UTF16::CharType) (littleEndian ? (a | (b << 8)) : ((a << 8) | b));
            if (unit == 0)
                lineHasNul = true;
            else
                text[written++] = unit;
            if (unit == '\n' || i + 1 == units)
            {
                if (lineHasNul)
                {
                    written = lineStart;
                    if (unit == '\n')
                        text[written++] = unit;
                }
                lineStart = written;
                lineHasNul = false;
            }
        }
        text[written] = 0;
        return juce::String (juce::CharPointer_UTF16 (text.get()));
    }

    // A line holding a NUL byte is dropped alone (JUCE's strings end at the first NUL).
    juce::MemoryOutputStream kept;
    for (size_t start = 0; start < size;)
    {
        size_t end = start;
        bool hasNul = false;
        for (; end < size && data[end] != '\n'; ++end)
            hasNul = hasNul || data[end] == 0;
        if (! hasNul)
            kept.write (data + start, end - start);
        if (end < size)
            kept.writeByte ('\n');
        start = end + 1;
    }
    return juce::String::createStringFromData (kept.getData(), (int) kept.getDataSize());
}

std::optional<juce::File> M3U8PlaylistFile::resolveLine (const juce::String& line, const juce::File& playlistFolder)
{
    if (ascii::startsWithIgnoreCase (line, "file:"))
        return fileFromUrl (line);

    const auto resolve = [&playlistFolder] (const juce::String& path) {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : playlistFolder.getChildFile (path);
    };
    const auto file = resolve (line);
    // Players on Windows write relative paths with backslashes ("..\Music\a.wav"): separators,
    // when the file they name that way exists (on Linux a backslash may be part of a name).
    if (line.containsChar ('\\') && ! file.exists())
        if (const auto withSlashes = resolve (line.replaceCharacter ('\\', '/')); withSlashes.existsAsFile())
            return withSlashes;
    return file;
}

std::optional<juce::Array<juce::File>> M3U8PlaylistFile::readExistingFiles (const juce::File& source)
{
    // Only a regular file: a FIFO or a device would block the host's user-interface thread.
    if (source.getFullPathName().isEmpty() || ! PlaylistManager::isRegularFile (source))
        return std::nullopt;

    juce::MemoryBlock bytes;
    source.loadFileAsData (bytes);   // a file that cannot be read gives no lines

    const auto folder = source.getParentDirectory();
    juce::Array<juce::File> files;

    for (auto line : juce::StringArray::fromLines (decodeText (bytes)))
    {
        line = ascii::trim (line);
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        if (auto file = resolveLine (line, folder); file && file->existsAsFile())
            files.add (*file);
    }
    return files;
}
} // namespace Quillotron
