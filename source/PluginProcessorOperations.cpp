/*
 * Carries out seeks, loop changes and playlist edits for the processor, and decides what follows
 * when an item ends. The transport holds position, loop and play state, the audio engine holds the
 * playback source, and the playlist knows the current item; these may be null, so the code checks
 * them first. Choosing an item raises loadTicket and then calls restartBackgroundLoad(), while
 * emptying the list ends in unloadToPositionZero(). Play state also goes out through the
 * TRANSPORT_PLAYING parameter, whose change comes back through react().
 */
#include "PluginProcessor.h"

#include "audio/AudioEngine.h"
#include "core/ErrorManager.h"
#include "core/PlaylistManager.h"

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

// Transport and playlist operations
void Quillotron3AudioProcessor::seek (double seconds)
{
    if (transportManager != nullptr)
        transportManager->seek (seconds);
    if (audioEngine != nullptr)
        audioEngine->seekSeconds (seconds);
}

void Quillotron3AudioProcessor::setLoopRange (double startSeconds, double endSeconds)
{
    if (transportManager == nullptr)
        return;
    transportManager->setLoopRange (startSeconds, endSeconds);
    const double p = transportManager->getPosition();
    // Jumps only forward to a start that has moved past the position: at 5 s, a range of 8 to 12
    // seeks to 8, but a range of 1 to 3 leaves the position at 5. moveLoopFromParameter() does its
    // own seek after moving the end.
    if (transportManager->isLoopEnabled() && startSeconds > p)
        seek (startSeconds);
}

void Quillotron3AudioProcessor::setLoopEnabled (bool enabled)
{
    if (transportManager == nullptr)
        return;
    transportManager->setLoopEnabled (enabled);
    if (! enabled)
        return;
    double s = transportManager->getLoopStart();
    double e = transportManager->getLoopEnd();
    const double d = transportManager->getDuration();
    // The negated comparisons also catch NaN. An unusable range becomes the whole item, or 0 to 1
    // s while the duration is still unknown, so the loop never has zero length.
    if (! (s < e) || ! (e > 0.0))
    {
        s = 0.0;
        e = d > 0.0 ? d : 1.0;
        transportManager->setLoopRange (0.0, e);
    }
    const double p = transportManager->getPosition();
    // The end is exclusive: with a loop from 10 to 20, positions 5 and 20 both jump to 10, and 15
    // stays.
    if (p < s || p >= e)
        seek (s);
}

void Quillotron3AudioProcessor::selectPlaylistItem (int index)
{
    if (playlistManager == nullptr || ! playlistManager->selectItemByIndex (index))
        return;
    forgetRestoredLoop();
    // Makes loadTicket differ from restoreTicket, so reloadRestoredItemOnce() does not start a
    // second load over this one.
    ++loadTicket;
    const auto item = playlistManager->getCurrentItem();
    if (! item.has_value())
        return;
    if (transportManager != nullptr)
    {
        transportManager->setLoopRange (0.0, item->duration);
        transportManager->setPosition (0.0);
    }
    if (audioEngine != nullptr)
    {
        audioEngine->positionResetRequested.store (true);
        audioEngine->sourceLoading.store (true);
    }
    restartBackgroundLoad();
}

void Quillotron3AudioProcessor::addFilesToPlaylist (const juce::Array<juce::File>& files)
{
    if (playlistManager == nullptr)
        return;

    const Quillotron::ErrorManager::ScopedOrigin reportsConcernThis (instanceId);
    // Read before adding, since afterwards the list no longer tells whether this was the first
    // add. Files added to a list that already has items leave the current item alone.
    const bool wasEmpty = playlistManager->getAllItems().isEmpty();
    const auto ids = playlistManager->addFiles (files);
    if (wasEmpty && ! ids.isEmpty() && playlistManager->selectItemByIndex (0))
    {
        forgetRestoredLoop();
        ++loadTicket;
        restartBackgroundLoad();
    }
}

