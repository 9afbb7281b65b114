/*
 * Keeps the call stack of each allocation fed to Record in a fixed open-addressed table of
 * distinct stacks with counts. When a frame counter is given, it also keeps a log pairing each
 * allocation with a frame number. Afterwards it sorts each stack by owner and reports counts,
 * frame shares or symbolised stacks. Start clears the tables and turns recording on. SplitByOwner,
 * FramesWith and Describe each call Stop first, so their own dladdr and string work never lands in
 * the tables they read. gLock guards the tables.
 */
#include "support/alloc_sites.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvtest {

// Indexed by the enum's value, so its order must match AllocOwner's. A value outside
// 0..kAllocOwners-1 answers "?".
const char* AllocOwnerName(AllocOwner Owner) {
    static const char* const names[kAllocOwners] = {
        "ours", "ours inside the libraries", "window repaint (Qt)", "decoders", "OpenSSL", "outside library", "not ours"};
    const int i = static_cast<int>(Owner);
    return i >= 0 && i < kAllocOwners ? names[i] : "?";
}

namespace alloc_sites {
namespace {

// kDepth caps the frames kept per stack. kSites is how many distinct stacks the table holds.
// kEvents caps the log kept when a frame counter is given.
constexpr int kDepth = 48;
constexpr size_t kSites = 8192;
constexpr size_t kEvents = size_t(1) << 19;

// One distinct stack. pc[0] lies inside Record itself and is left out when stacks are compared. A
// count of 0 marks an empty slot.
struct Site {
    void* pc[kDepth];
    int depth;
    int64_t count;
};
struct Event {
    uint32_t site;
    uint32_t frame;   // FrameNumber's answer less its answer at Start
};

Site gSites[kSites];
Event gEvents[kEvents];
size_t gEventCount = 0;
bool gEventsLost = false;
// Set by Start. gFirstFrame is the counter's value then, so logged frame numbers count from the
// start.
uint64_t (*gFrameNumber)(const void*) = nullptr;
const void* gFrameContext = nullptr;
uint64_t gFirstFrame = 0;
std::atomic<bool> gRecording{false};
std::mutex gLock;   // never allocates; a mutex rather than a spin: a holder preempted under load
// Set while this thread is inside Record, so an allocation made by backtrace on the same thread
// returns at once instead of recursing into Record.
thread_local bool tInside = false;

// The base name of the object file, or empty when dladdr gave none; Runtime treats an empty name
// as runtime.
std::string FileOf(const Dl_info& info) {
    if (!info.dli_fname) return "";
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
}

bool StartsWith(const std::string& s, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (s.rfind(p, 0) == 0) return true;
    return false;
}

// The C and C++ runtime and the sanitizers' own: skipped, whoever called them.
bool Runtime(const std::string& lib) {
    return lib.empty() || StartsWith(lib, {"libc.so", "libc-", "libstdc++", "libgcc_s", "libm.so", "ld-linux", "libasan",
                                           "libubsan", "libtsan", "liblsan", "libpthread", "libdl.so", "linux-vdso"});
}

// Our code: the executable, the type-925 plug-in and its P2P library.
bool OursFile(const Dl_info& info) {
    // The path of the object that holds Record, found once. Start calls this before recording, so
    // the string is built outside the recording.
    static const std::string self = [] {
        Dl_info me{};
        dladdr(reinterpret_cast<void*>(&Record), &me);
        return std::string(me.dli_fname ? me.dli_fname : "");
    }();
    if (info.dli_fname && self == info.dli_fname) return true;
    return StartsWith(FileOf(info), {"DevDll_925", "libP2PAPI"});
}

// True for a frame in a sanitizer runtime, a named malloc-family function, or operator new/new[].
// Such frames are the allocator, not its caller.
bool AllocatorEntry(const Dl_info& info) {
    if (StartsWith(FileOf(info), {"libasan", "libtsan", "libubsan", "liblsan"})) return true;
    if (!info.dli_sname) return false;
    static const char* const names[] = {"malloc", "calloc", "realloc", "posix_memalign", "memalign", "aligned_alloc",
                                        "valloc", "pvalloc", "reallocarray"};
    for (const char* n : names)
        if (std::strcmp(info.dli_sname, n) == 0) return true;
    return StartsWith(info.dli_sname, {"_Znwm", "_Znam"});   // operator new and new[], every form
}

// The first frame past the recording and the allocator's entry points.
int FirstFrame(const Site& s) {
    // Starts past pc[0] and looks only at frames 1..13 for the deepest allocator entry. Example:
    // the stack Record, OnMalloc, malloc in libasan, _Znwm, caller gives first = 4, even though
    // OnMalloc at frame 1 is no entry.
    int first = 1;
    for (int i = 1; i < s.depth && i < 14; ++i) {
        Dl_info info{};
        if (dladdr(s.pc[i], &info) && AllocatorEntry(info)) first = i + 1;
    }
    return first;
}

// Walks outward from the first frame. callee keeps the last non-runtime library passed, which is
// the one our first frame called. Example: libcrypto, then libssl, then the executable gives
// callee libssl and OpenSsl. A Qt repaint frame seen on the way gives WindowRepaint when no
// library rule matches.
AllocOwner OwnerOf(const Site& s) {
    std::string callee;
    bool repaint = false;
    for (int i = FirstFrame(s); i < s.depth; ++i) {
        Dl_info info{};
        // A frame dladdr cannot place is skipped; it counts neither as ours nor as a callee.
        if (!dladdr(s.pc[i], &info)) continue;
        const std::string lib = FileOf(info);
        if (OursFile(info)) {
            if (callee.empty()) return AllocOwner::Ours;
            if (StartsWith(callee, {"libavcodec", "libturbojpeg", "libjpeg"})) return AllocOwner::Decoders;
            if (StartsWith(callee, {"libssl", "libcrypto"})) return AllocOwner::OpenSsl;
            if (StartsWith(callee, {"DevDll_910", "DevDll_913"})) return AllocOwner::Outside;
            return repaint ? AllocOwner::WindowRepaint : AllocOwner::OursInLibraries;
        }
        if (Runtime(lib)) continue;
        callee = lib;
        // Qt's repaint manager and the calls that enter it (a repaint, an update of a widget).
        if (info.dli_sname && (std::strstr(info.dli_sname, "21QWidgetRepaintManager") ||
                               StartsWith(info.dli_sname, {"_ZN7QWidget7repaint", "_ZN7QWidget6update"})))
            repaint = true;
    }
    // No frame of ours anywhere on the stack.
    return AllocOwner::NotOurs;
}

// Function, file and line of each return address, by the libraries' debug information where
// there is any (addr2line, once per library), else by their exported names.
std::vector<std::string> Symbolize(const std::vector<void*>& pcs) {
    // Each entry starts as the dladdr answer: symbol and file, or file+offset, or the bare
    // address. Only an addr2line answer that is not unknown replaces it.
    std::vector<std::string> out(pcs.size());
    struct Where {
        std::string file;
        uintptr_t offset;
    };
    std::vector<Where> where(pcs.size());
    std::vector<std::string> files;
    for (size_t i = 0; i < pcs.size(); ++i) {
        Dl_info info{};
        // An address dladdr cannot place is printed raw and left out of addr2line. Its where entry
        // stays empty.
        if (!dladdr(pcs[i], &info) || !info.dli_fname) {
            char text[32];
            std::snprintf(text, sizeof text, "%p", pcs[i]);
            out[i] = text;
            continue;
        }
        // A return address: the call is the byte before. Addresses in a position-dependent
        // executable are its own; in anything else, from where it was loaded.
        const bool fixed = static_cast<const ElfW(Ehdr)*>(info.dli_fbase)->e_type == ET_EXEC;
        where[i] = {info.dli_fname,
                    reinterpret_cast<uintptr_t>(pcs[i]) - (fixed ? 0 : reinterpret_cast<uintptr_t>(info.dli_fbase)) - 1};
        char text[512];
        if (info.dli_sname)
            std::snprintf(text, sizeof text, "%s (%s)", info.dli_sname, FileOf(info).c_str());
        else
            std::snprintf(text, sizeof text, "%s+0x%zx", FileOf(info).c_str(), static_cast<size_t>(where[i].offset));
        out[i] = text;
        // Each distinct object file is listed once, so addr2line runs once per file with all of
        // that file's addresses.
        if (std::find(files.begin(), files.end(), where[i].file) == files.end()) files.push_back(where[i].file);
    }
    for (const std::string& file : files) {
        std::vector<size_t> mine;
        // -a echoes each address, and -f -C -i -p give the demangled function and file:line, plus
        // inlined callers, one per line. The addresses go in the order of mine.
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
            // A line starting 0x opens the next address's answer, taken after the ': '. Other
            // lines are inlined callers, appended indented under it.
            if (l.rfind("0x", 0) == 0) {
                flush();
                ++at;
                const size_t colon = l.find(": ");
                text = colon == std::string::npos ? "" : l.substr(colon + 2);
            } else {
                text += "\n        " + l;
            }
        }
        // The last answer has no following 0x line to flush it.
        flush();
        pclose(pipe);
    }
    return out;
}

// The owner of every site recorded (after the recording).
std::vector<AllocOwner> Owners() {
    // Empty slots stay NotOurs; their zero count adds nothing wherever counts are summed.
    std::vector<AllocOwner> owners(kSites, AllocOwner::NotOurs);
    for (size_t i = 0; i < kSites; ++i)
        if (gSites[i].count > 0) owners[i] = OwnerOf(gSites[i]);
    return owners;
}

bool In(AllocOwner o, std::initializer_list<AllocOwner> owners) {
    return std::find(owners.begin(), owners.end(), o) != owners.end();
}

}  // namespace

