#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ParameterIDs.h"
#include "ReactionQueue.h"
#include "core/StateManager.h"
#include "core/TransportManager.h"

namespace Quillotron
{
class AudioEngine;
class MeteringService;
class PlaylistManager;
class IPlaybackSource;
} // namespace Quillotron

namespace ql3
{
namespace loaders
{
struct Lifetime;
}

// The processor's copy of one playlist item, for the editor and the state chunk.
struct PlaylistItem
{
    juce::String id;
    juce::File file;
    juce::String name;
    double duration = 0.0;
    bool isLoaded = false;
};
} // namespace ql3

// The object the host talks to. The host may construct, restore, query and destroy it on threads
// of its own while JUCE's message thread runs its timer and posted calls: every such entry works
// on the model only on the message thread or under the MessageManagerLock. processBlock runs on
// the host's audio thread and reaches the members below only through atomics.
class Quillotron3AudioProcessorEditor;

class Quillotron3AudioProcessor : public juce::AudioProcessor,
                                  public juce::AudioProcessorValueTreeState::Listener,
                                  public Quillotron::StateManager::Listener,
                                  public Quillotron::TransportManager::Listener,
                                  public juce::Timer
{
    // Held from the start of the destructor (when it runs off the message thread) until the last
    // member is gone: declared first, destroyed last.
    std::unique_ptr<juce::MessageManagerLock> destructionLock;

public:
    Quillotron3AudioProcessor();
    ~Quillotron3AudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;
    using Quillotron::StateManager::Listener::transportStateChanged;
    void transportStateChanged (Quillotron::TransportManager::TransportState) override {}
    void transportPositionChanged (double) override {}
    void loopStateChanged (bool, double, double) override {}
    void timerCallback() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Parameters with a listener, in registration order (HOST_SYNC_CAPABLE has none).
    static const std::array<const juce::ParameterID*, 13>& listenedParameters();

    //==============================================================================
    // Transport and playlist operations. seek, setLoopEnabled and setLoopRange run on the
    // caller's thread; the playlist operations on the message thread.
    void seek (double seconds);
    void setLoopEnabled (bool enabled);
    void setLoopRange (double startSeconds, double endSeconds);
    void selectPlaylistItem (int index);
    void addFilesToPlaylist (const juce::Array<juce::File>& files);
    void removeFromPlaylist (const juce::String& id);
    void clearPlaylist();
    std::vector<ql3::PlaylistItem> getPlaylist() const;
    int getMeteringMode() const;

    // A seek, selection or loop point from the page whose value equals the parameter's: the
    // parameter attachment drops such a repeat, so the editor hands it here (message thread) to
    // act all the same; a selection of the current item loads it again from the start.
    void repeatCommand (const juce::String& parameterID, float value);

    // Background loading of the current item (message thread).
    void asyncLoadAndApplyCurrentItem();
    void restartBackgroundLoad();

    // Above this many bytes of float samples held at the peak of its load (the decoded file with
    // its stereo copy, or that copy with its conversion to the host's rate) an .m4a/.aac file is
    // streamed through the same reader instead of being decoded into memory (1 GiB: about 45
    // minutes of 48 kHz stereo at the host's rate, about 24 converted from 44.1 kHz).
    static constexpr juce::int64 maxInMemoryBytes = juce::int64 (1) << 30;

    // Reactions that arrive off the message thread wait here (see ReactionQueue).
    static constexpr int reactionCapacity = 1024;

    // This instance among the process's, for errors that concern it (never 0).
    const juce::uint64 instanceId = nextInstanceId.fetch_add (1) + 1;

    //==============================================================================
    std::atomic<float> outputLevelDb[2] { { 0.0f }, { 0.0f } };

    std::unique_ptr<Quillotron::StateManager> stateManager;
    std::unique_ptr<Quillotron::AudioEngine> audioEngine;
    std::unique_ptr<Quillotron::TransportManager> transportManager;
    std::unique_ptr<Quillotron::PlaylistManager> playlistManager;
    std::unique_ptr<Quillotron::MeteringService> meteringService;

    juce::AudioProcessorValueTreeState parameters;

    std::atomic<juce::uint64> positionEpoch { 0 };
    std::atomic<double> uiPosition { -1.0 };
    std::atomic<bool> uiPositionPending { false };
    std::atomic<juce::uint64> uiPositionEpoch { 0 };
    std::atomic<bool> reloadRequested { false };
    std::atomic<bool> loadInProgress { false };
    std::atomic<juce::uint64> loadTicket { 0 };
    std::atomic<juce::uint64> restoreTicket { 0 }; // the load ticket when the last restore made its playlist
    std::mutex loaderMutex;
    std::thread loaderThread;
    std::shared_ptr<ql3::loaders::Lifetime> loaderLifetime; // guarded by loaderMutex
    // Shared with every loader, so a loader that outlives the processor can still read it.
    const std::shared_ptr<std::atomic<bool>> loaderShuttingDown = std::make_shared<std::atomic<bool>> (false);
    std::atomic<int> hostSyncCapableState { -1 };
    std::atomic<bool> hostSyncNoPosition { false };
    std::atomic<bool> hostPositionPending { false };

    // The host's play state and time, handed from the audio thread (the only writer) to the
    // timer as one consistent pair: a sequence count, odd while a write is in progress.
    struct HostPosition
    {
        void publish (double timeSeconds, bool playing) noexcept;
        bool read (double& timeSeconds, bool& playing) const noexcept; // false: none consistent yet

        std::atomic<juce::uint32> sequence { 0 };
        std::atomic<double> time { 0.0 };
        std::atomic<bool> playing { false };
    };
    HostPosition pendingHost;

    // What a loader posts to the message thread; the source itself waits in the handoff.
    struct LoadResult
    {
        juce::WeakReference<Quillotron3AudioProcessor> processor;
        bool success = false;
        juce::uint64 ticket = 0;
        std::shared_ptr<Quillotron::IPlaybackSource> stale; // an older result nobody took, to release
        bool keepsPlace = false;
    };
    // The apply step: message thread; does nothing once the processor is gone.
    static void deliverLoadResult (LoadResult& result);

    // The last finished load, for the message thread's apply step and, in offline processing, for
    // the audio thread, which installs it itself (the message thread may be the one rendering).
    // Whoever claims it takes the source and installs it; the apply step does the rest as usual.
    struct LoadHandoff
    {
        std::mutex lock;
        juce::uint64 ticket = 0;
        bool finished = false; // a result for `ticket` is here (no source: the load failed)
        bool claimed = false;
        bool keepsPlace = false; // the same item converted anew: it takes over where the old one is
        std::shared_ptr<Quillotron::IPlaybackSource> source;
    };
    const std::shared_ptr<LoadHandoff> loadHandoff = std::make_shared<LoadHandoff>();

    // How long an offline block waits for a pending load before it renders without it.
    static constexpr int offlineLoadWaitMs = 10000;

private:
    // Carries what the audio thread and the host's threads left (the reaction queue, the end of
    // an item) over to the message thread, polled every 10 ms: nothing is posted to it from those
    // threads (JUCE's posting locks, allocates and writes to a pipe).
    class MessageThreadHandover : private juce::Timer
    {
    public:
        explicit MessageThreadHandover (Quillotron3AudioProcessor& p) : owner (p) { startTimer (10); }
        ~MessageThreadHandover() override { stopTimer(); }
        void stop() { stopTimer(); }

    private:
        void timerCallback() override
        {
            owner.drainReactions();
            if (owner.endReachedPending.exchange (false))
                owner.handleEndOfItem();
        }

        Quillotron3AudioProcessor& owner;
    };

    struct RestoredLoop
    {
        juce::String path;
        double start = 0.0, end = 0.0;
    };

    void assemble();
    void teardown();

    void react (int parameterIndex, float value);
    void drainReactions();
    static bool hasReaction (int parameterIndex);
    void resetMeteringHolds();
    void switchHostSync (float value);
    void switchLoop (float value);
    void seekFromParameter (float value);
    void selectFromParameter (float value);
    void moveLoopFromParameter (bool start);
    void keepIndexParameterOnCurrentItem();
    void stopLoader();
    void endLoaderForTeardown();
    bool hostSyncOn() const;
    double effectiveDuration() const;
    void setParameterNotifyingHost (const juce::ParameterID& id, float plainValue);
    void writeFromReaction (const juce::ParameterID& id, float plainValue);
    bool reactedOn (const juce::ParameterID& id) const;
    static int listenedIndex (const juce::String& parameterID); // -1 for one without a listener
    void postToEditor (bool trackChange);
    // Transport and engine after the last item went: no loop, no duration, position 0, no source.
    void resetToEmptyPlaylist();
    // No duration, position 0, no source (the loop as it is); the editor hears of the change.
    void unloadToPositionZero();
    // The editor that createEditor made (message thread); empty once it is deleted.
    juce::Component::SafePointer<Quillotron3AudioProcessorEditor> editorForUpdates;

    void handleEndOfItem();
    void applyLoadResult (LoadResult& result);
    void forgetRestoredLoop()
    {
        restoredLoop.reset();
        restoredLoopStart.store (-1.0);
    }
    // An in-memory item converted for another host rate loads again at the new one, taking over
    // where the old one plays (message thread, or under its lock).
    void reconvertForNewRate (double sampleRate);
    // A load that keeps its place starts where the current source plays.
    void takeOverWhereThePlayingSourceIs (Quillotron::IPlaybackSource& source);
    bool nextLoadKeepsPlace = false; // message thread: the load asyncLoadAndApplyCurrentItem starts next

    // The one load of the restored item when no load started since the restore; the timer
    // consumes the request.
    void reloadRestoredItemOnce (bool fromTimer);
    // Offline processing, audio thread: waits (bounded) for the pending load and installs it.
    void installPendingLoadOffline();
    // Timer: what offline blocks gave up waiting for, reported once each.
    void reportOfflineWaitsThatRanOut();

    void renderPiece (juce::AudioBuffer<float>& buffer, int numSamples);
    void renderCurrentSource (Quillotron::IPlaybackSource* source, int numSamples, bool loopOn);

    std::unique_ptr<MessageThreadHandover> handover;
    ql3::ReactionQueue reactions { reactionCapacity };
    bool draining = false;                     // message thread: inside drainReactions
    std::array<float, 13> reactedValues {};    // message thread: each listened parameter's last reacted value
    std::atomic<bool> endReachedPending { false };
    std::optional<RestoredLoop> restoredLoop; // message thread
    // The restored loop range for the audio thread's offline install (start < 0: none).
    std::atomic<double> restoredLoopStart { -1.0 };
    std::atomic<double> restoredLoopEnd { -1.0 };
    std::atomic<juce::uint64> offlineGaveUpOnTicket { 0 }; // audio thread: the load it stopped waiting for
    std::atomic<bool> offlineLoadWaitTimedOut { false };
    bool waitedForReads = false; // audio thread: the last block was an offline one
    bool followingCurrentItem = false;         // message thread: the index parameter is being set to the current item
    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<int> preparedBlockSize { 0 };

    // Per-block parameter reads.
    enum RawIndex
    {
        rawHostGain,
        rawPlaylistGain,
        rawLpfFreq,
        rawLpfEnabled,
        rawHostSyncEnabled,
        rawSourceSelect,
        rawMeteringMode,
        rawTransportPlaying,
        rawCount
    };
    std::array<std::atomic<float>*, rawCount> raw {};

    static inline std::atomic<juce::uint64> nextInstanceId { 0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Quillotron3AudioProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Quillotron3AudioProcessor)
};
