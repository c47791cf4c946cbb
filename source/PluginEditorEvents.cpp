// The editor's events to the page: transport and playlist events, the 16 ms meter tick with its
// short transport update, the metering reset and error notifications.

#include "PluginEditor.h"
#include "AsciiText.h"
#include "PluginProcessor.h"

#include "audio/MeteringService.h"

#include <cmath>

using Quillotron::MeteringService;

namespace
{
Quillotron3AudioProcessorEditor::EventObserver& eventObserver()
{
    static Quillotron3AudioProcessorEditor::EventObserver observer;
    return observer;
}

// The object's keys come out in the order they are set.
struct Payload
{
    // Reference counted, so the var from toVar() keeps the object alive after a temporary Payload
    // has gone. It is shared, not copied: keys set later would show in a var already handed out.
    juce::DynamicObject::Ptr object { new juce::DynamicObject() };

    Payload& set (const juce::Identifier& key, const juce::var& value)
    {
        object->setProperty (key, value);
        return *this;
    }

    juce::var toVar() const { return juce::var (object.get()); }
};

// juce::var has no unsigned 64-bit form, and the page's numbers are doubles anyway; counts stay
// exact up to 2^53.
juce::var counter (std::uint64_t value) { return (double) value; }

// Keeps the playlist's order. The existence check asks the file system once per item that has a
// path, on the sending thread, so a long list makes each playlistUpdate and trackChange slower.
juce::var itemsOf (const std::vector<ql3::PlaylistItem>& snapshot)
{
    juce::Array<juce::var> items;
    for (const auto& item : snapshot)
    {
        const auto path = item.file.getFullPathName();
        items.add (Payload()
                       .set ("id", item.id)
                       .set ("name", item.name)
                       .set ("duration", item.duration)
                       .set ("isLoaded", item.isLoaded)
                       .set ("file", path)
                       .set ("exists", path.isNotEmpty() && item.file.existsAsFile())
                       .toVar());
    }
    return items;
}

// Accepts -1 for no current item and an index beyond the snapshot: with 3 items, index 2 reads the
// last one and index 3 gives 0.0.
double durationAt (const std::vector<ql3::PlaylistItem>& snapshot, int index)
{
    return index >= 0 && index < (int) snapshot.size() ? snapshot[(size_t) index].duration : 0.0;
}

// Level in decibels for the page, floored at -60 (also for zero, negative and NaN readings).
double levelDb (float linear)
{
    // A negated comparison, because NaN fails every comparison and so lands here too. Above zero,
    // 0.5 gives about -6 dB, while 0.0001 gives -80 and is raised to -60.
    if (! (linear > 0.0f))
        return -60.0;
    return (double) juce::jmax (20.0f * std::log10 (linear), -60.0f);
}

// Reads a hold and leaves 0.95 of it, in one step that loses no higher peak stored meanwhile.
float readAndDecay (std::atomic<float>& hold)
{
    // If another thread stores a new peak in between, the exchange fails and reloads h, so the
    // loop decays that newer value instead of overwriting it. The caller gets the value before the
    // decay: 0.8 is returned and 0.76 stays behind, about 0.45 dB less.
    auto h = hold.load();
    while (! hold.compare_exchange_weak (h, h * 0.95f))
    {
    }
    return h;
}

double momentaryOf (const MeteringService::SourceMeters& m)
{
    // -70 stands in when the source has no momentary processor. Loudness doesn't pass through
    // levelDb, so its -60 floor doesn't apply.
    return m.momentaryProcessor != nullptr ? (double) m.momentaryProcessor->momentaryLoudness.load() : -70.0;
}

double momentaryHoldOf (const MeteringService::SourceMeters& m)
{
    return m.momentaryProcessor != nullptr ? (double) m.momentaryProcessor->momentaryMax.load() : -70.0;
}

// The metering service, reached through the state manager as the managers are bound.
MeteringService* meteringServiceOf (Quillotron3AudioProcessor& processor)
{
    // The state manager's service comes first and the processor's own is the fallback. The result
    // can still be null, so callers must test it.
    if (processor.stateManager != nullptr)
        if (auto* meters = processor.stateManager->getMeteringService())
            return meters;
    return processor.meteringService.get();
}

juce::String severityText (int severity)
{
    switch (severity)
    {
        case 0: return "info";
        case 1: return "warning";
        case 2: return "error";
        // Covers 3 and anything else outside 0 to 2, negative values included.
        default: return "critical";
    }
}
} // namespace

