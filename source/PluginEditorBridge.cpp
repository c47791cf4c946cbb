// The page's native functions: playlist actions with their file choosers and M3U8 files, window
// resizing, the "ready" push, key forwarding and links.

#include "PluginEditor.h"
#include "AsciiText.h"
#include "PluginProcessor.h"

#include "editor/DesktopFileChooser.h"
#include "editor/EditorWindowSize.h"
#include "editor/KeyEventForwarder.h"
#include "editor/LinkOpener.h"
#include "editor/M3U8PlaylistFile.h"

#include <cmath>
#include <limits>

namespace
{
using Flags = juce::FileBrowserComponent::FileChooserFlags;

// A page value as a 32-bit integer the way juce::var converts it (fractions cut toward zero,
// text parsed), with numbers beyond the range held at its ends rather than overflowing.
int toInt32 (const juce::var& value)
{
    if (value.isDouble())
    {
        const auto d = (double) value;
        // NaN would pass through jlimit, since each comparison with it is false, and casting it to
        // int is undefined. Infinities leave here too and become 0, not an end of the range.
        if (! std::isfinite (d))
            return 0;
        return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), d);
    }
    // A whole number too wide for int is held as well: 3000000000 comes out as 2147483647 instead
    // of wrapping to a negative index.
    if (value.isInt64())
        return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(), (juce::int64) std::numeric_limits<int>::max(), (juce::int64) value);
    return (int) value;
}

// Stands for one open file chooser: counts it in the editor's openDialogs while it lives.
struct ModalDialogGuard
{
    explicit ModalDialogGuard (juce::Component::SafePointer<Quillotron3AudioProcessorEditor> e, std::atomic<std::int32_t>& count)
        : editor (e), openDialogs (count)
    {
        ++openDialogs;
    }

    // The count is a member of the editor, so it may be touched only while the editor exists; a
    // dialog that outlives its editor leaves it alone.
    ~ModalDialogGuard()
    {
        if (editor != nullptr)
            --openDialogs;
    }

    juce::Component::SafePointer<Quillotron3AudioProcessorEditor> editor;
    std::atomic<std::int32_t>& openDialogs;
};
} // namespace

//==============================================================================
// "playlist_action"

void Quillotron3AudioProcessorEditor::handlePlaylistAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
{
    // args[0] names the action and the rest are its operands. Each branch below either calls
    // completion or moves it into openFileChooser, never both.
    if (args.isEmpty())
    {
        completion (false);
        return;
    }

    const auto action = args[0].toString();
    const bool isChooserAction = action == "add" || action == "export" || action == "import";

    // One chooser at a time for this editor: openFileChooser raises the count before it launches,
    // so a second request is refused while the first dialog is up. Actions without a chooser still
    // work meanwhile.
    if (isChooserAction && openDialogs.load() > 0)
    {
        completion (false);
        return;
    }

    if (action == "add")
    {
        openFileChooser (action, std::move (completion));
    }
    else if (action == "remove" && args.size() >= 2)
    {
        processorRef.removeFromPlaylist (args[1].toString());
        sendPlaylistUpdate();
        completion (true);
    }
    else if (action == "reorder" && args.size() >= 3)
    {
        if (auto* playlist = processorRef.playlistManager.get())
            playlist->moveItem (toInt32 (args[1]), toInt32 (args[2]));
        sendPlaylistUpdate();
        completion (true);
    }
    else if (action == "select" && args.size() >= 2)
    {
        auto index = (double) args[1];
        if (! std::isfinite (index))
            index = 0.0;

        // An empty playlist has nothing to select, and stopping here keeps the upper limit n - 1
        // below from going negative.
        const auto n = (int) processorRef.getPlaylist().size();
        if (n <= 0)
        {
            completion (false);
            return;
        }

        if (auto* parameter = processorRef.parameters.getParameter (ql3::id::PLAYLIST_CURRENT_INDEX_NORM.getParamID()))
        {
            // The index is held within a billion either way so that rounding can't overflow int,
            // then within the playlist, and becomes a 0 to 1 position. With 5 items, index 2 gives
            // 2 / 4 = 0.5, and index 9 is held at 4 and gives 1.0. A single item would divide by
            // zero, so it gets 0.
            const auto i = juce::jlimit (0, n - 1, juce::roundToInt (juce::jlimit (-1.0e9, 1.0e9, index)));
            const auto value = n == 1 ? 0.0f : (float) i / (float) (n - 1);
            // The selection goes through the parameter, not the playlist manager, so the host is
            // told of it too.
            parameter->setValueNotifyingHost (value);
        }
        completion (true);
    }
    else if (action == "clear")
    {
        processorRef.clearPlaylist();
        sendPlaylistUpdate();
        completion (true);
    }
    else if (action == "export" || action == "import")
    {
        openFileChooser (action, std::move (completion));
    }
    else
    {
        completion (false);
    }
}