void Quillotron3AudioProcessor::removeFromPlaylist (const juce::String& id)
{
    if (playlistManager == nullptr)
        return;
    // The index and the active id must be read before the removal, which changes the list they
    // refer to.
    const int prevIndex = playlistManager->getCurrentIndex();
    const auto active = stateManager != nullptr ? stateManager->getActiveFileId().toString() : juce::String();
    const bool wasCurrent = active.isNotEmpty() && active == id;
    if (stateManager == nullptr || id.isEmpty())
        return;
    if (! playlistManager->removeItem (id))
        return;
    if (! wasCurrent)
        return;

    forgetRestoredLoop();
    const int n = playlistManager->getAllItems().size();
    // Paused directly as well as through the parameter: with host sync on, react() ignores
    // TRANSPORT_PLAYING.
    if (transportManager != nullptr)
        transportManager->pause();
    setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);

    if (n > 0)
    {
        // The item after the removed one moves into its index, so the same index selects it.
        // Removing index 2 of three items leaves n = 2, and the new last item, 1, is taken
        // instead.
        if (! playlistManager->selectItemByIndex (prevIndex < n ? prevIndex : n - 1))
            return;
        ++loadTicket;
        const auto item = playlistManager->getCurrentItem();
        if (transportManager != nullptr)
        {
            if (item.has_value())
                transportManager->setLoopRange (0.0, item->duration);
            transportManager->setPosition (0.0);
        }
        if (audioEngine != nullptr)
        {
            audioEngine->positionResetRequested.store (true);
            audioEngine->sourceLoading.store (true);
        }
        restartBackgroundLoad();
        return;
    }

    resetToEmptyPlaylist();
}

// Also drops the loop. A state restore that ends with no items calls unloadToPositionZero() by
// itself, so that its loop switch survives.
void Quillotron3AudioProcessor::resetToEmptyPlaylist()
{
    if (transportManager != nullptr)
    {
        transportManager->setLoopEnabled (false);
        transportManager->setLoopRange (0.0, 0.0);
    }
    unloadToPositionZero();
}

void Quillotron3AudioProcessor::unloadToPositionZero()
{
    if (transportManager != nullptr)
    {
        transportManager->setDuration (0.0);
        transportManager->setPosition (0.0);
    }
    if (audioEngine != nullptr)
    {
        audioEngine->seekSeconds (0.0);
        audioEngine->positionResetRequested.store (true);
        audioEngine->setPlaybackSource (nullptr);
    }
    postToEditor (true);
}

void Quillotron3AudioProcessor::clearPlaylist()
{
    if (playlistManager == nullptr)
        return;
    forgetRestoredLoop();
    if (transportManager != nullptr)
        transportManager->pause();
    setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);
    playlistManager->removeAllItems();
    resetToEmptyPlaylist();
}

std::vector<ql3::PlaylistItem> Quillotron3AudioProcessor::getPlaylist() const
{
    std::vector<ql3::PlaylistItem> result;
    if (playlistManager == nullptr)
        return result;
    // Keeps the manager's order, which getStateInformation() relies on when it saves currentIndex
    // beside these items.
    for (const auto& item : playlistManager->getAllItems())
        result.push_back ({ item.id, juce::File (item.filePath), item.fileName, item.duration, item.isLoaded });
    return result;
}

int Quillotron3AudioProcessor::getMeteringMode() const
{
    // The parameter, not the last block's snapshot: hosts may not call processBlock for a while.
    if (auto* p = dynamic_cast<juce::AudioParameterChoice*> (parameters.getParameter (ql3::id::METERING_MODE.getParamID())))
        return p->getIndex();
    return 0;
}

void Quillotron3AudioProcessor::handleEndOfItem()
{
    // Position reports the audio thread made before this (past the item's end) are stale.
    ++positionEpoch;
    uiPositionPending.store (false);

    // Pauses without writing TRANSPORT_PLAYING: the parameter keeps its value while the list plays
    // on, and only the branches that stop write 0.
    if (transportManager != nullptr)
        transportManager->pause();
    if (playlistManager == nullptr)
    {
        setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);
        return;
    }
    const int i = playlistManager->getCurrentIndex();
    const int n = playlistManager->getAllItems().size();
    // With three items, 0 and 1 move on to the next; 2, and -1 for no current item, fall through
    // to the loop or stop cases.
    if (i >= 0 && i < n - 1)
    {
        selectPlaylistItem (i + 1);
        if (transportManager != nullptr)
            transportManager->play();
        return;
    }
    if (transportManager != nullptr && transportManager->isLoopEnabled())
    {
        // With the loop on, the end of the list wraps to the first item. A list of one item
        // selects and loads that item again.
        selectPlaylistItem (0);
        transportManager->play();
        return;
    }
    if (transportManager != nullptr)
        transportManager->setPosition (0.0);
    if (audioEngine != nullptr)
        audioEngine->seekSeconds (0.0);
    setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);
}
