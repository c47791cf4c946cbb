// The editor's native functions on a real processor and editor: playlist actions with their
// file choosers (through the chooser's test seam) and M3U8 files, window resizing, "ready",
// key forwarding and links.

#include "EditorTestSupport.h"
#include "FakeProgram.h"

using namespace ql3::test;
using Quillotron::DesktopFileChooser;

namespace
{
// A dialog that stays open until the test closes it.
struct PendingDialogs
{
    // The override's lambda keeps this, so the object has to stay at its address until the
    // destructor takes the override away. No dialog answers by itself: the request is stored, and
    // the chooser stays open until close() is called for it.
    PendingDialogs()
    {
        DesktopFileChooser::setDialogOverrideForTests ([this] (const DesktopFileChooser::Request& r, auto close)
        {
            // Both vectors grow together, so the closer at index i belongs to the request at index
            // i. A second chooser in the same test is therefore index 1, even after the first has
            // closed.
            requests.push_back (r);
            closers.push_back (std::move (close));
        });
    }

    // Keeps later choosers from calling into a dead object. It clears whatever override is set, so
    // two of these must not overlap: the first one destroyed would switch off the other.
    ~PendingDialogs() { DesktopFileChooser::setDialogOverrideForTests (nullptr); }

    // An empty array stands for a cancelled dialog. The action's answer arrives inside this call,
    // so callers can check it on the next line; at() throws when there was no request i.
    void close (size_t i, juce::Array<juce::File> files) { closers.at (i) (std::move (files)); }

    std::vector<DesktopFileChooser::Request> requests;
    std::vector<std::function<void (juce::Array<juce::File>)>> closers;
};

// Tests call the editor's handlers directly, as the page would, and look at three results: the
// answer given to the callback, the events in the fixture's list, and the processor's state. Setup
// can send events too, hence events.clear() before the step under test.
class EditorBridge : public EditorFixture
{
protected:
    // Runs a chooser action to its end with the given files "chosen"; the answer.
    std::optional<juce::var> chooserAction (const juce::String& action, juce::Array<juce::File> chosen)
    {
        PendingDialogs dialogs;
        std::optional<juce::var> answer;
        editor->handlePlaylistAction ({ action }, [&] (juce::var v) { answer = v; });
        EXPECT_FALSE (answer.has_value());
        // Without exactly one request there is nothing to close. The empty optional equals neither
        // var (true) nor var (false), so a refused action cannot pass for a cancelled one.
        if (dialogs.requests.size() != 1)
            return std::nullopt;
        dialogs.close (0, std::move (chosen));
        return answer;
    }

    juce::StringArray playlistNames()
    {
        juce::StringArray n;
        for (const auto& item : processor->getPlaylist())
            n.add (item.name);
        return n;
    }
};
} // namespace

TEST_F (EditorBridge, MalformedPlaylistActionsAnswerFalseAndChangeNothing)
{
    addFiles ({ makeWav ("a.wav", 0.5) });
    events.clear();

    // Action names are matched by exact case, so "Add" and "ADD" are unknown. "remove" and
    // "select" lack their argument, "reorder" has one index of two, and the last cases put a
    // number, an object and a void value where the name belongs.
    const Args calls[] {
        {}, { "Add" }, { "ADD" }, { "remove" }, { "reorder", 1 }, { "select" }, { "shuffle" }, { 42 },
        { juce::var (new juce::DynamicObject()) }, { juce::var() },
    };
    for (const auto& args : calls)
    {
        EXPECT_EQ (call (&Editor::handlePlaylistAction, args), juce::var (false)) << text (args);
    }
    EXPECT_TRUE (names().isEmpty());
    EXPECT_EQ (processor->getPlaylist().size(), 1u);
}

