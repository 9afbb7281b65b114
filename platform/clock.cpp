/*
 * Real and hand-driven time sources behind the Clock interface. SystemClock measures steady time
 * from the first TickCountMs call and reads the system clock for wall time. ManualClock holds a
 * steady counter and a Unix time in milliseconds under one mutex: AdvanceMs moves both together,
 * while SetUnix moves only the wall time.
 */
#include "platform/clock.h"

#include <chrono>

namespace kv {

uint64_t TickCountMs() {
    // The start is taken on the first call, so that call returns 0.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t SystemClock::SteadyMs() const { return TickCountMs(); }
TDateTime SystemClock::Now() const { return kv::Now(); }
int64_t SystemClock::UnixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SystemClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(int64_t unixSeconds, uint64_t steadyMs) : unixMs_(unixSeconds * 1000), steadyMs_(steadyMs) {}

uint64_t ManualClock::SteadyMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steadyMs_;
}

TDateTime ManualClock::Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Floors toward minus infinity before 1970: -1500 ms gives (-2499)/1000 = -2 seconds plus a
    // remainder of +500 ms.
    int64_t secs = unixMs_ >= 0 ? unixMs_ / 1000 : (unixMs_ - 999) / 1000;
    return UnixToDateTime(secs) + static_cast<double>(unixMs_ - secs * 1000) / kMSecsPerDay;
}

int64_t ManualClock::UnixNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unixMs_ >= 0 ? unixMs_ / 1000 : (unixMs_ - 999) / 1000;
}

void ManualClock::AdvanceMs(uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    steadyMs_ += ms;
    unixMs_ += static_cast<int64_t>(ms);
}

void ManualClock::SetUnix(int64_t unixSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    unixMs_ = unixSeconds * 1000;
}

}  // namespace kv
