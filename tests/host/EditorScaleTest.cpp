// The built bundle's editor on scaled screens: the desktop's scale (Xft.dpi in the X resources)
// and the host's content scale, given before the view attaches or while it is open. At every
// scale the window is the logical size in device pixels, the page is laid out as at scale 1 and
// drawn sharp, clicks land where they are drawn and the grip works in logical pixels.

#include "HostOnXServer.h"
#include "XTestInput.h"

#include "MessagePump.h"
#include "XScreenshot.h"

#include <X11/Xatom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <iostream>

namespace ql3::test
{
namespace
{
// The desktop's DPI as xrdb sets it: Xft.dpi in the root window's RESOURCE_MANAGER.
void setXftDpi (int dpi)
{
    auto* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr);
    const auto resources = "Xft.dpi:\t" + std::to_string (dpi) + "\n";
    XChangeProperty (display, DefaultRootWindow (display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                     reinterpret_cast<const unsigned char*> (resources.data()), (int) resources.size());
    XSync (display, 0);
    XCloseDisplay (display);
}

// An XSETTINGS manager (as GNOME's settings daemon runs) giving Gdk/WindowScalingFactor, for as
// long as it lives.
class XSettingsManager
{
public:
    explicit XSettingsManager (int windowScalingFactor) : display (XOpenDisplay (nullptr))
    {
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 1, 1, 0, 0, 0);
        // Little-endian: byte order, serial, one setting (integer, name, last change, value).
        const std::string name = "Gdk/WindowScalingFactor";
        std::string bytes;
        const auto card32 = [&bytes] (std::uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                bytes.push_back ((char) ((v >> (8 * i)) & 0xff));
        };
        bytes += std::string ("\0\0\0\0", 4);
        card32 (1);
        card32 (1);
        bytes += std::string ("\0\0", 2);
        bytes.push_back ((char) (name.size() & 0xff));
        bytes.push_back ((char) (name.size() >> 8));
        bytes += name;
        bytes.append ((4 - name.size() % 4) % 4, '\0');
        card32 (0);
        card32 ((std::uint32_t) windowScalingFactor);
        const auto settings = XInternAtom (display, "_XSETTINGS_SETTINGS", False);
        XChangeProperty (display, window, settings, settings, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (bytes.data()), (int) bytes.size());
        XSetSelectionOwner (display, XInternAtom (display, "_XSETTINGS_S0", False), window, CurrentTime);
        XSync (display, 0);
    }

    ~XSettingsManager()
    {
        if (display == nullptr)
            return;
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

private:
    Display* display;
    ::Window window = 0;
};

bool switchLit (juce::Colour c) { return c.getBlue() > 180 && c.getGreen() > 120 && c.getRed() < 110; }

// The smallest rectangle holding the pixels of the image that satisfy the predicate.
template <typename Predicate>
juce::Rectangle<int> boundsOf (const juce::Image& image, juce::Rectangle<int> within, Predicate predicate)
{
    juce::Rectangle<int> bounds;
    for (int y = within.getY(); y < within.getBottom(); ++y)
        for (int x = within.getX(); x < within.getRight(); ++x)
            if (predicate (image.getPixelAt (x, y)))
                bounds = bounds.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : bounds.getUnion ({ x, y, 1, 1 });
    return bounds;
}

juce::Rectangle<int> scaled (juce::Rectangle<int> r, double scale) { return (r.toDouble() * scale).toNearestInt(); }
juce::Point<int> scaled (juce::Point<int> p, double scale) { return (p.toDouble() * scale).roundToInt(); }

// Mean difference per channel (0 to 255) of two images of one size.
double meanDifference (const juce::Image& a, const juce::Image& b)
{
    double sum = 0.0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            sum += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) + std::abs (p.getBlue() - q.getBlue());
        }
    return sum / (3.0 * a.getWidth() * a.getHeight());
}