TEST_F (EditorBridge, AddOpensTheAudioChooserAndAddsWhatWasChosen)
{
    // The colon has to survive the way from the chooser to the item's name; the playlist check
    // below expects "b:c.wav" whole.
    const auto a = makeWav ("a.wav", 0.5), b = makeWav ("b:c.wav", 0.25);

    PendingDialogs dialogs;
    std::optional<juce::var> answer;
    editor->handlePlaylistAction ({ "add", "ignored" }, [&] (juce::var v) { answer = v; });
    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].title, "Select Audio Files");
    EXPECT_EQ (dialogs.requests[0].patterns, "*.wav;*.aif;*.aiff;*.aifc;*.caf;*.mp3;*.flac;*.ogg;*.m4a;*.aac");
    EXPECT_EQ (dialogs.requests[0].flags, 21);
    EXPECT_FALSE (answer.has_value());

    events.clear();
    dialogs.close (0, { a, b });
    ASSERT_EQ (answer, juce::var (true));
    EXPECT_EQ (playlistNames(), juce::StringArray ({ "a.wav", "b:c.wav" }));
    EXPECT_TRUE (names().contains ("playlistUpdate"));

    // The chooser is closed: another one may open.
    std::optional<juce::var> second;
    editor->handlePlaylistAction ({ "add" }, [&] (juce::var v) { second = v; });
    ASSERT_EQ (dialogs.requests.size(), 2u);
    dialogs.close (1, {});
    EXPECT_EQ (second, juce::var (false));
}

TEST_F (EditorBridge, OneChooserAtATime)
{
    PendingDialogs dialogs;
    std::optional<juce::var> exportAnswer;
    editor->handlePlaylistAction ({ "export" }, [&] (juce::var v) { exportAnswer = v; });
    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].title, "Export Playlist as M3U8");
    EXPECT_EQ (dialogs.requests[0].patterns, "*.m3u8");
    EXPECT_EQ (dialogs.requests[0].flags, 134);

    // While the export dialog is open, add, import and a second export are all refused. The
    // refusal comes at once as false and opens no dialog, which is why the request count stays at
    // 1.
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "add" }), juce::var (false));
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "import" }), juce::var (false));
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "export" }), juce::var (false));
    EXPECT_EQ (dialogs.requests.size(), 1u);
    // The other actions are not held up.
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "clear" }), juce::var (true));

    // The refused calls must not have disturbed the open chooser: it still completes and answers
    // its own callback. An empty playlist gives a file with the header line alone.
    const auto target = dir.getChildFile ("list.m3u8");
    dialogs.close (0, { target });
    EXPECT_EQ (exportAnswer, juce::var (true));
    EXPECT_EQ (target.loadFileAsString(), "#EXTM3U\n");
}

TEST_F (EditorBridge, CancelledChoosersAnswerFalseAndSendNothing)
{
    addFiles ({ makeWav ("a.wav", 0.5) });
    events.clear();

    EXPECT_EQ (chooserAction ("add", {}), juce::var (false));
    EXPECT_EQ (chooserAction ("export", {}), juce::var (false));
    EXPECT_EQ (chooserAction ("import", {}), juce::var (false));
    EXPECT_TRUE (names().isEmpty());
    EXPECT_EQ (processor->getPlaylist().size(), 1u);
}

TEST_F (EditorBridge, AddOfFilesThePlaylistRejectsStillAnswersTrue)
{
    events.clear();
    // True means that files were chosen and handed on, not that an item was added. The one file
    // here does not exist, so the playlist stays empty, yet the page still gets an update.
    EXPECT_EQ (chooserAction ("add", { dir.getChildFile ("missing.wav") }), juce::var (true));
    EXPECT_TRUE (names().contains ("playlistUpdate"));
    EXPECT_TRUE (processor->getPlaylist().empty());
}

