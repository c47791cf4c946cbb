#include "ErrorManager.h"

#include <new>

namespace Quillotron
{
ErrorManager& ErrorManager::getInstance()
{
    // Never destroyed: a function-local static would be destroyed at exit while a detached
    // loader thread may still report. Made in static storage, not on the heap, so that nothing
    // is left behind when the plug-in is unloaded (a detached loader keeps it loaded).
    alignas (ErrorManager) static unsigned char storage[sizeof (ErrorManager)];
    static ErrorManager* const instance = new (storage) ErrorManager();
    return *instance;
}

namespace
{
thread_local std::uint64_t reportingFor = 0;
}

ErrorManager::ScopedOrigin::ScopedOrigin (std::uint64_t origin) noexcept : previous (std::exchange (reportingFor, origin)) {}

ErrorManager::ScopedOrigin::~ScopedOrigin() { reportingFor = previous; }

void ErrorManager::reportError (ErrorCode code, const juce::String& message, const juce::String& details, const juce::String& filePath)
{
    ErrorInfo info;
    info.origin = reportingFor;
    info.code = code;
    info.severity = ErrorSeverity::Error;
    info.message = message;
    info.details = details;
    info.filePath = filePath;
    info.timestamp = juce::Time::currentTimeMillis();

    Callback callback;
    {
        const juce::ScopedLock sl (lock);
        callback = errorCallback;
    }

    if (callback)
        callback (info);
}

void ErrorManager::setErrorCallback (Callback callback)
{
    Callback previous;
    {
        const juce::ScopedLock sl (lock);
        previous = std::exchange (errorCallback, std::move (callback));
    }
    // previous is destroyed here, outside the lock.
}
} // namespace Quillotron
