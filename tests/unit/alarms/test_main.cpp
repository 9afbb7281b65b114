/*
 * Sets up the shared environment for the alarm unit tests: a program folder made once per process
 * holding a copied resource file and the alarm database, plus helpers that read that database,
 * list a folder and set a manual clock to a given local time. FakeDevice is a remote device for
 * tests: each recording start writes a small file and is counted, and stream releases, snapshots
 * and one PTZ command are counted, made to fail or held as tests set. InstallManagers builds
 * device factories whose alarm and recording managers share one clock and save folder. main runs
 * the tests, then frees the database object and deletes the folder.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>
#include <dlfcn.h>
#include <fstream>

#include "alarms_fixture.h"
#include "core/lang.h"
#include "devices/video_thread_base.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/device_tests.h"
#include "support/program_folder.h"

namespace almtest {

// The lambda runs only on the first call; every later call returns the same folder. GAlarmDM is
// created here and deleted in main. Paths are joined by plain concatenation, so the folder string
// is used as ending with a separator.
const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeProgramFolder("kv-alarms");
        CopyFile(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", d + "Korvelin2.len");
        GAlarmDM = new TAlarmDM(d + "alarm.db");
#ifdef KV_DEVDLL925
        CopyFile(KV_DEVDLL925, d + "925/DevDll_925.so");
        const std::string p2p = d + "925/" + fs::path(KV_P2PAPI_SO).filename().string();
        CopyFile(KV_P2PAPI_SO, p2p);
        // The P2P library keeps process-wide state; held for the whole process as the program does.
        dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        return d;
    }();
    return dir;
}

// Opens the database read-only for each call and returns every row as text, with NULL columns as
// empty strings. A failed open or prepare also returns no rows, so an error looks like an empty
// result.
std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((AppDir() + "alarm.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> r;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                r.push_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(r));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A missing folder leaves ec set and yields an empty list. Sorting gives tests a stable order to
// compare against.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Weekday 1 is Monday 6 May; for example WeekTime(3, 8, 0, 0, 0) is Wednesday 8 May 2024 at 08:00.
// Weekday 0 falls on Sunday 5 May.
kv::TDateTime WeekTime(int weekday, int hour, int minute, int second, int msec) {
    // 2024-05-06 is a Monday.
    return kv::EncodeDate(2024, 5, 5 + weekday) + kv::EncodeTime(hour, minute, second, msec);
}

void SetWall(kv::ManualClock& clock, kv::TDateTime localTime) {
    const int64_t unix = kv::DateTimeToUnix(localTime);
    clock.SetUnix(unix);
    // Milliseconds of the instant: the manual clock keeps whole seconds.
    const double ms = (localTime - kv::UnixToDateTime(unix)) * kv::kMSecsPerDay;
    // For 12:00:00.250 the difference is about 250 ms. The +0.5 rounds floating error such as
    // 249.9999 up to 250, and anything under 1 ms is dropped.
    if (ms >= 1) clock.AdvanceMs(static_cast<uint64_t>(ms + 0.5));
}

// ---------------------------------------------------------------------------------------------

FakeDevice::FakeDevice(const std::string& id, const kv::IniFile* ini) : TRemote_Dev_Base(id, 0, 922, ini, nullptr) {
    FName = id;
}

std::shared_ptr<FakeDevice> FakeDevice::Make(const std::string& id, const std::string& iniText,
                                             TDeviceFactoriesPtr factories) {
    AppDir();
    fs::create_directories(AppDir() + "devs");
    std::string safe = kv::SafeFileName(id);
    const std::string path = AppDir() + "devs/" + safe;
    {
        std::ofstream f(path, std::ios::trunc);
        f << iniText;
    }
    // ini is destroyed when Make returns, so its address is valid only during construction and
    // FinishCreate.
    kv::IniFile ini(path);
    std::shared_ptr<FakeDevice> d(new FakeDevice(id, &ini));
    d->FinishCreate(&ini, std::move(factories));
    return d;
}

FakeDevice::~FakeDevice() {
    // As every device class does: the managers go while the whole object still stands.
    FAlarmMgr.reset();
    FRecMgr.reset();
}

// Which == 1 picks the second recording manager. A refused start or an empty file name fails
// before any file is written or counted.
bool FakeDevice::StartRec(int Which) {
    if (refuseStart) return false;
    TRecMgrIntf* m = GetRecMgr(Which == 1);
    const std::string name = m ? m->GetFileName() : std::string();
    if (name.empty()) return false;
    {
        std::ofstream f(name, std::ios::trunc);
        f << "RIFF";
    }
    {
        // files is guarded by lock, so tests can read it while recordings run on other threads.
        std::lock_guard<std::mutex> g(lock);
        files[Which].push_back(name);
    }
    open_[Which] = true;
    ++recStarts[Which];
    return TRemote_Dev_Base::StartRec(Which);
}

bool FakeDevice::StopRec(int Which) {
    open_[Which] = false;
    ++recStops[Which];
    return TRemote_Dev_Base::StopRec(Which);
}

void FakeDevice::ReleaseStream() {
    ++releases;
    // The first releaseThrows calls throw and later ones succeed, but every call is counted.
    if (releaseThrows > 0) {
        --releaseThrows;
        throw std::runtime_error("stream release failed");
    }
}

// Every other command returns 0 at once. Command 14 holds for ptzHoldMs in 5 ms steps with inPtz
// set, so a test can see a command that is still running.
int FakeDevice::PTZCommand(int Command, int, int Param, uint8_t, int) {
    if (Command != 14) return 0;
    inPtz = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ptzHoldMs.load());
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ptzParam = Param;
    inPtz = false;
    return 1;
}

std::shared_ptr<const TDevPicture> FakeDevice::GetSnapshot(bool) {
    if (!snapshotUrl.empty()) {
        // As the cameras that serve a snapshot page: the request waits for the camera's answer,
        // or for the camera to go away, however long a test holds it.
        kv::HttpClient http;
        http.Options().totalTimeoutMs = 10 * 60 * 1000;
        http.Get(snapshotUrl);
        return nullptr;
    }
    if (!havePicture) return nullptr;
    ++snapshots;
    auto p = std::make_shared<TDevPicture>();
    p->Header.biSize = 40;
    p->Header.biWidth = 64;
    p->Header.biHeight = 48;
    p->Header.biBitCount = 24;
    p->Header.biSizeImage = 64 * 48 * 3;
    // 64 x 48 pixels at 3 bytes each make 9216 bytes, all set to 0x80.
    p->Bits.assign(64 * 48 * 3, 0x80);
    // A new picture each time: series without a pause take every one.
    FLastFrameTime = FLastFrameTime.load() + 1e-6;
    return p;
}

TDeviceFactoriesPtr InstallManagers(kv::Clock* clock, const std::function<bool(std::string&)>& saveFolder,
                                    TRec_Mgr::Options rec, TMailOptions mail) {
    // One clock drives the alarm manager, its recording options and the recording manager. The
    // short picture waits of 5 and 10 ms keep the tests fast.
    TDeviceManagerOptions m;
    m.Alarm.Clock = clock;
    m.Alarm.SaveFolder = saveFolder;
    m.Alarm.PictureTiming.NoPictureWaitMs = 5;
    m.Alarm.PictureTiming.IdleWaitMs = 10;
    m.Alarm.RecOptions.Clock = clock;
    m.Alarm.Mail = std::move(mail);
    m.Rec = std::move(rec);
    m.Rec.Clock = clock;
    m.Rec.SaveFolder = saveFolder;
    auto f = std::make_shared<TDeviceFactories>();
    InstallAlarmFactories(*f, m);
    return f;
}

}  // namespace almtest

int main(int argc, char** argv) {
    // Test discovery runs without the test's environment: never reach for a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Makes the folder and the database object before any test runs.
    almtest::AppDir();
    const int rc = kvtest::RunDeviceTests(argc, argv);
    // Stops the simulator before the database object is deleted.
    almtest::StopSim();
    delete GAlarmDM;
    GAlarmDM = nullptr;
    std::error_code ec;
    // Errors are ignored, so a failed cleanup never changes the exit code.
    std::filesystem::remove_all(almtest::AppDir(), ec);
    return rc;
}
