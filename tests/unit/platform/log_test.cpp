/*
 * Tests the event log's day files by pointing the log at a temporary root and a manual clock fixed
 * at one moment, so file names and the time field are known in advance. Each line is the time,
 * operator and event joined by tabs and ended by CRLF, in a folder named after the device. Other
 * checks cover identifiers and fields that would escape the root or break lines, concurrent
 * writers, and writing with no root. The root and clock are process-wide, so TearDown resets both
 * for later tests.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

using kvtest::TempDir;

namespace {

struct LogFixture : ::testing::Test {
    TempDir dir;
    // A fixed clock makes the day file's name and each line's time field predictable.
    kv::ManualClock clock{kv::DateTimeToUnix(kv::EncodeDate(2013, 5, 7) + kv::EncodeTime(9, 5, 7, 0))};
    void SetUp() override {
        kv::EventLog::SetRoot(dir / "log");
        kv::EventLog::SetClock(&clock);
    }
    void TearDown() override {
        kv::EventLog::SetClock(nullptr);
        kv::EventLog::SetRoot("");
    }
};

TEST_F(LogFixture, WritesDayFilesTheViewerReads) {
    ASSERT_TRUE(kv::EventLog::WriteSys("admin", "IDS_LOG_START"));
    ASSERT_TRUE(kv::EventLog::Write("cam1", "admin", "IDS_LOG_CONNECT"));
    // System entries from WriteSys go into a folder with this fixed name instead of a device's
    // name.
    EXPECT_EQ(TempDir::Read(dir / "log/4749CDF6-183A-47dd-81A9-83145031EA2D/2013-05-07.log"),
              "09:05:07\tadmin\tIDS_LOG_START\r\n");
    EXPECT_EQ(TempDir::Read(dir / "log/cam1/2013-05-07.log"), "09:05:07\tadmin\tIDS_LOG_CONNECT\r\n");
}

TEST_F(LogFixture, HostileIdsAndFieldsCannotLeaveTheRootOrBreakLines) {
    ASSERT_TRUE(kv::EventLog::Write("../x", "op\tname", "a\tb\r\nc"));
    // The slash in "../x" becomes a blank, so the folder ".. x" stays inside the root. In the
    // fields, tabs and the CR and LF each become one blank: "a\tb\r\nc" gives "a b  c".
    EXPECT_EQ(TempDir::Read(dir / "log/.. x/2013-05-07.log"), "09:05:07\top name\ta b  c\r\n");
    // Names that are only dots cannot be made safe, so the write is refused.
    EXPECT_FALSE(kv::EventLog::Write("..", "op", "e"));
    EXPECT_FALSE(kv::EventLog::Write(".", "op", "e"));
    EXPECT_FALSE(kv::DirExists(dir / "x"));
}

TEST_F(LogFixture, ConcurrentWritersKeepWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) kv::EventLog::Write("dev", "op" + std::to_string(t), "event");
        });
    for (auto& th : threads) th.join();
    std::string text = TempDir::Read(dir / "log/dev/2013-05-07.log");
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
    // 4 threads times 50 writes is 200 lines.
    EXPECT_EQ(lines, 200u);
    // An empty line would show a write torn apart or split between threads.
    EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
}

TEST(EventLog, WritesNothingWithoutARoot) {
    // An empty root turns every write off.
    kv::EventLog::SetRoot("");
    EXPECT_FALSE(kv::EventLog::WriteSys("op", "e"));
}

}  // namespace
