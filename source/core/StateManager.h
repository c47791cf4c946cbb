#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

#include "MessageThread.h"
#include "OrderedListenerList.h"
#include "PlaylistManager.h"
#include "TransportManager.h"

namespace Quillotron
{
class AudioEngine;
class MeteringService;

// Owns the live model, a ValueTree "QuillotronState" with a "Playlist" and a "Transport" node,
// and routes its changes to its own listeners. The tree and the listener lists are message-thread
// data (a thread holding the MessageManagerLock counts as the message thread). For readers on
// other threads it keeps lock-free copies of the transport values and a copy of "activeFileId";
// writes made through it from other threads update those copies at once and are handed to the
// message thread for the tree.
class StateManager : public juce::ValueTree::Listener,
                     public TransportManager::Listener,
                     public PlaylistManager::Listener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void stateChanged (const juce::ValueTree& state) { juce::ignoreUnused (state); }
        virtual void playlistChanged() {}
        virtual void transportStateChanged() {}
    };

    static const juce::Identifier treeType;
    static const juce::Identifier playlistType;
    static const juce::Identifier transportType;
    static const juce::Identifier playlistItemType;
    static const juce::Identifier propIsPlaying;
    static const juce::Identifier propPosition;
    static const juce::Identifier propLoopEnabled;
    static const juce::Identifier propLoopStart;
    static const juce::Identifier propLoopEnd;
    static const juce::Identifier propActiveFileId;
    static const juce::Identifier propFilePath;
    static const juce::Identifier propFileName;
    static const juce::Identifier propFileId;

    StateManager();
    ~StateManager() override;

    // juce::ValueTree::Listener
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int oldIndex, int newIndex) override;
    void valueTreeParentChanged (juce::ValueTree& tree) override;
    // Routes nothing; only re-reads the copies kept for other threads.
    void valueTreeRedirected (juce::ValueTree& tree) override;

    // TransportManager::Listener
    void transportStateChanged (TransportManager::TransportState newState) override;
    void transportPositionChanged (double positionSeconds) override;
    void loopStateChanged (bool enabled, double startSeconds, double endSeconds) override;

    // PlaylistManager::Listener
    void playlistItemsChanged() override;
    void currentItemChanged (const juce::String& itemId) override;

    // Message thread only.
    juce::ValueTree& getStateTree() { return state; }

    void setTransportPlaying (bool playing);
    void setTransportPosition (double seconds);
    void setActiveFileId (const juce::Identifier& id);
    juce::Identifier getActiveFileId() const;

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    static juce::Identifier generateUniqueId();

    void setManagers (AudioEngine* engine, TransportManager* transport, PlaylistManager* playlist, MeteringService* metering);
    MeteringService* getMeteringService() const noexcept { return meteringService; }
    void syncStateFromManagers();

    //==============================================================================
    // Thread-safe access for the transport and playlist managers.

    enum class TransportField
    {
        isPlaying,
        position,
        loopEnabled,
        loopStart,
        loopEnd,
        duration,
        count
    };

    // What the Transport node holds for the field, with the defaults for a missing node or
    // property (false, 0, false, 0, 1, 0). Any thread; lock-free.
    double getTransportValue (TransportField field) const;

    // Writes a Transport property when the node exists (the duration creates the node when it
    // is missing). Any thread.
    void writeTransportValue (TransportField field, double value);

    // Runs change on the tree now where the tree may be touched, otherwise on the message thread
    // (dropped once this state manager is gone).
    void modifyTree (std::function<void (juce::ValueTree& root)> change);

private:
    struct Mirror
    {
        std::atomic<double> values[(size_t) TransportField::count];
        std::atomic<int> pendingWrites[(size_t) TransportField::count];
        std::atomic<bool> hasTransportNode { true };

        juce::SpinLock activeIdLock;
        juce::String activeId;
        int pendingActiveIdWrites = 0;
        std::atomic<bool> hasPlaylistNode { true };
    };

    static const juce::Identifier& propertyFor (TransportField field);
    static double defaultFor (TransportField field);
    juce::ValueTree transportNode() const;
    juce::ValueTree playlistNode() const;
    void refreshTransportMirror (TransportField field);
    void refreshTransportMirror();
    void refreshActiveIdMirror (bool force = false);
    void routePropertyChange (const juce::ValueTree& node);
    void routeStructureChange();

    juce::ValueTree state;
    OrderedListenerList<Listener> listeners;

    AudioEngine* audioEngine = nullptr;
    TransportManager* transportManager = nullptr;
    PlaylistManager* playlistManager = nullptr;
    MeteringService* meteringService = nullptr;

    Mirror mirror;
    const messageThread::AliveTokenPtr aliveToken = std::make_shared<messageThread::AliveToken>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StateManager)
};
} // namespace Quillotron
