// The editor's events to the page, on a real processor and editor: transport and playlist
// events with their counters, the meter tick, the metering reset and error notifications.

#include "EditorTestSupport.h"

#include "audio/MeteringService.h"
#include "core/ErrorManager.h"

using namespace ql3::test;
using Quillotron::MeteringService;

namespace
{
// Tests call the editor's send functions, its listener functions or its timer callback, then read
// what was sent to the page from the fixture's event list through named(). Clearing the list first
// makes sure that an event counted afterwards belongs to the step under test. Events are recorded
// with the editor that sent them, so tests with two windows can tell them apart.
class EditorEvents : public EditorFixture
{
protected:
    // The reference leads to the processor's own values. Writing them takes the place of audio,
    // and reading them after a tick shows what the tick did to them.
    MeteringService::SourceMeters& meters (MeteringService::MeterSource s) { return processor->meteringService->getMeters (s); }

    // Goes the whole way from parameter to engine: the parameter takes a value from 0 to 1, hence
    // the conversion, and the mode is in force once a block has been processed. A failing ASSERT
    // leaves this helper alone, not the calling test.
    void setMeteringMode (int mode)
    {
        auto* p = processor->parameters.getParameter (ql3::id::METERING_MODE.getParamID());
        p->setValueNotifyingHost (p->convertTo0to1 ((float) mode));
        // The audio path carries the mode over to the engine.
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        ASSERT_EQ (processor->getMeteringMode(), mode);
    }

    // Runs one tick by hand instead of waiting for the timer. The editor must be visible and a
    // reading must have changed since the last tick, or no meterUpdate goes out and the check here
    // fails. The empty event returned then avoids calling back() on an empty vector.
    SentEvent tick()
    {
        events.clear();
        editor->timerCallback();
        auto updates = named ("meterUpdate");
        EXPECT_EQ (updates.size(), 1u);
        return updates.empty() ? SentEvent {} : updates.back();
    }
};
} // namespace

TEST_F (EditorEvents, PlaylistUpdateListsEveryItemWithItsFileState)
{
    const auto a = makeWav ("a.wav", 1.5), b = makeWav ("b.wav", 0.5);
    addFiles ({ a, b });
    // The item stays in the playlist while its path stops being a file. The update must report the
    // state at the time of sending, and a folder of that name counts as missing.
    ASSERT_TRUE (b.deleteFile());
    ASSERT_TRUE (b.createDirectory());   // the path now names a folder

    events.clear();
    // Two sends without a change in between: the revision counts updates, not edits, and goes up
    // by one each time.
    editor->sendPlaylistUpdate();
    editor->sendPlaylistUpdate();

    const auto updates = named ("playlistUpdate");
    ASSERT_EQ (updates.size(), 2u);
    const auto& p = updates[0].payload;
    EXPECT_EQ (keysOf (p), juce::StringArray ({ "items", "currentIndex", "revision" }));
    EXPECT_EQ ((int) p["currentIndex"], 0);
    EXPECT_TRUE (p["revision"].isDouble());
    EXPECT_EQ ((double) updates[1].payload["revision"], (double) p["revision"] + 1.0);

    const auto* items = p["items"].getArray();
    ASSERT_NE (items, nullptr);
    ASSERT_EQ (items->size(), 2);
    EXPECT_EQ (keysOf ((*items)[0]), juce::StringArray ({ "id", "name", "duration", "isLoaded", "file", "exists" }));
    EXPECT_EQ ((*items)[0]["name"].toString(), "a.wav");
    EXPECT_NEAR ((double) (*items)[0]["duration"], 1.5, 1e-3);
    EXPECT_FALSE ((bool) (*items)[0]["isLoaded"]);
    EXPECT_EQ ((*items)[0]["file"].toString(), a.getFullPathName());
    EXPECT_TRUE ((bool) (*items)[0]["exists"]);
    EXPECT_FALSE ((bool) (*items)[1]["exists"]);
    EXPECT_TRUE ((*items)[0]["id"].toString().isNotEmpty());
}

