// Counts the allocations and releases a test program makes through the global operator
// new (the DSP module's included): all of them, and apart those of threads
// while they are watched, so that a test can show that a thread allocates
// nothing while other threads of the program may. Include it in exactly one
// source file of a program: it replaces the global operators new and
// delete.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace qmtest {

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

inline void* countedAllocation(std::size_t size) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (allocationWatched)
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

inline void countedRelease(void* p) noexcept
{
    if (p && allocationWatched)
        watchedReleases.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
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
