#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace Quillotron
{
// Playlist files in the extended M3U format, UTF-8 (M3U8). Message thread.
//
// Written: "#EXTM3U", then per item "#EXTINF:<whole seconds>,<name without its last extension>"
// and the item's absolute path, every line ended by one line feed, no byte-order mark.
// Read: every line that is not blank and does not start with "#" names a file: an absolute path,
// a "~" path, a "file:" URL (percent-decoded) or a path relative to the playlist file's folder.
struct M3U8PlaylistFile
{
    struct Entry
    {
        juce::String name;        // file name with its extension
        double durationSeconds = 0.0;
        juce::File file;
    };

    // The title written for a file name: the name without its last extension, unless the only
    // "." is the first character (".hidden" stays ".hidden").
    static juce::String titleForName (const juce::String& name);

    static juce::String makeText (const std::vector<Entry>& entries);

    // Writes `text` to `target` through a temporary file beside it, which replaces `target` only
    // when it was written and flushed completely (up to five attempts, 100 ms apart). The
    // temporary file never stays behind. True only when `target` now holds the text.
    static bool writeText (const juce::File& target, const juce::String& text);

    static bool write (const juce::File& target, const std::vector<Entry>& entries)
    {
        return writeText (target, makeText (entries));
    }

    // The existing files (not folders) that `source` lists, in order, duplicates kept; nothing
    // when `source` is not an existing file.
    static std::optional<juce::Array<juce::File>> readExistingFiles (const juce::File& source);

    // The file that one path line of a playlist in `playlistFolder` names; no file for a line
    // that cannot name a local file (a file URL of another host, a NUL byte).
    static std::optional<juce::File> resolveLine (const juce::String& line, const juce::File& playlistFolder);

    // The text of a playlist file: UTF-16 with its byte-order mark, otherwise UTF-8 with or
    // without one.
    static juce::String decodeText (const juce::MemoryBlock& bytes);
};
} // namespace Quillotron
