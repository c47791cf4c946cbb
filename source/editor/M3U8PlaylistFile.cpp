#include "M3U8PlaylistFile.h"
#include "AsciiText.h"

#include <cmath>
#include <limits>

namespace Quillotron
{
namespace
{
int wholeSeconds (double seconds)
{
    if (! std::isfinite (seconds))
        return 0;

    constexpr auto lowest = (double) std::numeric_limits<int>::min();
    constexpr auto highest = (double) std::numeric_limits<int>::max();
    return (int) juce::jlimit (lowest, highest, seconds);   // cut toward zero
}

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
        if (*s == '%' && hexValue (s[1]) >= 0 && hexValue (s[2]) >= 0)
        {
            const auto byte = (char) (hexValue (s[1]) * 16 + hexValue (s[2]));
            if (byte == 0)
                return std::nullopt;
            bytes.writeByte (byte);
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
        juce::FileOutputStream out (temporary.getFile(), 16384);

        if (out.openedOk())
        {
            written = out.writeText (text, false, false, "\n");
            out.flush();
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

        for (size_t i = 0; i < units; ++i)
        {
            const auto a = data[2 + 2 * i], b = data[3 + 2 * i];
            text[i] = (juce::CharPointer_UTF16::CharType) (littleEndian ? (a | (b << 8)) : ((a << 8) | b));
        }
        text[units] = 0;
        return juce::String (juce::CharPointer_UTF16 (text.get()));
    }

    return juce::String::createStringFromData (data, (int) size);
}

std::optional<juce::File> M3U8PlaylistFile::resolveLine (const juce::String& line, const juce::File& playlistFolder)
{
    if (ascii::startsWithIgnoreCase (line, "file:"))
        return fileFromUrl (line);

    if (juce::File::isAbsolutePath (line))
        return juce::File (line);

    return playlistFolder.getChildFile (line);
}

std::optional<juce::Array<juce::File>> M3U8PlaylistFile::readExistingFiles (const juce::File& source)
{
    if (source.getFullPathName().isEmpty() || ! source.existsAsFile())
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
