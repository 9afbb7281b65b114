// The library against a directory that refuses every lookup at once, with a server text that asks
// for retries a millisecond apart. A process of its own: the library takes one server text per
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "P2PAPI.h"
#include "platform/socket.h"
#include "support/wait.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// The retry period keeps its floor: each attempt is one lookup, and an attempt begins no sooner
// than one period after the one before it began, so two lookups at most fall in any period.
TEST(P2PRetry, ARefusingDirectoryIsAskedNoFasterThanTheFloor) {
    kv::TcpListener directory;
    ASSERT_TRUE(directory.Listen(0));
    const std::string text = "127.0.0.1:" + std::to_string(directory.Port()) + ";retry_ms=1";
    ASSERT_EQ(P2PAPI_InitialWithServer(text.c_str()), 0);
    P2PHandle h = 0;
    ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
    const Clock::time_point began = Clock::now();
    ASSERT_EQ(P2PAPI_Connect(h, "ABCD123456EFGHI", "admin", "abc123", 29), 0);

    // Each lookup is taken and its connection closed unanswered.
    int asked = 0;
    auto refuse = [&](int ms) {
        kv::TcpSocket s = directory.Accept(ms);
        if (!s.IsOpen()) return false;
        ++asked;
        s.Close();
        return true;
    };
    ASSERT_TRUE(kvtest::WaitUntil([&] { return refuse(20); }, 60000)) << "the first lookup";
    // A window of a few periods; the machine's load only makes it hold fewer attempts.
    while (MsSince(began) < 3 * kv::p2p::kRetryFloorMs) refuse(20);
    const long long ms = MsSince(began);
    EXPECT_LE(asked, 2 * (ms / kv::p2p::kRetryFloorMs + 1)) << asked << " lookups in " << ms << " ms";
    // The attempts go on, at the floor's pace.
    const int before = asked;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return refuse(20) || asked > before; }, 60000)) << "a retry";

    P2PAPI_Close(h);
    P2PAPI_DestroyInstance(h);
    P2PAPI_DeInitial();
}
