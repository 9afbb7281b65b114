/*
 * Replaces the C library's allocation entry points with ones that add one to a process-wide
 * counter and, while kvtest::alloc_sites is recording, note the caller's stack, then hand the call
 * to the matching __libc_ function. kvbench::Allocations reads the counter. Under AddressSanitizer
 * or ThreadSanitizer nothing is replaced, and the count stays 0.
 */
#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

#include "support/alloc_sites.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_BENCH_COUNT_ALLOCATIONS 0
#else
#define KV_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
// Relaxed order is enough because only the total is read, never used to order other memory, so
// every thread adds without a lock.
std::atomic<int64_t> gAllocations{0};

inline void Count() {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (kvtest::alloc_sites::Recording()) kvtest::alloc_sites::Record();
}
}  // namespace

namespace kvbench {
bool CountingAllocations() { return KV_BENCH_COUNT_ALLOCATIONS != 0; }
int64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace kvbench

#if KV_BENCH_COUNT_ALLOCATIONS
// The C library's own allocator behind the counting entry points. Every shared library of the
// process (Qt, FFmpeg, the plug-in) binds to the executable's definitions.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
// Forwarded without counting: the figure is calls that allocate, not blocks still live.
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    Count();
    // The count is taken before this check, so a bad alignment (not a power of two, or smaller
    // than a pointer) still adds one, returns EINVAL and leaves out untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(alignment, n);
    if (!p && n) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t n) {
    Count();
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}
void* pvalloc(size_t n) {
    Count();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds the size up to whole pages, e.g. 5000 bytes with 4096-byte pages gives 8192.
    return __libc_memalign(page, (n + page - 1) / page * page);
}
}
#endif
