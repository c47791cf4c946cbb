#pragma once

// X11 helpers of the web view's plug-in side. They use a connection of their own, never the
// framework's, and never load anything of GTK.

namespace Quillotron::webview::x11
{
// Whether the window and all its ancestors are mapped (a host that hides its plug-in window
// unmaps an ancestor of the editor's window).
bool isWindowViewable (unsigned long window);

// Gives the window a background the X server fills in by itself (when it maps, and when an area
// is exposed before its owner paints), and fills it now.
void fillWindowBackground (unsigned long window, unsigned int rgb);

// The scale the desktop asks programs to draw at, as GTK programs read it: GDK_SCALE (or
// XSETTINGS' Gdk/WindowScalingFactor) and the font DPI over 96 (XSETTINGS' Xft/DPI, or Xft.dpi in
// the X resources), whichever is larger; within 1 to 4. 1 without a display.
double desktopScale();

// Windows of our child processes. X errors about them (for example a message to the window of a
// child that just died) are ours to swallow; every other error goes to the handler that was
// installed before ours.
void rememberChildWindow (unsigned long window);
void forgetChildWindow (unsigned long window);

// Keeps our X error handler installed while any instance lives.
class ErrorHandlerScope
{
public:
    ErrorHandlerScope();
    ~ErrorHandlerScope();
    ErrorHandlerScope (const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator= (const ErrorHandlerScope&) = delete;
};
} // namespace Quillotron::webview::x11
