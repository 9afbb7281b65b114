/*
 * Tick compares the clock's steady milliseconds with the last release: the first call always
 * releases, later ones only once IntervalMs has passed. A static flag keeps at most one detached
 * trim running.
 */
#include "platform/heap_trimmer.h"

#include <atomic>
#include <utility>

#include "platform/clock.h"
#include "platform/malloc_tuning.h"
#include "platform/thread.h"

namespace kv {

HeapTrimmer::HeapTrimmer(const Clock& Time, uint32_t IntervalMs, std::function<void()> Release)
    : FTime(Time), FIntervalMs(IntervalMs), FRelease(std::move(Release)) {}

bool HeapTrimmer::Tick() {
    const uint64_t now = FTime.SteadyMs();
    if (FTrimmed && now - FLastMs < FIntervalMs) return false;
    FTrimmed = true;
    FLastMs = now;
    if (FRelease) FRelease();
    return true;
}

void HeapTrimmer::ReleaseFreeHeapAside() {
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) return;
    // The trim thread clears the flag when it ends, or it is cleared here at once if the thread
    // could not start.
    if (!RunDetached("heap-trim", [](Thread&) {
            ReleaseFreeHeap();
            busy = false;
        }))
        busy = false;
}

}  // namespace kv
