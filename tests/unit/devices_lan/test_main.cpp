/*
 * Runs every test here inside a QCoreApplication, with SIGPIPE ignored.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <QCoreApplication>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
