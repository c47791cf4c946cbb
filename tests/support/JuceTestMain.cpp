#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

// The test thread is JUCE's message thread for the whole run.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Tests that want X start a server of their own (XvfbSession). Without DISPLAY, JUCE would
    // connect to ":0.0", which may be another test's private server, and end the process when
    // that server goes; a display that cannot exist keeps them apart.
    if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == 0)
        setenv ("DISPLAY", ":-1", 1);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
