#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace Quillotron
{
enum class ErrorCode : std::int32_t
{
    FileNotFound = 1000,
    PlaylistItemLoadFailed = 3002
};

enum class ErrorSeverity : std::int32_t
{
    Info = 0,
    Warning = 1,
    Error = 2,
    Critical = 3
};

struct ErrorInfo
{
    ErrorCode code = ErrorCode::FileNotFound;
    ErrorSeverity severity = ErrorSeverity::Error;
    juce::String message;
    juce::String details;
    juce::String filePath;
    std::int64_t timestamp = 0;
    std::uint64_t origin = 0; // the plug-in instance the error concerns (ScopedOrigin); 0 for none
};

// Process-wide sink for errors the user should see. Each report is stamped and handed to the
// one registered callback, on the reporting thread, with no lock held.
class ErrorManager
{
public:
    using Callback = std::function<void (const ErrorInfo&)>;

    // The instance is never destroyed, so threads that outlive every plug-in instance (also
    // during process exit) can still report.
    static ErrorManager& getInstance();

    void reportError (ErrorCode code, const juce::String& message, const juce::String& details, const juce::String& filePath);

    // While one lives, reports made on its thread carry `origin` (an instance's identifier), so
    // that the callback can show them in that instance's window. Nests.
    class ScopedOrigin
    {
    public:
        explicit ScopedOrigin (std::uint64_t origin) noexcept;
        ~ScopedOrigin();

    private:
        std::uint64_t previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedOrigin)
    };

    // Replaces the callback; an empty function clears it. A report that copied the previous
    // callback just before may still call that copy once after this returns.
    void setErrorCallback (Callback callback);

private:
    ErrorManager() = default;
    ~ErrorManager() = default;

    juce::CriticalSection lock;
    Callback errorCallback;

    JUCE_DECLARE_NON_COPYABLE (ErrorManager)
};
} // namespace Quillotron
