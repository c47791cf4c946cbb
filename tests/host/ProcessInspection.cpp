/*
 * Answers questions about processes by reading /proc afresh on every call; nothing is cached, so
 * two calls can see different processes. The tree functions rest on a scan of all processes for a
 * given parent id. A process may end between being listed and being read: its files then read as
 * empty text, and it drops out or adds zero.
 */
#include "ProcessInspection.h"

#include <dirent.h>
#include <unistd.h>

namespace ql3::test
{
namespace
{
// Fields after the command name of /proc/<pid>/stat: state is [0], parent [1].
juce::StringArray statFields (int pid)
{
    // The command name may itself contain spaces and parentheses, so the split starts after the
    // last one: "7 (a) b) S 1" gives "S" and "1".
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
}
} // namespace

std::vector<int> childProcesses (int parent)
{
    std::vector<int> result;
    if (auto* dir = opendir ("/proc"))
    {
        while (auto* e = readdir (dir))
        {
            // atoi gives 0 for entries that are not numbers, such as "self" or "meminfo", so only
            // process directories pass.
            const auto pid = atoi (e->d_name);
            if (pid <= 0)
                continue;
            const auto fields = statFields (pid);
            if (fields.size() > 1 && fields[1].getIntValue() == parent)
                result.push_back (pid);
        }
        closedir (dir);
    }
    return result;
}

std::vector<int> processTree (int root)
{
    std::vector<int> tree { root };
    // The list is also the queue of a breadth-first walk, so it grows while it is read; an index
    // stays valid when push_back reallocates, an iterator would not. Root 10 with children 20 and
    // 30, and 40 under 20, gives 10, 20, 30, 40.
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto c : childProcesses (tree[i]))
            tree.push_back (c);
    return tree;
}

juce::String processName (int pid)
{
    return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
}

bool processRuns (int pid)
{
    const auto fields = statFields (pid);
    return fields.size() > 0 && fields[0] != "Z" && fields[0] != "X";
}

double processCpuSeconds (int pid)
{
    // After the command's closing parenthesis: state, then fields 4 to 13, then utime, stime.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
    if (fields.size() <= 13)
        return 0.0;
    return (fields[11].getDoubleValue() + fields[12].getDoubleValue()) / (double) sysconf (_SC_CLK_TCK);
}

double processTreeCpuSeconds (int root)
{
    double seconds = 0.0;
    for (auto pid : processTree (root))
        seconds += processCpuSeconds (pid);
    return seconds;
}

long processTreePssKb (int root)
{
    long total = 0;
    for (auto pid : processTree (root))
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/smaps_rollup").loadFileAsString());
        // Pss divides each shared page among the processes that map it, so the sum does not count
        // shared pages several times. The colon keeps out lines such as "Pss_Anon:".
        for (auto& line : lines)
            if (line.startsWith ("Pss:"))
                total += line.fromFirstOccurrenceOf ("Pss:", false, false).trim().getLargeIntValue();
    }
    return total;
}

int countOpenDescriptors()
{
    // The listing holds a descriptor of its own while it runs, which is counted too.
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}

int countThreads()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

bool selfMapsLibrary (const juce::String& nameFragment)
{
    return juce::File ("/proc/self/maps").loadFileAsString().contains (nameFragment);
}

std::vector<int> webViewChildren()
{
    std::vector<int> result;
    // A zombie keeps its name until it is reaped, so the name alone does not show that a child is
    // alive.
    for (auto pid : childProcesses (getpid()))
        if (processName (pid).startsWith ("quillotron-web") && processRuns (pid))
            result.push_back (pid);
    return result;
}

bool hasPageProcess (int webViewChild)
{
    for (auto pid : processTree (webViewChild))
        if (processName (pid).startsWith ("WebKitWebProces"))
            return true;
    return false;
}
} // namespace ql3::test
