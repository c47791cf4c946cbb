/*
 * Connects the host to a two-source mixer: the live input and a playlist item are each gained,
 * mixed, low-pass filtered and metered. processBlock works from a snapshot of the raw parameter
 * values and reports back through atomics, a sequence-guarded host position and an asynchronous
 * update. Parameter changes, end-of-item events and position reports become changes to the
 * managers on the message thread, through parameterChanged, the handover object and a 50 ms timer.
 * Files are opened on a loader thread whose result carries a ticket; applyLoadResult installs it
 * only while that ticket is still current. Code that selects another item therefore raises the
 * ticket first and then restarts the load.
 */
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"
#include "audio/MeteringService.h"
#include "audio/StreamingPlaybackSource.h"
#include "core/CrashHandler.h"
#include "core/ErrorManager.h"
#include "core/MessageThread.h"
#include "core/PlaylistManager.h"
#include "LoaderThreads.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <sys/stat.h>

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

namespace
{
// Builds a ranged float parameter. A step of 0 leaves the range continuous; any other step makes
// values snap to start plus a multiple of it.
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

// Builds an on/off parameter. The meta flag tells the host that changing this parameter may change
// others, as HOST_SYNC_ENABLED does when switchHostSync writes the loop and playing parameters.
std::unique_ptr<juce::AudioParameterBool> makeBool (const juce::ParameterID& id, const juce::String& name,
                                                    bool defaultValue, bool automatable, bool meta = false)
{
    auto attributes = juce::AudioParameterBoolAttributes().withAutomatable (automatable).withMeta (meta);
    return std::make_unique<juce::AudioParameterBool> (id, name, defaultValue, attributes);
}

// The raw value of a choice parameter is its index as a float, so "RMS" in the metering list reads
// as 1.0. processBlock rounds it back to an integer.
std::unique_ptr<juce::AudioParameterChoice> makeChoice (const juce::ParameterID& id, const juce::String& name,
                                                        const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<juce::AudioParameterChoice> (id, name, choices, defaultIndex,
                                                         juce::AudioParameterChoiceAttributes().withAutomatable (true));
}

// The editor's two updates that the processor posts (each called once the editor has it).
template <typename Editor>
void sendEditorUpdate (Editor& editor, bool trackChange)
{
    if (trackChange)
    {
        // The requires test drops the call at compile time when the editor type has no such
        // method, which is why this has to be a template.
        if constexpr (requires { editor.sendTrackChangeUpdate(); })
            editor.sendTrackChangeUpdate();
    }
    else
    {
        if constexpr (requires { editor.sendMeteringReset(); })
            editor.sendMeteringReset();
    }
    // Keeps the build free of an unused-parameter warning when both calls above are compiled out.
    juce::ignoreUnused (editor);
}

// Indices into the processor's raw-value table.
enum RawIndex
{
    // The order must match rawIds in the constructor, which fills the table by position. A new
    // entry goes before rawCount and at the same place in rawIds, otherwise the audio thread reads
    // the wrong parameter.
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

// Runs on the message thread, or holds the MessageManagerLock while the caller's thread works
// on the model.
class ModelAccess
{
public:
    // Takes the lock only if the calling thread may not already touch the model. Getting it can
    // block until the message thread gives way, so a caller must not hold anything the message
    // thread is waiting for.
    ModelAccess()
    {
        if (! Quillotron::messageThread::mayTouchModel())
            lock = std::make_unique<juce::MessageManagerLock>();
    }

private:
    // Null when the caller already had access; otherwise the message thread is held up until this
    // object goes out of scope.
    std::unique_ptr<juce::MessageManagerLock> lock;
};

// Converts decibels to a factor: 0 dB gives 1, -20 dB gives 0.1. At -100 dB and below the result
// is exactly 0, so the bottom of the -120 dB gain range is real silence and not a tiny remainder.
float linearGain (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;
}

// Converts a linear level to decibels with a floor of -60: 0.5 gives about -6, while 0.0001 would
// be -80 and is raised to -60. The x > 0 test keeps zero away from log10 and also sends NaN to the
// floor.
float levelDb (float x) noexcept
{
    return x > 0.0f ? juce::jmax (20.0f * std::log10 (x), -60.0f) : -60.0f;
}

// The cut-off given to the filters: whole hertz below 1 kHz, multiples of 100 Hz above,
// 0 for anything that is not a normal positive number.
float quantiseCutoff (float f) noexcept
{
    // isnormal is false for NaN, infinity, zero and subnormal numbers; the second test then
    // removes the negative ones.
    if (! std::isnormal (f) || f <= 0.0f)
        return 0.0f;
    // 440.7 becomes 440.
    if (f < 1000.0f)
        return std::floor (f);
    // 1234 becomes 12.34, rounds to 12 and returns as 1200; 1250 rounds up to 1300.
    return (float) (std::round ((double) f / 1000.0 * 10.0) / 10.0 * 1000.0);
}

// The state-variable filter is only stable below half the sample rate.
float cutoffForRate (float quantised, double sampleRate) noexcept
{
    // At 44.1 kHz the limit is 21609 Hz, above the parameter's 20 kHz maximum, so nothing changes.
    // At 32 kHz a cut-off of 20000 comes down to 15680.
    return juce::jmin (quantised, (float) (sampleRate * 0.49));
}

// stat follows symbolic links, so a link to a regular file counts as one. A path that cannot be
// examined, such as a missing file, gives false, so callers that must tell "missing" from
// "special" also ask exists().
bool isRegularFile (const juce::File& f)
{
    struct stat info {};
    return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

// One format manager shared by the loads, set up on the first call. asyncLoadAndApplyCurrentItem
// calls this before it starts a thread, so registration is complete by the time buildSource asks
// for a reader.
juce::AudioFormatManager& loaderFormats()
{
    static juce::AudioFormatManager fm;
    // The lambda runs once, as the initialiser of a static. Being built after fm, what it sets up
    // for program exit comes before fm's own destruction.
    static const bool registered = [] {
        PlaylistManager::registerFormats (fm);
        ql3::loaders::waitForLoadersAtExit(); // destroyed before fm
        return true;
    }();
    juce::ignoreUnused (registered);
    return fm;
}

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
        // Skips what may stand before the root element, such as the XML declaration or a comment,
        // to find the first real tag.
        if (tag + 1 < size && (text[tag + 1] == '?' || text[tag + 1] == '!'))
            continue;
        // An "<?xml ...?>" line ahead of the root passes, because the search starts at the root's
        // own tag; "<a><?x?></a>" is refused.
        if (all.find ("<?", tag) != std::string_view::npos)
            return false;
        // The search above ran from the first tag to the end of the text, so no later tag needs
        // its own.
        break;
    }

    // Second pass: counts the elements open at once.
    int depth = 0;
    for (size_t i = 0; i < size; ++i)
    {
        if (text[i] != '<' || i + 1 >= size)
            continue;
        const char next = text[i + 1];
        // Declarations, comments and instructions open no element, so the depth stays as it is.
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
            // Inside a quoted value only the same kind of quote ends it, so neither the apostrophe
            // nor the bracket in a="it's > b" closes the tag.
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
        // For "<a/>" the scan stops at the bracket and the character before it is the slash, so
        // nothing stays open. A tag cut off by the end of the text counts as an opening one.
        const bool selfClosing = j < size && j > i + 1 && text[j - 1] == '/';
        // With maxDepth 3, "<a><b><c>" passes and a fourth nested element raises the depth to 4
        // and fails.
        if (! selfClosing && ++depth > maxDepth)
            return false;
        // Resumes after the tag's end, so that a "<" inside an attribute value is not counted as
        // another element.
        i = j;
    }
    return true;
}

// Calls body (i, value) for the n samples of a block with the smoother's value at each.
// Without a ramp running that value is the target at every sample; the loop then runs
// with the constant, which vectorises, and gives the same samples.
template <typename Smoothed, typename Body>
inline void forEachRampedValue (Smoothed& smoothed, int n, Body&& body) noexcept
{
    if (! smoothed.isSmoothing())
    {
        // Read once before the loop; body still receives every index from 0 to n - 1.
        const auto value = smoothed.getTargetValue();
        for (int i = 0; i < n; ++i)
            body (i, value);
    }
    else
    {
        // getNextValue moves the ramp on by one sample, so it is called exactly once per sample.
        // If the ramp ends within the block, the remaining calls return the target.
        for (int i = 0; i < n; ++i)
            body (i, smoothed.getNextValue());
    }
}
} // namespace

