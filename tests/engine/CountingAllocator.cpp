#include "CountingAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// Every heap allocation of the process goes through malloc and its relatives
// (operator new, and JUCE's HeapBlock, which calls malloc directly); they are
// interposed here and counted for the threads that have a Scope open.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
}

namespace
{
thread_local int depth = 0;
thread_local std::size_t counted = 0;

inline void count() noexcept
{
    if (depth > 0)
        ++counted;
}
} // namespace

extern "C"
{
void* malloc (std::size_t n)
{
    count();
    return __libc_malloc (n);
}
void* calloc (std::size_t a, std::size_t b)
{
    count();
    return __libc_calloc (a, b);
}
void* realloc (void* p, std::size_t n)
{
    count();
    return __libc_realloc (p, n);
}
void free (void* p) { __libc_free (p); }
void* memalign (std::size_t alignment, std::size_t n)
{
    count();
    return __libc_memalign (alignment, n);
}
void* aligned_alloc (std::size_t alignment, std::size_t n)
{
    count();
    return __libc_memalign (alignment, n);
}
int posix_memalign (void** out, std::size_t alignment, std::size_t n)
{
    count();
    void* p = __libc_memalign (alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace alloccount
{
Scope::Scope() : start (counted) { ++depth; }
Scope::~Scope() { --depth; }
std::size_t Scope::allocations() const { return counted - start; }
} // namespace alloccount
