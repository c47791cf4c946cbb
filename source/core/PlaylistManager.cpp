#include "PlaylistManager.h"

#include "ffmpeg/FFmpegAudioFormat.h"

#include "AsciiText.h"
#include "ErrorManager.h"
#include "StateManager.h"

#include <cmath>

#include <sys/stat.h>

namespace Quillotron
{
namespace
{
// Built once, because making an Identifier looks its text up in JUCE's string pool, while
// comparing two of them is only a pointer comparison.
const juce::Identifier propDuration { "duration" };
const juce::Identifier propSampleRate { "sampleRate" };
const juce::Identifier propBitDepth { "bitDepth" };
const juce::Identifier propNumChannels { "numChannels" };

// What juce::File makes of a stored path, without its assertion on relative paths.
juce::String toAbsolutePath (const juce::String& path)
{
    // An empty path stays empty; resolved as a relative path it would turn into the working
    // directory itself.
    if (path.isEmpty())
        return {};
    if (juce::File::isAbsolutePath (path))
        return juce::File (path).getFullPathName();
    return juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName();
}

juce::String newItemId()
{
    // 32 lower-case hex digits of a version 4 UUID.
    return juce::Uuid().toString();
}
} // namespace

// With a null state manager the playlist stays empty: syncing does nothing and addFiles refuses to
// add.
PlaylistManager::PlaylistManager (StateManager* sm) : stateManager (sm)
{
    registerFormats (formatManager);
    syncCacheFromState();
}

PlaylistManager::~PlaylistManager()
{
    // Comes before any member is destroyed. The release store pairs with the acquire loads in
    // messageThread::post and syncCacheFromState, so a call delivered afterwards returns without
    // touching this object.
    aliveToken->alive.store (false, std::memory_order_release);
}

// A format manager tries its formats in the order of registration, so JUCE's basic formats get a
// file before the platform ones do.
void PlaylistManager::registerFormats (juce::AudioFormatManager& fm)
{
    fm.registerBasicFormats();
    registerPlatformAudioFormats (fm);
}

void PlaylistManager::readMetadata (const juce::File& file, PlaylistItem& item)
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    {
        const juce::ScopedLock sl (formatLock);
        reader = createReaderFor (formatManager, file);
    }

    if (reader == nullptr)
        return;

    item.sampleRate = reader->sampleRate;
    item.bitDepth = (int) reader->bitsPerSample;
    item.numChannels = (int) reader->numChannels;

    // A header with a sample rate of 0 (or garbage) would give an infinite or NaN duration.
    const auto duration = (double) reader->lengthInSamples / reader->sampleRate;
    item.duration = (reader->sampleRate > 0.0 && std::isfinite (duration)) ? duration : 0.0;
}

std::unique_ptr<juce::AudioFormatReader> PlaylistManager::createReaderFor (juce::AudioFormatManager& formats,
                                                                          const juce::File& file)
{
    // AIFF-C files are AIFF's to read; JUCE's reader takes them under ".aif" and ".aiff" only.
    auto extension = file.getFileExtension();
    if (ascii::equalsIgnoreCase (extension, ".aifc"))
        extension = ".aif";
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        for (const auto& candidate : format->getFileExtensions())
        {
            if (! ascii::equalsIgnoreCase (candidate, extension))
                continue;
            if (auto in = file.createInputStream())
                if (auto* reader = format->createReaderFor (in.release(), true))
                    return std::unique_ptr<juce::AudioFormatReader> (reader);
            break;
        }
    }
    return nullptr;
}