//==============================================================================
void Quillotron3AudioProcessor::HostPosition::publish (double t, bool p) noexcept
{
    // The sequence is odd while a write is under way and even when the pair is complete, for
    // example 4, 5, 6. The plain load and store instead of an atomic increment allow one writing
    // thread only.
    const auto s = sequence.load (std::memory_order_relaxed);
    sequence.store (s + 1, std::memory_order_relaxed);
    // Keeps the two value stores from becoming visible before the odd number; without it a reader
    // could see new values under the old even number.
    std::atomic_thread_fence (std::memory_order_release);
    time.store (t, std::memory_order_relaxed);
    playing.store (p, std::memory_order_relaxed);
    // The release store makes both values visible to any reader that sees the new even number.
    sequence.store (s + 2, std::memory_order_release);
}

// Fetches time and playing state as a matching pair without blocking the writer. It gives up after
// 16 attempts and returns false; t and p may then hold a mixed pair and must not be used.
bool Quillotron3AudioProcessor::HostPosition::read (double& t, bool& p) const noexcept
{
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto before = sequence.load (std::memory_order_acquire);
        // An odd number means the writer is between its two sequence stores, so this attempt is
        // spent.
        if ((before & 1u) != 0)
            continue;
        t = time.load (std::memory_order_relaxed);
        p = playing.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        // The same even number before and after the two loads shows that no write fell between
        // them.
        if (sequence.load (std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

//==============================================================================
// Hands work from the audio thread and the host's threads to the message thread without
// allocating: flags, the reaction queue and one preallocated asynchronous update.
class Quillotron3AudioProcessor::MessageThreadHandover : public juce::AsyncUpdater
{
public:
    explicit MessageThreadHandover (Quillotron3AudioProcessor& p) : owner (p) {}
    // A pending update must be cancelled here, or its callback could reach an object that is
    // already gone.
    ~MessageThreadHandover() override { cancelPendingUpdate(); }

    void handleAsyncUpdate() override
    {
        // Waiting parameter changes come first, so a loop or item change made before the end of
        // the item already counts when handleEndOfItem decides what follows.
        owner.drainReactions();
        // timerCallback takes the same flag. The exchange lets whichever runs first handle the
        // event, so the playlist does not advance twice for one end.
        if (owner.endReachedPending.exchange (false))
            owner.handleEndOfItem();
    }

private:
    Quillotron3AudioProcessor& owner;
};

//==============================================================================
Quillotron3AudioProcessor::Quillotron3AudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "PARAMETERS", createParameterLayout())
{
    using namespace ql3::id;
    // Listed in the order of RawIndex.
    const juce::ParameterID* rawIds[rawCount] { &HOST_GAIN,         &PLAYLIST_GAIN, &LPF_FREQ,      &LPF_ENABLED,
                                                &HOST_SYNC_ENABLED, &SOURCE_SELECT, &METERING_MODE, &TRANSPORT_PLAYING };
    // Fetching the atomics once spares processBlock a lookup by string in each block.
    for (int i = 0; i < rawCount; ++i)
        raw[(size_t) i] = parameters.getRawParameterValue (rawIds[i]->getParamID());

    {
        // A host may construct the plug-in on another thread, while the managers and the timer
        // belong to the message thread.
        const ModelAccess access;
        // Has to exist before assemble, which registers the parameter listeners and sets the
        // engine callback that trigger it.
        handover = std::make_unique<MessageThreadHandover> (*this);
        assemble();
        startTimer (50);
    }
}

// Shuts down in dependency order: first whatever could still call in, then the managers, then the
// queue and the weak references.
Quillotron3AudioProcessor::~Quillotron3AudioProcessor()
{
    // Held in a member and not in a local, so the lock outlasts the body of this destructor.
    if (! Quillotron::messageThread::mayTouchModel())
        destructionLock = std::make_unique<juce::MessageManagerLock>();

    // Stopped before teardown, so that no tick meets managers that are half taken apart.
    stopTimer();
    handover->cancelPendingUpdate();
    teardown();
    // teardown has removed the parameter listeners by now, so no new reactions are queued behind
    // this.
    reactions.clear();
    masterReference.clear(); // results still on their way find no processor
}

// Builds the managers and connects them. The state manager comes first because the transport and
// playlist managers are constructed with its pointer.
void Quillotron3AudioProcessor::assemble()
{
#if ! QUILLOTRON_SKIP_CRASH_HANDLER
    ql3::CrashHandler::install();
#endif

    // From here on a parameter change can arrive before the managers below exist, which is why the
    // reaction handlers check their pointers for null.
    for (auto* id : listenedParameters())
        parameters.addParameterListener (id->getParamID(), this);

    stateManager = std::make_unique<StateManager>();
    audioEngine = std::make_unique<AudioEngine>();
    transportManager = std::make_unique<TransportManager> (stateManager.get());
    playlistManager = std::make_unique<PlaylistManager> (stateManager.get());
    meteringService = std::make_unique<MeteringService>();

    // Audio thread: hand over without allocating.
    audioEngine->onEndReached = [this] {
        // Set before the trigger, so the update finds the flag when it runs. If the timer runs
        // earlier, it handles the event instead.
        endReachedPending.store (true);
        handover->triggerAsyncUpdate();
    };
    audioEngine->onPosition = [this] (double seconds) {
        // The pending flag is stored last: once the timer sees it, the position and its epoch are
        // both in place. The epoch lets the timer discard a position reported before a later seek.
        uiPosition.store (seconds);
        uiPositionEpoch.store (positionEpoch.load());
        uiPositionPending.store (true);
    };

    // The state manager receives raw pointers; teardown replaces them with null before the objects
    // are freed.
    stateManager->setManagers (audioEngine.get(), transportManager.get(), playlistManager.get(),
                               meteringService.get());
    stateManager->addListener (this);
    transportManager->addListener (this);
}

// Undoes assemble: stops the loader, takes the source away from the engine, removes the listeners,
// then frees the managers.
void Quillotron3AudioProcessor::teardown()
{
    loadInProgress.store (false);
    // The loader checks this shared flag between its steps and ends early without posting a
    // result.
    loaderShuttingDown->store (true);

    std::thread loader;
    std::shared_ptr<ql3::loaders::Lifetime> lifetime;
    {
        // The handles are moved out under the mutex and waited for outside it, so the mutex is not
        // held during a long wait.
        const std::lock_guard<std::mutex> lock (loaderMutex);
        loader = std::move (loaderThread);
        lifetime = std::move (loaderLifetime);
    }
    if (loader.joinable())
    {
        // A loader that has ended, or has no lifetime record, is joined. The wait is bounded so
        // that a slow file cannot hold up the host while it removes the plug-in.
        if (lifetime == nullptr || ql3::loaders::waitForEnd (*lifetime, 500))
            loader.join();
        else
        {
            // Left to end on its own; it shares nothing with this processor but the flag.
            ql3::loaders::keepLibraryLoaded();
            loader.detach();
        }
    }

    if (audioEngine != nullptr)
    {
        // Takes the current source out of the engine before its filters are reset and the engine
        // itself is freed.
        audioEngine->setPlaybackSource (nullptr);
        audioEngine->lpfLeft.reset();
        audioEngine->lpfRight.reset();
        audioEngine->lpfWetSmoothed.setCurrentAndTargetValue (0.0f);
        audioEngine->lpfWasOn = false;
    }

    for (auto* id : listenedParameters())
        parameters.removeParameterListener (id->getParamID(), this);

    if (stateManager != nullptr)
        stateManager->removeListener (this);
    if (transportManager != nullptr)
        transportManager->removeListener (this);
    // The state manager must drop its pointers before the objects behind them are destroyed below.
    if (stateManager != nullptr)
        stateManager->setManagers (nullptr, nullptr, nullptr, nullptr);

    // The state manager goes last, because the transport and playlist managers were given its
    // pointer.
    meteringService.reset();
    playlistManager.reset();
    transportManager.reset();
    audioEngine.reset();
    stateManager.reset();
}

// Defines ranges, defaults and automation flags. The normalised transport and playlist parameters
// are not automatable; they carry commands and positions as fractions. Their step of 0.0001 is 10
// ms in an item of 100 s, so exact times live in the transport manager and not in the parameters.
juce::AudioProcessorValueTreeState::ParameterLayout Quillotron3AudioProcessor::createParameterLayout()
{
    using namespace ql3::id;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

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

// A parameter's place in this array is the index that travels through the reaction queue, and
// react maps it back to the ID. HOST_SYNC_CAPABLE is left out, so the timer can write it without
// causing a reaction.
const std::array<const juce::ParameterID*, 13>& Quillotron3AudioProcessor::listenedParameters()
{
    using namespace ql3::id;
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
void Quillotron3AudioProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    // Invalid values leave the earlier preparation in force. If there was none, processBlock keeps
    // giving silence.
    if (sampleRate <= 0.0 || blockSize <= 0)
        return;

    {
        const ModelAccess access; // installs on the message thread read the engine's rate
        auto& e = *audioEngine;
        e.prepareSlotsAndBuffers (sampleRate, blockSize);

        // One channel per spec: left and right each have their own filter, and renderPiece
        // addresses both as channel 0.
        const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) blockSize, 1 };
        for (auto* f : { &e.lpfLeft, &e.lpfRight })
        {
            f->setType (juce::dsp::StateVariableTPTFilterType::lowpass);
            // 1/sqrt(2) gives the flattest pass band, without a peak at the cut-off.
            f->setResonance (1.0f / std::sqrt (2.0f));
            f->prepare (spec);
            f->reset();
            // Follows prepare, because the coefficients depend on the sample rate that prepare
            // hands to the filter.
            f->setCutoffFrequency (cutoffForRate (quantiseCutoff (e.lpfFrequency), sampleRate));
        }

        // Ramp lengths in samples: at 44.1 kHz the 2 ms gain ramps take 88 and the 3 ms mix and
        // filter ramps take 132.
        e.hostGainSmoothed.reset ((int) std::floor (0.002 * sampleRate));
        e.playlistGainSmoothed.reset ((int) std::floor (0.002 * sampleRate));
        e.sourceMixSmoothed.reset ((int) std::floor (0.003 * sampleRate));
        e.lpfWetSmoothed.reset ((int) std::floor (0.003 * sampleRate));
        // Jumps to the last known settings, so playback does not start with a fade from an old
        // value.
        e.hostGainSmoothed.setCurrentAndTargetValue (linearGain (e.hostGainDb));
        e.playlistGainSmoothed.setCurrentAndTargetValue (linearGain (e.playlistGainDb));
        e.sourceMixSmoothed.setCurrentAndTargetValue (e.playlistSelected != 0 ? 1.0f : 0.0f);
        e.lpfWetSmoothed.setCurrentAndTargetValue (e.lpfOn ? 1.0f : 0.0f);
        // Keeps renderPiece from taking an already enabled filter for one that was just switched
        // on.
        e.lpfWasOn = e.lpfOn;

        meteringService->prepareToPlay (sampleRate, blockSize);
        preparedSampleRate.store (sampleRate);
        // Stored after the engine is fully prepared. processBlock reads it with acquire, so a new
        // size also brings the buffers made for it into view.
        preparedBlockSize.store (blockSize);
    }

    // Sends the unchanged metering mode to the host and the parameter's listeners again. This
    // happens after the scope above has given up its model access.
    if (auto* mode = parameters.getParameter (ql3::id::METERING_MODE.getParamID()))
        mode->setValueNotifyingHost (mode->getValue());

    // Asks the timer to write the capability parameter, so the change is made on the message
    // thread.
    hostSyncCapableState.store (1);
}

// The engine keeps its buffers and its source; the next prepareToPlay sizes everything again.
void Quillotron3AudioProcessor::releaseResources() {}

// Takes one snapshot of the parameters per block, renders in pieces, then publishes the levels. It
// reads the transport manager but does not change it; requests to the model leave as flags.
void Quillotron3AudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // A fading filter tail reaches subnormal numbers, which many processors handle very slowly.
    const juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    // Output channels without a matching input may hold leftovers and would otherwise be heard.
    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const int prepared = preparedBlockSize.load (std::memory_order_acquire);
    if (n <= 0)
        return;
    // No successful prepareToPlay yet, so the engine's buffers have no usable size.
    if (prepared <= 0)
    {
        buffer.clear();
        return;
    }

    auto& e = *audioEngine;

    // Snapshot.
    e.hostGainDb = raw[rawHostGain]->load();
    e.playlistGainDb = raw[rawPlaylistGain]->load();
    // Switch parameters arrive as 0 or 1 in a float, hence the threshold in the middle.
    e.lpfOn = raw[rawLpfEnabled]->load() >= 0.5f;
    e.lpfFrequency = raw[rawLpfFreq]->load();
    // Rounded and limited to the three modes, since the number is used as an index by other code.
    e.meteringMode.store (juce::jlimit (0, 2, (int) std::lround (raw[rawMeteringMode]->load())));
    e.playlistSelected = std::lround (raw[rawSourceSelect]->load()) > 0 ? 1 : 0;
    const bool syncRequested = raw[rawHostSyncEnabled]->load() >= 0.5f;
    // With host sync on, the host's transport decides. Otherwise either source can start playback:
    // handleEndOfItem, for one, starts the next item through the transport manager alone. To stop,
    // both must be off, so code that pauses the transport at the end of the list or on removal
    // also sets the parameter to 0.
    e.playing = ! syncRequested
                && (raw[rawTransportPlaying]->load() >= 0.5f || transportManager->isPlaying());

    const auto current = e.getCurrentSource();
    // The loop bounds are kept in samples of the file: 2 s in a 48 kHz file is 96000, whatever the
    // host's rate. Without a source the engine's rate stands in.
    const double fileRate = current != nullptr ? current->getFileSampleRate() : e.sampleRate;
    e.loopEnabled = transportManager->isLoopEnabled();
    e.loopStartSamples = transportManager->getLoopStart() * fileRate;
    e.loopEndSamples = transportManager->getLoopEnd() * fileRate;

    const auto cutoff = cutoffForRate (quantiseCutoff (e.lpfFrequency), e.sampleRate);
    e.lpfLeft.setCutoffFrequency (cutoff);
    e.lpfRight.setCutoffFrequency (cutoff);

    if (syncRequested)
    {
        juce::Optional<juce::AudioPlayHead::PositionInfo> position;
        // The play head may be missing or may give no position; in both cases the optional stays
        // empty.
        if (auto* head = getPlayHead())
            position = head->getPosition();

        if (position.hasValue())
        {
            e.hostSyncActive = true;
            e.hostPlaying = position->getIsPlaying();
            e.hostTimeSec = position->getTimeInSeconds().orFallback (0.0);
            // Published before the pending flag is released, so the timer that takes the flag
            // finds this position or a newer one.
            pendingHost.publish (e.hostTimeSec, e.hostPlaying);
            hostPositionPending.store (true, std::memory_order_release);
        }
        else
        {
            e.hostSyncActive = false;
            e.hostPlaying = false;
            e.hostTimeSec = 0.0;
            // The timer answers this flag by switching the sync parameter off, which keeps the
            // host notification off the audio thread.
            hostSyncNoPosition.store (true);
        }
    }
    else
    {
        e.hostSyncActive = false;
        e.hostPlaying = false;
        e.hostTimeSec = 0.0;
    }

    // renderPiece writes two channels, so a narrower buffer is silenced instead.
    if (buffer.getNumChannels() < 2)
    {
        buffer.clear();
        return;
    }

    // A host may send more than it announced: render in pieces of the prepared size.
    const int pieceSize = juce::jmin (prepared, e.blockSize);
    // With a prepared size of 512, a block of 1200 samples is rendered as 512, 512 and 176.
    for (int offset = 0; offset < n; offset += pieceSize)
    {
        const int len = juce::jmin (pieceSize, n - offset);
        // Refers to the host's own memory at this offset, so the piece is rendered in place
        // without copying back.
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), 2, offset, len);
        renderPiece (piece, len);
        // Each piece needs its own host time. With 512 samples at 48 kHz the source would be 21.3
        // ms ahead after two pieces, past the 20 ms tolerance in renderPiece, and would be sought
        // back for no reason.
        if (e.hostSyncActive && e.hostPlaying)
            e.hostTimeSec += len / e.sampleRate;
    }

    // Rendering covers the first two channels; the rest must not pass the input through.
    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const auto& out = meteringService->getMeters (MeteringService::MeterSource::Output);
    // The editor-facing levels are the RMS values left by the last piece, in decibels.
    outputLevelDb[0].store (levelDb (out.rmsLevelLeft.load()));
    outputLevelDb[1].store (levelDb (out.rmsLevelRight.load()));
}

