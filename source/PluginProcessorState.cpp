#include "PluginProcessor.h"
#include "AsciiText.h"

#include "core/ErrorManager.h"
#include "core/MessageThread.h"
#include "core/PlaylistManager.h"

#include <cmath>
#include <string_view>

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

namespace
{
// What a chunk's XML must not hold for JUCE 7.0.5's parser, checked before the parser sees it:
// nesting deeper than maxDepth (the parser recurses per level; the chunk's own depth is 3), and
// a processing instruction after the root element has begun (followed by text inside an
// element, the parser loops forever). A saved chunk has neither.
bool xmlSafeForParser (const char* text, size_t size, int maxDepth)
{
    // Any "<?" after the first tag, wherever it stands (the parser may end a broken tag early).
    const std::string_view all (text, size);
    for (auto tag = all.find ('<'); tag != std::string_view::npos; tag = all.find ('<', tag + 1))
    {
        if (tag + 1 < size && (text[tag + 1] == '?' || text[tag + 1] == '!'))
            continue;
        if (all.find ("<?", tag) != std::string_view::npos)
            return false;
        break;
    }

    int depth = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (text[i] != '<' || i + 1 >= size)
            continue;
        const char next = text[i + 1];
        if (next == '!' || next == '?')
            continue;
        if (next == '/')
        {
            --depth;
            continue;
        }
        // An opening tag: find its end outside quoted attribute values.
        char quote = 0;
        size_t j = i + 1;
        for (; j < size; ++j)
        {
            const char c = text[j];
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                break;
        }
        const bool selfClosing = j < size && j > i + 1 && text[j - 1] == '/';
        if (! selfClosing && ++depth > maxDepth)
            return false;
        i = j;
    }
    return true;
}
} // namespace

void Quillotron3AudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const Quillotron::messageThread::ModelAccess access;
    using namespace ql3::id;

    juce::ValueTree root ("Quillotron3State");

    auto params = parameters.copyState();
    for (int i = params.getNumChildren(); --i >= 0;)
    {
        auto child = params.getChild (i);
        const auto id = child.getProperty ("id").toString();
        // Every parameter's current value, also where a restored tree held none or text.
        if (auto* value = parameters.getRawParameterValue (id))
            child.setProperty ("value", (double) value->load(), nullptr);
        if (id == TRANSPORT_PLAYING.getParamID() || id == TRANSPORT_SEEK_NORM.getParamID()
            || id == PLAYLIST_CURRENT_INDEX_NORM.getParamID() || id == HOST_SYNC_CAPABLE.getParamID())
            params.removeChild (i, nullptr);
    }
    root.appendChild (params, nullptr);

    juce::ValueTree playlist ("Playlist");
    playlist.setProperty ("currentIndex", playlistManager != nullptr ? playlistManager->getCurrentIndex() : -1, nullptr);
    for (const auto& item : getPlaylist())
    {
        juce::ValueTree node ("Item");
        node.setProperty ("id", item.id, nullptr);
        node.setProperty ("path", item.file.getFullPathName(), nullptr);
        node.setProperty ("name", item.name, nullptr);
        playlist.appendChild (node, nullptr);
    }
    root.appendChild (playlist, nullptr);

    juce::ValueTree transport ("Transport");
    if (transportManager != nullptr)
    {
        transport.setProperty ("loopStart", transportManager->getLoopStart(), nullptr);
        transport.setProperty ("loopEnd", transportManager->getLoopEnd(), nullptr);
        transport.setProperty ("loopEnabled", transportManager->isLoopEnabled(), nullptr);
    }
    root.appendChild (transport, nullptr);

    if (auto xml = root.createXml())
        copyXmlToBinary (*xml, destData);
}

