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
