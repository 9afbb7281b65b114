#include "devices/device_services.h"

#include <mutex>

namespace {
std::mutex gFactoriesLock;
TDeviceFactories& Store() {
    static TDeviceFactories f;
    return f;
}
}  // namespace

void SetDeviceFactories(TDeviceFactories Factories) {
    std::lock_guard<std::mutex> g(gFactoriesLock);
    Store() = std::move(Factories);
}

// Read without the lock: the factories are set once at start, before any device exists.
const TDeviceFactories& DeviceFactories() { return Store(); }
