/*
 * Implements Event with one mutex guarding the signalled flag and a condition variable for the
 * waiters. Set wakes every waiter of a manual-reset event but only one of an auto-reset event.
 */
#include "platform/event.h"

#include <chrono>

namespace kv {

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) cv_.notify_all();
    else cv_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signalled_; };
    if (timeoutMs == kInfinite) cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return false;
    // Cleared under the same lock that saw it set, so only one waiter consumes an auto-reset
    // signal.
    if (!manualReset_) signalled_ = false;
    return true;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

}  // namespace kv
