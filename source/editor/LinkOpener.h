#pragma once

#include <juce_core/juce_core.h>

namespace Quillotron
{
// Opens the page's links with the desktop's default handler. Only absolute http, https and
// mailto URLs are accepted; the desktop's opener (xdg-open) gets the URL as its one argument,
// started without a shell (see ChildProcessLauncher) and reaped in the background.
class LinkOpener
{
public:
    static bool isAcceptedLink (const juce::String& url);

    // True once the opener has started for an accepted link (it may go on waiting for the
    // browser); false for any other text, or when the opener cannot be started.
    static bool open (const juce::String& url);
};
} // namespace Quillotron
