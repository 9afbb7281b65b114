#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/heap_trimmer.h"
#include "platform/malloc_tuning.h"
#include "platform/thread.h"
#include "support/process.h"

namespace {

// The probe's answer to one mode, with the program's set-up or without: -1 when it failed.
long long Probe(const std::string& mode, bool setUp) {
    std::string out;
    if (kvtest::Run(std::string(KV_MALLOC_PROBE) + " " + mode + (setUp ? " setup" : ""), &out) != 0) return -1;
    return std::atoll(out.c_str());
}

TEST(MallocTuning, ThreadsThatAllocateTogetherShareTheBoundedArenas) {
    // As the C library leaves them, the probe's threads spread over arenas of their own (the
    // probe sees them); with the program's set-up, a few hold them all.
    EXPECT_GT(Probe("arenas", false), kv::kMallocArenas);
    const long long bound = Probe("arenas", true);
    EXPECT_GE(bound, 1);
    EXPECT_LE(bound, kv::kMallocArenas);
}

TEST(MallocTuning, LargeBlocksStayMappedOnTheirOwnAfterALargerOneWasFreed) {
    // As the C library leaves it, a 4 MB block freed raises its threshold to 4 MB: a 512 kB block
    // made then lands inside the heap, where blocks that outlive it pin the hole it leaves. With
    // the program's set-up it is mapped on its own and goes back to the system whole.
    EXPECT_EQ(Probe("mapped", false), 0) << "the probe no longer shows what the set-up is for";
    EXPECT_GE(Probe("mapped", true), 512 * 1024);
}

TEST(MallocTuning, FreedBlocksBelowOnesInUseGoBackToTheSystem) {
    // 360 blocks of 64 kB freed between blocks still in use, 22.5 MB: at least half of it
    // leaves the process, with the program's set-up or without.
    for (const bool setUp : {false, true}) EXPECT_GE(Probe("trim", setUp), 360 * 64 / 2) << setUp;
}

TEST(HeapTrimmer, ReleasesAtOnceThenAtMostOncePerInterval) {
    kv::ManualClock clock;
    int released = 0;
    kv::HeapTrimmer trimmer(clock, 60000, [&] { ++released; });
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
    int n = 0, trims = 0;
    for (const Step& s : steps) {
        clock.AdvanceMs(s.advanceMs);
        EXPECT_EQ(trimmer.Tick(), s.trims) << "step " << n;
        trims += s.trims;
        EXPECT_EQ(released, trims) << "step " << n;
        ++n;
    }
}

TEST(HeapTrimmer, ByDefaultReleasesOnATrackedThreadThatEnds) {
    // By default the caller (the UI's timer) only starts the release; it runs on a tracked thread
    // that ends by itself.
    kv::ManualClock clock;
    kv::HeapTrimmer trimmer(clock);
    EXPECT_TRUE(trimmer.Tick());
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(10000));
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}

}  // namespace
