#include "devices/device_services.h"

// One shared empty set, built on first use; every factory in it is empty.
const TDeviceFactories& NoDeviceFactories() {
    static const TDeviceFactories none;
    return none;
}
