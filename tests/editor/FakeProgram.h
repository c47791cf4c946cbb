#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include "TempFolder.h"

namespace ql3::test
{
// A folder of stand-in desktop programs (shell scripts) that is put at the front of PATH, or
// made the whole of PATH, for the life of the object.
class FakePrograms
{
public:
    explicit FakePrograms (bool replacePath = false)
    {
        folder = ql3::test::makeTemporaryFolder ("ql3-fake-bin");

        if (const char* old = std::getenv ("PATH"))
            previousPath = old;
        const auto path = replacePath ? folder.getFullPathName() : folder.getFullPathName() + ":" + juce::String (previousPath);
        ::setenv ("PATH", path.toRawUTF8(), 1);
    }

    ~FakePrograms()
    {
        ::setenv ("PATH", previousPath.c_str(), 1);
        folder.deleteRecursively();
    }

    // Writes an executable script `name` whose body is `script` (run by /bin/sh).
    juce::File add (const juce::String& name, const juce::String& script)
    {
        auto f = folder.getChildFile (name);
        f.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n");
        f.setExecutePermission (true);
        return f;
    }

    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }

    juce::File folder;
    std::string previousPath;
};
} // namespace ql3::test
