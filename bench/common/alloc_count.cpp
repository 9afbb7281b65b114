#include "alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace kvbench

namespace {
enum Owner { kDecoders, kOpenssl, kQt, kOurs, kOwners };
const char* const kOwnerNames[kOwners] = {"decoders", "OpenSSL", "Qt", "ours"};

std::string LibOf(void* pc) {
    Dl_info info{};
    if (!dladdr(pc, &info) || !info.dli_fname) return "";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

bool Any(const std::string& lib, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (lib.rfind(n, 0) == 0) return true;
    return false;
}

// The first frame past the counting entry points themselves.
int FirstFrame(const Site& s) {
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
    return first;
}

// From the allocation outwards: the library called by the first frame of ours.
Owner OwnerOf(const Site& s) {
    std::string callee;
    bool found = false;
    for (int i = FirstFrame(s); i < s.depth; ++i) {
        const std::string lib = LibOf(s.pc[i]);
        const bool system = Any(lib, {"libc.so", "libstdc++", "libgcc", "ld-linux"}) || lib.empty();
        const bool library = Any(lib, {"libav", "libsw", "libturbojpeg", "libjpeg", "libssl", "libcrypto", "libQt6", "libharfbuzz",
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
    if (Any(callee, {"libavcodec", "libturbojpeg", "libjpeg"})) return kDecoders;
    if (Any(callee, {"libssl", "libcrypto"})) return kOpenssl;
    if (Any(callee, {"libQt6", "libharfbuzz", "libfreetype", "libfontconfig", "libglib", "libqoffscreen", "libqxcb", "libxcb",
                     "libX"}))
        return kQt;
    return kOurs;
}

// Function, file and line of each return address, by the libraries' debug information where
// there is any (addr2line, once per library), else by their exported names.
std::vector<std::string> Symbolize(const std::vector<void*>& pcs) {
    std::vector<std::string> out(pcs.size());
    struct Where {
        std::string file;
        uintptr_t offset;
    };
    std::vector<Where> where(pcs.size());
    std::vector<std::string> files;
    for (size_t i = 0; i < pcs.size(); ++i) {
        Dl_info info{};
        if (!dladdr(pcs[i], &info) || !info.dli_fname) {
            char text[32];
            std::snprintf(text, sizeof text, "%p", pcs[i]);
            out[i] = text;
            continue;
        }
        // A return address: the call is the byte before.
        where[i] = {info.dli_fname, reinterpret_cast<uintptr_t>(pcs[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1};
        const std::string lib = LibOf(pcs[i]);
        char text[512];
        if (info.dli_sname)
            std::snprintf(text, sizeof text, "%s (%s)", info.dli_sname, lib.c_str());
        else
            std::snprintf(text, sizeof text, "%s+0x%zx", lib.c_str(), static_cast<size_t>(where[i].offset));
        out[i] = text;
        if (std::find(files.begin(), files.end(), where[i].file) == files.end()) files.push_back(where[i].file);
    }
    for (const std::string& file : files) {
        std::vector<size_t> mine;
        std::string command = "addr2line -a -C -f -i -p -e '" + file + "'";
        for (size_t i = 0; i < pcs.size(); ++i)
            if (where[i].file == file) {
                mine.push_back(i);
                char a[32];
                std::snprintf(a, sizeof a, " 0x%zx", static_cast<size_t>(where[i].offset));
                command += a;
            }
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (!pipe) continue;
        char line[2048];
        size_t at = 0;
        std::string text;
        auto flush = [&] {
            if (at > 0 && at <= mine.size() && !text.empty() && text.find("??") != 0) out[mine[at - 1]] = text;
            text.clear();
        };
        while (std::fgets(line, sizeof line, pipe)) {
            std::string l(line);
            while (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.rfind("0x", 0) == 0) {
                flush();
                ++at;
                const size_t colon = l.find(": ");
                text = colon == std::string::npos ? "" : l.substr(colon + 2);
            } else {
                text += "\n        " + l;
            }
        }
        flush();
        pclose(pipe);
    }
    return out;
}
}  // namespace

namespace kvbench {
SiteSplit SplitSites() {
    gRecording = false;
    SiteSplit split;
    for (const Site& s : gSites) {
        if (s.count == 0) continue;
        switch (OwnerOf(s)) {
            case kDecoders: split.decoders += s.count; break;
            case kOpenssl: split.openssl += s.count; break;
            case kQt: split.qt += s.count; break;
            default: split.ours += s.count; break;
        }
    }
    return split;
}

void PrintSites(int Top, double Frames) {
    gRecording = false;
    std::vector<const Site*> sites;
    for (const Site& s : gSites)
        if (s.count > 0) sites.push_back(&s);
    std::sort(sites.begin(), sites.end(), [](const Site* a, const Site* b) { return a->count > b->count; });
    int64_t total = 0;
    for (const Site* s : sites) total += s->count;
    std::fprintf(stderr, "allocation sites: %zu stacks, %lld allocations recorded over %.0f frames\n", sites.size(),
                 static_cast<long long>(total), Frames);
    // Ours and Qt's first: those the program can do something about. Every stack shown is
    // symbolised in one pass (addr2line once per library).
    std::vector<const Site*> shown;
    for (const Owner owner : {kOurs, kQt, kDecoders, kOpenssl}) {
        int n = 0;
        for (const Site* s : sites)
            if (n < Top && OwnerOf(*s) == owner) {
                shown.push_back(s);
                ++n;
            }
    }
    std::vector<void*> pcs;
    for (const Site* s : shown) pcs.insert(pcs.end(), s->pc + FirstFrame(*s), s->pc + s->depth);
    const std::vector<std::string> names = Symbolize(pcs);
    size_t at = 0;
    for (const Site* s : shown) {
        std::fprintf(stderr, "---- %s: %lld allocations, %.3f per frame\n", kOwnerNames[OwnerOf(*s)],
                     static_cast<long long>(s->count), Frames > 0 ? double(s->count) / Frames : 0.0);
        for (int i = FirstFrame(*s); i < s->depth; ++i) std::fprintf(stderr, "    %s\n", names[at++].c_str());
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
