#pragma once
// Sets a process-wide value (a time-out, an edition code) for one test and puts the old value back
// at the end of the scope, also when an assertion left the test early: a whole-binary run must
// not see what one test set.

#include <atomic>
#include <functional>
#include <type_traits>

#include "platform/tunable.h"

namespace kvtest {

template <class T>
class Restore {
public:
    Restore(T& Ref, T Value) : ref_(Ref), saved_(Ref) { ref_ = Value; }
    ~Restore() { ref_ = saved_; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& ref_;
    T saved_;
};

template <class T>
class Restore<std::atomic<T>> {
public:
    Restore(std::atomic<T>& Ref, T Value) : ref_(Ref), saved_(Ref.load()) { ref_ = Value; }
    ~Restore() { ref_ = saved_; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    std::atomic<T>& ref_;
    T saved_;
};

template <class T>
class Restore<kv::Tunable<T>> {
public:
    Restore(kv::Tunable<T>& Ref, T Value) : ref_(Ref), saved_(Ref.load()) { ref_ = Value; }
    ~Restore() { ref_ = saved_; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    kv::Tunable<T>& ref_;
    T saved_;
};

// Puts back at the end of the scope a value that only a setter reaches (a class's time-out).
class RestoreWith {
public:
    explicit RestoreWith(std::function<void()> PutBack) : putBack_(std::move(PutBack)) {}
    ~RestoreWith() { putBack_(); }
    RestoreWith(const RestoreWith&) = delete;
    RestoreWith& operator=(const RestoreWith&) = delete;

private:
    std::function<void()> putBack_;
};

template <class T>
Restore(T&, std::type_identity_t<T>) -> Restore<T>;
template <class T>
Restore(kv::Tunable<T>&, std::type_identity_t<T>) -> Restore<kv::Tunable<T>>;

}  // namespace kvtest
