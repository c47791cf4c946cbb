// Outside data dropped on the page in the real plug-in window (the XDND protocol, as a file
// manager or a browser speaks it, delivered to the web view's own window): the page stays as it
// was and nothing joins the playlist.
#include "HostOnXServer.h"

#include "MessagePump.h"
#include "TestAudioFiles.h"
#include "XScreenshot.h"

#include <array>
#include <map>
#include <optional>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#undef None
#undef Status

namespace ql3::test
{
namespace
{
// Drives a drag and drop onto the editor from a second X connection and checks that nothing
// changes. A recursive search finds the window that advertises XDND support, and the drag source
// then sends it the enter, position and drop or leave messages, serving the offered data whenever
// it waits. Protocol replies arrive on the drag source's own connection, while the editor lives on
// the message loop, so every wait has to turn both. The test compares a settled screenshot and the
// plug-in's state from before the drags with those after each one.
bool takesDrops (::Display* display, unsigned long window)
{
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // A window without the property still gives a successful call, so the item count and the
    // pointer decide, not the return value alone.
    const bool aware = XGetWindowProperty (display, window, XInternAtom (display, "XdndAware", 0), 0, 1, 0, AnyPropertyType,
                                           &type, &format, &items, &left, &data) == 0
                       && data != nullptr && items > 0;
    if (data != nullptr)
        XFree (data);
    return aware;
}

// The deepest window below `window` that takes XDND drops (the web view's, inside the editor's).
unsigned long findDropTarget (::Display* display, unsigned long window)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            // Descendants are asked before the child itself, so the innermost window on a branch
            // wins. The first hit ends the loop, and the window passed in at the top is never
            // tested.
            found = findDropTarget (display, children[i]);
            if (found == 0 && takesDrops (display, children[i]))
                found = children[i];
        }
        if (children != nullptr)
            XFree (children);
    }
    return found;
}

// One drag and drop from a source window of our own, as a drag source speaks XDND version 5.
class DragSource
{
public:
    explicit DragSource (::Display* d) : display (d)
    {
        // Never mapped: it only gives the drag an identity, owns the selection and receives the
        // target's replies.
        source = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
        for (auto* name : { "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop", "XdndFinished", "XdndLeave",
                            "XdndSelection", "XdndActionCopy", "text/uri-list", "text/plain;charset=utf-8", "UTF8_STRING" })
            atoms[name] = XInternAtom (display, name, 0);
    }
    // Needs the connection still open, so the object must go before XCloseDisplay.
    ~DragSource() { XDestroyWindow (display, source); }

    // The flags start false and a timeout leaves them so; `answered` tells a refusal from silence.
    struct Outcome
    {
        bool answered = false, accepted = false, dropped = false;
    };

    // Drags `uris` (text/uri-list) over screen point `at` of `target` and drops it when accepted.
    Outcome dragAndDrop (unsigned long target, const std::string& uris, juce::Point<int> at)
    {
        data = uris;
        // Ownership comes before the first message, because the target may ask for the data as
        // soon as it hears of the drag.
        XSetSelectionOwner (display, atoms["XdndSelection"], source, CurrentTime);
        // The top byte of the second value is the protocol version. Its lowest bit stays clear,
        // which says that the types are all in the three slots that follow.
        send (target, "XdndEnter", { (long) source, 5L << 24, (long) atoms["text/uri-list"], (long) atoms["text/plain;charset=utf-8"], 0 });
        Outcome outcome;
        for (int i = 0; i < 6; ++i)
        {
            // Root coordinates share one value, x in the high 16 bits and y in the low: for x 200,
            // y 300 and i = 2 it is (202 << 16) | 302. Each step moves one pixel diagonally.
            send (target, "XdndPosition", { (long) source, 0, ((long) (at.x + i) << 16) | (at.y + i), CurrentTime, (long) atoms["XdndActionCopy"] });
            if (auto status = waitFor ("XdndStatus", 2000))
            {
                outcome.answered = true;
                // Bit 0 is the target's consent. Each answer overwrites the one before, so the
                // last one received decides between drop and leave.
                outcome.accepted = (status->data.l[1] & 1) != 0;
            }
        }
        if (! outcome.accepted)
        {
            send (target, "XdndLeave", { (long) source, 0, 0, 0, 0 });
            // Requests for the data may still be on their way after the refusal; they are answered
            // for another half second.
            serveFor (500);
            return outcome;
        }
        send (target, "XdndDrop", { (long) source, 0, CurrentTime, 0, 0 });
        outcome.dropped = waitFor ("XdndFinished", 5000).has_value();
        return outcome;
    }

private:
    void send (unsigned long target, const char* message, std::array<long, 5> values)
    {
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = atoms[message];
        e.xclient.format = 32;
        for (int i = 0; i < 5; ++i)
            e.xclient.data.l[i] = values[(size_t) i];
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent (display, target, 0, NoEventMask, &e);
        XFlush (display);
    }

