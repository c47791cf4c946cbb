#pragma once

// Reads what an X server shows in a rectangle of the screen (windows of other processes
// included, such as an embedded web view) into a JUCE image. Needs libX11 (X11::X11).

#include <juce_graphics/juce_graphics.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

#include <cstdlib>

namespace ql3::test
{
// The rectangle in screen pixels on the display named by DISPLAY; an invalid image on failure.
inline juce::Image captureScreen (juce::Rectangle<int> area)
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    const auto root = DefaultRootWindow (display);
    XSync (display, 0);
    auto* ximage = XGetImage (display, root, area.getX(), area.getY(), (unsigned) area.getWidth(),
                              (unsigned) area.getHeight(), AllPlanes, ZPixmap);
    juce::Image image;
    if (ximage != nullptr)
    {
        image = juce::Image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto p = XGetPixel (ximage, x, y);
                pixels.setPixelColour (x, y, juce::Colour ((juce::uint8) ((p >> 16) & 0xff), (juce::uint8) ((p >> 8) & 0xff),
                                                           (juce::uint8) (p & 0xff)));
            }
        XDestroyImage (ximage);
    }
    XCloseDisplay (display);
    return image;
}

// Writes the image as PNG to dir/name; returns the file (which does not exist on failure).
inline juce::File savePng (const juce::Image& image, const juce::File& dir, const juce::String& name)
{
    dir.createDirectory();
    auto file = dir.getChildFile (name);
    file.deleteFile();
    juce::PNGImageFormat png;
    if (juce::FileOutputStream out (file); out.openedOk())
        png.writeImageToStream (image, out);
    return file;
}

inline bool sameImage (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

// Captures until two captures taken intervalMs apart agree (images decoded, layout settled),
// at most timeoutMs; pump runs the message loop for the given time between captures.
template <typename Capture, typename Pump>
juce::Image captureWhenSettled (Capture capture, Pump pump, int intervalMs = 150, int timeoutMs = 3000)
{
    auto previous = capture();
    for (int waited = 0; waited < timeoutMs; waited += intervalMs)
    {
        pump (intervalMs);
        auto next = capture();
        if (sameImage (previous, next))
            return next;
        previous = next;
    }
    return previous;
}

// Pixels whose colour satisfies the predicate.
template <typename Predicate>
int countPixels (const juce::Image& image, Predicate predicate)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            count += predicate (image.getPixelAt (x, y)) ? 1 : 0;
    return count;
}
} // namespace ql3::test
