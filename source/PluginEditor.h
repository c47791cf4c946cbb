#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <webview/WebBrowserComponent.h>
#include <webview/WebRelays.h>

#include "core/ErrorManager.h"
#include "core/PlaylistManager.h"
#include "core/StateManager.h"
#include "core/TransportManager.h"
#include "editor/RepeatedCommandForwarder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

class Quillotron3AudioProcessor;

// The plug-in window: one web view that fills it and shows the embedded page. Created and
// destroyed on the message thread, each time the host opens and closes the window.
class Quillotron3AudioProcessorEditor : public juce::AudioProcessorEditor,
                                        public Quillotron::StateManager::Listener,
                                        public Quillotron::TransportManager::Listener,
                                        public Quillotron::PlaylistManager::Listener,
                                        public juce::Timer
{
public:
    explicit Quillotron3AudioProcessorEditor (Quillotron3AudioProcessor&);
    ~Quillotron3AudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // The editor's scale: the host's content scale when it gives one, the desktop's otherwise
    // (JUCE's VST3 client passes 1 when the host gives none, and so do hosts that leave it at 1).
    void setScaleFactor (float newScale) override;

    // StateManager::Listener
    void stateChanged (const juce::ValueTree&) override;
    void playlistChanged() override;
    using Quillotron::StateManager::Listener::transportStateChanged;

    // TransportManager::Listener
    void transportStateChanged (Quillotron::TransportManager::TransportState) override;
    void transportPositionChanged (double positionSeconds) override;
    void loopStateChanged (bool enabled, double startSeconds, double endSeconds) override;

    // PlaylistManager::Listener
    void currentItemChanged (const juce::String& itemId) override;

    // Events to the page; message thread. Each returns at once while the editor is closing and
    // sends only while the web view is visible.
    void sendPlaylistUpdate();
    void sendTransportStateUpdate();
    void sendTransportPositionUpdate (double seconds);
    void sendTrackChangeUpdate();
    void sendMeteringReset();

    // The playlist as an M3U8 file; true when the file was written, or read and imported.
    bool exportPlaylistToM3U8 (const juce::File& target);
    bool importPlaylistFromM3U8 (const juce::File& source);

    using NativeFunctionCompletion = juce::WebBrowserComponent::NativeFunctionCompletion;

    // The page's native functions and its event, each answering its call exactly once (a file
    // chooser's action when the chooser closes).
    void handlePlaylistAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion);
    void handleWindowAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion);
    void handleSystemAction (const juce::Array<juce::var>& args, NativeFunctionCompletion completion);
    void handleOpenUrl (const juce::Array<juce::var>& args, NativeFunctionCompletion completion);
    void handleMeteringReset (const juce::Array<juce::var>& args, NativeFunctionCompletion completion);
    void handleRequestPlaylistUpdate (const juce::var& payload);

    // The posted part of an error report: "errorNotification" with the record's fields.
    void sendErrorNotification (int code, int severity, const juce::String& message, const juce::String& details,
                                const juce::String& filePath);

    // Sees every event as it goes to the visible web view, for tests; empty otherwise.
    using EventObserver = std::function<void (const Quillotron3AudioProcessorEditor& editor, const juce::Identifier& eventId,
                                              const juce::var& payload)>;
    static void setEventObserverForTests (EventObserver observer);

    static constexpr int defaultWidth = 392, defaultHeight = 650;
    static constexpr int minWidth = 392, minHeight = 610;
    static constexpr int maxWidth = 2560, maxHeight = 1440;
    static constexpr juce::uint32 backgroundColour = 0xff606f77;
    // The web view's child and its page stay this long after the window closes, so that the next
    // window of the process (this instance's or another's) opens at once.
    static constexpr int childKeptAfterCloseMs = 60000;

