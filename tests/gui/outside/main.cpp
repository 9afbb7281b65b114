/*
 * Starts a QApplication, offscreen unless QT_QPA_PLATFORM is set, and runs the device tests in it.
 */
#include <QApplication>

#include "support/device_tests.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return kvtest::RunDeviceTests(argc, argv);
}
