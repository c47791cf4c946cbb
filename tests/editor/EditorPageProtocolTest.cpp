// The bridge protocol through the real web engine: a test page in the editor's own web view calls
// the native functions and records the events it receives, then hands its record out through
// "open_url" to a stand-in for the desktop's opener.

#include "EditorTestSupport.h"
#include "FakeProgram.h"
#include "editor/WebViewResources.h"

using namespace ql3::test;
using Quillotron::WebViewResources;

namespace
{
// The page awaits its calls one at a time, so each answer is in before the next call goes out.
// Every call gets its own resultId, from 1000 up, and its promise waits in pending until a
// "__juce__complete" event carries the same id back. The log keeps the events in arrival order,
// with the payload's keys listed apart so that their order can be checked. The pause of 300 ms
// before the "boot" report gives the events set off by the last request time to reach the log.
const char* const testPage = R"HTML(<!doctype html><html><body><script>
const backend = window.__JUCE__.backend;
const log = [];
for (const name of ["initialParameters", "playlistUpdate", "transportUpdate", "trackChange", "meteringReset", "errorNotification"])
  backend.addEventListener(name, (payload) => {
    log.push({ name, keys: payload !== null && typeof payload === "object" ? Object.keys(payload) : [], payload });
    if (name === "errorNotification") report("error", payload);
  });

let nextId = 1000;
const pending = new Map();
backend.addEventListener("__juce__complete", ({ promiseId, result }) => {
  if (pending.has(promiseId)) { pending.get(promiseId)(result); pending.delete(promiseId); }
});
function callNative(name, ...params) {
  const resultId = nextId++;
  return new Promise((resolve) => {
    pending.set(resultId, resolve);
    backend.emitEvent("__juce__invoke", { name, params, resultId });
  });
}
function report(kind, data) {
  return callNative("open_url", "https://report.invalid/" + kind + "?" + encodeURIComponent(JSON.stringify(data)));
}

(async () => {
  const results = {};
  results.ready = await callNative("system_action", "ready");
  results.reorder = await callNative("playlist_action", "reorder", 1, 0);
  results.badReorder = await callNative("playlist_action", "reorder", "x");
  results.resize = await callNative("window_action", "resizeTo", 500.5, 700.4);
  results.badResize = await callNative("window_action", "resizeTo", "wide", 700);
  results.reset = await callNative("metering_reset", "peak");
  results.badKey = await callNative("system_action", "forward_key_event", "keydown");
  results.keypress = await callNative("system_action", "forward_key_event", { type: "keypress", code: "KeyA", key: "a" });
  results.emptyUrl = await callNative("open_url", "");
  results.fileUrl = await callNative("open_url", "file:///etc/passwd");
  backend.emitEvent("requestPlaylistUpdate", {});
  await new Promise((r) => setTimeout(r, 300));
  await report("boot", { results, log });
})();
</script></body></html>)HTML";

// Sends the slider values the native side asks for: each HOST_GAIN value -k set natively is
// step k of `steps`, answered with a "done" report once its values are sent.
const char* const commandPage = R"HTML(<!doctype html><html><body><script>
const backend = window.__JUCE__.backend;
const steps = {
  1: [["TRANSPORT_SEEK_NORM", 0.5]], 2: [["TRANSPORT_SEEK_NORM", 0.5]],
  3: [["PLAYLIST_CURRENT_INDEX_NORM", 1.0]], 4: [["PLAYLIST_CURRENT_INDEX_NORM", 1.0]],
  5: [["LOOP_START_NORM", 0.25]], 6: [["LOOP_START_NORM", 0.25]], 7: [["LOOP_END_NORM", 0.75]], 8: [["LOOP_END_NORM", 0.75]],
};
let nextId = 1000;
function callNative(name, ...params) {
  backend.emitEvent("__juce__invoke", { name, params, resultId: nextId++ });
}
backend.addEventListener("__juce__sliderHOST_GAIN", (e) => {
  if (e.eventType !== "valueChanged") return;
  const k = Math.round(-e.value);
  for (const [name, value] of steps[k] || [])
    backend.emitEvent("__juce__slider" + name, { eventType: "valueChanged", value });
  callNative("open_url", "https://report.invalid/done?" + k);
});
callNative("system_action", "ready");
callNative("open_url", "https://report.invalid/done?0");
</script></body></html>)HTML";

