#pragma once
// The alarm manager of one device: its alarm schedule, its alarm switch and its action items.
// When the device raises an alarm with a trigger, the manager decides whether a schedule entry
// covers the moment and the trigger and, if so, runs one alarm: the alarm folder, the alarm
// recording, the picture series, every item the entry lists, the alarm row; later it ticks and
// ends the alarm. One alarm runs per device at a time.
//
// Threads: StartAlarm runs on the thread that raised the alarm (a stream thread, a plug-in
// callback thread or the UI thread); AlarmTimer and the dialog helpers on the UI thread; EndAlarm
// on either. The manager lock (recursive) serialises start, tick and end; items' start, tick and
// end run inside it and inside the item's settings lock. WM_DEVICE_ALARM tick and end are posted,
// never sent, and no picture thread is ever waited for, so ending an alarm or freeing a device
// never stalls the UI thread. Lock order: manager, then an item's settings lock, then the alarm
// recording manager, then the device; the storage manager and the alarm database lock are leaves.

#include <QImage>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarms/ai_base.h"
#include "alarms/alarm_thread_snapshot.h"
#include "alarms/define_time.h"
#include "alarms/email_send_thread.h"
#include "devices/device_services.h"
#include "devices/rec_mgr.h"
#include "platform/clock.h"

class QWidget;
class QTreeWidget;
class QTreeWidgetItem;

class TAlarm_Mgr : public TAlarmMgrIntf {
public:
    // Production values by default; the owner passes others (tests shorten them).
    struct Options {
        kv::Clock* Clock = nullptr;                       // null: the system clock
        TAlarmThread_Snapshot::Timing PictureTiming;
        TSaveAlarmPicture SavePicture;                    // of the picture series; null: SaveAlarmPicture
        TRec_Mgr::Options RecOptions;                     // of the alarm recording manager
        // The storage folder of a new alarm (ends in "/"); null: GetSaveFolder of the settings.
        std::function<bool(std::string& Folder)> SaveFolder;
        TMailOptions Mail;                                // of the mails of its e-mail item
    };

    // Ini: the device INI when at hand (else the device opens it).
    explicit TAlarm_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini = nullptr);
    TAlarm_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini, Options Opt);
    ~TAlarm_Mgr() override;   // ends a running alarm; picture threads are told to end, never waited for

    TAlarm_Mgr(const TAlarm_Mgr&) = delete;
    TAlarm_Mgr& operator=(const TAlarm_Mgr&) = delete;

    // --- called by the device ---
    // Info: the input number, or for a sensor alarm the camera's record (copied during the call).
    bool StartAlarm(int TriggerType, const TAlarmInfo& Info, kv::TDateTime AlarmTime) override;
    void AlarmTimer(int Interval) override;
    void EndAlarm() override;
    void SetAlarmEnabled(bool Value) override;
    bool GetAlarmEnabled() const override { return FEnabled.load(); }
    bool FindActiveEntry(int TriggerType, int Input) override;
    bool FindActiveEntry(int TriggerType, int Input, TDefineTime& Entry);
    bool IsAlarming() const override { return FRunning.load(); }
    bool IsSnapshotting() const override;
    TRecMgrIntf* GetRecMgr() override { return FRecMgr.get(); }
    TRec_Mgr* GetAlarmRecMgr() { return FRecMgr.get(); }
    void SaveIni(kv::IniFile& Ini) override;
    void SaveSchedule();
    bool CurrentEntryHasAction(int ActionID);

    // --- the running alarm (empty / 0 when none runs) ---
    std::string GetAlarmFolder() const;        // full path with trailing "/", "" without a folder
    std::string GetJiShuFolder() const;
    int GetTriggerType() const;
    int GetTriggerInfo() const;
    std::string GetSensorName() const;
    int GetSensorAction() const;
    int GetAlarmDuration();                    // of the running entry, 60 when none runs

    // --- schedule (dialogs) ---
    std::vector<TDefineTime> GetSchedule() const;
    bool HasSchedule() const override;
    // Deactivates the scheduled items, replaces the schedule, activates the newly scheduled ones.
    void SetSchedule(const std::vector<TDefineTime>& List);
    static void LoadSchedule(const std::string& Text, std::vector<TDefineTime>& List);
    static std::string FormatSchedule(const std::vector<TDefineTime>& List);
    static bool EntryHasAction(int ActionID, const TDefineTime* Entry);
    bool AnyEntryHasAction(int ActionID);
    void ActivateScheduledItems();
    void DeactivateScheduledItems();
    // List-view glue: one row per entry holding a copy of it (columns: days, time, triggers, actions).
    void FillScheduleView(QTreeWidget* View);
    static void ShowScheduleEntry(QTreeWidgetItem* Row, const TDefineTime& Entry);
    static bool EntryOfRow(const QTreeWidgetItem* Row, TDefineTime& Entry);
    void SetScheduleFromView(QTreeWidget* View);
    // The texts of one row: days, "start - end", triggers, action names.
    static std::vector<std::string> ScheduleEntryTexts(const TDefineTime& Entry);

    // --- items ---
    int ItemCount() const { return static_cast<int>(FItems.size()); }
    int IndexOfAction(int ActionID);
    TAI_Base* ItemAt(int Index);
    QWidget* GetItemOptionForm(int Index, QWidget* Parent, bool DoCreate);
    void FreeItemOptionForms();
    int ApplyItemOptions(int Index, kv::IniFile& Ini, std::string& ErrorControl, bool Enabled);
    void SetItemOptionsEnabled(int Index, bool Enabled);
    std::unique_ptr<kv::IniFile> OpenDeviceIni();

    // --- texts for the alarm history ---
    static std::string ActionName(int ActionID);
    static std::string ActionListText(const std::string& ActionList);
    static std::string TriggerText(int TriggerType, int Input);

    // Start requests seen (refused ones included).
    int StartRequests() const { return FRequests.load(); }
    // Picture threads of ended alarms still running (0 once all have gone).
    int RetiringPictureThreads();

