#pragma once
// A time-out or count that threads read while it may be set from another thread (a test shortening
// it before its threads start and putting it back after): every read and write is one atomic step,
// so a thread still running from before never reads a half-written value. It copies, assigns and
// reads like the plain value, so the records of such values stay plain aggregates.

#include <atomic>

namespace kv {

template <class T>
class Tunable {
public:
    constexpr Tunable(T Value = T{}) noexcept : value_(Value) {}
    Tunable(const Tunable& Other) noexcept : value_(Other.load()) {}
    Tunable& operator=(const Tunable& Other) noexcept {
        store(Other.load());
        return *this;
    }
    Tunable& operator=(T Value) noexcept {
        store(Value);
        return *this;
    }

    operator T() const noexcept { return load(); }
    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(T Value) noexcept { value_.store(Value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

}  // namespace kv
