/*
 * Shows the plug-in's web page in a native editor window and ties it to the processor. Each bound
 * parameter passes through a relay, which the page sees, and an attachment, which links that relay
 * to the processor's parameter; four of them also have a repeats object that forwards values to
 * repeatCommand. Other requests from the page arrive as native function calls or an event, and its
 * content comes from a resource provider. Open editors share one list and one error callback. The
 * window's scale is the host's if it gave one, otherwise the desktop's.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include "editor/WebViewResources.h"

#include <webview/X11Support.h>

namespace
{
// Turns a failed lookup into an assertion, so the initialisers below can bind references. The ID
// must already be registered with the processor's parameters, and the returned parameter belongs
// to the processor, not to the editor.
juce::RangedAudioParameter& parameterFor (Quillotron3AudioProcessor& p, const juce::ParameterID& id)
{
    auto* parameter = p.parameters.getParameter (id.getParamID());
    jassert (parameter != nullptr); // every relay is named by an ID of the parameter table
    return *parameter;
}
} // namespace

// Members are initialised in the order the class declares them, whatever the order here. Relays
// must be declared before the repeats and attachments that take them, and webView after the relays
// and lifetimeGuard, because createWebViewOptions() reads them while webView is being built.
Quillotron3AudioProcessorEditor::Quillotron3AudioProcessorEditor (Quillotron3AudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      hostGainRelay (ql3::id::HOST_GAIN.getParamID()),
      playlistGainRelay (ql3::id::PLAYLIST_GAIN.getParamID()),
      lpfFreqRelay (ql3::id::LPF_FREQ.getParamID()),
      lpfEnabledRelay (ql3::id::LPF_ENABLED.getParamID()),
      sourceSelectRelay (ql3::id::SOURCE_SELECT.getParamID()),
      meteringModeRelay (ql3::id::METERING_MODE.getParamID()),
      transportPlayingRelay (ql3::id::TRANSPORT_PLAYING.getParamID()),
      transportLoopEnabledRelay (ql3::id::TRANSPORT_LOOP_ENABLED.getParamID()),
      transportSeekNormRelay (ql3::id::TRANSPORT_SEEK_NORM.getParamID()),
      loopStartNormRelay (ql3::id::LOOP_START_NORM.getParamID()),
      loopEndNormRelay (ql3::id::LOOP_END_NORM.getParamID()),
      playlistCurrentIndexNormRelay (ql3::id::PLAYLIST_CURRENT_INDEX_NORM.getParamID()),
      hostSyncEnabledRelay (ql3::id::HOST_SYNC_ENABLED.getParamID()),
      hostSyncCapableRelay (ql3::id::HOST_SYNC_CAPABLE.getParamID()),
      seekRepeats (transportSeekNormRelay, parameterFor (p, ql3::id::TRANSPORT_SEEK_NORM),
                   [&p] (const juce::String& id, float v) { p.repeatCommand (id, v); }),
      selectionRepeats (playlistCurrentIndexNormRelay, parameterFor (p, ql3::id::PLAYLIST_CURRENT_INDEX_NORM),
                        [&p] (const juce::String& id, float v) { p.repeatCommand (id, v); }),
      loopStartRepeats (loopStartNormRelay, parameterFor (p, ql3::id::LOOP_START_NORM),
                        [&p] (const juce::String& id, float v) { p.repeatCommand (id, v); }),
      loopEndRepeats (loopEndNormRelay, parameterFor (p, ql3::id::LOOP_END_NORM),
                      [&p] (const juce::String& id, float v) { p.repeatCommand (id, v); }),
      hostGainAttachment (parameterFor (p, ql3::id::HOST_GAIN), hostGainRelay, nullptr),
      playlistGainAttachment (parameterFor (p, ql3::id::PLAYLIST_GAIN), playlistGainRelay, nullptr),
      lpfFreqAttachment (parameterFor (p, ql3::id::LPF_FREQ), lpfFreqRelay, nullptr),
      lpfEnabledAttachment (parameterFor (p, ql3::id::LPF_ENABLED), lpfEnabledRelay, nullptr),
      sourceSelectAttachment (parameterFor (p, ql3::id::SOURCE_SELECT), sourceSelectRelay, nullptr),
      meteringModeAttachment (parameterFor (p, ql3::id::METERING_MODE), meteringModeRelay, nullptr),
      transportPlayingAttachment (parameterFor (p, ql3::id::TRANSPORT_PLAYING), transportPlayingRelay, nullptr),
      transportLoopEnabledAttachment (parameterFor (p, ql3::id::TRANSPORT_LOOP_ENABLED), transportLoopEnabledRelay, nullptr),
      transportSeekNormAttachment (parameterFor (p, ql3::id::TRANSPORT_SEEK_NORM), transportSeekNormRelay, nullptr),
      loopStartNormAttachment (parameterFor (p, ql3::id::LOOP_START_NORM), loopStartNormRelay, nullptr),
      loopEndNormAttachment (parameterFor (p, ql3::id::LOOP_END_NORM), loopEndNormRelay, nullptr),
      playlistCurrentIndexNormAttachment (parameterFor (p, ql3::id::PLAYLIST_CURRENT_INDEX_NORM), playlistCurrentIndexNormRelay, nullptr),
      hostSyncEnabledAttachment (parameterFor (p, ql3::id::HOST_SYNC_ENABLED), hostSyncEnabledRelay, nullptr),
      hostSyncCapableAttachment (parameterFor (p, ql3::id::HOST_SYNC_CAPABLE), hostSyncCapableRelay, nullptr),
      webView (createWebViewOptions())
{
    // The repeats were constructed before the attachments, so they can only take their place
    // behind them in this second step, once every attachment exists.
    for (auto* repeats : { &seekRepeats, &selectionRepeats, &loopStartRepeats, &loopEndRepeats })
        repeats->registerAfterAttachment();

    // An opaque component must fill its whole area itself; paint() does so with fillAll, and
    // nothing behind the editor is drawn.
    setOpaque (true);
    webView.setOpaque (true);
    addAndMakeVisible (webView);

    // The list must hold this editor before the shared error callback is installed, since the
    // callback looks up its window there.
    openEditors().add (this);
    Quillotron::ErrorManager::getInstance().setErrorCallback (createErrorCallback());

    webView.goToURL (juce::WebBrowserComponent::getResourceProviderRoot());

    // This calls resized() at once, while cornerResizer is still null, which is why resized() and
    // paint() test it.
    setSize (defaultWidth, defaultHeight);
    setResizable (true, false); // the corner resizer is our own (below)
    // The same limits are set twice: here for the editor's own constrainer, and on the next line
    // for the one used by the corner resizer. Change them together, or dragging the corner would
    // allow other sizes than the host window does.
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    sizeConstrainer.setSizeLimits (minWidth, minHeight, maxWidth, maxHeight);

    cornerResizer = std::make_unique<juce::ResizableCornerComponent> (this, &sizeConstrainer);
    addAndMakeVisible (*cornerResizer);
    cornerResizer->setAlwaysOnTop (true);
    cornerResizer->setBounds (getWidth() - 24, getHeight() - 24, 24, 24);
    cornerResizer->toFront (true);
    // The web view's window covers it once shown (the page has its own grip); until then it would
    // be drawn on the background alone.
    cornerResizer->setAlpha (0.0f);

    if (auto* constrainer = getConstrainer())
        constrainer->setMinimumOnscreenAmounts (50, 50, 50, 50);

    // Must be stored before applyScale(), which falls back on it as long as the host has given no
    // scale.
    desktopScale = Quillotron::webview::x11::desktopScale();
    applyScale();

    startTimer (16);

    if (auto* m = processorRef.stateManager.get())
        m->addListener (this);
    if (auto* m = processorRef.transportManager.get())
        m->addListener (this);
    if (auto* m = processorRef.playlistManager.get())
        m->addListener (this);

    // Lays out once more now that cornerResizer exists; the call made by setSize came too early
    // for it.
    resized();
}

Quillotron3AudioProcessorEditor::~Quillotron3AudioProcessorEditor()
{
    // Set before anything is torn down: the resource provider reads this flag through its first
    // lambda, so requests arriving from here on see that the editor is closing.
    shuttingDown.store (true);
    stopTimer();

    // The guard is the web view's lifetime listener, so the view is only stopped and hidden while
    // it still exists.
    if (lifetimeGuard.alive)
    {
        // Hidden, the page is set aside (its child is kept with it for the next editor), which
        // stops it as a blank page would, without losing it.
        webView.stop();
        webView.setVisible (false);
    }
    removeChildComponent (&webView);

    // The managers belong to the processor and outlive the editor; a listener left registered
    // would be called after its destruction.
    if (auto* m = processorRef.stateManager.get())
        m->removeListener (this);
    if (auto* m = processorRef.transportManager.get())
        m->removeListener (this);
    if (auto* m = processorRef.playlistManager.get())
        m->removeListener (this);

    // Every open editor installs the same callback, which finds the window an error concerns:
    // it is cleared only with the last of them.
    openEditors().removeFirstMatchingValue (this);
    // With two editors open, closing the first leaves one in the list and the callback in place;
    // closing the second empties the list and clears it.
    if (openEditors().isEmpty())
        Quillotron::ErrorManager::getInstance().setErrorCallback ({});
}

// Returning false cancels the navigation, so the view stays on pages served by the resource
// provider. Links to elsewhere have to go through the open_url function.
bool Quillotron3AudioProcessorEditor::PageView::pageAboutToLoad (const juce::String& url)
{
    return url.startsWith (getResourceProviderRoot());
}

juce::WebBrowserComponent::Options Quillotron3AudioProcessorEditor::createWebViewOptions()
{
    using Options = juce::WebBrowserComponent::Options;

    // The function and event names are a contract with the page's script and must change on both
    // sides together. A relay left out of the withOptionsFrom calls would be unknown to the page,
    // even with its attachment in place. The handlers capture this, so they are valid only as long
    // as the editor. WebView2 needs a writable user data folder, and its default location beside
    // the host's executable may not be.
    auto options = Options{}
                       .withBackend (Options::Backend::webview2)
                       .withWinWebView2Options (Options::WinWebView2{}
                                                    .withUserDataFolder (juce::File::getSpecialLocation (juce::File::tempDirectory))
                                                    .withBackgroundColour (juce::Colour (backgroundColour)))
                       .withWebViewLifetimeListener (&lifetimeGuard)
                       .withChildKeptAfterClose (childKeptAfterCloseMs)
                       .withNativeIntegrationEnabled()
                       .withInitialisationData ("vendor", "Quillotron")
                       .withInitialisationData ("pluginName", "Quillotron")
                       .withInitialisationData ("pluginVersion", "3.0.0")
                       .withNativeFunction ("playlist_action", [this] (auto& args, auto completion) { handlePlaylistAction (args, std::move (completion)); })
                       .withNativeFunction ("window_action", [this] (auto& args, auto completion) { handleWindowAction (args, std::move (completion)); })
                       .withNativeFunction ("system_action", [this] (auto& args, auto completion) { handleSystemAction (args, std::move (completion)); })
                       .withNativeFunction ("open_url", [this] (auto& args, auto completion) { handleOpenUrl (args, std::move (completion)); })
                       .withNativeFunction ("metering_reset", [this] (auto& args, auto completion) { handleMeteringReset (args, std::move (completion)); })
                       .withEventListener ("requestPlaylistUpdate", [this] (juce::var payload) { handleRequestPlaylistUpdate (payload); })
                       .withOptionsFrom (hostGainRelay)
                       .withOptionsFrom (playlistGainRelay)
                       .withOptionsFrom (lpfFreqRelay)
                       .withOptionsFrom (lpfEnabledRelay)
                       .withOptionsFrom (sourceSelectRelay)
                       .withOptionsFrom (meteringModeRelay)
                       .withOptionsFrom (transportPlayingRelay)
                       .withOptionsFrom (transportLoopEnabledRelay)
                       .withOptionsFrom (transportSeekNormRelay)
                       .withOptionsFrom (loopStartNormRelay)
                       .withOptionsFrom (loopEndNormRelay)
                       .withOptionsFrom (playlistCurrentIndexNormRelay)
                       .withOptionsFrom (hostSyncEnabledRelay)
                       .withOptionsFrom (hostSyncCapableRelay);

    return options.withResourceProvider (Quillotron::makeResourceProvider (
        *this,
        [] (const Quillotron3AudioProcessorEditor& e) { return e.shuttingDown.load(); },
        [] (const Quillotron3AudioProcessorEditor& e)
        {
            // The two channels are separate atomic loads, so a pair may mix values from two
            // successive updates.
            return Quillotron::WebViewResources::OutputLevelsDb { e.processorRef.outputLevelDb[0].load(),
                                                                  e.processorRef.outputLevelDb[1].load() };
        }));
}

void Quillotron3AudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));

    if (cornerResizer != nullptr)
    {
        g.setColour (juce::Colour (0xff5e5e5e));
        const auto w = (float) getWidth(), h = (float) getHeight();
        // Offsets from the bottom right corner, forming a triangle of three, two and one dots
        // within the resizer's 24 pixel square. In an 800 by 600 window the first dot is at 780,
        // 588.
        for (auto [dx, dy] : { std::pair { -20, -12 }, { -16, -16 }, { -16, -12 }, { -12, -20 }, { -12, -16 }, { -12, -12 } })
            g.fillEllipse (w + (float) dx, h + (float) dy, 2.0f, 2.0f);
    }
}

void Quillotron3AudioProcessorEditor::resized()
{
    webView.setBounds (0, 0, getWidth(), getHeight());

    if (cornerResizer != nullptr)
    {
        cornerResizer->setBounds (getWidth() - 24, getHeight() - 24, 24, 24);
        cornerResizer->toFront (true);
    }
}

// A scale of 1 is ignored until the host has sent some other one, so a host that only ever reports
// 1 leaves the desktop's scale in force. After 1.5, a 1 is taken as a real change back. Zero and
// negative values are never stored, but the current scale is still applied again.
void Quillotron3AudioProcessorEditor::setScaleFactor (float newScale)
{
    if (newScale > 0.0f && (newScale != 1.0f || hostScale.has_value()))
        hostScale = newScale;
    appliedScale = 0.0f; // the caller expects the scale to be set anew
    applyScale();
}

void Quillotron3AudioProcessorEditor::applyScale()
{
    const auto scale = hostScale.value_or ((float) desktopScale);
    if (scale == appliedScale)
        return;
    appliedScale = scale;
    // The base class must be named: an unqualified call would reach the override above, which
    // stores the value as the host's, resets appliedScale and calls back here without end.
    juce::AudioProcessorEditor::setScaleFactor (scale);
    // The web view's bounds stay; its size in device pixels is new.
    webView.resized();
}

void Quillotron3AudioProcessorEditor::followDesktopScale()
{
    // Once the host has given a scale, the desktop is no longer consulted and the counter stands
    // still. Otherwise, from 30, the next 29 calls return here and the 30th queries the desktop;
    // at one call per 16 ms that is about every half second.
    if (hostScale.has_value() || --ticksToDesktopScaleCheck > 0)
        return;
    ticksToDesktopScaleCheck = 30;
    desktopScale = Quillotron::webview::x11::desktopScale();
    applyScale();
}

// The tree is ignored: parameter values reach the page through the attachments.
void Quillotron3AudioProcessorEditor::stateChanged (const juce::ValueTree&) {}