void Quillotron3AudioProcessorEditor::setEventObserverForTests (EventObserver observer)
{
    eventObserver() = std::move (observer);
}

void Quillotron3AudioProcessorEditor::emitEvent (const juce::Identifier& eventId, const juce::var& payload)
{
    // Senders without a shutdown test of their own, such as sendErrorNotification and
    // sendInitialParameters, rely on this one. An event stopped here is dropped, not queued.
    if (shuttingDown.load() || ! webView.isVisible())
        return;

    webView.emitEventIfBrowserIsVisible (eventId, payload);

    if (auto& observer = eventObserver())
        observer (*this, eventId, payload);
}

template <typename Sender>
void Quillotron3AudioProcessorEditor::callOnMessageThread (Sender&& sender)
{
    // On the message thread the sender runs at once, inside the notification. From another thread
    // it is posted: the SafePointer is copied there but followed only on the message thread, where
    // the editor is destroyed, so the editor can't vanish between the test and the call.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        sender (*this);
        return;
    }

    juce::MessageManager::callAsync ([safe = selfPointer, sender = std::forward<Sender> (sender)]
    {
        if (auto* editor = safe.getComponent(); editor != nullptr && ! editor->shuttingDown.load())
            sender (*editor);
    });
}

//==============================================================================
// Listener notifications

void Quillotron3AudioProcessorEditor::playlistChanged()
{
    callOnMessageThread ([] (Quillotron3AudioProcessorEditor& e) { e.sendPlaylistUpdate(); });
}

void Quillotron3AudioProcessorEditor::transportStateChanged (Quillotron::TransportManager::TransportState)
{
    // The state passed in is ignored: the sender reads the transport when it runs, so a posted
    // call reports that later moment.
    callOnMessageThread ([] (Quillotron3AudioProcessorEditor& e) { e.sendTransportStateUpdate(); });
}

void Quillotron3AudioProcessorEditor::loopStateChanged (bool, double, double)
{
    callOnMessageThread ([] (Quillotron3AudioProcessorEditor& e) { e.sendTransportStateUpdate(); });
}

void Quillotron3AudioProcessorEditor::transportPositionChanged (double seconds)
{
    // The position is copied into the lambda because a posted call runs after this method has
    // returned. The event pairs it with the play state and duration at sending time.
    callOnMessageThread ([seconds] (Quillotron3AudioProcessorEditor& e) { e.sendTransportPositionUpdate (seconds); });
}

void Quillotron3AudioProcessorEditor::currentItemChanged (const juce::String&)
{
    sendTrackChangeUpdate();
}

void Quillotron3AudioProcessorEditor::handleRequestPlaylistUpdate (const juce::var&)
{
    sendPlaylistUpdate();
}

//==============================================================================
// Transport and playlist events

void Quillotron3AudioProcessorEditor::sendPlaylistUpdate()
{
    if (shuttingDown.load())
        return;

    // Raised before emitEvent decides whether to send, so the page may see gaps, such as 4 and
    // then 6 after an update while the web view was hidden. trackChange draws on the same counter.
    const auto revision = ++playlistRevision;
    const auto snapshot = processorRef.getPlaylist();
    auto* playlist = processorRef.playlistManager.get();
    const int index = playlist != nullptr ? playlist->getCurrentIndex() : -1;

    emitEvent ("playlistUpdate", Payload()
                                     .set ("items", itemsOf (snapshot))
                                     .set ("currentIndex", index)
                                     .set ("revision", counter (revision))
                                     .toVar());
}

