/*
 * Counts calls that allocate, lock, wait or enter the kernel, and sorts them by whose code led to
 * them. The functions at the end stand in for libc's and for the global operator new and delete;
 * they report to note and then forward to the real implementation. While a ScopedCount lives on
 * the calling thread, note takes a stack trace and looks its addresses up in the symbol table that
 * attributeTo loaded. Run attributeTo first, count inside a ScopedCount, and call reset and report
 * outside it, because they share global tables with note.
 */
#include "CallCounter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// glibc's own allocator entry points: forwarding to them needs no dlsym (which allocates).
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void __libc_free (void*);
extern "C" void* __libc_memalign (size_t, size_t);

namespace ql3::rt
{
namespace
{
// How many ScopedCounts are alive on this thread; calls on other threads are not recorded. The
// initial-exec model reaches the variable directly, where a dynamic model may allocate on a
// thread's first access and so lead from malloc back into malloc.
thread_local int counting __attribute__ ((tls_model ("initial-exec"))) = 0;
// Set while note works, so that hooked functions which backtrace itself calls are neither counted
// nor start note again.
thread_local bool inHook __attribute__ ((tls_model ("initial-exec"))) = false;

constexpr int numCalls = (int) Call::count;
constexpr int maxFrames = 64;

// Indexed by Owner, then by Call. Atomic increments need no mutex, whose lock would pass through
// the hooks as well.
std::atomic<std::uint64_t> tallies[3][numCalls];

// The bundle's functions, read once before counting starts and only read while counting.
struct Symbols
{
    std::uintptr_t base = 0, end = 0;
    // Four parallel arrays sorted by start, so one index serves them all. Starts are offsets from
    // base, as nm prints them.
    std::vector<std::uintptr_t> starts, sizes;
    std::vector<std::string> names;
    std::vector<char> ours;

