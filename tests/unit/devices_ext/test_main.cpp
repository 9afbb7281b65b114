/*
 * Runs the device tests through kvtest::RunDeviceTests and returns its result as the exit code.
 */
#include "support/device_tests.h"

int main(int argc, char** argv) { return kvtest::RunDeviceTests(argc, argv); }
