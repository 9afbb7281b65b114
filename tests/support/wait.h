#pragma once
// Waiting on a condition with a bound; tests assert the condition, never the time it took.

#include <functional>

namespace kvtest {

// Polls pred until it holds or boundMs passed; answers pred's last value.
bool WaitUntil(const std::function<bool()>& pred, int boundMs = 30000);

// The bound of a wait on heavy work of our own (decoding and converting large pictures), which
// ThreadSanitizer's build runs several times slower: there the bound grows, the condition stays.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kHeavyWorkSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kHeavyWorkSlowdown = 4;
#else
inline constexpr int kHeavyWorkSlowdown = 1;
#endif
#else
inline constexpr int kHeavyWorkSlowdown = 1;
#endif
constexpr int HeavyWorkBoundMs(int boundMs) { return boundMs * kHeavyWorkSlowdown; }

}  // namespace kvtest