TEST_F (EditorBridge, ExportAndImportThroughTheirChoosersRoundTrip)
{
    // The lengths show that #EXTINF cuts seconds down instead of rounding: 1.9 becomes 1 and 0.5
    // becomes 0. The title drops the last extension alone, so "Take.01.wav" is written as
    // "Take.01". File a is listed twice and has to be exported twice.
    const auto a = makeWav ("Take.01.wav", 1.9), b = makeWav ("b.wav", 0.5);
    addFiles ({ a, b, a });

    const auto target = dir.getChildFile ("out/mix.m3u8");
    ASSERT_TRUE (target.getParentDirectory().createDirectory());
    ASSERT_EQ (chooserAction ("export", { target }), juce::var (true));
    EXPECT_EQ (target.loadFileAsString(), "#EXTM3U\n#EXTINF:1,Take.01\n" + a.getFullPathName() + "\n#EXTINF:0,b\n" + b.getFullPathName()
                                              + "\n#EXTINF:1,Take.01\n" + a.getFullPathName() + "\n");

    // A name typed without an extension gets ".m3u8", which the import dialog's filter shows.
    ASSERT_EQ (chooserAction ("export", { dir.getChildFile ("out/second mix") }), juce::var (true));
    EXPECT_FALSE (dir.getChildFile ("out/second mix").exists());
    EXPECT_EQ (dir.getChildFile ("out/second mix.m3u8").loadFileAsString(), target.loadFileAsString());

    // An export that cannot be written answers false.
    EXPECT_EQ (chooserAction ("export", { dir.getChildFile ("no/such/folder/x.m3u8") }), juce::var (false));

    ASSERT_EQ (call (&Editor::handlePlaylistAction, { "clear" }), juce::var (true));
    ASSERT_TRUE (processor->getPlaylist().empty());

    PendingDialogs dialogs;
    std::optional<juce::var> answer;
    editor->handlePlaylistAction ({ "import" }, [&] (juce::var v) { answer = v; });
    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].title, "Import Playlist from M3U8");
    EXPECT_EQ (dialogs.requests[0].patterns, "*.m3u8;*.m3u");
    EXPECT_EQ (dialogs.requests[0].flags, 5);
    events.clear();
    dialogs.close (0, { target });
    EXPECT_EQ (answer, juce::var (true));
    // Names are full file names again, taken from the paths: the title in the file was "Take.01",
    // without ".wav". Order and the repeated entry survive the round trip.
    EXPECT_EQ (playlistNames(), juce::StringArray ({ "Take.01.wav", "b.wav", "Take.01.wav" }));
    EXPECT_TRUE (names().contains ("playlistUpdate"));
}

TEST_F (EditorBridge, ImportOfAListWithoutExistingFilesClearsThePlaylist)
{
    addFiles ({ makeWav ("a.wav", 0.5) });
    const auto list = dir.getChildFile ("empty.m3u8");
    // A readable list whose one entry points nowhere. The import still counts as done and replaces
    // the old items, which leaves nothing: a.wav is gone and the answer is true.
    ASSERT_TRUE (list.replaceWithText ("#EXTM3U\n/no/such/file.wav\n"));

    events.clear();
    EXPECT_EQ (chooserAction ("import", { list }), juce::var (true));
    EXPECT_TRUE (processor->getPlaylist().empty());
    const auto updates = named ("playlistUpdate");
    ASSERT_FALSE (updates.empty());
    EXPECT_EQ (updates.back().payload["items"].getArray()->size(), 0);

    // A path that is not an existing file: false, the playlist untouched.
    addFiles ({ makeWav ("b.wav", 0.5) });
    EXPECT_EQ (chooserAction ("import", { dir.getChildFile ("missing.m3u8") }), juce::var (false));
    EXPECT_EQ (processor->getPlaylist().size(), 1u);
}

TEST_F (EditorBridge, AChooserThatClosesAfterItsEditorDoesNothing)
{
    const auto a = makeWav ("a.wav", 0.5);
    PendingDialogs dialogs;
    bool answered = false;
    editor->handlePlaylistAction ({ "add" }, [&] (juce::var) { answered = true; });
    ASSERT_EQ (dialogs.requests.size(), 1u);

    // The closer is held by the test and outlives the editor, as a desktop dialog can. Running it
    // now must neither reach the destroyed editor nor add to the processor, which is still alive.
    editor.reset();
    dialogs.close (0, { a });
    EXPECT_FALSE (answered);
    EXPECT_TRUE (processor->getPlaylist().empty());

    // A new editor is not held up by the old one's chooser.
    editor = openEditor (*processor);
    std::optional<juce::var> second;
    editor->handlePlaylistAction ({ "add" }, [&] (juce::var v) { second = v; });
    ASSERT_EQ (dialogs.requests.size(), 2u);
    dialogs.close (1, { a });
    EXPECT_EQ (second, juce::var (true));
    EXPECT_EQ (processor->getPlaylist().size(), 1u);
}

