#include "CrashHandler.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql3
{
namespace
{
constexpr int handledSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
constexpr size_t numHandledSignals = sizeof (handledSignals) / sizeof (handledSignals[0]);

// Everything the signal handler needs is prepared here beforehand.
char dumpDirectory[PATH_MAX] {};
// Set with release after the path is complete, so a reader that sees true also sees the whole
// string.
std::atomic<bool> dumpDirectoryReady { false };

// Two slots so that the handler never reads a half-written offset table.
struct ZoneSlot
{
    std::int64_t offsetBefore;
    std::int64_t switchAt; // UTC seconds of the next offset change, or INT64_MAX
    std::int64_t offsetAfter;
};
ZoneSlot zoneSlots[2] {};
// -1 until the first refresh; toLocalSeconds() then returns UTC unchanged.
std::atomic<int> zoneSlot { -1 };
// Orders the writers among themselves. The signal handler does not take it, since it could have
// interrupted the thread that holds it.
std::mutex zoneWriteLock;

// The handlers this code replaced, put back when the code is unloaded.
struct SavedHandlers
{
    struct sigaction previous[numHandledSignals] {};
    struct sigaction installed[numHandledSignals] {};
    bool saved = false;

    ~SavedHandlers()
    {
        if (! saved)
            return;

        for (size_t i = 0; i < numHandledSignals; ++i)
        {
            // SA_SIGINFO tells which of the two handler members is in use, so the flags are
            // compared first and then the matching member.
            struct sigaction current {};
            if (sigaction (handledSignals[i], nullptr, &current) != 0)
                continue;

            // Leave alone what someone else installed after us.
            const bool stillOurs = (current.sa_flags & SA_SIGINFO) == (installed[i].sa_flags & SA_SIGINFO)
                                   && ((current.sa_flags & SA_SIGINFO) != 0 ? current.sa_sigaction == installed[i].sa_sigaction
                                                                            : current.sa_handler == installed[i].sa_handler);
            if (stillOurs)
                sigaction (handledSignals[i], &previous[i], nullptr);
        }
    }
};
// Constructed by install(), so that it is destroyed (and the handlers put back) when this code
// is unloaded or the process exits, before anything registered earlier runs.
SavedHandlers& savedHandlers()
{
    static SavedHandlers handlers;
    return handlers;
}

// Seconds east of UTC including daylight saving, such as 3600 for UTC+1, or 0 if the conversion
// fails. localtime_r is not async-signal-safe, so the offsets are worked out here in advance and
// not in the handler.
std::int64_t gmtOffsetAt (time_t t)
{
    struct tm local {};
    if (localtime_r (&t, &local) == nullptr)
        return 0;
    return (std::int64_t) local.tm_gmtoff;
}

// Keeps the time-zone offsets current while the message loop runs.
// JUCE deletes it when its last user in the process shuts down; the next install makes a new one.
class TimeZoneRefresher : private juce::Timer, public juce::DeletedAtShutdown
{
public:
    TimeZoneRefresher() { startTimer (60 * 1000); }
    ~TimeZoneRefresher() override
    {
        stopTimer();
        wanted.store (false);
    }

    // Makes one on the message thread unless one exists or is on its way.
    static void keepRunning()
    {
        if (! wanted.exchange (true) && ! juce::MessageManager::callAsync ([] { new TimeZoneRefresher(); }))
            wanted.store (false);
    }

    static inline std::atomic<bool> wanted { false };

private:
    void timerCallback() override { CrashHandler::refreshTimeZone(); }
};

void juceCrashCallback (void* signalNumber)
{
    CrashHandler::handleCrash ((int) (juce::pointer_sized_int) signalNumber);
}

//==============================================================================
// Async-signal-safe helpers.
size_t appendText (char* dest, size_t pos, size_t capacity, const char* text) noexcept
{
    // Text that does not fit is cut, with one byte kept for the zero. pos must be below capacity
    // on entry; the returned position is where the next append goes on.
    while (*text != 0 && pos + 1 < capacity)
        dest[pos++] = *text++;
    dest[pos] = 0;
    return pos;
}

size_t appendNumber (char* dest, size_t pos, size_t capacity, long long value, int minDigits) noexcept
{
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Adding one before negating avoids overflow for the smallest value: -5 becomes 4 + 1.
    unsigned long long v = negative ? (unsigned long long) (-(value + 1)) + 1 : (unsigned long long) value;

    do
    {
        // Digits come out last one first and are written backwards below. The do loop makes 0
        // print as one digit, and 5 with minDigits 2 becomes 05.
        digits[n++] = (char) ('0' + (int) (v % 10));
        v /= 10;
    } while (v != 0 && n < 22);

    while (n < minDigits && n < 22)
        digits[n++] = '0';

    if (negative && pos + 1 < capacity)
        dest[pos++] = '-';

    while (n > 0 && pos + 1 < capacity)
        dest[pos++] = digits[--n];

    dest[pos] = 0;
    return pos;
}

struct CivilTime
{
    long long year;
    int month, day, hour, minute, second;
};

CivilTime toCivil (std::int64_t localSeconds) noexcept
{
    auto days = localSeconds / 86400;
    auto secs = localSeconds % 86400;
    // The remainder of a negative time is negative: -1 becomes 86399 seconds of the day before.
    if (secs < 0)
    {
        secs += 86400;
        --days;
    }

    // Counts days from 1 March of year 0, in eras of 400 years or 146097 days, so that a leap day
    // falls at the end of its year. For second 0: z = 719468, era = 4, doe = 135080, yoe = 369,
    // doy = 306, mp = 10, which is 1 January 1970.
    const auto z = days + 719468;
    const auto era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = z - era * 146097;
    const auto yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const auto mp = (5 * doy + 2) / 153;
    const auto d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February, which belong to the next calendar
    // year; hence the 1 added to the year below.
    const auto m = mp < 10 ? mp + 3 : mp - 9;

    CivilTime t;
    t.year = (long long) (yoe + era * 400 + (m <= 2 ? 1 : 0));
    t.month = (int) m;
    t.day = (int) d;
    t.hour = (int) (secs / 3600);
    t.minute = (int) ((secs / 60) % 60);
    t.second = (int) (secs % 60);
    return t;
}

std::int64_t utcNow() noexcept
{
    struct timespec ts {};
    clock_gettime (CLOCK_REALTIME, &ts);
    return (std::int64_t) ts.tv_sec;
}

void writeAll (int fd, const char* data, size_t size) noexcept
{
    // write() may take fewer bytes than asked, so the rest is sent again. Errors other than an
    // interruption drop what is left.
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        size -= (size_t) written;
    }
}

// Cuts the path at each slash after the first character and creates that parent: /a/b makes /a,
// then /a/b. Results are ignored, since mkdir also fails when the directory exists.
void createDirectories (const char* path) noexcept
{
    char partial[PATH_MAX];
    size_t i = 0;

    for (; path[i] != 0 && i + 1 < sizeof (partial); ++i)
    {
        if (path[i] == '/' && i > 0)
        {
            partial[i] = 0;
            ::mkdir (partial, 0755);
        }
        partial[i] = path[i];
    }
    partial[i] = 0;
    ::mkdir (partial, 0755);
}

void prepareDumpDirectory()
{
    if (dumpDirectoryReady.load (std::memory_order_acquire))
        return;

    const auto path = CrashHandler::getDumpDirectory().getFullPathName();
    std::strncpy (dumpDirectory, path.toRawUTF8(), sizeof (dumpDirectory) - 1);
    // strncpy leaves out the terminating zero when it has to cut the text.
    dumpDirectory[sizeof (dumpDirectory) - 1] = 0;
    dumpDirectoryReady.store (true, std::memory_order_release);
}
} // namespace

