/*
 * Turns play, pause, seek and loop calls into writes on the state manager followed by listener
 * calls. It stores no transport value itself: every getter asks the state manager again. The write
 * comes before the notification, and a StateManager registered through setManagers is one of the
 * listeners, so it receives each notified value a second time. Without a state manager the
 * commands do nothing.
 */
#include "TransportManager.h"

#include "StateManager.h"

#include <cmath>

namespace Quillotron
{
using Field = StateManager::TransportField;

namespace
{
double finiteOrZero (double x) { return std::isfinite (x) ? x : 0.0; }
} // namespace

TransportManager::TransportManager (StateManager* sm) : stateManager (sm) {}

TransportManager::~TransportManager()
{
    // Notifications still queued hold a raw this pointer; the cleared token marks them as
    // outdated.
    aliveToken->alive.store (false, std::memory_order_release);
}

void TransportManager::play()
{
    // Playing twice is ignored, so listeners hear only real transitions.
    if (stateManager == nullptr || isPlaying())
        return;

    stateManager->setTransportPlaying (true);
    notifyStateChange (TransportState::Playing);
}

void TransportManager::pause()
{
    if (stateManager == nullptr || ! isPlaying())
        return;

    stateManager->setTransportPlaying (false);
    notifyStateChange (TransportState::Paused);
}

void TransportManager::seek (double seconds)
{
    if (stateManager == nullptr)
        return;

    // Must come before the clamp. NaN fails both comparisons, so std::min would return the
    // duration and the seek would land at the end.
    seconds = finiteOrZero (seconds);
    const auto d = getDuration();
    // With a duration of 10, seeking to 12 gives 10 and seeking to -3 gives 0. A duration of 0
    // means there is no limit to apply, so 12 stays 12.
    const auto position = d > 0.0 ? (seconds < 0.0 ? 0.0 : std::min (d, seconds)) : seconds;

    stateManager->setTransportPosition (position);
    notifyPositionChange (position);
}

void TransportManager::setPosition (double seconds)
{
    if (stateManager == nullptr)
        return;

    // Unlike seek, this does not clamp to the duration.
    seconds = finiteOrZero (seconds);
    stateManager->setTransportPosition (seconds);
    notifyPositionChange (seconds);
}

double TransportManager::getPosition() const { return stateManager != nullptr ? stateManager->getTransportValue (Field::position) : 0.0; }
double TransportManager::getDuration() const { return stateManager != nullptr ? stateManager->getTransportValue (Field::duration) : 0.0; }
bool TransportManager::isPlaying() const { return stateManager != nullptr && stateManager->getTransportValue (Field::isPlaying) != 0.0; }
bool TransportManager::isLoopEnabled() const { return stateManager != nullptr && stateManager->getTransportValue (Field::loopEnabled) != 0.0; }
double TransportManager::getLoopStart() const { return stateManager != nullptr ? stateManager->getTransportValue (Field::loopStart) : 0.0; }
// Without a state manager every getter gives its neutral value, the loop end included.
double TransportManager::getLoopEnd() const { return stateManager != nullptr ? stateManager->getTransportValue (Field::loopEnd) : 0.0; }

void TransportManager::setDuration (double seconds)
{
    // Sends no notification of its own; observers learn of a new duration through the state tree.
    if (stateManager != nullptr)
        stateManager->writeTransportValue (Field::duration, seconds);
}

void TransportManager::setLoopEnabled (bool enabled)
{
    if (stateManager == nullptr)
        return;

    stateManager->writeTransportValue (Field::loopEnabled, enabled ? 1.0 : 0.0);
    notifyLoopChange();
}

void TransportManager::setLoopRange (double startSeconds, double endSeconds)
{
    if (stateManager == nullptr)
        return;

    stateManager->writeTransportValue (Field::loopStart, startSeconds);
    stateManager->writeTransportValue (Field::loopEnd, endSeconds);
    notifyLoopChange();
}

TransportManager::TransportState TransportManager::getState() const
{
    // The state is derived, not stored: when not playing, a position above 0 counts as Paused and
    // anything else as Stopped, so a pause at 0 reads as Stopped.
    if (isPlaying())
        return TransportState::Playing;
    if (getPosition() > 0.0)
        return TransportState::Paused;
    return TransportState::Stopped;
}

void TransportManager::addListener (Listener* listener) { listeners.add (listener); }
void TransportManager::removeListener (Listener* listener) { listeners.remove (listener); }

//==============================================================================
void TransportManager::notifyStateChange (TransportState newState)
{
    // Stricter than the check for touching the model: a thread that merely holds the
    // MessageManagerLock may write the tree but has to post its notifications.
    if (messageThread::isCurrent())
    {
        listeners.call ([newState] (Listener& l) { l.transportStateChanged (newState); });
        return;
    }

    messageThread::post (aliveToken, [this, newState]
    {
        listeners.call ([newState] (Listener& l) { l.transportStateChanged (newState); });
    });
}

void TransportManager::notifyPositionChange (double positionSeconds)
{
    if (messageThread::isCurrent())
    {
        listeners.call ([positionSeconds] (Listener& l) { l.transportPositionChanged (positionSeconds); });
        return;
    }

    messageThread::post (aliveToken, [this, positionSeconds]
    {
        listeners.call ([positionSeconds] (Listener& l) { l.transportPositionChanged (positionSeconds); });
    });
}

void TransportManager::notifyLoopChange()
{
    // Read on the calling thread, so a posted notification carries the values of this moment.
    // After setLoopRange (2, 6) on another thread these come from the mirror, which has 2 and 6
    // before the tree does.
    const auto enabled = isLoopEnabled();
    const auto start = getLoopStart();
    const auto end = getLoopEnd();

    if (messageThread::isCurrent())
    {
        listeners.call ([=] (Listener& l) { l.loopStateChanged (enabled, start, end); });
        return;
    }

    messageThread::post (aliveToken, [this, enabled, start, end]
    {
        listeners.call ([=] (Listener& l) { l.loopStateChanged (enabled, start, end); });
    });
}
} // namespace Quillotron
