/*
 * Counts the running loader threads in one atomic and gives each a Lifetime, whose done flag, set
 * under its lock, lets waitForEnd wait for that loader alone.
 */
#include "LoaderThreads.h"

#include <chrono>
#include <thread>

#include <dlfcn.h>

namespace ql3::loaders
{
namespace
{
std::atomic<int> live { 0 };
}

std::shared_ptr<Lifetime> begin()
{
    live.fetch_add (1);
    return std::make_shared<Lifetime>();
}

void end (Lifetime& lifetime)
{
    {
        const std::lock_guard<std::mutex> guard (lifetime.lock);
        lifetime.done = true;
    }
    lifetime.ended.notify_all();
    live.fetch_sub (1);
}

bool waitForEnd (Lifetime& lifetime, int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lifetime.lock);
    // The predicate also covers a loader that ended before the wait began.
    return lifetime.ended.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&] { return lifetime.done; });
}

void keepLibraryLoaded()
{
    static std::once_flag once;
    std::call_once (once, [] {
        Dl_info info {};
        if (dladdr (reinterpret_cast<void*> (&keepLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
            dlopen (info.dli_fname, RTLD_NOW | RTLD_NODELETE); // never closed
    });
}

void waitForLoadersAtExit()
{
    struct ExitWait
    {
        ~ExitWait()
        {
            // Runs with the destructors of static objects. 5000 sleeps of 1 ms make the limit
            // about five seconds; the wait ends earlier once the count is 0.
            for (int i = 0; i < 5000 && live.load() > 0; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    };
    static ExitWait wait;
}

int running() { return live.load(); }
} // namespace ql3::loaders
