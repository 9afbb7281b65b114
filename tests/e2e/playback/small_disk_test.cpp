// End to end: the program records its cameras on a small disk, a file system of the test's own,
// with its storage manager as shipped: the floor it keeps free is its own, and its free-space check
// runs on its timer through the main window (only its period is shortened). What the program
// writes back is read: the files left, the `rec` rows of alarm.db and the day's log files.
//
// Each case is one kind of small disk:
// - under the floor from the start: another program filled it before the camera records. No file
//   can be made and nothing of the user's can be deleted: the log says so once, not at every try;
//   once the other program gives room back, recording resumes, said once too.
// - reaching the floor during the day, two cameras recording, older days on the disk: the older
//   days go first, one recording at a time, then today's oldest across both cameras, and only as
//   many as the floor needs; never a file being written. Records keeps what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <QTest>

#include "app/frm_main.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/date_time.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/small_disk.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"
#include "../common/rec_rows.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

struct SmallDiskCase {
    const char* name;
    int cameras;
    int olderDays;      // older days of the first camera's recordings on the disk, 1 MiB each
    bool fullAtStart;   // another program's data fills the disk before anything is recorded
};

std::set<std::string> RecRows(const std::string& db) {
    const std::vector<std::string> files = e2e::RecFiles(db);
    return {files.begin(), files.end()};
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Modification times compared with each other only (the clock's epoch is its own).
int64_t MTimeNs(const std::string& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    return ec ? INT64_MIN : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What the test sees of one recording while the program runs.
struct Seen {
    size_t camera = 0;
    bool older = false;         // one of the older days the test put there
    int64_t mtimeNs = INT64_MIN;   // last seen
    int64_t bytes = 0;             // last seen
    bool gone = false;
    int goneAt = -1;            // the look that found it gone
};

void PrintTo(const SmallDiskCase& c, std::ostream* os) { *os << c.name; }

class SmallDisk : public ::testing::TestWithParam<SmallDiskCase> {};

}  // namespace

TEST_P(SmallDisk, KeepsTheNewestRecordingsAndSaysOnceWhenItIsFull) {
    const SmallDiskCase& c = GetParam();
    kvtest::SmallDisk disk(40 * kMiB);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    w.data = disk.Path();
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    std::vector<std::string> names;
    for (int i = 1; i <= c.cameras; ++i) {
        const std::string id = "KVE2ESMALL0000" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(w.AddCamera(id));
        names.push_back("Cam " + std::to_string(i));
        w.cloud->AddDevice("alice", id, names.back(), "admin", "cam-pw");
    }
    w.WriteSettings("alice", "alice-pw");
    w.LoadProgramSettings();
    // The check runs as shipped, more often; files are short, and a failed file is tried again
    // soon, so that a run of a minute shows what a day does.
    w.storageCheckMs = 1000;
    w.managers.Rec.FileSecondsOverride = 3;
    w.managers.Rec.FailedRetryMs = 1000;
    const std::string other = disk.File("other-program.dat");
    const std::string db = w.dir + "alarm.db";
    const std::string sysLog = kv::EventLog::DayFilePath("", kv::Now());

    w.Run([&](TfrmMain& form) {
        ASSERT_TRUE(GRecDiskManager);
        const int64_t floor = GRecDiskManager->FloorOf(disk.Path());
        ASSERT_EQ(floor, disk.Size() / 10) << "a tenth of a disk where 1 GiB is no small share";
        form.resize(1100, 760);
        const auto devs = form.Devices();
        ASSERT_EQ(devs.size(), size_t(c.cameras));
        std::vector<std::string> camDirs, devLogs;
        for (const auto& dev : devs) {
            std::string safe;
            dev->GetSafeID(safe);
            camDirs.push_back(disk.File("video/" + safe + "/"));
            devLogs.push_back(kv::EventLog::DayFilePath(dev->GetID(), kv::Now()));
        }
        std::map<std::string, Seen> seen;
        for (int back = c.olderDays; back >= 1; --back) {
            const std::string day = camDirs[0] + kv::FormatDateTime("yyyy-mm-dd", kv::Now() - back) + "/";
            fs::create_directories(day);
            std::ofstream(day + "0_08.00.00.avi", std::ios::binary) << std::string(size_t(kMiB), 'o');
            seen[day + "0_08.00.00.avi"] = Seen{0, true, MTimeNs(day + "0_08.00.00.avi")};
        }
        // The other program leaves nothing, or room for a few recordings above the floor.
        if (c.fullAtStart) {
            ASSERT_GT(disk.Fill(other), 0u);
            ASSERT_LT(disk.Free(), floor);
        } else {
            std::ofstream(other, std::ios::binary) << std::string(size_t(disk.Free() - floor - kMiB), 'p');
            ASSERT_GT(disk.Free(), floor);
        }

        kvtest::Click(form.btnConnectAll);
        for (const auto& dev : devs) {
            TfrmRemote_Paint* pane = form.FSplitShow->FindPane(dev.get());
            ASSERT_TRUE(pane);
            ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs()))
                << "no live picture";
            bool offered = false;
            kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_All, &offered);
            ASSERT_TRUE(offered) << "record always, on the cell's record button";
        }
        auto recOf = [&](size_t i) { return devs[i]->GetRecMgr(false); };

        if (c.fullAtStart) {
            // Every start fails, and is tried again after the pause: the camera's log counts the tries
            // after the first failure. (A start the storage check stops before its file is made, as
            // the check does on a disk under the floor, is a try that has not failed yet.)
            const std::string& log = devLogs[0];
            auto triesAfterFailure = [&] {
                const std::string text = ReadText(log);
                const size_t failed = text.find("IDS_REC_DISKFULL:");
                return failed == std::string::npos ? 0 : Count(text.substr(failed), "IDS_LOG_STARTREC");
            };
            ASSERT_TRUE(QTest::qWaitFor([&] { return triesAfterFailure() >= 3; }, 90000)) << ReadText(log);
            EXPECT_EQ(recOf(0)->GetWriteError(), ENOSPC);
            const std::string camLog = ReadText(log), sys = ReadText(sysLog);
            EXPECT_EQ(Count(camLog, "IDS_REC_DISKFULL:" + names[0] + ", " + camDirs[0]), 1) << camLog;
            EXPECT_EQ(Count(sys, "Failed to create AVI File : " + camDirs[0]), 1) << sys;
            EXPECT_EQ(Count(sys, "camera \"" + names[0] + "\""), 1) << sys;
            // The other program gives room back: the next try records, which is said once.
            fs::remove(other);
            std::ofstream(other, std::ios::binary) << std::string(size_t(disk.Free() - floor - kMiB), 'p');
            ASSERT_TRUE(QTest::qWaitFor([&] { return recOf(0)->IsRecording() && recOf(0)->GetWriteError() == 0; },
                                        30000));
            ASSERT_TRUE(QTest::qWaitFor([&] { return Count(ReadText(log), "IDS_LOG_RECRESUMED:") == 1; }, 10000));
            EXPECT_NE(ReadText(log).find("IDS_LOG_RECRESUMED:" + names[0] + ", " + recOf(0)->GetFileName()),
                      std::string::npos)
                << ReadText(log);
        }

        // Record until the floor is reached and today's recordings have been deleted at several
        // checks, watching every file: when it goes, and that no file goes while it is written.
        int looks = 0, todayDeleted = 0;
        std::vector<std::string> writing(devs.size());
        std::string fault;
        auto watch = [&] {
            for (size_t i = 0; i < devs.size(); ++i) {
                for (const auto& day : kv::ListDir(camDirs[i], false, true))
                    for (const auto& name : kv::ListDir(camDirs[i] + day + "/", true, false)) {
                        const std::string path = camDirs[i] + day + "/" + name;
                        Seen& s = seen[path];
                        s.camera = i;
                        s.mtimeNs = std::max(s.mtimeNs, MTimeNs(path));
                        std::error_code ec;
                        const auto n = fs::file_size(path, ec);
                        if (!ec) s.bytes = std::max(s.bytes, int64_t(n));
                    }
            }
            ++looks;
            for (auto& [path, s] : seen) {
                if (s.gone || fs::exists(path)) continue;
                s.gone = true;
                s.goneAt = looks;
                if (!s.older) ++todayDeleted;
                if (path == writing[s.camera] && path == recOf(s.camera)->GetFileName())
                    fault = "deleted while written: " + path;
            }
            for (size_t i = 0; i < devs.size(); ++i) writing[i] = recOf(i)->GetFileName();
            size_t keptEach = SIZE_MAX;
            for (size_t i = 0; i < devs.size(); ++i) {
                size_t kept = 0;
                for (const auto& [path, s] : seen) kept += s.camera == i && !s.older && !s.gone && path != writing[i];
                keptEach = std::min(keptEach, kept);
            }
            return !fault.empty() || (todayDeleted >= 4 && keptEach >= 2);
        };
        ASSERT_TRUE(QTest::qWaitFor(watch, 240000)) << "deleted of today " << todayDeleted;
        EXPECT_EQ(fault, "");
        for (size_t i = 0; i < devs.size(); ++i) {
            bool offered = false;
            TfrmRemote_Paint* pane = form.FSplitShow->FindPane(devs[i].get());
            kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_Disa, &offered);
            ASSERT_TRUE(offered);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !recOf(i)->IsRecording(); }, 10000));
        }
        watch();

        // Older days went first, one recording at a time as the floor needed them: the newer one was
        // still there when the older went.
        int lastOlder = -1, firstToday = INT_MAX;
        for (const auto& [path, s] : seen) {
            if (!s.gone) continue;
            if (s.older) lastOlder = std::max(lastOlder, s.goneAt);
            else firstToday = std::min(firstToday, s.goneAt);
        }
        EXPECT_LT(lastOlder, firstToday) << "older days first";
        std::vector<int> olderGone;
        for (const auto& [path, s] : seen)
            if (s.older) olderGone.push_back(s.goneAt);
        std::sort(olderGone.begin(), olderGone.end());
        EXPECT_EQ(std::adjacent_find(olderGone.begin(), olderGone.end()), olderGone.end()) << "one at a time";
        // Within the day the oldest went first across the cameras: every recording deleted is
        // older than every recording left.
        int64_t newestGone = INT64_MIN, oldestKept = INT64_MAX, largest = 0;
        std::set<std::string> left;
        std::vector<size_t> keptOf(devs.size());
        for (const auto& [path, s] : seen) {
            if (s.older) continue;
            largest = std::max(largest, s.bytes);
            if (s.gone) {
                newestGone = std::max(newestGone, s.mtimeNs);
            } else {
                oldestKept = std::min(oldestKept, MTimeNs(path));
                left.insert(path);
                ++keptOf[s.camera];
            }
        }
        EXPECT_LE(newestGone, oldestKept) << "the oldest recordings go first, whichever camera made them";
        for (size_t i = 0; i < devs.size(); ++i) EXPECT_GE(keptOf[i], 2u) << names[i];
        // Only as many as the floor needs: what the last delete gave back was one recording.
        EXPECT_LT(disk.Free(), floor + 2 * largest) << "floor " << floor << ", largest recording " << largest;
        EXPECT_TRUE(fs::exists(other)) << "nothing of another program's is deleted";

        // Records lists exactly the recordings left: the rows of the deleted ones went with them.
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecRows(db) == left; }, 10000))
            << RecRows(db).size() << " rows, " << left.size() << " files";
        const std::string sys = ReadText(sysLog);
        EXPECT_EQ(Count(sys, "Failed to write"), 0) << sys;
        for (size_t i = 0; i < devs.size(); ++i) {
            const std::string camLog = ReadText(devLogs[i]);
            EXPECT_EQ(Count(camLog, "IDS_REC_DISKFULL:"), c.fullAtStart ? 1 : 0) << camLog;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(EndToEndRecording, SmallDisk,
                         ::testing::Values(SmallDiskCase{"UnderTheFloorFromTheStart", 1, 0, true},
                                           SmallDiskCase{"ReachesTheFloorMidDayWithTwoCameras", 2, 2, false}),
                         [](const ::testing::TestParamInfo<SmallDiskCase>& info) { return std::string(info.param.name); });
