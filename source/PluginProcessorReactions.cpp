/*
 * Turns parameter changes into transport, playlist and loop actions, and applies on a timer what
 * other threads have left behind. A change goes straight to react() where the model may be
 * touched; otherwise it waits in the reactions queue until drainReactions() runs it in order. The
 * timer drains that queue first, then handles an item's end, position reports, a restored item's
 * load and the host's position. Raising positionEpoch makes position reports from before a seek or
 * selection stale, and reactedValues holds each parameter as the reactions last saw it.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include "audio/AudioEngine.h"
#include "audio/MeteringService.h"
#include "core/MessageThread.h"
#include "core/PlaylistManager.h"

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

// Parameter reactions
void Quillotron3AudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    // Parameters that are not listened to give -1 and are dropped here, so react() and
    // hasReaction() can use the index unchecked.
    const int index = listenedIndex (parameterID);
    if (index < 0)
        return;

    if (Quillotron::messageThread::mayTouchModel())
    {
        // Older changes from other threads first; inside a drain, a reaction's own write comes
        // before the changes still waiting, as it would have on the message thread.
        if (! draining)
            drainReactions();
        react (index, newValue);
        return;
    }

    // Only parameters with a reaction wait in the queue; the others are read by the next block.
    if (hasReaction (index))
        reactions.push (index, newValue); // the handover's poll drains it
}

// Must agree with react(): a parameter that gets a branch there must not be in this list, or its
// changes from other threads would never reach that branch.
bool Quillotron3AudioProcessor::hasReaction (int index)
{
    using namespace ql3::id;
    const auto& pid = listenedParameters()[(size_t) index]->getParamID();
    for (const auto* none : { &HOST_GAIN, &PLAYLIST_GAIN, &LPF_FREQ, &LPF_ENABLED, &SOURCE_SELECT })
        if (pid == none->getParamID())
            return false;
    return true;
}

// A reaction may write a parameter, which calls parameterChanged() again before the drain is done.
// The flag keeps that inner call from starting a second drain, and the scoped setter clears it on
// every way out.
void Quillotron3AudioProcessor::drainReactions()
{
    if (draining)
        return;
    const juce::ScopedValueSetter<bool> inDrain (draining, true);
    reactions.drain ([this] (int index, float value) { react (index, value); });
}

void Quillotron3AudioProcessor::react (int index, float v)
{
    // Stored before any branch runs, because the branches ask hostSyncOn(). When host sync is
    // switched on, the loop write made by switchHostSync() comes back into react() and must
    // already see it as on.
    reactedValues[(size_t) index] = v;
    const auto& pid = listenedParameters()[(size_t) index]->getParamID();
    const auto is = [&pid] (const juce::ParameterID& other) { return pid == other.getParamID(); };
    using namespace ql3::id;

    if (is (METERING_MODE))
    {
        resetMeteringHolds();
        postToEditor (false);
    }
    else if (is (TRANSPORT_PLAYING))
    {
        // With host sync on, the timer plays and pauses the transport from the host's own state,
        // so the parameter has no say.
        if (hostSyncOn() || transportManager == nullptr)
            return;
        if (v >= 0.5f)
            transportManager->play();
        else
            transportManager->pause();
    }
    else if (is (HOST_SYNC_ENABLED))
        switchHostSync (v);
    else if (is (TRANSPORT_LOOP_ENABLED))
        switchLoop (v);
    else if (is (TRANSPORT_SEEK_NORM))
        seekFromParameter (v);
    else if (is (PLAYLIST_CURRENT_INDEX_NORM))
    {
        // False only while keepIndexParameterOnCurrentItem() writes the parameter; without this
        // check that write would select and load the current item again.
        if (! followingCurrentItem)
            selectFromParameter (v);
    }
    else if (is (LOOP_START_NORM) || is (LOOP_END_NORM))
        moveLoopFromParameter (is (LOOP_START_NORM));
}

void Quillotron3AudioProcessor::resetMeteringHolds()
{
    if (meteringService == nullptr)
        return;
    for (auto source : { MeteringService::MeterSource::Host, MeteringService::MeterSource::Playlist,
                         MeteringService::MeterSource::Output })
        for (auto& hold : meteringService->getMeters (source).peakHold)
            hold.store (0.0f);
}

void Quillotron3AudioProcessor::postToEditor (bool trackChange)
{
    // Not getActiveEditor(): inside a parameter notification it would take the editor lock
    // under the parameter's listener lock, the reverse of the order in which an opening
    // editor attaches to its parameters.
    juce::Component::SafePointer<Quillotron3AudioProcessorEditor> safe (editorForUpdates.getComponent());
    if (safe == nullptr)
        return;
    // The editor may close before the message is delivered, so the callback holds the safe pointer
    // and looks again.
    juce::MessageManager::callAsync ([safe, trackChange] {
        if (auto* e = safe.getComponent())
        {
            if (trackChange)
                e->sendTrackChangeUpdate();
            else
                e->sendMeteringReset();
        }
    });
}

int Quillotron3AudioProcessor::listenedIndex (const juce::String& parameterID)
{
    const auto& ids = listenedParameters();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i]->getParamID() == parameterID)
            return (int) i;
    return -1;
}

// As the reactions have seen it: a host thread's newer value still waiting in the queue is not
// yet the parameter's value in the order of reactions.
bool Quillotron3AudioProcessor::reactedOn (const juce::ParameterID& id) const
{
    const int i = listenedIndex (id.getParamID());
    // A parameter that is not listened to counts as off.
    return i >= 0 && reactedValues[(size_t) i] >= 0.5f;
}

bool Quillotron3AudioProcessor::hostSyncOn() const { return reactedOn (ql3::id::HOST_SYNC_ENABLED); }

// A reaction's own write gives way to a newer host value of the same parameter still waiting:
// on the message thread that value would have come after it.
void Quillotron3AudioProcessor::writeFromReaction (const juce::ParameterID& id, float plainValue)
{
    if (! reactions.isWaiting (listenedIndex (id.getParamID())))
        setParameterNotifyingHost (id, plainValue);
}

// Takes the first positive length from the transport, the loaded source and the playlist item, in
// that order. After an unload the transport has 0, so the others are asked. A result of 0 means
// the length is unknown, and the callers then do nothing.
double Quillotron3AudioProcessor::effectiveDuration() const
{
    if (transportManager != nullptr && transportManager->getDuration() > 0.0)
        return transportManager->getDuration();
    double d = 0.0;
    if (audioEngine != nullptr)
        if (auto cur = audioEngine->getCurrentSource())
            d = cur->getDurationSec();
    if (d <= 0.0 && playlistManager != nullptr)
        if (auto item = playlistManager->getCurrentItem())
            d = item->duration;
    return d > 0.0 ? d : 0.0;
}

// Takes the value in the parameter's own units and converts it to the host's 0 to 1 range. An
// unknown id is ignored.
void Quillotron3AudioProcessor::setParameterNotifyingHost (const juce::ParameterID& id, float plainValue)
{
    if (auto* p = dynamic_cast<juce::RangedAudioParameter*> (parameters.getParameter (id.getParamID())))
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
}

void Quillotron3AudioProcessor::switchHostSync (float v)
{
    if (v < 0.5f)
    {
        // A host position still waiting for the timer would otherwise move the transport after
        // sync has ended.
        hostPositionPending.store (false);
        const bool playing = transportManager != nullptr
                             && transportManager->getState() == TransportManager::TransportState::Playing;
        // The transport followed the host while the parameter was ignored, so the parameter now
        // takes over the transport's state: 1 if it is playing, so that playback goes on.
        writeFromReaction (ql3::id::TRANSPORT_PLAYING, playing ? 1.0f : 0.0f);
        return;
    }

    if (reactedOn (ql3::id::TRANSPORT_LOOP_ENABLED))
        writeFromReaction (ql3::id::TRANSPORT_LOOP_ENABLED, 0.0f);
    // Done directly too, since writeFromReaction() writes nothing while a newer host value waits.
    if (transportManager != nullptr)
        transportManager->setLoopEnabled (false);
}

// Host sync and the loop exclude each other: with sync on, switching the loop on is answered by
// writing the parameter back to 0. That write comes back here with v = 0 and writes nothing more,
// so it ends there.
void Quillotron3AudioProcessor::switchLoop (float v)
{
    if (! hostSyncOn())
    {
        setLoopEnabled (v >= 0.5f);
        return;
    }
    if (v >= 0.5f)
        writeFromReaction (ql3::id::TRANSPORT_LOOP_ENABLED, 0.0f);
    if (transportManager != nullptr)
        transportManager->setLoopEnabled (false);
}

void Quillotron3AudioProcessor::seekFromParameter (float v)
{
    if (hostSyncOn())
        return;
    const double d = effectiveDuration();
    if (d <= 0.0)
        return;
    // Raised before the seek, so that a position the audio thread reported earlier cannot pull the
    // transport back at the next tick. As an example of the seek, v = 0.25 of a 200 s item goes to
    // 50 s.
    ++positionEpoch;
    seek (juce::jlimit (0.0, d, (double) v * d));
}

void Quillotron3AudioProcessor::selectFromParameter (float v)
{
    ++positionEpoch;
    uiPositionPending.store (false);
    uiPosition.store (-1.0);
    if (audioEngine != nullptr)
    {
        audioEngine->positionResetRequested.store (true);
        audioEngine->sourceLoading.store (true);
    }
    if (playlistManager == nullptr)
        return;
    const int n = playlistManager->getAllItems().size();
    if (n < 1)
        return;
    // Spreads the items evenly over 0 to 1 and rounds to the nearest: with five items, 0.6 gives
    // 2.4 and so index 2. keepIndexParameterOnCurrentItem() uses the inverse, and the two must
    // change together.
    const int i = juce::jlimit (0, n - 1, (int) std::lround ((float) (n - 1) * v));
    if (playlistManager->selectItemByIndex (i))
    {
        forgetRestoredLoop();
        ++loadTicket;
        restartBackgroundLoad();
    }
}

// Runs a command parameter's action again without a change of the parameter. Calls from a thread
// that may not touch the model are dropped, not queued. For the loop ids the value is unused, as
// moveLoopFromParameter() reads the parameters itself.
void Quillotron3AudioProcessor::repeatCommand (const juce::String& parameterID, float value)
{
    if (! Quillotron::messageThread::mayTouchModel())
        return;
    drainReactions();
    if (parameterID == ql3::id::TRANSPORT_SEEK_NORM.getParamID())
        seekFromParameter (value);
    else if (parameterID == ql3::id::PLAYLIST_CURRENT_INDEX_NORM.getParamID())
        selectFromParameter (value);
    else if (parameterID == ql3::id::LOOP_START_NORM.getParamID() || parameterID == ql3::id::LOOP_END_NORM.getParamID())
        moveLoopFromParameter (parameterID == ql3::id::LOOP_START_NORM.getParamID());
}

// PLAYLIST_CURRENT_INDEX_NORM shows the current item also after the native side moved on by
// itself (end of an item, removal, the first add, a longer list), so that a selection of another
// item is never taken for a repeat of the parameter's stale value. Setting it selects nothing.
void Quillotron3AudioProcessor::keepIndexParameterOnCurrentItem()
{
    auto* p = dynamic_cast<juce::RangedAudioParameter*> (
        parameters.getParameter (ql3::id::PLAYLIST_CURRENT_INDEX_NORM.getParamID()));
    if (p == nullptr || playlistManager == nullptr)
        return;
    const int c = playlistManager->getCurrentIndex();
    const int n = playlistManager->getAllItems().size();
    if (c < 0 || c >= n)
        return;
    // Index 2 of five items gives 0.5, which selectFromParameter() turns back into 2. A single
    // item gives 0, which also avoids dividing by zero.
    const float wanted = p->convertTo0to1 (n < 2 ? 0.0f : (float) c / (float) (n - 1));
    // The timer comes here on every tick, so an unchanged value must not notify the host again.
    if (p->getValue() == wanted)
        return;
    const juce::ScopedValueSetter<bool> following (followingCurrentItem, true);
    p->setValueNotifyingHost (wanted);
}

void Quillotron3AudioProcessor::moveLoopFromParameter (bool movedStart)
{
    const double d = effectiveDuration();
    if (d <= 0.0)
        return;
    const auto valueOf = [this] (const juce::ParameterID& id) {
        auto* p = parameters.getRawParameterValue (id.getParamID());
        return p != nullptr ? juce::jlimit (0.0, 1.0, (double) p->load()) : 0.0;
    };
    const double s = valueOf (ql3::id::LOOP_START_NORM);
    const double e = valueOf (ql3::id::LOOP_END_NORM);
    // The side that was not moved keeps the transport's seconds, not its parameter's value, which
    // may not match a range set in another way.
    double start = transportManager != nullptr ? transportManager->getLoopStart() : 0.0;
    double end = transportManager != nullptr ? transportManager->getLoopEnd() : d;
    if (movedStart)
        start = d * s;
    else
        end = d * e;
    // Sides that cross are swapped: in a 100 s item looping from 20 to 40, moving the start to 0.6
    // gives 60 and 40, so the loop becomes 40 to 60.
    setLoopRange (juce::jmin (start, end), juce::jmax (start, end));
    // Moving the end restarts the loop from its start; for a moved start, setLoopRange() seeks if
    // it has to.
    if (! movedStart && transportManager != nullptr && transportManager->isLoopEnabled())
        seek (transportManager->getLoopStart());
}

//==============================================================================
// Timer
void Quillotron3AudioProcessor::reloadRestoredItemOnce (bool fromTimer)
{
    // The restore starts it at once where it can; the timer's tick then finds it started.
    const bool requested = fromTimer ? reloadRequested.exchange (false) : reloadRequested.load();
    // Equal tickets mean that no load has begun since the restore. If the restore noted 7 and a
    // selection has since raised loadTicket to 8, that load stands and nothing is started here.
    if (requested && loadTicket.load() == restoreTicket.load())
    {
        ++loadTicket; // one load of the restored item: none started since the restore
        restartBackgroundLoad();
        if (audioEngine != nullptr)
            audioEngine->sourceLoading.store (false);
    }
}

void Quillotron3AudioProcessor::timerCallback()
{
    drainReactions();
    // Comes before the position report below, because handleEndOfItem() discards that report; in
    // the other order the finished item's last position would be applied first.
    if (endReachedPending.exchange (false))
        handleEndOfItem();

    if (uiPositionPending.exchange (false))
    {
        const double position = uiPosition.load();
        const auto epoch = uiPositionEpoch.load();
        // A report made in epoch 4 is dropped once a seek or selection has raised the epoch to 5.
        if (transportManager != nullptr && epoch == positionEpoch.load())
            transportManager->setPosition (position);
    }

    reloadRestoredItemOnce (true);
    reportOfflineWaitsThatRanOut();

    // Switched off through the parameter so that switchHostSync() runs and the host sees the
    // change. It stands before the host position step, as that reaction also clears
    // hostPositionPending.
    if (hostSyncNoPosition.exchange (false))
        if (auto* sync = dynamic_cast<juce::AudioParameterBool*> (
                parameters.getParameter (ql3::id::HOST_SYNC_ENABLED.getParamID())))
            if (sync->get())
                sync->setValueNotifyingHost (0.0f);

    // The flag is cleared before the read, so a position written meanwhile sets it again and is
    // picked up at the next tick.
    if (hostPositionPending.exchange (false, std::memory_order_acquire) && transportManager != nullptr)
    {
        double time = 0.0;
        bool playing = false;
        if (pendingHost.read (time, playing))
        {
            transportManager->setPosition (time);
            if (playing)
                transportManager->play();
            else
                transportManager->pause();
        }
        else
            hostPositionPending.store (true); // mid-write: next tick
    }

    const int capable = hostSyncCapableState.load();
    // 0 and 1 are answers to pass on to the host; -1 marks that there is nothing new, so each is
    // reported once.
    if (capable == 0 || capable == 1)
    {
        if (auto* p = dynamic_cast<juce::AudioParameterBool*> (
                parameters.getParameter (ql3::id::HOST_SYNC_CAPABLE.getParamID())))
            p->setValueNotifyingHost (capable == 1 ? 1.0f : 0.0f);
        hostSyncCapableState.store (-1);
    }

    // Last, so that the parameter already shows an item chosen earlier in this tick.
    keepIndexParameterOnCurrentItem();
}