    // The symbol holding offset, -1 when none.
    int find (std::uintptr_t offset) const noexcept
    {
        // The candidate is the last symbol that starts at or before the offset. With starts 0x100
        // and 0x200 and a first size of 0x50, offset 0x120 gives 0, while 0x180 lies in the gap
        // and gives -1. A size of 0 is taken as 1, so the start itself still matches.
        const auto it = std::upper_bound (starts.begin(), starts.end(), offset);
        if (it == starts.begin())
            return -1;
        const auto i = (size_t) (it - starts.begin() - 1);
        return offset < starts[i] + std::max<std::uintptr_t> (sizes[i], 1) ? (int) i : -1;
    }
} symbols;

struct OurStack
{
    Call call;
    int depth;
    void* frames[maxFrames];
};
constexpr int maxOurStacks = 24;
OurStack ourStacks[maxOurStacks];
// Goes on rising past maxOurStacks, so it has to be clamped before it is used as the number of
// stacks kept.
std::atomic<int> numOurStacks { 0 };

constexpr int maxSites = 64;
// A slot is free at -1. Static storage starts at 0, which would read as symbol 0, so reset has to
// run before the first count; attributeTo sees to that.
std::atomic<int> siteSymbol[maxSites];
std::atomic<int> siteCall[maxSites];
std::atomic<std::uint64_t> siteCount[maxSites];
OurStack siteStack[maxSites]; // the first call's stack (one counting thread)

// Finds or claims the slot for a pair of symbol and call. Slots fill from the front and are not
// freed while counting, so a matching slot is met before a free one. When all 64 are taken a new
// pair is dropped here, but tallies has still counted it.
void noteFrameworkSite (int symbol, Call call, void* const* frames, int depth) noexcept
{
    for (int i = 0; i < maxSites; ++i)
    {
        // A failed compare_exchange_strong writes the slot's value into expected, so it is set to
        // -1 again for each slot.
        int expected = -1;
        if (siteSymbol[i].load() == symbol && siteCall[i].load() == (int) call)
        {
            siteCount[i].fetch_add (1);
            return;
        }
        if (siteSymbol[i].compare_exchange_strong (expected, symbol))
        {
            siteCall[i].store ((int) call);
            siteCount[i].fetch_add (1);
            siteStack[i].call = call;
            siteStack[i].depth = depth;
            std::memcpy (siteStack[i].frames, frames, sizeof (void*) * (size_t) depth);
            return;
        }
    }
}

void note (Call call) noexcept
{
    if (counting == 0 || inHook)
        return;
    inHook = true;

    void* frames[maxFrames];
    const int depth = backtrace (frames, maxFrames);
    auto owner = Owner::host;
    int innermostFramework = -1;
    // Goes from the innermost frame outwards. One frame of ours anywhere makes the call ours, even
    // with framework code in between: malloc called by framework, called by ours, called by
    // framework is ours. Without such a frame it is the framework's, and with no bundle frame at
    // all the host's.
    for (int i = 0; i < depth; ++i)
    {
        const auto pc = reinterpret_cast<std::uintptr_t> (frames[i]);
        // An address equal to base is left out too, so that pc - 1 - base cannot wrap around.
        if (pc <= symbols.base || pc >= symbols.end)
            continue;
        const int s = symbols.find (pc - 1 - symbols.base); // a return address lies after its call
        // Code in the bundle without a known symbol counts as ours, so a gap in the symbol table
        // shows a call instead of hiding it.
        if (s < 0 || symbols.ours[(size_t) s] != 0)
        {
            owner = Owner::ours;
            break;
        }
        owner = Owner::framework;
        // Only the first framework frame met is kept: the function nearest to the call names the
        // site.
        if (innermostFramework < 0)
            innermostFramework = s;
    }

    tallies[(int) owner][(int) call].fetch_add (1);
    if (owner == Owner::ours)
    {
        // fetch_add hands out each index once; calls beyond the array are tallied but leave no
        // stack.
        const int k = numOurStacks.fetch_add (1);
        if (k < maxOurStacks)
        {
            ourStacks[k].call = call;
            ourStacks[k].depth = depth;
            std::memcpy (ourStacks[k].frames, frames, sizeof (void*) * (size_t) depth);
        }
    }
    else if (owner == Owner::framework)
        noteFrameworkSite (innermostFramework, call, frames, depth);

    inHook = false;
}

template <typename Fn>
Fn next (const char* symbol)
{
    // RTLD_NEXT starts the search after the object that asks, so it finds the real function and
    // not the hook of the same name.
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, symbol));
}

// Resolved on first use; dlsym allocates only through the functions above, which need none of these.
#define QL3_REAL(fn) static const auto real = ql3::rt::next<decltype (&::fn)> (#fn)

// Tries the bundle's symbol table, then the offset in the bundle, then an exported name from
// dladdr, and last the bare address. It builds strings and so allocates, which is why note stores
// raw frames and leaves the naming to report.
std::string describe (void* frame)
{
    const auto pc = reinterpret_cast<std::uintptr_t> (frame);
    char text[64];
    if (pc > symbols.base && pc < symbols.end)
    {
        const int s = symbols.find (pc - 1 - symbols.base);
        if (s >= 0)
            return symbols.names[(size_t) s];
        std::snprintf (text, sizeof text, "bundle+0x%zx", (size_t) (pc - symbols.base));
        return text;
    }
    Dl_info info {};
    if (dladdr (frame, &info) != 0 && info.dli_sname != nullptr)
        return info.dli_sname;
    std::snprintf (text, sizeof text, "%p", frame);
    return text;
}

bool isOurs (const std::string& name)
{
    // The first two are looked for anywhere in the name, so a library template instantiated with
    // one of our types counts as ours, for example std::vector<ql3::X>::push_back. The anonymous
    // namespace counts only at the start: juce::(anonymous namespace)::f belongs to the framework.
    return name.find ("Quillotron") != std::string::npos || name.find ("ql3::") != std::string::npos
           || name.rfind ("(anonymous namespace)", 0) == 0;
}
} // namespace

