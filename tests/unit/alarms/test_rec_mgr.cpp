// The recording manager against a device that records what it is asked, with a hand-moved clock.
#include <cerrno>
#include <fstream>

#include "alarms_fixture.h"
#include "core/rec_disk_manager.h"

using almtest::FakeDevice;
using almtest::Query;
using almtest::WeekTime;

namespace {

// One device per test with its own folder, a manual clock and the managers installed with the
// given options; every test checks `rec` with ASSERT_TRUE, because the dynamic_cast below leaves
// it null when the device's recording manager is no TRec_Mgr.
struct RecFixture {
    kv::ManualClock clock;
    std::string root;
    std::shared_ptr<FakeDevice> dev;
    TRec_Mgr* rec = nullptr;

    // The folder callback hands out `root` for every file, so each recording path starts with the
    // test's own folder, as the expected names below show.
    RecFixture(const std::string& id, const std::string& ini, TRec_Mgr::Options extra = {}) {
        root = almtest::NewDir(id);
        const std::string r = root;
        dev = FakeDevice::Make(id, ini,
                               almtest::InstallManagers(
                                   &clock,
                                   [r](std::string& f) {
                                       // The callback writes the folder into its argument and
                                       // returns true to report that a folder was found.
                                       f = r;
                                       return true;
                                   },
                                   extra));
        rec = dynamic_cast<TRec_Mgr*>(dev->GetRecMgr(false));
        // The device must count as started: a stopped device's manager is neither ticked into nor
        // out of recording (see RefusedStartIsRetriedAndLeavesNoRow).
        dev->SetStarted(true);
    }

    std::vector<std::vector<std::string>> Rows() {
        // One row per finished file, in insertion order, holding the file name and its start time;
        // the device id keeps other tests' rows out.
        return Query("SELECT filename, dt FROM rec WHERE devid = '" + dev->GetID() + "' ORDER BY ID");
    }
};

}  // namespace

// RecType 3 with two entries: days 7 from 22:00 to 06:00, and day 1 from 05:00 to 07:00.
TEST(RecMgr, ScheduleStartsMovesAndStopsWithARowPerFile) {
    RecFixture f("rec-sched", "[RecVideo]\nRecType=3\n[Global]\nRecTimeSec=7?22:00:00~06:00:00|1?05:00:00~07:00:00\n");
    ASSERT_TRUE(f.rec);
    EXPECT_EQ(f.rec->GetRecType(), 3);

    // One second before the first entry opens, so a tick must not start anything.
    almtest::SetWall(f.clock, WeekTime(7, 21, 59, 59));
    f.rec->Tick(500);
    EXPECT_FALSE(f.rec->IsRecording()) << "before the window";

    // Inside Sunday's entry: the name is root, "video/", the device id, the day's date folder and
    // "3_" followed by the start time with dots, 23.10.05.
    almtest::SetWall(f.clock, WeekTime(7, 23, 10, 5));
    f.rec->Tick(500);
    ASSERT_TRUE(f.rec->IsRecording());
    const std::string first = f.rec->GetFileName();
    EXPECT_EQ(first, f.root + "video/rec-sched/2024-05-12/3_23.10.05.avi");
    EXPECT_TRUE(kv::FileExists(first));

    // Monday 05:00 (of the same test week): Sunday's entry no longer counts (today's byte), the
    // second one does: a new file.
    almtest::SetWall(f.clock, WeekTime(1, 5, 0, 0));
    f.rec->Tick(500);
    ASSERT_TRUE(f.rec->IsRecording());
    EXPECT_EQ(f.rec->GetCurEntry(), 1);
    EXPECT_EQ(f.rec->GetFileName(), f.root + "video/rec-sched/2024-05-06/3_05.00.00.avi");

    // One second past the end of entry 1, so recording stops and the second file gets its row.
    almtest::SetWall(f.clock, WeekTime(1, 7, 0, 1));
    f.rec->Tick(500);
    EXPECT_FALSE(f.rec->IsRecording());
    // Rows are written when a file ends, so two files give exactly two rows, the first with
    // Sunday's start time.
    const auto rows = f.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], first);
    EXPECT_EQ(rows[0][1], "2024-05-12 23:10:05");
    EXPECT_EQ(f.dev->recStarts[0].load(), 2);
    EXPECT_EQ(f.dev->recStops[0].load(), 2);
    // At least one release per schedule stop; the check is a lower bound.
    EXPECT_GE(f.dev->releases.load(), 2) << "schedule stops release the stream";
}

