// Seeks and selections from the page act every time, also when the value equals the parameter's.
#include "PluginProcessor.h"
#include "editor/RepeatedCommandForwarder.h"

#include <MessagePump.h>
#include <webview/WebRelays.h>

#include <gtest/gtest.h>

using namespace juce;

namespace
{
// The writer owns the output stream and is destroyed on return, which completes the WAV header, so
// the file can be loaded as soon as the caller has it. A length of 2.0 s gives 96000 frames, with
// the same tone in both channels.
File writeTone (const File& dir, const String& name, double seconds)
{
    auto file = dir.getChildFile (name);
    WavAudioFormat wav;
    std::unique_ptr<AudioFormatWriter> writer (
        wav.createWriterFor (new FileOutputStream (file), 48000.0, 2, 16, {}, 0));
    AudioBuffer<float> buffer (2, (int) (seconds * 48000.0));
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 0.25f * std::sin ((float) i * 0.05f)), buffer.setSample (1, i, buffer.getSample (0, i));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

// The page's end of one slider relay: its value events go through the relay's registered listener.
struct PageSlider
{
    PageSlider (WebSliderRelay& relay, const String& name)
    {
        // The relay exposes its page events only through the listeners it adds to the browser
        // options, so building options from an empty set is enough to find its function. If no id
        // matches, send stays empty and calling value throws.
        const auto options = relay.buildOptions (WebBrowserComponent::Options {});
        for (const auto& [id, fn] : options.getEventListeners())
            if (id.toString() == "__juce__slider" + name)
                send = fn;
    }

    void value (double v)
    {
        // The var takes a reference to the object, and the object is freed with the last one, so
        // there is no delete here.
        auto* o = new DynamicObject();
        o->setProperty ("eventType", "valueChanged");
        o->setProperty ("value", v);
        send (var (o));
    }

    WebBrowserComponent::NativeEventListener send;
};

class RepeatedCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = File::createTempFile ("repeat");
        dir.createDirectory();
        files.add (writeTone (dir, "a.wav", 2.0));
        files.add (writeTone (dir, "b.wav", 3.0));
        files.add (writeTone (dir, "c.wav", 4.0));
        processor = std::make_unique<Quillotron3AudioProcessor>();
        processor->prepareToPlay (48000.0, 512);
        processor->addFilesToPlaylist (files);
        // The first item is loaded before a test begins, so the tests start on index 0 with the 2
        // s file and a known duration.
        ASSERT_TRUE (loaded());
    }

    void TearDown() override
    {
        // The forwarder and attachment hold references to the relay and to a processor parameter,
        // so they go before both. The folder goes last, once the processor is gone and no longer
        // uses the files.
        forwarder.reset();
        attachment.reset();
        relay.reset();
        processor.reset();
        dir.deleteRecursively();
    }

    // The editor's wiring for one command relay: the forwarder first, then the attachment.
    // The relay outlives both, as in the editor.
    PageSlider attach (const ParameterID& id)
    {
        relay = std::make_unique<WebSliderRelay> (id.getParamID());
        auto* p = dynamic_cast<RangedAudioParameter*> (processor->parameters.getParameter (id.getParamID()));
        forwarder = std::make_unique<Quillotron::RepeatedCommandForwarder> (
            *relay, *p, [this] (const String& pid, float v) { processor->repeatCommand (pid, v); });
        attachment = std::make_unique<WebSliderParameterAttachment> (*p, *relay, nullptr);
        // This call has to wait until the attachment above has been built.
        forwarder->registerAfterAttachment();
        // The returned object keeps a copy of a function obtained from the relay, so it is usable
        // only while the fixture's relay lives. A second attach call replaces that relay.
        return PageSlider (*relay, id.getParamID());
    }

    // Runs the message loop until no load is in progress and the duration is positive. Callers
    // assert the result, so a load that never finishes fails the test at that point.
    bool loaded()
    {
        return ql3::test::pumpMessagesUntil ([this] { return ! processor->loadInProgress.load() && processor->transportManager->getDuration() > 0.0; });
    }

    // The value is normalised to 0..1. For the playlist index it is index / (count - 1), so item 1
    // of 3 reads 0.5.
    float parameterValue (const ParameterID& id) { return processor->parameters.getParameter (id.getParamID())->getValue(); }
    int current() { return processor->playlistManager->getCurrentIndex(); }

    File dir;
    Array<File> files;
    std::unique_ptr<Quillotron3AudioProcessor> processor;
    std::unique_ptr<WebSliderRelay> relay;
    std::unique_ptr<Quillotron::RepeatedCommandForwarder> forwarder;
    std::unique_ptr<WebSliderParameterAttachment> attachment;
};
} // namespace

