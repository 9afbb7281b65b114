#pragma once
// Hand-overs the race checker cannot see by itself. An object handed from one thread to another
// through code the checker does not watch (Qt's event queue: Qt is not built for it) looks, to
// the checker, written by one thread and read by another with nothing in between. The poster
// marks the object handed over once it is written, the receiver marks it taken before it reads
// it: the checker then orders the two through that object alone, so two threads that each hand
// something over are never ordered with each other by it. Nothing outside the checker's builds.

#if defined(__SANITIZE_THREAD__)
#define KV_RACE_MARKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_RACE_MARKS 1
#endif
#endif

#ifdef KV_RACE_MARKS
#include <sanitizer/tsan_interface.h>
#endif

namespace kv {

// The poster: Object and what it points to are written; it goes to another thread now.
inline void MarkHandedOver(const void* Object) {
#ifdef KV_RACE_MARKS
    __tsan_release(const_cast<void*>(Object));
#else
    (void)Object;
#endif
}

// The receiver: Object came from another thread; what its poster wrote before handing it over
// is read now.
inline void MarkTakenOver(const void* Object) {
#ifdef KV_RACE_MARKS
    __tsan_acquire(const_cast<void*>(Object));
#else
    (void)Object;
#endif
}

}  // namespace kv