// Renders n samples into the playlist buffer and watches for the end of the item. A looping
// source, or one of unknown length, reports no end.
void Quillotron3AudioProcessor::renderCurrentSource (const std::shared_ptr<IPlaybackSource>& cur, int n, bool loopOn)
{
    auto& e = *audioEngine;
    const double duration = cur->getDurationSec();
    const double before = cur->getCurrentPositionSec();
    cur->process (e.playlistBuffer, n);
    if (! loopOn && duration > 0.0)
    {
        const double after = cur->getCurrentPositionSec();
        // Fires on the crossing itself: for 10 s, moving from 9.995 to 10.005 reports the end, and
        // the next piece, which starts at 10.005, does not.
        if (before < duration && after >= duration && e.onEndReached)
            e.onEndReached();
    }
}

// Renders one piece in place. The input is copied away first because the output overwrites the
// same memory. Then come source, crossfade, gains, source mix, filter, position report and meters.
// n must fit the prepared buffers, which processBlock ensures by splitting.
void Quillotron3AudioProcessor::renderPiece (juce::AudioBuffer<float>& buffer, int n)
{
    auto& e = *audioEngine;

    e.hostBuffer.clear();
    e.playlistBuffer.clear();
    for (int ch = 0; ch < 2; ++ch)
        e.hostBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    const auto cur = e.getCurrentSource();
    bool rendered = false;
    if (cur != nullptr)
    {
        if (e.hostSyncActive)
        {
            // Under host sync the host's timeline decides where to play, so the item's own loop is
            // switched off.
            cur->setLoop (0.0, 0.0, false);
            const double duration = cur->getDurationSec();
            // An unknown length counts as endless. Host times before 0 or past the end leave the
            // playlist silent.
            const bool inRange = e.hostTimeSec >= 0.0 && (duration <= 0.0 || e.hostTimeSec < duration);
            if (inRange && e.hostPlaying)
            {
                // A source within 20 ms of the host runs freely; a seek for every small deviation
                // would break up the sound. A larger gap means the host has jumped.
                if (std::abs (e.hostTimeSec - cur->getCurrentPositionSec()) > 0.02)
                    cur->seek (e.hostTimeSec);
                renderCurrentSource (cur, n, false);
                rendered = true;
            }
        }
        else
        {
            const double fr = cur->getFileSampleRate();
            // Back from file samples to seconds. A rate of 0 gives 0 for both bounds and avoids a
            // division by zero.
            const double startSec = fr > 0.0 ? e.loopStartSamples / fr : 0.0;
            const double endSec = fr > 0.0 ? e.loopEndSamples / fr : 0.0;
            // Passed on in every piece, so a loop change takes effect without a separate message
            // to the source.
            cur->setLoop (startSec, endSec, e.loopEnabled);
            if (e.playing)
            {
                renderCurrentSource (cur, n, e.loopEnabled);
                rendered = true;
            }
        }
    }

    // Runs even when nothing was rendered, since a pending change of source must still be able to
    // finish.
    e.processCrossfade (cur, n);
    // A swap completes while the transport stands still, but the incoming item stays unheard.
    if (! rendered)
        e.playlistBuffer.clear();

    // The targets are set in each piece; the smoothers turn any difference into a ramp and so
    // avoid clicks.
    e.hostGainSmoothed.setTargetValue (linearGain (e.hostGainDb));
    e.playlistGainSmoothed.setTargetValue (linearGain (e.playlistGainDb));
    e.sourceMixSmoothed.setTargetValue (e.playlistSelected != 0 ? 1.0f : 0.0f);
    // While the filter is off and its fade has ended, it processes nothing, so its memory dates
    // from old audio. Clearing it at the moment of switching on keeps that out of the sound.
    if (e.lpfOn && ! e.lpfWasOn)
    {
        e.lpfLeft.reset();
        e.lpfRight.reset();
    }
    e.lpfWasOn = e.lpfOn;
    e.lpfWetSmoothed.setTargetValue (e.lpfOn ? 1.0f : 0.0f);

    auto* h0 = e.hostBuffer.getWritePointer (0);
    auto* h1 = e.hostBuffer.getWritePointer (1);
    auto* p0 = e.playlistBuffer.getWritePointer (0);
    auto* p1 = e.playlistBuffer.getWritePointer (1);
    forEachRampedValue (e.hostGainSmoothed, n, [=] (int i, float g) {
        h0[i] *= g;
        h1[i] *= g;
    });
    forEachRampedValue (e.playlistGainSmoothed, n, [=] (int i, float g) {
        p0[i] *= g;
        p1[i] *= g;
    });

    // The two source meters tap the signal after its gain but before the mix, so they also show a
    // source that is not selected.
    for (int ch = 0; ch < 2; ++ch)
    {
        e.meterHostBuffer.copyFrom (ch, 0, e.hostBuffer, ch, 0, n);
        e.meterPlaylistBuffer.copyFrom (ch, 0, e.playlistBuffer, ch, 0, n);
    }

    auto* o0 = buffer.getWritePointer (0);
    auto* o1 = buffer.getWritePointer (1);
    // m runs from 0 for host to 1 for playlist; 0.25 mixes three quarters host with one quarter
    // playlist, which fades between the sources when the selection changes.
    forEachRampedValue (e.sourceMixSmoothed, n, [=] (int i, float m) {
        o0[i] = h0[i] * (1.0f - m) + p0[i] * m;
        o1[i] = h1[i] * (1.0f - m) + p1[i] * m;
    });

    // After switching off, the filter runs on until its fade to the dry signal is complete.
    if (e.lpfOn || e.lpfWetSmoothed.isSmoothing())
    {
        auto* w0 = e.lpfWetBuffer.getWritePointer (0);
        auto* w1 = e.lpfWetBuffer.getWritePointer (1);
        for (int i = 0; i < n; ++i)
        {
            // Each filter object holds the state of one side, so both are called with channel
            // index 0.
            w0[i] = e.lpfLeft.processSample (0, o0[i]);
            w1[i] = e.lpfRight.processSample (0, o1[i]);
        }
        forEachRampedValue (e.lpfWetSmoothed, n, [=] (int i, float w) {
            o0[i] = o0[i] * (1.0f - w) + w0[i] * w;
            o1[i] = o1[i] * (1.0f - w) + w1[i] * w;
        });
    }

    if (e.onPosition)
    {
        // The number of pieces between reports for about 20 reports a second: 48000 / (480 * 20) =
        // 5. Pieces too long for that rate report every time.
        const int due = juce::jmax (1, (int) std::lround (e.sampleRate / (n * 20.0)));
        // A newly selected item shows 0 at once, without waiting for the counter.
        if (e.positionResetRequested.exchange (false))
        {
            e.lastNotifiedPosition = 0.0;
            e.onPosition (0.0);
            e.positionUpdateCounter = 0;
        }
        else if (const auto now = e.getCurrentSource())
        {
            // While another item is loading, the old source can still be current; its position
            // would be wrong for the new item.
            if (e.sourceLoading.load())
                e.lastNotifiedPosition = 0.0;
            else if (++e.positionUpdateCounter >= due)
            {
                e.positionUpdateCounter = 0;
                const double p = now->getCurrentPositionSec();
                // Movements of 10 ms or less are not reported, so a stopped source causes no
                // updates.
                if (std::abs (p - e.lastNotifiedPosition) > 0.01)
                {
                    e.lastNotifiedPosition = p;
                    e.onPosition (p);
                }
            }
        }
    }

    // The meters run last, so the output reading includes the mix and the filter.
    meteringService->processBuffer (e.meterHostBuffer, MeteringService::MeterSource::Host, n);
    meteringService->processBuffer (e.meterPlaylistBuffer, MeteringService::MeterSource::Playlist, n);
    meteringService->processBuffer (buffer, MeteringService::MeterSource::Output, n);
}