TEST_F (EditorEvents, EmptyPlaylistAndTheFullTransportUpdate)
{
    events.clear();
    editor->sendPlaylistUpdate();
    editor->sendTransportStateUpdate();

    const auto playlist = named ("playlistUpdate");
    ASSERT_EQ (playlist.size(), 1u);
    // Comparing the whole text pins key order and number types as well: an empty list has index
    // -1, and the revision is a double, written 1.0.
    EXPECT_EQ (playlist[0].json(), "{\"items\": [], \"currentIndex\": -1, \"revision\": 1.0}");

    const auto transport = named ("transportUpdate");
    ASSERT_EQ (transport.size(), 1u);
    EXPECT_EQ (keysOf (transport[0].payload), juce::StringArray ({ "isPlaying", "position", "loopStart", "loopEnd", "loopEnabled",
                                                                   "duration", "currentIndex", "sequenceNumber", "revision" }));
    EXPECT_EQ ((double) transport[0].payload["duration"], 0.0);
    EXPECT_EQ ((int) transport[0].payload["currentIndex"], -1);
    EXPECT_EQ ((int) transport[0].payload["sequenceNumber"], 1);
    EXPECT_TRUE (transport[0].payload["sequenceNumber"].isInt());
    // The playlistUpdate sent just before has not moved this count: playlist and transport updates
    // each have their own, and both start at 1.
    EXPECT_EQ ((double) transport[0].payload["revision"], 1.0);
}

TEST_F (EditorEvents, TrackChangeAnnouncesTheNewItemFromPositionZero)
{
    const auto a = makeWav ("a.wav", 2.0), b = makeWav ("b.wav", 1.0);
    addFiles ({ a, b });
    // The first load announces its track later, on the message loop. Waiting for it here keeps it
    // from being counted after the clear().
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! named ("trackChange").empty(); }));

    auto* transport = processor->transportManager.get();
    // A loop inside the old track, so that a leftover would show. The new track must get a loop
    // from 0 to its full length, about 1.0 s, while the enabled flag carries over.
    transport->setLoopRange (0.5, 0.75);
    transport->setLoopEnabled (true);

    events.clear();
    processor->selectPlaylistItem (1);
    const auto changes = named ("trackChange");
    ASSERT_EQ (changes.size(), 1u);
    const auto& p = changes[0].payload;
    EXPECT_EQ (keysOf (p), juce::StringArray ({ "items", "currentIndex", "isPlaying", "position", "loopStart", "loopEnabled",
                                                "duration", "loopEnd", "playlistRevision", "transportRevision", "sessionId" }));
    EXPECT_EQ ((int) p["currentIndex"], 1);
    EXPECT_EQ ((double) p["position"], 0.0);
    EXPECT_EQ ((double) p["loopStart"], 0.0);
    EXPECT_NEAR ((double) p["duration"], 1.0, 1e-3);
    EXPECT_EQ ((double) p["loopEnd"], (double) p["duration"]);
    EXPECT_TRUE ((bool) p["loopEnabled"]);
    EXPECT_EQ (p["items"].getArray()->size(), 2);

    // The position events carry the session of the last track change.
    editor->sendTransportPositionUpdate (0.25);
    const auto positions = named ("transportPositionUpdate");
    ASSERT_FALSE (positions.empty());
    EXPECT_EQ (keysOf (positions.back().payload), juce::StringArray ({ "position", "isPlaying", "duration", "sessionId", "positionEpoch" }));
    EXPECT_EQ ((double) positions.back().payload["position"], 0.25);
    EXPECT_EQ ((double) positions.back().payload["sessionId"], (double) p["sessionId"]);
    EXPECT_EQ ((double) positions.back().payload["positionEpoch"], (double) processor->positionEpoch.load());
}

