/*
 * Runs the device tests, then tears down the UDP simulator slot and, under KV_DEVDLL925, the
 * shared simulator, returning the tests' result.
 */
#include "support/device_tests.h"
#include "udp_fixture.h"
#ifdef KV_DEVDLL925
#include "support/shared_sim.h"
#endif

int main(int argc, char** argv) {
    const int rc = kvtest::RunDeviceTests(argc, argv);
    delete udptest::SimSlot();
#ifdef KV_DEVDLL925
    kvtest::StopSharedSim();
#endif
    // The code saved before cleanup is returned, so teardown cannot change the run's exit status.
    return rc;
}
