/*
 * Converts stereo audio between sample rates with a streaming libsoxr resampler, letting callers
 * read from any output position. read() splits a request into silence outside the output and
 * converted samples inside it, restarting or skipping ahead when the position doesn't follow on.
 * pull() does the converting, getting source samples through the caller's fetch callback as the
 * resampler uses them up. nextInput and nextOutput must advance together with the resampler's
 * internal state, so a jump goes through restart(), which resets all three.
 */
#include "RateConverter.h"

#include <soxr.h>

#include <dlfcn.h>

#include <cmath>
#include <numeric>

namespace Quillotron
{
namespace
{
constexpr int chunk = 4096;
// Input samples converted before a restarted read's first sample: the high-quality filter spans
// far fewer, so the samples at the read are those of a conversion from the start.
constexpr juce::int64 settle = 4096;
// A read this far ahead of the converter is reached by converting on rather than restarting.
constexpr juce::int64 skipLimit = 65536;

// The upper bound keeps the cast to int64 exact and leaves room for a length times a rate in
// outputLengthFor(). NaN fails the comparisons and counts as not whole.
bool isWhole (double rate) noexcept
{
    return rate > 0.0 && rate < 1.0e9 && std::floor (rate) == rate;
}

// libsoxr, opened the first time a file needs converting (not when the plug-in loads: it brings
// libgomp into the host) and kept for the rest of the process, as libgomp cannot be unloaded.
struct SoxrLibrary
{
// One list drives both the members and their lookup, so a function added here is declared and
// resolved together.
#define QL3_SOXR_FUNCTIONS(X) X (soxr_create) X (soxr_process) X (soxr_clear) X (soxr_delete) \
    X (soxr_io_spec) X (soxr_quality_spec) X (soxr_runtime_spec)
// decltype takes the signature from soxr.h without referring to the symbol, so nothing has to be
// linked against libsoxr.
#define QL3_SOXR_MEMBER(name) decltype (&::name) name = nullptr;
    QL3_SOXR_FUNCTIONS (QL3_SOXR_MEMBER)
#undef QL3_SOXR_MEMBER

