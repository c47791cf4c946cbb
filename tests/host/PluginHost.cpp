/*
 * Loads the built VST3 bundle in-process and gives the tests what a host would: prepared
 * instances, a desktop window around the editor, saved state, parameters and audio blocks. The
 * constructor's scan fills a description that instance creation depends on, and failures leave
 * their text in the host's error. State passes through two layers: JUCE's wrapper XML around the
 * component's bytes, and the plug-in's own XML inside those, which the playlist helper edits and
 * hands back.
 */
#include "PluginHost.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstring>

namespace ql3::test
{
juce::File pluginBundle()
{
    return juce::File (QL3_VST3_BUNDLE);
}

PluginHost::PluginHost()
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, pluginBundle().getFullPathName());
    if (found.size() == 1)
        desc = *found[0];
    else
        error = "expected one plug-in in " + pluginBundle().getFullPathName() + ", found " + juce::String (found.size());
}

std::unique_ptr<juce::AudioPluginInstance> PluginHost::createInstance (double sampleRate, int blockSize)
{
    // An empty identifier means the constructor's scan did not find exactly one plug-in; the error
    // it recorded is left as it is.
    if (desc.fileOrIdentifier.isEmpty())
        return nullptr;

    juce::String message;
    auto instance = format.createInstanceFromDescription (desc, sampleRate, blockSize, message);
    if (instance == nullptr)
        error = message;
    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> PluginHost::createPreparedInstance (double sampleRate, int blockSize)
{
    auto instance = createInstance (sampleRate, blockSize);
    if (instance == nullptr)
        return nullptr;

    instance->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}
} // namespace ql3::test

#include "XScreenshot.h"

namespace ql3::test
{
juce::File testArtefactDirectory()
{
    return juce::File (QL3_ARTEFACT_DIR);
}

namespace
{
struct HostWindow : juce::Component
{
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    // Keeps the window the same size as the editor, so a resize that starts in the plug-in also
    // changes the bounds that capture() reads.
    void childBoundsChanged (juce::Component* child) override
    {
        if (child != nullptr)
            setSize (child->getWidth(), child->getHeight());
    }
};
} // namespace

// The scale factor goes in before the editor's size is read, so the window opens at the scaled
// size. With a non-zero nativeParent the window becomes a child of that X window, and position is
// then relative to it.
EditorWindow::EditorWindow (juce::AudioPluginInstance& instance, juce::Point<int> position, unsigned long nativeParent,
                            float contentScale)
    : window (std::make_unique<HostWindow>())
{
    editor.reset (instance.createEditorIfNeeded());
    if (editor != nullptr)
    {
        // JUCE's VST3 view passes it on through the view's content-scale interface.
        if (contentScale != 1.0f)
            editor->setScaleFactor (contentScale);
        window->setSize (editor->getWidth(), editor->getHeight());
        window->addAndMakeVisible (*editor);
    }
    window->setTopLeftPosition (position);
    window->addToDesktop (0, reinterpret_cast<void*> (nativeParent));
    window->setVisible (true);
}

// The editor is detached and destroyed before the window that contained it. The instance must
// still be alive here, because the editor belongs to its processor.
EditorWindow::~EditorWindow()
{
    if (editor != nullptr)
        window->removeChildComponent (editor.get());
    editor.reset();
    window.reset();
}

// Maps or unmaps the X window over a separate connection, so JUCE's own visibility flag for the
// component stays unchanged. XSync makes the server handle the request before the connection
// closes.
void EditorWindow::setMappedBehindTheFrameworksBack (bool mapped)
{
    auto* peer = window->getPeer();
    auto* display = XOpenDisplay (nullptr);
    if (peer == nullptr || display == nullptr)
        return;
    const auto handle = (::Window) peer->getNativeHandle();
    if (mapped)
        XMapWindow (display, handle);
    else
        XUnmapWindow (display, handle);
    XSync (display, 0);
    XCloseDisplay (display);
}

juce::Image EditorWindow::capture() const
{
    return captureScreen (window->getScreenBounds());
}
} // namespace ql3::test