// Recording goes off first, so the priming and the clearing below are not recorded. It comes on
// last, with release, after the tables and the frame base are set.
void Start(uint64_t (*FrameNumber)(const void*), const void* Context) {
    gRecording = false;
    void* prime[2];
    backtrace(prime, 2);   // the unwinder loads itself (and allocates) once, here
    OursFile(Dl_info{});   // and the executable's name is taken
    std::lock_guard<std::mutex> g(gLock);
    std::memset(static_cast<void*>(gSites), 0, sizeof gSites);
    gEventCount = 0;
    gEventsLost = false;
    gFrameNumber = FrameNumber;
    gFrameContext = Context;
    // The base for frame numbers. With no counter, nothing is logged and gEventsLost stays false.
    gFirstFrame = FrameNumber ? FrameNumber(Context) : 0;
    gRecording.store(true, std::memory_order_release);
}

void Stop() { gRecording.store(false, std::memory_order_release); }

bool Recording() { return gRecording.load(std::memory_order_acquire); }

void Record() {
    // Returns at once when not recording, or when this thread is already inside Record.
    if (tInside || !Recording()) return;
    tInside = true;
    void* pc[kDepth];
    const int n = backtrace(pc, kDepth);
    // The hash of frames 1..n-1 picks the first slot to try. Frame 0 is left out, as in the
    // comparison below.
    size_t h = 1469598103934665603ull;
    for (int i = 1; i < n; ++i) h = (h ^ reinterpret_cast<uintptr_t>(pc[i])) * 1099511628211ull;
    {
        std::lock_guard<std::mutex> g(gLock);
        size_t at = kSites;
        // Linear probing: an empty slot takes this stack with count 1, and a slot with the same
        // depth and frames counts one more. When all kSites slots hold other stacks, at stays
        // kSites and the allocation is counted nowhere.
        for (size_t probe = 0; probe < kSites; ++probe) {
            Site& s = gSites[(h + probe) % kSites];
            if (s.count == 0) {
                std::memcpy(s.pc, pc, sizeof(void*) * static_cast<size_t>(n));
                s.depth = n;
                s.count = 1;
                at = (h + probe) % kSites;
                break;
            }
            if (s.depth == n && std::memcmp(s.pc + 1, pc + 1, sizeof(void*) * static_cast<size_t>(n - 1)) == 0) {
                ++s.count;
                at = (h + probe) % kSites;
                break;
            }
        }
        // With a counter, each allocation also logs its slot and its frame since Start, cut to 32
        // bits. A full log, or an allocation that got no slot, sets gEventsLost.
        if (gFrameNumber) {
            if (gEventCount < kEvents && at < kSites)
                gEvents[gEventCount++] = {static_cast<uint32_t>(at),
                                          static_cast<uint32_t>(gFrameNumber(gFrameContext) - gFirstFrame)};
            else
                gEventsLost = true;
        }
    }
    tInside = false;
}

