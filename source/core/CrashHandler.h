#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace ql3
{
// Writes a short crash log when the process receives a fatal signal (SIGFPE, SIGILL, SIGSEGV,
// SIGBUS, SIGABRT, SIGSYS), announces it on standard error and kills the process. Installed once
// per process; the previous handlers are put back when this code is unloaded.
class CrashHandler
{
public:
    static void install();
    static juce::File getDumpDirectory();
    static void writeCrashLog (int signalNumber);
    static void handleCrash (int signalNumber);

    // Re-reads the local time-zone offset that the handler uses (the handler itself cannot).
    // Called at installation and then regularly on the message thread.
    static void refreshTimeZone();
    // Whether a refresher runs (or is on its way) on the message thread.
    static bool isRefreshingTimeZone();

    // Formatting used by the handler, async-signal-safe. localSeconds counts seconds since
    // 1970-01-01 00:00 in local time.
    // "7 Mar 2025 3:04:09pm"; returns the length written (buffer of at least 32 bytes).
    static size_t formatCrashTime (std::int64_t localSeconds, char* buffer) noexcept;
    // "20250307_150409"; returns the length written (buffer of at least 16 bytes).
    static size_t formatFileTime (std::int64_t localSeconds, char* buffer) noexcept;
    // Local time for a UTC time (seconds since 1970), from the prepared offsets.
    static std::int64_t toLocalSeconds (std::int64_t utcSeconds) noexcept;

private:
    CrashHandler() = delete;
};
} // namespace ql3