TEST_F (EditorEvents, SessionIdsComeFromOneSequenceAcrossEditorsAndRevisionsPerEditor)
{
    Quillotron3AudioProcessor second;
    auto other = openEditor (second);

    events.clear();
    editor->sendTrackChangeUpdate();
    other->sendTrackChangeUpdate();
    editor->sendTrackChangeUpdate();

    const auto first = named ("trackChange", editor.get()), fromOther = named ("trackChange", other.get());
    ASSERT_EQ (first.size(), 2u);
    ASSERT_EQ (fromOther.size(), 1u);
    // Ids are checked relative to the first one, because the process shares the sequence and
    // earlier tests may have used it. With s0 for the first call, the other editor gets s0 + 1 and
    // the third call s0 + 2.
    const auto s0 = (double) first[0].payload["sessionId"];
    EXPECT_EQ ((double) fromOther[0].payload["sessionId"], s0 + 1);
    EXPECT_EQ ((double) first[1].payload["sessionId"], s0 + 2);

    EXPECT_EQ ((double) first[0].payload["playlistRevision"], 1.0);
    EXPECT_EQ ((double) first[1].payload["playlistRevision"], 2.0);
    EXPECT_EQ ((double) fromOther[0].payload["playlistRevision"], 1.0);
    EXPECT_EQ ((double) fromOther[0].payload["transportRevision"], 1.0);

    // A reopened window starts its counters again and goes on with the session ids.
    other.reset();
    other = openEditor (second);
    events.clear();
    other->sendTrackChangeUpdate();
    other->sendPlaylistUpdate();
    EXPECT_EQ ((double) named ("trackChange")[0].payload["sessionId"], s0 + 3);
    EXPECT_EQ ((double) named ("trackChange")[0].payload["playlistRevision"], 1.0);
    // It is 2 because the track change above carries the playlist too and took number 1 from the
    // same counter.
    EXPECT_EQ ((double) named ("playlistUpdate")[0].payload["revision"], 2.0);
}

TEST_F (EditorEvents, AHiddenWebViewDropsEventsButCountersAdvance)
{
    auto* web = webViewOf (*editor);
    ASSERT_NE (web, nullptr);

    events.clear();
    editor->sendTrackChangeUpdate();
    const auto before = named ("trackChange");
    ASSERT_EQ (before.size(), 1u);

    // Nothing sent while hidden reaches the page, but the calls still take their numbers. The
    // playlist count is 1 for the visible track change, 2 for the hidden one, 3 for the playlist
    // update and 4 for the last track change; the transport count runs the same way. The session
    // id moves by 2, since just the track changes take one.
    web->setVisible (false);
    editor->sendTrackChangeUpdate();
    editor->sendPlaylistUpdate();
    editor->sendTransportStateUpdate();
    editor->sendMeteringReset();
    EXPECT_EQ (events.size(), 1u);

    web->setVisible (true);
    editor->sendTrackChangeUpdate();
    const auto after = named ("trackChange");
    ASSERT_EQ (after.size(), 2u);
    EXPECT_EQ ((double) after[1].payload["sessionId"], (double) before[0].payload["sessionId"] + 2);
    EXPECT_EQ ((double) after[1].payload["playlistRevision"], 4.0);
    EXPECT_EQ ((double) after[1].payload["transportRevision"], 4.0);
}

