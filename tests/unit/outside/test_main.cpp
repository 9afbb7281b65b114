/*
 * Runs the shared device tests inside a Qt core application.
 */
#include <QCoreApplication>

#include "support/device_tests.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return kvtest::RunDeviceTests(argc, argv);
}
