/*
 * Reads the desktop's scale and window state over a private X connection and filters the X errors
 * that arise from it and from child windows. The connection opens when first needed and closes
 * when the last ErrorHandlerScope ends, so a scope should be alive around the window helpers. The
 * error handler, the connection and the scope count are process-wide state; the mutex covers the
 * list of child windows alone. Scale lookups go from the environment to XSETTINGS and then to the
 * root window's resources.
 */
#include "X11Support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillotron::webview::x11
{
namespace
{
std::mutex& lock()
{
    static std::mutex m;
    return m;
}

std::vector<unsigned long>& childWindows()
{
    static std::vector<unsigned long> windows;
    return windows;
}

Display* ownDisplay = nullptr;
int scopes = 0;
bool installed = false;
XErrorHandler previousHandler = nullptr;

// Xlib calls this for every connection in the process, so it sorts errors by connection first and
// by window second. The inner block releases the mutex before the previous handler runs, which may
// therefore call back into the window list without deadlocking.
int handleError (Display* display, XErrorEvent* event)
{
    if (display == ownDisplay)
        return 0;

    {
        const std::lock_guard<std::mutex> l (lock());
        const auto& w = childWindows();
        if (std::find (w.begin(), w.end(), event->resourceid) != w.end())
            return 0;
    }

    return previousHandler != nullptr ? previousHandler (display, event) : 0;
}

Display* display()
{
    // A failed open leaves the pointer null, so the next call tries again.
    if (ownDisplay == nullptr)
        ownDisplay = XOpenDisplay (nullptr);
    return ownDisplay;
}

// A property of a window as bytes (8-bit format); empty when it is not there.
std::string readProperty (Display* d, Window window, Atom property, Atom type)
{
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long items = 0, bytesLeft = 0;
    unsigned char* data = nullptr;
    std::string result;
    // The length is counted in 32-bit units, so at most 4 MiB are read.
    if (XGetWindowProperty (d, window, property, 0, 1 << 20, False, type, &actualType, &actualFormat, &items, &bytesLeft, &data) == Success
        && data != nullptr)
    {
        // On a type mismatch the result stays empty, but a returned buffer still has to be freed.
        if (actualType == type && actualFormat == 8)
            result.assign (reinterpret_cast<const char*> (data), items);
        XFree (data);
    }
    return result;
}

// The integer settings of the XSETTINGS manager (freedesktop.org's XSETTINGS specification).
struct XSettingsIntegers
{
    std::optional<int> windowScalingFactor, xftDpi;
};

XSettingsIntegers readXSettings (Display* d)
{
    XSettingsIntegers result;
    const auto selection = XInternAtom (d, ("_XSETTINGS_S" + std::to_string (DefaultScreen (d))).c_str(), False);
    const auto owner = XGetSelectionOwner (d, selection);
    if (owner == 0)
        return result;
    const auto settingsAtom = XInternAtom (d, "_XSETTINGS_SETTINGS", False);
    const auto bytes = readProperty (d, owner, settingsAtom, settingsAtom);
    if (bytes.size() < 12)
        return result;

    const bool bigEndian = bytes[0] != 0;
    const auto card16 = [&] (size_t i)
    {
        const auto a = (std::uint8_t) bytes[i], b = (std::uint8_t) bytes[i + 1];
        return (std::uint32_t) (bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    // Builds the value from its most significant byte down: little-endian 02 00 00 00 takes byte 3
    // first and byte 0 last, giving 2.
    const auto card32 = [&] (size_t i)
    {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            v |= (std::uint32_t) (std::uint8_t) bytes[i + (size_t) (bigEndian ? k : 3 - k)] << (8 * (3 - k));
        return v;
    };
    // Names and strings are padded to four bytes: 7 becomes 8, and 8 stays 8.
    const auto padded = [] (size_t n) { return (n + 3) & ~(size_t) 3; };

    const auto count = card32 (8);
    size_t at = 12; // after the byte order, the serial and the count
    for (std::uint32_t n = 0; n < count; ++n)
    {
        if (at + 4 > bytes.size())
            break;
        const auto type = (std::uint8_t) bytes[at];
        const auto nameLength = card16 (at + 2);
        // Checked before the name is viewed, and covers the serial too. "Xft/DPI" has 7 bytes, so
        // its entry moves the position by 4 + 8 + 4 = 16 to reach the value.
        if (at + 4 + padded (nameLength) + 4 > bytes.size())
            break;
        const std::string_view name (bytes.data() + at + 4, nameLength);
        at += 4 + padded (nameLength) + 4; // the name, then the serial of its last change
        if (type == 0) // integer
        {
            if (at + 4 > bytes.size())
                break;
            const auto value = (std::int32_t) card32 (at);
            if (name == "Gdk/WindowScalingFactor")
                result.windowScalingFactor = value;
            else if (name == "Xft/DPI")
                result.xftDpi = value;
            at += 4;
        }
        else if (type == 1) // string
        {
            if (at + 4 > bytes.size())
                break;
            // A length running past the end is caught by the bounds check of the next round.
            at += 4 + padded (card32 (at));
        }
        else if (type == 2) // colour
            at += 8;
        else
            break;
    }
    return result;
}

// Xft.dpi in the root window's resources (what xrdb sets), read afresh: Xlib's copy is the one
// its connection started with.
std::optional<double> resourceDpi (Display* d)
{
    const auto resources = readProperty (d, DefaultRootWindow (d), XA_RESOURCE_MANAGER, XA_STRING);
    for (size_t start = 0; start < resources.size();)
    {
        auto end = resources.find ('\n', start);
        if (end == std::string::npos)
            end = resources.size();
        std::string_view line (resources.data() + start, end - start);
        // After a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
        for (auto prefix : { "Xft.dpi:", "Xft*dpi:" })
            if (line.substr (0, std::strlen (prefix)) == prefix)
            {
                const std::string value (line.substr (std::strlen (prefix)));
                char* parsedEnd = nullptr;
                const auto dpi = std::strtod (value.c_str(), &parsedEnd);
                // A line without a positive number is passed over, and a later one may still
                // match.
                if (parsedEnd != value.c_str() && dpi > 0.0)
                    return dpi;
            }
    }
    return std::nullopt;
}

// Works without a display too, from GDK_SCALE alone. For example, a window scale of 1 with an
// Xft/DPI of 147456 gives 144 dpi, so 1.5.
double desktopScaleOn (Display* d)
{
    double windowScale = 1.0;
    if (const auto* env = std::getenv ("GDK_SCALE"); env != nullptr && std::atoi (env) >= 1)
        windowScale = std::atoi (env);

    double dpi = 96.0;
    if (d != nullptr)
    {
        const auto settings = readXSettings (d);
        // A GDK_SCALE of 2 or more takes precedence; 1 leaves the choice to the setting.
        if (windowScale == 1.0 && settings.windowScalingFactor.value_or (0) >= 1)
            windowScale = *settings.windowScalingFactor;
        // XSETTINGS gives the DPI in 1024ths; the X resources give it plainly.
        if (settings.xftDpi.value_or (0) > 0)
            dpi = *settings.xftDpi / 1024.0;
        else if (const auto fromResources = resourceDpi (d))
            dpi = *fromResources;
    }
    return std::clamp (std::max (windowScale, dpi / 96.0), 1.0, 4.0);
}
} // namespace

// Without a scope nothing would close the shared connection, so a temporary one is opened and
// closed here.
double desktopScale()
{
    if (scopes > 0)
        return desktopScaleOn (display());
    // No web view lives: a connection for this question only.
    auto* d = XOpenDisplay (nullptr);
    const auto scale = desktopScaleOn (d);
    if (d != nullptr)
        XCloseDisplay (d);
    return scale;
}

bool isWindowViewable (unsigned long window)
{
    auto* d = display();
    if (d == nullptr || window == 0)
        return false;

    // The window may already be gone. The call then returns 0 and its error reaches handleError,
    // which drops it; with Xlib's default handler the process would exit.
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (d, (Window) window, &attributes) == 0)
        return false;
    return attributes.map_state == IsViewable;
}

void fillWindowBackground (unsigned long window, unsigned int rgb)
{
    auto* d = display();
    if (d == nullptr || window == 0)
        return;
    // The top byte is set because a 32-bit visual may use it as alpha: 0x202020 becomes
    // 0xff202020.
    XSetWindowBackground (d, (Window) window, 0xff000000u | (rgb & 0xffffffu));
    XClearWindow (d, (Window) window);
    // No event loop runs on this connection, so the requests could otherwise wait in Xlib's
    // buffer.
    XFlush (d);
}

void rememberChildWindow (unsigned long window)
{
    const std::lock_guard<std::mutex> l (lock());
    childWindows().push_back (window);
}

// Removes one entry, so a window remembered twice must be forgotten twice; an unknown window is
// ignored.
void forgetChildWindow (unsigned long window)
{
    const std::lock_guard<std::mutex> l (lock());
    auto& w = childWindows();
    if (auto it = std::find (w.begin(), w.end(), window); it != w.end())
        w.erase (it);
}

ErrorHandlerScope::ErrorHandlerScope()
{
    // The handler can still be installed from an earlier scope, beneath a later one. Installing it
    // again would make that later handler our previous one, and the two could call each other
    // endlessly.
    if (scopes++ == 0 && ! installed)
    {
        previousHandler = XSetErrorHandler (handleError);
        installed = true;
    }
}

ErrorHandlerScope::~ErrorHandlerScope()
{
    if (--scopes > 0)
        return;

    if (ownDisplay != nullptr)
    {
        // Brings in outstanding errors while ownDisplay still identifies this connection and our
        // handler is in place.
        XSync (ownDisplay, False);
        XCloseDisplay (ownDisplay);
        ownDisplay = nullptr;
    }

    // Ours goes only while it is still the one installed; a handler installed after ours may
    // call ours, which then stays and keeps passing errors on.
    const auto current = XSetErrorHandler (previousHandler);
    if (current == handleError)
    {
        installed = false;
        previousHandler = nullptr;
    }
    else
    {
        // Puts the later handler back; installed and previousHandler keep their values because
        // ours may still be called through it.
        XSetErrorHandler (current);
    }
}
} // namespace Quillotron::webview::x11