void Quillotron3AudioProcessorEditor::sendTransportStateUpdate()
{
    if (shuttingDown.load())
        return;

    // Without a transport manager the event still goes out, reading as stopped at 0 with no loop.
    auto* transport = processorRef.transportManager.get();
    const bool playing = transport != nullptr && transport->isPlaying();
    const double position = transport != nullptr ? transport->getPosition() : 0.0;
    const bool loopEnabled = transport != nullptr && transport->isLoopEnabled();
    const double loopStart = transport != nullptr ? transport->getLoopStart() : 0.0;
    const double loopEnd = transport != nullptr ? transport->getLoopEnd() : 0.0;

    const auto snapshot = processorRef.getPlaylist();
    auto* playlist = processorRef.playlistManager.get();
    const int index = playlist != nullptr ? playlist->getCurrentIndex() : -1;

    // The sequence number rises only here, and the short update in timerCallback repeats the
    // latest one. The revision rises for the short update and trackChange as well.
    const auto sequence = ++transportSequence;
    const auto revision = ++transportRevision;

    emitEvent ("transportUpdate", Payload()
                                      .set ("isPlaying", playing)
                                      .set ("position", position)
                                      .set ("loopStart", loopStart)
                                      .set ("loopEnd", loopEnd)
                                      .set ("loopEnabled", loopEnabled)
                                      .set ("duration", durationAt (snapshot, index))
                                      .set ("currentIndex", index)
                                      .set ("sequenceNumber", (int) sequence)
                                      .set ("revision", counter (revision))
                                      .toVar());
}

void Quillotron3AudioProcessorEditor::sendTransportPositionUpdate (double seconds)
{
    if (shuttingDown.load())
        return;

    auto* transport = processorRef.transportManager.get();
    const bool playing = transport != nullptr && transport->isPlaying();

    const auto snapshot = processorRef.getPlaylist();
    auto* playlist = processorRef.playlistManager.get();
    const int index = playlist != nullptr ? playlist->getCurrentIndex() : -1;

    // A position raises no counter and carries no revision. It is tagged with the session of the
    // latest track change, 0 before this editor's first, and with the processor's positionEpoch.
    emitEvent ("transportPositionUpdate", Payload()
                                              .set ("position", seconds)
                                              .set ("isPlaying", playing)
                                              .set ("duration", durationAt (snapshot, index))
                                              .set ("sessionId", counter (currentSessionId.load()))
                                              .set ("positionEpoch", counter (processorRef.positionEpoch.load()))
                                              .toVar());
}

void Quillotron3AudioProcessorEditor::sendTrackChangeUpdate()
{
    if (shuttingDown.load())
        return;

    // The generator is shared by the process, so two open editors get different ids for the same
    // track change. The id is stored before the event is built, and later position events carry
    // it.
    const auto sessionId = ++transportSessionIdGenerator;
    currentSessionId.store (sessionId);

    const auto snapshot = processorRef.getPlaylist();
    auto* playlist = processorRef.playlistManager.get();
    const int index = playlist != nullptr ? playlist->getCurrentIndex() : -1;

    auto* transport = processorRef.transportManager.get();
    const bool playing = transport != nullptr && transport->isPlaying();
    const bool loopEnabled = transport != nullptr && transport->isLoopEnabled();

    const double duration = durationAt (processorRef.getPlaylist(), index);

    // The event carries both the list and the transport state, so it moves both counters on.
    const auto playlistRev = ++playlistRevision;
    const auto transportRev = ++transportRevision;

    // Position and loop bounds aren't read from the transport: the event describes the item from
    // its start with the loop spanning all of it. An item of 180 seconds goes out with position 0,
    // loopStart 0 and loopEnd 180.
    emitEvent ("trackChange", Payload()
                                  .set ("items", itemsOf (snapshot))
                                  .set ("currentIndex", index)
                                  .set ("isPlaying", playing)
                                  .set ("position", 0.0)
                                  .set ("loopStart", 0.0)
                                  .set ("loopEnabled", loopEnabled)
                                  .set ("duration", duration)
                                  .set ("loopEnd", duration)
                                  .set ("playlistRevision", counter (playlistRev))
                                  .set ("transportRevision", counter (transportRev))
                                  .set ("sessionId", counter (currentSessionId.load()))
                                  .toVar());
}

