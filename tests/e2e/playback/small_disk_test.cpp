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
//   many as the floor needs; never a file being written. Records keeps what is left. The storage
//   check deletes them itself: no recording is cut for it.
// - a recording written into the oldest day (one that runs over midnight, its recorder's clock set
//   back) and the next oldest open in the Records player: neither goes while it is written or
//   shown; the played one goes once Records is closed.
//
// In every case a user's and another program's files and folders lie at each level of the
// storage folder, older by name and by time than any recording: nothing of them is deleted, by
// the low-space delete nor by the age purge (which takes the program's recording of a day past the
// retention next to them). While the disk is full the tries say nothing in the camera's log: the
// stop and the resume are said once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <QTest>

#include <QTreeWidget>

#include "app/frm_main.h"
#include "app/playback_forms.h"
#include "codec/avi_writer.h"
#include "codec/dib.h"
#include "codec/jpeg.h"
#include "core/alarm_dm.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "media/frm_mgr_item.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_remote_paint.h"
#include "media/frm_video_view.h"
#include "media/player_video_view.h"
#include "media/split_show.h"
#include "platform/clock.h"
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
    int writtenDaysBack = 0;   // > 0: the recorder's clock stands that many days back
};

// A name the recorder gives a recording: "<type>_hh.mm.ss.avi".
bool IsRecordingName(const std::string& name) {
    if (name.size() < 14 || name.compare(name.size() - 4, 4, ".avi") != 0) return false;
    const size_t bar = name.find('_');
    if (bar == 0 || bar == std::string::npos || name.size() != bar + 13) return false;
    const std::string digits = name.substr(0, bar) + name.substr(bar + 1, 2) + name.substr(bar + 4, 2) + name.substr(bar + 7, 2);
    return std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
           name[bar + 3] == '.' && name[bar + 6] == '.';
}

// Seconds of the day in a recording's name.
int NameSeconds(const std::string& name) {
    const size_t bar = name.find('_');
    return std::stoi(name.substr(bar + 1, 2)) * 3600 + std::stoi(name.substr(bar + 4, 2)) * 60 + std::stoi(name.substr(bar + 7, 2));
}

// A short motion-JPEG recording the Records player opens.
void MakePlayableRecording(const std::string& path) {
    constexpr int kW = 160, kH = 96;
    kv::AviWriter w;
    ASSERT_EQ(w.Open(path, {kW, kH, kv::FourCC("MJPG")}, nullptr), 0);
    ASSERT_EQ(w.WriteHeaderTexts(1709820309, "Cam 1", false), 0);
    std::vector<uint8_t> picture(kv::DibStride(kW) * kH, 90);
    for (int i = 0; i < 25; ++i) {
        std::vector<uint8_t> jpg;
        ASSERT_TRUE(kv::EncodeJpeg(picture.data(), kW, kH, kv::DibStride(kW), true, jpg));
        ASSERT_EQ(w.WriteVideoAt(i, jpg.data(), uint32_t(jpg.size())), 0);
    }
    ASSERT_EQ(w.Close(), 0);
}

std::set<std::string> RecRows(const std::string& db) {
    const std::vector<std::string> files = e2e::RecFiles(db);
    return {files.begin(), files.end()};
}

