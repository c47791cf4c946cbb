/*
 * Shows one file dialog at a time, either as a child process watched by a timer or as JUCE's own
 * chooser, and hands the chosen files to a callback. The constructor fills a request, launchAsync
 * adds the flags and picks the route, and commandLine turns the request into the child's
 * arguments. timerCallback gathers the child's output until it exits, and parseOutput turns that
 * text into files. The child, the JUCE chooser and the test override all end in finish, which
 * stores the results and calls back. Code that may run after the chooser has gone checks the alive
 * flag first.
 */
#include "DesktopFileChooser.h"
#include "AsciiText.h"

#include "ChildProcessLauncher.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace Quillotron
{
namespace
{
DesktopFileChooser::DialogOverride& dialogOverride()
{
    static DesktopFileChooser::DialogOverride instance;
    return instance;
}

bool isSet (int flags, int flag) { return (flags & flag) != 0; }

// With both flags set this is false, so a request that allows files as well as folders gets a file
// dialog.
bool selectsDirectories (int flags)
{
    return isSet (flags, juce::FileBrowserComponent::canSelectDirectories)
        && ! isSet (flags, juce::FileBrowserComponent::canSelectFiles);
}

juce::String withTrailingSlash (const juce::File& folder)
{
    auto path = folder.getFullPathName();
    return path.endsWithChar ('/') ? path : path + "/";
}
} // namespace

DesktopFileChooser::DesktopFileChooser (const juce::String& dialogTitle, const juce::File& initialFileOrDirectory,
                                        const juce::String& filePatternsAllowed)
{
    request.title = dialogTitle;
    request.patterns = filePatternsAllowed;

    // As JUCE chooses its start: the given folder, else the given file's folder, else home.
    if (initialFileOrDirectory.isDirectory())
    {
        request.startFolder = initialFileOrDirectory;
    }
    else if (initialFileOrDirectory != juce::File() && initialFileOrDirectory.getParentDirectory().isDirectory())
    {
        // The path itself need not exist, just its folder: "/tmp/take.wav" gives the start folder
        // "/tmp" and the name "take.wav".
        request.startFolder = initialFileOrDirectory.getParentDirectory();
        request.startName = initialFileOrDirectory.getFileName();
    }
    else
    {
        // The folder falls back to home but the name survives, so a save dialog for
        // "/gone/take.wav" still offers "take.wav".
        request.startFolder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        request.startName = initialFileOrDirectory.getFileName();
    }
}

DesktopFileChooser::~DesktopFileChooser()
{
    *alive = false;
    stopTimer();

    if (outputFd >= 0)
        close (outputFd);

    if (childPid > 0)
    {
        // timerCallback sets childPid to -1 once the child has been waited for, so a positive
        // value means a dialog that is still to be collected. The test above matters, since kill
        // with -1 would signal every process the user may signal. Reaping is handed on because
        // waiting here could hold up the message thread.
        kill (childPid, SIGTERM);
        ChildProcessLauncher::reapInBackground (childPid);
    }
}

void DesktopFileChooser::setDialogOverrideForTests (DialogOverride f)
{
    dialogOverride() = std::move (f);
}

DesktopFileChooser::Program DesktopFileChooser::chooseProgram()
{
    const bool hasKdialog = ChildProcessLauncher::isOnPath ("kdialog");
    const bool hasZenity = ChildProcessLauncher::isOnPath ("zenity");
    const bool kdeSession = ascii::equalsIgnoreCase (juce::SystemStats::getEnvironmentVariable ("KDE_FULL_SESSION", {}), "true");

    if (hasKdialog && (kdeSession || ! hasZenity))
        return Program::kdialog;
    if (hasZenity)
        return Program::zenity;
    return Program::juceDialog;
}

namespace
{
// A glob that matches its letters in any case ("*.wav" -> "*.[wW][aA][vV]"): the dialogs' filters
// are case-sensitive, and recorders write names like ZOOM0001.WAV.
juce::String anyCase (const juce::String& pattern)
{
    juce::String result;
    for (auto p = pattern.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Characters without two cases are copied as they are, so "*.mp3" becomes "*.[mM][pP]3".
        const auto lower = ascii::toLower (c), upper = ascii::toUpper (c);
        if (lower != upper)
            result << "[" << juce::String::charToString (lower) << juce::String::charToString (upper) << "]";
        else
            result << juce::String::charToString (c);
    }
    return result;
}

juce::StringArray patternsOf (const juce::String& patterns)
{
    juce::StringArray tokens;
    // Text in double quotes is not split. "*.wav, *.aif" splits at the comma and at the space, and
    // the empty token between them is removed next.
    tokens.addTokens (patterns, ";,| ", "\"");
    tokens.removeEmptyStrings();
    for (auto& t : tokens)
        t = anyCase (t);
    return tokens;
}
} // namespace

juce::StringArray DesktopFileChooser::commandLine (Program program, const Request& r)
{
    const bool save = isSet (r.flags, juce::FileBrowserComponent::saveMode);
    const bool multiple = isSet (r.flags, juce::FileBrowserComponent::canSelectMultipleItems);
    const bool directories = selectsDirectories (r.flags);
    // Patterns that mean "everything" count as no filter; as a real glob, "*.*" would hide names
    // without a dot.
    const bool hasPatterns = r.patterns.isNotEmpty() && r.patterns != "*" && r.patterns != "*.*";

    juce::StringArray args;

    if (program == Program::kdialog)
    {
        args.add ("kdialog");
        if (r.title.isNotEmpty())
            args.add ("--title=" + r.title);

        // --separate-output makes kdialog print one path per line, the form that parseOutput
        // splits.
        if (multiple)
            args.addArray ({ "--multiple", "--separate-output", "--getopenfilename" });
        else if (save)
            args.add ("--getsavefilename");
        else if (directories)
            args.add ("--getexistingdirectory");
        else
            args.add ("--getopenfilename");

        // kdialog takes the start path and the filter by position, so the path must be added
        // before the filter. A save dialog gets folder and name joined, such as "/tmp/take.wav".
        args.add (save && r.startName.isNotEmpty() ? r.startFolder.getChildFile (r.startName).getFullPathName()
                                                   : r.startFolder.getFullPathName());
        if (! directories && hasPatterns)
            args.add ("(" + patternsOf (r.patterns).joinIntoString (" ") + ")");
        return args;
    }

    args.addArray ({ "zenity", "--file-selection" });
    if (r.title.isNotEmpty())
        args.add ("--title=" + r.title);

    if (multiple)
        args.addArray ({ "--multiple", "--separator=\n" });
    else if (save)
        args.add ("--save");

    if (save && isSet (r.flags, juce::FileBrowserComponent::warnAboutOverwriting))
        args.add ("--confirm-overwrite");

    if (directories)
        args.add ("--directory");

    if (hasPatterns)
    {
        args.add ("--file-filter=" + patternsOf (r.patterns).joinIntoString (" "));
    }

    // With an empty name the path ends in a slash, which makes zenity open the folder itself
    // rather than select it inside its parent.
    args.add ("--filename=" + withTrailingSlash (r.startFolder) + r.startName);
    return args;
}

juce::Array<juce::File> DesktopFileChooser::parseOutput (const juce::String& text, bool multipleSelection)
{
    // The program ends its output with one line feed; nothing else is trimmed, since a file name
    // may begin or end with spaces.
    const auto body = text.endsWithChar ('\n') ? text.dropLastCharacters (1) : text;

    // In a multiple selection "/a/x.wav\n/a/y.wav\n" gives two files. A single selection is not
    // split, so a line feed inside the name survives.
    juce::StringArray paths;
    if (multipleSelection)
        paths.addTokens (body, "\n", "");
    else
        paths.add (body);

    juce::Array<juce::File> files;
    // Keeping absolute paths only drops the empty text of a cancelled dialog and any stray line
    // that is not a path.
    for (const auto& path : paths)
        if (path.startsWithChar ('/'))
            files.add (juce::File (path));
    return files;
}

void DesktopFileChooser::launchAsync (int flags, std::function<void (const DesktopFileChooser&)> callback)
{
    // onClose doubles as the mark of an open dialog. finish clears it before calling back, so the
    // callback may launch the next dialog.
    if (onClose != nullptr)
        return;

    request.flags = flags;
    onClose = std::move (callback);
    results.clear();

    if (auto& f = dialogOverride())
    {
        std::weak_ptr<bool> weakAlive = alive;
        f (request, [this, weakAlive] (juce::Array<juce::File> chosen)
        {
            if (auto a = weakAlive.lock(); a != nullptr && *a)
                finish (std::move (chosen));
        });
        return;
    }

    const auto program = chooseProgram();
    if (program == Program::juceDialog)
        launchJuceDialog();
    else
        launchProgram (program);
}

void DesktopFileChooser::launchProgram (Program program)
{
    auto started = ChildProcessLauncher::start (commandLine (program, request), true);
    if (! started)
    {
        // The program is there but would not start: JUCE's own dialog still lets the user choose.
        launchJuceDialog();
        return;
    }

    childPid = started->pid;
    outputFd = started->outputFd;
    // Polling leaves the message thread free while the dialog is open.
    startTimer (50);
}

void DesktopFileChooser::launchJuceDialog()
{
    const auto initial = request.startName.isNotEmpty() ? request.startFolder.getChildFile (request.startName)
                                                        : request.startFolder;
    // The last argument, false, asks for JUCE's own browser instead of a native dialog. The
    // assignment also frees the chooser of an earlier launch, which finish leaves in place.
    juceChooser = std::make_unique<juce::FileChooser> (request.title, initial, request.patterns, false);

    std::weak_ptr<bool> weakAlive = alive;
    juceChooser->launchAsync (request.flags, [this, weakAlive] (const juce::FileChooser& chooser)
    {
        if (auto a = weakAlive.lock(); a == nullptr || ! *a)
            return;

        // Finished from our timer, not inside the framework's chooser, which we then delete.
        juceResults = chooser.getResults();
        // timerCallback tests this flag before childPid, as no child runs on this route.
        juceChooserClosed = true;
        startTimer (1);
    });
}

void DesktopFileChooser::readOutput()
{
    if (outputFd < 0)
        return;

    char buffer[4096];
    // This relies on a non-blocking descriptor; otherwise the read after the last waiting byte
    // would freeze the message thread. Raw bytes are collected because a read can end in the
    // middle of a UTF-8 character.
    for (;;)
    {
        const auto n = read (outputFd, buffer, sizeof (buffer));
        if (n > 0)
        {
            output.append (buffer, (size_t) n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;   // no more for now (EAGAIN), or the end
    }
}

void DesktopFileChooser::timerCallback()
{
    if (juceChooserClosed)
    {
        // Cleared before finish, since the callback may delete this object or launch again.
        juceChooserClosed = false;
        finish (juceResults);
        return;
    }

    if (childPid <= 0)
    {
        stopTimer();
        return;
    }

    // Drained on each tick, so a long list of paths cannot fill the pipe and leave the child stuck
    // in its write.
    readOutput();

    int status = 0;
    const auto waited = waitpid (childPid, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR))
        return;

    // Exited (or reaped by someone else, when the status is unknown).
    const bool statusKnown = waited == childPid;
    childPid = -1;
    // Picks up what the child wrote between the first read and its exit, so it must come after
    // waitpid and before close.
    readOutput();
    close (outputFd);
    outputFd = -1;

    // A cancelled dialog exits with a non-zero status and gives no files. When the status is
    // unknown, the output alone decides.
    const bool accepted = ! statusKnown || (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (output.getData()), (int) output.getSize());
    output.reset();

    finish (accepted ? parseOutput (text, isSet (request.flags, juce::FileBrowserComponent::canSelectMultipleItems))
                     : juce::Array<juce::File>());
}

void DesktopFileChooser::finish (juce::Array<juce::File> chosen)
{
    // Stopped before the callback, so that a timer started by a new launch inside it keeps
    // running.
    stopTimer();
    results = std::move (chosen);

    // The callback may own this chooser: nothing of it is touched once the callback is released.
    auto callback = std::move (onClose);
    // A moved-from std::function is in an unspecified state, so the mark of an open dialog is
    // cleared explicitly.
    onClose = nullptr;
    if (callback)
        callback (*this);
}
} // namespace Quillotron
