#pragma once
// One program folder per test process (settings, alarm database, storage folders), a device that
// records what the managers ask of it, and bounded waits.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_mgr.h"
#include "core/alarm_dm.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace almtest {

namespace fs = std::filesystem;

using kvtest::CopyFile;
using kvtest::WaitUntil;

// The program folder of this process, with "alarm.db" open as the alarm writer.
const std::string& AppDir();

// A fresh empty folder below the program folder.
inline std::string NewDir(const std::string& name) {
    static std::atomic<int> n{0};
    const std::string d = AppDir() + "t" + std::to_string(++n) + "-" + name + "/";
    fs::create_directories(d);
    return d;
}

// Rows of a query on "alarm.db", each column as text.
std::vector<std::vector<std::string>> Query(const std::string& sql);

// Files in a folder (names only, sorted).
std::vector<std::string> FilesIn(const std::string& dir);

// Local date-time of a weekday (1 Monday .. 7 Sunday) of a fixed week and a time of day.
kv::TDateTime WeekTime(int weekday, int hour, int minute, int second = 0, int msec = 0);
// Moves a manual clock's wall time to that instant.
void SetWall(kv::ManualClock& clock, kv::TDateTime localTime);

// A device that records what the managers ask of it and serves a generated picture.
class FakeDevice : public TRemote_Dev_Base {
public:
    static std::shared_ptr<FakeDevice> Make(const std::string& id, const std::string& iniText = "",
                                            TDeviceFactoriesPtr factories = {});
    ~FakeDevice() override;

    void SetStarted(bool v) { FStarted = v; }
    bool StartRec(int Which) override;
    bool StopRec(int Which) override;
    void RequireStream() override { ++requireCalls; }
    void ReleaseStream() override;
    std::shared_ptr<const TDevPicture> GetSnapshot(bool OnlyFresh) override;
    // A camera slow to take a PTZ command: held up to ptzHoldMs.
    int PTZCommand(int Command, int Speed, int Param, uint8_t Flag, int Delay) override;

    std::atomic<bool> refuseStart{false};
    std::atomic<bool> havePicture{true};
    std::atomic<int> releaseThrows{0};     // the next so many ReleaseStream calls throw
    std::atomic<int> ptzHoldMs{0};
    std::atomic<bool> inPtz{false};
    std::atomic<int> ptzParam{-1};
    std::string snapshotUrl;               // set: pictures are asked of this camera address (set before use)
    std::atomic<int> recStarts[2] = {0, 0}, recStops[2] = {0, 0};
    std::atomic<int> requireCalls{0}, releases{0}, snapshots{0};
    std::mutex lock;
    std::vector<std::string> files[2];     // files started, by kind

private:
    FakeDevice(const std::string& id, const kv::IniFile* ini);
    std::atomic<bool> open_[2] = {false, false};
};

#ifdef KV_HAVE_CAMSIM
}  // namespace almtest
namespace camsim {
class Simulator;
}
namespace almtest {
// The process's camera simulator, started on first use (the P2P library keeps the first one).
camsim::Simulator& Sim();
#endif

// Stops the process's camera simulator when one was started.
void StopSim();

// The real managers for the devices they are given, on `clock` and `saveFolder`; `rec` gives the
// normal recording's other options, `mail` those of the alarm mails.
TDeviceFactoriesPtr InstallManagers(kv::Clock* clock, const std::function<bool(std::string&)>& saveFolder,
                                    TRec_Mgr::Options rec = {}, TMailOptions mail = {});

}  // namespace almtest
