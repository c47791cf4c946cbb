#pragma once

// What a process holds, read from /proc: children, process trees, memory, descriptors,
// threads and mapped libraries. Linux only.

#include <juce_core/juce_core.h>

#include <vector>

namespace ql3::test
{
// Process ids whose parent is the given one.
std::vector<int> childProcesses (int parent);

// The given process and all its descendants.
std::vector<int> processTree (int root);

// The short command name of a process ("" when it is gone).
juce::String processName (int pid);

// Whether the process still runs (a zombie counts as gone).
bool processRuns (int pid);

// CPU time (user and system) a process, or a process tree, has used, in seconds.
double processCpuSeconds (int pid);
double processTreeCpuSeconds (int root);

// Proportional set size of a process tree in kB (smaps_rollup summed).
long processTreePssKb (int root);

int countOpenDescriptors();
int countThreads();

// This process's web view children (the plug-in's child processes, which parent WebKit's own),
// and whether such a child has WebKit's page process under it yet.
std::vector<int> webViewChildren();
bool hasPageProcess (int webViewChild);

// Whether this process maps a file whose name contains the text.
bool selfMapsLibrary (const juce::String& nameFragment);
} // namespace ql3::test
