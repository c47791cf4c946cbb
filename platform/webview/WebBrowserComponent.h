#pragma once

// The web browser component with the option builder, resource provider, native functions and
// events of JUCE 8, for JUCE 7 on Linux. JUCE's own web browser is switched off
// (JUCE_WEB_BROWSER=0), so these classes take its names in namespace juce; on JUCE 8 this folder
// goes and the code that uses it stays as it is.
//
// The web engine (WebKitGTK) runs in a child process ("quillotron-webview", shipped beside the
// plug-in's binary) whose window is embedded into this component through XEmbed; GTK is never
// loaded into the host's process. The child starts when the component first shows on screen.
//
// Where the child is looked for, in order: the environment variable QUILLOTRON_WEBVIEW_CHILD
// (a full path; for tests that host this component without a bundle), then beside the shared
// object or executable that contains this code.

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace juce
{
class WebBrowserComponent;

// Told when the web view's native part is made and when it goes.
class WebViewLifetimeListener
{
public:
    virtual ~WebViewLifetimeListener() = default;
    virtual void webViewConstructed (WebBrowserComponent*) = 0;
    virtual void webViewDestructed (WebBrowserComponent*) = 0;
};

// Something that adds its own settings to an option set (the relays).
template <typename OptionsType>
class OptionsBuilder
{
public:
    virtual ~OptionsBuilder() = default;
    virtual OptionsType buildOptions (const OptionsType& initialOptions) = 0;
};

class WebBrowserComponent : public Component
{
public:
    // A file the resource provider serves.
    struct Resource
    {
        std::vector<std::byte> data;
        String mimeType;
    };

    using ResourceProvider = std::function<std::optional<Resource> (const String& path)>;
    using NativeFunctionCompletion = std::function<void (var)>;
    using NativeFunction = std::function<void (const Array<var>&, NativeFunctionCompletion)>;
    using NativeEventListener = std::function<void (var)>;

    class Options
    {
    public:
        enum class Backend
        {
            defaultBackend,
            webview2
        };

        // Settings of the Windows back end; accepted and not used here.
        class WinWebView2
        {
        public:
            [[nodiscard]] WinWebView2 withDLLLocation (const File& f) const            { auto c = *this; c.dllLocation = f; return c; }
            [[nodiscard]] WinWebView2 withUserDataFolder (const File& f) const         { auto c = *this; c.userDataFolder = f; return c; }
            [[nodiscard]] WinWebView2 withStatusBarDisabled() const                    { auto c = *this; c.disableStatusBar = true; return c; }
            [[nodiscard]] WinWebView2 withBuiltInErrorPageDisabled() const             { auto c = *this; c.disableBuiltInErrorPage = true; return c; }
            [[nodiscard]] WinWebView2 withBackgroundColour (const Colour& colour) const { auto c = *this; c.backgroundColour = colour; return c; }

            File getDLLLocation() const              { return dllLocation; }
            File getUserDataFolder() const           { return userDataFolder; }
            bool getIsStatusBarDisabled() const noexcept        { return disableStatusBar; }
            bool getIsBuiltInErrorPageDisabled() const noexcept { return disableBuiltInErrorPage; }
            Colour getBackgroundColour() const       { return backgroundColour; }

        private:
            File dllLocation, userDataFolder;
            bool disableStatusBar = false, disableBuiltInErrorPage = false;
            Colour backgroundColour { Colours::white };
        };

        [[nodiscard]] Options withBackend (Backend b) const                          { auto c = *this; c.browserBackend = b; return c; }
        [[nodiscard]] Options withWinWebView2Options (const WinWebView2& o) const     { auto c = *this; c.winWebView2 = o; return c; }
        [[nodiscard]] Options withKeepPageLoadedWhenBrowserIsHidden() const          { auto c = *this; c.keepPageLoadedWhenBrowserIsHidden = true; return c; }
        [[nodiscard]] Options withUserAgent (String ua) const                        { auto c = *this; c.userAgent = std::move (ua); return c; }
        [[nodiscard]] Options withNativeIntegrationEnabled (bool enabled = true) const { auto c = *this; c.enableNativeIntegration = enabled; return c; }

        [[nodiscard]] Options withNativeFunction (const Identifier& name, NativeFunction fn) const
        {
            auto c = *this;
            c.nativeFunctions.emplace_back (name, std::move (fn));
            return c;
        }

        [[nodiscard]] Options withEventListener (const Identifier& eventId, NativeEventListener listener) const
        {
            auto c = *this;
            c.eventListeners.emplace_back (eventId, std::move (listener));
            return c;
        }

        [[nodiscard]] Options withUserScript (StringRef script) const
        {
            auto c = *this;
            c.userScripts.add (script);
            return c;
        }

        // Each name becomes an array under window.__JUCE__.initialisationData; every call for a
        // name appends one value.
        [[nodiscard]] Options withInitialisationData (StringRef name, const var& value) const
        {
            auto c = *this;
            c.initialisationData.emplace_back (String (name), value);
            return c;
        }

        [[nodiscard]] Options withResourceProvider (ResourceProvider provider,
                                                    std::optional<String> allowedOrigin = std::nullopt) const
        {
            auto c = *this;
            c.resourceProvider = std::move (provider);
            c.allowedOrigin = std::move (allowedOrigin);
            return c;
        }

        [[nodiscard]] Options withWebViewLifetimeListener (WebViewLifetimeListener* l) const
        {
            auto c = *this;
            c.lifetimeListeners.push_back (l);
            return c;
        }

        // Not part of JUCE 8's interface: after the component goes, its child process stays with
        // the loaded page for this long and serves the next component started the same way (one
        // child at a time, the newest; it ends when its time is up, and at the framework's
        // shut-down). While hidden, such a component's page is set aside instead of blanked.
        // 0, the default, keeps nothing.
        [[nodiscard]] Options withChildKeptAfterClose (int milliseconds) const
        {
            auto c = *this;
            c.childKeptAfterCloseMs = std::max (0, milliseconds);
            return c;
        }

        [[nodiscard]] Options withOptionsFrom (OptionsBuilder<Options>& builder) const
        {
            return builder.buildOptions (*this);
        }

        Backend getBackend() const noexcept                        { return browserBackend; }
        const WinWebView2& getWinWebView2BackendOptions() const    { return winWebView2; }
        bool keepsPageLoadedWhenBrowserIsHidden() const noexcept   { return keepPageLoadedWhenBrowserIsHidden; }
        String getUserAgent() const                                { return userAgent; }
        bool getNativeIntegrationsEnabled() const noexcept         { return enableNativeIntegration; }
        const auto& getNativeFunctions() const                     { return nativeFunctions; }
        const auto& getEventListeners() const                      { return eventListeners; }
        const StringArray& getUserScripts() const                  { return userScripts; }
        const auto& getInitialisationData() const                  { return initialisationData; }
        const ResourceProvider& getResourceProvider() const        { return resourceProvider; }
        const std::optional<String>& getAllowedOrigin() const      { return allowedOrigin; }
        const std::vector<WebViewLifetimeListener*>& getWebViewLifetimeListeners() const { return lifetimeListeners; }
        int getChildKeptAfterCloseMs() const noexcept              { return childKeptAfterCloseMs; }

    private:
        Backend browserBackend = Backend::defaultBackend;
        WinWebView2 winWebView2;
        bool keepPageLoadedWhenBrowserIsHidden = false;
        bool enableNativeIntegration = false;
        String userAgent;
        std::vector<std::pair<Identifier, NativeFunction>> nativeFunctions;
        std::vector<std::pair<Identifier, NativeEventListener>> eventListeners;
        StringArray userScripts;
        std::vector<std::pair<String, var>> initialisationData;
        ResourceProvider resourceProvider;
        std::optional<String> allowedOrigin;
        std::vector<WebViewLifetimeListener*> lifetimeListeners;
        int childKeptAfterCloseMs = 0;
    };

    WebBrowserComponent();
    explicit WebBrowserComponent (const Options& options);
    ~WebBrowserComponent() override;

    // Loads a page. Headers and post data are not supported by this back end and are ignored.
    void goToURL (const String& url, const StringArray* headers = nullptr, const MemoryBlock* postData = nullptr);
    void stop();
    void goBack();
    void goForward();
    void refresh();

    // Sends an event to the page (window.__JUCE__.backend listeners) while this component's
    // visible flag is set; dropped otherwise, and while the page is blanked or not yet running.
    void emitEventIfBrowserIsVisible (const Identifier& eventId, const var& object);

    // The address under which the resource provider's files are found: "juce://juce.backend/".
    static String getResourceProviderRoot();

    virtual bool pageAboutToLoad (const String& newURL);
    virtual void pageFinishedLoading (const String& url);
    virtual bool pageLoadHadNetworkError (const String& errorInfo);
    virtual void windowCloseRequest();
    virtual void newWindowAttemptingToLoad (const String& newURL);

    // Not part of JUCE 8's interface: what the back end has to say (the child could not start,
    // it crashed, it runs without WebKit's sandbox); empty when all is well. For tests and the
    // native message this component paints.
    String getBackendStatus() const;
    // Not part of JUCE 8's interface: the process id of the running child, or 0.
    int getBackendProcessId() const;

    void paint (Graphics&) override;
    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;
    void focusGained (FocusChangeType) override;

    class Impl;

private:
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebBrowserComponent)
};
} // namespace juce
