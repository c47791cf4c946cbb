// What loading the built plug-in does to the host's process: the files it maps, the symbols it
// exports, unloading, a host whose own libraries come first on the library path, and FFmpeg
// mapped only once a file needs it.
#include <gtest/gtest.h>

#include "PluginHost.h"
#include "ProcessInspection.h"
#include "TestAudioFiles.h"

#include "MessagePump.h"

using namespace ql3::test;

namespace
{
juce::File sharedObject()
{
    return pluginBundle().getChildFile ("Contents/x86_64-linux/Quillotron.so");
}

// The exit code stays -1 with empty output when the program could not be started, so a check for 0
// fails then too.
struct Run
{
    int exitCode = -1;
    juce::String output;
};

// Runs a program with extra environment variables (NAME=value) and returns what it printed.
Run run (const juce::StringArray& command, const juce::StringArray& environment = {})
{
    // The command goes through env, which sets the NAME=value pairs and then runs the rest of the
    // line. The variables reach the child only; this process keeps its own environment.
    juce::StringArray withEnvironment { "env" };
    withEnvironment.addArray (environment);
    withEnvironment.addArray (command);
    juce::ChildProcess process;
    Run result;
    if (! process.start (withEnvironment))
        return result;
    // Read to the end before waiting: a child that fills the pipe would otherwise block and never
    // exit.
    result.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    result.exitCode = (int) process.getExitCode();
    return result;
}

// For "mapped 12" and the word "mapped" this gives 12. A word that does not occur gives 0, the
// same as a printed zero.
int numberAfter (const juce::String& output, const juce::String& word)
{
    return output.fromFirstOccurrenceOf (word + " ", false, false).getIntValue();
}
} // namespace

// The probe runs as its own process, so libraries that the test program has mapped do not count.
TEST (LoadFootprint, TheSharedObjectMapsFewFilesAndNoFFmpeg)
{
    const auto loaded = run ({ QL3_LOAD_PROBE, "load", sharedObject().getFullPathName() });
    ASSERT_EQ (loaded.exitCode, 0) << loaded.output;
    RecordProperty ("mapped_files", numberAfter (loaded.output, "mapped"));
    EXPECT_LE (numberAfter (loaded.output, "mapped"), 30) << loaded.output;
    EXPECT_EQ (numberAfter (loaded.output, "ffmpeg"), 0) << loaded.output;
}

TEST (LoadFootprint, LoadsWithAForeignGlibFirstOnTheLibraryPath)
{
    // The dynamic loader reads LD_LIBRARY_PATH when a program starts, so it has to be set for a
    // new process.
    const auto loaded = run ({ QL3_LOAD_PROBE, "load", sharedObject().getFullPathName() },
                             { juce::String ("LD_LIBRARY_PATH=") + QL3_STUB_GLIB_DIR });
    EXPECT_EQ (loaded.exitCode, 0) << loaded.output;
}

TEST (LoadFootprint, ExportsOnlyTheEntryPointsAndUnloadsWhenReleased)
{
    const auto symbols = run ({ "nm", "-D", "--defined-only", sharedObject().getFullPathName() });
    ASSERT_EQ (symbols.exitCode, 0) << symbols.output;
    juce::StringArray exported;
    for (const auto& line : juce::StringArray::fromLines (symbols.output.trim()))
    {
        // A defined symbol is listed as address, type and name, such as "0000000000001139 T
        // ModuleExit".
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        ASSERT_EQ (fields.size(), 3) << line;
        EXPECT_NE (fields[1], "u") << "a unique symbol keeps the object loaded: " << line;
        exported.add (fields[2]);
    }
    // The comparison depends on order, so the names are sorted first. An extra export fails it
    // just as a missing one does.
    exported.sort (false);
    EXPECT_EQ (exported, juce::StringArray ({ "GetPluginFactory", "ModuleEntry", "ModuleExit" }));

    const auto unloaded = run ({ QL3_LOAD_PROBE, "unload", sharedObject().getFullPathName() });
    EXPECT_EQ (unloaded.exitCode, 0) << unloaded.output;
    EXPECT_EQ (unloaded.output.trim(), "unmapped");
}

TEST (LoadFootprint, FFmpegIsMappedOnceAFileNeedsIt)
{
    stayOffOtherTestsDisplays();
    TempFolder files;
    const auto wav = files.file ("tone.wav");
    const auto m4a = files.file ("tone.m4a");
    ASSERT_TRUE (writeAudioFile (wav, sine (441.0, 44100.0, 22050), 44100.0));
    ASSERT_TRUE (writeAudioFile (m4a, sine (441.0, 44100.0, 22050), 44100.0));

    PluginHost host;
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();
    ASSERT_TRUE (restorePlaylist (*instance, { wav }));
    // The condition is never met, so processing runs for the full time and the WAV has its chance
    // to load.
    processUntil (*instance, 512, [] (const auto&) { return false; }, 300);
    // This looks at the test's own process, so the WAV has to come before the M4A, which brings
    // the library in.
    EXPECT_FALSE (selfMapsLibrary ("libavformat")) << "mapped before any file needed it";

    ASSERT_TRUE (restorePlaylist (*instance, { m4a }));
    // The mapping may come some time after the restore, so it is checked repeatedly while blocks
    // are processed.
    EXPECT_TRUE (processUntil (*instance, 512, [] (const auto&) { return selfMapsLibrary ("libavformat"); }));
}
