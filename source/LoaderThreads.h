#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// Lifetimes of the background loader threads. A loader that a destroyed processor had to leave
// running must never run code of a library the host has unloaded: once one is left behind, the
// library stays loaded for the rest of the process, and unloading or leaving the process waits
// (bounded) for the loaders still running.
namespace ql3::loaders
{
struct Lifetime
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

// Starter, before the thread starts: counts the loader as running.
std::shared_ptr<Lifetime> begin();
// The loader's last call.
void end (Lifetime& lifetime);
// Waits until the loader has made its last call; false when the time ran out.
bool waitForEnd (Lifetime& lifetime, int timeoutMs);
// Keeps the library that holds this code loaded until the process ends.
void keepLibraryLoaded();
// Makes leaving the process (or unloading the library) wait up to a few seconds for loaders
// still running; called once the objects loaders use exist, so it runs before they go.
void waitForLoadersAtExit();
// Loaders running now.
int running();
} // namespace ql3::loaders