TEST_F (EditorBridge, RemoveReorderAndClear)
{
    const auto a = makeWav ("a.wav", 0.5), b = makeWav ("b.wav", 0.5), c = makeWav ("c.wav", 0.5);
    addFiles ({ a, b, c });
    // Removal goes by id, not by position. The id is read before any reordering and still has to
    // name b.wav after the items have moved about.
    const auto idOfB = processor->getPlaylist()[1].id;

    struct Case
    {
        Args args;
        juce::StringArray after;
    };
    // The cases share one playlist, each starting from the state the one before left. Indices are
    // cut to whole numbers: 2.7 is 2, which moves c.wav to the front and gives c, a, b. The next
    // case reads its indices from strings and moves item 0 to place 2, which restores a, b, c.
    // Out-of-range indices and unknown ids leave the order alone.
    const Case cases[] {
        { { "reorder", 1, 1 }, { "a.wav", "b.wav", "c.wav" } },
        { { "reorder", 0, 5 }, { "a.wav", "b.wav", "c.wav" } },
        { { "reorder", -1, 0 }, { "a.wav", "b.wav", "c.wav" } },
        { { "reorder", 1.0e300, 0 }, { "a.wav", "b.wav", "c.wav" } },
        { { "reorder", "x", "y" }, { "a.wav", "b.wav", "c.wav" } },
        { { "reorder", 2.7, 0 }, { "c.wav", "a.wav", "b.wav" } },
        { { "reorder", "0", "2", "extra" }, { "a.wav", "b.wav", "c.wav" } },
        { { "remove", "no-such-id" }, { "a.wav", "b.wav", "c.wav" } },
        { { "remove", "" }, { "a.wav", "b.wav", "c.wav" } },
        { { "remove", idOfB }, { "a.wav", "c.wav" } },
        { { "clear", "extra" }, {} },
    };

    auto before = playlistNames();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (text (c.args));
        events.clear();
        // The answer says that the action was understood; moves to nowhere and unknown ids also
        // give true.
        EXPECT_EQ (call (&Editor::handlePlaylistAction, c.args), juce::var (true));
        EXPECT_EQ (playlistNames(), c.after);

        // One update from the action itself; a change also brings the playlist's own updates.
        const auto updates = named ("playlistUpdate");
        ASSERT_FALSE (updates.empty());
        if (c.after == before)
        {
            EXPECT_EQ (updates.size(), 1u);
        }
        juce::StringArray sent;
        for (const auto& item : *updates.back().payload["items"].getArray())
            sent.add (item["name"].toString());
        EXPECT_EQ (sent, c.after);
        before = c.after;
    }
}

TEST_F (EditorBridge, SelectSetsTheNormalisedIndexParameter)
{
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "select", 0 }), juce::var (false));

    addFiles ({ makeWav ("a.wav", 0.5), makeWav ("b.wav", 0.5), makeWav ("c.wav", 0.5) });

    // Three items make 2 the last index, and the parameter holds index / 2, so 1 gives 0.5. Halves
    // round to the even number: 0.5 becomes 0, while 1.5 and 2.5 become 2. Results outside the
    // list are clamped, so 9 gives 1.0 and -3 gives 0.0. Text without a number counts as 0.
    // Reorder, by contrast, cuts fractions off.
    const std::pair<juce::var, float> cases[] {
        { 1.5, 1.0f }, { 0.5, 0.0f }, { 2.5, 1.0f }, { 9, 1.0f }, { -3, 0.0f }, { 1, 0.5f }, { "2", 1.0f },
        { 1.0e300, 1.0f }, { -1.0e300, 0.0f }, { "abc", 0.0f },
    };
    for (const auto& [index, expected] : cases)
    {
        events.clear();
        EXPECT_EQ (call (&Editor::handlePlaylistAction, { "select", index }), juce::var (true)) << index.toString();
        EXPECT_FLOAT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), expected) << index.toString();
    }

    // A single item makes the last index 0, and dividing by it has no meaning; the parameter must
    // then be 0.0 even for index 4.
    ASSERT_EQ (call (&Editor::handlePlaylistAction, { "clear" }), juce::var (true));
    addFiles ({ makeWav ("d.wav", 0.5) });
    EXPECT_EQ (call (&Editor::handlePlaylistAction, { "select", 4 }), juce::var (true));
    EXPECT_FLOAT_EQ (parameterValue (ql3::id::PLAYLIST_CURRENT_INDEX_NORM), 0.0f);
}