namespace ql3::test
{
// Returns the plug-in's own bytes, without JUCE's wrapper or trailer. The result is empty if the
// wrapper XML, its IComponent element or the base64 text cannot be read.
juce::MemoryBlock componentState (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock all;
    instance.getStateInformation (all);
    auto xml = juce::AudioProcessor::getXmlFromBinary (all.getData(), (int) all.getSize());
    if (xml == nullptr)
        return {};
    auto* component = xml->getChildByName ("IComponent");
    if (component == nullptr)
        return {};
    juce::MemoryBlock state;
    if (! state.fromBase64Encoding (component->getAllSubText()))
        return {};

    // [our chunk][int64][private data][int64 private size]["JUCEPrivateData"]
    const juce::String ident ("JUCEPrivateData");
    const auto identSize = (size_t) ident.length();
    const auto* bytes = static_cast<const char*> (state.getData());
    // The trailer is read backwards from the end. With a 1000-byte chunk and 20 private bytes the
    // total is 1000 + 8 + 20 + 8 + 15 = 1051, and taking off 15, 8, 20 and 8 gives 1000 again.
    // Without the marker the whole state is returned.
    if (state.getSize() >= identSize + 8 && juce::String (bytes + state.getSize() - identSize, identSize) == ident)
    {
        juce::int64 privateSize = 0;
        std::memcpy (&privateSize, bytes + state.getSize() - identSize - 8, 8);
        const auto ours = state.getSize() - identSize - 8 - (size_t) privateSize - 8;
        return juce::MemoryBlock (bytes, ours);
    }
    return state;
}

void restoreComponentState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& chunk)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (chunk.toBase64Encoding());
    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary (state, wrapped);
    instance.setStateInformation (wrapped.getData(), (int) wrapped.getSize());
}

juce::File writeTone (const juce::File& dir, const juce::String& name, double seconds)
{
    const auto file = dir.getChildFile (name);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 16, {}, 0));
    if (writer == nullptr)
        return file;
    // Three seconds make 144000 frames; a step of 0.06 radians per frame is a tone of about 458
    // Hz, the same in both channels.
    juce::AudioBuffer<float> tone (2, (int) (48000.0 * seconds));
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            tone.setSample (ch, i, 0.3f * std::sin ((float) i * 0.06f));
    writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    return file;
}

// Replaces just the Playlist element, so the other saved settings go back as they were. True means
// the state was handed over, not that the files have loaded.
bool restorePlaylist (juce::AudioPluginInstance& instance, const juce::Array<juce::File>& files)
{
    const auto saved = componentState (instance);
    auto state = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    if (state == nullptr)
        return false;
    if (auto* old = state->getChildByName ("Playlist"))
        state->removeChildElement (old, true);
    auto* list = state->createNewChildElement ("Playlist");
    list->setAttribute ("currentIndex", 0);
    for (auto& f : files)
        list->createNewChildElement ("Item")->setAttribute ("path", f.getFullPathName());
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (*state, chunk);
    restoreComponentState (instance, chunk);
    return true;
}

void setParameter (juce::AudioPluginInstance& instance, HostParameter index, float normalised)
{
    instance.getParameters()[(int) index]->setValueNotifyingHost (normalised);
}

float parameterValue (juce::AudioPluginInstance& instance, HostParameter index)
{
    return instance.getParameters()[(int) index]->getValue();
}

// Feeds silent blocks and tests done on each output, until it accepts one or the time runs out.
// The instance must be prepared, since the pause comes from its sample rate: 512 frames at 48 kHz
// give 10 ms, halved to 5.
bool processUntil (juce::AudioPluginInstance& instance, int blockSize,
                   const std::function<bool (const juce::AudioBuffer<float>&)>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        buffer.clear();
        instance.processBlock (buffer, midi);
        if (done (buffer))
            return true;
        // About real time, so timers and loaders on the plug-in's side keep pace.
        juce::Thread::sleep (juce::jmax (1, (int) (1000.0 * blockSize / instance.getSampleRate()) / 2));
    }
    return false;
}
} // namespace ql3::test