// The image at another size, each pixel the mean of the source pixels it covers (area
// averaging: a sharp image downscaled stays sharp, the comparison sees layout, not filters).
juce::Image resampled (const juce::Image& source, int width, int height)
{
    juce::Image result (juce::Image::RGB, width, height, false);
    const auto sx = (double) source.getWidth() / width, sy = (double) source.getHeight() / height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const auto x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
            double r = 0, g = 0, b = 0, total = 0;
            for (int j = (int) y0; j < (int) std::ceil (y1) && j < source.getHeight(); ++j)
                for (int i = (int) x0; i < (int) std::ceil (x1) && i < source.getWidth(); ++i)
                {
                    const auto w = (std::min (x1, i + 1.0) - std::max (x0, (double) i)) * (std::min (y1, j + 1.0) - std::max (y0, (double) j));
                    const auto c = source.getPixelAt (i, j);
                    r += w * c.getRed();
                    g += w * c.getGreen();
                    b += w * c.getBlue();
                    total += w;
                }
            result.setPixelAt (x, y, juce::Colour ((juce::uint8) juce::roundToInt (r / total), (juce::uint8) juce::roundToInt (g / total),
                                                   (juce::uint8) juce::roundToInt (b / total)));
        }
    return result;
}

// Mean brightness step between neighbouring pixels: a picture drawn at the screen's resolution
// has sharper edges than one drawn at a lower resolution and enlarged.
double edgeEnergy (const juce::Image& image)
{
    double sum = 0.0;
    for (int y = 0; y + 1 < image.getHeight(); ++y)
        for (int x = 0; x + 1 < image.getWidth(); ++x)
        {
            const auto v = image.getPixelAt (x, y).getBrightness();
            sum += std::abs (v - image.getPixelAt (x + 1, y).getBrightness()) + std::abs (v - image.getPixelAt (x, y + 1).getBrightness());
        }
    return sum / ((image.getWidth() - 1) * (image.getHeight() - 1));
}

// In the page's own (logical) pixels at scale 1: the source switch's picture, its two halves,
// the Loop button, the centre meter scale (drawn on a canvas).
const juce::Rectangle<int> switchArea { 30, 250, 160, 90 };
const juce::Point<int> hostHalf { 105, 292 }, playlistHalf { 285, 292 }, loopButton { 150, 244 };
const juce::Rectangle<int> meterScaleArea { 170, 332, 52, 150 };

class EditorScale : public HostOnXServer
{
protected:
    void SetUp() override
    {
        HostOnXServer::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE (input.isOpen());
    }

    void TearDown() override
    {
        window.reset();
        instance.reset();
    }

    // A new instance (the page shows its defaults) and its editor.
    void open (float contentScale = 1.0f)
    {
        window.reset();
        instance.reset();
        pumpMessagesFor (100);
        instance = host.createPreparedInstance();
        ASSERT_NE (instance, nullptr) << host.lastError();
        window = std::make_unique<EditorWindow> (*instance, origin, 0, contentScale);
        ASSERT_NE (window->getEditor(), nullptr);
    }

    juce::Point<int> windowSize() const { return { window->getWindow().getWidth(), window->getWindow().getHeight() }; }

    // The page on screen at this scale, settled.
    juce::Image settledPage (double scale, const juce::String& name)
    {
        juce::Image shot;
        const auto shown = pumpMessagesUntil ([&]
                                              {
                                                  shot = window->capture();
                                                  return shot.isValid()
                                                         && countPixels (shot.getClippedImage (scaled (switchArea, scale)), switchLit)
                                                                > 2000 * scale * scale;
                                              },
                                              20000);
        shot = captureWhenSettled ([&] { return window->capture(); }, [] (int ms) { pumpMessagesFor (ms); }, 200, 4000);
        const auto file = savePng (shot, testArtefactDirectory(), name);
        EXPECT_TRUE (shown) << "no page; see " << file.getFullPathName();
        return shot;
    }

    // A click at a point of the page given in logical pixels; true when the parameter changed.
    bool clickChanges (juce::Point<int> logical, double scale, HostParameter parameter)
    {
        const auto before = parameterValue (*instance, parameter);
        input.click (origin + scaled (logical, scale));
        return pumpMessagesUntil ([&] { return parameterValue (*instance, parameter) != before; }, 3000);
    }