// RecSecTimeOverride 1 makes a new file every minute; MaxFileBytes 1000 with SizeCheckTicks 4
// checks the file size only on every fourth tick.
TEST(RecMgr, AlwaysRotatesByTimeAndBySize) {
    TRec_Mgr::Options o;
    o.RecSecTimeOverride = 1;
    o.MaxFileBytes = 1000;
    o.SizeCheckTicks = 4;
    RecFixture f("rec-always", "", o);
    almtest::SetWall(f.clock, WeekTime(3, 10, 0, 0));
    // SetRecType runs a tick itself, so recording starts without calling Tick.
    f.rec->SetRecType(1);
    ASSERT_TRUE(f.rec->IsRecording()) << "SetRecType ticks once";

    // 59 s is one second short of the one-minute rotation; the next 1000 ms completes it and
    // starts file 2.
    f.clock.AdvanceMs(59000);
    f.rec->Tick(500);
    EXPECT_EQ(f.dev->recStarts[0].load(), 1) << "the minute is not over";
    f.clock.AdvanceMs(1000);
    f.rec->Tick(500);
    EXPECT_EQ(f.dev->recStarts[0].load(), 2) << "a new file every RecSecTime minutes";
    const int releases = f.dev->releases.load();

    // Past the size limit: cut at the next size check (every fourth tick here), not before.
    f.clock.AdvanceMs(2000);
    {
        // 1500 bytes go past the 1000-byte limit; the append reaches the current file on disk that
        // the size check reads.
        std::ofstream out(f.rec->GetFileName(), std::ios::app);
        out << std::string(1500, 'x');
    }
    // The cut must come within four ticks, one full size-check period; the cap of 10 makes a
    // missing cut fail instead of looping forever.
    int ticks = 0;
    while (f.dev->recStarts[0].load() == 2 && ticks < 10) {
        f.rec->Tick(500);
        ++ticks;
    }
    EXPECT_EQ(f.dev->recStarts[0].load(), 3);
    EXPECT_LE(ticks, 4);
    EXPECT_EQ(f.dev->releases.load(), releases) << "rotations of the always mode keep the stream";
    // Two rows so far: the file ended by the time rotation and the one ended by the size rotation;
    // the current file has none yet.
    EXPECT_EQ(f.Rows().size(), 2u);

    // RecType 0 stops recording and writes the third file's row.
    f.rec->SetRecType(0);
    EXPECT_FALSE(f.rec->IsRecording());
    EXPECT_EQ(f.Rows().size(), 3u);
}

TEST(RecMgr, RefusedStartIsRetriedAndLeavesNoRow) {
    RecFixture f("rec-refused", "[RecVideo]\nRecType=1\n");
    almtest::SetWall(f.clock, WeekTime(2, 9, 0, 0));
    // The device refuses the start, so the tick leaves the manager idle; a second later a tick
    // with the device willing starts recording.
    f.dev->refuseStart = true;
    f.rec->Tick(500);
    EXPECT_FALSE(f.rec->IsRecording());
    f.dev->refuseStart = false;
    f.clock.AdvanceMs(1000);
    f.rec->Tick(500);
    EXPECT_TRUE(f.rec->IsRecording());
    // A refused start writes no row, and the running file gets its row only when it stops.
    EXPECT_TRUE(f.Rows().empty());
    f.dev->SetStarted(false);
    f.rec->Tick(500);
    EXPECT_TRUE(f.rec->IsRecording()) << "a stopped device is not ticked into or out of recording";
    // The explicit stop works on a stopped device and writes the single row.
    f.rec->StopRecord(true);
    EXPECT_EQ(f.Rows().size(), 1u);
}