const char* name (Call call)
{
    // Matched to Call by position. The assertion below checks only the number of names, so a
    // reordered enum needs the same change here.
    static const char* const names[] = { "malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc",
                                         "memalign", "operator new", "operator delete", "pthread_mutex_lock",
                                         "pthread_mutex_trylock", "pthread_rwlock_*", "pthread_cond_signal",
                                         "pthread_cond_broadcast", "pthread_cond_wait", "sem_post", "sem_wait",
                                         "write", "read", "poll", "nanosleep", "sched_yield" };
    static_assert (sizeof (names) / sizeof (names[0]) == (size_t) Call::count);
    return names[(int) call];
}

std::uint64_t Tally::total() const
{
    std::uint64_t sum = 0;
    for (auto c : calls)
        sum += c;
    return sum;
}

bool attributeTo (const std::string& path, std::string& error)
{
    // Where the loader put the shared object.
    struct Found
    {
        std::string path;
        std::uintptr_t base = 0, end = 0;
    } found;
    // Both this path and the loader's names are resolved, so symbolic links and relative paths
    // still compare equal. If it cannot be resolved, found.path stays empty, nothing matches, and
    // the object is reported as not loaded.
    if (char* resolved = realpath (path.c_str(), nullptr))
    {
        found.path = resolved;
        std::free (resolved);
    }
    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data) {
        auto& f = *static_cast<Found*> (data);
        // The main program is listed with an empty name.
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0)
            return 0;
        char* resolved = realpath (info->dlpi_name, nullptr);
        const bool same = resolved != nullptr && f.path == resolved;
        std::free (resolved);
        if (! same)
            return 0;
        // The offset between addresses in the file and in memory; taking it from a program counter
        // gives the kind of value nm prints. The end is the highest end of any loaded segment.
        f.base = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i)
            if (info->dlpi_phdr[i].p_type == PT_LOAD)
                f.end = std::max<std::uintptr_t> (f.end, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
        // A non-zero result stops dl_iterate_phdr.
        return 1;
    }, &found);
    if (found.end == 0)
    {
        error = path + " is not loaded";
        return false;
    }

    // Its functions, from its symbol table (binutils' nm: sizes, demangled names).
    const auto command = "nm -C -S --defined-only '" + path + "'";
    auto* pipe = popen (command.c_str(), "r");
    if (pipe == nullptr)
    {
        error = "cannot run nm";
        return false;
    }
    struct Entry
    {
        std::uintptr_t start, size;
        std::string name;
    };
    std::vector<Entry> entries;
    char line[16384];
    while (std::fgets (line, sizeof line, pipe) != nullptr)
    {
        unsigned long long start = 0, size = 0;
        char type = 0;
        int consumed = 0;
        // A function that nm lists without a size, such as "1000 T f", fails at the second number
        // and is left out. %n does not add to sscanf's result, so consumed is tested separately;
        // it is where the name starts, which may contain spaces.
        if (std::sscanf (line, "%llx %llx %c %n", &start, &size, &type, &consumed) < 3 || consumed == 0)
            continue;
        // Keeps code: local and global text symbols, and weak ones, which include inline functions
        // and template instances.
        if (type != 't' && type != 'T' && type != 'W' && type != 'w')
            continue;
        std::string n (line + consumed);
        while (! n.empty() && (n.back() == '\n' || n.back() == '\r'))
            n.pop_back();
        entries.push_back ({ (std::uintptr_t) start, (std::uintptr_t) size, n });
    }
    pclose (pipe);
    // Catches a stripped bundle, whose calls would nearly all count as ours for want of symbols. A
    // missing nm ends here too, because popen succeeds once the shell starts.
    if (entries.size() < 1000)
    {
        error = "the symbol table of " + path + " has " + std::to_string (entries.size()) + " functions";
        return false;
    }
    std::sort (entries.begin(), entries.end(), [] (const Entry& a, const Entry& b) { return a.start < b.start; });

    // The failure returns all lie above, so a failed call leaves the previous table as it was.
    symbols = {};
    for (auto& e : entries)
    {
        symbols.starts.push_back (e.start);
        symbols.sizes.push_back (e.size);
        symbols.ours.push_back (isOurs (e.name) ? 1 : 0);
        symbols.names.push_back (std::move (e.name));
    }
    symbols.base = found.base;
    symbols.end = found.end;
    reset();

    // The unwinder loads on its first use; not while counting.
    void* warm[4];
    backtrace (warm, 4);
    return true;
}

