#pragma once
// Time source, injected wherever time decides behaviour, so tests can move time by hand.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/date_time.h"

namespace kv {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds (arbitrary origin) like GetTickCount.
    virtual uint64_t SteadyMs() const = 0;
    // Wall time now, local.
    virtual TDateTime Now() const = 0;
    // Unix seconds now (UTC).
    virtual int64_t UnixNow() const = 0;
};

class SystemClock : public Clock {
public:
    uint64_t SteadyMs() const override;
    TDateTime Now() const override;
    int64_t UnixNow() const override;
    static SystemClock& Instance();
};

// Starts at the given instant; moves only by Advance/Set. Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t unixSeconds = 1700000000, uint64_t steadyMs = 1000000);
    uint64_t SteadyMs() const override;
    TDateTime Now() const override;
    int64_t UnixNow() const override;
    void AdvanceMs(uint64_t ms);
    void SetUnix(int64_t unixSeconds);

private:
    mutable std::mutex mutex_;
    int64_t unixMs_;
    uint64_t steadyMs_;
};

// Milliseconds since an arbitrary start (GetTickCount of the system clock).
uint64_t TickCountMs();

}  // namespace kv
