/*
 * Opens a processor and its editor in a temporary folder for each test and collects what the
 * editor sends. An observer set on the editor class appends each event to `events`, in order.
 * Tests act through call() or addFiles(), then pick events out with named() or names() and compare
 * them with the help of json() and keysOf(). The observer is shared by the whole class and holds
 * the fixture's address, so it is set before the editor opens and removed in TearDown.
 */
#pragma once

// A real processor with its real editor, for tests of the editor's handlers and events: every
// event the editor sends to its (visible) web view is recorded.

#include <gtest/gtest.h>

#include "MessagePump.h"
#include "TempFolder.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "XServer.h"
#include "editor/DesktopFileChooser.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <vector>

namespace ql3::test
{
using Editor = Quillotron3AudioProcessorEditor;

struct SentEvent
{
    // Serves to tell editors apart by address. The event can outlive its editor, so do not follow
    // the pointer after the editor is closed.
    const Editor* editor = nullptr;
    juce::String name;
    // Copying a juce::var shares its object, so a change made to that object later would show here
    // too.
    juce::var payload;

    juce::String json() const { return juce::JSON::toString (payload, true); }
};

using Args = std::vector<juce::var>;

// Writes the arguments as a JSON array on one line: "resizeTo" and 500 give ["resizeTo", 500].
inline juce::String text (const Args& args)
{
    juce::Array<juce::var> a;
    for (const auto& v : args)
        a.add (v);
    return juce::JSON::toString (juce::var (a), true);
}

// The keys of a payload object, in order.
inline juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    // Properties keep the order in which they were set. Anything but an object gives an empty
    // list.
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (xServer().isRunning()) << xServer().error();

        dir = makeTemporaryFolder ("ql3-editor");
        ASSERT_TRUE (dir.isDirectory());

        // Set before the editor exists, so events sent while it is being built are recorded as
        // well.
        Editor::setEventObserverForTests ([this] (const Editor& e, const juce::Identifier& id, const juce::var& payload)
        {
            events.push_back ({ &e, id.toString(), payload });
        });

        processor = std::make_unique<Quillotron3AudioProcessor>();
        // Takes the host's part: two channels in and out at 48 kHz with blocks of 512 samples, set
        // before the processor is prepared.
        processor->setPlayConfigDetails (2, 2, 48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        editor = openEditor (*processor);
        ASSERT_NE (editor, nullptr);
    }

    void TearDown() override
    {
        Quillotron::DesktopFileChooser::setDialogOverrideForTests (nullptr);
        // The editor must go before the processor that created it. The observer stays until both
        // are gone, so events sent during closing still land in `events`, and queued messages then
        // run before the folder is deleted.
        editor.reset();
        processor.reset();
        Editor::setEventObserverForTests (nullptr);
        pumpMessagesFor (20);
        dir.deleteRecursively();
    }

    static std::unique_ptr<Editor> openEditor (Quillotron3AudioProcessor& p)
    {
        // createEditorIfNeeded hands back the open editor if there is one, so call this only while
        // the processor has none; otherwise two pointers would own the same editor.
        return std::unique_ptr<Editor> (dynamic_cast<Editor*> (p.createEditorIfNeeded()));
    }

    using Handler = void (Editor::*) (const juce::Array<juce::var>&, Editor::NativeFunctionCompletion);

    // Calls a native function's handler; the answer, when it came at once (exactly once).
    std::optional<juce::var> call (Handler handler, const std::vector<juce::var>& argList, Editor* target = nullptr)
    {
        juce::Array<juce::var> args;
        for (const auto& a : argList)
            args.add (a);
        std::optional<juce::var> answer;
        int answers = 0;
        ((target != nullptr ? target : editor.get())->*handler) (args, [&] (juce::var v)
        {
            ++answers;
            answer = v;
        });
        // No answer is accepted and gives an empty optional; a second one fails the test.
        EXPECT_LE (answers, 1);
        return answer;
    }

    std::vector<SentEvent> named (const juce::String& name, const Editor* from = nullptr) const
    {
        std::vector<SentEvent> result;
        for (const auto& e : events)
            if (e.name == name && (from == nullptr || e.editor == from))
                result.push_back (e);
        return result;
    }

    juce::StringArray names() const
    {
        juce::StringArray result;
        // The two level events are left out, so that a test can compare the sequence of the others
        // exactly.
        for (const auto& e : events)
            if (e.name != "outputLevel" && e.name != "meterUpdate")
                result.add (e.name);
        return result;
    }

    // A real WAV file of the given length.
    juce::File makeWav (const juce::String& name, double seconds, double sampleRate = 48000.0)
    {
        auto file = dir.getChildFile (name);
        // FileOutputStream continues at the end of an existing file, so an old one has to go
        // first.
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 2, 16, {}, 0));
        EXPECT_NE (writer, nullptr);
        // Length in samples per channel: 0.5 s at 48000 Hz gives 24000. Both channels carry the
        // same quiet sine.
        juce::AudioBuffer<float> buffer (2, (int) std::lround (seconds * sampleRate));
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, 0.25f * std::sin ((float) i * 0.05f)), buffer.setSample (1, i, buffer.getSample (0, i));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        // The writer is destroyed on return, which completes the file before the caller uses it.
        return file;
    }

    juce::WebBrowserComponent* webViewOf (Editor& e)
    {
        // Looks at direct children only and returns null if none is a web view.
        for (auto* child : e.getChildren())
            if (auto* w = dynamic_cast<juce::WebBrowserComponent*> (child))
                return w;
        return nullptr;
    }

    // Adds the files straight through the processor and waits until the playlist holds them.
    void addFiles (const juce::Array<juce::File>& files)
    {
        const auto before = processor->getPlaylist().size();
        processor->addFilesToPlaylist (files);
        // Files are counted on top of those already there. A file the playlist refuses makes this
        // wait time out, and the failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE (pumpMessagesUntil ([&] { return processor->getPlaylist().size() >= before + (size_t) files.size(); }));
    }

    // The value is the normalised one, from 0 to 1, and the ID must exist.
    float parameterValue (const juce::ParameterID& id) { return processor->parameters.getParameter (id.getParamID())->getValue(); }

    juce::File dir;
    std::vector<SentEvent> events;
    std::unique_ptr<Quillotron3AudioProcessor> processor;
    // Declared last, so it is also destroyed before the processor and the event list if TearDown
    // has not done it.
    std::unique_ptr<Editor> editor;
};
} // namespace ql3::test