class EditorPageProtocol : public EditorFixture
{
protected:
    void SetUp() override
    {
        const auto child = juce::File (QL3_WEBVIEW_CHILD_PATH);
        ASSERT_TRUE (child.existsAsFile()) << child.getFullPathName();
        ::setenv ("QUILLOTRON_WEBVIEW_CHILD", child.getFullPathName().toRawUTF8(), 1);

        EditorFixture::SetUp();
        // FakePrograms puts its folder at the front of PATH, so this xdg-open is found before an
        // installed one. The script appends its first argument as one line, and appending matters:
        // reports of an earlier page load stay in the file and waitForReport can count them.
        fakes = std::make_unique<FakePrograms>();
        record = fakes->folder.getChildFile ("reports");
        fakes->add ("xdg-open", "printf '%s\\n' \"$1\" >> '" + record.getFullPathName() + "'");

        // No host embeds the editor here, so it goes on the desktop as a window of its own.
        editor->setTopLeftPosition (20, 20);
        editor->setVisible (true);
        editor->addToDesktop (0);
    }

    void TearDown() override
    {
        // Closed as a host closes it: destroyed while still in its window.
        EditorFixture::TearDown();
        WebViewResources::setTestPage ({}, {});
        fakes.reset();
    }

    // The test's page, served under the resource root: the bridge answers that origin only.
    void loadTestPage (const char* page = testPage)
    {
        WebViewResources::setTestPage ("test.html", page);
        webViewOf (*editor)->goToURL (juce::WebBrowserComponent::getResourceProviderRoot() + "test.html");
    }

    // The reports of one kind that the page has handed out so far, decoded.
    std::vector<juce::var> reports (const juce::String& kind)
    {
        // The record is read afresh on each call. Before the first report the file does not exist,
        // which reads as empty text and gives an empty list.
        std::vector<juce::var> found;
        for (const auto& line : juce::StringArray::fromLines (record.loadFileAsString()))
        {
            const auto prefix = "https://report.invalid/" + kind + "?";
            // removeEscapeChars also turns "+" into a space. That does no harm, because
            // encodeURIComponent writes a plus as %2B and a space as %20. A line ending in
            // "error?%7B%22code%22%3A1000%7D" becomes the object {"code":1000}.
            if (line.startsWith (prefix))
                found.push_back (juce::JSON::parse (juce::URL::removeEscapeChars (line.fromFirstOccurrenceOf (prefix, false, false))));
        }
        return found;
    }

    // Waits for the report numbered `count`, starting from 1, and returns it. On a timeout the
    // test is marked as failed and a void var comes back; gtest's ASSERT macros cannot be used in
    // a function that returns a value, so the caller has to check the result itself.
    juce::var waitForReport (const juce::String& kind, size_t count = 1)
    {
        const bool arrived = pumpMessagesUntil ([&] { return reports (kind).size() >= count; }, 30000);
        EXPECT_TRUE (arrived) << "no \"" << kind << "\" report; web view status: " << webViewOf (*editor)->getBackendStatus();
        return arrived ? reports (kind)[count - 1] : juce::var();
    }

    std::unique_ptr<FakePrograms> fakes;
    // Lies inside the folder of `fakes` and is deleted together with it.
    juce::File record;
};
} // namespace