void Quillotron3AudioProcessorEditor::openFileChooser (const juce::String& action, NativeFunctionCompletion completion)
{
    std::shared_ptr<Quillotron::DesktopFileChooser> chooser;
    int flags = 0;

    if (action == "add")
    {
        chooser = std::make_shared<Quillotron::DesktopFileChooser> ("Select Audio Files", juce::File(),
                                                                    "*.wav;*.aif;*.aiff;*.aifc;*.caf;*.mp3;*.flac;*.ogg;*.m4a;*.aac");
        flags = Flags::openMode | Flags::canSelectFiles | Flags::canSelectMultipleItems;
    }
    else if (action == "export")
    {
        chooser = std::make_shared<Quillotron::DesktopFileChooser> ("Export Playlist as M3U8", juce::File(), "*.m3u8");
        flags = Flags::saveMode | Flags::canSelectFiles | Flags::warnAboutOverwriting;
    }
    else
    {
        chooser = std::make_shared<Quillotron::DesktopFileChooser> ("Import Playlist from M3U8", juce::File(), "*.m3u8;*.m3u");
        flags = Flags::openMode | Flags::canSelectFiles;
    }

    auto guard = std::make_shared<ModalDialogGuard> (selfPointer, openDialogs);

    // The callback keeps its chooser alive until the dialog has closed; a chooser that closes
    // after its editor has gone (or begun to close) changes nothing and answers nothing.
    chooser->launchAsync (flags, [safe = selfPointer, completion = std::move (completion), chooser, guard, action]
                                 (const Quillotron::DesktopFileChooser& closed)
    {
        auto* editor = safe.getComponent();
        if (editor == nullptr || editor->shuttingDown.load())
            return;

        if (action == "add")
        {
            const auto files = closed.getResults();
            if (files.isEmpty())
            {
                completion (false);
                return;
            }
            editor->processorRef.addFilesToPlaylist (files);
            editor->sendPlaylistUpdate();
            completion (true);
        }
        else if (action == "export")
        {
            // A name typed without an extension gets the playlist's, so the import filter finds it.
            auto target = closed.getResult();
            if (target.getFullPathName().isNotEmpty() && target.getFileExtension().isEmpty())
                target = target.withFileExtension (".m3u8");
            completion (target.getFullPathName().isNotEmpty() && editor->exportPlaylistToM3U8 (target));
        }
        else
        {
            completion (editor->importPlaylistFromM3U8 (closed.getResult()));
        }
    });
}

//==============================================================================
// M3U8 files

bool Quillotron3AudioProcessorEditor::exportPlaylistToM3U8 (const juce::File& target)
{
    std::vector<Quillotron::M3U8PlaylistFile::Entry> entries;
    for (const auto& item : processorRef.getPlaylist())
        entries.push_back ({ item.name, item.duration, item.file });

    return Quillotron::M3U8PlaylistFile::write (target, entries);
}

bool Quillotron3AudioProcessorEditor::importPlaylistFromM3U8 (const juce::File& source)
{
    // The file is read before the playlist is cleared, so a source that gives no result returns
    // false and leaves the current playlist as it was.
    const auto files = Quillotron::M3U8PlaylistFile::readExistingFiles (source);
    if (! files)
        return false;

    // An import replaces the playlist, also when no line names an existing file.
    processorRef.clearPlaylist();
    if (! files->isEmpty())
        processorRef.addFilesToPlaylist (*files);
    // Sent after both changes, so this event carries the finished list and not the cleared one in
    // between.
    sendPlaylistUpdate();
    return true;
}

//==============================================================================
// "window_action", "system_action", "open_url"

