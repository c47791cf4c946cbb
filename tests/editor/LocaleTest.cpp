// Hosts call setlocale (LC_ALL, "") at start-up, so the plug-in runs in the user's locale: a
// decimal comma (German) and a dotless "ı" for "I" (Turkish). What the state chunk, playlist
// files, page events and protocol words give must be what they give in the C locale.
#include "EditorTestSupport.h"

#include "editor/KeyEventForwarder.h"
#include "editor/LinkOpener.h"
#include "editor/M3U8PlaylistFile.h"

#include <clocale>

namespace
{
using ql3::test::EditorFixture;
namespace id = ql3::id;

// Everything one locale gives, as text.
struct Results
{
    // The test compares these line by line at equal index, so runAll() must add the same lines in
    // the same order on each run.
    juce::StringArray lines;

    void add (const juce::String& what, const juce::String& value) { lines.add (what + ": " + value); }
};

// Wraps XML as a state chunk: two little-endian 32-bit integers, the second being the text's
// length in bytes, then the text and a zero byte. That makes 8 bytes before the text and 1 after
// it.
juce::MemoryBlock chunkOf (const juce::String& xml)
{
    juce::MemoryBlock chunk;
    juce::MemoryOutputStream out (chunk, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) xml.getNumBytesAsUTF8());
    out.write (xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    out.writeByte (0);
    return chunk;
}

// An event's text without the counters that go on between runs.
juce::String withoutCounters (const juce::var& payload)
{
    // Going through text and back gives a separate copy; removing properties from the payload
    // itself would change the recorded event.
    auto copy = juce::JSON::parse (juce::JSON::toString (payload, true));
    if (auto* o = copy.getDynamicObject())
    {
        o->removeProperty ("revision");
        o->removeProperty ("sequenceNumber");
    }
    return juce::JSON::toString (copy, true);
}

class Locales : public EditorFixture
{
protected:
    Results runAll()
    {
        Results r;

        // State: a saved project with fractional values, its root tag in capitals.
        const auto song = dir.getChildFile ("SONG.AIF"); // an "I" in the extension
        // The numbers use a decimal point. A reader that followed the German locale would stop at
        // it and take "-6.5" as -6.
        const auto xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QUILLOTRON3STATE><PARAMETERS>"
                         "<PARAM id=\"HOST_GAIN\" value=\"-6.5\"/><PARAM id=\"PLAYLIST_GAIN\" value=\"-3.25\"/>"
                         "<PARAM id=\"LPF_FREQ\" value=\"5000.5\"/><PARAM id=\"LOOP_START_NORM\" value=\"0.1\"/>"
                         "<PARAM id=\"LOOP_END_NORM\" value=\"0.8\"/><PARAM id=\"METERING_MODE\" value=\"1.0\"/>"
                         "</PARAMETERS><Playlist currentIndex=\"0\"><Item id=\"x\" path=\""
                         + song.getFullPathName() + "\" name=\"SONG.AIF\"/></Playlist>"
                         "<Transport loopStart=\"0.25\" loopEnd=\"1.5\" loopEnabled=\"0\"/></QUILLOTRON3STATE>";
        // Events of the previous run would otherwise satisfy the wait below and be compared in
        // place of new ones.
        events.clear();
        const auto chunk = chunkOf (xml);
        processor->setStateInformation (chunk.getData(), (int) chunk.getSize());
        for (const auto* pid : { &id::HOST_GAIN, &id::PLAYLIST_GAIN, &id::LPF_FREQ, &id::LOOP_START_NORM,
                                 &id::LOOP_END_NORM, &id::METERING_MODE })
            r.add (pid->getParamID(), juce::String (processor->parameters.getRawParameterValue (pid->getParamID())->load(), 6));

        // The restored item loads (its format found by its extension) and the page hears of it.
        EXPECT_TRUE (ql3::test::pumpMessagesUntil ([this] {
            // All three must hold: the item is loaded, the page has been told, and the saved loop
            // start is applied. The exact comparison works because 0.25 has an exact binary form.
            return processor->transportManager->getDuration() > 0.0 && ! named ("playlistUpdate").empty()
                   && processor->transportManager->getLoopStart() == 0.25; // the saved range, with its item
        }));
        // Lets updates that are still under way arrive, so that back() picks the last one.
        ql3::test::pumpMessagesFor (60);
        r.add ("duration", juce::String (processor->transportManager->getDuration(), 6));
        const auto itemId = processor->getPlaylist().empty() ? juce::String ("none") : processor->getPlaylist()[0].id;
        // Replaces paths and the item's id by fixed words. The song's path must go first: it
        // begins with the folder's path, and once that had become DIR the song would no longer be
        // found.
        const auto masked = [&] (const juce::String& text) {
            return text.replace (song.getFullPathName(), "SONG").replace (dir.getFullPathName(), "DIR").replace (itemId, "ID");
        };
        r.add ("playlistUpdate", masked (withoutCounters (named ("playlistUpdate").back().payload)));
        editor->sendTransportStateUpdate();
        r.add ("transportUpdate", withoutCounters (named ("transportUpdate").back().payload));

        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        // Skips the 8-byte header and leaves out the closing zero byte: a 100-byte chunk holds 91
        // bytes of text.
        r.add ("saved", masked (juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8, (int) saved.getSize() - 9)));