TEST_F (EditorEvents, ListenerCallsFromOtherThreadsArePostedAndSkippedOnceTheEditorCloses)
{
    events.clear();
    // join() makes sure all three calls are over, so the empty list proves that they were queued
    // for the message thread, not sent at once. They then go out in the order of the calls.
    std::thread ([this] { editor->transportPositionChanged (1.25); editor->loopStateChanged (true, 1.0, 2.0); editor->playlistChanged(); }).join();
    EXPECT_TRUE (events.empty());
    ASSERT_TRUE (pumpMessagesUntil ([&] { return names().size() >= 3; }));
    EXPECT_EQ (names(), juce::StringArray ({ "transportPositionUpdate", "transportUpdate", "playlistUpdate" }));
    EXPECT_EQ ((double) named ("transportPositionUpdate")[0].payload["position"], 1.25);
    // The loop values come from the transport, not from the call.
    EXPECT_FALSE ((bool) named ("transportUpdate")[0].payload["loopEnabled"]);

    events.clear();
    std::thread ([this] { editor->transportPositionChanged (2.0); editor->transportStateChanged ({}); }).join();
    // The two messages are still queued when the editor goes. Pumping runs them, and they must
    // notice that it is gone instead of using it.
    editor.reset();
    pumpMessagesFor (100);
    EXPECT_TRUE (events.empty());
}

TEST_F (EditorEvents, RequestPlaylistUpdateWithAnyPayloadGivesOneUpdate)
{
    for (const auto& payload : { juce::var(), juce::var ("text"), juce::var (42), juce::var (new juce::DynamicObject()) })
    {
        events.clear();
        editor->handleRequestPlaylistUpdate (payload);
        EXPECT_EQ (names(), juce::StringArray ({ "playlistUpdate" }));
    }
}

TEST_F (EditorEvents, PeakHoldsAreSentBeforeTheirDecayAndFloorAtMinus60)
{
    editor->setVisible (true);
    setMeteringMode (0);

    // Full scale 1.0 is 0 dB and 0.5 is about -6.02 dB. The first tick has to send these values
    // untouched and lower the holds afterwards; otherwise a peak would reach the page already
    // reduced.
    meters (MeteringService::MeterSource::Host).peakHold[0] = 1.0f;
    meters (MeteringService::MeterSource::Host).peakHold[1] = 0.5f;
    meters (MeteringService::MeterSource::Output).peakHold[0] = 1.0f;

    auto first = tick();
    EXPECT_EQ (keysOf (first.payload), juce::StringArray ({ "meteringMode", "host", "playlist", "left", "right" }));
    EXPECT_EQ (keysOf (first.payload["host"]), juce::StringArray ({ "left", "right", "truePeakLeft", "truePeakRight" }));
    EXPECT_EQ ((int) first.payload["meteringMode"], 0);
    EXPECT_NEAR ((double) first.payload["host"]["left"], 0.0, 1e-6);
    EXPECT_NEAR ((double) first.payload["host"]["truePeakLeft"], 0.0, 1e-6);
    EXPECT_NEAR ((double) first.payload["host"]["right"], 20.0 * std::log10 (0.5), 1e-4);
    EXPECT_EQ ((double) first.payload["playlist"]["left"], -60.0);
    EXPECT_EQ ((double) first.payload["left"], -60.0);

    auto second = tick();
    EXPECT_NEAR ((double) second.payload["host"]["left"], 20.0 * std::log10 (0.95), 1e-4);

    // The output hold is neither decayed nor sent.
    EXPECT_EQ (meters (MeteringService::MeterSource::Output).peakHold[0].load(), 1.0f);

    events.clear();
    // Each tick multiplies the hold by 0.95, about -0.45 dB, so it passes -60 dB after some 135
    // ticks and 200 are enough. From there the reading stays the same and ticks may send nothing,
    // which is why the last update is checked rather than their number.
    for (int i = 0; i < 200; ++i)
        editor->timerCallback();
    const auto decayed = named ("meterUpdate");
    ASSERT_FALSE (decayed.empty());
    EXPECT_EQ ((double) decayed.back().payload["host"]["left"], -60.0);
}

