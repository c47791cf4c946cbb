// The child's socket protocol and the bridge between the page and the native side.
#include "WebBrowserComponentImpl.h"

#include <cerrno>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace Quillotron::webview
{
using namespace juce;

// JSON text of a value, valid for any string in it: JUCE 7's writer gives "\a" for U+0007, which
// is no JSON escape (every backslash it writes starts a two-character escape).
String toJson (const var& value)
{
    const auto text = JSON::toString (value, true);
    if (! text.contains ("\\a"))
        return text;

    String result;
    result.preallocateBytes (text.getNumBytesAsUTF8() + 8);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c != '\\' || p.isEmpty())
        {
            result += String::charToString (c);
            continue;
        }
        const auto escaped = p.getAndAdvance();
        result += escaped == 'a' ? String ("\\u0007") : "\\" + String::charToString (escaped);
    }
    return result;
}

// The result carries its own double quotes, so callers put none around it in a script.
String quoteForScript (const String& text)
{
    return toJson (var (text));
}

// The script that runs at document start, before any script of the page.
String makeBootstrapScript (const String& initialisationDataJson)
{
    // The JSON is pasted in as a JavaScript expression; text that is not valid would keep the
    // whole script from parsing and leave the page without a bridge. Listeners.call walks a copy
    // of its list, so a listener may remove itself during an event. emitEvent turns undefined into
    // null because JSON.stringify would drop the payload key.
    return R"JS((function () {
  "use strict";
  if (window.__JUCE__ !== undefined && window.__JUCE__.backend !== undefined)
    return;
  class Listeners {
    constructor() { this.map = new Map(); this.next = 0; }
    add(fn) { const id = this.next++; this.map.set(id, fn); return id; }
    remove(id) { this.map.delete(id); }
    call(payload) { for (const fn of Array.from(this.map.values())) fn(payload); }
  }
  class Backend {
    constructor() { this.events = new Map(); }
    addEventListener(eventId, fn) {
      if (!this.events.has(eventId)) this.events.set(eventId, new Listeners());
      return [eventId, this.events.get(eventId).add(fn)];
    }
    removeEventListener(token) {
      const [eventId, id] = token;
      if (this.events.has(eventId)) this.events.get(eventId).remove(id);
    }
    emitEvent(eventId, object) {
      window.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object === undefined ? null : object }));
    }
    emitByBackend(eventId, jsonText) {
      if (this.events.has(eventId)) this.events.get(eventId).call(JSON.parse(jsonText));
    }
  }
  const handler = window.webkit.messageHandlers.__juce__;
  window.__JUCE__ = {
    postMessage: function (message) { handler.postMessage(String(message)); },
    initialisationData: )JS"
           + initialisationDataJson + R"JS(,
    backend: new Backend()
  };
})();
)JS";
}
} // namespace Quillotron::webview