    // Answers the target's requests for the data meanwhile; the first message of that type.
    std::optional<XClientMessageEvent> waitFor (const char* message, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            // XNextEvent blocks on an empty queue, hence the check. Client messages of other types
            // are discarded here, and events behind the matching one stay queued for the next
            // call.
            while (XPending (display) > 0)
            {
                XEvent e;
                XNextEvent (display, &e);
                if (e.type == ClientMessage && e.xclient.message_type == atoms[message])
                    return e.xclient;
                if (e.type == SelectionRequest)
                    answer (e.xselectionrequest);
            }
            // Keeps the editor's side running; without it the host window would stand still during
            // the wait.
            pumpMessagesFor (5);
        }
        return std::nullopt;
    }

    // "none" was never interned, so the map yields atom 0, which no real message carries: the wait
    // always runs its full time.
    void serveFor (int ms) { waitFor ("none", ms); }

    void answer (const XSelectionRequestEvent& request)
    {
        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // Old-style requestors may leave the property empty; the convention is then to use the
        // target atom as its name.
        reply.xselection.property = request.property != 0 ? request.property : request.target;
        // The data must be in place before the notification, since the requestor reads it on
        // receiving that.
        XChangeProperty (display, request.requestor, reply.xselection.property, request.target, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (data.data()), (int) data.size());
        XSendEvent (display, request.requestor, 0, NoEventMask, &reply);
        XFlush (display);
    }

    ::Display* display;
    Window source = 0;
    std::map<std::string, Atom> atoms;
    std::string data;
};

class DropOnPage : public HostOnXServer
{
};
} // namespace

TEST_F (DropOnPage, AFileOrALinkDroppedOnThePageChangesNothing)
{
    TempFolder files;
    const auto dropped = files.file ("dropped.wav");
    ASSERT_TRUE (writeAudioFile (dropped, sine (441.0, 44100.0, 44100), 44100.0));

    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    EditorWindow window (*instance);
    const auto isText = [] (juce::Colour c) { return c.getBlue() - c.getRed() > 100 && c.getGreen() > 150; };
    ASSERT_TRUE (pumpMessagesUntil ([&] { const auto s = window.capture(); return s.isValid() && countPixels (s, isText) >= 10; }, 30000));
    // The page's final look: two settled captures a second apart that agree (a loaded machine
    // may still be bringing in fonts and images at the first).
    const auto settle = [&] { return captureWhenSettled ([&] { return window.capture(); }, [] (int ms) { pumpMessagesFor (ms); }); };
    auto settled = settle();
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        pumpMessagesFor (1000);
        auto again = settle();
        // The bounds are compared first, so the pixel loops only run on captures of equal size.
        const bool same = again.getBounds() == settled.getBounds() && [&] {
            for (int y = 0; y < settled.getHeight(); ++y)
                for (int x = 0; x < settled.getWidth(); ++x)
                    if (settled.getPixelAt (x, y) != again.getPixelAt (x, y))
                        return false;
            return true;
        }();
        // The newest capture becomes the baseline, even when all eight attempts differ.
        settled = again;
        if (same)
            break;
    }
    const auto playlistBefore = componentState (*instance);

    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto editorWindow = (unsigned long) window.getWindow().getPeer()->getNativeHandle();
    const auto target = findDropTarget (display, editorWindow);
    ASSERT_NE (target, 0u) << "no window in the editor takes drops";

    const auto centre = window.getWindow().getScreenBounds().getCentre();
    for (const auto& [what, uris] : { std::pair<const char*, std::string> { "file", dropped.getFullPathName().startsWith ("/")
                                                                                       ? "file://" + dropped.getFullPathName().toStdString() + "\r\n" : "" },
                                      std::pair<const char*, std::string> { "link", "https://example.invalid/\r\n" } })
    {
        DragSource source (display);
        const auto outcome = source.dragAndDrop (target, uris, centre);
        // Without this check a target that never replied would pass the next one, as `accepted`
        // starts false.
        EXPECT_TRUE (outcome.answered) << what << ": the web view did not take part in the drag";
        EXPECT_FALSE (outcome.accepted) << what << ": the page shows outside data as accepted";
        pumpMessagesFor (1500);
        const auto after = captureWhenSettled ([&] { return window.capture(); }, [] (int ms) { pumpMessagesFor (ms); });
        int changed = 0;
        for (int y = 0; y < settled.getHeight(); ++y)
            for (int x = 0; x < settled.getWidth(); ++x)
                changed += settled.getPixelAt (x, y) != after.getPixelAt (x, y) ? 1 : 0;
        const auto file = savePng (after, testArtefactDirectory(), juce::String ("page-after-dropped-") + what + ".png");
        // Under one percent may differ: 2400 pixels for a 400 by 600 capture.
        EXPECT_LT (changed, settled.getWidth() * settled.getHeight() / 100) << what << " replaced the page; see " << file.getFullPathName();
        // Both rounds compare with the state taken before the first drag.
        EXPECT_EQ (componentState (*instance), playlistBefore) << what << " changed the playlist";
    }
    XCloseDisplay (display);
}
} // namespace ql3::test
