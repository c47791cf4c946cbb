#include "PluginProcessor.h"
#include "AsciiText.h"

#include "audio/AudioEngine.h"
#include "audio/InMemoryPlaybackSource.h"
#include "audio/RateConverter.h"
#include "audio/StereoDownmix.h"
#include "audio/StreamingPlaybackSource.h"
#include "core/ErrorManager.h"
#include "core/PlaylistManager.h"
#include "ffmpeg/FFmpegAudioFormat.h"

#include <chrono>
#include <condition_variable>
#include <utility>
#include <limits>
#include <mutex>
#include <thread>

#include <dlfcn.h>

using Quillotron::AudioEngine;
using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;
using Quillotron::PlaylistManager;
using Quillotron::StateManager;
using Quillotron::TransportManager;

// Lifetimes of the background loader threads. A loader that a destroyed processor had to leave
// running must never run code of a library the host has unloaded: once one is left behind, the
// library stays loaded for the rest of the process, and unloading or leaving the process waits
// (bounded) for the loaders still running.
namespace ql3::loaders
{
struct Lifetime
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

namespace
{
std::atomic<int> live { 0 };

// Starter, before the thread starts: counts the loader as running.
std::shared_ptr<Lifetime> begin()
{
    live.fetch_add (1);
    return std::make_shared<Lifetime>();
}

// The loader's last call.
void end (Lifetime& lifetime)
{
    {
        const std::lock_guard<std::mutex> guard (lifetime.lock);
        lifetime.done = true;
    }
    lifetime.ended.notify_all();
    live.fetch_sub (1);
}

// Waits until the loader has made its last call; false when the time ran out.
bool waitForEnd (Lifetime& lifetime, int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lifetime.lock);
    return lifetime.ended.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return lifetime.done; });
}