namespace juce
{
// Empties the socket, answers the resource requests found in it with 404 and discards the other
// frames unhandled, so none of the component's callbacks run from here.
void WebBrowserComponent::Impl::drainIncomingAsNotFound()
{
    char buffer[65536];
    for (;;)
    {
        const auto n = ::read (socketFd, buffer, sizeof (buffer));
        if (n <= 0)
            break;
        incoming.append (buffer, (size_t) n);
    }

    proto::Type type;
    std::string body;
    while (incoming.next (type, body))
    {
        if (type == proto::Type::resourceRequest)
        {
            proto::Reader r (body.data(), body.size());
            uint32 id = 0;
            if (r.u32 (id))
                send (proto::Writer (proto::Type::resourceResponse).u32 (id).u32 (404).str ("").str ("").take());
        }
    }
}

// Frames join one queue even when the socket could take them at once: one written past a half-sent
// frame would land in the middle of it. With no socket the frame is dropped and the caller is not
// told.
void WebBrowserComponent::Impl::send (std::string frame)
{
    if (socketFd < 0)
        return;
    outgoing.append (frame);
    flushOutgoing();
}

void WebBrowserComponent::Impl::flushOutgoing()
{
    while (socketFd >= 0 && ! outgoing.empty())
    {
        // The socket may take a part: of 100000 bytes perhaps 60000, and the other 40000 move to
        // the front for the next round. MSG_NOSIGNAL makes a write to a closed socket return an
        // error instead of raising SIGPIPE, which by default ends the whole process.
        const auto n = ::send (socketFd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
        if (n > 0)
        {
            outgoing.erase (0, (size_t) n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The rest goes from the timer; it runs while the component is showing, and
            // a short one covers the time it is not.
            if (! isTimerRunning())
                startTimer (5);
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The queue is of no use after any other error. The child's end is left to readSocket, so
        // childDied does not run underneath a caller of send.
        outgoing.clear();
        return;
    }
}

void WebBrowserComponent::Impl::readSocket()
{
    const auto token = alive;
    char buffer[65536];

    for (;;)
    {
        const auto n = ::read (socketFd, buffer, sizeof (buffer));
        if (n > 0)
        {
            incoming.append (buffer, (size_t) n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;

        // End of the stream: the child is gone.
        dispatchFrames();
        if (! *token)
            return;
        // Frames that came before the end of the stream have been handled by now, so a last fatal
        // or notice is not lost.
        childDied();
        return;
    }

    dispatchFrames();
}

// Handlers can run the component's own code, which may stop the child or delete this object. The
// socket is therefore checked again before each frame, and afterwards the local copy of alive,
// which outlives the object, tells whether members may still be touched.
void WebBrowserComponent::Impl::dispatchFrames()
{
    const auto token = alive;
    proto::Type type;
    std::string body;

    while (socketFd >= 0 && incoming.next (type, body))
    {
        handleFrame (type, body);
        if (! *token)
            return;
    }

    if (incoming.broken)
        fail ("The web view sent a malformed message.");
}

// Apart from fatal, a frame whose fields cannot be read is ignored. A case that calls into the
// component returns straight after it or asks its copy of alive first, as the view may be gone.
void WebBrowserComponent::Impl::handleFrame (proto::Type type, const std::string& body)
{
    proto::Reader r (body.data(), body.size());

    switch (type)
    {
        case proto::Type::plugReady:
        {
            uint32 window = 0;
            if (! r.u32 (window) || window == 0)
                return;
            const auto token = alive;
            embedPlug (window);
            if (*token && socketFd >= 0)
                showPageOrBlank();
            return;
        }

        case proto::Type::postMessage:
        {
            std::string text;
            if (r.str (text))
                handlePageMessage (String::fromUTF8 (text.data(), (int) text.size()));
            return;
        }

        case proto::Type::resourceRequest:
        {
            uint32 id = 0;
            std::string path;
            if (! r.u32 (id) || ! r.str (path))
                return;
            answerResource (id, String::fromUTF8 (path.data(), (int) path.size()));
            return;
        }

        case proto::Type::loadFinished:
        {
            std::string url;
            if (r.str (url))
            {
                const auto u = String::fromUTF8 (url.data(), (int) url.size());
                // Set before the component is told, as its callback may delete the view. A
                // finished blank page is recorded too, but not reported.
                loadedUrl = u;
                if (u != blankUrl)
                    owner.pageFinishedLoading (u);
            }
            return;
        }

        case proto::Type::notice:
        {
            std::string text;
            if (r.str (text))
                notice = String::fromUTF8 (text.data(), (int) text.size());
            return;
        }

        case proto::Type::navigationRequest:
        {
            // The component may refuse (JUCE's pageAboutToLoad); it may also delete the view.
            uint32 id = 0;
            std::string url;
            if (! r.u32 (id) || ! r.str (url))
                return;
            const auto token = alive;
            const bool allowed = owner.pageAboutToLoad (String::fromUTF8 (url.data(), (int) url.size()));
            if (*token)
                send (proto::Writer (proto::Type::navigationDecision).u32 (id).u32 (allowed ? 1 : 0).take());
            return;
        }

        case proto::Type::newWindowRequest:
        {
            std::string url;
            if (r.str (url))
                owner.newWindowAttemptingToLoad (String::fromUTF8 (url.data(), (int) url.size()));
            return;
        }

        case proto::Type::fatal:
        {
            std::string text;
            // The result is not checked: the view has to fail even if the reason cannot be read.
            r.str (text);
            fail (String::fromUTF8 (text.data(), (int) text.size()));
            return;
        }

        case proto::Type::configure:
        case proto::Type::loadUrl:
        case proto::Type::stop:
        case proto::Type::evaluate:
        case proto::Type::emitEvent:
        case proto::Type::resourceResponse:
        case proto::Type::setZoom:
        case proto::Type::quit:
        case proto::Type::focus:
        case proto::Type::navigationDecision:
        default:
            return;
    }
}

void WebBrowserComponent::Impl::answerResource (uint32 id, const String& path)
{
    // The provider may delete this view (its editor closing): a copy of it runs, and once the
    // view is gone the child fails the request as it quits.
    const auto token = alive;
    std::optional<Resource> resource;
    if (const auto provider = options.getResourceProvider())
        resource = provider (path);

    if (! *token || socketFd < 0)
        return;

    // No provider and a provider without an answer end the same way, so the child still gets a
    // reply to its request.
    if (! resource.has_value())
    {
        send (proto::Writer (proto::Type::resourceResponse).u32 (id).u32 (404).str ("").str ("").take());
        return;
    }

    // The length goes with the pointer, so data with zero bytes in it arrives whole. An empty
    // resource is a 200 with an empty body, not a 404.
    const auto* bytes = reinterpret_cast<const char*> (resource->data.data());
    send (proto::Writer (proto::Type::resourceResponse)
              .u32 (id)
              .u32 (200)
              .str (resource->mimeType.toStdString())
              .str (std::string_view (bytes, resource->data.size()))
              .take());
}

// Takes the JSON that emitEvent in the bootstrap script makes. The id __juce__invoke calls a
// native function and sends its result back; other ids go to the registered listeners. Text that
// is no JSON object is dropped.
void WebBrowserComponent::Impl::handlePageMessage (const String& text)
{
    const auto message = JSON::parse (text);
    if (! message.isObject())
        return;

    const auto eventId = message["eventId"].toString();
    const auto payload = message["payload"];

    if (eventId == "__juce__invoke")
    {
        // JUCE does not allow an empty Identifier, hence the dash for a call without a name.
        const auto name = Identifier (payload["name"].toString().isEmpty() ? "-" : payload["name"].toString());
        const auto resultId = payload["resultId"];
        Array<var> params;
        if (auto* a = payload["params"].getArray())
            params = *a;

        for (const auto& [fnName, fn] : options.getNativeFunctions())
        {
            if (fnName != name || fn == nullptr)
                continue;

            auto token = alive;
            // Shared by the copies of the completion, so a function that answers twice completes
            // its promise once: the first exchange returns false and delivers, later ones return
            // true and stop. Atomic, as the answer may come from another thread.
            auto answered = std::make_shared<std::atomic<bool>> (false);
            fn (params, [this, token, resultId, answered] (var result)
            {
                if (answered->exchange (true))
                    return;
                // Captured by value, as the answer may come long after this method has returned.
                // The token is tested when the lambda runs, not when it is queued, because the
                // view can go in between.
                auto deliver = [this, token, resultId, result]
                {
                    if (! *token)
                        return;
                    auto object = std::make_unique<DynamicObject>();
                    object->setProperty ("promiseId", resultId);
                    // JUCE writes an undefined var as the word undefined, which JSON.parse in the
                    // page rejects; a void one is written as null.
                    object->setProperty ("result", result.isUndefined() ? var() : result);
                    sendCompletion (var (object.release()));
                };
                if (MessageManager::getInstance()->isThisTheMessageThread())
                    deliver();
                else
                    MessageManager::callAsync (deliver);
            });
            return;
        }
        return;
    }

    // A listener may delete this view: each runs as a copy, and nothing of the view is
    // touched after one that deleted it.
    const auto token = alive;
    for (const auto& [id, listener] : options.getEventListeners())
    {
        if (id.toString() != eventId || listener == nullptr)
            continue;
        // The copy keeps the function and its captures in place while it runs, even if it deletes
        // the view and the options holding the original. The loop's iterator points into those
        // options, so it must not advance after that either.
        const auto call = listener;
        call (payload);
        if (! *token)
            return;
    }
}

// Once the page is blanked or the child has stopped, the script that waited for the result is
// gone. A parked page still gets its results: pageParked is not tested, as its promises live on.
void WebBrowserComponent::Impl::sendCompletion (const var& object)
{
    if (! running || blankShown)
        return;
    sendEvent ("__juce__complete", object);
}
} // namespace juce
