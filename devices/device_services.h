#pragma once
// Interfaces that break the cycles between the device layer and the subsystems above it.
//
// A device owns a recording manager, an alarm manager, a daily-action manager and a capability set;
// it opens its settings dialog through a form factory. All of these are built above this layer by
// whoever makes the device (the main window) and given to it when it is made; each may be absent,
// and the device then behaves as if the manager had nothing to do (no recording, no alarm, no dialog).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/dev_types.h"
#include "platform/date_time.h"

namespace kv {
class IniFile;
}
class TRemote_Dev_Base;

// The normal or the alarm recording of one device (TRec_Mgr).
class TRecMgrIntf {
public:
    virtual ~TRecMgrIntf() = default;
    virtual void Tick(int IntervalMs) = 0;               // main timer, UI thread
    virtual bool IsRecording() const = 0;
    virtual void StopRecord(bool ReleaseStream) = 0;
    // The file was closed under the recording: it ends, and goes on in a new file when it can.
    virtual void RestartRecord() { StopRecord(false); }
    virtual std::string GetFileName() const = 0;         // of the file being written, "" when none
    virtual kv::TDateTime GetStartTime() const = 0;      // start of that file
    // 0 off, 1 always, 3 by schedule; -1 for a recorder without a recording type (alarm recording).
    virtual int GetRecType() const { return -1; }
    // The device's writer on the file FileName: it could not be made or written (the recording
    // ends, keeping what the file holds), or it opened. Word on another file than the current one
    // is ignored.
    virtual void WriterFailed(const std::string& FileName, int Error) {
        (void)Error;
        if (IsRecording() && GetFileName() == FileName) StopRecord(false);
    }
    virtual void WriterOpened(const std::string& FileName) { (void)FileName; }
    // The errno that ended the last file, until a file opens again (0 none).
    virtual int GetWriteError() const { return 0; }
    virtual void SaveIni(kv::IniFile& Ini) { (void)Ini; }
};

// The alarm manager of one device (TAlarm_Mgr). StartAlarm runs on the thread of the alarm source.
class TAlarmMgrIntf {
public:
    virtual ~TAlarmMgrIntf() = default;
    virtual bool StartAlarm(int Trigger, const TAlarmInfo& Info, kv::TDateTime Time) = 0;
    virtual void EndAlarm() = 0;
    virtual void AlarmTimer(int IntervalMs) = 0;
    virtual bool IsAlarming() const = 0;
    virtual bool IsSnapshotting() const = 0;
    virtual void SetAlarmEnabled(bool Enabled) = 0;
    // The device's alarm switch ([Global] "Enable" of its alarm settings): a manager that exists
    // may still be switched off.
    virtual bool GetAlarmEnabled() const { return false; }
    // True when the alarm schedule has at least one entry.
    virtual bool HasSchedule() const { return true; }
    virtual bool FindActiveEntry(int Trigger, int Input) = 0;
    virtual TRecMgrIntf* GetRecMgr() = 0;                // the alarm recording, or null
    virtual void SaveIni(kv::IniFile& Ini) { (void)Ini; }
};

// Daily timed actions of one device (TAct_Mgr).
class TActMgrIntf {
public:
    virtual ~TActMgrIntf() = default;
    virtual void Tick(int IntervalMs) = 0;
};

// Capability tests of a device type (TDevFunc_Base).
class TDevFuncIntf {
public:
    virtual ~TDevFuncIntf() = default;
    virtual void LoadDevInfo(const void* Data, size_t Len) = 0;
};

// The settings dialog of a device type, bound to one device, not shown yet.
class TDeviceSettingsDialog {
public:
    virtual ~TDeviceSettingsDialog() = default;
    virtual void SetPage(int Page) = 0;
    // OK's last word once the dialog's values are in the device: True lets it close; False with a
    // text shows the text and keeps the dialog open with what was entered; False without a text
    // closes it as cancelled.
    using TAcceptCheck = std::function<bool(std::string& Refusal)>;
    // A check that waits on a peer: the dialog shows WaitText while it runs, and its Cancel (or
    // closing it) calls Cancel, which must end the wait (the check then answers False).
    virtual void SetAcceptCheck(TAcceptCheck Check, std::function<void()> Cancel = {}, std::string WaitText = {}) {
        (void)Check;
        (void)Cancel;
        (void)WaitText;
    }
    // Shows the dialog modally (through the desktop services in tests); True on OK, after the
    // dialog has written its values into the device.
    virtual bool Execute() = 0;
};

struct TDeviceFactories {
    std::function<std::unique_ptr<TRecMgrIntf>(TRemote_Dev_Base& Device, const kv::IniFile* Ini)> CreateRecMgr;
    std::function<std::unique_ptr<TAlarmMgrIntf>(TRemote_Dev_Base& Device, const kv::IniFile* Ini)> CreateAlarmMgr;
    std::function<std::unique_ptr<TActMgrIntf>(TRemote_Dev_Base& Device, const kv::IniFile* Ini)> CreateActMgr;
    std::function<std::unique_ptr<TDevFuncIntf>(int DevType)> CreateDevFunc;
    // The settings dialog of the device's type (modify mode when Modify); null when none.
    std::function<std::unique_ptr<TDeviceSettingsDialog>(void* Owner, bool Modify, int Page,
                                                         const std::shared_ptr<TRemote_Dev_Base>& Device)>
        CreateSettingsForm;
    // Runs while the UI thread waits for device handlers to finish, so that a handler blocked in a
    // sent message (WM_DEVICE_ALARM) can complete. Called every few milliseconds of the wait.
    std::function<void()> ProcessSentMessages;
    // The main window's message handle for plug-ins (dev_SetMainWnd); 0 when none.
    std::function<intptr_t()> MainWindowHandle;
};

// What a device and its stream threads are given by their maker; never changed once given, so its
// threads read it without a lock.
using TDeviceFactoriesPtr = std::shared_ptr<const TDeviceFactories>;
// The set with nothing in it (a device made without factories).
const TDeviceFactories& NoDeviceFactories();
