#pragma once
// Waiting on a condition with a bound while the calling thread's Qt events run (posted messages,
// queued deliveries, timers). Header-only: binaries that include it link Qt Core.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace kvtest {

// Polls pred, running this thread's events in between, until it holds or boundMs passed;
// answers pred's last value.
inline bool WaitPumping(const std::function<bool()>& pred, int boundMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kvtest