void Quillotron3AudioProcessorEditor::handleWindowAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
{
    const auto size = Quillotron::EditorWindowSize::sizeForAction (args, { getWidth(), getHeight() });
    if (! size)
    {
        completion (false);
        return;
    }

    // The top left corner stays put. JUCE calls resized() from within setBounds when the size
    // changes, so that has run by the time the page is answered.
    setBounds (getX(), getY(), size->x, size->y);
    completion (true);
}

void Quillotron3AudioProcessorEditor::handleSystemAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
{
    if (args.isEmpty())
    {
        completion (false);
        return;
    }

    const auto action = args[0].toString();

    if (action == "ready")
    {
        // Every "ready" gets the initial state: a page that loads again inside the same editor
        // (after being blanked, or in a restarted web view) starts empty otherwise.
        readyHandled.exchange (true); // kept as the record of the first "ready"; every "ready" pushes
        sendInitialParameters();
        sendPlaylistUpdate();
        sendTransportStateUpdate();
        sentAnything = false; // the levels and meters again with the next tick, changed or not
        completion (true);
        return;
    }

    if (action == "forward_key_event")
    {
        if (args.size() < 2 || args[1].getDynamicObject() == nullptr)
        {
            completion (false);
            return;
        }

        const auto& event = args[1];
        const auto type = event.getProperty ("type", {}).toString();
        if (! Quillotron::ascii::equalsIgnoreCase (type, "keydown") && ! Quillotron::ascii::equalsIgnoreCase (type, "keyup"))
        {
            completion (false);
            return;
        }

        completion (Quillotron::KeyEventForwarder::dispatchKeyEventUsingCocoa (event, this));
        return;
    }

    completion (false);
}

void Quillotron3AudioProcessorEditor::sendInitialParameters()
{
    auto* payload = new juce::DynamicObject();
    // The var shares ownership of the new object, so the raw payload pointer used by the lambdas
    // stays valid until this method returns.
    juce::var object (payload);
    auto& state = processorRef.parameters;

    // get() gives the value in the parameter's own units, not its 0 to 1 position. A parameter
    // that is missing or of another type fails the cast, and its key is left out of the event.
    const auto floatValue = [&] (const juce::ParameterID& id, const char* key)
    {
        if (auto* p = dynamic_cast<juce::AudioParameterFloat*> (state.getParameter (id.getParamID())))
            payload->setProperty (key, (double) p->get());
    };
    const auto boolValue = [&] (const juce::ParameterID& id, const char* key)
    {
        if (auto* p = dynamic_cast<juce::AudioParameterBool*> (state.getParameter (id.getParamID())))
            payload->setProperty (key, p->get());
    };
    // An optional, since index 0 is a real choice and couldn't also stand for a missing parameter.
    const auto choiceIndex = [&] (const juce::ParameterID& id) -> std::optional<int>
    {
        if (auto* p = dynamic_cast<juce::AudioParameterChoice*> (state.getParameter (id.getParamID())))
            return p->getIndex();
        return std::nullopt;
    };

    floatValue (ql3::id::HOST_GAIN, "hostGain");
    floatValue (ql3::id::PLAYLIST_GAIN, "playlistGain");
    floatValue (ql3::id::LPF_FREQ, "lpfFreq");
    boolValue (ql3::id::LPF_ENABLED, "lpfEnabled");
    if (const auto source = choiceIndex (ql3::id::SOURCE_SELECT))
    {
        // The flag is true for index 1 only; sourceSelectIndex carries the exact choice.
        payload->setProperty ("sourceSelect", *source == 1);
        payload->setProperty ("sourceSelectIndex", *source);
    }
    if (const auto mode = choiceIndex (ql3::id::METERING_MODE))
        payload->setProperty ("meteringModeIndex", *mode);
    boolValue (ql3::id::HOST_SYNC_ENABLED, "hostSyncEnabled");
    boolValue (ql3::id::HOST_SYNC_CAPABLE, "hostSyncCapable");

    emitEvent ("initialParameters", object);
}

void Quillotron3AudioProcessorEditor::handleOpenUrl (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
{
    const auto url = args.isEmpty() ? juce::String() : args[0].toString();
    // An absent or empty link is answered false without calling the opener.
    completion (url.isNotEmpty() && Quillotron::LinkOpener::open (url));
}
