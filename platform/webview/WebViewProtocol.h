#pragma once

// Messages between the plug-in side of the web view and its child process. Shared by both
// sides; depends on the standard library only (the child links no JUCE).
//
// Frame: u32 length of what follows (little endian), u32 type, then the fields of the type:
// u32 numbers and byte strings (u32 length, then the bytes).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillotron::webview::protocol
{
enum class Type : std::uint32_t
{
    // plug-in -> child
    configure = 1,     // str userScript, str backgroundRgb ("#rrggbb")
    loadUrl,           // str url
    stop,              //
    evaluate,          // str script
    resourceResponse,  // u32 requestId, u32 status, str mimeType, str data
    setZoom,           // str zoom factor as text, u32 GTK window scale (device pixels per GTK pixel)
    quit,              //
    focus,             //
    navigationDecision, // u32 requestId, u32 allowed (0 or 1)
    emitEvent,         // str eventId, str payload as JSON: window.__JUCE__.backend.emitByBackend(eventId, payload)

    // child -> plug-in
    plugReady = 100,   // u32 plug window id
    postMessage,       // str message text
    resourceRequest,   // u32 requestId, str path
    loadFinished,      // str url
    notice,            // str text: something the user or a developer should know
    fatal,             // str text: the child cannot go on
    navigationRequest, // u32 requestId, str url: a navigation the page (not the plug-in) started
    newWindowRequest   // str url: the page tried to open a window (never opened)
};

// The origin of the plug-in's own page, served by the resource provider: the only documents
// that get the bridge.
constexpr const char* pageOrigin = "juce://juce.backend";

constexpr std::uint32_t maxFrameSize = 256u * 1024u * 1024u;

class Writer
{
public:
    explicit Writer (Type t) { bytes.resize (4); u32 (static_cast<std::uint32_t> (t)); }

    Writer& u32 (std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<char> ((v >> (8 * i)) & 0xff));
        return *this;
    }

    Writer& str (std::string_view s)
    {
        u32 (static_cast<std::uint32_t> (s.size()));
        bytes.append (s.data(), s.size());
        return *this;
    }

    // The finished frame.
    std::string take()
    {
        const auto len = static_cast<std::uint32_t> (bytes.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes[(size_t) i] = static_cast<char> ((len >> (8 * i)) & 0xff);
        return std::move (bytes);
    }

private:
    std::string bytes;
};

class Reader
{
public:
    Reader (const char* d, size_t n) : data (d), size (n) {}

    bool u32 (std::uint32_t& v)
    {
        if (size - pos < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t> (static_cast<unsigned char> (data[pos + (size_t) i])) << (8 * i);
        pos += 4;
        return true;
    }

    bool str (std::string& s)
    {
        std::uint32_t n = 0;
        if (! u32 (n) || size - pos < n)
            return false;
        s.assign (data + pos, n);
        pos += n;
        return true;
    }

private:
    const char* data;
    size_t size, pos = 0;
};

// Collects bytes from the socket and hands out whole frames (type + body).
class FrameBuffer
{
public:
    void append (const char* d, size_t n) { buffer.append (d, n); }

    // False when no whole frame is buffered; sets broken on a malformed frame.
    bool next (Type& type, std::string& body)
    {
        if (buffer.size() - start < 8)
            return compact();

        std::uint32_t len = 0, t = 0;
        Reader r (buffer.data() + start, 8);
        r.u32 (len);
        r.u32 (t);
        if (len < 4 || len > maxFrameSize)
        {
            broken = true;
            return false;
        }
        if (buffer.size() - start < 4 + (size_t) len)
            return compact();

        type = static_cast<Type> (t);
        body.assign (buffer.data() + start + 8, len - 4);
        start += 4 + (size_t) len;
        return true;
    }

    bool broken = false;

private:
    bool compact()
    {
        if (start > 0)
        {
            buffer.erase (0, start);
            start = 0;
        }
        return false;
    }

    std::string buffer;
    size_t start = 0;
};
} // namespace Quillotron::webview::protocol
