#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>

#include "devices/video_thread_base.h"
#include "devices_fixture.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
    // A peer closing a TLS session mid-write must not end the process (the program ignores it too).
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    TVideoThread_Base::WaitAllEnded(30000);
    kv::ThreadRegistry::JoinAll(30000);
#ifdef KV_HAVE_CAMSIM
    delete &devtest::Sim();
#endif
    return rc;
}