//==============================================================================
juce::File CrashHandler::getDumpDirectory()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getParentDirectory()
        .getChildFile ("Logs")
        .getChildFile ("Quillotron")
        .getChildFile ("CrashDumps");
}

void CrashHandler::refreshTimeZone()
{
    const std::lock_guard<std::mutex> lock (zoneWriteLock);
    tzset();

    const auto now = (time_t) utcNow();
    constexpr time_t lookAhead = 2 * 60 * 60;

    ZoneSlot slot;
    slot.offsetBefore = gmtOffsetAt (now);
    slot.offsetAfter = gmtOffsetAt (now + lookAhead);
    slot.switchAt = INT64_MAX;

    if (slot.offsetAfter != slot.offsetBefore)
    {
        // The first second that has the new offset.
        time_t lo = now, hi = now + lookAhead;
        // Bisects with lo on the old offset and hi past the change. Two hours are 7200 seconds, so
        // at most 13 steps are needed.
        while (hi - lo > 1)
        {
            const auto mid = lo + (hi - lo) / 2;
            if (gmtOffsetAt (mid) == slot.offsetBefore)
                lo = mid;
            else
                hi = mid;
        }
        slot.switchAt = (std::int64_t) hi;
    }
    else
    {
        slot.offsetAfter = slot.offsetBefore;
    }

    // Fills the slot that is not published and then switches the index, so a handler that
    // interrupts the copy still reads the earlier slot.
    const auto next = zoneSlot.load() == 0 ? 1 : 0;
    zoneSlots[next] = slot;
    zoneSlot.store (next, std::memory_order_release);
}