TEST_F (EditorPageProtocol, NativeFunctionsAnswerAndEventsArriveInThePage)
{
    // The files go in before the page loads, so the first playlistUpdate already has both items.
    addFiles ({ makeWav ("a.wav", 0.5), makeWav ("b.wav", 0.25) });
    loadTestPage();

    const auto boot = waitForReport ("boot");
    ASSERT_TRUE (boot.isObject());

    const auto results = boot["results"];
    EXPECT_TRUE ((bool) results["ready"]);
    EXPECT_TRUE ((bool) results["reorder"]);
    // The refused calls still have to answer: a call without an answer would leave its promise
    // open and the "boot" report would never be sent.
    EXPECT_FALSE ((bool) results["badReorder"]);
    EXPECT_TRUE ((bool) results["resize"]);
    EXPECT_FALSE ((bool) results["badResize"]);
    EXPECT_TRUE ((bool) results["reset"]);
    EXPECT_FALSE ((bool) results["badKey"]);
    // Only key-down and key-up types make a native event, so a well-formed "keypress" is refused
    // too.
    EXPECT_FALSE ((bool) results["keypress"]);
    EXPECT_FALSE ((bool) results["emptyUrl"]);
    EXPECT_FALSE ((bool) results["fileUrl"]);

    // 500.5 by 700.4 rounds to 500 by 700, as a tie goes to the even number. The later call with
    // "wide" must leave that size alone.
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_EQ (editor->getHeight(), 700);

    // "ready" pushed the initial state, in order, with the keys in the order the native side set them.
    const auto* log = boot["log"].getArray();
    ASSERT_NE (log, nullptr);
    // The first three entries are read by index below, so a shorter log has to end the test here.
    ASSERT_GE (log->size(), 3);
    EXPECT_EQ ((*log)[0]["name"].toString(), "initialParameters");
    EXPECT_EQ ((*log)[1]["name"].toString(), "playlistUpdate");
    EXPECT_EQ ((*log)[2]["name"].toString(), "transportUpdate");

    const auto keys = [] (const juce::var& entry)
    {
        juce::StringArray k;
        for (const auto& v : *entry["keys"].getArray())
            k.add (v.toString());
        return k;
    };
    EXPECT_EQ (keys ((*log)[1]), juce::StringArray ({ "items", "currentIndex", "revision" }));
    EXPECT_EQ (keys ((*log)[2]), juce::StringArray ({ "isPlaying", "position", "loopStart", "loopEnd", "loopEnabled", "duration",
                                                      "currentIndex", "sequenceNumber", "revision" }));
    EXPECT_EQ ((*log)[1]["payload"]["items"].getArray()->size(), 2);
    EXPECT_EQ ((*log)[1]["payload"]["items"][0]["name"].toString(), "a.wav");

    // The reorder's update shows the new order; the reset and the page's own request came through.
    bool reordered = false, reset = false;
    // At least three are due: one from "ready", one from the reorder and one from
    // requestPlaylistUpdate. More are allowed, so only the minimum is checked.
    int playlistUpdates = 0;
    for (const auto& entry : *log)
    {
        if (entry["name"].toString() == "playlistUpdate")
        {
            ++playlistUpdates;
            // Moving item 1 to 0 turns a.wav, b.wav into b.wav, a.wav, so b.wav in front can only
            // come from an update sent after the reorder.
            reordered = reordered || entry["payload"]["items"][0]["name"].toString() == "b.wav";
        }
        reset = reset || entry["name"].toString() == "meteringReset";
    }
    EXPECT_TRUE (reordered);
    EXPECT_TRUE (reset);
    EXPECT_GE (playlistUpdates, 3);

    // An error reported natively reaches the page as "errorNotification".
    processor->addFilesToPlaylist ({ dir.getChildFile ("gone.wav") });
    // The page is still loaded after its "boot" report, and its errorNotification listener sends
    // this second kind of report.
    const auto error = waitForReport ("error");
    // Comparing the whole text checks the order of the keys as well as their values. The path goes
    // through the same JSON writer, so that it is quoted and escaped alike on both sides.
    EXPECT_EQ (juce::JSON::toString (error, true),
               "{\"code\": 1000, \"severity\": \"error\", \"message\": \"File not found\", \"details\": \"\", \"filePath\": "
                   + juce::JSON::toString (dir.getChildFile ("gone.wav").getFullPathName()) + "}");
}

TEST_F (EditorPageProtocol, APageThatLoadsAgainGetsTheInitialStateAgain)
{
    addFiles ({ makeWav ("a.wav", 0.5) });

    loadTestPage();
    // The first page must have reported before the second load replaces it, or its report could be
    // lost and the count of 2 never reached.
    const auto first = waitForReport ("boot", 1);
    loadTestPage();
    const auto second = waitForReport ("boot", 2);

    for (const auto& boot : { first, second })
    {
        const auto* log = boot["log"].getArray();
        ASSERT_NE (log, nullptr);
        // Each load starts with an empty log of its own, so the second log begins with the initial
        // state only if the editor sent it again.
        ASSERT_GE (log->size(), 3);
        EXPECT_EQ ((*log)[0]["name"].toString(), "initialParameters");
        EXPECT_EQ ((*log)[1]["name"].toString(), "playlistUpdate");
        EXPECT_EQ ((*log)[1]["payload"]["items"].getArray()->size(), 1);
        EXPECT_EQ ((*log)[2]["name"].toString(), "transportUpdate");
    }
}

