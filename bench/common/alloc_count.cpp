#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_BENCH_COUNT_ALLOCATIONS 0
#else
#define KV_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<int64_t> gAllocations{0};

// The stacks of the allocations, while asked for: a fixed table, so recording allocates nothing.
constexpr int kDepth = 28;
constexpr size_t kSites = 8192;
struct Site {
    void* pc[kDepth];
    int depth;
    int64_t count;
};
Site gSites[kSites];
std::atomic<bool> gRecording{false};
std::atomic_flag gSiteLock = ATOMIC_FLAG_INIT;
thread_local bool tInside = false;

void RecordSite() {
    if (tInside) return;
    tInside = true;
    void* pc[kDepth];
    const int n = backtrace(pc, kDepth);
    size_t h = 1469598103934665603ull;
    for (int i = 1; i < n; ++i) h = (h ^ reinterpret_cast<uintptr_t>(pc[i])) * 1099511628211ull;
    while (gSiteLock.test_and_set(std::memory_order_acquire)) {
    }
    for (size_t probe = 0; probe < kSites; ++probe) {
        Site& s = gSites[(h + probe) % kSites];
        if (s.count == 0) {
            std::memcpy(s.pc, pc, sizeof(void*) * static_cast<size_t>(n));
            s.depth = n;
            s.count = 1;
            break;
        }
        if (s.depth == n && std::memcmp(s.pc + 1, pc + 1, sizeof(void*) * static_cast<size_t>(n - 1)) == 0) {
            ++s.count;
            break;
        }
    }
    gSiteLock.clear(std::memory_order_release);
    tInside = false;
}

inline void Count() {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (gRecording.load(std::memory_order_relaxed)) RecordSite();
}
}  // namespace

namespace kvbench {
bool CountingAllocations() { return KV_BENCH_COUNT_ALLOCATIONS != 0; }
int64_t Allocations() { return gAllocations.load(std::memory_order_relaxed); }

void RecordSites(bool On) {
    if (On) {
        void* prime[2];
        backtrace(prime, 2);   // the unwinder loads itself (and allocates) once, here
    }
    gRecording = On;
}

SiteSplit SplitSites() {
    gRecording = false;
    SiteSplit split;
    auto libOf = [](void* pc) -> std::string {
        Dl_info info{};
        if (!dladdr(pc, &info) || !info.dli_fname) return "";
        const char* slash = std::strrchr(info.dli_fname, '/');
        return slash ? slash + 1 : info.dli_fname;
    };
    auto any = [](const std::string& lib, std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (lib.rfind(n, 0) == 0) return true;
        return false;
    };
    for (const Site& s : gSites) {
        if (s.count == 0) continue;
        // From the allocation outwards: the library called by the first frame of ours.
        std::string callee;
        bool found = false;
        // Past the counting entry points themselves (the first frames).
        int first = 1;
        for (int i = 1; i < s.depth && i < 5; ++i) {
            Dl_info info{};
            if (dladdr(s.pc[i], &info) && info.dli_sname &&
                (std::strcmp(info.dli_sname, "malloc") == 0 || std::strcmp(info.dli_sname, "calloc") == 0 ||
                 std::strcmp(info.dli_sname, "realloc") == 0 || std::strcmp(info.dli_sname, "posix_memalign") == 0 ||
                 std::strcmp(info.dli_sname, "memalign") == 0 || std::strcmp(info.dli_sname, "aligned_alloc") == 0 ||
                 std::strcmp(info.dli_sname, "valloc") == 0 || std::strcmp(info.dli_sname, "pvalloc") == 0))
                first = i + 1;
        }
        for (int i = first; i < s.depth; ++i) {
            const std::string lib = libOf(s.pc[i]);
            const bool system = any(lib, {"libc.so", "libstdc++", "libgcc", "ld-linux"}) || lib.empty();
            const bool library = any(lib, {"libav", "libsw", "libturbojpeg", "libjpeg", "libssl", "libcrypto", "libQt6", "libharfbuzz",
                                           "libfreetype", "libfontconfig", "libglib", "libqoffscreen", "libqxcb",
                                           "libxcb", "libX"});
            if (system) continue;
            if (library) {
                callee = lib;
                continue;
            }
            found = true;
            break;
        }
        if (!found && callee.empty()) callee = "?";
        if (any(callee, {"libavcodec", "libturbojpeg", "libjpeg"})) split.decoders += s.count;
        else if (any(callee, {"libssl", "libcrypto"})) split.openssl += s.count;
        else if (any(callee, {"libQt6", "libharfbuzz", "libfreetype", "libfontconfig", "libglib", "libqoffscreen",
                              "libqxcb", "libxcb", "libX"}))
            split.qt += s.count;
        else split.ours += s.count;
    }
    return split;
}

void PrintSites(int Top) {
    gRecording = false;
    std::vector<const Site*> sites;
    for (const Site& s : gSites)
        if (s.count > 0) sites.push_back(&s);
    std::sort(sites.begin(), sites.end(), [](const Site* a, const Site* b) { return a->count > b->count; });
    int64_t total = 0;
    for (const Site* s : sites) total += s->count;
    std::fprintf(stderr, "allocation sites: %zu stacks, %lld allocations recorded\n", sites.size(),
                 static_cast<long long>(total));
    for (int i = 0; i < Top && i < static_cast<int>(sites.size()); ++i) {
        std::fprintf(stderr, "---- %lld allocations\n", static_cast<long long>(sites[i]->count));
        std::fflush(stderr);
        backtrace_symbols_fd(const_cast<void* const*>(sites[i]->pc + 1), sites[i]->depth - 1, 2);
    }
}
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
    return __libc_memalign(page, (n + page - 1) / page * page);
}
}
#endif