TEST_F (EditorEvents, TicksSendOnlyWhatChangedUntilThePageIsReadyAgain)
{
    editor->setVisible (true);
    setMeteringMode (1);
    meters (MeteringService::MeterSource::Host).rmsLevelLeft = 0.1f;
    const auto sent = [this] (const char* name) {
        events.clear();
        editor->timerCallback();
        return named (name).size();
    };
    EXPECT_EQ (sent ("meterUpdate"), 1u);
    EXPECT_EQ (sent ("meterUpdate"), 0u); // the same readings: nothing new to draw
    meters (MeteringService::MeterSource::Host).rmsLevelLeft = 0.2f;
    EXPECT_EQ (sent ("meterUpdate"), 1u);

    processor->outputLevelDb[0] = -12.0f;
    EXPECT_EQ (sent ("outputLevel"), 1u);
    EXPECT_EQ (sent ("outputLevel"), 0u);

    // A page that loads again gets the readings of the moment.
    call (&Editor::handleSystemAction, { "ready" });
    events.clear();
    editor->timerCallback();
    EXPECT_EQ (named ("meterUpdate").size(), 1u);
    EXPECT_EQ (named ("outputLevel").size(), 1u);
}

TEST_F (EditorEvents, RmsAndMomentaryModesSendTheirOwnShapes)
{
    editor->setVisible (true);
    setMeteringMode (1);
    meters (MeteringService::MeterSource::Host).rmsLevelLeft = 0.1f;
    meters (MeteringService::MeterSource::Output).rmsLevelRight = 1.0f;
    meters (MeteringService::MeterSource::Host).peakHold[0] = 1.0f;

    // Linear 0.1 is -20 dB and 1.0 is 0 dB. The values at the top level belong to the output; host
    // and playlist have objects of their own.
    const auto rms = tick();
    EXPECT_EQ (keysOf (rms.payload), juce::StringArray ({ "meteringMode", "host", "playlist", "left", "right" }));
    EXPECT_EQ (keysOf (rms.payload["host"]), juce::StringArray ({ "rmsLeft", "rmsRight" }));
    EXPECT_NEAR ((double) rms.payload["host"]["rmsLeft"], -20.0, 1e-4);
    EXPECT_NEAR ((double) rms.payload["right"], 0.0, 1e-6);
    EXPECT_EQ (meters (MeteringService::MeterSource::Host).peakHold[0].load(), 1.0f);   // decayed only in Peak mode

    setMeteringMode (2);
    // Loudness values go out unconverted, with momentaryMax under the name momentaryHold. The
    // host, which is given no loudness here, shows the floor of this mode, -70 instead of -60.
    auto& outputMomentary = *meters (MeteringService::MeterSource::Output).momentaryProcessor;
    outputMomentary.momentaryLoudness = -23.0f;
    outputMomentary.momentaryMax = -14.5f;
    const auto momentary = tick();
    EXPECT_EQ (keysOf (momentary.payload), juce::StringArray ({ "meteringMode", "playlist", "momentary", "momentaryHold", "host" }));
    EXPECT_EQ (keysOf (momentary.payload["host"]), juce::StringArray ({ "momentary", "momentaryHold" }));
    EXPECT_EQ ((double) momentary.payload["momentary"], -23.0);
    EXPECT_EQ ((double) momentary.payload["momentaryHold"], -14.5);
    EXPECT_EQ ((double) momentary.payload["host"]["momentary"], -70.0);
}