// Every seek, selection and loop point the page sends acts exactly once, a repeat included.
TEST_F (EditorPageProtocol, EachCommandFromThePageActsOnce)
{
    addFiles ({ makeWav ("a.wav", 2.0), makeWav ("b.wav", 3.0) });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return processor->transportManager->getDuration() > 0.0 && ! processor->loadInProgress.load(); }));

    struct Seeks : Quillotron::TransportManager::Listener
    {
        void transportPositionChanged (double p) override { positions.push_back (p); }
        std::vector<double> positions;
    } seeks;
    processor->transportManager->addListener (&seeks);

    loadTestPage (commandPage);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return record.loadFileAsString().contains ("done?0"); }, 30000))
        << "web view status: " << webViewOf (*editor)->getBackendStatus();
    int step = 0;
    const auto run = [&] {
        seeks.positions.clear();
        const auto ticket = processor->loadTicket.load();
        const auto trackChanges = named ("trackChange").size();
        ++step;
        processor->parameters.getParameter (ql3::id::HOST_GAIN.getParamID())
            ->setValueNotifyingHost (processor->parameters.getParameter (ql3::id::HOST_GAIN.getParamID())
                                         ->convertTo0to1 ((float) -step));
        EXPECT_TRUE (pumpMessagesUntil ([&] { return record.loadFileAsString().contains ("done?" + juce::String (step)); }, 30000))
            << "step " << step << "; web view status: " << webViewOf (*editor)->getBackendStatus();
        return std::pair { processor->loadTicket.load() - ticket, named ("trackChange").size() - trackChanges };
    };

    // A new seek, then the same one after the position moved on: one seek each.
    run();
    EXPECT_EQ (seeks.positions, std::vector<double> { 1.0 });
    processor->transportManager->setPosition (1.7);
    run();
    EXPECT_EQ (seeks.positions, std::vector<double> { 1.0 });

    // A new selection, then the same one (it loads the item again from its start): one load each.
    for (int i = 0; i < 2; ++i)
    {
        const auto [loads, trackChanges] = run();
        EXPECT_EQ (loads, 1u) << "selection " << i;
        EXPECT_EQ (trackChanges, 1u) << "selection " << i;
        ASSERT_TRUE (pumpMessagesUntil ([&] { return processor->transportManager->getDuration() == 3.0 && ! processor->loadInProgress.load(); }));
        EXPECT_EQ (processor->playlistManager->getCurrentIndex(), 1);
    }

    // Loop points: after a track change the same fraction is a new point of the new item.
    run();
    EXPECT_DOUBLE_EQ (processor->transportManager->getLoopStart(), 0.75);
    processor->transportManager->setLoopRange (0.0, 3.0);
    run();
    EXPECT_DOUBLE_EQ (processor->transportManager->getLoopStart(), 0.75);
    run();
    EXPECT_DOUBLE_EQ (processor->transportManager->getLoopEnd(), 2.25);
    processor->transportManager->setLoopRange (0.75, 3.0);
    run();
    EXPECT_DOUBLE_EQ (processor->transportManager->getLoopEnd(), 2.25);

    processor->transportManager->removeListener (&seeks);
}

// The page stays the plug-in's page: navigations it starts itself (a file, a web site, a new
// window) are refused; a document of another origin gets no bridge, and what it posts is dropped.
TEST_F (EditorPageProtocol, ThePageCannotBeReplacedAndOtherDocumentsGetNoBridge)
{
    loadTestPage (R"HTML(<!doctype html><html><body><script>
const backend = window.__JUCE__.backend;
let nextId = 1;
const report = (kind, data) => backend.emitEvent("__juce__invoke",
  { name: "open_url", params: ["https://report.invalid/" + kind + "?" + encodeURIComponent(JSON.stringify(data))], resultId: nextId++ });
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  report("start", {});
  location.href = "file:///etc/hostname";
  await wait(400);
  location.href = "https://example.invalid/";
  await wait(400);
  const opened = window.open("https://example.invalid/");
  await wait(400);
  report("stayed", { href: location.href, opened: opened !== null });
})();
</script></body></html>)HTML");
    const auto stayed = waitForReport ("stayed");
    EXPECT_EQ (stayed["href"].toString(), juce::WebBrowserComponent::getResourceProviderRoot() + "test.html");
    EXPECT_FALSE ((bool) stayed["opened"]);

    // A document of another origin, loaded as such: no bridge script, and its messages dropped.
    const juce::String foreign = "<script>const m = { eventId: '__juce__invoke', payload: { name: 'open_url', params: "
                                 "['https://report.invalid/foreign?' + (typeof window.__JUCE__)], resultId: 1 } };"
                                 "setInterval(() => window.webkit.messageHandlers.__juce__.postMessage(JSON.stringify(m)), 100);</script>";
    webViewOf (*editor)->goToURL ("data:text/html," + juce::URL::addEscapeChars (foreign, false));
    pumpMessagesFor (2000);
    EXPECT_TRUE (reports ("foreign").empty());
}