TEST_F (EditorBridge, WindowActionResizesWithinTheLimits)
{
    editor->setBounds (30, 40, 400, 650);

    struct Case
    {
        Args args;
        bool answer;
        int width, height;
    };
    // The sizes build on each other: after 502 x 700, resizeBy -10, 20 gives 492 x 720. Halves
    // round to the even number, 500.5 to 500 and 501.5 to 502. Sizes are clamped between 392 x 610
    // and 2560 x 1440, still with the answer true. A refused call, such as one with a missing or
    // non-numeric size, keeps the last size.
    const Case cases[] {
        { { "resizeTo", 500.5, 700.4 }, true, 500, 700 },
        { { "resizeTo", 501.5, 700 }, true, 502, 700 },
        { { "resizeBy", -10, 20 }, true, 492, 720 },
        { { "resizeTo", 100, 100 }, true, 392, 610 },
        { { "resizeBy", -10, -10 }, true, 392, 610 },
        { { "resizeTo", 1.0e9, 1.0e9 }, true, 2560, 1440 },
        { { "resizeTo", 500 }, false, 2560, 1440 },
        { { "ResizeTo", 500, 700 }, false, 2560, 1440 },
        { { "resizeTo", "wide", 700 }, false, 2560, 1440 },
        { { "resizeTo", juce::var(), juce::var() }, false, 2560, 1440 },
        { {}, false, 2560, 1440 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (text (c.args));
        EXPECT_EQ (call (&Editor::handleWindowAction, c.args), juce::var (c.answer));
        EXPECT_EQ (editor->getWidth(), c.width);
        EXPECT_EQ (editor->getHeight(), c.height);
        EXPECT_EQ (editor->getPosition(), juce::Point<int> (30, 40));
    }
}

TEST_F (EditorBridge, EveryReadyPushesTheInitialState)
{
    events.clear();
    // A second "ready" is not taken for a repeat: each call sends the whole set, in the same order
    // and before it returns.
    EXPECT_EQ (call (&Editor::handleSystemAction, { "ready" }), juce::var (true));
    EXPECT_EQ (call (&Editor::handleSystemAction, { "ready", "extra" }), juce::var (true));
    EXPECT_EQ (names(), juce::StringArray ({ "initialParameters", "playlistUpdate", "transportUpdate",
                                             "initialParameters", "playlistUpdate", "transportUpdate" }));

    const auto initial = named ("initialParameters")[0];
    EXPECT_EQ (keysOf (initial.payload), juce::StringArray ({ "hostGain", "playlistGain", "lpfFreq", "lpfEnabled", "sourceSelect",
                                                              "sourceSelectIndex", "meteringModeIndex", "hostSyncEnabled", "hostSyncCapable" }));
    EXPECT_FALSE ((bool) initial.payload["lpfEnabled"]);
    EXPECT_FALSE ((bool) initial.payload["sourceSelect"]);
    EXPECT_EQ ((int) initial.payload["sourceSelectIndex"], 0);
    // The cast above would accept a double as well; isInt and isDouble pin the stored type, which
    // decides whether JSON shows 0 or 0.0.
    EXPECT_TRUE (initial.payload["sourceSelectIndex"].isInt());
    EXPECT_EQ ((int) initial.payload["meteringModeIndex"], 0);
    EXPECT_TRUE (initial.payload["hostGain"].isDouble());

    // Values as they stand, in the parameters' own ranges.
    auto* source = processor->parameters.getParameter (ql3::id::SOURCE_SELECT.getParamID());
    source->setValueNotifyingHost (1.0f);
    events.clear();
    call (&Editor::handleSystemAction, { "ready" });
    EXPECT_TRUE ((bool) named ("initialParameters")[0].payload["sourceSelect"]);
    EXPECT_EQ ((int) named ("initialParameters")[0].payload["sourceSelectIndex"], 1);

    // A hidden web view gets nothing, and "ready" still answers true.
    webViewOf (*editor)->setVisible (false);
    events.clear();
    EXPECT_EQ (call (&Editor::handleSystemAction, { "ready" }), juce::var (true));
    EXPECT_TRUE (events.empty());
}

TEST_F (EditorBridge, SystemActionChecksTheKeyEventBeforeForwardingIt)
{
    const auto keyEvent = [] (const juce::String& type)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("type", type);
        o->setProperty ("code", "KeyA");
        o->setProperty ("key", "a");
        return juce::var (o);
    };

    // The event must be an object whose type is a key down or key up; a bare string, a number, an
    // array, "keypress" and an empty type are refused. Action names are case sensitive, so "Ready"
    // fails, while the event type is accepted further down as "KeyDown".
    const Args refused[] {
        {}, { "forward_key_event" }, { "forward_key_event", "keydown" }, { "forward_key_event", 42 },
        { "forward_key_event", juce::var (juce::Array<juce::var> { "keydown" }) }, { "forward_key_event", keyEvent ("keypress") },
        { "forward_key_event", keyEvent ("") }, { "Ready" }, { "reboot" }, { 1 },
    };
    for (const auto& args : refused)
        EXPECT_EQ (call (&Editor::handleSystemAction, args), juce::var (false)) << text (args);

    // With the editor in a window, a key down in any case reaches the forwarder and is sent.
    editor->setVisible (true);
    editor->addToDesktop (0);
    pumpMessagesFor (50);
    EXPECT_EQ (call (&Editor::handleSystemAction, { "forward_key_event", keyEvent ("KeyDown") }), juce::var (true));
    EXPECT_EQ (call (&Editor::handleSystemAction, { "forward_key_event", keyEvent ("keyup") }), juce::var (true));
    editor->removeFromDesktop();
}