TEST_F (EditorEvents, TheTickIsSilentWhileHiddenOrAChooserIsOpen)
{
    // This hold serves as a probe: a tick that did its work would leave 0.95. Finding 1.0 further
    // down proves that the ticks left the meters alone, both with the editor hidden and with the
    // chooser open, so the peak is still there when sending resumes.
    meters (MeteringService::MeterSource::Host).peakHold[0] = 1.0f;

    events.clear();
    editor->timerCallback();   // the editor component is not visible
    EXPECT_TRUE (events.empty());

    editor->setVisible (true);
    std::function<void (juce::Array<juce::File>)> closeDialog;
    Quillotron::DesktopFileChooser::setDialogOverrideForTests ([&] (auto&, auto close) { closeDialog = std::move (close); });
    std::optional<juce::var> answer;
    editor->handlePlaylistAction ({ "add" }, [&] (juce::var v) { answer = v; });
    ASSERT_TRUE (closeDialog != nullptr);
    editor->timerCallback();
    EXPECT_TRUE (events.empty());
    EXPECT_EQ (meters (MeteringService::MeterSource::Host).peakHold[0].load(), 1.0f);

    closeDialog ({});
    EXPECT_EQ (answer, juce::var (false));
    editor->timerCallback();
    EXPECT_EQ (named ("meterUpdate").size(), 1u);

    // Ticks run through the editor's timer too.
    events.clear();
    Editor other (*processor);
    other.setVisible (true);
    // The hold set at the top is still falling, which gives successive ticks a new reading to
    // send; with steady meters a second update would not come.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return named ("meterUpdate", &other).size() >= 2; }));
    EXPECT_EQ (named ("outputLevel", &other)[0].payload, juce::var());
}

TEST_F (EditorEvents, ShortTransportUpdatesAtMostOnceIn33MsForTheWholeProcess)
{
    editor->setVisible (true);
    Quillotron3AudioProcessor secondProcessor;
    auto second = openEditor (secondProcessor);
    second->setVisible (true);
    // The process shares the limit, so this waits out any short update sent while the editors were
    // being set up.
    pumpMessagesFor (40);

    auto* transport = processor->transportManager.get();
    events.clear();
    transport->play();
    editor->timerCallback();
    const auto sent = named ("transportUpdate", editor.get());
    ASSERT_EQ (sent.size(), 2u);   // the manager's full update, then the timer's short one
    const auto& shortForm = sent[1].payload;
    EXPECT_EQ (keysOf (shortForm), juce::StringArray ({ "isPlaying", "loopStart", "loopEnd", "loopEnabled", "duration",
                                                        "currentIndex", "sequenceNumber", "revision", "sessionId", "positionEpoch" }));
    EXPECT_TRUE ((bool) shortForm["isPlaying"]);
    EXPECT_EQ ((int) shortForm["sequenceNumber"], (int) sent[0].payload["sequenceNumber"]);
    EXPECT_EQ ((double) shortForm["revision"], (double) sent[0].payload["revision"] + 1);

    // A change right after, in this editor or another one, is detected and dropped for good.
    events.clear();
    // The tick notices the pause, but its short update falls within the 33 ms and is dropped. The
    // other editor's play meets the same limit, though that editor has sent no short update
    // itself. The full updates from the transport managers are not held back.
    transport->pause();
    editor->timerCallback();
    secondProcessor.transportManager->play();
    second->timerCallback();
    EXPECT_EQ (named ("transportUpdate", editor.get()).size(), 1u);   // only the manager's full update of the pause
    EXPECT_EQ (named ("transportUpdate", second.get()).size(), 1u);   // the same for the other editor's play
    // The dropped change counts as seen, so a later tick does not make up for it.
    editor->timerCallback();
    EXPECT_EQ (named ("transportUpdate", editor.get()).size(), 1u);

    // Once 33 ms have passed the next change goes out again, with the revision taken meanwhile.
    pumpMessagesFor (40);
    events.clear();
    transport->play();
    editor->timerCallback();
    const auto later = named ("transportUpdate", editor.get());
    ASSERT_EQ (later.size(), 2u);
    // Counting on from the short update: 1 for the pause's full update, 2 for the dropped short
    // one, 3 for the new play's full update and 4 for the short one now sent.
    EXPECT_EQ ((double) later[1].payload["revision"], (double) shortForm["revision"] + 4);
}