void Quillotron3AudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return;
    const auto* bytes = static_cast<const char*> (data);
    const auto textLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (juce::ByteOrder::littleEndianInt (bytes) != 0x21324356 || textLength <= 0)
        return;
    // JUCE's parser reads past the end of text that is not valid UTF-8 (and see xmlSafeForParser).
    const int textBytes = juce::jmin (sizeInBytes - 8, textLength);
    if (! juce::CharPointer_UTF8::isValidString (bytes + 8, textBytes)
        || ! xmlSafeForParser (bytes + 8, (size_t) textBytes, 64))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! Quillotron::ascii::equalsIgnoreCase (xml->getTagName(), "Quillotron3State"))
        return;

    const Quillotron::messageThread::ModelAccess access;
    const Quillotron::ErrorManager::ScopedOrigin reportsConcernThis (instanceId);
    using namespace ql3::id;
    const auto tree = juce::ValueTree::fromXml (*xml);

    const auto params = tree.getChildWithName (parameters.state.getType());
    if (params.isValid())
    {
        // Rebuilt child by child: only the parameter state's own children (JUCE's "PARAM"; a
        // child of another type would be saved again, and a name the parser mangles would then
        // not read back as itself), each with only an id and a value; a value that is not a
        // finite number gives the parameter its default.
        static const juce::Identifier parameterType ("PARAM");
        juce::ValueTree copy (params.getType());
        for (const auto& child : params)
        {
            if (child.getType() != parameterType)
                continue;
            juce::ValueTree clean (parameterType);
            clean.setProperty ("id", child.getProperty ("id").toString(), nullptr);
            const double v = child.getProperty ("value").toString().getDoubleValue(); // "." in every locale
            if (child.hasProperty ("value") && std::isfinite (v))
                clean.setProperty ("value", v, nullptr);
            copy.appendChild (clean, nullptr);
        }
        parameters.replaceState (copy);
        for (auto* param : getParameters())
            if (! std::isfinite (param->getValue()))
                param->setValueNotifyingHost (param->getDefaultValue());

        setParameterNotifyingHost (HOST_SYNC_CAPABLE, 1.0f);
        setParameterNotifyingHost (TRANSPORT_PLAYING, 0.0f);
        setParameterNotifyingHost (TRANSPORT_SEEK_NORM, 0.0f);
    }

    juce::String savedCurrentPath;
    const auto playlist = tree.getChildWithName ("Playlist");
    if (playlist.isValid() && playlistManager != nullptr)
    {
        playlistManager->removeAllItems();
        const int idx = playlist.hasProperty ("currentIndex") ? (int) playlist.getProperty ("currentIndex") : -1;
        juce::Array<juce::File> files;
        int currentAmongKept = -1; // the saved current item among the files that still exist
        for (int i = 0; i < playlist.getNumChildren(); ++i)
        {
            const auto path = playlist.getChild (i).getProperty ("path").toString();
            if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
                continue;
            const juce::File f (path);
            if (! PlaylistManager::isRegularFile (f))
                continue;
            if (i == idx)
                currentAmongKept = files.size();
            files.add (f);
        }

        if (! files.isEmpty())
        {
            playlistManager->addFiles (files);
            // The added items follow the files in order; one that went away since is missing.
            const auto all = playlistManager->getAllItems();
            for (int f = 0, item = 0; f < files.size() && item < all.size(); ++f)
            {
                if (all[item].filePath != files[f].getFullPathName())
                    continue;
                if (f == currentAmongKept && stateManager != nullptr)
                {
                    playlistManager->selectItemByIndex (item);
                    savedCurrentPath = all[item].filePath;
                }
                ++item;
            }
        }

        // Nothing restored: nothing plays, the transport stands at 0. The loop switch stays as
        // its restored parameter has it.
        if (playlistManager->getAllItems().isEmpty())
        {
            forgetRestoredLoop();
            if (transportManager != nullptr)
                transportManager->pause();
            unloadToPositionZero();
        }
    }

    // A load started from here on (the index parameter's reaction below, or the timer's reload)
    // loads the restored current item; the timer reloads only when none did.
    restoreTicket.store (loadTicket.load());
    reloadRequested.store (true);

    {
        const int n = playlistManager != nullptr ? playlistManager->getAllItems().size() : 0;
        const int c = playlistManager != nullptr ? playlistManager->getCurrentIndex() : -1;
        setParameterNotifyingHost (PLAYLIST_CURRENT_INDEX_NORM, (c < 0 || n < 2) ? 0.0f : (float) c / (float) (n - 1));
    }

    // The saved loop range returns with the saved current item, once that item is loaded.
    forgetRestoredLoop();
    const auto transport = tree.getChildWithName ("Transport");
    if (savedCurrentPath.isNotEmpty() && transport.hasProperty ("loopStart") && transport.hasProperty ("loopEnd"))
    {
        const double start = transport.getProperty ("loopStart");
        const double end = transport.getProperty ("loopEnd");
        const auto current = playlistManager != nullptr ? playlistManager->getCurrentItem() : std::nullopt;
        if (std::isfinite (start) && std::isfinite (end) && start >= 0.0 && start < end && current.has_value()
            && current->filePath == juce::File (savedCurrentPath).getFullPathName())
        {
            restoredLoop = RestoredLoop { current->filePath, start, end };
            restoredLoopEnd.store (end);
            restoredLoopStart.store (start);
        }
    }

    // The restored item starts loading now, not at the timer's next tick: a host that renders
    // right after the restore (an export, perhaps on this very thread) finds it under way.
    reloadRestoredItemOnce (false);
}
