#include "PluginHost.h"

#include <gtest/gtest.h>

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
    void childBoundsChanged (juce::Component* child) override
    {
        if (child != nullptr)
            setSize (child->getWidth(), child->getHeight());
    }
};
} // namespace

EditorWindow::EditorWindow (juce::AudioPluginInstance& instance, juce::Point<int> position)
    : window (std::make_unique<HostWindow>())
{
    editor.reset (instance.createEditorIfNeeded());
    if (editor != nullptr)
    {
        window->setSize (editor->getWidth(), editor->getHeight());
        window->addAndMakeVisible (*editor);
    }
    window->setTopLeftPosition (position);
    window->addToDesktop (0);
    window->setVisible (true);
}

EditorWindow::~EditorWindow()
{
    if (editor != nullptr)
        window->removeChildComponent (editor.get());
    editor.reset();
    window.reset();
}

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