    // Drags the page's grip by `delta` device pixels; the window's size afterwards.
    juce::Point<int> dragGrip (juce::Point<int> delta, double scale)
    {
        const auto start = origin + windowSize() - scaled (juce::Point<int> { 12, 12 }, scale);
        const auto target = start + delta;
        const auto before = windowSize();
        input.moveTo (start);
        pumpMessagesFor (50);
        input.press();
        pumpMessagesFor (50);
        input.moveTo (start + delta / 2);
        pumpMessagesFor (50);
        // The page drops moves while a size is on its way: go on moving until the size arrives.
        for (int attempt = 0; attempt < 20 && windowSize() == before; ++attempt)
        {
            input.moveTo (target + juce::Point<int> { 1, 1 });
            pumpMessagesFor (60);
            input.moveTo (target);
            pumpMessagesFor (200);
        }
        input.moveTo (target);
        pumpMessagesFor (300);
        input.release();
        pumpMessagesFor (100);
        return windowSize();
    }

    const juce::Point<int> origin { 20, 20 };
    XTestInput input;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<EditorWindow> window;
};
} // namespace

// Each case opens the editor anew in the same process; the first, at scale 1, is the reference.
TEST_F (EditorScale, EveryScaleShowsThePageAsAtScaleOneAndSharp)
{
    enum class When
    {
        atOpen,          // the desktop's settings and the host's scale are there before the view attaches
        whileOpenHost,   // the host gives its scale while the editor is open
        whileOpenDesktop // the desktop's DPI changes while the editor is open
    };
    struct Case
    {
        const char* name;
        int dpi;               // Xft.dpi in the X resources
        int xsettingsScale;    // Gdk/WindowScalingFactor of an XSETTINGS manager; 0: no manager
        const char* gdkScale;  // GDK_SCALE in the host's environment; null: unset
        float hostScale;       // the host's content scale (JUCE's host gives 1 when it has none)
        When when;
        double expectedScale;
    };
    const Case cases[] {
        { "scale-1", 96, 0, nullptr, 1.0f, When::atOpen, 1.0 },
        { "desktop-dpi-144", 144, 0, nullptr, 1.0f, When::atOpen, 1.5 },
        { "desktop-dpi-192", 192, 0, nullptr, 1.0f, When::atOpen, 2.0 },
        { "desktop-dpi-192-and-gdk-scale-2", 192, 0, "2", 1.0f, When::atOpen, 2.0 },
        { "desktop-gdk-scale-2", 96, 0, "2", 1.0f, When::atOpen, 2.0 },
        { "desktop-xsettings-scale-2", 96, 2, nullptr, 1.0f, When::atOpen, 2.0 },
        { "desktop-dpi-144-while-open", 144, 0, nullptr, 1.0f, When::whileOpenDesktop, 1.5 },
        { "host-1.5-before-attaching", 96, 0, nullptr, 1.5f, When::atOpen, 1.5 },
        { "host-2-before-attaching", 96, 0, nullptr, 2.0f, When::atOpen, 2.0 },
        { "host-1.5-while-open", 96, 0, nullptr, 1.5f, When::whileOpenHost, 1.5 },
        { "host-2-while-open", 96, 0, nullptr, 2.0f, When::whileOpenHost, 2.0 },
        { "host-2-on-a-desktop-at-dpi-144", 144, 0, nullptr, 2.0f, When::atOpen, 2.0 },
    };

    juce::Image reference;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        setXftDpi (c.when == When::whileOpenDesktop ? 96 : c.dpi);
        std::unique_ptr<XSettingsManager> xsettings;
        if (c.xsettingsScale > 0)
            xsettings = std::make_unique<XSettingsManager> (c.xsettingsScale);
        if (c.gdkScale != nullptr)
            setenv ("GDK_SCALE", c.gdkScale, 1);
        else
            unsetenv ("GDK_SCALE");

        open (c.when == When::atOpen ? c.hostScale : 1.0f);
        if (HasFatalFailure())
            return;
        if (c.when != When::atOpen)
        {
            settledPage (1.0, juce::String ("editor-scale-") + c.name + "-before.png");
            if (c.when == When::whileOpenHost)
                window->getEditor()->setScaleFactor (c.hostScale);
            else
                setXftDpi (c.dpi);
        }

        const auto s = c.expectedScale;
        const juce::Point<int> expectedSize { juce::roundToInt (392 * s), juce::roundToInt (650 * s) };
        pumpMessagesUntil ([&] { return windowSize() == expectedSize; }, 3000);
        EXPECT_EQ (windowSize(), expectedSize);

        const auto shot = settledPage (s, juce::String ("editor-scale-") + c.name + ".png");
        if (! shot.isValid())
            continue;
        if (reference.isNull())
        {
            reference = shot;
            continue;
        }

        // Laid out as at scale 1: the screenshot brought down to the logical size looks like it.
        const auto down = resampled (shot, reference.getWidth(), reference.getHeight());
        const auto difference = meanDifference (down, reference);
        // Drawn at the device's resolution: the canvas-drawn meter scale has sharper edges than the
        // scale-1 picture enlarged.
        const auto sharp = edgeEnergy (shot.getClippedImage (scaled (meterScaleArea, s)));
        const auto enlarged = edgeEnergy (reference.getClippedImage (meterScaleArea)
                                              .rescaled (scaled (meterScaleArea, s).getWidth(), scaled (meterScaleArea, s).getHeight(),
                                                         juce::Graphics::highResamplingQuality));
        std::cout << c.name << ": window " << windowSize().toString() << ", mean difference at scale 1 " << difference
                  << ", edge energy " << sharp << " against " << enlarged << " enlarged" << std::endl;
        EXPECT_LT (difference, 6.0) << "see " << savePng (down, testArtefactDirectory(), juce::String ("editor-scale-") + c.name + "-down.png").getFullPathName();
        EXPECT_GT (sharp, 1.1 * enlarged);
        // Nothing moved: the lit half of the source switch is where scale 1 has it, scaled.
        const auto lit = boundsOf (shot, scaled (switchArea.expanded (0, 60), s), switchLit);
        const auto expectedLit = scaled (boundsOf (reference, switchArea.expanded (0, 60), switchLit), s);
        for (auto [edge, expected] : { std::pair { lit.getX(), expectedLit.getX() }, { lit.getY(), expectedLit.getY() },
                                       { lit.getRight(), expectedLit.getRight() }, { lit.getBottom(), expectedLit.getBottom() } })
            EXPECT_NEAR (edge, expected, 3) << "the source switch is at " << lit.toString() << ", expected " << expectedLit.toString();

        // Clicks at the drawn positions reach the controls under them.
        const auto current = parameterValue (*instance, sourceSelect) > 0.5f ? playlistHalf : hostHalf;
        EXPECT_TRUE (clickChanges (current == hostHalf ? playlistHalf : hostHalf, s, sourceSelect)) << "source switch";
        EXPECT_TRUE (clickChanges (loopButton, s, transportLoopEnabled)) << "Loop";

        // The grip outwards grows the window by what the pointer moved.
        const auto before = windowSize();
        const auto after = dragGrip ({ 90, 60 }, s);
        EXPECT_NEAR (after.x - before.x, 90, 2.0 * s) << before.toString() << " -> " << after.toString();
        EXPECT_NEAR (after.y - before.y, 60, 2.0 * s) << before.toString() << " -> " << after.toString();
        // Inwards past the smallest size: the limits are logical pixels.
        const auto smallest = dragGrip ({ -1000, -1000 }, s);
        EXPECT_EQ (smallest, (juce::Point<int> { juce::roundToInt (392 * s), juce::roundToInt (610 * s) }));
    }
    window.reset();
    instance.reset();
    setXftDpi (96);
    unsetenv ("GDK_SCALE");
}
} // namespace ql3::test
