// Counts the allocations and releases a test program makes through the
// global operator new, aligned or not (the DSP module's included), and
// through the C allocator (malloc, calloc, realloc, aligned_alloc,
// posix_memalign, memalign, free, and so whatever calls them: strdup, fopen
// and the like): all of them, and apart those of threads while they are
// watched, so that a test can show that a thread allocates nothing while
// other threads of the program may. Include it in exactly one source file
// of a program: it replaces the global operators new and delete and the C
// allocator's entry points, which hand on to the C library's own. The
// linker exports a program's definitions of the C library's functions, so
// a library loaded at run time (the DSP module) reaches them too.
// A sanitizer build leaves the C allocator to the sanitizer, which must own
// it: there only operator new and delete are counted (cAllocatorCounted),
// and they take their blocks from the sanitizer's malloc and free, so that
// it checks them as any other (a block it never handed out would keep what
// its instrumentation marked in that memory before, an array's cookie say,
// and be taken for an overflow when used again).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_TEST_SANITIZED 1
#endif
#endif

// The C library's own allocator, which the entry points below hand on to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace qmtest {

#ifdef QM_TEST_SANITIZED
inline constexpr bool cAllocatorCounted = false;
#else
inline constexpr bool cAllocatorCounted = true;
#endif

// Every allocation of the program.
inline std::atomic<long> allocations{0};
// Allocations and releases made by a thread while an AllocationWatch of its
// own lived.
inline std::atomic<long> watchedAllocations{0};
inline std::atomic<long> watchedReleases{0};
inline thread_local bool allocationWatched = false;

// Watches the allocations of the thread that makes it, for its lifetime.
class AllocationWatch {
public:
    AllocationWatch() { allocationWatched = true; }
    ~AllocationWatch() { allocationWatched = false; }
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;
};

inline void countAllocation() noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (allocationWatched)
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
}

inline void countRelease(void* p) noexcept
{
    if (p && allocationWatched)
        watchedReleases.fetch_add(1, std::memory_order_relaxed);
}

inline void* countedAllocation(std::size_t size) noexcept
{
    countAllocation();
#ifdef QM_TEST_SANITIZED
    return std::malloc(size ? size : 1);
#else
    return __libc_malloc(size ? size : 1);
#endif
}

// Aligned blocks come from the C library's memalign, which free releases.
// A sanitizer takes __libc_memalign over (the loader allocates through it):
// there the sanitizer's own posix_memalign and free make and release them.
inline void* countedAlignedAllocation(std::size_t size, std::align_val_t alignment) noexcept
{
    countAllocation();
#ifdef QM_TEST_SANITIZED
    void* block = nullptr;
    return posix_memalign(&block, static_cast<std::size_t>(alignment), size ? size : 1) == 0 ? block : nullptr;
#else
    return __libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1);
#endif
}

// Plain and aligned blocks alike: free releases both.
inline void countedRelease(void* p) noexcept
{
    countRelease(p);
#ifdef QM_TEST_SANITIZED
    std::free(p);
#else
    __libc_free(p);
#endif
}

} // namespace qmtest

void* operator new(std::size_t size)
{
    if (void* p = qmtest::countedAllocation(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return qmtest::countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return qmtest::countedAllocation(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = qmtest::countedAlignedAllocation(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return qmtest::countedAlignedAllocation(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return qmtest::countedAlignedAllocation(size, alignment);
}
void operator delete(void* p) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    qmtest::countedRelease(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    qmtest::countedRelease(p);
}

#ifndef QM_TEST_SANITIZED
extern "C" {
void* malloc(std::size_t size) noexcept
{
    qmtest::countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept
{
    qmtest::countAllocation();
    return __libc_calloc(count, size);
}
// A move to a new block: an allocation, and a release of the old one.
void* realloc(void* p, std::size_t size) noexcept
{
    qmtest::countAllocation();
    qmtest::countRelease(p);
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    qmtest::countAllocation();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    qmtest::countAllocation();
    return __libc_memalign(alignment, size);
}
// An alignment that is not a power of two times the size of a pointer is
// refused, as the C library refuses it, before anything is allocated.
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    qmtest::countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *block = p;
    return 0;
}
void free(void* p) noexcept
{
    qmtest::countRelease(p);
    __libc_free(p);
}
}
#endif
