// Serving the page's files from the embedded archive: one request opens the archive and
// inflates only its entry. Baseline: copying the same number of bytes out of memory.
#include "editor/WebViewResources.h"

#include <benchmark/benchmark.h>

#include <cstring>

using Quillotron::WebViewResources;

namespace
{
// Fixed levels, passed as the callback that serve takes, so requests see the same values each
// time.
WebViewResources::OutputLevelsDb levels() { return { -20.0f, -21.0f }; }

// The page's script bundle, found through index.html.
juce::String bundlePath()
{
    const auto index = WebViewResources::serve ("/", levels);
    // The length is passed explicitly because the bytes need not end in a null character.
    const juce::String html (reinterpret_cast<const char*> (index->data.data()), index->data.size());
    // Takes the text between the first src=" and the next quote: src="/app.js" gives /app.js. The
    // bundle must therefore be the page's first double-quoted src.
    return html.fromFirstOccurrenceOf ("src=\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
}

// The path must name a resource that exists, since the result is dereferenced in each round. The
// byte total multiplies the last size by the iteration count, so the size must stay the same.
void serve (benchmark::State& state, const juce::String& path)
{
    size_t bytes = 0;
    for (auto _ : state)
    {
        auto resource = WebViewResources::serve (path, levels);
        bytes = resource->data.size();
        benchmark::DoNotOptimize (resource);
    }
    state.SetBytesProcessed ((int64_t) (bytes * (size_t) state.iterations()));
    state.counters["bytes"] = (double) bytes;
}

void BM_CopyBundleSizedBlock (benchmark::State& state)
{
    const auto size = WebViewResources::serve (bundlePath(), levels)->data.size();
    std::vector<std::byte> source (size, std::byte { 1 });
    for (auto _ : state)
    {
        // The vector is allocated and zero-filled before the copy, so the baseline includes both.
        std::vector<std::byte> copy (size);
        std::memcpy (copy.data(), source.data(), size);
        benchmark::DoNotOptimize (copy);
    }
    state.SetBytesProcessed ((int64_t) (size * (size_t) state.iterations()));
}

// The path is looked up while the argument is evaluated, before the timed loop.
void BM_ServeBundle (benchmark::State& state) { serve (state, bundlePath()); }
void BM_ServeIndex (benchmark::State& state) { serve (state, "/"); }
void BM_ServeOutputLevel (benchmark::State& state) { serve (state, "/outputLevel.json"); }

// The result is not dereferenced and no byte count is reported, because this path is meant to find
// nothing.
void BM_ServeMissing (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (WebViewResources::serve ("/no-such-file.js", levels));
}
} // namespace

BENCHMARK (BM_CopyBundleSizedBlock);
BENCHMARK (BM_ServeBundle);
BENCHMARK (BM_ServeIndex);
BENCHMARK (BM_ServeOutputLevel);
BENCHMARK (BM_ServeMissing);
