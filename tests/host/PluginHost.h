#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

namespace ql3::test
{
// The built bundle, as a host finds it.
juce::File pluginBundle();

// Loads the bundle through JUCE's VST3 hosting code, as a host does: scan, describe,
// instantiate. Call on the message thread.
class PluginHost
{
public:
    PluginHost();

    const juce::PluginDescription& description() const { return desc; }

    // A new instance, not yet prepared; null with the reason in lastError().
    std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate = 48000.0, int blockSize = 512);

    // A new instance prepared to play (stereo in, stereo out).
    std::unique_ptr<juce::AudioPluginInstance> createPreparedInstance (double sampleRate = 48000.0,
                                                                      int blockSize = 512);

    const juce::String& lastError() const { return error; }

private:
    juce::VST3PluginFormat format;
    juce::PluginDescription desc;
    juce::String error;
};

// Where tests keep what they make for people to look at (screenshots): build/<preset>/test-artefacts.
juce::File testArtefactDirectory();

// A plug-in's editor in a top-level window on the X display named by DISPLAY (start an
// XvfbSession first), as a host opens it; or in a window inside `nativeParent` (an X window of
// the test's own, the position then relative to it). A content scale other than 1 is given to the
// view before it attaches, as a host on a scaled screen does. Destroy it before the instance.
// Message thread.
class EditorWindow
{
public:
    explicit EditorWindow (juce::AudioPluginInstance& instance, juce::Point<int> position = { 20, 20 },
                           unsigned long nativeParent = 0, float contentScale = 1.0f);
    ~EditorWindow();

    // The host-side editor (JUCE's wrapper of the plug-in's view); null when the plug-in has none.
    juce::AudioProcessorEditor* getEditor() const { return editor.get(); }
    juce::Component& getWindow() const { return *window; }

    // Unmaps or maps the window without telling the framework, as hosts hide plug-in windows.
    void setMappedBehindTheFrameworksBack (bool mapped);

    // What the screen shows in the window (other processes' embedded windows included).
    juce::Image capture() const;

private:
    std::unique_ptr<juce::Component> window;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};
} // namespace ql3::test

namespace ql3::test
{
// Host order of the plug-in's parameters.
enum HostParameter
{
    hostGain = 0,
    playlistGain,
    lpfFreq,
    lpfEnabled,
    hostSyncCapable,
    hostSyncEnabled,
    sourceSelect,
    meteringMode,
    transportPlaying,
    transportLoopEnabled,
    transportSeekNorm,
    loopStartNorm,
    loopEndNorm,
    playlistCurrentIndexNorm
};

// For tests without an editor: JUCE opens the display ":0.0" when DISPLAY is unset, which may be
// another test's private Xvfb, whose end would then end this process too. Points DISPLAY at no
// server at all unless one was chosen.
inline void stayOffOtherTestsDisplays()
{
    setenv ("DISPLAY", ":ql3-no-display", 0);
}

// A host's play head with a position the test sets.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing.load());
        const auto samples = (juce::int64) std::llround (seconds.load() * sampleRate.load());
        info.setTimeInSamples (samples);
        info.setTimeInSeconds (seconds.load());
        return info;
    }

    std::atomic<bool> playing { false };
    std::atomic<double> seconds { 0.0 };
    std::atomic<double> sampleRate { 48000.0 };
};

// The plug-in's own state chunk, as its VST3 component gives it (the framework's private block
// that the client appends is cut off).
juce::MemoryBlock componentState (juce::AudioPluginInstance& instance);

// Restores a chunk of ours as the plug-in's component state, as a host reopening a project does.
void restoreComponentState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& chunk);

// A stereo 48 kHz WAV file of a quiet tone in dir.
juce::File writeTone (const juce::File& dir, const juce::String& name, double seconds);

// The plug-in's own state with a playlist of these files put in (the first current), restored as a
// host reopening a project does. False when the plug-in's state could not be read.
bool restorePlaylist (juce::AudioPluginInstance& instance, const juce::Array<juce::File>& files);

// Sets a parameter as host automation does: the value reaches the plug-in with the next block.
void setParameter (juce::AudioPluginInstance& instance, HostParameter index, float normalised);
float parameterValue (juce::AudioPluginInstance& instance, HostParameter index);

// Runs blocks (input: silence or the given signal, repeated) until the condition holds, at most
// timeoutMs of wall time; the plug-in's own message thread works meanwhile.
bool processUntil (juce::AudioPluginInstance& instance, int blockSize, const std::function<bool (const juce::AudioBuffer<float>&)>& done,
                   int timeoutMs = 5000);
} // namespace ql3::test