// The device's writer fails on the file (a full disk): the recording ends at once, with its row,
// and no new file starts at every tick: the next waits out the pause. The failure is kept for the
// cells until a file opens again; the user's own choice starts afresh. The camera's log says once,
// with the camera and the file, that recording stopped and why, however often the next file fails
// too, and once that it resumed.
TEST(RecMgr, WriterFailureEndsTheFileAndPacesTheNextStart) {
    // A 10000 ms pause between a failed file and the next start.
    TRec_Mgr::Options o;
    o.FailedRetryMs = 10000;
    RecFixture f("rec-writer", "[RecVideo]\nRecType=1\n", o);
    f.dev->SetName("Porch");
    std::mutex logLock;
    std::vector<std::string> log;
    // The hook may be called while the test reads the log, so both sides take `logLock`; start and
    // stop messages are filtered out, so only failure and resume texts remain.
    f.dev->SetLogHook([&](const std::string& text) {
        std::lock_guard<std::mutex> g(logLock);
        if (text.rfind("IDS_LOG_STARTREC", 0) != 0 && text.rfind("IDS_LOG_STOPREC", 0) != 0) log.push_back(text);
    });
    auto logged = [&] {
        std::lock_guard<std::mutex> g(logLock);
        return log;
    };
    almtest::SetWall(f.clock, WeekTime(2, 9, 0, 0));
    f.rec->Tick(500);
    ASSERT_TRUE(f.rec->IsRecording());
    const std::string first = f.rec->GetFileName();

    // A failure reported for a name other than the current file changes neither the recording nor
    // the stored error.
    f.rec->WriterFailed(first + ".old", ENOSPC);
    EXPECT_TRUE(f.rec->IsRecording()) << "word on an older file changes nothing";
    EXPECT_EQ(f.rec->GetWriteError(), 0);

    // A failure on the current file stops it at once (one device stop), writes its row and keeps
    // ENOSPC as the error.
    f.rec->WriterFailed(first, ENOSPC);
    EXPECT_FALSE(f.rec->IsRecording());
    EXPECT_EQ(f.rec->GetWriteError(), ENOSPC);
    EXPECT_EQ(f.dev->recStops[0].load(), 1);
    EXPECT_EQ(f.Rows().size(), 1u) << "what the file holds is kept";

    // 19 ticks of 500 ms reach 9500 ms, still inside the pause; the 20th tick reaches 10000 ms and
    // starts file 2.
    for (int tick = 0; tick < 19; ++tick) {
        f.clock.AdvanceMs(500);
        f.rec->Tick(500);
    }
    EXPECT_EQ(f.dev->recStarts[0].load(), 1) << "no new file within the pause";
    f.clock.AdvanceMs(500);
    f.rec->Tick(500);
    ASSERT_TRUE(f.rec->IsRecording()) << "tried again once the pause is over";
    EXPECT_EQ(f.dev->recStarts[0].load(), 2);
    EXPECT_EQ(f.rec->GetWriteError(), ENOSPC) << "until the new file opens";
    // The disk is still full: this file fails too, and so does the next.
    const std::string again = f.rec->GetFileName();
    // File 2 fails as well; 10000 ms later file 3 starts, yet the log still holds only the first
    // disk-full line.
    f.rec->WriterFailed(again, ENOSPC);
    f.clock.AdvanceMs(10000);
    f.rec->Tick(500);
    ASSERT_TRUE(f.rec->IsRecording());
    EXPECT_EQ(logged(), std::vector<std::string>{"IDS_REC_DISKFULL:Porch, " + first}) << "said once";
    const std::string second = f.rec->GetFileName();
    // An open reported for an older file leaves the error set; only the current file's open clears
    // it, logs the resume once, and a repeated open adds nothing.
    f.rec->WriterOpened(first);
    EXPECT_EQ(f.rec->GetWriteError(), ENOSPC);
    f.rec->WriterOpened(second);
    EXPECT_EQ(f.rec->GetWriteError(), 0);
    f.rec->WriterOpened(second);
    EXPECT_EQ(logged(), (std::vector<std::string>{"IDS_REC_DISKFULL:Porch, " + first, "IDS_LOG_RECRESUMED:Porch, " + second}));

    // EIO is logged as a write failure rather than disk full.
    f.rec->WriterFailed(second, EIO);
    EXPECT_FALSE(f.rec->IsRecording());
    EXPECT_EQ(logged().back(), "IDS_REC_WRITEFAIL:Porch, " + second);
    // Only one second after the failure, well inside the pause, SetRecType starts at once and
    // clears the stored error.
    f.clock.AdvanceMs(1000);
    f.rec->SetRecType(1);
    EXPECT_TRUE(f.rec->IsRecording()) << "the user's choice does not wait";
    EXPECT_EQ(f.rec->GetWriteError(), 0);
    // The hook captures locals by reference, so it is removed before they go out of scope.
    f.dev->SetLogHook(nullptr);
}

