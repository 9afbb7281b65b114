#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>

#include "devices/video_thread_base.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    TVideoThread_Base::WaitAllEnded(30000);
    kv::ThreadRegistry::JoinAll(30000);
    return rc;
}
