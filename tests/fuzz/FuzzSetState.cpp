// libFuzzer target: setStateInformation with arbitrary bytes.
// A chunk that is refused must leave getStateInformation's bytes as they were; an accepted one
// must leave a consistent processor behind (a playlist of regular files, a current index inside
// it, a chunk that restores to itself, finite parameters).
#include "PluginProcessor.h"
#include "core/PlaylistManager.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
struct World
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<Quillotron3AudioProcessor> processor = std::make_unique<Quillotron3AudioProcessor>();
};

World& world()
{
    static World* w = new World(); // lives until the process ends
    return *w;
}

juce::MemoryBlock stateOf (Quillotron3AudioProcessor& p)
{
    juce::MemoryBlock m;
    p.getStateInformation (m);
    return m;
}

void pump()
{
    for (int i = 0; i < 64 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Whether the chunk passes the first checks of a restore: wrapper, XML, root tag.
bool looksAccepted (const uint8_t* data, size_t size)
{
    if (size < 9 || size > (size_t) std::numeric_limits<int>::max())
        return false;
    if (juce::ByteOrder::littleEndianInt (data) != 0x21324356)
        return false;
    const auto n = (int) juce::ByteOrder::littleEndianInt (data + 4);
    if (n <= 0)
        return false;
    // Text that is not valid UTF-8 is refused (JUCE's parser would read past its end).
    if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data) + 8,
                                                  juce::jmin ((int) size - 8, n)))
        return false;
    // Nor is a "<?" after the first tag (JUCE's parser may never return from it).
    const std::string_view text (reinterpret_cast<const char*> (data) + 8, (size_t) juce::jmin ((int) size - 8, n));
    auto root = text.find ('<');
    while (root != std::string_view::npos && root + 1 < text.size() && (text[root + 1] == '?' || text[root + 1] == '!'))
        root = text.find ('<', root + 1);
    if (root != std::string_view::npos && text.find ("<?", root) != std::string_view::npos)
        return false;
    auto xml = juce::AudioProcessor::getXmlFromBinary (data, (int) size);
    return xml != nullptr && xml->getTagName().equalsIgnoreCase ("Quillotron3State");
}

// The oracle parses only what cannot nest deeply (the parser recurses per level).
bool oracleCanParse (const uint8_t* data, size_t size)
{
    int tags = 0;
    for (size_t i = 8; i < size; ++i)
        tags += data[i] == '<' ? 1 : 0;
    return tags <= 48;
}

// The chunk without the items' ids, which every restore gives anew.
juce::String withoutIds (const juce::MemoryBlock& chunk)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());
    if (xml == nullptr)
        return {};
    if (auto* playlist = xml->getChildByName ("Playlist"))
        for (auto* item : playlist->getChildIterator())
            item->removeAttribute ("id");
    return xml->toString();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& p = *world().processor;
    const auto before = stateOf (p);

    p.setStateInformation (data, (int) juce::jmin (size, (size_t) std::numeric_limits<int>::max()));
    const auto after = stateOf (p);

    if (! oracleCanParse (data, size))
    {
        pump();
        return 0;
    }
    if (! looksAccepted (data, size))
    {
        if (after != before)
            fail ("a refused chunk changed the state");
        return 0;
    }

    // Accepted: the processor stays consistent.
    const auto items = p.getPlaylist();
    const int current = p.playlistManager->getCurrentIndex();
    if (current < -1 || current >= (int) items.size())
        fail ("current index outside the playlist");
    for (const auto& item : items)
        if (! item.file.existsAsFile() || ! std::isfinite (item.duration))
            fail ("a playlist item that is not a readable file");
    for (auto* param : p.getParameters())
        if (! std::isfinite (param->getValue()))
            fail ("a parameter that is not finite");

    // What it saves restores to itself.
    p.setStateInformation (after.getData(), (int) after.getSize());
    if (const auto again = withoutIds (stateOf (p)); again != withoutIds (after))
    {
        std::fprintf (stderr, "saved:    %s\nrestored: %s\n", withoutIds (after).toRawUTF8(), again.toRawUTF8());
        fail ("the saved chunk does not restore to itself");
    }

    pump();
    return 0;
}