private:
    bool DoStartAlarm(int TriggerType, const TAlarmInfo& Info, kv::TDateTime AlarmTime);
    void DoAlarmTimer(int Interval);
    void DoEndAlarm();
    void CreateItems();
    void MakeAlarmFolder();
    void GetRecordFileName(std::string& FileName);
    void StopPictureThreads();
    void ReapPictureThreads();
    void PostAlarmState(int State);
    int64_t NowSec() const;

    TRemote_Dev_Base& FDevice;
    Options FOpt;
    kv::Clock* FClock;
    mutable std::recursive_mutex FLock;
    std::atomic<bool> FEnabled{false};
    std::atomic<bool> FRunning{false};
    std::atomic<int64_t> FStartSec{0};
    std::atomic<bool> FSnapshotting{false};
    std::atomic<int> FRequests{0};   // read by the device's stream decisions without the lock

    // the running alarm, under FLock
    TDefineTime FEntry;                 // a copy: the schedule may be replaced while it runs
    kv::TDateTime FAlarmTime = 0;
    int FTriggerType = 0;
    int FTriggerInfo = 0;
    std::string FSensorName;
    int FSensorAction = 0;
    std::string FRootPath;              // storage root, trailing "/"
    std::string FAlarmFolder;           // below the root, trailing "/"
    std::string FJiShuFolder;           // full path
    std::vector<TAI_Base*> FStarted;    // items this alarm started: they get tick and end
    std::shared_ptr<TAlarmThread_Snapshot::Handle> FPicThread, FJiShuThread;
    std::vector<std::shared_ptr<TAlarmThread_Snapshot::Handle>> FRetiring;

    std::vector<TDefineTime> FSchedule;  // under FLock
    std::vector<std::unique_ptr<TAI_Base>> FItems;
    TAI_Base* FSaveVideo = nullptr;
    TAI_Base* FSavePic = nullptr;
    TAI_Base* FJiShu = nullptr;
    TAI_Base* FDevSnd = nullptr;
    std::unique_ptr<TRec_Mgr> FRecMgr;
};

// What the managers of every device are given: production values by default.
struct TDeviceManagerOptions {
    TRec_Mgr::Options Rec;       // the normal recording's
    TAlarm_Mgr::Options Alarm;   // the alarm manager's, its alarm recording's included
    // Given to the devices in place of what the main window makes: each one set here is used as
    // it is (none by default).
    TDeviceFactories Factories;
};

// The factories the application registers for every device (normal recording and alarms); the
// managers they make get Options.
void InstallAlarmFactories(TDeviceFactories& Factories, const TDeviceManagerOptions& Options = {});

// The main window's handling of WM_DEVICE_ALARM: the message goes on to every cell of the device;
// answers the device to bring into view (an alarm start while exactly one of Devices is alarming
// and [Global] "turntoalarm" is on), else null. Unknown or gone devices are dropped.
std::shared_ptr<TRemote_Dev_Base> DispatchDeviceAlarm(const std::shared_ptr<void>& Data, intptr_t LParam,
                                                      const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices);
