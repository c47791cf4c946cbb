#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ParameterIDs.h"

// The object the host talks to. Constructed and destroyed on the message thread;
// processBlock runs on the host's audio thread and reaches the members below only
// through atomics and the two host values that hostPositionPending publishes.
class Quillotron3AudioProcessor : public juce::AudioProcessor,
                                  public juce::AudioProcessorValueTreeState::Listener,
                                  public juce::Timer
{
public:
    Quillotron3AudioProcessor();
    ~Quillotron3AudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void timerCallback() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // Parameters with a listener, in registration order (HOST_SYNC_CAPABLE has none).
    static const std::array<const juce::ParameterID*, 13>& listenedParameters();

    std::atomic<float> outputLevelDb[2] { { 0.0f }, { 0.0f } };

    juce::AudioProcessorValueTreeState parameters;

    std::atomic<juce::uint64> positionEpoch { 0 };
    std::atomic<double> uiPosition { -1.0 };
    std::atomic<bool> uiPositionPending { false };
    std::atomic<juce::uint64> uiPositionEpoch { 0 };
    std::atomic<bool> reloadRequested { false };
    std::atomic<bool> loadInProgress { false };
    std::atomic<juce::uint64> loadTicket { 0 };
    std::mutex loaderMutex;
    std::thread loaderThread;
    std::atomic<bool> loaderShuttingDown { false };
    std::atomic<int> hostSyncCapableState { -1 };
    std::atomic<bool> hostSyncNoPosition { false };
    std::atomic<bool> hostPositionPending { false };
    double pendingHostTime = 0.0;
    bool pendingHostPlaying = false;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (Quillotron3AudioProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Quillotron3AudioProcessor)
};
