#include <gtest/gtest.h>

#include <csignal>

#include <QApplication>

#include "forms_world.h"

int main(int argc, char** argv) {
    // Test discovery runs the binary without the test environment: never look for a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new formtest::WorldEnv);
    return RUN_ALL_TESTS();
}
