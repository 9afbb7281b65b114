// Prints how many malloc arenas 16 threads that allocate side by side have come to use, with
// the program's bound set first ("bound") or as the C library leaves it (no argument).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/malloc_tuning.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "bound") == 0) kv::BoundMallocArenas();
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
    std::printf("%d\n", arenas);
    return 0;
}