//==============================================================================
double Quillotron3AudioProcessor::getTailLengthSeconds() const { return 3600.0; }
bool Quillotron3AudioProcessor::acceptsMidi() const { return false; }
bool Quillotron3AudioProcessor::producesMidi() const { return false; }
bool Quillotron3AudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* Quillotron3AudioProcessor::createEditor()
{
    auto* editor = new Quillotron3AudioProcessorEditor (*this);
    // Remembered for postToEditor, which must not ask JUCE for the active editor.
    editorForUpdates = editor;
    return editor;
}

bool Quillotron3AudioProcessor::hasEditor() const { return true; }
int Quillotron3AudioProcessor::getNumPrograms() { return 1; }
int Quillotron3AudioProcessor::getCurrentProgram() { return 0; }
void Quillotron3AudioProcessor::setCurrentProgram (int) {}
const juce::String Quillotron3AudioProcessor::getProgramName (int) { return {}; }
void Quillotron3AudioProcessor::changeProgramName (int, const juce::String&) {}

// The output must be stereo, as renderPiece writes two channels. The input may be stereo or
// absent; a mono input is refused.
bool Quillotron3AudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.outputBuses.isEmpty() || layouts.getMainOutputChannelSet() != juce::AudioChannelSet::stereo())
        return false;

    // Without an input the playlist still works, and processBlock clears the channels that have
    // none.
    if (layouts.inputBuses.isEmpty() || layouts.getMainInputChannelSet().isDisabled())
        return true;

    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo();
}

