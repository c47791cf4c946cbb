#pragma once

// JUCE 8's web control relays and their parameter attachments, for JUCE 7 (see
// WebBrowserComponent.h). A relay is one control of the page, found there by its name through
// JUCE's front-end library (getSliderState, getToggleState, getComboBoxState); an attachment
// keeps a relay and an audio parameter in step both ways.

#include "WebBrowserComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace Quillotron::webview
{
// The page's event of a relay is its kind's prefix followed by its name.
constexpr const char* sliderEventPrefix = "__juce__slider";
constexpr const char* toggleEventPrefix = "__juce__toggle";
constexpr const char* comboBoxEventPrefix = "__juce__comboBox";
} // namespace Quillotron::webview

namespace juce
{
// The one relay with drag events, which let a whole drag reach the host as a single gesture.
class WebSliderRelay : public OptionsBuilder<WebBrowserComponent::Options>,
                       private WebViewLifetimeListener
{
public:
    // Called for events from the page, not for setValue.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The relay already holds the new value when this is called; read it with getValue.
        virtual void sliderValueChanged (WebSliderRelay*) = 0;
        // Starts and ends are passed on as the page sends them, without pairing, so a listener
        // that needs pairs keeps its own flag, as the attachment does.
        virtual void sliderDragStarted (WebSliderRelay*) = 0;
        virtual void sliderDragEnded (WebSliderRelay*) = 0;
        virtual void initialUpdateRequested (WebSliderRelay*) = 0;
    };

    explicit WebSliderRelay (StringRef nameIn);

    // The scaled (not normalised) value; setting it tells the page.
    void setValue (float newValue);
    float getValue() const;

    void addListener (Listener* l)    { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    // Sends a payload on this relay's event (the attachment's properties).
    void emitEvent (const var& payload);

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& initialOptions) override;

private:
    void handleEvent (const var& event);
    void webViewConstructed (WebBrowserComponent* b) override { browser = b; }
    void webViewDestructed (WebBrowserComponent*) override    { browser = nullptr; }

    WebBrowserComponent* browser = nullptr;
    String name;
    Identifier eventId;
    float value = 0.0f;
    ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebSliderRelay)
};

class WebToggleButtonRelay : public OptionsBuilder<WebBrowserComponent::Options>,
                             private WebViewLifetimeListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void toggleStateChanged (bool newState) = 0;
        virtual void initialUpdateRequested() = 0;
    };

    explicit WebToggleButtonRelay (StringRef nameIn);

    void setToggleState (bool newState);
    bool getToggleState() const;

    void addListener (Listener* l)    { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    void emitEvent (const var& payload);

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& initialOptions) override;

private:
    void handleEvent (const var& event);
    void webViewConstructed (WebBrowserComponent* b) override { browser = b; }
    void webViewDestructed (WebBrowserComponent*) override    { browser = nullptr; }

    WebBrowserComponent* browser = nullptr;
    String name;
    Identifier eventId;
    bool state = false;
    ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonRelay)
};

class WebComboBoxRelay : public OptionsBuilder<WebBrowserComponent::Options>,
                         private WebViewLifetimeListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The value is already limited to 0..1 and is not an index; the relay does not know how
        // many choices there are.
        virtual void valueChanged (float newValue) = 0;
        virtual void initialUpdateRequested() = 0;
    };

    explicit WebComboBoxRelay (StringRef nameIn);

    // The normalised value (0..1 over the choices) that travels on the wire.
    void setValue (float newValue);
    float getValue() const;

    void addListener (Listener* l)    { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    void emitEvent (const var& payload);

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& initialOptions) override;

private:
    void handleEvent (const var& event);
    void webViewConstructed (WebBrowserComponent* b) override { browser = b; }
    void webViewDestructed (WebBrowserComponent*) override    { browser = nullptr; }

    WebBrowserComponent* browser = nullptr;
    String name;
    Identifier eventId;
    float value = 0.0f;
    ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebComboBoxRelay)
};

//==============================================================================
// juce::ParameterAttachment that never posts: a change made on the message thread reaches the
// control at once, one made on another thread (host automation on the audio thread) is picked up
// by a message-thread timer polling at 60 Hz. (JUCE's own posts a message from the calling thread,
// which allocates and locks there.) Not part of JUCE 8's interface; its attachments use it.
class PolledParameterAttachment : public ParameterAttachment
{
public:
    PolledParameterAttachment (RangedAudioParameter& parameter, std::function<void (float)> parameterChangedCallback,
                               UndoManager* undoManager = nullptr);
    ~PolledParameterAttachment() override;

private:
    class Poller;

    void parameterValueChanged (int, float newValue) override;
    void parameterGestureChanged (int, bool) override {}
    void applyPending();

    RangedAudioParameter& parameter;
    std::function<void (float)> callback;
    SharedResourcePointer<Poller> poller;
    // Read by other threads until the base's destructor stops the parameter's calls: kept trivial.
    const Thread::ThreadID messageThread;
    std::atomic<float> latest { 0.0f };
    std::atomic<bool> pending { false };

    JUCE_DECLARE_NON_COPYABLE (PolledParameterAttachment)
};

//==============================================================================
class WebSliderParameterAttachment : private WebSliderRelay::Listener
{
public:
    // Keeps references to the parameter and the relay, so both must outlive this object.
    WebSliderParameterAttachment (RangedAudioParameter& parameter, WebSliderRelay& relay, UndoManager* undoManager = nullptr);
    ~WebSliderParameterAttachment() override;

    void sendInitialUpdate();

private:
    void setValue (float newValue);
    void sliderValueChanged (WebSliderRelay*) override;
    void sliderDragStarted (WebSliderRelay*) override;
    void sliderDragEnded (WebSliderRelay*) override;
    void initialUpdateRequested (WebSliderRelay*) override;

    WebSliderRelay& sliderState;
    RangedAudioParameter& parameter;
    PolledParameterAttachment attachment;
    // True only while setValue writes to the relay; sliderValueChanged then leaves the parameter
    // alone.
    bool ignoreCallbacks = false;
    // True while a gesture is open. It decides whether a value joins that gesture or becomes one
    // of its own, and whether the destructor has one to close.
    bool dragging = false;

    JUCE_DECLARE_NON_COPYABLE (WebSliderParameterAttachment)
};

class WebToggleButtonParameterAttachment : private WebToggleButtonRelay::Listener
{
public:
    WebToggleButtonParameterAttachment (RangedAudioParameter& parameter, WebToggleButtonRelay& relay, UndoManager* undoManager = nullptr);
    ~WebToggleButtonParameterAttachment() override;

    void sendInitialUpdate();

private:
    void setValue (float newValue);
    void toggleStateChanged (bool newState) override;
    void initialUpdateRequested() override;

    WebToggleButtonRelay& relay;
    RangedAudioParameter& parameter;
    PolledParameterAttachment attachment;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonParameterAttachment)
};

class WebComboBoxParameterAttachment : private WebComboBoxRelay::Listener
{
public:
    WebComboBoxParameterAttachment (RangedAudioParameter& parameter, WebComboBoxRelay& relay, UndoManager* undoManager = nullptr);
    ~WebComboBoxParameterAttachment() override;

    void sendInitialUpdate();

private:
    // Takes the parameter's own units, while valueChanged below takes the relay's 0..1 value; each
    // converts for the other side.
    void setValue (float newValue);
    void valueChanged (float newValue) override;
    void initialUpdateRequested() override;

    WebComboBoxRelay& relay;
    RangedAudioParameter& parameter;
    PolledParameterAttachment attachment;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (WebComboBoxParameterAttachment)
};
} // namespace juce
