#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Quillotron
{
// An asynchronous file dialog of the desktop (zenity, or kdialog in a KDE session or where zenity
// is missing; JUCE's own dialog where neither is installed), used like juce::FileChooser.
//
// Unlike JUCE 7's Linux chooser it starts the dialog program itself: with the start folder given
// explicitly, so the host's working directory is never changed, and with a line feed between the
// chosen paths, so paths that contain ":" come back intact (a path containing a line feed is the
// one that cannot be told apart in a multiple selection). Message thread only; the callback runs
// there once, when the dialog closes, unless the chooser is destroyed first.
class DesktopFileChooser : private juce::Timer
{
public:
    DesktopFileChooser (const juce::String& dialogTitle, const juce::File& initialFileOrDirectory,
                        const juce::String& filePatternsAllowed);
    ~DesktopFileChooser() override;

    // `flags` are juce::FileBrowserComponent's. A second launch while one is open does nothing.
    void launchAsync (int flags, std::function<void (const DesktopFileChooser&)> callback);

    juce::Array<juce::File> getResults() const { return results; }
    juce::File getResult() const { return results.isEmpty() ? juce::File() : results.getFirst(); }

    enum class Program
    {
        zenity,
        kdialog,
        juceDialog
    };

    // What one launch asks of the dialog.
    struct Request
    {
        juce::String title;
        juce::String patterns;
        int flags = 0;
        juce::File startFolder;
        juce::String startName;   // file name offered by a save dialog
    };

    // The dialog program this desktop offers.
    static Program chooseProgram();

    // The argument vector of the dialog program for a request.
    static juce::StringArray commandLine (Program program, const Request& request);

    // The chosen files in the program's output (line-feed separated when several may be chosen).
    static juce::Array<juce::File> parseOutput (const juce::String& output, bool multipleSelection);

    // Replaces the dialog for tests: the function gets each request and a function to call,
    // on the message thread, with the files "chosen" (none for a cancelled dialog).
    using DialogOverride = std::function<void (const Request&, std::function<void (juce::Array<juce::File>)> close)>;
    static void setDialogOverrideForTests (DialogOverride);

private:
    void timerCallback() override;
    void launchProgram (Program);
    void launchJuceDialog();
    void readOutput();
    void finish (juce::Array<juce::File>);

    Request request;
    std::function<void (const DesktopFileChooser&)> onClose;
    juce::Array<juce::File> results;

    pid_t childPid = -1;
    int outputFd = -1;
    juce::MemoryBlock output;

    std::unique_ptr<juce::FileChooser> juceChooser;
    bool juceChooserClosed = false;
    juce::Array<juce::File> juceResults;

    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DesktopFileChooser)
};
} // namespace Quillotron
