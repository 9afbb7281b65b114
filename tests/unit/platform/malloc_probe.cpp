// The C library's malloc as the program sets it up ("setup") or as the C library leaves it (no
// second argument), in a process of its own: the arena bound must be set before the first thread
// allocates, and a threshold once raised stays raised. Built without the sanitizers, so that it
// is the C library's malloc that answers in every build.
//   malloc_probe arenas [setup]: how many arenas 16 threads that allocate side by side come to use.
//   malloc_probe mapped [setup]: the bytes mapped on their own while a 512 kB block made after a
//                                4 MB one was freed is held.
//   malloc_probe trim [setup]:   the kB a trim gives back to the system after 360 blocks of 64 kB
//                                were freed between blocks still in use.
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/malloc_tuning.h"

namespace {

// Where the blocks are seen from outside, so that the compiler keeps every one of them.
void* volatile gSeen = nullptr;

int Arenas() {
    constexpr int kThreads = 16;
    std::mutex lock;
    std::condition_variable cv;
    int allocated = 0;
    bool counted = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            // Work that allocates, as the program's threads do, side by side with the others.
            void* blocks[64];
            for (int round = 0; round < 2000; ++round) {
                for (int b = 0; b < 64; ++b) blocks[b] = std::malloc(100 + size_t(b * 37 % 2000));
                for (void* b : blocks) std::free(b);
            }
            void* p = std::malloc(1000);
            std::unique_lock<std::mutex> g(lock);
            ++allocated;
            cv.notify_all();
            cv.wait(g, [&] { return counted; });
            std::free(p);
        });
    int arenas = 0;
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return allocated == kThreads; });
        arenas = kv::MallocArenas();
        counted = true;
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    return arenas;
}

// A large block made after a larger one was freed (a picture of a few MB, then a decoder's tables
// at the next connect): the bytes of the blocks mapped on their own while it is held.
long long Mapped() {
    char* once = static_cast<char*>(std::malloc(4 << 20));
    std::memset(once, 1, 4 << 20);
    gSeen = once;
    std::free(once);
    char* large = static_cast<char*>(std::malloc(512 * 1024));
    std::memset(large, 1, 512 * 1024);
    gSeen = large;
    const long long mapped = static_cast<long long>(mallinfo2().hblkhd);
    std::free(large);
    return mapped;
}

long ResidentKb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Blocks below the threshold for mapping them apart, each one touched; then all but every tenth
// freed, so the free ones lie between blocks still in use, where malloc's own trimming (only at
// the top) never reaches them.
long Trim() {
    constexpr size_t kBlock = 64 * 1024;
    constexpr int kBlocks = 400;
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        char* b = static_cast<char*>(std::malloc(kBlock));
        if (!b) return -1;
        std::memset(b, i, kBlock);
        gSeen = b;
        blocks.push_back(b);
    }
    for (int i = 0; i < kBlocks; ++i)
        if (i % 10 != 9) {
            std::free(blocks[size_t(i)]);
            blocks[size_t(i)] = nullptr;
        }
    const long before = ResidentKb();
    kv::ReleaseFreeHeap();
    const long after = ResidentKb();
    for (char* b : blocks) std::free(b);
    return before - after;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[2], "setup") == 0) kv::SetUpMalloc();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "arenas") == 0) std::printf("%d\n", Arenas());
    else if (std::strcmp(mode, "mapped") == 0) std::printf("%lld\n", Mapped());
    else if (std::strcmp(mode, "trim") == 0) std::printf("%ld\n", Trim());
    else return 2;
    return 0;
}