TEST_F (EditorEvents, MeteringResetTargets)
{
    using Source = MeteringService::MeterSource;
    struct Case
    {
        Args args;
        bool clearsPeaks, resetsMomentary;
    };
    // No target and an empty one reset everything. Case does not matter, and "truePeak" clears the
    // same holds as "PEAK". An unknown target or a number resets nothing, yet the call still
    // answers true and sends meteringReset.
    const Case cases[] {
        { {}, true, true },
        { { "" }, true, true },
        { { "PEAK" }, true, false },
        { { "truePeak" }, true, false },
        { { "Momentary" }, false, true },
        { { "rms" }, false, false },
        { { 42 }, false, false },
    };

    for (const auto& c : cases)
    {
        for (auto s : { Source::Host, Source::Playlist, Source::Output })
        {
            meters (s).peakHold[0] = 0.7f;
            meters (s).peakHold[1] = 0.6f;
            meters (s).momentaryProcessor->momentaryLoudness = -30.0f;
            meters (s).momentaryProcessor->momentaryMax = -10.0f;
        }

        events.clear();
        const auto answer = call (&Editor::handleMeteringReset, c.args);
        SCOPED_TRACE (text (c.args));
        ASSERT_TRUE (answer.has_value());
        EXPECT_TRUE ((bool) *answer);
        EXPECT_EQ (names(), juce::StringArray ({ "meteringReset" }));

        for (auto s : { Source::Host, Source::Playlist, Source::Output })
        {
            EXPECT_EQ (meters (s).peakHold[0].load(), c.clearsPeaks ? 0.0f : 0.7f);
            EXPECT_EQ (meters (s).peakHold[1].load(), c.clearsPeaks ? 0.0f : 0.6f);
            // Resetting moves the maximum to the current loudness, -30, not to the floor, so the
            // hold starts again from the level of the moment.
            EXPECT_EQ (meters (s).momentaryProcessor->momentaryMax.load(), c.resetsMomentary ? -30.0f : -10.0f);
        }
    }
}

TEST_F (EditorEvents, AMeteringModeChangeMakesTheProcessorSendAReset)
{
    events.clear();
    auto* p = processor->parameters.getParameter (ql3::id::METERING_MODE.getParamID());
    // The parameter change is enough: no block is processed here, unlike in setMeteringMode(). The
    // test pumps messages because the event need not have been sent by the time this call returns.
    p->setValueNotifyingHost (p->convertTo0to1 (2.0f));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! named ("meteringReset").empty(); }));
}

TEST_F (EditorEvents, ErrorNotificationsFromAMissingFileAndAFailingLoad)
{
    const auto missing = dir.getChildFile ("gone.wav");
    const auto broken = dir.getChildFile ("broken.wav");
    ASSERT_TRUE (broken.replaceWithText ("this is not audio"));

    events.clear();
    processor->addFilesToPlaylist ({ missing });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! named ("errorNotification").empty(); }));
    const auto notFound = named ("errorNotification")[0].payload;
    EXPECT_EQ (keysOf (notFound), juce::StringArray ({ "code", "severity", "message", "details", "filePath" }));
    EXPECT_EQ ((int) notFound["code"], 1000);
    EXPECT_EQ (notFound["severity"].toString(), "error");
    EXPECT_EQ (notFound["message"].toString(), "File not found");
    EXPECT_EQ (notFound["filePath"].toString(), missing.getFullPathName());

    events.clear();
    // This file exists, so it gets as far as being loaded and fails there, with code 3002 instead
    // of 1000. One failing load can bring more than one report; the extra 200 ms collects them,
    // and each must carry the same code and path.
    processor->addFilesToPlaylist ({ broken });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! named ("errorNotification").empty(); }, 10000));
    pumpMessagesFor (200);
    for (const auto& e : named ("errorNotification"))
    {
        EXPECT_EQ ((int) e.payload["code"], 3002);
        EXPECT_EQ (e.payload["severity"].toString(), "error");
        EXPECT_EQ (e.payload["filePath"].toString(), broken.getFullPathName());
        EXPECT_TRUE (e.payload["message"].toString().isNotEmpty());
    }
}