std::int64_t CrashHandler::toLocalSeconds (std::int64_t utcSeconds) noexcept
{
    const auto index = zoneSlot.load (std::memory_order_acquire);
    if (index < 0)
        return utcSeconds;

    const auto& slot = zoneSlots[index];
    // Holds across a change even before the next refresh: with offsets 3600 and 7200, the second
    // before switchAt gets 3600 and switchAt itself 7200.
    return utcSeconds + (utcSeconds >= slot.switchAt ? slot.offsetAfter : slot.offsetBefore);
}

size_t CrashHandler::formatCrashTime (std::int64_t localSeconds, char* buffer) noexcept
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const auto t = toCivil (localSeconds);
    // The buffer must hold 32 bytes. Second 0 gives "1 Jan 1970 12:00:00am", and a four-digit year
    // needs at most 22 characters.
    constexpr size_t cap = 32;

    size_t pos = 0;
    buffer[0] = 0;
    pos = appendNumber (buffer, pos, cap, t.day, 1);
    pos = appendText (buffer, pos, cap, " ");
    pos = appendText (buffer, pos, cap, months[t.month - 1]);
    pos = appendText (buffer, pos, cap, " ");
    pos = appendNumber (buffer, pos, cap, t.year, 4);
    pos = appendText (buffer, pos, cap, " ");
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const auto hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    pos = appendNumber (buffer, pos, cap, hour12, 1);
    pos = appendText (buffer, pos, cap, ":");
    pos = appendNumber (buffer, pos, cap, t.minute, 2);
    pos = appendText (buffer, pos, cap, ":");
    pos = appendNumber (buffer, pos, cap, t.second, 2);
    pos = appendText (buffer, pos, cap, t.hour < 12 ? "am" : "pm");
    return pos;
}

size_t CrashHandler::formatFileTime (std::int64_t localSeconds, char* buffer) noexcept
{
    const auto t = toCivil (localSeconds);
    // Exactly enough for a four-digit year: "19700101_000000" is 15 characters plus the zero.
    constexpr size_t cap = 16;

    size_t pos = 0;
    buffer[0] = 0;
    pos = appendNumber (buffer, pos, cap, t.year, 4);
    pos = appendNumber (buffer, pos, cap, t.month, 2);
    pos = appendNumber (buffer, pos, cap, t.day, 2);
    pos = appendText (buffer, pos, cap, "_");
    pos = appendNumber (buffer, pos, cap, t.hour, 2);
    pos = appendNumber (buffer, pos, cap, t.minute, 2);
    pos = appendNumber (buffer, pos, cap, t.second, 2);
    return pos;
}

