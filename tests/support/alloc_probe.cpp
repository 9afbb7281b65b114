/*
 * Counts heap allocations per thread through the sanitizer's malloc hook when built with the
 * address sanitizer, and reports the process's live bytes from the sanitizer or from mallinfo2.
 * The hooks are installed once, on the first probe or Supported() call. Each probe keeps the
 * calling thread's counter at its construction, and Count subtracts that.
 */
#include "support/alloc_probe.h"

#include <cstddef>

#include "support/alloc_sites.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ALLOC_HOOKS 1
#endif
#endif

#ifdef KV_ALLOC_HOOKS
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#if defined(KV_ALLOC_HOOKS) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZER_HEAP 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace kvtest {
namespace {

// Counted on every thread, read by the probe's own: a plain thread-local counter, no lock in the
// allocator's path.
thread_local int64_t t_allocations = 0;

#ifdef KV_ALLOC_HOOKS
void OnMalloc(const volatile void*, size_t) {
    ++t_allocations;
    alloc_sites::Record();   // every thread's, while a test records the stacks
}
void OnFree(const volatile void*) {}

bool Installed() {
    // A function-local static, so the hooks are installed only once even when probes are made on
    // several threads. A nonzero answer means they took.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
}
#else
bool Installed() { return false; }
#endif

}  // namespace

AllocProbe::AllocProbe() {
    Installed();
    // Installed() runs first so the hook is live before the counter is read. Without the sanitizer
    // the counter stays 0, and Count answers 0.
    start_ = t_allocations;
}

AllocProbe::~AllocProbe() = default;

int64_t AllocProbe::Count() const { return t_allocations - start_; }

bool AllocProbe::Supported() { return Installed(); }

int64_t AllocProbe::LiveBytes() {
#ifdef KV_SANITIZER_HEAP
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    // In-use bytes in the arenas plus the bytes of mmapped blocks.
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

}  // namespace kvtest