TEST_F (EditorBridge, OpenUrlOpensOnlyLinksAndNeverThroughAShell)
{
    FakePrograms fakes;
    const auto record = fakes.folder.getChildFile ("opened");
    // The fake xdg-open appends its first argument to a file, one line per run, so the test sees
    // what each run was given. The quotes around $1 keep the argument in one piece.
    fakes.add ("xdg-open", "printf '%s\\n' \"$1\" >> '" + record.getFullPathName() + "'");

    const std::pair<Args, bool> cases[] {
        { {}, false }, { { "" }, false }, { { juce::var() }, false }, { { "file:///etc/passwd" }, false },
        { { "/usr/bin/xterm" }, false }, { { "javascript:alert(1)" }, false }, { { "https://example.org/a b" }, false },
        { { "https://example.org/licence" }, true }, { { "mailto:someone@example.org", "extra" }, true },
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ (call (&Editor::handleOpenUrl, args), juce::var (expected)) << text (args);

    ASSERT_TRUE (pumpMessagesUntil ([&] { return juce::StringArray::fromLines (record.loadFileAsString().trim()).size() == 2; }));
    // Time for an unwanted third run, from one of the refused links, to show up in the record.
    pumpMessagesFor (100);
    // The two openers run side by side: in either order.
    auto opened = juce::StringArray::fromLines (record.loadFileAsString().trim());
    opened.sort (false);
    EXPECT_EQ (opened, juce::StringArray ({ "https://example.org/licence", "mailto:someone@example.org" }));
}
