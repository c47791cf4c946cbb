#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>

#include <optional>

#include "MessageThread.h"
#include "OrderedListenerList.h"

namespace Quillotron
{
class StateManager;

// The playlist: an item cache (the authoritative list, guarded by cacheLock) mirrored into the
// state tree's "Playlist" node, whose "activeFileId" names the current item. Any thread may call
// it; tree writes from threads that may not touch the tree are handed to the message thread.
// Listeners are called on the message thread only.
class PlaylistManager
{
public:
    struct PlaylistItem
    {
        juce::String id;
        juce::String filePath;
        juce::String fileName;
        double duration = 0.0;
        double sampleRate = 0.0;
        int bitDepth = 0;
        int numChannels = 0;
        bool isLoaded = false;
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void playlistItemsChanged() {}
        virtual void currentItemChanged (const juce::String& itemId) { juce::ignoreUnused (itemId); }
    };

    explicit PlaylistManager (StateManager* stateManager);
    ~PlaylistManager();

    // The audio formats playlist files are read with; every format manager that opens playlist
    // files registers them through this.
    static void registerFormats (juce::AudioFormatManager& formatManager);
    // A reader from the format that the file's extension names, compared without the locale
    // (JUCE's own lookup folds case with the C library's, so "X.AIF" fails under a Turkish
    // locale); null when no format takes the file.
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (juce::AudioFormatManager& formats,
                                                                     const juce::File& file);
    // A file that may be opened for reading: a FIFO or a device would block whoever opens it.
    static bool isRegularFile (const juce::File& file);

    juce::Array<juce::String> addFiles (const juce::Array<juce::File>& files);
    void removeAllItems();
    bool removeItem (const juce::String& itemId);
    bool moveItem (int fromIndex, int toIndex);
    bool selectItemByIndex (int index);

    int getCurrentIndex() const;
    std::optional<PlaylistItem> getCurrentItem() const;
    juce::Array<PlaylistItem> getAllItems() const;

    void syncCacheFromState();

    // Message thread only.
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    // Tell the listeners (on the message thread; posted from other threads). The current-changed
    // notification carries "activeFileId" as it is when called.
    void notifyItemsChanged();
    void notifyCurrentChanged();

private:
    void readMetadata (const juce::File& file, PlaylistItem& item);
    void syncCacheFromTree (const juce::ValueTree& playlistNode);

    StateManager* const stateManager;
    juce::Array<PlaylistItem> cache;
    juce::CriticalSection cacheLock;
    juce::AudioFormatManager formatManager;
    juce::CriticalSection formatLock;
    OrderedListenerList<Listener> listeners;
    const messageThread::AliveTokenPtr aliveToken = std::make_shared<messageThread::AliveToken>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaylistManager)
};
} // namespace Quillotron
