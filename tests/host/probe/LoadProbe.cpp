// A minimal host process for what loading the plug-in's shared object does to a process:
//   load-probe load <so>    loads it; prints the files it mapped ("mapped N") and "ffmpeg 0|1"
//   load-probe unload <so>  loads it, enters and leaves the module, releases its factory and
//                           unloads it; prints "unmapped" or "still mapped"
// Exits 2 with dlerror's text when the object does not load.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace
{
std::set<std::string> mappedFiles()
{
    std::set<std::string> files;
    std::ifstream maps ("/proc/self/maps");
    for (std::string line; std::getline (maps, line);)
        if (const auto slash = line.find ('/'); slash != std::string::npos)
            files.insert (line.substr (slash));
    return files;
}
} // namespace

// The first three functions of every VST3 interface (FUnknown). Not in the anonymous namespace:
// the compiler would take this file's (no) implementations for all there are.
struct Unknown
{
    virtual int queryInterface (const char*, void**) = 0;
    virtual unsigned addRef() = 0;
    virtual unsigned release() = 0;
};

// The entry points' own types live in the VST3 SDK; clang's function-type check would object to
// calling them through these.
#if defined(__clang__)
__attribute__ ((no_sanitize ("function")))
#endif
int main (int argc, char** argv)
{
    if (argc != 3)
        return 1;
    const std::string mode = argv[1], object = argv[2];

    const auto before = mappedFiles();
    void* handle = dlopen (object.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::printf ("%s\n", dlerror());
        return 2;
    }

    if (mode == "load")
    {
        int added = 0;
        bool ffmpeg = false;
        for (const auto& file : mappedFiles())
            if (before.count (file) == 0)
            {
                ++added;
                ffmpeg = ffmpeg || file.find ("libav") != std::string::npos;
            }
        std::printf ("mapped %d\nffmpeg %d\n", added, ffmpeg ? 1 : 0);
        return 0;
    }

    using Entry = bool (*) (void*);
    using Exit = bool (*)();
    using Factory = Unknown* (*)();
    auto entry = reinterpret_cast<Entry> (dlsym (handle, "ModuleEntry"));
    auto leave = reinterpret_cast<Exit> (dlsym (handle, "ModuleExit"));
    auto factory = reinterpret_cast<Factory> (dlsym (handle, "GetPluginFactory"));
    if (entry == nullptr || leave == nullptr || factory == nullptr || ! entry (handle))
        return 3;
    if (auto* f = factory())
        f->release();
    leave();
    dlclose (handle);
    std::printf (mappedFiles().count (object) != 0 ? "still mapped\n" : "unmapped\n");
    return 0;
}
