/*
 * Ignores SIGPIPE and runs every Google Test test. Then it waits for stream threads and tracked
 * threads to end, each wait bounded by 30000, and returns RUN_ALL_TESTS's result.
 */
#include "support/device_tests.h"

#include <gtest/gtest.h>

#include <csignal>

#include "devices/video_thread_base.h"
#include "platform/thread.h"

namespace kvtest {

int RunDeviceTests(int& argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    TVideoThread_Base::WaitAllEnded(30000);
    kv::ThreadRegistry::JoinAll(30000);
    return rc;
}

}  // namespace kvtest