// Raises a depth and not a flag, so scopes can nest. The depth is per thread, so a scope has to
// end on the thread where it began.
ScopedCount::ScopedCount() noexcept { ++counting; }
ScopedCount::~ScopedCount() { --counting; }

void reset()
{
    for (auto& owner : tallies)
        for (auto& t : owner)
            t.store (0);
    // The stacks themselves are not cleared; with the number at 0 they are out of reach until
    // overwritten.
    numOurStacks.store (0);
    for (int i = 0; i < maxSites; ++i)
    {
        siteSymbol[i].store (-1);
        siteCall[i].store (-1);
        siteCount[i].store (0);
    }
}

Report report()
{
    Report r;
    for (int c = 0; c < numCalls; ++c)
    {
        r.ours.calls[(size_t) c] = tallies[(int) Owner::ours][c].load();
        r.framework.calls[(size_t) c] = tallies[(int) Owner::framework][c].load();
        r.host.calls[(size_t) c] = tallies[(int) Owner::host][c].load();
    }
    // Frame 0 is the counter's own code, so the text starts at frame 1.
    const auto text = [] (const OurStack& stack) {
        std::string t = std::string (name (stack.call)) + ":";
        for (int i = 1; i < stack.depth; ++i)
            t += "\n    " + describe (stack.frames[i]);
        return t;
    };
    const int stacks = std::min (numOurStacks.load(), maxOurStacks);
    for (int k = 0; k < stacks; ++k)
        r.ourStacks.push_back (text (ourStacks[k]));
    for (int i = 0; i < maxSites; ++i)
        if (const int s = siteSymbol[i].load(); s >= 0)
        {
            // Sites and stacks are added in step, so entries with the same index in the two lists
            // belong together.
            r.frameworkSites.emplace_back (std::string (name ((Call) siteCall[i].load())) + " in " + symbols.names[(size_t) s],
                                           siteCount[i].load());
            r.frameworkStacks.push_back (text (siteStack[i]));
        }
    return r;
}
} // namespace ql3::rt

using ql3::rt::Call;
using ql3::rt::note;

