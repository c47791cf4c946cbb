#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace ql3::test
{
// A new, empty folder under the temp directory whose name no other process can take
// (tests run as parallel processes).
inline juce::File makeTemporaryFolder (const juce::String& prefix)
{
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "-XXXXXX")
                       .getFullPathName()
                       .toStdString();
    if (::mkdtemp (pattern.data()) == nullptr)
        return {};
    return juce::File (pattern.c_str());
}
} // namespace ql3::test