TEST_F (EditorEvents, SeveritiesAndReportsAfterTheEditorClosed)
{
    // 0 to 3 have names of their own; the numbers outside that range, 7 and -1, are reported as
    // critical.
    const std::pair<int, const char*> severities[] { { 0, "info" }, { 1, "warning" }, { 2, "error" }, { 3, "critical" }, { 7, "critical" }, { -1, "critical" } };
    for (auto [severity, text] : severities)
    {
        events.clear();
        editor->sendErrorNotification (3002, severity, "", "", "");
        ASSERT_EQ (named ("errorNotification").size(), 1u);
        EXPECT_EQ (named ("errorNotification")[0].json(),
                   "{\"code\": 3002, \"severity\": \"" + juce::String (text) + "\", \"message\": \"\", \"details\": \"\", \"filePath\": \"\"}");
    }

    // Two reports in a row arrive in order; one made just before the editor closes arrives nowhere.
    events.clear();
    auto& errors = Quillotron::ErrorManager::getInstance();
    std::thread ([&] { errors.reportError (Quillotron::ErrorCode::FileNotFound, "first", "", ""); errors.reportError (Quillotron::ErrorCode::FileNotFound, "second", "", ""); }).join();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return named ("errorNotification").size() == 2; }));
    EXPECT_EQ (named ("errorNotification")[0].payload["message"].toString(), "first");
    EXPECT_EQ (named ("errorNotification")[1].payload["message"].toString(), "second");

    events.clear();
    // join() makes sure the report was made while the editor was still open, so what is tested is
    // a queued report whose editor has closed.
    std::thread ([&] { errors.reportError (Quillotron::ErrorCode::PlaylistItemLoadFailed, "late", "", ""); }).join();
    editor.reset();
    pumpMessagesFor (100);
    EXPECT_TRUE (events.empty());
}

// Two instances with their windows open: each error shows in the window of the instance it
// concerns, also after the other window has closed.
TEST_F (EditorEvents, ErrorsReachTheWindowOfTheirInstance)
{
    // Declared before its editor, so that a test that stops early destroys the editor first; the
    // editor must not outlive its processor.
    auto otherProcessor = std::make_unique<Quillotron3AudioProcessor>();
    otherProcessor->prepareToPlay (48000.0, 512);
    auto otherEditor = openEditor (*otherProcessor); // opened last
    ASSERT_NE (otherEditor, nullptr);

    const auto errorsIn = [this] (const Editor* e) { return named ("errorNotification", e).size(); };
    processor->addFilesToPlaylist ({ dir.getChildFile ("a-gone.wav") });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return errorsIn (editor.get()) == 1; }));
    otherProcessor->addFilesToPlaylist ({ dir.getChildFile ("b-gone.wav") });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return errorsIn (otherEditor.get()) == 1; }));
    pumpMessagesFor (50);
    EXPECT_EQ (errorsIn (editor.get()), 1u);
    EXPECT_EQ (errorsIn (otherEditor.get()), 1u);
    EXPECT_TRUE (named ("errorNotification", editor.get())[0].json().contains ("a-gone.wav"));

    // A load that fails on the loader thread concerns its instance too.
    const auto text = dir.getChildFile ("notes.wav");
    text.replaceWithText ("not audio");
    processor->addFilesToPlaylist ({ text });
    // Three in all: one from a-gone.wav and two from this file.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return errorsIn (editor.get()) == 3; })); // reader, then item
    EXPECT_EQ (errorsIn (otherEditor.get()), 1u);

    // Kept as a label for looking up recorded events; the object is gone after the reset and the
    // pointer must not be followed.
    const auto* closed = otherEditor.get();
    otherEditor.reset();
    processor->addFilesToPlaylist ({ dir.getChildFile ("c-gone.wav") });
    EXPECT_TRUE (pumpMessagesUntil ([&] { return errorsIn (editor.get()) == 4; }));
    EXPECT_EQ (errorsIn (closed), 1u);
    otherProcessor.reset();
}
