// What an open editor costs, read from /proc for the web view's process tree (the plug-in's
// child and WebKit's processes under it): CPU while nothing changes and while audio moves the
// meters, and memory. Reported, not asserted (bench/README.md keeps the figures).
#include "HostOnXServer.h"
#include "ProcessInspection.h"

#include "MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace ql3::test
{
namespace
{
class EditorCost : public HostOnXServer
{
};

// The PSS of every web view process tree of this process, in kB.
long webViewTreesPssKb()
{
    long total = 0;
    for (auto pid : webViewChildren())
        total += processTreePssKb (pid);
    return total;
}

// Percent of one core the tree used over the next seconds, the message loop running; each
// process's share into `shares`.
double cpuPercentOver (int root, double seconds, juce::String& shares)
{
    std::vector<std::pair<int, double>> before;
    for (auto pid : processTree (root))
        before.emplace_back (pid, processCpuSeconds (pid));
    pumpMessagesFor ((int) (seconds * 1000.0));
    double total = 0.0;
    shares.clear();
    for (const auto& [pid, used] : before)
    {
        const double percent = 100.0 * (processCpuSeconds (pid) - used) / seconds;
        total += percent;
        shares << processName (pid) << " " << juce::String (percent, 1) << " %; ";
    }
    return total;
}
} // namespace

TEST_F (EditorCost, ReportsTheWebViewsCpuAndMemory)
{
    auto instance = host.createPreparedInstance();
    ASSERT_NE (instance, nullptr) << host.lastError();

    EditorWindow window (*instance);
    int child = 0;
    ASSERT_TRUE (pumpMessagesUntil ([&]
                                    {
                                        const auto children = webViewChildren();
                                        child = children.empty() ? 0 : children.front();
                                        return child != 0 && hasPageProcess (child);
                                    },
                                    20000));
    pumpMessagesFor (2000); // the page loaded and settled

    juce::String idleShares, movingShares;
    const double idle = cpuPercentOver (child, 4.0, idleShares);

    // The host's signal through the plug-in at real time: the meters move.
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (juce::int64 start = 0; ! stop.load(); start += 512)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, 0.3f * (float) std::sin (0.05 * (double) (start + i)) * (float) (0.5 + 0.5 * std::sin (1.0e-4 * (double) start)));
            instance->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::microseconds (10667));
        }
    });
    const double moving = cpuPercentOver (child, 4.0, movingShares);
    stop.store (true);
    audio.join();

    const auto pss = processTreePssKb (child);
    std::cout << "web view processes, percent of one core: " << juce::String (idle, 1) << " with nothing changing, "
              << juce::String (moving, 1) << " with the meters moving (" << movingShares << "); PSS " << pss / 1024 << " MB"
              << std::endl;
    RecordProperty ("cpu_idle_percent", juce::String (idle, 1).toStdString());
    RecordProperty ("cpu_meters_percent", juce::String (moving, 1).toStdString());
    RecordProperty ("pss_kb", (int) pss);
    EXPECT_GT (pss, 0);
}

// Two instances' editors open at once: what the second one's web view adds to the first's.
TEST_F (EditorCost, ReportsWhatASecondEditorAdds)
{
    auto first = host.createPreparedInstance();
    auto second = host.createPreparedInstance();
    ASSERT_NE (first, nullptr) << host.lastError();
    ASSERT_NE (second, nullptr) << host.lastError();

    const auto pagesUp = [] (size_t count)
    {
        return pumpMessagesUntil ([count]
                                  {
                                      size_t pages = 0;
                                      for (auto pid : webViewChildren())
                                          pages += hasPageProcess (pid) ? 1 : 0;
                                      return pages == count;
                                  },
                                  20000);
    };
    EditorWindow one (*first);
    ASSERT_TRUE (pagesUp (1));
    pumpMessagesFor (2000);
    const auto alone = webViewTreesPssKb();
    EditorWindow two (*second, { 500, 20 });
    ASSERT_TRUE (pagesUp (2));
    pumpMessagesFor (2000);
    const auto both = webViewTreesPssKb();
    std::cout << "PSS of the web views' processes: " << alone / 1024 << " MB with one editor, " << both / 1024
              << " MB with two (the second adds " << (both - alone) / 1024 << " MB)" << std::endl;
    RecordProperty ("pss_one_editor_kb", (int) alone);
    RecordProperty ("pss_two_editors_kb", (int) both);
    EXPECT_GT (both, alone);
}
} // namespace ql3::test
