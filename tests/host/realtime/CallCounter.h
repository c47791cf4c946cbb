#pragma once

// Counts what a thread does while it runs the plug-in's process(): this executable defines the C
// library's allocation, lock, wait and I/O functions and operator new and delete (and exports them,
// so the loaded bundle's calls come here first) and forwards each to the C library. A call made
// inside a ScopedCount is sorted by its call stack:
//  - ours: a frame of the bundle outside the framework (JUCE, the VST3 SDK, the C++ library) is on
//    the stack, so our code made the call or called what made it;
//  - the framework's: only framework frames of the bundle (JUCE's VST3 client on its own);
//  - the host's: no frame of the bundle (JUCE's hosting code in this executable).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ql3::rt
{
enum class Call
{
    malloc, calloc, realloc, free, posixMemalign, alignedAlloc, memalign, operatorNew, operatorDelete,
    mutexLock, mutexTrylock, rwlock, condSignal, condBroadcast, condWait, semPost, semWait,
    write, read, poll, nanosleep, schedYield,
    count
};

const char* name (Call call);

// Reads the bundle's symbol table (the shared object must be loaded). False with a reason when it
// cannot be read.
bool attributeTo (const std::string& sharedObjectPath, std::string& error);

// Counts this thread's calls while it lives (nesting allowed).
struct ScopedCount
{
    ScopedCount() noexcept;
    ~ScopedCount();
};

enum class Owner { ours, framework, host };

struct Tally
{
    std::array<std::uint64_t, (size_t) Call::count> calls {};
    std::uint64_t total() const;
};

struct Report
{
    Tally ours, framework, host;
    // The stacks of the first calls of ours (symbol names, innermost first), and the innermost
    // framework function of each kind of the framework's calls with its count.
    std::vector<std::string> ourStacks;
    std::vector<std::pair<std::string, std::uint64_t>> frameworkSites;
    std::vector<std::string> frameworkStacks; // the first call's stack at each site
};

// What was counted since the last reset.
Report report();
void reset();
} // namespace ql3::rt
