#pragma once

#include <string>

// Ratios between benchmarks of one run, printed after all benchmarks have run:
// "label: baseline ... ns, candidate ... ns, candidate is R x faster".
namespace ql3bench
{
bool addRatio (const std::string& label, const std::string& baseline, const std::string& candidate);

// Prints how many times faster than real time a benchmark is, when one iteration
// renders audioSecondsPerIteration seconds of audio.
bool addRealTime (const std::string& label, const std::string& benchmark, double audioSecondsPerIteration);
} // namespace ql3bench