//==============================================================================
// Parameter reactions
void Quillotron3AudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    const auto& ids = listenedParameters();
    // The ID is turned into its place in the list, so another thread queues an int and a float and
    // no string.
    int index = -1;
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i]->getParamID() == parameterID)
            index = (int) i;
    // Covers parameters outside the list as well as unknown IDs.
    if (index < 0)
        return;

    if (Quillotron::messageThread::mayTouchModel())
    {
        drainReactions(); // older changes from other threads first
        react (index, newValue);
        return;
    }

    // The caller may be the audio thread, so the change is queued, and the model is touched only
    // when the update or the timer drains the queue.
    reactions.push (index, newValue);
    handover->triggerAsyncUpdate();
}

// react can write parameters and so arrive here again through parameterChanged while a drain is
// still under way.
void Quillotron3AudioProcessor::drainReactions()
{
    reactions.drain ([this] (int index, float value) { react (index, value); });
}

// Carries out one change on the model. Gains, filter settings and source choice have no branch
// here, since processBlock reads them from the raw table in each block.
void Quillotron3AudioProcessor::react (int index, float v)
{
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
        // While synced, the host's position updates drive the transport, so the play parameter is
        // ignored.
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
        // True while keepIndexParameterOnCurrentItem writes this parameter. Without the test,
        // following the current item would select it again and restart its load.
        if (! followingCurrentItem)
            selectFromParameter (v);
    }
    else if (is (LOOP_START_NORM) || is (LOOP_END_NORM))
        moveLoopFromParameter (is (LOOP_START_NORM));
}

// Clears the held peaks of all three meters, so a peak measured in the old mode does not linger in
// the new one.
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
    // The callback runs later and the editor may be closed by then; the safe pointer becomes null
    // in that case.
    juce::MessageManager::callAsync ([safe, trackChange] {
        if (auto* e = safe.getComponent())
            sendEditorUpdate (*e, trackChange);
    });
}

// Reads the parameter itself and not the engine's snapshot, which changes only when a block is
// processed.
bool Quillotron3AudioProcessor::hostSyncOn() const
{
    auto* p = dynamic_cast<juce::AudioParameterBool*> (parameters.getParameter (ql3::id::HOST_SYNC_ENABLED.getParamID()));
    return p != nullptr && p->get();
}

// Looks for a length in the transport manager, then in the loaded source, then in the playlist
// entry. A result of 0 means unknown, and callers then skip converting a fraction into seconds.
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

// Takes the value in the parameter's own unit and converts it to the 0 to 1 form that hosts use.
// For a listened parameter a change also comes back through parameterChanged.
void Quillotron3AudioProcessor::setParameterNotifyingHost (const juce::ParameterID& id, float plainValue)
{
    if (auto* p = dynamic_cast<juce::RangedAudioParameter*> (parameters.getParameter (id.getParamID())))
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
}

void Quillotron3AudioProcessor::switchHostSync (float v)
{
    if (v < 0.5f)
    {
        // Leaving sync: a host position that is still waiting must not move the transport any
        // more.
        hostPositionPending.store (false);
        const bool playing = transportManager != nullptr
                             && transportManager->getState() == TransportManager::TransportState::Playing;
        // Play changes were ignored during sync, so the parameter is brought in line with what the
        // transport is doing now.
        setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, playing ? 1.0f : 0.0f);
        return;
    }

    // Entering sync: looping is switched off, as the host's timeline leaves no room for the item's
    // own loop.
    if (auto* loop = dynamic_cast<juce::AudioParameterBool*> (
            parameters.getParameter (ql3::id::TRANSPORT_LOOP_ENABLED.getParamID())))
        if (loop->get())
            loop->setValueNotifyingHost (0.0f);
    // Set directly as well, because no parameter is written above when the switch was already off.
    if (transportManager != nullptr)
        transportManager->setLoopEnabled (false);
}

void Quillotron3AudioProcessor::switchLoop (float v)
{
    if (! hostSyncOn())
    {
        setLoopEnabled (v >= 0.5f);
        return;
    }
    // A loop request during sync is turned back. Writing 0 leads here again with v = 0, which
    // skips this branch, so the recursion ends.
    if (v >= 0.5f)
        if (auto* loop = dynamic_cast<juce::AudioParameterBool*> (
                parameters.getParameter (ql3::id::TRANSPORT_LOOP_ENABLED.getParamID())))
            loop->setValueNotifyingHost (0.0f);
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
    // Raised before the seek, so a position the audio thread reported earlier no longer matches
    // and the timer drops it. Otherwise the display could jump back.
    ++positionEpoch;
    // 0.25 in an item of 200 s seeks to 50 s.
    seek (juce::jlimit (0.0, d, (double) v * d));
}

void Quillotron3AudioProcessor::selectFromParameter (float v)
{
    // Makes positions reported for the previous item outdated, in the same way as a seek does.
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
    // The inverse of the fraction written by keepIndexParameterOnCurrentItem: with 5 items, 0.5
    // gives index 2. Rounding absorbs the parameter's step, so 0.3333 among 4 items still gives 1.
    const int i = juce::jlimit (0, n - 1, (int) std::lround ((float) (n - 1) * v));
    if (playlistManager->selectItemByIndex (i))
    {
        forgetRestoredLoop();
        // The new ticket marks results already on their way as stale before another load begins.
        ++loadTicket;
        restartBackgroundLoad();
    }
}

// Carries out a seek or a selection directly, for a command whose value the parameter already
// holds, such as seeking twice to the same point. Calls from a thread that may not touch the model
// are ignored.
void Quillotron3AudioProcessor::repeatCommand (const juce::String& parameterID, float value)
{
    if (! Quillotron::messageThread::mayTouchModel())
        return;
    // Queued changes are older than this command and must not override it afterwards.
    drainReactions();
    if (parameterID == ql3::id::TRANSPORT_SEEK_NORM.getParamID())
        seekFromParameter (value);
    else if (parameterID == ql3::id::PLAYLIST_CURRENT_INDEX_NORM.getParamID())
        selectFromParameter (value);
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
    // Without a current item the parameter keeps its last value.
    if (c < 0 || c >= n)
        return;
    // Index 2 of 5 becomes 0.5. A single item has no range to divide by and becomes 0. The
    // conversion snaps to the parameter's step, so the comparison below can match on later ticks.
    const float wanted = p->convertTo0to1 (n < 2 ? 0.0f : (float) c / (float) (n - 1));
    if (p->getValue() == wanted)
        return;
    // The notification arrives within the call below, so react sees the flag; the setter restores
    // it on leaving.
    const juce::ScopedValueSetter<bool> following (followingCurrentItem, true);
    p->setValueNotifyingHost (wanted);
}

// Takes just the bound that moved from its parameter and keeps the transport's value for the other
// one, which may be finer than the parameter's step.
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
    double start = transportManager != nullptr ? transportManager->getLoopStart() : 0.0;
    double end = transportManager != nullptr ? transportManager->getLoopEnd() : d;
    if (movedStart)
        start = d * s;
    else
        end = d * e;
    // A bound dragged across the other swaps with it: in 100 s, moving the start to 0.8 with the
    // end at 60 gives 60 to 80.
    setLoopRange (juce::jmin (start, end), juce::jmax (start, end));
    // A moved end restarts the loop from its beginning. For a moved start, setLoopRange seeks when
    // the position lies before it.
    if (! movedStart && transportManager != nullptr && transportManager->isLoopEnabled())
        seek (transportManager->getLoopStart());
}

