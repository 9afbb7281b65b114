#pragma once
// Event object with the Windows semantics: a manual-reset event stays set until Reset;
// an auto-reset event releases one waiter and clears itself.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kv {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    explicit Event(bool manualReset = false, bool initialState = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when signalled within timeoutMs (kInfinite waits without bound).
    bool Wait(uint32_t timeoutMs = kInfinite);
    bool IsSet() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    const bool manualReset_;
    bool signalled_;
};

}  // namespace kv