bool CrashHandler::isRefreshingTimeZone() { return TimeZoneRefresher::wanted.load(); }

void CrashHandler::install()
{
    static std::atomic<bool> installed { false };
    bool expected = false;
    if (! installed.compare_exchange_strong (expected, true))
    {
        // Installed by an earlier instance, whose refresher may have gone with JUCE's shutdown.
        refreshTimeZone();
        TimeZoneRefresher::keepRunning();
        return;
    }

    prepareDumpDirectory();
    refreshTimeZone();

    auto& saved = savedHandlers();
    for (size_t i = 0; i < numHandledSignals; ++i)
        sigaction (handledSignals[i], nullptr, &saved.previous[i]);

    juce::SystemStats::setApplicationCrashHandler (juceCrashCallback);

    // System calls interrupted by these signals are not restarted.
    for (size_t i = 0; i < numHandledSignals; ++i)
    {
        struct sigaction action {};
        if (sigaction (handledSignals[i], nullptr, &action) == 0)
        {
            action.sa_flags &= ~SA_RESTART;
            sigaction (handledSignals[i], &action, nullptr);
        }
        sigaction (handledSignals[i], nullptr, &saved.installed[i]);
    }
    saved.saved = true;

    // Keep the time-zone offsets fresh from the message thread.
    TimeZoneRefresher::keepRunning();

    std::fputs ("CrashHandler installed. Dumps will be stored in ", stderr);
    std::fputs (dumpDirectory, stderr);
    std::fputs ("\n", stderr);
    std::fflush (stderr);
}

void CrashHandler::writeCrashLog (int signalNumber)
{
    if (! dumpDirectoryReady.load (std::memory_order_acquire))
        prepareDumpDirectory(); // not prepared by install(): outside a signal handler

    // Read once, so the time in the text and the one in the file name agree.
    const auto local = toLocalSeconds (utcNow());

    char text[128];
    size_t length = 0;
    text[0] = 0;
    char timeText[32];
    formatCrashTime (local, timeText);
    length = appendText (text, length, sizeof (text), "Quillotron crash captured at ");
    length = appendText (text, length, sizeof (text), timeText);
    // Signal 0 stands for a log without a signal, and the line is left out.
    if (signalNumber != 0)
    {
        length = appendText (text, length, sizeof (text), "\nSignal: ");
        length = appendNumber (text, length, sizeof (text), signalNumber, 1);
    }
    length = appendText (text, length, sizeof (text), "\n");

    createDirectories (dumpDirectory);

    char fileTime[16];
    formatFileTime (local, fileTime);
    char path[PATH_MAX + 64];
    size_t pathLength = 0;
    path[0] = 0;
    pathLength = appendText (path, pathLength, sizeof (path), dumpDirectory);
    pathLength = appendText (path, pathLength, sizeof (path), "/CrashLog_");
    pathLength = appendText (path, pathLength, sizeof (path), fileTime);
    pathLength = appendText (path, pathLength, sizeof (path), ".txt");

    // With O_APPEND, a second log in the same second is added to the file instead of replacing it.
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;

    writeAll (fd, text, length + 1); // with the terminating zero byte
    ::fsync (fd);

    static const char announce[] = "Crash log written to: ";
    writeAll (STDERR_FILENO, announce, sizeof (announce) - 1);
    writeAll (STDERR_FILENO, path, pathLength);
    writeAll (STDERR_FILENO, "\n", 1);
    ::close (fd);
}

// The log comes first because SIGKILL cannot be caught: nothing runs after it, neither destructors
// nor exit handlers, and the faulting code is not resumed.
void CrashHandler::handleCrash (int signalNumber)
{
    writeCrashLog (signalNumber);
    ::kill (::getpid(), SIGKILL);
}
} // namespace ql3