private:
    // Tells the destructor whether the web view's native part still exists.
    class WebViewLifetimeGuard : public juce::WebViewLifetimeListener
    {
    public:
        ~WebViewLifetimeGuard() override = default;
        void webViewConstructed (juce::WebBrowserComponent*) override { alive = true; }
        void webViewDestructed (juce::WebBrowserComponent*) override { alive = false; }
        bool alive = false;
    };

    juce::WebBrowserComponent::Options createWebViewOptions();
    static Quillotron::ErrorManager::Callback createErrorCallback();
    static juce::Array<Quillotron3AudioProcessorEditor*>& openEditors();

    // The page's event sending (PluginEditorEvents.cpp) and the native functions' helpers
    // (PluginEditorBridge.cpp).
    void emitEvent (const juce::Identifier& eventId, const juce::var& payload);
    template <typename Sender>
    void callOnMessageThread (Sender&& sender);
    void sendInitialParameters();
    void openFileChooser (const juce::String& action, NativeFunctionCompletion completion);

    Quillotron3AudioProcessor& processorRef;

    juce::WebSliderRelay hostGainRelay;
    juce::WebSliderRelay playlistGainRelay;
    juce::WebSliderRelay lpfFreqRelay;
    juce::WebToggleButtonRelay lpfEnabledRelay;
    juce::WebComboBoxRelay sourceSelectRelay;
    juce::WebComboBoxRelay meteringModeRelay;
    juce::WebToggleButtonRelay transportPlayingRelay;
    juce::WebToggleButtonRelay transportLoopEnabledRelay;
    juce::WebSliderRelay transportSeekNormRelay;
    juce::WebSliderRelay loopStartNormRelay;
    juce::WebSliderRelay loopEndNormRelay;
    juce::WebSliderRelay playlistCurrentIndexNormRelay;
    juce::WebToggleButtonRelay hostSyncEnabledRelay;
    juce::WebToggleButtonRelay hostSyncCapableRelay;

    // Made before the attachments and closed around them in the constructor, so that a seek,
    // selection or loop point the page repeats still reaches the processor, once.
    Quillotron::RepeatedCommandForwarder seekRepeats;
    Quillotron::RepeatedCommandForwarder selectionRepeats;
    Quillotron::RepeatedCommandForwarder loopStartRepeats;
    Quillotron::RepeatedCommandForwarder loopEndRepeats;

    juce::WebSliderParameterAttachment hostGainAttachment;
    juce::WebSliderParameterAttachment playlistGainAttachment;
    juce::WebSliderParameterAttachment lpfFreqAttachment;
    juce::WebToggleButtonParameterAttachment lpfEnabledAttachment;
    juce::WebComboBoxParameterAttachment sourceSelectAttachment;
    juce::WebComboBoxParameterAttachment meteringModeAttachment;
    juce::WebToggleButtonParameterAttachment transportPlayingAttachment;
    juce::WebToggleButtonParameterAttachment transportLoopEnabledAttachment;
    juce::WebSliderParameterAttachment transportSeekNormAttachment;
    juce::WebSliderParameterAttachment loopStartNormAttachment;
    juce::WebSliderParameterAttachment loopEndNormAttachment;
    juce::WebSliderParameterAttachment playlistCurrentIndexNormAttachment;
    juce::WebToggleButtonParameterAttachment hostSyncEnabledAttachment;
    juce::WebToggleButtonParameterAttachment hostSyncCapableAttachment;

    WebViewLifetimeGuard lifetimeGuard;
    // The view of the plug-in's own page: a navigation the page starts outside the resource root
    // (a link, a drop, a script, a redirect) is refused; links the page means to open go through
    // open_url, and new windows never open.
    class PageView : public juce::WebBrowserComponent
    {
    public:
        using juce::WebBrowserComponent::WebBrowserComponent;
        bool pageAboutToLoad (const juce::String& url) override;
    };
    PageView webView;

    std::atomic<std::int32_t> transportSequence { 0 };
    std::atomic<std::uint64_t> currentSessionId { 0 };
    std::atomic<std::uint64_t> playlistRevision { 0 };
    std::atomic<std::uint64_t> transportRevision { 0 };
    bool lastIsPlaying = false; // read and written by the tick
    bool sentAnything = false;  // the tick's level and meter events, as last sent
    float lastOutputLevels[2] {};
    juce::String lastMeterUpdate;
    bool lastLoopEnabled = false;

    // Applies the host's scale, or the desktop's; the desktop's is read again every half second.
    void applyScale();
    void followDesktopScale();
    std::optional<float> hostScale;
    double desktopScale = 1.0;
    float appliedScale = 0.0f;
    int ticksToDesktopScaleCheck = 0;

    std::unique_ptr<juce::ResizableCornerComponent> cornerResizer;
    juce::ComponentBoundsConstrainer sizeConstrainer;

    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> readyHandled { false };
    std::atomic<std::int32_t> openDialogs { 0 };

    // Made on the message thread with the editor; copied by calls posted from other threads.
    juce::Component::SafePointer<Quillotron3AudioProcessorEditor> selfPointer { this };

    // Shared by every editor in the process; each new session identifier is taken from it.
    static inline std::atomic<std::uint64_t> transportSessionIdGenerator { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Quillotron3AudioProcessorEditor)
};
