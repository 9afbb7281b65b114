#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/malloc_tuning.h"
#include "support/process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_OWN_ALLOCATOR 1
#endif

namespace {

#ifdef KV_OWN_ALLOCATOR
constexpr bool kCLibraryMalloc = false;
#else
constexpr bool kCLibraryMalloc = true;
#endif

long ResidentKb() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int ProbeArenas(const std::string& arg) {
    std::string out;
    if (kvtest::Run(std::string(KV_ARENA_PROBE) + " " + arg, &out) != 0) return -1;
    return std::atoi(out.c_str());
}

TEST(MallocTuning, ThreadsThatAllocateTogetherShareTheBoundedArenas) {
    if (!kCLibraryMalloc) GTEST_SKIP() << "a sanitizer's allocator has no arenas";
    // As the C library leaves them, the probe's threads spread over arenas of their own (the
    // probe sees them); with the program's bound, a few hold them all.
    EXPECT_GT(ProbeArenas(""), kv::kMallocArenas);
    const int bound = ProbeArenas("bound");
    EXPECT_GE(bound, 1);
    EXPECT_LE(bound, kv::kMallocArenas);
}

TEST(MallocTuning, FreedBlocksBelowOnesInUseGoBackToTheSystem) {
    if (!kCLibraryMalloc) GTEST_SKIP() << "a sanitizer's allocator keeps its own heap";
    // Blocks below malloc's own threshold for mapping them apart, each one touched; then all but
    // every tenth freed, so the free ones lie between blocks still in use, where malloc's own
    // trimming (only at the top) never reaches them.
    constexpr size_t kBlock = 64 * 1024;
    constexpr int kBlocks = 400;
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        ASSERT_NE(blocks.back(), nullptr);
        for (size_t at = 0; at < kBlock; at += 512) blocks.back()[at] = char(i);
    }
    for (int i = 0; i < kBlocks; ++i)
        if (i % 10 != 9) {
            std::free(blocks[size_t(i)]);
            blocks[size_t(i)] = nullptr;
        }
    const long before = ResidentKb();
    kv::ReleaseFreeHeap();
    const long after = ResidentKb();
    // 360 blocks freed, 22.5 MB: at least half of it leaves the process.
    EXPECT_GE(before - after, long(kBlocks * 9 / 10 * (kBlock / 1024) / 2)) << before << " kB -> " << after << " kB";
    for (char* b : blocks) std::free(b);
}

TEST(HeapTrimmer, TrimsAtOnceThenAtMostOncePerInterval) {
    kv::ManualClock clock;
    kv::HeapTrimmer trimmer(clock, 60000);
    struct Step {
        uint64_t advanceMs;
        bool trims;
    } steps[] = {
        {0, true},       // the first tick
        {0, false},
        {59999, false},
        {1, true},       // a whole interval after the last trim
        {30000, false},
        {45000, true},   // late ticks trim once, and the interval counts from then
        {59999, false},
        {1, true},
    };
    int n = 0;
    for (const Step& s : steps) {
        clock.AdvanceMs(s.advanceMs);
        EXPECT_EQ(trimmer.Tick(), s.trims) << "step " << n;
        ++n;
    }
}

}  // namespace
