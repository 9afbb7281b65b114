#include "support/device_tests.h"
#include "udp_fixture.h"

int main(int argc, char** argv) {
    const int rc = kvtest::RunDeviceTests(argc, argv);
    delete udptest::SimSlot();
    return rc;
}
