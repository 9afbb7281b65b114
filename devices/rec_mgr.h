#pragma once
// Decides when one device records and under which file name: the normal recording by the
// recording type and the week schedule, or the alarm recording that the alarm engine drives with
// its own file names. It does not write frames: it tells the device to start and stop
// (StartRec/StopRec with its kind) and cuts recordings into files of bounded length and size.
//
// Threads: Tick, SetRecType and the schedule run on the UI thread; StopRecord also runs on stream
// threads (a device losing its connection) and on the alarm engine's paths. FLock serialises the
// device's start and stop, so each file sees exactly one StartRec and one StopRec. The storage
// folder is chosen before FLock is taken (choosing may delete old days).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_services.h"
#include "platform/clock.h"
#include "platform/date_time.h"

namespace kv {
class IniFile;
}
class TRemote_Dev_Base;

// One entry of the week schedule.
struct TRecTimeItem {
    uint8_t Days[7] = {0, 0, 0, 0, 0, 0, 0};   // Monday .. Sunday, 1 = the day is in the entry
    double Start = 0;                           // time of day, fraction of a day
    double End = 1.0;                           // Start > End: the window runs over midnight
};

class TRec_Mgr : public TRecMgrIntf {
public:
    // Supplies the file name in place of MakeFileName (the alarm engine's); "" refuses the start.
    using TGetFileNameEvent = std::function<void(TRemote_Dev_Base& Device, const std::string& SafeID,
                                                 std::string& FileName)>;
    using TStoppedEvent = std::function<void(TRemote_Dev_Base& Device)>;

    // Production values by default; the owner passes others (tests shorten them).
    struct Options {
        kv::Clock* Clock = nullptr;                  // null: the system clock
        int64_t MaxFileBytes = 2000000000;           // a file past this is cut at the next size check
        int SizeCheckTicks = 120;                    // ticks between size checks (once a minute)
        int RecSecTimeOverride = 0;                  // > 0: minutes per file instead of [Global] "RecSecTime"
        int64_t FileSecondsOverride = 0;             // > 0: seconds per file (tests), beats the minutes
        // The storage folder for a new file (ends in "/"); null: GetSaveFolder of the settings.
        std::function<bool(std::string& Folder)> SaveFolder;
        // After the device's writer failed (a full disk), no new file is started for this long.
        int64_t FailedRetryMs = 10000;
    };

    // Persistent: reads and writes its settings in the device INI file ([RecVideo] "RecType",
    // [Global] "RecTimeSec"); Ini is the device INI when at hand (else the device opens it).
    // Which: 0 normal recording, 1 alarm recording.
    TRec_Mgr(TRemote_Dev_Base& Device, bool Persistent, int Which, const kv::IniFile* Ini = nullptr);
    TRec_Mgr(TRemote_Dev_Base& Device, bool Persistent, int Which, const kv::IniFile* Ini, Options Opt);
    ~TRec_Mgr() override;   // stops a running recording first

    TRec_Mgr(const TRec_Mgr&) = delete;
    TRec_Mgr& operator=(const TRec_Mgr&) = delete;

    void LoadSettings(const kv::IniFile* Ini = nullptr);

    // "12345?8:00:00~18:00:00|67?0:00:00~23:59:59"
    static void ParseRecTimes(const std::string& Text, std::vector<TRecTimeItem>& List);
    static void ParseRecTime(const std::string& Text, std::vector<TRecTimeItem>& List);
    static std::string FormatRecTimes(const std::vector<TRecTimeItem>& List);
    std::string FormatRecTimes() const;
    void SaveSchedule();

    // Texts of one schedule row for the settings dialog: caption (days) and "start - end".
    static std::string ScheduleItemCaption(const TRecTimeItem& Entry);
    static std::string ScheduleItemTimeText(const TRecTimeItem& Entry);

    std::vector<TRecTimeItem> GetSchedule() const;
    void SetSchedule(const std::vector<TRecTimeItem>& List);   // the dialog's rows, copied

    void SetRecType(int Value);
    int GetRecType() const override { return FRecType.load(); }
    int GetWhich() const { return FWhich; }

    bool StartRecord();
    void StopRecord(bool ReleaseStream) override;
    void RestartRecord() override;
    void WriterFailed(const std::string& FileName, int Error) override;
    void WriterOpened(const std::string& FileName) override;
    int GetWriteError() const override { return FWriteError.load(); }
    void Tick(int IntervalMs) override;
    bool IsInSchedule();
    std::string MakeFileName();

    void SetOnGetFileName(TGetFileNameEvent E);
    void SetOnStopped(TStoppedEvent E);
    void SetRootPath(const std::string& Text);
    void SetFilePath(const std::string& Text);

    // TRecMgrIntf
    bool IsRecording() const override { return FRecording.load(); }
    std::string GetFileName() const override;
    kv::TDateTime GetStartTime() const override;
    void SaveIni(kv::IniFile& Ini) override;

    std::string GetRootPath() const;
    std::string GetFilePath() const;
    int GetCurEntry() const { return FCurEntry.load(); }
    std::recursive_mutex& GetLock() { return FLock; }

private:
    bool LimitReached() const;
    // OnlyFile: stops only while that file is the current one. WriteError: the writer's failure
    // that ends it, which holds the next start back.
    void StopRecordInternal(bool ReleaseStream, const std::string* OnlyFile = nullptr, int WriteError = 0);
    // One line in the device's log: Key (an IDS_ text) with the camera and the file.
    void LogRecording(const std::string& Key, const std::string& FileName);

    TRemote_Dev_Base& FDevice;
    const bool FPersistent;
    const int FWhich;
    Options FOpt;
    kv::Clock* FClock;
    std::atomic<int> FRecType{0};
    std::vector<TRecTimeItem> FSchedule;          // under FStateLock
    std::atomic<bool> FRecording{false};
    std::string FFileName, FRootPath, FFilePath;   // under FStateLock
    kv::TDateTime FFileTime = 0;
    kv::TDateTime FStartTime = 0;                  // under FStateLock
    std::atomic<int64_t> FStartTickSec{0};
    std::atomic<int> FCurEntry{0};
    std::atomic<int> FWriteError{0};               // ended the last file; 0 once a file opens
    std::atomic<int64_t> FRetryAtMs{0};            // steady ms before which no file starts
    uint64_t FTicks = 0;
    std::recursive_mutex FLock;                    // around the device's StartRec and StopRec
    mutable std::mutex FStateLock;                 // leaf: names, times, schedule, events
    TGetFileNameEvent FOnGetFileName;
    TStoppedEvent FOnStopped;
};

// The factory the application registers for every device's normal recording, with the options
// its owner gives.
std::unique_ptr<TRecMgrIntf> CreateDeviceRecMgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini,
                                                const TRec_Mgr::Options& Opt = {});