// Keeps the library that holds this code loaded until the process ends.
void keepLibraryLoaded()
{
    static std::once_flag once;
    std::call_once (once, [] {
        Dl_info info {};
        if (dladdr (reinterpret_cast<void*> (&keepLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
            dlopen (info.dli_fname, RTLD_NOW | RTLD_NODELETE); // never closed
    });
}

// Makes leaving the process (or unloading the library) wait up to a few seconds for loaders
// still running; called once the objects loaders use exist, so it runs before they go.
void waitForLoadersAtExit()
{
    struct ExitWait
    {
        ~ExitWait()
        {
            for (int i = 0; i < 5000 && live.load() > 0; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    };
    static ExitWait wait;
}
} // namespace
} // namespace ql3::loaders

namespace
{
juce::AudioFormatManager& loaderFormats()
{
    static juce::AudioFormatManager fm;
    static const bool registered = [] {
        PlaylistManager::registerFormats (fm);
        ql3::loaders::waitForLoadersAtExit(); // destroyed before fm
        return true;
    }();
    juce::ignoreUnused (registered);
    return fm;
}

struct LoadJob
{
    juce::String path;
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool keepsPlace = false;
    juce::uint64 ticket = 0;
    juce::uint64 origin = 0;
    std::shared_ptr<std::atomic<bool>> shuttingDown;
    std::shared_ptr<Quillotron3AudioProcessor::LoadHandoff> handoff;
    std::shared_ptr<ql3::loaders::Lifetime> lifetime;
};

std::shared_ptr<IPlaybackSource> buildSource (const LoadJob& job)
{
    const juce::File file (job.path);
    if (! job.path.isEmpty() && juce::File::isAbsolutePath (job.path) && ! PlaylistManager::isRegularFile (file)
        && file.exists() && ! file.isDirectory())
        return nullptr; // a FIFO or a device: never opened

    std::unique_ptr<juce::AudioFormatReader> reader;
    if (juce::File::isAbsolutePath (job.path))
        reader = PlaylistManager::createReaderFor (loaderFormats(), file);

    if (job.shuttingDown->load())
        return nullptr;

    if (reader == nullptr)
    {
        const bool exists = file.existsAsFile();
        auto details = "extension=" + file.getFileExtension() + ", exists=" + (exists ? "true" : "false")
                       + ", size=" + (exists ? juce::String (file.getSize()) + " bytes" : juce::String ("n/a"));
        if (const auto reason = Quillotron::FFmpegAudioFormat::lastFailure(); reason.isNotEmpty())
            details << ", reason=" << reason;
        Quillotron::ErrorManager::getInstance().reportError (Quillotron::ErrorCode::PlaylistItemLoadFailed,
                                                             "Failed to create audio reader", details, job.path);
        return nullptr;
    }

    if (reader->sampleRate != job.sampleRate && job.sampleRate > 0.0)
        if (const auto reason = Quillotron::RateConverter::unavailableReason(); reason.isNotEmpty())
        {
            Quillotron::ErrorManager::getInstance().reportError (Quillotron::ErrorCode::PlaylistItemLoadFailed,
                                                                 "Failed to create audio reader", "reason=" + reason, job.path);
            return nullptr;
        }

    const auto ext = Quillotron::ascii::toLower (file.getFileExtension());
    const auto length = reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    // What a load holds at its peak: the decoded file and its stereo copy, then that copy and its
    // conversion to the host's rate.
    const double fileRate = reader->sampleRate;
    const bool converts = fileRate > 0.0 && job.sampleRate > 0.0 && fileRate != job.sampleRate;
    const auto converted = converts ? Quillotron::RateConverter::outputLengthFor (fileRate, job.sampleRate, length) : 0;
    constexpr auto bytes = (juce::int64) sizeof (float);
    const auto held = channels == 2 ? 2 * length : length * (juce::int64) (channels + 2); // a stereo file is its own copy
    const auto peakBytes = juce::jmax (held, converts ? 2 * length + 2 * converted : 0) * bytes;
    std::shared_ptr<IPlaybackSource> source;

    if ((ext == ".m4a" || ext == ".aac") && length > 0 && channels > 0 && length <= std::numeric_limits<int>::max()
        && converted <= std::numeric_limits<int>::max() && peakBytes <= Quillotron3AudioProcessor::maxInMemoryBytes)
    {
        juce::AudioBuffer<float> decoded (channels, (int) length);
        // In pieces, so that a stop request is seen while a long file decodes.
        constexpr int chunk = 1 << 16;
        for (juce::int64 pos = 0; pos < length; pos += chunk)
        {
            if (job.shuttingDown->load())
                return nullptr;
            const int count = (int) std::min<juce::int64> (chunk, length - pos);
            juce::AudioBuffer<float> part (decoded.getArrayOfWritePointers(), channels, (int) pos, count);
            reader->read (&part, 0, count, pos, true, true);
        }
        juce::AudioBuffer<float> stereo;
        if (const Quillotron::StereoDownmix downmix (*reader, 0); downmix.isNeeded())
        {
            stereo.setSize (2, (int) length);
            downmix.mix (decoded, 0, stereo, 0, (int) length); // more than two channels, folded
        }
        else if (channels == 2)
            stereo = std::move (decoded);
        else
        {
            stereo.setSize (2, (int) length);
            for (int c = 0; c < 2; ++c)
                stereo.copyFrom (c, 0, decoded, 0, 0, (int) length);
        }
        decoded = {};
        reader.reset();
        if (job.shuttingDown->load())
            return nullptr;
        // Converted once, here: the audio thread only copies.
        if (converts)
            stereo = Quillotron::RateConverter::convert (stereo, fileRate, job.sampleRate);
        source = std::make_shared<Quillotron::InMemoryPlaybackSource> (std::move (stereo), converts ? job.sampleRate : fileRate);
    }
    else
        source = std::make_shared<Quillotron::StreamingPlaybackSource> (std::move (reader));

    source->prepare (job.sampleRate, job.blockSize);
    return source;
}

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

    const bool success = source != nullptr;
    std::shared_ptr<IPlaybackSource> stale;
    {
        const std::lock_guard<std::mutex> lock (job.handoff->lock);
        stale = std::move (job.handoff->source);
        job.handoff->ticket = job.ticket;
        job.handoff->finished = true;
        job.handoff->claimed = false;
        job.handoff->keepsPlace = job.keepsPlace;
        job.handoff->source = std::move (source);
    }

    auto result = std::make_shared<Quillotron3AudioProcessor::LoadResult> (
        Quillotron3AudioProcessor::LoadResult { processor, success, job.ticket, std::move (stale), job.keepsPlace });
    juce::MessageManager::callAsync ([result] { Quillotron3AudioProcessor::deliverLoadResult (*result); });
}

void runBackgroundLoad (LoadJob job, juce::WeakReference<Quillotron3AudioProcessor> processor)
{
    {
        const Quillotron::ErrorManager::ScopedOrigin reportsConcern (job.origin);
        loadAndPost (job, processor);
    }
    processor = nullptr;
    const auto lifetime = std::move (job.lifetime);
    job = {};
    ql3::loaders::end (*lifetime);
}
} // namespace

void Quillotron3AudioProcessor::endLoaderForTeardown()
{
    loadInProgress.store (false);
    loaderShuttingDown->store (true);

    std::thread loader;
    std::shared_ptr<ql3::loaders::Lifetime> lifetime;
    {
        const std::lock_guard<std::mutex> lock (loaderMutex);
        loader = std::move (loaderThread);
        lifetime = std::move (loaderLifetime);
    }
    if (loader.joinable())
    {
        if (lifetime == nullptr || ql3::loaders::waitForEnd (*lifetime, 500))
            loader.join();
        else
        {
            // Left to end on its own; it shares nothing with this processor but the flag.
            ql3::loaders::keepLibraryLoaded();
            loader.detach();
        }
    }
}

void Quillotron3AudioProcessor::deliverLoadResult (LoadResult& result)
{
    if (auto* p = result.processor.get())
        p->applyLoadResult (result);
}

void Quillotron3AudioProcessor::asyncLoadAndApplyCurrentItem()
{
    if (playlistManager == nullptr || audioEngine == nullptr)
        return;
    if (loadInProgress.exchange (true))
        return;

    const auto ticket = loadTicket.load();

    stopLoader();

    loaderFormats(); // built here, before any loader uses it
    LoadJob job;
    if (auto item = playlistManager->getCurrentItem())
        job.path = item->filePath;
    if (job.path.isEmpty())
    {
        loadInProgress.store (false); // nothing to load: nothing to report
        return;
    }
    const double rate = preparedSampleRate.load();
    const int block = preparedBlockSize.load();
    job.sampleRate = rate > 0.0 ? rate : audioEngine->sampleRate;
    job.blockSize = block > 0 ? block : audioEngine->blockSize;
    job.ticket = ticket;
    job.origin = instanceId;
    job.shuttingDown = loaderShuttingDown;
    job.handoff = loadHandoff;
    job.keepsPlace = std::exchange (nextLoadKeepsPlace, false);

    juce::WeakReference<Quillotron3AudioProcessor> self (this);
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
        loaderLifetime.reset();
    }
    if (previous.joinable())
        previous.join();
    loaderShuttingDown->store (false);
}

void Quillotron3AudioProcessor::takeOverWhereThePlayingSourceIs (IPlaybackSource& source)
{
    if (const auto playing = audioEngine->getCurrentSource())
        source.seek (playing->getCurrentPositionSec());
}

void Quillotron3AudioProcessor::reconvertForNewRate (double sampleRate)
{
    const auto current = audioEngine != nullptr ? audioEngine->getCurrentSource() : nullptr;
    const auto* memory = dynamic_cast<const Quillotron::InMemoryPlaybackSource*> (current.get());
    // A load under way loads at the new rate anyway; a streamed item converts anew by itself.
    if (memory == nullptr || memory->getFileSampleRate() == sampleRate || loadInProgress.load())
        return;
    ++loadTicket;
    nextLoadKeepsPlace = true;
    restartBackgroundLoad();
    nextLoadKeepsPlace = false; // also when nothing started
}

void Quillotron3AudioProcessor::restartBackgroundLoad()
{
    stopLoader();
    loadInProgress.store (false);
    asyncLoadAndApplyCurrentItem();
}

void Quillotron3AudioProcessor::applyLoadResult (LoadResult& r)
{
    std::optional<PlaylistManager::PlaylistItem> item;
    const bool current = r.ticket == loadTicket.load() && ! loaderShuttingDown->load() && r.success
                         && playlistManager != nullptr && audioEngine != nullptr
                         && (item = playlistManager->getCurrentItem()).has_value();

    if (r.stale != nullptr && audioEngine != nullptr)
        audioEngine->releaseSource (std::move (r.stale)); // off this thread

    // The audio thread may have installed this result already (offline processing). Claimed and
    // installed under the handoff's lock, so that an offline block that finds it claimed also
    // finds it installed.
    bool installedOffline = false;
    {
        const std::lock_guard<std::mutex> lock (loadHandoff->lock);
        if (loadHandoff->ticket == r.ticket && loadHandoff->finished)
        {
            installedOffline = loadHandoff->claimed;
            loadHandoff->claimed = true;
            if (auto source = std::move (loadHandoff->source); source != nullptr && audioEngine != nullptr)
            {
                if (current && r.keepsPlace)
                    takeOverWhereThePlayingSourceIs (*source);
                if (current)
                    audioEngine->setPlaybackSource (std::move (source));
                else
                    audioEngine->releaseSource (std::move (source)); // stale: off this thread
            }
        }
    }

    if (! current)
    {
        loadInProgress.store (false);
        return;
    }

    if (r.keepsPlace) // the same item at a new rate: the transport stays as it is
    {
        loadInProgress.store (false);
        return;
    }

    if (transportManager != nullptr)
    {
        transportManager->setDuration (item->duration);
        transportManager->setLoopRange (0.0, item->duration);
        if (! installedOffline) // an offline render has played on from it since
            transportManager->setPosition (0.0);
    }
    audioEngine->sourceLoading.store (false);

    // The loop range saved with the project comes back with its item.
    if (restoredLoop.has_value() && r.ticket > restoreTicket.load())
    {
        const auto saved = *restoredLoop;
        forgetRestoredLoop();
        const double d = item->duration;
        const double start = juce::jlimit (0.0, d, saved.start);
        const double end = juce::jlimit (0.0, d, saved.end);
        if (saved.path == item->filePath && start < end) // a range past the item's end is ignored
        {
            setParameterNotifyingHost (ql3::id::LOOP_START_NORM, (float) (start / d));
            setParameterNotifyingHost (ql3::id::LOOP_END_NORM, (float) (end / d));
            if (transportManager != nullptr)
            {
                transportManager->setLoopRange (start, end); // exact, not the parameters' steps
                if (transportManager->isLoopEnabled() && ! installedOffline) // the audio thread sought
                    seek (start);
            }
        }
    }

    loadInProgress.store (false);
}

//==============================================================================
void Quillotron3AudioProcessor::installPendingLoadOffline()
{
    const auto ticket = loadTicket.load();
    if (! loadInProgress.load() || offlineGaveUpOnTicket.load() == ticket || audioEngine == nullptr)
        return;

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + offlineLoadWaitMs;
    for (;;)
    {
        std::shared_ptr<IPlaybackSource> source;
        bool finished = false, keepsPlace = false;
        {
            const std::lock_guard<std::mutex> lock (loadHandoff->lock);
            if (loadHandoff->finished && loadHandoff->ticket == ticket)
            {
                finished = true;
                if (! loadHandoff->claimed) // else installed already, here or on the message thread
                {
                    loadHandoff->claimed = true;
                    keepsPlace = loadHandoff->keepsPlace;
                    source = std::move (loadHandoff->source);
                }
            }
        }
        if (finished)
        {
            if (source == nullptr)
                return; // failed (reported by the loader) or installed already
            // As the apply step will: the restored loop range, when the loop is on, starts there.
            const double start = restoredLoopStart.load();
            const double end = juce::jmin (restoredLoopEnd.load(), source->getDurationSec());
            if (keepsPlace)
                takeOverWhereThePlayingSourceIs (*source);
            else if (ticket > restoreTicket.load() && start >= 0.0 && start < end && transportManager != nullptr
                     && transportManager->isLoopEnabled())
                source->seek (start);
            audioEngine->setPlaybackSource (std::move (source));
            audioEngine->sourceLoading.store (false);
            return;
        }
        if (! loadInProgress.load() || loadTicket.load() != ticket)
            return; // nothing more to wait for
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
        {
            offlineGaveUpOnTicket.store (ticket);
            offlineLoadWaitTimedOut.store (true);
            return;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
}

void Quillotron3AudioProcessor::reportOfflineWaitsThatRanOut()
{
    const auto item = playlistManager != nullptr ? playlistManager->getCurrentItem() : std::nullopt;
    const auto path = item.has_value() ? item->filePath : juce::String();
    const Quillotron::ErrorManager::ScopedOrigin reportsConcernThis (instanceId);

    if (offlineLoadWaitTimedOut.exchange (false))
        Quillotron::ErrorManager::getInstance().reportError (
            Quillotron::ErrorCode::PlaylistItemLoadFailed, "Failed to load playlist item",
            "the offline render waited " + juce::String (offlineLoadWaitMs / 1000) + " s for it and went on without it", path);

    if (audioEngine == nullptr)
        return;
    for (const auto& source : { audioEngine->getCurrentSource(), audioEngine->getIncomingSource() })
        if (source != nullptr && source->takeReadWaitTimedOut())
            Quillotron::ErrorManager::getInstance().reportError (
                Quillotron::ErrorCode::PlaylistItemLoadFailed, "Failed to load playlist item",
                "the offline render waited " + juce::String (Quillotron::StreamingPlaybackSource::readWaitMs / 1000)
                    + " s for the file to be read and rendered silence",
                path);
}
