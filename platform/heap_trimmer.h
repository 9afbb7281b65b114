#pragma once
// The free pages inside malloc's arenas given back to the system now and then.

#include <cstdint>
#include <functional>

namespace kv {

class Clock;

// Calls its release at most once per interval, the first time at once. For a timer of the UI
// thread: by default the release (ReleaseFreeHeap) runs on a tracked thread of its own, because a
// trim walks every arena under its lock, and on a loaded machine that takes from tens of
// milliseconds to a second, a stall of the wall the user would see.
class HeapTrimmer {
public:
    static constexpr uint32_t kIntervalMs = 60000;
    explicit HeapTrimmer(const Clock& Time, uint32_t IntervalMs = kIntervalMs,
                         std::function<void()> Release = ReleaseFreeHeapAside);
    // True when this call released (or started the release).
    bool Tick();

    // ReleaseFreeHeap on a tracked thread; nothing while the last one still runs.
    static void ReleaseFreeHeapAside();

private:
    const Clock& FTime;
    uint32_t FIntervalMs;
    std::function<void()> FRelease;
    bool FTrimmed = false;
    uint64_t FLastMs = 0;
};

}  // namespace kv