// Defining libc's names here makes the dynamic linker bind other modules' calls to them as well.
// Each hook calls note before the real function, so an errno that the real call sets reaches the
// caller unchanged.
extern "C"
{
void* malloc (size_t size)
{
    note (Call::malloc);
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    note (Call::calloc);
    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    // One call is one count, even when the block moves: glibc's inner allocation and release do
    // not come back through these hooks.
    note (Call::realloc);
    return __libc_realloc (p, size);
}

void free (void* p)
{
    // Freeing null does nothing, so it is not counted.
    if (p != nullptr)
        note (Call::free);
    __libc_free (p);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    note (Call::posixMemalign);
    // posix_memalign has to refuse an alignment that is smaller than a pointer or no power of two,
    // and reports it as its result, not in errno. With 8-byte pointers, 4 and 24 are refused and
    // 16 passes.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *out = __libc_memalign (alignment, size);
    return *out != nullptr || size == 0 ? 0 : ENOMEM;
}

void* aligned_alloc (size_t alignment, size_t size)
{
    note (Call::alignedAlloc);
    return __libc_memalign (alignment, size);
}

void* memalign (size_t alignment, size_t size)
{
    note (Call::memalign);
    return __libc_memalign (alignment, size);
}

int pthread_mutex_lock (pthread_mutex_t* m)
{
    note (Call::mutexLock);
    QL3_REAL (pthread_mutex_lock);
    return real (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    note (Call::mutexTrylock);
    QL3_REAL (pthread_mutex_trylock);
    return real (m);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* l)
{
    // All five rwlock functions share one counter, so the report shows them together as
    // pthread_rwlock_*.
    note (Call::rwlock);
    QL3_REAL (pthread_rwlock_rdlock);
    return real (l);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* l)
{
    note (Call::rwlock);
    QL3_REAL (pthread_rwlock_wrlock);
    return real (l);
}

int pthread_rwlock_tryrdlock (pthread_rwlock_t* l)
{
    note (Call::rwlock);
    QL3_REAL (pthread_rwlock_tryrdlock);
    return real (l);
}

int pthread_rwlock_trywrlock (pthread_rwlock_t* l)
{
    note (Call::rwlock);
    QL3_REAL (pthread_rwlock_trywrlock);
    return real (l);
}

int pthread_rwlock_unlock (pthread_rwlock_t* l)
{
    note (Call::rwlock);
    QL3_REAL (pthread_rwlock_unlock);
    return real (l);
}

int pthread_cond_signal (pthread_cond_t* c)
{
    note (Call::condSignal);
    QL3_REAL (pthread_cond_signal);
    return real (c);
}

int pthread_cond_broadcast (pthread_cond_t* c)
{
    note (Call::condBroadcast);
    QL3_REAL (pthread_cond_broadcast);
    return real (c);
}

int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
{
    note (Call::condWait);
    QL3_REAL (pthread_cond_wait);
    return real (c, m);
}

int pthread_cond_timedwait (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
{
    // Shares the counter of the untimed wait, as sem_timedwait does with sem_wait.
    note (Call::condWait);
    QL3_REAL (pthread_cond_timedwait);
    return real (c, m, t);
}

int sem_post (sem_t* s)
{
    note (Call::semPost);
    QL3_REAL (sem_post);
    return real (s);
}

int sem_wait (sem_t* s)
{
    note (Call::semWait);
    QL3_REAL (sem_wait);
    return real (s);
}

int sem_timedwait (sem_t* s, const struct timespec* t)
{
    note (Call::semWait);
    QL3_REAL (sem_timedwait);
    return real (s, t);
}

ssize_t write (int fd, const void* data, size_t size)
{
    note (Call::write);
    QL3_REAL (write);
    return real (fd, data, size);
}

ssize_t read (int fd, void* data, size_t size)
{
    note (Call::read);
    QL3_REAL (read);
    return real (fd, data, size);
}

int poll (struct pollfd* fds, nfds_t count, int timeout)
{
    note (Call::poll);
    QL3_REAL (poll);
    return real (fds, count, timeout);
}

int nanosleep (const struct timespec* duration, struct timespec* left)
{
    note (Call::nanosleep);
    QL3_REAL (nanosleep);
    return real (duration, left);
}

int sched_yield()
{
    note (Call::schedYield);
    QL3_REAL (sched_yield);
    return real();
}
} // extern "C"

namespace
{
void* allocate (std::size_t size)
{
    note (Call::operatorNew);
    // Goes to libc directly, so one new is counted once, as operator new, and not as malloc too. A
    // size of 0 becomes 1 because new has to return a non-null pointer.
    if (auto* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note (Call::operatorNew);
    if (auto* p = __libc_memalign ((size_t) alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Serves every form of delete below: glibc's free also takes blocks from memalign, so size and
// alignment are not needed.
void deallocate (void* p) noexcept
{
    if (p != nullptr)
        note (Call::operatorDelete);
    __libc_free (p);
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // Does not go through allocate, which throws: this form reports failure by returning null.
    note (Call::operatorNew);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note (Call::operatorNew);
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p) noexcept { deallocate (p); }
void operator delete[] (void* p) noexcept { deallocate (p); }
void operator delete (void* p, std::size_t) noexcept { deallocate (p); }
void operator delete[] (void* p, std::size_t) noexcept { deallocate (p); }
void operator delete (void* p, std::align_val_t) noexcept { deallocate (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { deallocate (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { deallocate (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { deallocate (p); }
