#include "X11Support.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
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
    if (ownDisplay == nullptr)
        ownDisplay = XOpenDisplay (nullptr);
    return ownDisplay;
}
} // namespace

bool isWindowViewable (unsigned long window)
{
    auto* d = display();
    if (d == nullptr || window == 0)
        return false;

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
    XSetWindowBackground (d, (Window) window, 0xff000000u | (rgb & 0xffffffu));
    XClearWindow (d, (Window) window);
    XFlush (d);
}

void rememberChildWindow (unsigned long window)
{
    const std::lock_guard<std::mutex> l (lock());
    childWindows().push_back (window);
}

void forgetChildWindow (unsigned long window)
{
    const std::lock_guard<std::mutex> l (lock());
    auto& w = childWindows();
    if (auto it = std::find (w.begin(), w.end(), window); it != w.end())
        w.erase (it);
}

ErrorHandlerScope::ErrorHandlerScope()
{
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
        XSetErrorHandler (current);
    }
}
} // namespace Quillotron::webview::x11
