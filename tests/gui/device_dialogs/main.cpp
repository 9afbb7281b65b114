#include <gtest/gtest.h>

#include <QApplication>

#include "dlg_world.h"

int main(int argc, char** argv) {
    // Test discovery runs the binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new dlgtest::WorldEnv);
    return RUN_ALL_TESTS();
}