TEST_F (RepeatedCommand, TheSameSeekTwiceSeeksTwice)
{
    auto page = attach (ql3::id::TRANSPORT_SEEK_NORM);

    page.value (0.5); // 1 s of the 2 s item
    EXPECT_NEAR (processor->transportManager->getPosition(), 1.0, 1e-6);

    // Moving the transport directly leaves the seek parameter at 0.5. The next page event
    // therefore carries the value already stored, which a JUCE parameter attachment ignores; only
    // the forwarder can turn it into a second seek.
    processor->transportManager->setPosition (1.7); // played on
    page.value (0.5); // "Jump to In" again
    EXPECT_NEAR (processor->transportManager->getPosition(), 1.0, 1e-6);
}

TEST_F (RepeatedCommand, PreviousAfterAnAutomaticAdvanceSelectsTheFirstItem)
{
    auto page = attach (ql3::id::PLAYLIST_CURRENT_INDEX_NORM);
    ASSERT_EQ (current(), 0);
    EXPECT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), 0.0f);

    // The native side moves on by itself (end of the item).
    processor->selectPlaylistItem (1);
    ASSERT_TRUE (loaded());
    // A load raises the ticket, so an unchanged ticket shows that nothing was loaded in between.
    // It is read after loading has finished so that it belongs to item 1.
    const auto ticket = processor->loadTicket.load();

    // The parameter follows the current item without loading it again.
    processor->timerCallback();
    EXPECT_FLOAT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), 0.5f);
    EXPECT_EQ (processor->loadTicket.load(), ticket);
    EXPECT_EQ (current(), 1);

    // The parameter stood at 0.0 until the timer moved it to 0.5. Without that step this event
    // would look like a repeat of the old value and not like a change.
    page.value (0.0); // Previous
    EXPECT_EQ (current(), 0);
    EXPECT_GT (processor->loadTicket.load(), ticket);
}

TEST_F (RepeatedCommand, SelectingTheCurrentItemAgainReloadsItFromTheStart)
{
    auto page = attach (ql3::id::PLAYLIST_CURRENT_INDEX_NORM);

    page.value (1.0); // the last item
    ASSERT_TRUE (loaded());
    ASSERT_EQ (current(), 2);
    // Any position away from zero will do: it makes the return to the start visible after the
    // reload.
    processor->transportManager->setPosition (2.5);
    const auto ticket = processor->loadTicket.load();

    page.value (1.0); // Next on the last item, or a click on the current row
    EXPECT_EQ (current(), 2);
    // The index is 2 before and after, so only the higher ticket proves that the item was loaded
    // again.
    EXPECT_GT (processor->loadTicket.load(), ticket);
    ASSERT_TRUE (loaded());
    EXPECT_NEAR (processor->transportManager->getPosition(), 0.0, 1e-6);
}

TEST_F (RepeatedCommand, AddingFilesKeepsTheIndexParameterOnTheCurrentItem)
{
    processor->timerCallback();
    processor->selectPlaylistItem (2);
    ASSERT_TRUE (loaded());
    processor->timerCallback();
    EXPECT_FLOAT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), 1.0f);

    const auto ticket = processor->loadTicket.load();
    // The current item stays at index 2 while the count grows from 3 to 5, so its normalised value
    // falls from 2/2 to 2/4. The timer must write that without the change being taken for a
    // selection, hence the ticket check below.
    processor->addFilesToPlaylist ({ writeTone (dir, "d.wav", 1.0), writeTone (dir, "e.wav", 1.0) });
    processor->timerCallback();
    EXPECT_FLOAT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), 0.5f); // 2 of 0..4
    EXPECT_EQ (current(), 2);
    EXPECT_EQ (processor->loadTicket.load(), ticket);
}
