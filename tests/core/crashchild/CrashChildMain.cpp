// Installs the crash handler and then fails as told by its argument:
//   segv | abort | raise <n> | twice (install twice, exit 0) | restore (see below)
#include <core/CrashHandler.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
void previousHandler (int)
{
    static const char text[] = "previous handler\n";
    [[maybe_unused]] auto n = ::write (STDERR_FILENO, text, sizeof (text) - 1);
    ::_exit (42);
}

void raiseAfterUnload()
{
    // Runs after the crash handler's code has put back the previous handlers.
    ::raise (SIGSEGV);
    ::_exit (3);
}

volatile int* nullTarget = nullptr;
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return 2;

    const char* mode = argv[1];

    if (std::strcmp (mode, "restore") == 0)
    {
        // atexit functions registered before the handler's static data run after its destruction.
        std::signal (SIGSEGV, previousHandler);
        std::atexit (raiseAfterUnload);
        ql3::CrashHandler::install();
        std::exit (0);
    }

    ql3::CrashHandler::install();

    if (std::strcmp (mode, "twice") == 0)
    {
        ql3::CrashHandler::install();
        return 0;
    }
    if (std::strcmp (mode, "segv") == 0)
    {
        *nullTarget = 1;
        return 1;
    }
    if (std::strcmp (mode, "abort") == 0)
    {
        std::abort();
    }
    if (std::strcmp (mode, "raise") == 0 && argc > 2)
    {
        ::raise (std::atoi (argv[2]));
        return 1;
    }
    return 2;
}