// The sum of the listed owners' counts; an owner listed twice counts twice.
int64_t Split::Of(std::initializer_list<AllocOwner> Owners) const {
    int64_t n = 0;
    for (AllocOwner o : Owners) n += (*this)[o];
    return n;
}

Split SplitByOwner() {
    // Stops first: Owners calls dladdr and builds strings, and these allocations must not be
    // recorded while the table is read.
    Stop();
    Split split;
    const std::vector<AllocOwner> owners = Owners();
    for (size_t i = 0; i < kSites; ++i) split.count[static_cast<int>(owners[i])] += gSites[i].count;
    return split;
}

std::string SplitText(const Split& a, double Frames) {
    // Counts are divided by Frames, and a Frames of 0 or less prints every figure as 0. The first
    // figure adds OursInLibraries to Ours; the second shows that part alone.
    const double n = Frames > 0 ? 1.0 / Frames : 0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "ours %.2f (of which inside Qt and the other libraries for our calls %.2f), Qt's repaint manager "
                  "and platform flush for our repaints %.2f, decoders (FFmpeg, libjpeg-turbo) %.2f, OpenSSL records "
                  "%.2f, the outside library %.2f, no caller of ours %.2f",
                  n * double(a.Of({AllocOwner::Ours, AllocOwner::OursInLibraries})),
                  n * double(a[AllocOwner::OursInLibraries]), n * double(a[AllocOwner::WindowRepaint]),
                  n * double(a[AllocOwner::Decoders]), n * double(a[AllocOwner::OpenSsl]), n * double(a[AllocOwner::Outside]),
                  n * double(a[AllocOwner::NotOurs]));
    return text;
}

