/*
 * Polls a predicate every 5 ms, serving no event loop, until it holds or the bound passes.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace kvtest {

bool WaitUntil(const std::function<bool()>& pred, int boundMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        // Asked once more past the bound, so a condition that came true late still counts.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kvtest