//==============================================================================
// Meters

void Quillotron3AudioProcessorEditor::timerCallback()
{
    if (shuttingDown.load())
        return;
    followDesktopScale();
    if (openDialogs.load() > 0 || ! isVisible())
        return;

    // Only what the page has not been sent yet: an unchanged reading draws nothing new, and a page
    // woken 60 times a second for nothing costs the whole web view's processes.
    const float levels[2] { processorRef.outputLevelDb[0].load(), processorRef.outputLevelDb[1].load() };
    if (! sentAnything || levels[0] != lastOutputLevels[0] || levels[1] != lastOutputLevels[1])
    {
        lastOutputLevels[0] = levels[0];
        lastOutputLevels[1] = levels[1];
        emitEvent ("outputLevel", {});
    }

    // The processor owns its metering service for its whole life; a missing one reads as silence.
    static MeteringService silence;
    auto* meters = meteringServiceOf (processorRef);
    if (meters == nullptr)
        meters = &silence;

    auto& host = meters->getMeters (MeteringService::MeterSource::Host);
    auto& playlist = meters->getMeters (MeteringService::MeterSource::Playlist);
    const auto& output = meters->getMeters (MeteringService::MeterSource::Output);

    const int mode = processorRef.getMeteringMode();
    Payload update;
    update.set ("meteringMode", mode);

    const auto momentaryObject = [] (const MeteringService::SourceMeters& m)
    {
        return Payload().set ("momentary", momentaryOf (m)).set ("momentaryHold", momentaryHoldOf (m)).toVar();
    };

    if (mode == 2)
    {
        const auto hostObject = momentaryObject (host);
        update.set ("playlist", momentaryObject (playlist))
              .set ("momentary", momentaryOf (output))
              .set ("momentaryHold", momentaryHoldOf (output))
              .set ("host", hostObject);
    }
    else if (mode == 0)
    {
        for (auto* source : { &host, &playlist })
        {
            const auto left = levelDb (readAndDecay (source->peakHold[0]));
            const auto right = levelDb (readAndDecay (source->peakHold[1]));
            update.set (source == &host ? "host" : "playlist",
                        Payload().set ("left", left).set ("right", right).set ("truePeakLeft", left).set ("truePeakRight", right).toVar());
        }
        update.set ("left", levelDb (output.rmsLevelLeft.load())).set ("right", levelDb (output.rmsLevelRight.load()));
    }
    else
    {
        for (auto* source : { &host, &playlist })
            update.set (source == &host ? "host" : "playlist",
                        Payload().set ("rmsLeft", levelDb (source->rmsLevelLeft.load()))
                                 .set ("rmsRight", levelDb (source->rmsLevelRight.load()))
                                 .toVar());
        update.set ("left", levelDb (output.rmsLevelLeft.load())).set ("right", levelDb (output.rmsLevelRight.load()));
    }

    if (auto text = juce::JSON::toString (update.toVar(), true); ! sentAnything || text != lastMeterUpdate)
    {
        lastMeterUpdate = std::move (text);
        emitEvent ("meterUpdate", update.toVar());
    }
    sentAnything = true;

    // The short transport update, when the play or loop state changed: at most one per 33 ms
    // across every editor of the process; a change inside that time is not sent later.
    auto* transport = processorRef.transportManager.get();
    const bool playing = transport != nullptr && transport->isPlaying();
    const bool loopEnabled = transport != nullptr && transport->isLoopEnabled();

    if (playing == lastIsPlaying && loopEnabled == lastLoopEnabled)
        return;

    lastIsPlaying = playing;
    lastLoopEnabled = loopEnabled;

    static double lastSentMs = 0.0;
    const auto now = juce::Time::getMillisecondCounterHiRes();
    const auto revision = ++transportRevision;

    const auto snapshot = processorRef.getPlaylist();
    auto* playlistManager = processorRef.playlistManager.get();
    const int index = playlistManager != nullptr ? playlistManager->getCurrentIndex() : -1;

    const auto shortUpdate = Payload()
                                 .set ("isPlaying", playing)
                                 .set ("loopStart", transport != nullptr ? transport->getLoopStart() : 0.0)
                                 .set ("loopEnd", transport != nullptr ? transport->getLoopEnd() : 0.0)
                                 .set ("loopEnabled", transport != nullptr && transport->isLoopEnabled())
                                 .set ("duration", durationAt (snapshot, index))
                                 .set ("currentIndex", index)
                                 .set ("sequenceNumber", (int) transportSequence.load())
                                 .set ("revision", counter (revision))
                                 .set ("sessionId", counter (currentSessionId.load()))
                                 .set ("positionEpoch", counter (processorRef.positionEpoch.load()))
                                 .toVar();

    if (now - lastSentMs > 33.0)
    {
        lastSentMs = now;
        emitEvent ("transportUpdate", shortUpdate);
    }
}