//==============================================================================
// Timer
void Quillotron3AudioProcessor::timerCallback()
{
    // Also picks up changes whose asynchronous update has not run yet, before anything below
    // relies on the model.
    drainReactions();
    if (endReachedPending.exchange (false))
        handleEndOfItem();

    if (uiPositionPending.exchange (false))
    {
        const double position = uiPosition.load();
        const auto epoch = uiPositionEpoch.load();
        // A position that belongs to an epoch before the latest seek or selection is dropped.
        if (transportManager != nullptr && epoch == positionEpoch.load())
            transportManager->setPosition (position);
    }

    // Set by setStateInformation, which leaves the loading itself to this tick.
    if (reloadRequested.exchange (false))
    {
        ++loadTicket;
        restartBackgroundLoad();
        if (audioEngine != nullptr)
            audioEngine->sourceLoading.store (false);
    }

    // The host gave no position, so sync is switched off; the notification then runs
    // switchHostSync, which aligns the play parameter.
    if (hostSyncNoPosition.exchange (false))
        if (auto* sync = dynamic_cast<juce::AudioParameterBool*> (
                parameters.getParameter (ql3::id::HOST_SYNC_ENABLED.getParamID())))
            if (sync->get())
                sync->setValueNotifyingHost (0.0f);

    // The acquire pairs with the release in processBlock, so the published position is visible
    // once the flag is taken.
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
    // 0 and 1 are requests to report; -1 marks them as done, so the host is not notified on every
    // tick.
    if (capable == 0 || capable == 1)
    {
        if (auto* p = dynamic_cast<juce::AudioParameterBool*> (
                parameters.getParameter (ql3::id::HOST_SYNC_CAPABLE.getParamID())))
            p->setValueNotifyingHost (capable == 1 ? 1.0f : 0.0f);
        hostSyncCapableState.store (-1);
    }

    // Last, so that it reflects item changes made by the steps above.
    keepIndexParameterOnCurrentItem();
}

//==============================================================================
// Transport and playlist operations
void Quillotron3AudioProcessor::seek (double seconds)
{
    // Both sides move: the transport manager holds the position shown, the engine the one that is
    // heard.
    if (transportManager != nullptr)
        transportManager->seek (seconds);
    if (audioEngine != nullptr)
        audioEngine->seekSeconds (seconds);
}

// Sets the range in seconds. With looping on, a position before the new start jumps to it; one
// past the end is not moved here.
void Quillotron3AudioProcessor::setLoopRange (double startSeconds, double endSeconds)
{
    if (transportManager == nullptr)
        return;
    transportManager->setLoopRange (startSeconds, endSeconds);
    const double p = transportManager->getPosition();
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
    // Written as negated comparisons so that NaN bounds also count as unusable. The fallback is
    // the whole item, or one second while the length is unknown.
    if (! (s < e) || ! (e > 0.0))
    {
        s = 0.0;
        e = d > 0.0 ? d : 1.0;
        transportManager->setLoopRange (0.0, e);
    }
    const double p = transportManager->getPosition();
    // The end itself is outside the loop, so a position exactly there also returns to the start.
    if (p < s || p >= e)
        seek (s);
}

// Makes an item current and starts loading it. The loop range and position are reset at once from
// the playlist entry, so the display does not wait for the loader.
void Quillotron3AudioProcessor::selectPlaylistItem (int index)
{
    if (playlistManager == nullptr || ! playlistManager->selectItemByIndex (index))
        return;
    forgetRestoredLoop();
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
        // Keeps the old source's position out of the reports until applyLoadResult clears the
        // flag.
        audioEngine->sourceLoading.store (true);
    }
    restartBackgroundLoad();
}

