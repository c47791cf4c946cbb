#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace Quillotron::messageThread
{
// True on JUCE's message thread.
inline bool isCurrent() noexcept
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// True where message-thread data (the state tree, listener lists) may be touched: on the
// message thread, on a thread that holds the MessageManagerLock, or when there is no message
// manager at all (single-threaded use).
inline bool mayTouchModel() noexcept
{
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        return mm->currentThreadHasLockedMessageManager();
    return true;
}

// Runs on the message thread, or holds the MessageManagerLock while the caller's thread works
// on the model.
class ModelAccess
{
public:
    ModelAccess()
    {
        if (! mayTouchModel())
            lock = std::make_unique<juce::MessageManagerLock>();
    }

private:
    std::unique_ptr<juce::MessageManagerLock> lock;
};

// Shared with every call an object posts; cleared by the object's destructor (which runs on the
// message thread or under the MessageManagerLock), so a call delivered later does nothing.
struct AliveToken
{
    std::atomic<bool> alive { true };
};

using AliveTokenPtr = std::shared_ptr<AliveToken>;

// Posts fn to the message thread; it runs only while token is alive. Returns false when the
// message was dropped (no message manager, or it is shutting down).
inline bool post (const AliveTokenPtr& token, std::function<void()> fn)
{
    return juce::MessageManager::callAsync ([token, f = std::move (fn)]
    {
        if (token->alive.load (std::memory_order_acquire))
            f();
    });
}
} // namespace Quillotron::messageThread
