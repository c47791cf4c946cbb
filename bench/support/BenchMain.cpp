/*
 * Runs the benchmarks and then prints how they compare. Other sources add ratio and real-time
 * entries during static initialisation. While the benchmarks run, a console reporter also records
 * each one's time per iteration in nanoseconds, and after the run the entries are matched to those
 * times by name.
 */
#include "BenchRatios.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <map>
#include <vector>

namespace ql3bench
{
namespace
{
    struct Ratio
    {
        std::string label, baseline, candidate;
    };
    struct RealTime
    {
        std::string label, benchmark;
        double seconds;
    };

    std::vector<Ratio>& ratios()
    {
        // A local static is constructed on first use. Entries arrive from initialisers in other
        // source files, whose order against this one is not defined, so a plain global list might
        // not exist yet.
        static std::vector<Ratio> r;
        return r;
    }
    std::vector<RealTime>& realTimes()
    {
        static std::vector<RealTime> r;
        return r;
    }

    // Console output as usual, plus the time per iteration of every benchmark.
    class CollectingReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            for (const auto& run : runs)
                if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                    nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime() * toNanoseconds (run.time_unit);
            ConsoleReporter::ReportRuns (runs);
        }
        std::map<std::string, double> nanoseconds;

    private:
        static double toNanoseconds (benchmark::TimeUnit unit)
        {
            switch (unit)
            {
                case benchmark::kSecond: return 1e9;
                case benchmark::kMillisecond: return 1e6;
                case benchmark::kMicrosecond: return 1e3;
                default: return 1.0;
            }
        }
    };
} // namespace

// The return value is constant; it lets callers register from the initialiser of a global and
// chain calls with &&.
bool addRatio (const std::string& label, const std::string& baseline, const std::string& candidate)
{
    ratios().push_back ({ label, baseline, candidate });
    return true;
}

bool addRealTime (const std::string& label, const std::string& benchmark, double seconds)
{
    realTimes().push_back ({ label, benchmark, seconds });
    return true;
}

static void printSummary (const std::map<std::string, double>& ns)
{
    std::printf ("\n");
    for (const auto& r : ratios())
    {
        const auto b = ns.find (r.baseline), c = ns.find (r.candidate);
        // A benchmark that a filter excluded has no time, so its line is skipped.
        if (b == ns.end() || c == ns.end())
            continue;
        // Baseline over candidate: 300 ns against 100 ns prints 3.00x.
        std::printf ("%s: %s %.1f ns, %s %.1f ns, ratio %.2fx\n", r.label.c_str(), r.baseline.c_str(), b->second,
                     r.candidate.c_str(), c->second, b->second / c->second);
    }
    for (const auto& r : realTimes())
    {
        const auto b = ns.find (r.benchmark);
        if (b == ns.end())
            continue;
        // Audio time over processing time: a block of 512 / 48000 s is about 10666667 ns, so 10000
        // ns per block prints 1067x.
        std::printf ("%s: %.1f ns per block, %.0fx real time\n", r.label.c_str(), b->second, r.seconds * 1e9 / b->second);
    }
}
} // namespace ql3bench

// JUCE is initialised for the whole run (the calling thread is the message thread).
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is an error and nothing runs.
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    ql3bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    ql3bench::printSummary (reporter.nanoseconds);
    benchmark::Shutdown();
    return 0;
}
