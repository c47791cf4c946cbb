/*
 * Opens four shared libraries with dlopen, looks up each listed function by name and hands out one
 * table of pointers to them. The first call of get() or loadError() constructs a function-local
 * static whose constructor does all the work; later calls only read its result. The error string
 * decides the outcome: get() returns the table while it is empty and null otherwise. A failure
 * lasts for the rest of the process, because nothing tries again.
 */
#include "FFmpegLibraries.h"

#include <dlfcn.h>

#include <mutex>

namespace Quillotron
{
namespace
{
// The sonames the build's headers belong to.
#define QL3_SONAME(name, major) "lib" #name ".so." AV_STRINGIFY (major)
// The major version comes from the headers the code is compiled against, so the struct layouts
// match the library opened: a major of 59 gives "libavutil.so.59".
constexpr const char* avutilName = QL3_SONAME (avutil, LIBAVUTIL_VERSION_MAJOR);
constexpr const char* swresampleName = QL3_SONAME (swresample, LIBSWRESAMPLE_VERSION_MAJOR);
constexpr const char* avcodecName = QL3_SONAME (avcodec, LIBAVCODEC_VERSION_MAJOR);
constexpr const char* avformatName = QL3_SONAME (avformat, LIBAVFORMAT_VERSION_MAJOR);
#undef QL3_SONAME

struct Loaded
{
    Loaded()
    {
        // Dependencies first, each with its own namespace of symbols.
        for (auto* handle : { &avutil, &swresample, &avcodec, &avformat })
        {
            const char* name = handle == &avutil ? avutilName
                             : handle == &swresample ? swresampleName
                             : handle == &avcodec ? avcodecName : avformatName;
            // Never unloaded: their dependencies leave thread-key destructors and exit handlers
            // behind that must still find their code when the process's threads end.
            *handle = dlopen (name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            // dlerror() is read at once, as a later dl call may replace its message. Returning
            // here also skips the symbol lookups.
            if (*handle == nullptr)
            {
                error = "FFmpeg's libraries cannot be loaded: " + juce::String (dlerror());
                return;
            }
        }

// Once error is set, the remaining expansions do nothing, so the message names the first missing
// function.
#define QL3_FFMPEG_RESOLVE(library, name)                                                                   \
    if (error.isEmpty())                                                                                    \
    {                                                                                                       \
        functions.name = reinterpret_cast<decltype (functions.name)> (dlsym (library, #name));              \
        if (functions.name == nullptr)                                                                      \
            error = "FFmpeg's libraries lack " #name;                                                       \
    }
        QL3_FFMPEG_FUNCTIONS (QL3_FFMPEG_RESOLVE)
#undef QL3_FFMPEG_RESOLVE
    }

    void* avutil = nullptr;
    void* swresample = nullptr;
    void* avcodec = nullptr;
    void* avformat = nullptr;
    FFmpegLibraries functions;
    juce::String error;
};

Loaded& loaded()
{
    // C++ runs this initialisation once, and other threads that arrive meanwhile wait for it to
    // finish.
    static Loaded libraries;
    return libraries;
}
} // namespace

const FFmpegLibraries* FFmpegLibraries::get()
{
    auto& l = loaded();
    return l.error.isEmpty() ? &l.functions : nullptr;
}

juce::String FFmpegLibraries::loadError() { return loaded().error; }
} // namespace Quillotron