// Two folders: once `aLow` is set, paths under `a` report 1000 bytes free and all others 100 GiB
// (100 << 30); the low-storage callback stops every device recording in that folder.
TEST(RecMgr, StorageLowMovesTheNextFileToAnotherFolder) {
    kv::ManualClock clock;
    const std::string a = almtest::NewDir("low-a"), b = almtest::NewDir("low-b");
    std::atomic<bool> aLow{false};
    std::vector<std::shared_ptr<FakeDevice>> devices;
    kv::IniFile diskIni(almtest::NewDir("low-ini") + "Option.ini");
    TRecDiskManager::Options dopt;
    // The test calls TimerTick itself to run the disk checks.
    dopt.timerMs = 0;
    dopt.clock = &clock;
    dopt.freeSpace = [&](const std::string& p) -> int64_t {
        return (aLow && p.rfind(a, 0) == 0) ? 1000 : int64_t(100) << 30;
    };
    dopt.storageLow = [&](int, const std::string& folder) {
        for (auto& d : devices) d->StopRecInPath(folder);
    };
    TRecDiskManager disks(diskIni, almtest::AppDir(), dopt);
    disks.SetFolders({a, b});
    // The global disk manager is swapped for this one and restored at the end.
    TRecDiskManager* saved = GRecDiskManager;
    GRecDiskManager = &disks;
    // No folder callback here, so the file's folder is expected to come from the disk manager:
    // first `a`, then `b` once `a` is low.
    auto dev = FakeDevice::Make("rec-low", "[RecVideo]\nRecType=1\n", almtest::InstallManagers(&clock, nullptr));
    devices.push_back(dev);
    dev->SetStarted(true);
    almtest::SetWall(clock, WeekTime(4, 12, 0, 0));
    dev->Tick(500);
    ASSERT_TRUE(dev->GetRecMgr(false)->IsRecording());
    EXPECT_EQ(dev->GetRecMgr(false)->GetFileName().rfind(a, 0), 0u);

    aLow = true;
    disks.TimerTick();
    EXPECT_FALSE(dev->GetRecMgr(false)->IsRecording()) << "stopped on the low folder";
    clock.AdvanceMs(1000);
    dev->Tick(500);
    ASSERT_TRUE(dev->GetRecMgr(false)->IsRecording());
    EXPECT_EQ(dev->GetRecMgr(false)->GetFileName().rfind(b, 0), 0u) << dev->GetRecMgr(false)->GetFileName();

    // The vector holding the device is cleared and the device released before the global is
    // restored, while `disks` still exists.
    devices.clear();
    dev.reset();
    GRecDiskManager = saved;
}
