/*
 * Vets a link purely as text, then hands it to a child process. open() calls isAcceptedLink()
 * before it launches anything, so a rejected string never reaches the desktop's opener. Each
 * accepted scheme has its own rule for what must follow the colon.
 */
#include "LinkOpener.h"
#include "AsciiText.h"

#include "ChildProcessLauncher.h"

namespace Quillotron
{
bool LinkOpener::isAcceptedLink (const juce::String& url)
{
    // No white space or control characters anywhere: they are not part of a URL.
    for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p <= 0x20 || *p == 0x7f)
            return false;

    const auto colon = url.indexOfChar (':');
    if (colon <= 0)
        return false;

    const auto scheme = url.substring (0, colon);
    const auto rest = url.substring (colon + 1);

    if (ascii::equalsIgnoreCase (scheme, "http") || ascii::equalsIgnoreCase (scheme, "https"))
    {
        if (! rest.startsWith ("//"))
            return false;

        const auto authority = rest.substring (2).upToFirstOccurrenceOf ("/", false, false)
                                                 .upToFirstOccurrenceOf ("?", false, false)
                                                 .upToFirstOccurrenceOf ("#", false, false);
        const auto host = authority.fromLastOccurrenceOf ("@", false, false);
        return host.isNotEmpty() && ! host.startsWithChar (':');
    }

    if (ascii::equalsIgnoreCase (scheme, "mailto"))
        return rest.isNotEmpty();

    return false;
}

bool LinkOpener::open (const juce::String& url)
{
    if (! isAcceptedLink (url))
        return false;

    const auto started = ChildProcessLauncher::start ({ "xdg-open", url }, false);
    if (! started)
        return false;

    // Collects the child's exit status, so that it does not linger as a zombie.
    ChildProcessLauncher::reapInBackground (started->pid);
    return true;
}
} // namespace Quillotron