void Quillotron3AudioProcessor::addFilesToPlaylist (const juce::Array<juce::File>& files)
{
    if (playlistManager == nullptr)
        return;

    // Only regular files: a FIFO or a device would block whoever opens it.
    juce::Array<juce::File> regular;
    for (const auto& f : files)
    {
        // Reports only what exists but is neither a directory nor a regular file. Missing paths
        // and directories go on to the playlist manager.
        if (f.exists() && ! f.isDirectory() && ! isRegularFile (f))
            Quillotron::ErrorManager::getInstance().reportError (Quillotron::ErrorCode::FileNotFound,
                                                                 "File not found", {}, f.getFullPathName());
        else
            regular.add (f);
    }

    // Read before adding: the first files in an empty playlist select and load item 0, while later
    // additions leave the current item alone.
    const bool wasEmpty = playlistManager->getAllItems().isEmpty();
    const auto ids = playlistManager->addFiles (regular);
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
    // Read before the removal, which can change the index.
    const int prevIndex = playlistManager->getCurrentIndex();
    const auto active = stateManager != nullptr ? stateManager->getActiveFileId().toString() : juce::String();
    const bool wasCurrent = active.isNotEmpty() && active == id;
    if (stateManager == nullptr || id.isEmpty())
        return;
    if (! playlistManager->removeItem (id))
        return;
    // Removing any other item leaves playback untouched.
    if (! wasCurrent)
        return;

    forgetRestoredLoop();
    const int n = playlistManager->getAllItems().size();
    if (transportManager != nullptr)
        transportManager->pause();
    // The transport is already paused, but processBlock would keep playing as long as this
    // parameter is on.
    setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);

    if (n > 0)
    {
        // The item that moves into the gap becomes current: removing index 2 of 5 selects the new
        // 2. Removing index 4 of 5 leaves 4 items, so the choice falls to 3.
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

// Puts transport and engine into the state without an item: no loop, zero length, position 0, no
// source. The editor is told that the track has changed.
void Quillotron3AudioProcessor::resetToEmptyPlaylist()
{
    if (transportManager != nullptr)
    {
        transportManager->setLoopEnabled (false);
        transportManager->setLoopRange (0.0, 0.0);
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

// Stops playback through both the transport and the parameter before the items go, since either
// alone would keep processBlock playing.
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

// Returns copies, so the caller can keep the list while the model changes.
std::vector<ql3::PlaylistItem> Quillotron3AudioProcessor::getPlaylist() const
{
    std::vector<ql3::PlaylistItem> result;
    if (playlistManager == nullptr)
        return result;
    for (const auto& item : playlistManager->getAllItems())
        result.push_back ({ item.id, juce::File (item.filePath), item.fileName, item.duration, item.isLoaded });
    return result;
}

// The engine's value comes from the last processed block and can trail the parameter when no audio
// is running. The parameter is asked only when there is no engine.
int Quillotron3AudioProcessor::getMeteringMode() const
{
    if (audioEngine != nullptr)
        return audioEngine->meteringMode.load();
    if (auto* p = dynamic_cast<juce::AudioParameterChoice*> (parameters.getParameter (ql3::id::METERING_MODE.getParamID())))
        return p->getIndex();
    return 0;
}

// Chooses what follows a finished item: the next one, the first one again if looping is on after
// the last, or a stop with a rewind to 0.
void Quillotron3AudioProcessor::handleEndOfItem()
{
    if (transportManager != nullptr)
        transportManager->pause();
    if (playlistManager == nullptr)
    {
        setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);
        return;
    }
    const int i = playlistManager->getCurrentIndex();
    const int n = playlistManager->getAllItems().size();
    if (i >= 0 && i < n - 1)
    {
        selectPlaylistItem (i + 1);
        // The pause above stopped the transport and selecting an item does not start it, so play
        // must follow.
        if (transportManager != nullptr)
            transportManager->play();
        return;
    }
    if (transportManager != nullptr && transportManager->isLoopEnabled())
    {
        selectPlaylistItem (0);
        transportManager->play();
        return;
    }
    if (transportManager != nullptr)
        transportManager->setPosition (0.0);
    if (audioEngine != nullptr)
        audioEngine->seekSeconds (0.0);
    // Without this the play parameter would restart the rewound item straight away.
    setParameterNotifyingHost (ql3::id::TRANSPORT_PLAYING, 0.0f);
}

//==============================================================================
// Background loading
namespace
{
// Everything a loader needs, by value or in shared ownership, so the thread uses no member of the
// processor and can outlive it. An empty path stands for no current item.
struct LoadJob
{
    juce::String path;
    double sampleRate = 44100.0;
    int blockSize = 512;
    juce::uint64 ticket = 0;
    // Shared with the processor, which sets it to ask this load to stop.
    std::shared_ptr<std::atomic<bool>> shuttingDown;
    std::shared_ptr<ql3::loaders::Lifetime> lifetime;
};

// Opens the file and returns a prepared source, or null if it cannot be read or a stop was
// requested. Runs on the loader thread.
std::shared_ptr<IPlaybackSource> buildSource (const LoadJob& job)
{
    const juce::File file (job.path);
    if (! job.path.isEmpty() && juce::File::isAbsolutePath (job.path) && ! isRegularFile (file)
        && file.exists() && ! file.isDirectory())
        return nullptr; // a FIFO or a device: never opened

    std::unique_ptr<juce::AudioFormatReader> reader;
    // A path that is not absolute opens nothing and ends in the error report below.
    if (juce::File::isAbsolutePath (job.path))
        reader.reset (loaderFormats().createReaderFor (file));

    // Opening can take a while, so the stop flag is checked again before an error is reported or
    // decoding begins.
    if (job.shuttingDown->load())
        return nullptr;

    if (reader == nullptr)
    {
        const bool exists = file.existsAsFile();
        const auto details = "extension=" + file.getFileExtension() + ", exists=" + (exists ? "true" : "false")
                             + ", size=" + (exists ? juce::String (file.getSize()) + " bytes" : juce::String ("n/a"));
        Quillotron::ErrorManager::getInstance().reportError (Quillotron::ErrorCode::PlaylistItemLoadFailed,
                                                             "Failed to create audio reader", details, job.path);
        return nullptr;
    }

    const auto ext = file.getFileExtension().toLowerCase();
    const auto length = reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    // Calculated in 64 bits and for at least two channels, since mono is widened below. Ten
    // minutes of mono at 44.1 kHz are 26460000 samples, or 211680000 bytes.
    const auto decodedBytes = length * (juce::int64) juce::jmax (2, channels) * (juce::int64) sizeof (float);
    std::shared_ptr<IPlaybackSource> source;

    // These compressed files are decoded completely into memory if the length fits an int and the
    // size stays within the limit; everything else is streamed from the reader.
    if ((ext == ".m4a" || ext == ".aac") && length > 0 && channels > 0 && length <= std::numeric_limits<int>::max()
        && decodedBytes <= Quillotron3AudioProcessor::maxInMemoryBytes)
    {
        juce::AudioBuffer<float> decoded (channels, (int) length);
        // In pieces, so that a stop request is seen while a long file decodes.
        constexpr int chunk = 1 << 16;
        for (juce::int64 pos = 0; pos < length; pos += chunk)
        {
            if (job.shuttingDown->load())
                return nullptr;
            // 150000 samples are read as 65536, 65536 and 18928.
            const int count = (int) std::min<juce::int64> (chunk, length - pos);
            // A window onto the target buffer at pos, so reading fills it directly.
            juce::AudioBuffer<float> part (decoded.getArrayOfWritePointers(), channels, (int) pos, count);
            reader->read (&part, 0, count, pos, true, true);
        }
        juce::AudioBuffer<float> stereo (juce::jmax (2, channels), (int) length);
        // For mono both channels copy channel 0; with two or more, each channel copies itself.
        for (int c = 0; c < stereo.getNumChannels(); ++c)
            stereo.copyFrom (c, 0, decoded, juce::jmin (c, channels - 1), 0, (int) length);
        // Saved before the reader is released on the next line.
        const double rate = reader->sampleRate;
        reader.reset();
        source = std::make_shared<Quillotron::InMemoryPlaybackSource> (std::move (stereo), rate);
    }
    else
        source = std::make_shared<Quillotron::StreamingPlaybackSource> (std::move (reader));

    // Done here on the loader thread, so neither the message thread nor the audio thread has to
    // wait for it.
    source->prepare (job.sampleRate, job.blockSize);
    return source;
}

// Posts a result for a failed load as well, so that applyLoadResult can clear loadInProgress. A
// stopped load posts nothing; whoever stopped it resets that flag.
void loadAndPost (const LoadJob& job, const juce::WeakReference<Quillotron3AudioProcessor>& processor)
{
    if (job.shuttingDown->load())
        return;

    std::shared_ptr<IPlaybackSource> source;
    if (job.path.isNotEmpty())
        source = buildSource (job);

    if (job.shuttingDown->load())
        return;

    if (source == nullptr)
        Quillotron::ErrorManager::getInstance().reportError (Quillotron::ErrorCode::PlaylistItemLoadFailed,
                                                             "Failed to load playlist item", {}, job.path);

    // Shared ownership makes the callback copyable. Braced initialisers are evaluated from left to
    // right, so the success value is worked out before the source is moved away.
    auto result = std::make_shared<Quillotron3AudioProcessor::LoadResult> (
        Quillotron3AudioProcessor::LoadResult { processor, source != nullptr, job.ticket, std::move (source) });
    juce::MessageManager::callAsync ([result] { Quillotron3AudioProcessor::deliverLoadResult (*result); });
}

// Body of the loader thread. It drops its weak reference and the job before it signals the end, so
// nothing from the load is still held here when a waiter continues.
void runBackgroundLoad (LoadJob job, juce::WeakReference<Quillotron3AudioProcessor> processor)
{
    loadAndPost (job, processor);
    processor = nullptr;
    // Taken out first, because clearing the job would otherwise let go of the record that the last
    // line needs.
    const auto lifetime = std::move (job.lifetime);
    job = {};
    ql3::loaders::end (*lifetime);
}
} // namespace

// Runs on the message thread. If the processor is gone, the weak reference is null and the result
// is simply released.
void Quillotron3AudioProcessor::deliverLoadResult (LoadResult& result)
{
    if (auto* p = result.processor.get())
        p->applyLoadResult (result);
}

// Starts a loader for the current item unless a load is already under way. Callers that want to
// replace a running load go through restartBackgroundLoad.
void Quillotron3AudioProcessor::asyncLoadAndApplyCurrentItem()
{
    if (playlistManager == nullptr || audioEngine == nullptr)
        return;
    if (loadInProgress.exchange (true))
        return;

    const auto ticket = loadTicket.load();

    // Joins the previous thread; assigning a new one to a std::thread that is still joinable would
    // terminate the program.
    stopLoader();

    loaderFormats(); // built here, before any loader uses it
    LoadJob job;
    if (auto item = playlistManager->getCurrentItem())
        job.path = item->filePath;
    const double rate = preparedSampleRate.load();
    const int block = preparedBlockSize.load();
    // Before the first prepareToPlay the engine's own values are used.
    job.sampleRate = rate > 0.0 ? rate : audioEngine->sampleRate;
    job.blockSize = block > 0 ? block : audioEngine->blockSize;
    job.ticket = ticket;
    job.shuttingDown = loaderShuttingDown;

    juce::WeakReference<Quillotron3AudioProcessor> self (this);
    // Covers both the thread and its lifetime record, so teardown never sees one without the
    // other.
    const std::lock_guard<std::mutex> lock (loaderMutex);
    auto lifetime = ql3::loaders::begin();
    job.lifetime = lifetime;
    try
    {
        loaderThread = std::thread (runBackgroundLoad, std::move (job), self);
        loaderLifetime = std::move (lifetime);
    }
    catch (const std::system_error&)
    {
        // No thread: nothing will arrive, so the next request may start a load.
        ql3::loaders::end (*lifetime);
        loadInProgress.store (false);
    }
}

// Stops a loader that may still run and waits for it (it checks the flag between chunks).
void Quillotron3AudioProcessor::stopLoader()
{
    loaderShuttingDown->store (true);
    std::thread previous;
    {
        const std::lock_guard<std::mutex> lock (loaderMutex);
        previous = std::move (loaderThread);
        // The record is not needed here, as the join below waits without a time limit.
        loaderLifetime.reset();
    }
    if (previous.joinable())
        previous.join();
    // Cleared only after the join; earlier, the old loader could miss the request and post its
    // result.
    loaderShuttingDown->store (false);
}

void Quillotron3AudioProcessor::restartBackgroundLoad()
{
    stopLoader();
    // A stopped loader posts no result that would clear this, and the next call returns at once
    // while it is set.
    loadInProgress.store (false);
    asyncLoadAndApplyCurrentItem();
}

void Quillotron3AudioProcessor::applyLoadResult (LoadResult& r)
{
    std::optional<PlaylistManager::PlaylistItem> item;
    // The item is fetched last, after the null checks, and stays in the variable for use below. A
    // result is applied only if its ticket is current, the load succeeded and an item is selected.
    const bool current = r.ticket == loadTicket.load() && ! loaderShuttingDown->load() && r.success
                         && playlistManager != nullptr && audioEngine != nullptr
                         && (item = playlistManager->getCurrentItem()).has_value();

    if (! current)
    {
        // The engine takes over the disposal of a source that is no longer wanted.
        if (r.source != nullptr && audioEngine != nullptr)
            audioEngine->releaseSource (std::move (r.source)); // stale: off this thread
        loadInProgress.store (false);
        return;
    }

    if (r.source != nullptr)
        audioEngine->setPlaybackSource (std::move (r.source));

    if (transportManager != nullptr)
    {
        // The length comes from the playlist entry, and the loop starts out as the whole item.
        transportManager->setDuration (item->duration);
        transportManager->setLoopRange (0.0, item->duration);
        transportManager->setPosition (0.0);
    }
    audioEngine->sourceLoading.store (false);

    // The loop range saved with the project comes back with its item.
    if (restoredLoop.has_value() && ! reloadRequested.load())
    {
        const auto saved = *restoredLoop;
        // Used up by the first successful load, whether or not the path matches, so it cannot land
        // on a later item.
        restoredLoop.reset();
        const double d = item->duration;
        if (saved.path == item->filePath && d > 0.0)
        {
            const double start = juce::jlimit (0.0, d, saved.start);
            const double end = juce::jlimit (0.0, d, saved.end);
            // These writes make moveLoopFromParameter set a range rounded to the parameter's step:
            // in 100 s, 33.33333 becomes 33.33. The exact range is therefore set after them.
            setParameterNotifyingHost (ql3::id::LOOP_START_NORM, (float) (start / d));
            setParameterNotifyingHost (ql3::id::LOOP_END_NORM, (float) (end / d));
            if (transportManager != nullptr)
            {
                transportManager->setLoopRange (start, end); // exact, not the parameters' steps
                if (transportManager->isLoopEnabled())
                    seek (start);
            }
        }
    }

    loadInProgress.store (false);
}

//==============================================================================
// State chunk
void Quillotron3AudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const ModelAccess access;
    using namespace ql3::id;

    juce::ValueTree root ("Quillotron3State");

    auto params = parameters.copyState();
    // Backwards, because removing a child shifts the ones after it.
    for (int i = params.getNumChildren(); --i >= 0;)
    {
        auto child = params.getChild (i);
        const auto id = child.getProperty ("id").toString();
        // Every parameter's current value, also where a restored tree held none or text.
        if (auto* value = parameters.getRawParameterValue (id))
            child.setProperty ("value", (double) value->load(), nullptr);
        // These describe the moment and not the project, so a reopened session does not start
        // playing or seek by itself. The current item is saved as an index in the playlist part.
        if (id == TRANSPORT_PLAYING.getParamID() || id == TRANSPORT_SEEK_NORM.getParamID()
            || id == PLAYLIST_CURRENT_INDEX_NORM.getParamID() || id == HOST_SYNC_CAPABLE.getParamID())
            params.removeChild (i, nullptr);
    }
    root.appendChild (params, nullptr);

    juce::ValueTree playlist ("Playlist");
    playlist.setProperty ("currentIndex", playlistManager != nullptr ? playlistManager->getCurrentIndex() : -1, nullptr);
    // Restoring reads back only the path; id and name are there for the record.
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
    // copyXmlToBinary writes two 32-bit words before the text, so the length is at offset 4 and
    // the text at offset 8. Nine bytes are the least that can hold any text.
    if (data == nullptr || sizeInBytes < 9)
        return;
    const auto* bytes = static_cast<const char*> (data);
    const auto textLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (juce::ByteOrder::littleEndianInt (bytes) != 0x21324356 || textLength <= 0)
        return;
    // JUCE's parser reads past the end of text that is not valid UTF-8 (and see xmlSafeForParser).
    const int textBytes = juce::jmin (sizeInBytes - 8, textLength);
    // Checks the smaller of the declared and the actual size: a declared 500 in a chunk of 108
    // bytes means 100 bytes are checked.
    if (! juce::CharPointer_UTF8::isValidString (bytes + 8, textBytes)
        || ! xmlSafeForParser (bytes + 8, (size_t) textBytes, 64))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("Quillotron3State"))
        return;

    // Taken after parsing, so a refused chunk changes nothing and the message thread is not held
    // up by the parser.
    const ModelAccess access;
    using namespace ql3::id;
    const auto tree = juce::ValueTree::fromXml (*xml);

    const auto params = tree.getChildWithName (parameters.state.getType());
    if (params.isValid())
    {
        // Rebuilt child by child: only an id and a value; a value that is not a finite number
        // gives the parameter its default.
        juce::ValueTree copy (params.getType());
        for (const auto& child : params)
        {
            juce::ValueTree clean (child.getType());
            clean.setProperty ("id", child.getProperty ("id").toString(), nullptr);
            const double v = std::strtod (child.getProperty ("value").toString().toRawUTF8(), nullptr);
            // An entry without a finite value is kept with its id alone.
            if (child.hasProperty ("value") && std::isfinite (v))
                clean.setProperty ("value", v, nullptr);
            copy.appendChild (clean, nullptr);
        }
        parameters.replaceState (copy);
        for (auto* param : getParameters())
            if (! std::isfinite (param->getValue()))
                param->setValueNotifyingHost (param->getDefaultValue());

        setParameterNotifyingHost (HOST_SYNC_CAPABLE, 1.0f);
        // Playback does not resume from a saved project, even if the chunk carries the value.
        setParameterNotifyingHost (TRANSPORT_PLAYING, 0.0f);
        setParameterNotifyingHost (TRANSPORT_SEEK_NORM, 0.0f);
    }

    juce::String savedCurrentPath;
    const auto playlist = tree.getChildWithName ("Playlist");
    if (playlist.isValid() && playlistManager != nullptr)
    {
        // The saved playlist replaces the present one, even if none of its files can be found.
        playlistManager->removeAllItems();
        juce::Array<juce::File> files;
        for (const auto& child : playlist)
        {
            const auto path = child.getProperty ("path").toString();
            if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
                continue;
            const juce::File f (path);
            // Saved files that are missing or not regular are left out without an error report.
            if (isRegularFile (f))
                files.add (f);
        }

        const int idx = playlist.hasProperty ("currentIndex") ? (int) playlist.getProperty ("currentIndex") : -1;
        // Read from the saved list and compared with the real current item further down, because
        // omitted files can shift the positions.
        if (idx >= 0 && idx < playlist.getNumChildren())
            savedCurrentPath = playlist.getChild (idx).getProperty ("path").toString();

        if (! files.isEmpty())
        {
            const auto ids = playlistManager->addFiles (files);
            if (idx >= 0 && idx < ids.size() && ids[idx].isNotEmpty() && stateManager != nullptr)
            {
                const auto all = playlistManager->getAllItems();
                if (idx < all.size() && all[idx].id == ids[idx])
                    playlistManager->selectItemByIndex (idx);
            }
        }
    }

    // The timer starts the load on its next tick. Until then applyLoadResult leaves the restored
    // loop alone, as an earlier result does not belong to this state.
    reloadRequested.store (true);

    {
        const int n = playlistManager != nullptr ? playlistManager->getAllItems().size() : 0;
        const int c = playlistManager != nullptr ? playlistManager->getCurrentIndex() : -1;
        setParameterNotifyingHost (PLAYLIST_CURRENT_INDEX_NORM, (c < 0 || n < 2) ? 0.0f : (float) c / (float) (n - 1));
    }

    // The saved loop range returns with the saved current item, once that item is loaded.
    restoredLoop.reset();
    const auto transport = tree.getChildWithName ("Transport");
    if (savedCurrentPath.isNotEmpty() && transport.hasProperty ("loopStart") && transport.hasProperty ("loopEnd"))
    {
        const double start = transport.getProperty ("loopStart");
        const double end = transport.getProperty ("loopEnd");
        const auto current = playlistManager != nullptr ? playlistManager->getCurrentItem() : std::nullopt;
        // Set after the index parameter above, whose reaction may select an item and forget a
        // restored loop. The path test keeps the range from being applied to a different item.
        if (std::isfinite (start) && std::isfinite (end) && start < end && current.has_value()
            && current->filePath == juce::File (savedCurrentPath).getFullPathName())
            restoredLoop = RestoredLoop { current->filePath, start, end };
    }
}

// The entry point that JUCE's plug-in wrapper calls for a new instance; the caller owns the
// returned object.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Quillotron3AudioProcessor();
}
