#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>

#include "devices/video_thread_base.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    TVideoThread_Base::WaitAllEnded(30000);
    kv::ThreadRegistry::JoinAll(30000);
    return rc;
}
