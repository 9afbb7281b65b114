#pragma once
// Counts the heap allocations (every malloc-family call, operator new included) the calling
// thread makes while a probe lives, through the address sanitizer's allocation hooks: for tests
// that a path made again and again allocates nothing once warm. Supported() is False in a build
// without the sanitizer; such a test skips there. Where supported, the hook also feeds the stacks
// of every thread's allocations to alloc_sites.h while it records.

#include <cstdint>

namespace kvtest {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;

    // Allocations of this thread since the probe was made.
    int64_t Count() const;
    static bool Supported();

    // Bytes the whole process holds allocated now, every thread (under the C library's malloc the
    // blocks in its per-thread caches count too): for tests that what a storm of work made is
    // freed again.
    static int64_t LiveBytes();

private:
    int64_t start_ = 0;
};

}  // namespace kvtest
