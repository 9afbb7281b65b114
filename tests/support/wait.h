#pragma once
// Waiting on a condition with a bound; tests assert the condition, never the time it took.

#include <functional>

namespace kvtest {

// Polls pred until it holds or boundMs passed; answers pred's last value.
bool WaitUntil(const std::function<bool()>& pred, int boundMs = 30000);

}  // namespace kvtest