    static const SoxrLibrary* get()
    {
        // The static initialiser runs once, even with several threads arriving together. A failure
        // is kept as well: later calls return nullptr without trying again.
        static const SoxrLibrary* const library = [] () -> const SoxrLibrary* {
            static SoxrLibrary l;
            auto* handle = dlopen ("libsoxr.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (handle == nullptr)
            {
                error() = "libsoxr cannot be loaded: " + juce::String (dlerror());
                return nullptr;
            }
#define QL3_SOXR_RESOLVE(name)                                                        \
    l.name = reinterpret_cast<decltype (l.name)> (dlsym (handle, #name));            \
    if (l.name == nullptr)                                                            \
    {                                                                                 \
        error() = "libsoxr lacks " #name;                                             \
        return nullptr;                                                               \
    }
            QL3_SOXR_FUNCTIONS (QL3_SOXR_RESOLVE)
#undef QL3_SOXR_RESOLVE
            return &l;
        }();
        return library;
    }

    // Filled while get() initialises, so call get() before reading it.
    static juce::String& error()
    {
        static juce::String text;
        return text;
    }
#undef QL3_SOXR_FUNCTIONS
};
} // namespace

struct RateConverter::Soxr
{
    // A handle exists only if the library loaded, so library needs no check of its own here.
    ~Soxr()
    {
        if (handle != nullptr)
            library->soxr_delete (handle);
    }
    const SoxrLibrary* library = SoxrLibrary::get();
    soxr_t handle = nullptr;
};

RateConverter::RateConverter (double in, double out, juce::int64 length)
    : soxr (std::make_unique<Soxr>()),
      inputRate (in),
      outputRate (out),
      inputLength (juce::jmax<juce::int64> (0, length)),
      outputLength (outputLengthFor (in, out, length))
{
    if (isWhole (in) && isWhole (out))
    {
        // Reduces the rates to the smallest steps that meet exactly: 44100 to 48000 has g = 300,
        // so input sample 147 falls on output sample 160. restart() relies on these steps.
        const auto g = std::gcd ((juce::int64) in, (juce::int64) out);
        gridInput = (juce::int64) in / g;
        gridOutput = (juce::int64) out / g;
    }

    const auto* lib = soxr->library;
    soxr_error_t error = nullptr;
    if (lib != nullptr && in > 0.0 && out > 0.0)
    {
        // The _S formats are split channels, one pointer each, matching the pointer arrays pull()
        // passes.
        const auto io = lib->soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const auto quality = lib->soxr_quality_spec (SOXR_HQ, SOXR_LINEAR_PHASE);
        const auto runtime = lib->soxr_runtime_spec (1);
        soxr->handle = lib->soxr_create (in, out, 2, &error, &io, &quality, &runtime);
    }
    // A null handle marks the converter as unusable; read() then gives silence and returns false.
    if (error != nullptr)
        soxr->handle = nullptr;

    input.setSize (2, chunk);
    discard.setSize (2, chunk);
}

RateConverter::~RateConverter() = default;

// Rounds up, so a partly covered last output sample counts. Whole rates use integers to avoid
// rounding errors: 442 samples from 44100 to 48000 are 481.09, giving 482, while 441 give exactly
// 480.
juce::int64 RateConverter::outputLengthFor (double in, double out, juce::int64 length) noexcept
{
    const auto n = juce::jmax<juce::int64> (0, length);
    if (isWhole (in) && isWhole (out))
        return (n * (juce::int64) out + (juce::int64) in - 1) / (juce::int64) in;
    return in > 0.0 && out > 0.0 ? (juce::int64) std::ceil ((double) n * out / in) : 0;
}

// Loads the library if nothing has yet; the text is empty when conversion is available.
juce::String RateConverter::unavailableReason()
{
    return SoxrLibrary::get() == nullptr ? SoxrLibrary::error() : juce::String();
}

// Starts the resampler afresh somewhat before outputStart; read() then discards output up to it.
// From 44100 to 48000 with outputStart 48000: input 44100 less 4096 is 40004, lowered to 39984
// (272 * 147), so nextOutput is 43520 (272 * 160) and 4480 samples are discarded.
void RateConverter::restart (juce::int64 outputStart)
{
    soxr->library->soxr_clear (soxr->handle);
    auto first = (juce::int64) std::floor ((double) outputStart * inputRate / outputRate) - settle;
    first = juce::jmax<juce::int64> (0, first);
    // Off the grid, the first output would lie at a fraction of an output sample, and the result
    // would be shifted against a conversion from the start.
    first -= first % gridInput; // on the output's grid
    nextInput = first;
    nextOutput = isWhole (inputRate) && isWhole (outputRate) ? first / gridInput * gridOutput
                                                             : (juce::int64) std::llround ((double) first * outputRate / inputRate);
    flushed = false;
    inputOffset = inputFill = 0;
}

// Writes exactly count samples from nextOutput on. Input the resampler doesn't take stays in the
// buffer between inputOffset and inputFill for the next call.
bool RateConverter::pull (juce::AudioBuffer<float>& dest, int destStart, int count, const Fetch& fetch)
{
    int done = 0;
    bool ok = true;
    while (done < count)
    {
        if (inputOffset == inputFill && ! flushed && nextInput < inputLength)
        {
            const int n = (int) juce::jmin<juce::int64> (chunk, inputLength - nextInput);
            fetch (input, 0, n, nextInput);
            nextInput += n;
            inputOffset = 0;
            inputFill = n;
        }

        const float* in[2] { input.getReadPointer (0, inputOffset), input.getReadPointer (1, inputOffset) };
        float* out[2] { dest.getWritePointer (0, destStart + done), dest.getWritePointer (1, destStart + done) };
        size_t taken = 0, given = 0;
        const bool haveInput = inputOffset < inputFill;
        soxr_error_t error = nullptr;
        if (haveInput)
            error = soxr->library->soxr_process (soxr->handle, in, (size_t) (inputFill - inputOffset), &taken, out,
                                                 (size_t) (count - done), &given);
        else
        {
            // A null input tells soxr that the input has ended, so it releases the samples its
            // filter still holds. After this it needs soxr_clear, done in restart(), before taking
            // input again.
            error = soxr->library->soxr_process (soxr->handle, nullptr, 0, nullptr, out, (size_t) (count - done), &given);
            flushed = true;
        }
        inputOffset += (int) taken;
        done += (int) given;
        if (error != nullptr)
        {
            ok = false;
            break;
        }
        if (! haveInput && given == 0)
            break; // all of the input's end is out
    }
    // After an error or an early end, the rest becomes silence rather than whatever dest held.
    if (done < count)
        for (int c = 0; c < 2; ++c)
            dest.clear (c, destStart + done, count - done);
    // Advances by the full count, silence included, so the next consecutive read still matches the
    // position.
    nextOutput += count;
    return ok;
}

// Each turn of the loop handles one stretch: before 0, inside the output, or past its end. With
// outputStart -30 and count 100, 30 samples are cleared and 70 are converted from 0.
bool RateConverter::read (juce::AudioBuffer<float>& dest, int destStart, int count, juce::int64 outputStart, const Fetch& fetch)
{
    if (soxr->handle == nullptr)
    {
        for (int c = 0; c < 2; ++c)
            dest.clear (c, destStart, count);
        return false;
    }

    bool ok = true;
    while (count > 0)
    {
        if (outputStart < 0 || outputStart >= outputLength)
        {
            const int n = outputStart < 0 ? (int) juce::jmin<juce::int64> (count, -outputStart) : count;
            for (int c = 0; c < 2; ++c)
                dest.clear (c, destStart, n);
            destStart += n;
            count -= n;
            outputStart += n;
            continue;
        }

        // The resampler only moves forward, so going back needs a restart, as does a negative
        // nextOutput.
        if (nextOutput < 0 || outputStart < nextOutput || outputStart - nextOutput > skipLimit)
            restart (outputStart);
        // Discards in pieces because the discard buffer holds one chunk. pull() stands before &&
        // so that it still runs, and the position still advances, after an earlier failure.
        while (nextOutput < outputStart)
            ok = pull (discard, 0, (int) juce::jmin<juce::int64> (chunk, outputStart - nextOutput), fetch) && ok;

        const int n = (int) juce::jmin<juce::int64> (count, outputLength - outputStart);
        ok = pull (dest, destStart, n, fetch) && ok;
        destStart += n;
        count -= n;
        outputStart += n;
    }
    return ok;
}

// Converts a whole buffer in one read. If conversion is unavailable, the result has its full
// length but is silent.
juce::AudioBuffer<float> RateConverter::convert (const juce::AudioBuffer<float>& source, double inputRate, double outputRate)
{
    RateConverter converter (inputRate, outputRate, source.getNumSamples());
    juce::AudioBuffer<float> result (2, (int) converter.getOutputLength());
    const int channels = source.getNumChannels();
    converter.read (result, 0, result.getNumSamples(), 0, [&] (juce::AudioBuffer<float>& dest, int destStart, int n, juce::int64 start) {
        // A mono source feeds both channels; channels beyond the second are ignored.
        for (int c = 0; c < 2; ++c)
            dest.copyFrom (c, destStart, source, juce::jmin (c, channels - 1), (int) start, n);
    });
    return result;
}
} // namespace Quillotron