FrameShare FramesWith(std::initializer_list<AllocOwner> Owners) {
    Stop();
    FrameShare share;
    // False when any allocation went unlogged; the figures below then cover only what was logged.
    share.complete = !gEventsLost;
    if (gEventCount == 0) return share;
    const std::vector<AllocOwner> owners = alloc_sites::Owners();
    std::vector<std::pair<uint32_t, uint32_t>> siteFrames;   // (site, frame)
    for (size_t i = 0; i < gEventCount; ++i)
        if (In(owners[gEvents[i].site], Owners)) siteFrames.emplace_back(gEvents[i].site, gEvents[i].frame);
    std::sort(siteFrames.begin(), siteFrames.end());
    // Sorted, distinct (site, frame) pairs, so one stack allocating several times in a frame
    // counts once. Example: site 5 in frames 1, 1 and 2 and site 9 in frame 2 give (5,1), (5,2),
    // (9,2).
    siteFrames.erase(std::unique(siteFrames.begin(), siteFrames.end()), siteFrames.end());
    std::vector<uint32_t> with;
    for (size_t i = 0, run = 0; i < siteFrames.size(); ++i) {
        with.push_back(siteFrames[i].second);
        // run counts consecutive pairs of one site, which is that site's distinct frames;
        // busiestSite keeps the longest run, 2 in the example.
        run = i > 0 && siteFrames[i - 1].first == siteFrames[i].first ? run + 1 : 1;
        share.busiestSite = std::max<int64_t>(share.busiestSite, static_cast<int64_t>(run));
    }
    std::sort(with.begin(), with.end());
    // Distinct frames across all the listed owners: frames 1 and 2, so 2 in the example.
    share.framesWith = std::unique(with.begin(), with.end()) - with.begin();
    return share;
}

std::string Describe(int Top, double Frames, std::initializer_list<AllocOwner> Only) {
    Stop();
    const std::vector<AllocOwner> owners = Owners();
    std::vector<size_t> sites;
    int64_t total = 0;
    for (size_t i = 0; i < kSites; ++i)
        if (gSites[i].count > 0) {
            sites.push_back(i);
            total += gSites[i].count;
        }
    // Commonest stacks first, so each owner's first Top are its commonest.
    std::sort(sites.begin(), sites.end(), [](size_t a, size_t b) { return gSites[a].count > gSites[b].count; });
    char line[256];
    std::snprintf(line, sizeof line, "allocation sites: %zu stacks, %lld allocations recorded over %.0f frames\n",
                  sites.size(), static_cast<long long>(total), Frames);
    std::string text = line;
    // Ours first: what the program can do something about. Every stack shown is symbolised in
    // one pass (addr2line once per library).
    std::vector<size_t> shown;
    // Owners in a fixed report order, ours first. An empty Only takes them all, and each owner
    // gives at most Top stacks.
    for (const AllocOwner owner : {AllocOwner::Ours, AllocOwner::OursInLibraries, AllocOwner::WindowRepaint,
                                   AllocOwner::Decoders, AllocOwner::OpenSsl, AllocOwner::Outside, AllocOwner::NotOurs}) {
        if (Only.size() > 0 && !In(owner, Only)) continue;
        int n = 0;
        for (size_t s : sites)
            if (n < Top && owners[s] == owner) {
                shown.push_back(s);
                ++n;
            }
    }
    std::vector<void*> pcs;
    for (size_t s : shown) {
        const Site& site = gSites[s];
        // Frames from FirstFrame on, the same range the printing loop walks, so at reads names in
        // step.
        pcs.insert(pcs.end(), site.pc + FirstFrame(site), site.pc + site.depth);
    }
    const std::vector<std::string> names = Symbolize(pcs);
    size_t at = 0;
    for (size_t s : shown) {
        const Site& site = gSites[s];
        std::snprintf(line, sizeof line, "---- %s: %lld allocations, %.3f per frame\n", AllocOwnerName(owners[s]),
                      static_cast<long long>(site.count), Frames > 0 ? double(site.count) / Frames : 0.0);
        text += line;
        for (int i = FirstFrame(site); i < site.depth; ++i) text += "    " + names[at++] + "\n";
    }
    return text;
}

}  // namespace alloc_sites
}  // namespace kvtest
