#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include "MessageThread.h"
#include "OrderedListenerList.h"

namespace Quillotron
{
class StateManager;

// The playlist side's transport. Its values live on the state tree's "Transport" node; on the
// message thread (or under the MessageManagerLock) getters read the tree, elsewhere they read the
// state manager's lock-free copy. Writes from other threads update that copy at once and hand
// the tree write to the message thread. Listeners are called on the message thread only.
class TransportManager
{
public:
    enum class TransportState
    {
        Stopped = 0,
        Playing = 1,
        Paused = 2
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void transportStateChanged (TransportState newState) { juce::ignoreUnused (newState); }
        virtual void transportPositionChanged (double positionSeconds) { juce::ignoreUnused (positionSeconds); }
        virtual void loopStateChanged (bool enabled, double startSeconds, double endSeconds) { juce::ignoreUnused (enabled, startSeconds, endSeconds); }
    };

    explicit TransportManager (StateManager* stateManager);
    ~TransportManager();

    void play();
    void pause();
    void seek (double seconds);
    void setPosition (double seconds);

    double getPosition() const;
    double getDuration() const;
    bool isPlaying() const;
    bool isLoopEnabled() const;
    double getLoopStart() const;
    double getLoopEnd() const;

    void setDuration (double seconds);
    void setLoopEnabled (bool enabled);
    void setLoopRange (double startSeconds, double endSeconds);

    TransportState getState() const;

    // Message thread only.
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

private:
    void notifyStateChange (TransportState newState);
    void notifyPositionChange (double positionSeconds);
    void notifyLoopChange();

    StateManager* const stateManager;
    OrderedListenerList<Listener> listeners;
    const messageThread::AliveTokenPtr aliveToken = std::make_shared<messageThread::AliveToken>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TransportManager)
};
} // namespace Quillotron
