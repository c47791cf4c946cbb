#pragma once

#include "XvfbSession.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ql3::test
{
// One X server for the whole test process: JUCE opens its connection once and keeps it.
inline XvfbSession& xServer()
{
    static XvfbSession session;
    static const bool prepared = [] {
        // A bare server has none of the window-manager atoms that JUCE looks up without creating
        // them (and then uses as 0, an X error); a desktop always has them.
        if (auto* c = xcb_connect (nullptr, nullptr); xcb_connection_has_error (c) == 0)
        {
            for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                      "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                                      "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_PID", "_NET_WM_ICON", "_NET_WM_NAME" })
                std::free (xcb_intern_atom_reply (c, xcb_intern_atom (c, 0, (std::uint16_t) std::strlen (name), name), nullptr));
            xcb_disconnect (c);
            return true;
        }
        return false;
    }();
    juce::ignoreUnused (prepared);
    return session;
}
} // namespace ql3::test