bool PlaylistManager::isRegularFile (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

juce::Array<juce::String> PlaylistManager::addFiles (const juce::Array<juce::File>& files)
{
    juce::Array<juce::String> result;

    if (stateManager == nullptr || files.isEmpty())
        return result;

    for (const auto& file : files)
    {
        if (file.getFullPathName().isEmpty() || ! isRegularFile (file))
        {
            ErrorManager::getInstance().reportError (ErrorCode::FileNotFound, "File not found", {}, file.getFullPathName());
            continue;
        }

        const auto path = file.getFullPathName();
        const auto name = file.getFileName();

        stateManager->modifyTree ([path, name] (juce::ValueTree& root)
        {
            auto playlist = root.getChildWithName (StateManager::playlistType);
            if (! playlist.isValid())
                return;

            juce::ValueTree node (StateManager::playlistItemType);
            node.setProperty (StateManager::propFileId, StateManager::generateUniqueId().toString(), nullptr);
            node.setProperty (StateManager::propFilePath, path, nullptr);
            node.setProperty (StateManager::propFileName, name, nullptr);
            playlist.appendChild (node, nullptr);
        });

        PlaylistItem item;
        item.id = newItemId();
        item.filePath = path;
        item.fileName = name;
        item.isLoaded = false;
        readMetadata (file, item);

        {
            const juce::ScopedLock sl (cacheLock);
            cache.add (item);
        }

        result.add (item.id);
    }

    if (! result.isEmpty())
        notifyItemsChanged();

    return result;
}

void PlaylistManager::removeAllItems()
{
    {
        const juce::ScopedLock sl (cacheLock);
        cache.clear();
    }

    if (stateManager != nullptr)
    {
        stateManager->modifyTree ([] (juce::ValueTree& root)
        {
            auto playlist = root.getChildWithName (StateManager::playlistType);
            // Going from the end down means that no removal shifts the index of a child still to
            // be visited.
            for (int i = playlist.getNumChildren(); --i >= 0;)
                playlist.removeChild (i, nullptr);
        });
    }

    notifyItemsChanged();
}

bool PlaylistManager::removeItem (const juce::String& itemId)
{
    if (stateManager == nullptr || itemId.isEmpty())
        return false;

    {
        const juce::ScopedLock sl (cacheLock);
        int index = -1;
        for (int i = 0; i < cache.size(); ++i)
        {
            if (cache.getReference (i).id == itemId)
            {
                index = i;
                break;
            }
        }

        // An unknown id leaves the tree alone and sends no notification.
        if (index < 0)
            return false;

        cache.remove (index);
    }

    stateManager->modifyTree ([itemId] (juce::ValueTree& root)
    {
        auto playlist = root.getChildWithName (StateManager::playlistType);
        for (int i = 0; i < playlist.getNumChildren(); ++i)
        {
            if (playlist.getChild (i).getProperty (StateManager::propFileId).toString() == itemId)
            {
                playlist.removeChild (i, nullptr);
                break;
            }
        }
    });

    notifyItemsChanged();
    return true;
}

// toIndex is the position the item has after the move. Returns false, with nothing changed, for an
// index out of range or a move onto itself.
bool PlaylistManager::moveItem (int fromIndex, int toIndex)
{
    const auto items = getAllItems();
    const auto n = items.size();

    if (n == 0 || fromIndex < 0 || fromIndex >= n || toIndex < 0 || toIndex >= n || fromIndex == toIndex)
        return false;

    // New order as indices into items.
    juce::Array<int> order;
    for (int i = 0; i < n; ++i)
        order.add (i);
    // Moving 0 to 2 in a list of four turns 0,1,2,3 into 1,2,3 and then into 1,2,0,3. When toIndex
    // is the last position it equals the shortened length, and insert appends.
    order.remove (fromIndex);
    order.insert (toIndex, fromIndex);

    if (stateManager == nullptr)
        return false;

    // The cache is reordered itself rather than re-read from the tree: a tree that lags behind
    // (writes of other threads still on their way) or holds duplicate ids must not drop items.
    {
        const juce::ScopedLock sl (cacheLock);
        if (cache.size() != n)
            return false; // changed meanwhile by another thread
        const auto moved = cache.removeAndReturn (fromIndex);
        cache.insert (toIndex, moved);
    }

    stateManager->modifyTree ([items, order] (juce::ValueTree& root)
    {
        auto playlist = root.getChildWithName (StateManager::playlistType);
        if (! playlist.isValid())
            return;

        // Match every item to its own tree child (the first unused one with its id), so that
        // duplicate ids cannot make one child stand for two items; children that match no item
        // keep their place after the reordered ones instead of being dropped.
        juce::Array<juce::ValueTree> children;
        for (int i = 0; i < playlist.getNumChildren(); ++i)
            children.add (playlist.getChild (i));

        juce::Array<bool> used;
        used.insertMultiple (0, false, children.size());

        // For each item, the index of its child, or -1 if it has none. Items with ids A, A, B and
        // children A, B, A give 0, 2, 1; moving the last item to the front makes order 2, 0, 1, so
        // the children are put back as 1, 0, 2, which reads B, A, A.
        juce::Array<int> matched;
        for (const auto& item : items)
        {
            int match = -1;
            for (int c = 0; c < children.size(); ++c)
            {
                if (! used[c] && children.getReference (c).getProperty (StateManager::propFileId).toString() == item.id)
                {
                    match = c;
                    break;
                }
            }
            if (match >= 0)
                used.set (match, true);
            matched.add (match);
        }

        juce::Array<juce::ValueTree> newOrder;
        for (auto index : order)
            if (matched[index] >= 0)
                newOrder.add (children.getReference (matched[index]));
        for (int c = 0; c < children.size(); ++c)
            if (! used[c])
                newOrder.add (children.getReference (c));

        // ValueTree objects are reference-counted handles, so the children removed here live on in
        // newOrder with their properties and are then attached again.
        for (int i = playlist.getNumChildren(); --i >= 0;)
            playlist.removeChild (i, nullptr);
        for (auto& child : newOrder)
            playlist.appendChild (child, nullptr);
    });

    notifyItemsChanged();
    return true;
}

bool PlaylistManager::selectItemByIndex (int index)
{
    if (stateManager == nullptr)
        return false;

    juce::String id;
    {
        const juce::ScopedLock sl (cacheLock);
        if (index < 0 || index >= cache.size())
            return false;
        id = cache.getReference (index).id;
    }

    // Identifier must not be built from an empty string.
    if (id.isEmpty())
        return false;

    // Has to come before the notification, which reads the active id back from the state manager.
    stateManager->setActiveFileId (juce::Identifier (id));
    notifyCurrentChanged();
    return true;
}

// Gives -1 when there is no state manager, nothing is active or the active id is not in the cache.
// The index can go stale as soon as another thread edits the list.
int PlaylistManager::getCurrentIndex() const
{
    if (stateManager == nullptr)
        return -1;

    const auto active = stateManager->getActiveFileId().toString();

    if (active.isEmpty())
        return -1;

    const juce::ScopedLock sl (cacheLock);
    for (int i = 0; i < cache.size(); ++i)
        if (cache.getReference (i).id == active)
            return i;
    return -1;
}

std::optional<PlaylistManager::PlaylistItem> PlaylistManager::getCurrentItem() const
{
    if (stateManager == nullptr)
        return std::nullopt;

    const auto active = stateManager->getActiveFileId().toString();
    if (active.isEmpty())
        return std::nullopt;

    const juce::ScopedLock sl (cacheLock);
    for (const auto& item : cache)
        if (item.id == active)
            return item;
    return std::nullopt;
}

juce::Array<PlaylistManager::PlaylistItem> PlaylistManager::getAllItems() const
{
    const juce::ScopedLock sl (cacheLock);
    // The copy is made before the lock is released, so callers can iterate over it while other
    // threads edit the list.
    return cache;
}

void PlaylistManager::syncCacheFromState()
{
    if (stateManager == nullptr)
        return;

    // modifyTree is used here only to read, so that the tree is accessed where that is allowed.
    // The call may be delivered later, so the cache can still hold its old contents when this
    // returns, also after construction.
    stateManager->modifyTree ([this, token = aliveToken] (juce::ValueTree& root)
    {
        if (token->alive.load (std::memory_order_acquire))
            syncCacheFromTree (root.getChildWithName (StateManager::playlistType));
    });
}

void PlaylistManager::syncCacheFromTree (const juce::ValueTree& playlist)
{
    const juce::ScopedLock sl (cacheLock);

    // Without a playlist node the cache is kept as it is. A node that exists but has no children
    // empties it.
    if (! playlist.isValid())
        return;

    cache.clearQuick();

    for (const auto& child : playlist)
    {
        if (! child.hasType (StateManager::playlistItemType))
            continue;

        PlaylistItem item;
        item.id = child.getProperty (StateManager::propFileId).toString();
        item.filePath = toAbsolutePath (child.getProperty (StateManager::propFilePath).toString());
        // An item stored without a name takes the last part of its path.
        item.fileName = child.hasProperty (StateManager::propFileName) ? child.getProperty (StateManager::propFileName).toString()
                                                                       : juce::File (item.filePath).getFileName();
        // Properties missing from the tree read as 0, the same value an unreadable file gets. No
        // file is opened here.
        item.duration = (double) child.getProperty (propDuration, 0.0);
        item.sampleRate = (double) child.getProperty (propSampleRate, 0.0);
        item.bitDepth = (int) child.getProperty (propBitDepth, 0);
        item.numChannels = (int) child.getProperty (propNumChannels, 0);
        item.isLoaded = false;
        cache.add (item);
    }
}

void PlaylistManager::addListener (Listener* listener) { listeners.add (listener); }
void PlaylistManager::removeListener (Listener* listener) { listeners.remove (listener); }

//==============================================================================
void PlaylistManager::notifyItemsChanged()
{
    // Tests for the message thread itself, so a thread that merely holds the MessageManagerLock
    // still posts. On the message thread the listeners have run by the time this returns.
    if (messageThread::isCurrent())
    {
        listeners.call ([] (Listener& l) { l.playlistItemsChanged(); });
        return;
    }

    messageThread::post (aliveToken, [this] { listeners.call ([] (Listener& l) { l.playlistItemsChanged(); }); });
}

void PlaylistManager::notifyCurrentChanged()
{
    const auto id = stateManager != nullptr ? stateManager->getActiveFileId().toString() : juce::String();

    if (messageThread::isCurrent())
    {
        listeners.call ([&id] (Listener& l) { l.currentItemChanged (id); });
        return;
    }

    // The id is captured by value because the local is gone by the time the message arrives. The
    // inner lambda can take it by reference, since listeners.call finishes before the outer one
    // ends.
    messageThread::post (aliveToken, [this, id] { listeners.call ([&id] (Listener& l) { l.currentItemChanged (id); }); });
}
} // namespace Quillotron
