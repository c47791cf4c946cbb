#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

// JUCE is initialised for the whole run (the calling thread is the message thread).
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
