/*
 * Runs the device tests inside a Qt core application, then stops the shared simulator.
 */
#include <QCoreApplication>

#include "devices_fixture.h"
#include "support/device_tests.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rc = kvtest::RunDeviceTests(argc, argv);
#ifdef KV_HAVE_CAMSIM
    kvtest::StopSharedSim();
#endif
    return rc;
}