// Every relay both ways, as one table: what the native side sets reaches the page, and what the
// page sends back sets the parameter; with the initialisation data the page gets from the editor.
TEST_F (EditorPageProtocol, AllRelaysBothWaysAndTheInitialisationData)
{
    addFiles ({ makeWav ("a.wav", 2.0) });
    ASSERT_TRUE (pumpMessagesUntil ([&] { return processor->transportManager->getDuration() > 0.0 && ! processor->loadInProgress.load(); }));
    loadTestPage (R"HTML(<!doctype html><html><body><script>
const backend = window.__JUCE__.backend;
let nextId = 1;
const report = (kind, data) => backend.emitEvent("__juce__invoke",
  { name: "open_url", params: ["https://report.invalid/" + kind + "?" + encodeURIComponent(JSON.stringify(data))], resultId: nextId++ });
const init = window.__JUCE__.initialisationData;
const kinds = [["slider", init.__juce__sliders], ["toggle", init.__juce__toggles], ["comboBox", init.__juce__comboBoxes]];
const seen = new Map();
let sent = false;
for (const [kind, names] of kinds)
  for (const name of names)
    backend.addEventListener("__juce__" + kind + name, (e) => {
      if (e.eventType !== "valueChanged" || sent) return;
      seen.set(name, [kind, e.value]);
      if (seen.size < 14) return;
      // Every value arrived: each relay the page writes gets another value back, host sync first
      // (while it is on, a play or pause from the page is not the transport's to take).
      sent = true;
      const order = [...seen].sort(([a], [b]) => (b === "HOST_SYNC_ENABLED") - (a === "HOST_SYNC_ENABLED"));
      for (const [n, [k, v]] of order) {
        if (n === "HOST_SYNC_CAPABLE") continue;
        const back = k === "slider" ? (v > 0.5 ? 0.1 : 0.9) : k === "toggle" ? !v : (v > 0 ? 0 : 1);
        backend.emitEvent("__juce__" + k + n, { eventType: "valueChanged", value: back });
      }
      report("sent", Object.fromEntries(seen));
    });
report("init", { vendor: init.vendor, pluginName: init.pluginName, pluginVersion: init.pluginVersion,
                 relays: kinds.flatMap(([, names]) => names) });
</script></body></html>)HTML");
    const auto init = waitForReport ("init");
    ASSERT_TRUE (init.isObject());
    EXPECT_EQ (juce::JSON::toString (init["vendor"], true), "[\"Quillotron\"]");
    EXPECT_EQ (juce::JSON::toString (init["pluginName"], true), "[\"Quillotron\"]");
    EXPECT_EQ (juce::JSON::toString (init["pluginVersion"], true), "[\"3.0.0\"]");

    namespace id = ql3::id;
    const juce::ParameterID* relays[] { &id::HOST_GAIN, &id::PLAYLIST_GAIN, &id::LPF_FREQ, &id::LPF_ENABLED,
                                        &id::SOURCE_SELECT, &id::METERING_MODE, &id::TRANSPORT_PLAYING,
                                        &id::TRANSPORT_LOOP_ENABLED, &id::TRANSPORT_SEEK_NORM, &id::LOOP_START_NORM,
                                        &id::LOOP_END_NORM, &id::PLAYLIST_CURRENT_INDEX_NORM, &id::HOST_SYNC_ENABLED,
                                        &id::HOST_SYNC_CAPABLE };
    juce::StringArray listed;
    if (auto* a = init["relays"].getArray())
        for (const auto& v : *a)
            listed.add (v.toString());
    EXPECT_EQ (listed.size(), 14);

    // Native to page: every parameter set natively (to the far end of its range from where it is).
    std::map<juce::String, float> before;
    for (const auto* r : relays)
    {
        EXPECT_TRUE (listed.contains (r->getParamID())) << r->getParamID();
        auto* p = processor->parameters.getParameter (r->getParamID());
        p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.0f : 1.0f);
    }
    for (const auto* r : relays) // as the reactions left them (host sync refuses the loop)
        before[r->getParamID()] = processor->parameters.getParameter (r->getParamID())->getValue();
    const auto sentReport = waitForReport ("sent");
    ASSERT_TRUE (sentReport.isObject()) << "not every relay reached the page";

    // Page to native: each relay the page moved set its parameter.
    for (const auto* r : relays)
    {
        if (r == &id::HOST_SYNC_CAPABLE) // the program's only: the page reads it
            continue;
        auto* p = processor->parameters.getParameter (r->getParamID());
        EXPECT_TRUE (pumpMessagesUntil ([&] { return p->getValue() != before[r->getParamID()]; }, 5000)) << r->getParamID() << " before " << before[r->getParamID()] << " now " << p->getValue() << " page saw " << juce::JSON::toString (sentReport[r->getParamID().toRawUTF8()], true);
    }
}