        // Playlist files: #EXTINF durations out, URL schemes and white space in.
        r.add ("m3u8", Quillotron::M3U8PlaylistFile::makeText ({ { "SONG.AIF", 2.75, song }, { "b.wav", -0.5, song } }).replace (song.getFullPathName(), "SONG"));
        const auto playlist = dir.getChildFile ("list.m3u8");
        // FILE has an "I", which Turkish rules lower to a dotless letter, so the scheme would go
        // unrecognised. The last line names no existing file as long as its em space is kept;
        // trimmed by the locale's idea of white space, it would give SONG.AIF a second time.
        playlist.replaceWithText ("#EXTM3U\n#EXTINF:2,SONG\nFILE://" + song.getFullPathName() + "\n"
                                  + "SONG.AIF" + juce::String::charToString (0x2003) + "\n"); // em space: part of the name
        juce::StringArray imported;
        if (auto files = Quillotron::M3U8PlaylistFile::readExistingFiles (playlist))
            for (const auto& f : *files)
                imported.add (f.getFileName());
        r.add ("imported", imported.joinIntoString ("|"));

        // Protocol words and schemes.
        r.add ("MAILTO", juce::String ((int) Quillotron::LinkOpener::isAcceptedLink ("MAILTO:someone@example.org")));
        r.add ("HTTPS", juce::String ((int) Quillotron::LinkOpener::isAcceptedLink ("HTTPS://example.org/")));
        juce::DynamicObject::Ptr key = new juce::DynamicObject();
        key->setProperty ("type", "KEYDOWN");
        key->setProperty ("code", "KeyI");
        key->setProperty ("shiftKey", true);
        // Only builds the native event and sends nothing, so no window is needed. Shift with KeyI
        // should give "I/i", and both directions of the case change are at risk in Turkish.
        const auto native = Quillotron::KeyEventForwarder::makeNativeKeyEvent (juce::var (key.get()));
        r.add ("KeyI", native ? native->characters + "/" + native->charactersIgnoringModifiers : juce::String ("none"));
        return r;
    }

    void makeSong()
    {
        const auto song = dir.getChildFile ("SONG.AIF");
        juce::AiffAudioFormat aiff;
        // The writer takes over the stream and closes the file when it goes out of scope, so the
        // song is complete when makeSong() returns.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            aiff.createWriterFor (new juce::FileOutputStream (song), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> buffer (2, 66150); // 1.5 s
        buffer.clear();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
};

TEST_F (Locales, StatePlaylistFilesEventsAndProtocolWordsAreTheSameInEveryLocale)
{
    makeSong();
    // Taken before any setlocale call in this test. The assertions after it check a few known
    // values, because agreement with a wrong reference would prove nothing.
    const auto reference = runAll();
    ASSERT_TRUE (reference.lines[0].endsWith ("-6.500000")) << reference.lines[0];
    ASSERT_TRUE (reference.lines.contains ("imported: SONG.AIF")) << reference.lines.joinIntoString ("\n");
    ASSERT_TRUE (reference.lines.contains ("MAILTO: 1"));
    ASSERT_TRUE (reference.lines.contains ("KeyI: I/i"));

    for (const char* name : { "de_DE.UTF-8", "tr_TR.UTF-8" })
    {
        // setlocale returns null for a locale that isn't installed and changes nothing; without
        // this check the loop would compare the C locale with itself and pass.
        ASSERT_NE (std::setlocale (LC_ALL, name), nullptr) << name << " is not installed (scripts/setup.sh makes it)";
        processor->clearPlaylist();
        ql3::test::pumpMessagesFor (40);
        const auto inLocale = runAll();
        // Put back before the comparisons, so that a fatal failure there can't leave the locale
        // changed for later tests.
        std::setlocale (LC_ALL, "C");

        // Checked first, as the loop reads both lists at the same index.
        ASSERT_EQ (inLocale.lines.size(), reference.lines.size()) << name << "\n" << inLocale.lines.joinIntoString ("\n");
        for (int i = 0; i < reference.lines.size(); ++i)
            EXPECT_EQ (inLocale.lines[i], reference.lines[i]) << name;
    }
}
} // namespace