using kvtest::CountOf;
using kvtest::ReadText;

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
    w.managers.Rec.FileSecondsOverride = 4;
    w.managers.Rec.FailedRetryMs = 1000;
    // Every try of a new file asks for its storage folder: the test counts them there.
    std::atomic<int> tries{0};
    w.managers.Rec.SaveFolder = [&tries](std::string& folder) {
        ++tries;
        return GetSaveFolder(true, folder);
    };
    // The recorder's clock set back: its files go into an older day folder and, its time standing
    // still, the one file grows.
    kv::ManualClock backClock(static_cast<int64_t>(std::time(nullptr)) - int64_t(c.writtenDaysBack) * 86400);
    if (c.writtenDaysBack > 0) w.managers.Rec.Clock = &backClock;
    // What is not the program's, at each level, older than everything by name and by time;
    // and, ten days back, the program's recording that the age purge takes beside a user's file
    // at the first check.
    const std::string camDir0 = disk.File("video/KVE2ESMALL00001/");
    const std::string today = kv::FormatDateTime("yyyy-mm-dd", kv::Now());
    const std::string pastRetention = kv::FormatDateTime("yyyy-mm-dd", kv::Now() - 10);
    const std::string video = disk.File("video/");
    const std::vector<std::string> foreign = {
        disk.File("0000-keep/keep-me.bin"),           // storage folder
        video + "0000-keep.bin",                      // kind
        video + "0000-archive/keep-me.bin",
        camDir0 + "0000-archive/keep-me.bin",         // device
        camDir0 + "0000-keep.bin",
        camDir0 + today + "/0000-keep.bin",           // day
        camDir0 + today + "/0000-keep/keep-me.bin",
        camDir0 + pastRetention + "/keep-me.bin",
    };
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
    for (const auto& f : foreign) {
        fs::create_directories(fs::path(f).parent_path());
        std::ofstream(f, std::ios::binary) << std::string(1000, 'u');
        fs::last_write_time(f, longAgo);
    }
    const std::string expired = camDir0 + pastRetention + "/0_08.00.00.avi";
    std::ofstream(expired, std::ios::binary) << std::string(1000, 'o');
    auto foreignKept = [&] {
        for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f)) << "not the program's: " << f;
        EXPECT_FALSE(fs::exists(expired)) << "past the retention";
    };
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
        ASSERT_EQ(camDirs[0], camDir0);
        std::map<std::string, Seen> seen;
        for (int back = c.olderDays; back >= 1; --back) {
            const std::string day = camDirs[0] + kv::FormatDateTime("yyyy-mm-dd", kv::Now() - back) + "/";
            fs::create_directories(day);
            std::ofstream(day + "0_08.00.00.avi", std::ios::binary) << std::string(size_t(kMiB), 'o');
            seen[day + "0_08.00.00.avi"] = Seen{0, true, MTimeNs(day + "0_08.00.00.avi")};
        }
        // The age purge runs at the first check: the other program fills what it gave back too.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(expired); }, 30000)) << "past the retention";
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
        }
        // A recording of the oldest day but one is played in Records before the disk fills.
        std::string played;
        TfrmMgr_Rec* records = nullptr;
        if (c.writtenDaysBack > 0) {
            // A day between the one written into and the older days.
            const kv::TDateTime playedDay = kv::Now() - (c.writtenDaysBack - 1);
            played = camDirs[0] + kv::FormatDateTime("yyyy-mm-dd", playedDay) + "/0_09.00.00.avi";
            fs::create_directories(fs::path(played).parent_path());
            ASSERT_NO_FATAL_FAILURE(MakePlayableRecording(played));
            ASSERT_TRUE(GAlarmDM && GAlarmDM->AddRecord(devs[0]->GetID(), playedDay, played));
            records = kvtest::OpenHistory(form.btnRecordMgr, &RecordHistoryForm);
            ASSERT_TRUE(records);
            QTreeWidgetItem* row = nullptr;
            for (int i = 0; i < records->lvFile->topLevelItemCount(); ++i)
                if (records->lvFile->topLevelItem(i)->text(4).toStdString() == played) row = records->lvFile->topLevelItem(i);
            ASSERT_TRUE(row) << "the recording is listed";
            kvtest::ClickRow(records->lvFile, row);
            TfrmVideoView* view = records->Item()->VideoView();
            ASSERT_TRUE(view && view->Player() && view->Player()->Opened()) << "played";
        }
        for (const auto& dev : devs) {
            TfrmRemote_Paint* pane = form.FSplitShow->FindPane(dev.get());
            bool offered = false;
            kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_All, &offered);
            ASSERT_TRUE(offered) << "record always, on the cell's record button";
        }
        auto recOf = [&](size_t i) { return devs[i]->GetRecMgr(false); };

        if (c.writtenDaysBack > 0) {
            // The disk reaches its floor: the oldest day holds the file being written, the next the
            // one played; the day after goes. Neither of the two goes while it is written or shown.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return recOf(0)->IsRecording() && fs::exists(recOf(0)->GetFileName()); }, 30000));
            const std::string written = recOf(0)->GetFileName();
            ASSERT_EQ(fs::path(written).parent_path().filename().string(),
                      kv::FormatDateTime("yyyy-mm-dd", kv::Now() - c.writtenDaysBack));
            const std::string newer = camDirs[0] + kv::FormatDateTime("yyyy-mm-dd", kv::Now() - 1) + "/0_08.00.00.avi";
            std::string fault;
            auto watchOpen = [&] {
                if (recOf(0)->GetFileName() == written && !fs::exists(written)) fault = "deleted while written";
                else if (!fs::exists(played)) fault = "deleted while played";
                return !fault.empty() || !fs::exists(newer);
            };
            ASSERT_TRUE(QTest::qWaitFor(watchOpen, 240000)) << "the newer day never went";
            EXPECT_EQ(fault, "");
            EXPECT_EQ(recOf(0)->GetFileName(), written) << "written on";
            // Records closed, the played one is the program's oldest closed recording again: it goes
            // when the floor next needs it.
            records->close();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(played); }, 240000)) << "kept after Records closed";
            foreignKept();
            return;
        }

        if (c.fullAtStart) {
            // Every start fails, and is tried again after the pause: each try asks for its folder.
            const std::string& log = devLogs[0];
            int atFailure = -1;
            auto triesAfterFailure = [&] {
                if (atFailure < 0 && ReadText(log).find("IDS_REC_DISKFULL:") != std::string::npos) atFailure = tries;
                return atFailure < 0 ? 0 : tries - atFailure;
            };
            ASSERT_TRUE(QTest::qWaitFor([&] { return triesAfterFailure() >= 3; }, 90000)) << ReadText(log);
            EXPECT_EQ(recOf(0)->GetWriteError(), ENOSPC);
            const std::string camLog = ReadText(log), sys = ReadText(sysLog);
            EXPECT_EQ(CountOf(camLog, "IDS_REC_DISKFULL:" + names[0] + ", " + camDirs[0]), 1) << camLog;
            EXPECT_EQ(CountOf(sys, "Failed to create AVI File : " + camDirs[0]), 1) << sys;
            EXPECT_EQ(CountOf(sys, "camera \"" + names[0] + "\""), 1) << sys;
            // The other program gives room back: the next try records, which is said once.
            fs::remove(other);
            std::ofstream(other, std::ios::binary) << std::string(size_t(disk.Free() - floor - kMiB), 'p');
            ASSERT_TRUE(QTest::qWaitFor([&] { return recOf(0)->IsRecording() && recOf(0)->GetWriteError() == 0; },
                                        30000));
            ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(ReadText(log), "IDS_LOG_RECRESUMED:") == 1; }, 10000));
            EXPECT_NE(ReadText(log).find("IDS_LOG_RECRESUMED:" + names[0] + ", " + recOf(0)->GetFileName()),
                      std::string::npos)
                << ReadText(log);
            // Until it resumed, the log holds the first start, the stop once with its reason and the
            // resume: none of the tries between claims a start or a stop.
            const std::string text = ReadText(log);
            const std::string untilResumed = text.substr(0, text.find("IDS_LOG_RECRESUMED:"));
            EXPECT_EQ(CountOf(untilResumed, "IDS_LOG_STARTREC"), 1) << text;
            EXPECT_EQ(CountOf(untilResumed, "IDS_LOG_STOPREC"), 0) << text;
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
                        if (!IsRecordingName(name) || day == pastRetention) continue;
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
        foreignKept();
        // The storage check made room without cutting a recording: each file of a camera ran its
        // full length, the next one started no sooner (by the seconds of their names).
        if (!c.fullAtStart) {
            for (size_t i = 0; i < devs.size(); ++i) {
                std::vector<std::string> todays;
                for (const auto& [path, s] : seen)
                    if (s.camera == i && !s.older && fs::path(path).parent_path().filename().string() == today)
                        todays.push_back(fs::path(path).filename().string());
                std::sort(todays.begin(), todays.end(),
                          [](const std::string& a, const std::string& b) { return NameSeconds(a) < NameSeconds(b); });
                for (size_t k = 1; k < todays.size(); ++k)
                    EXPECT_GE(NameSeconds(todays[k]) - NameSeconds(todays[k - 1]), 3)
                        << names[i] << ": " << todays[k - 1] << " cut short before " << todays[k];
            }
        }

        // Records lists exactly the recordings left: the rows of the deleted ones went with them.
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecRows(db) == left; }, 10000))
            << RecRows(db).size() << " rows, " << left.size() << " files";
        const std::string sys = ReadText(sysLog);
        EXPECT_EQ(CountOf(sys, "Failed to write"), 0) << sys;
        for (size_t i = 0; i < devs.size(); ++i) {
            const std::string camLog = ReadText(devLogs[i]);
            EXPECT_EQ(CountOf(camLog, "IDS_REC_DISKFULL:"), c.fullAtStart ? 1 : 0) << camLog;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(EndToEndRecording, SmallDisk,
                         ::testing::Values(SmallDiskCase{"UnderTheFloorFromTheStart", 1, 0, true},
                                           SmallDiskCase{"ReachesTheFloorMidDayWithTwoCameras", 2, 2, false},
                                           SmallDiskCase{"WrittenAndPlayedAreTheOldest", 1, 1, false, 3}),
                         [](const ::testing::TestParamInfo<SmallDiskCase>& info) { return std::string(info.param.name); });