void Quillotron3AudioProcessorEditor::sendMeteringReset()
{
    if (shuttingDown.load())
        return;

    // Only notifies the page; the stored holds are reset in handleMeteringReset, which calls this
    // afterwards.
    emitEvent ("meteringReset", {});
}

void Quillotron3AudioProcessorEditor::handleMeteringReset (const juce::Array<juce::var>& args, NativeFunctionCompletion completion)
{
    const auto target = args.isEmpty() ? juce::String() : args[0].toString();

    if (auto* meters = meteringServiceOf (processorRef))
    {
        using Source = MeteringService::MeterSource;

        if (target.isEmpty() || Quillotron::ascii::equalsIgnoreCase (target, "momentary"))
            for (auto source : { Source::Host, Source::Playlist, Source::Output })
                if (auto& processor = meters->getMeters (source).momentaryProcessor)
                    processor->momentaryMax.store (processor->momentaryLoudness.load());

        if (target.isEmpty() || Quillotron::ascii::equalsIgnoreCase (target, "peak") || Quillotron::ascii::equalsIgnoreCase (target, "truepeak"))
            for (auto source : { Source::Host, Source::Playlist, Source::Output })
                for (auto& hold : meters->getMeters (source).peakHold)
                    hold.store (0.0f);
    }

    sendMeteringReset();
    completion (true);
}

//==============================================================================
// Error notifications

juce::Array<Quillotron3AudioProcessorEditor*>& Quillotron3AudioProcessorEditor::openEditors()
{
    static juce::Array<Quillotron3AudioProcessorEditor*> editors; // message thread, in opening order
    return editors;
}

Quillotron::ErrorManager::Callback Quillotron3AudioProcessorEditor::createErrorCallback()
{
    // Runs on the reporting thread: copies the record and posts it, nothing more. On the message
    // thread the error goes to the window of the instance it concerns; one without an instance
    // to the editor opened last.
    return [] (const Quillotron::ErrorInfo& info)
    {
        juce::MessageManager::callAsync ([origin = info.origin, code = (int) info.code, severity = (int) info.severity,
                                          message = info.message, details = info.details, filePath = info.filePath]
        {
            Quillotron3AudioProcessorEditor* target = nullptr;
            for (auto* editor : openEditors())
                if (origin == 0 || editor->processorRef.instanceId == origin)
                    target = editor;
            if (target != nullptr && ! target->shuttingDown.load())
                target->sendErrorNotification (code, severity, message, details, filePath);
        });
    };
}

void Quillotron3AudioProcessorEditor::sendErrorNotification (int code, int severity, const juce::String& message,
                                                             const juce::String& details, const juce::String& filePath)
{
    // The severity goes out as a word and the code as a number. An error that arrives while the
    // web view is hidden is not sent later.
    emitEvent ("errorNotification", Payload()
                                        .set ("code", code)
                                        .set ("severity", severityText (severity))
                                        .set ("message", message)
                                        .set ("details", details)
                                        .set ("filePath", filePath)
                                        .toVar());
}
