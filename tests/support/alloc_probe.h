#pragma once
// Counts the heap allocations (every malloc-family call, operator new included) the calling
// thread makes while a probe lives, through the address sanitizer's allocation hooks: for tests
// that a path made again and again allocates nothing once warm. Supported() is False in a build
// without the sanitizer; such a test skips there. Where supported, the hook also feeds the stacks
// of every thread's allocations to alloc_sites.h while it records.

#include <cstddef>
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

// A queue's allocations while its reader falls behind: first once to warm it (First), then to a
// depth it never had (Soon), and to one it had before (Deep, measured the second time).
// FallBehind(depth) lets items in faster than the reader takes them until the queue is that deep,
// then lets the reader catch up.
struct BehindAllocs {
    int64_t soon = 0, again = 0;
};
template <class FallBehind>
BehindAllocs AllocsFallingBehind(FallBehind&& fallBehind, size_t first, size_t soon, size_t deep) {
    BehindAllocs r;
    fallBehind(first);
    {
        AllocProbe probe;
        fallBehind(soon);
        r.soon = probe.Count();
    }
    fallBehind(deep);
    {
        AllocProbe probe;
        fallBehind(deep);
        r.again = probe.Count();
    }
    return r;
}

}  // namespace kvtest
