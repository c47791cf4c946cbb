/*
 * Builds the processor and takes it apart again, declares its parameters and answers the host's
 * fixed queries about buses, programs and MIDI. Construction caches raw parameter pointers, then
 * assembles the engine and managers and starts the timers; destruction stops the timers,
 * dismantles those objects in reverse and only then drops queued reactions. The engine's callbacks
 * leave their news in atomics, which the header's handover timer and other readers pick up later.
 * The order of listenedParameters() ties listener registration to the stored values, so both must
 * change together.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include "audio/AudioEngine.h"
#include "audio/MeteringService.h"
#include "core/CrashHandler.h"
#include "core/MessageThread.h"
#include "core/PlaylistManager.h"

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

namespace
{
// A step of 0 leaves the range continuous. The meta flag tells the host that changing this
// parameter may change others too.
std::unique_ptr<juce::AudioParameterFloat> makeFloat (const juce::ParameterID& id, const juce::String& name,
                                                      float start, float end, float step, float defaultValue,
                                                      const juce::String& unit, bool automatable, bool meta = false)
{
    auto attributes = juce::AudioParameterFloatAttributes()
                          .withLabel (unit)
                          .withAutomatable (automatable)
                          .withMeta (meta);
    return std::make_unique<juce::AudioParameterFloat> (id, name, juce::NormalisableRange<float> { start, end, step },
                                                        defaultValue, attributes);
}

std::unique_ptr<juce::AudioParameterBool> makeBool (const juce::ParameterID& id, const juce::String& name,
                                                    bool defaultValue, bool automatable, bool meta = false)
{
    auto attributes = juce::AudioParameterBoolAttributes().withAutomatable (automatable).withMeta (meta);
    return std::make_unique<juce::AudioParameterBool> (id, name, defaultValue, attributes);
}

// Takes the default as an index into choices, and the raw value read later is that index as a
// float: for "Host", "Playlist" it is 0.0 or 1.0.
std::unique_ptr<juce::AudioParameterChoice> makeChoice (const juce::ParameterID& id, const juce::String& name,
                                                        const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<juce::AudioParameterChoice> (id, name, choices, defaultIndex,
                                                         juce::AudioParameterChoiceAttributes().withAutomatable (true));
}
} // namespace

//==============================================================================
Quillotron3AudioProcessor::Quillotron3AudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMETERS", createParameterLayout())
{
    using namespace ql3::id;
    // The order must match the RawIndex enum entry for entry, since nothing checks it:
    // raw[rawSourceSelect] is raw[5], which must be SOURCE_SELECT. Caching the pointers spares
    // each block a lookup by string.
    const juce::ParameterID* rawIds[rawCount] { &HOST_GAIN,         &PLAYLIST_GAIN, &LPF_FREQ,      &LPF_ENABLED,
                                                &HOST_SYNC_ENABLED, &SOURCE_SELECT, &METERING_MODE, &TRANSPORT_PLAYING };
    for (int i = 0; i < rawCount; ++i)
        raw[(size_t) i] = parameters.getRawParameterValue (rawIds[i]->getParamID());

    {
        // The handover's 10 ms timer starts in its constructor, before assemble() has made the
        // managers, so one access object spans all three steps. The 50 ms timer starts last, when
        // the managers exist.
        const Quillotron::messageThread::ModelAccess access;
        handover = std::make_unique<MessageThreadHandover> (*this);
        assemble();
        startTimer (50);
    }
}

Quillotron3AudioProcessor::~Quillotron3AudioProcessor()
{
    // Kept in a member because a local lock would be released at the end of this body, before the
    // remaining members are destroyed.
    if (! Quillotron::messageThread::mayTouchModel())
        destructionLock = std::make_unique<juce::MessageManagerLock>();

    // Both timers stop before teardown() because their callbacks work on objects it destroys. The
    // handover object itself lives on until the members go.
    stopTimer();
    handover->stop();
    teardown();
    reactions.clear();
    masterReference.clear(); // results still on their way find no processor
}

void Quillotron3AudioProcessor::assemble()
{
#if ! QUILLOTRON_SKIP_CRASH_HANDLER
    ql3::CrashHandler::install();
#endif

    // Index i means the same parameter in reactedValues and in listenedParameters(). Each slot is
    // filled with the present value before its listener is added, so LPF_FREQ, index 2, starts at
    // its default of 120 Hz.
    for (size_t i = 0; i < listenedParameters().size(); ++i)
    {
        const auto& pid = listenedParameters()[i]->getParamID();
        reactedValues[i] = parameters.getRawParameterValue (pid)->load();
        parameters.addParameterListener (pid, this);
    }

    // The state manager comes first because the transport and playlist managers receive its raw
    // pointer.
    stateManager = std::make_unique<StateManager>();
    audioEngine = std::make_unique<AudioEngine>();
    transportManager = std::make_unique<TransportManager> (stateManager.get());
    playlistManager = std::make_unique<PlaylistManager> (stateManager.get());
    meteringService = std::make_unique<MeteringService>();

    // Audio thread: hand over without allocating.
    audioEngine->onEndReached = [this] {
        // A flag, not a count: two ends reported before the next poll lead to one call of
        // handleEndOfItem().
        endReachedPending.store (true); // the handover's poll takes it
    };
    // The pending flag is set last, so a reader that sees it also finds the time and epoch already
    // stored. Comparing the stored epoch with positionEpoch shows whether that counter has moved
    // on since.
    audioEngine->onPosition = [this] (double seconds) {
        uiPosition.store (seconds);
        uiPositionEpoch.store (positionEpoch.load());
        uiPositionPending.store (true);
    };

    // Only raw pointers are passed; the processor keeps ownership and clears them in teardown()
    // before the objects go.
    stateManager->setManagers (audioEngine.get(), transportManager.get(), playlistManager.get(),
                               meteringService.get());
    stateManager->addListener (this);
    transportManager->addListener (this);
}

void Quillotron3AudioProcessor::teardown()
{
    endLoaderForTeardown();
    {
        // Declared outside the locked block so that the source is moved out under the mutex but
        // released after it is unlocked. Without an engine, the reference is simply dropped at the
        // end of this scope.
        std::shared_ptr<IPlaybackSource> left; // a finished load the apply step never took
        {
            const std::lock_guard<std::mutex> lock (loadHandoff->lock);
            left = std::move (loadHandoff->source);
        }
        if (left != nullptr && audioEngine != nullptr)
            audioEngine->releaseSource (std::move (left));
    }

    if (audioEngine != nullptr)
    {
        audioEngine->setPlaybackSource (nullptr);
        audioEngine->lowPass.reset();
        audioEngine->lpfWetSmoothed.setCurrentAndTargetValue (0.0f);
        audioEngine->lpfWasOn = false;
    }

    // The listener lists hold a plain pointer to this processor, so every registration made in
    // assemble() has to be undone here.
    for (auto* id : listenedParameters())
        parameters.removeParameterListener (id->getParamID(), this);

    if (stateManager != nullptr)
        stateManager->removeListener (this);
    if (transportManager != nullptr)
        transportManager->removeListener (this);
    // Clears the state manager's pointers while the objects still exist; the resets below would
    // leave them dangling.
    if (stateManager != nullptr)
        stateManager->setManagers (nullptr, nullptr, nullptr, nullptr);

    // Reverse order of creation: the playlist and transport managers hold the state manager's
    // pointer, so it goes last.
    meteringService.reset();
    playlistManager.reset();
    transportManager.reset();
    audioEngine.reset();
    stateManager.reset();
}

// Called while the parameters member is still being constructed, so it is static and relies on no
// other member.
juce::AudioProcessorValueTreeState::ParameterLayout Quillotron3AudioProcessor::createParameterLayout()
{
    using namespace ql3::id;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // The gains stop at -120 dB, a factor of 0.000001 and not exact zero. The normalized values
    // move in steps of 0.0001, so scaled to a 600 second item one step is 60 ms. The loop points
    // default to 0 and 1, the full range.
    layout.add (makeFloat (HOST_GAIN, "Host Gain", -120.0f, 0.0f, 0.0f, 0.0f, "dB", true),
                makeFloat (PLAYLIST_GAIN, "Playlist Gain", -120.0f, 0.0f, 0.0f, 0.0f, "dB", true),
                makeFloat (LPF_FREQ, "LPF Frequency (24dB/oct)", 20.0f, 20000.0f, 0.01f, 120.0f, "Hz", true),
                makeBool (LPF_ENABLED, "LPF Enabled", false, true),
                makeBool (HOST_SYNC_CAPABLE, "Host Sync Capable", true, false, true),
                makeBool (HOST_SYNC_ENABLED, "Sync To Host", false, true, true),
                makeChoice (SOURCE_SELECT, "Source Select", { "Host", "Playlist" }, 0),
                makeChoice (METERING_MODE, "Metering Mode", { "Peak", "RMS", "Momentary" }, 0),
                makeBool (TRANSPORT_PLAYING, "Transport Playing", false, false),
                makeBool (TRANSPORT_LOOP_ENABLED, "Loop Enabled (Transport)", false, false),
                makeFloat (TRANSPORT_SEEK_NORM, "Transport Seek (Normalized)", 0.0f, 1.0f, 0.0001f, 0.0f, {}, false),
                makeFloat (LOOP_START_NORM, "Loop Start (Normalized)", 0.0f, 1.0f, 0.0001f, 0.0f, {}, false),
                makeFloat (LOOP_END_NORM, "Loop End (Normalized)", 0.0f, 1.0f, 0.0001f, 1.0f, {}, false),
                makeFloat (PLAYLIST_CURRENT_INDEX_NORM, "Playlist Current Index (Normalized)", 0.0f, 1.0f, 0.0001f,
                           0.0f, {}, false));
    return layout;
}

const std::array<const juce::ParameterID*, 13>& Quillotron3AudioProcessor::listenedParameters()
{
    using namespace ql3::id;
    // The size 13 is repeated in the header for reactedValues. With fewer entries the remaining
    // slots would be null and the registration loop would dereference them; with more, this does
    // not compile.
    static const std::array<const juce::ParameterID*, 13> ids {
        &HOST_GAIN,         &PLAYLIST_GAIN,          &LPF_FREQ,           &LPF_ENABLED,
        &HOST_SYNC_ENABLED, &SOURCE_SELECT,          &METERING_MODE,      &TRANSPORT_PLAYING,
        &TRANSPORT_LOOP_ENABLED, &TRANSPORT_SEEK_NORM, &LOOP_START_NORM,  &LOOP_END_NORM,
        &PLAYLIST_CURRENT_INDEX_NORM
    };
    return ids;
}

const juce::String Quillotron3AudioProcessor::getName() const { return "Quillotron"; }

//==============================================================================
double Quillotron3AudioProcessor::getTailLengthSeconds() const { return 3600.0; }
bool Quillotron3AudioProcessor::acceptsMidi() const { return false; }
bool Quillotron3AudioProcessor::producesMidi() const { return false; }
bool Quillotron3AudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* Quillotron3AudioProcessor::createEditor()
{
    auto* editor = new Quillotron3AudioProcessorEditor (*this);
    // The caller owns the editor. This SafePointer becomes null when the editor is deleted, so it
    // has to be tested before use, and a later call replaces it.
    editorForUpdates = editor;
    return editor;
}

bool Quillotron3AudioProcessor::hasEditor() const { return true; }
int Quillotron3AudioProcessor::getNumPrograms() { return 1; }
int Quillotron3AudioProcessor::getCurrentProgram() { return 0; }
void Quillotron3AudioProcessor::setCurrentProgram (int) {}
const juce::String Quillotron3AudioProcessor::getProgramName (int) { return {}; }
void Quillotron3AudioProcessor::changeProgramName (int, const juce::String&) {}

// Output must be stereo, while input may be stereo, disabled or missing. Mono in with stereo out
// is therefore refused, and no input with stereo out is accepted.
bool Quillotron3AudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.outputBuses.isEmpty() || layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;

    if (layouts.inputBuses.isEmpty() || layouts.getMainInputChannelSet().isDisabled())
        return true;

    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Ownership passes to the plugin wrapper that calls this, which deletes the processor.
    return new Quillotron3AudioProcessor();
}
