/*
 * Runs one device's alarms: it holds the alarm items, the schedule of entries that say when which
 * triggers start which items, and the state of the running alarm. The constructor creates the
 * items, reads the global enable flag and the schedule, builds a recording manager that takes its
 * file names from GetRecordFileName, loads every item's settings and activates the items the
 * schedule uses. StartAlarm, called from camera threads, finds an entry that covers the trigger,
 * prepares the folder, the recording and the picture threads, and starts each listed item.
 * AlarmTimer ticks the running alarm and ends it once the entry's duration has passed since the
 * last request; the end closes files first, then the items, then the stream. One recursive lock,
 * FLock, guards the schedule and the alarm state, and each item's ConfigLock is held around every
 * call into that item.
 */
#include "alarms/alarm_mgr.h"

#include "alarms/ai_email.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstring>

#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/device_view.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"

namespace {

// The camera's sensor record: name text at 20 (64 bytes), input at 84, action at 88.
constexpr size_t kSensorNameAt = 20;
constexpr size_t kSensorNameLen = 64;
constexpr size_t kSensorInputAt = 84;
constexpr size_t kSensorActionAt = 88;

int32_t ReadLE32(const uint8_t* p) {
    // Reads a little-endian 32-bit value byte by byte, so neither alignment nor host byte order
    // matters. The bytes 01 00 00 00 give 1.
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

TAlarm_Mgr::TAlarm_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini) : TAlarm_Mgr(Device, Ini, Options{}) {}

TAlarm_Mgr::TAlarm_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini, Options Opt)
    : FDevice(Device), FOpt(std::move(Opt)), FClock(FOpt.Clock ? FOpt.Clock : &kv::SystemClock::Instance()) {
    CreateItems();
    // When no settings are passed in, the manager opens the device's own file and keeps it open
    // until the constructor ends.
    std::unique_ptr<kv::IniFile> own;
    if (!Ini) {
        own = FDevice.OpenIni();
        Ini = own.get();
    }
    // If no settings file could be opened, nothing is read here and the schedule stays empty.
    if (Ini) {
        FEnabled = Ini->ReadBool("Global", "Enable", false);
        LoadSchedule(Ini->ReadString("Global", "AlarmTimeSec", ""), FSchedule);
    }
    TRec_Mgr::Options ro = FOpt.RecOptions;
    // The recording manager shares the manager's clock unless its own options supply one.
    if (!ro.Clock) ro.Clock = FClock;
    FRecMgr = std::make_unique<TRec_Mgr>(FDevice, false, 1, nullptr, ro);
    FRecMgr->SetOnGetFileName([this](TRemote_Dev_Base&, const std::string&, std::string& Name) {
        GetRecordFileName(Name);
    });
    const std::string iniPath = FDevice.GetIniFileName();
    const std::string devNo = std::to_string(FDevice.GetIndex());
    for (auto& item : FItems) {
        // An item whose settings fail to load is skipped quietly, so the remaining items still
        // load.
        try {
            item->LoadConfig(iniPath, devNo, Ini);   // the settings read once for every item
        } catch (...) {
        }
    }
    // Activation comes after the schedule and the item settings are loaded, so the items open
    // their resources with their saved settings.
    ActivateScheduledItems();
}

TAlarm_Mgr::~TAlarm_Mgr() {
    // Ending first turns off outputs and sounds and gives back the stream before the items go.
    EndAlarm();
    {
        // On the UI thread: the picture threads end on their own (they hold the device only
        // while they ask it for a picture), nobody waits for them here.
        std::lock_guard<std::recursive_mutex> g(FLock);
        StopPictureThreads();
        FRetiring.clear();
    }
    DeactivateScheduledItems();
    // A panel still bound to one of these items would edit a freed item.
    for (auto& item : FItems) {
        if (auto* panel = qobject_cast<TfrmAlarmOption_Base*>(item->GetOptionForm(nullptr, false))) {
            // Option panels are shared by all items of a kind, so a panel bound to another
            // manager's item is left alone.
            if (panel->Item() == item.get()) item->FreeOptionForm();
        }
    }
    FItems.clear();
    FRecMgr.reset();
}

void TAlarm_Mgr::CreateItems() {
    std::vector<TAlarmItemKind> kinds = AlarmItemKinds();
    // The stable sort keeps registration order among kinds with equal Order.
    std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
    for (const auto& k : kinds) {
        // A kind with Order zero or below is never created.
        if (k.Order <= 0) continue;
        if (!k.SwitchKey.empty()) {
            // The switch is read from the "AlarmItem" section of the option settings; without
            // those settings the kind's default applies.
            const bool on = GOptionIni ? GOptionIni->ReadBool("AlarmItem", k.SwitchKey, k.SwitchDefault) : k.SwitchDefault;
            if (!on) continue;
        }
        if (k.Condition && !k.Condition()) continue;
        std::vector<std::unique_ptr<TAI_Base>> made;
        try {
            // A kind builds either a list of items or a single item. A factory that throws
            // contributes nothing.
            if (k.CreateList) made = k.CreateList();
            else if (k.Create) made.push_back(k.Create());
        } catch (...) {
            made.clear();
        }
        for (auto& item : made) {
            if (!item) continue;
            item->SetGetIniEvent([this] { return OpenDeviceIni(); });
            item->SetManager(this);
            item->SetDevice(&FDevice);
            TAI_Base* p = item.get();
            // The first item of each of these four kinds is remembered for the manager's own
            // recording, picture and sound steps in DoStartAlarm. Later items of the same kind
            // only run as ordinary items.
            switch (p->GetActionID()) {
                case AI_SAVEVIDEO: if (!FSaveVideo) FSaveVideo = p; break;
                case AI_SAVEPIC: if (!FSavePic) FSavePic = p; break;
                case AI_JISHU: if (!FJiShu) FJiShu = p; break;
                case AI_DEVSND: if (!FDevSnd) FDevSnd = p; break;
                // Each mail item gets the mail transfer from the options.
                case AI_EMAIL: static_cast<TAI_Email*>(p)->Transfer = FOpt.Mail; break;
                default: break;
            }
            FItems.push_back(std::move(item));
        }
    }
}

std::unique_ptr<kv::IniFile> TAlarm_Mgr::OpenDeviceIni() { return FDevice.OpenIni(); }

// Milliseconds are truncated to whole seconds, so 12999 ms gives 12.
int64_t TAlarm_Mgr::NowSec() const { return static_cast<int64_t>(FClock->SteadyMs() / 1000); }

// ---------------------------------------------------------------------------------------------
// Schedule

void TAlarm_Mgr::LoadSchedule(const std::string& Text, std::vector<TDefineTime>& List) {
    List.clear();
    if (Text.empty()) return;
    size_t start = 0;
    for (;;) {
        // Entries are separated by "|". An entry that does not parse is dropped, so "a||b" loses
        // the empty middle entry if it fails to parse.
        const size_t p = Text.find('|', start);
        TDefineTime e;
        if (ParseAlarmScheduleEntry(Text.substr(start, p == std::string::npos ? std::string::npos : p - start), e))
            List.push_back(e);
        if (p == std::string::npos) break;
        start = p + 1;
    }
}

std::string TAlarm_Mgr::FormatSchedule(const std::vector<TDefineTime>& List) {
    std::string out;
    for (size_t i = 0; i < List.size(); ++i) {
        if (i) out += "|";
        // FormatSchedule writes the format that LoadSchedule reads, with "|" only between entries.
        out += FormatAlarmScheduleEntry(List[i]);
    }
    return out;
}

bool TAlarm_Mgr::EntryHasAction(int ActionID, const TDefineTime* Entry) {
    if (!Entry) return false;
    for (int id : ActionListIds(Entry->ActionList))
        if (id == ActionID) return true;
    return false;
}

bool TAlarm_Mgr::AnyEntryHasAction(int ActionID) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (const auto& e : FSchedule)
        if (EntryHasAction(ActionID, &e)) return true;
    return false;
}

void TAlarm_Mgr::ActivateScheduledItems() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (auto& item : FItems) {
        try {
            // An item is activated once per call, however many entries list it.
            // DeactivateScheduledItems, run against the same schedule, undoes exactly these
            // activations.
            if (AnyEntryHasAction(item->GetActionID())) item->Activate();
        } catch (...) {
        }
    }
}

void TAlarm_Mgr::DeactivateScheduledItems() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (auto& item : FItems) {
        try {
            if (AnyEntryHasAction(item->GetActionID())) item->Deactivate();
        } catch (...) {
        }
    }
}

std::vector<TDefineTime> TAlarm_Mgr::GetSchedule() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FSchedule;
}

bool TAlarm_Mgr::HasSchedule() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return !FSchedule.empty();
}

void TAlarm_Mgr::SetSchedule(const std::vector<TDefineTime>& List) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // The old schedule deactivates and the new one activates, so the items' activation counts stay
    // balanced as their entries change.
    DeactivateScheduledItems();
    FSchedule = List;
    ActivateScheduledItems();
}

void TAlarm_Mgr::SaveSchedule() {
    try {
        // Failures to open or write the settings are ignored.
        if (auto ini = OpenDeviceIni()) ini->WriteString("Global", "AlarmTimeSec", FormatSchedule(GetSchedule()));
    } catch (...) {
    }
}

void TAlarm_Mgr::SaveIni(kv::IniFile& Ini) { Ini.WriteString("Global", "AlarmTimeSec", FormatSchedule(GetSchedule())); }

bool TAlarm_Mgr::FindActiveEntry(int TriggerType, int Input) {
    TDefineTime e;
    return FindActiveEntry(TriggerType, Input, e);
}

bool TAlarm_Mgr::FindActiveEntry(int TriggerType, int Input, TDefineTime& Entry) {
    // With the alarm disabled, no entry ever covers a trigger.
    if (!FEnabled) return false;
    const kv::TDateTime now = FClock->Now();
    std::lock_guard<std::recursive_mutex> g(FLock);
    for (const auto& e : FSchedule) {
        // The first covering entry in list order wins.
        if (EntryCovers(e, now, TriggerType, Input)) {
            Entry = e;
            return true;
        }
    }
    return false;
}

bool TAlarm_Mgr::CurrentEntryHasAction(int ActionID) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRunning && EntryHasAction(ActionID, &FEntry);
}

// ---------------------------------------------------------------------------------------------
// Start, tick, end

bool TAlarm_Mgr::StartAlarm(int TriggerType, const TAlarmInfo& Info, kv::TDateTime AlarmTime) {
    // Runs on camera callback threads: nothing may escape it.
    std::lock_guard<std::recursive_mutex> g(FLock);
    try {
        return DoStartAlarm(TriggerType, Info, AlarmTime);
    } catch (...) {
        // If the start throws partway, the caller gets the current running state.
        return FRunning.load();
    }
}

bool TAlarm_Mgr::DoStartAlarm(int TriggerType, const TAlarmInfo& Info, kv::TDateTime AlarmTime) {
    // Stamped before the test: a request refused while an alarm runs still prolongs that alarm.
    FStartSec = NowSec();
    ++FRequests;
    // A running alarm refuses the request, but FStartSec was just renewed, so that alarm now lasts
    // another full duration.
    if (FRunning) return false;
    TDefineTime entry;
    if (!FindActiveEntry(TriggerType, Info.Value, entry)) return false;

    FEntry = entry;
    FAlarmTime = AlarmTime;
    FTriggerType = TriggerType;
    FSensorName.clear();
    FSensorAction = 0;
    FTriggerInfo = Info.Value;
    // The record is the camera's and valid during this call only: its fields are copied now.
    if (TriggerType == 3 && Info.Data && Info.Len >= kSensorActionAt + 4) {
        const auto* rec = static_cast<const uint8_t*>(Info.Data);
        const char* name = reinterpret_cast<const char*>(rec + kSensorNameAt);
        // The name length is limited to 64 bytes, so a name without a terminator cannot be read
        // past its field.
        FSensorName.assign(name, strnlen(name, kSensorNameLen));
        FTriggerInfo = ReadLE32(rec + kSensorInputAt);
        FSensorAction = ReadLE32(rec + kSensorActionAt);
    }
    FRunning = true;
    FStarted.clear();
    FRootPath.clear();
    FAlarmFolder.clear();
    FJiShuFolder.clear();

    try {
        // The stream is demanded here and given back in DoEndAlarm; a failure to get it does not
        // stop the alarm.
        FDevice.RequireStream();
    } catch (...) {
    }

    const bool rec = EntryHasAction(AI_SAVEVIDEO, &FEntry);
    const bool pics = EntryHasAction(AI_SAVEPIC, &FEntry);
    const bool jishu = EntryHasAction(AI_JISHU, &FEntry);
    // A folder is made only when some action writes files.
    if (rec || pics || jishu) MakeAlarmFolder();
    // An empty folder means no recording and no picture threads; items then receive an empty
    // folder.
    const std::string folder = FAlarmFolder.empty() ? std::string() : FRootPath + FAlarmFolder;
    // The series settings as one consistent pair (a panel may be writing them).
    auto series = [](TAI_Base* item, int& interval, int& num) {
        std::lock_guard<std::recursive_mutex> ig(item->ConfigLock());
        item->SetEnabled(true);
        auto* s = dynamic_cast<TAI_PictureSeriesIntf*>(item);
        interval = s ? s->GetInterval() : 1;
        num = s ? s->GetNum() : 30;
    };
    if (!folder.empty()) {
        if (rec && FSaveVideo) {
            {
                std::lock_guard<std::recursive_mutex> ig(FSaveVideo->ConfigLock());
                FSaveVideo->SetEnabled(true);
            }
            // Always-recording starts "1.avi" at once (SetRecType ticks the manager).
            FRecMgr->SetRecType(1);
        }
        if (pics && FSavePic) {
            int interval = 1, num = 30;
            series(FSavePic, interval, num);
            FPicThread = TAlarmThread_Snapshot::Start(FDevice, folder, interval, num, *FClock, FOpt.PictureTiming,
                                                      FOpt.SavePicture);
        }
        if (jishu && FJiShu) {
            // The zero defaults mean that an item without the series interface gets its folder
            // made but no picture thread.
            int interval = 0, num = 0;
            series(FJiShu, interval, num);
            // The series lives in its own storage kind, built from the same parts as the alarm folder.
            std::string safe;
            FDevice.GetSafeID(safe);
            // For example "jishu/<safe id>/<yyyy-mm-dd>/<hh.mm.ss>/" under the same root as the
            // alarm folder.
            FJiShuFolder = FRootPath + "jishu/" + safe + "/" + kv::FormatDateTime("yyyy-mm-dd", FAlarmTime) + "/" +
                           kv::FormatDateTime("hh.mm.ss", FAlarmTime) + "/";
            kv::EnsureDir(FJiShuFolder);
            if (interval > 0)
                FJiShuThread = TAlarmThread_Snapshot::Start(FDevice, FJiShuFolder, interval, num, *FClock,
                                                            FOpt.PictureTiming, FOpt.SavePicture);
        }
    }
    FSnapshotting = FPicThread || FJiShuThread;

    if (FDevSnd && EntryHasAction(AI_DEVSND, &FEntry)) {
        if (auto* ds = dynamic_cast<TAI_DevSndIntf*>(FDevSnd)) {
            std::string url, acc, pwd;
            FDevice.GetWebUrl(url);
            FDevice.GetLogin(acc, pwd);
            std::lock_guard<std::recursive_mutex> ig(FDevSnd->ConfigLock());
            // Device type 902 gets its own request pair; all other types get the single alarm
            // request with an empty second request.
            if (FDevice.GetDevType() == 902)
                ds->SetRequests("decoder_control.cgi?command=94", "decoder_control.cgi?command=95", url, acc, pwd);
            else
                ds->SetRequests("alarm.html&snd=15", "", url, acc, pwd);
        }
    }

    const int devNo = FDevice.GetIndex();
    const std::string devId = FDevice.GetID();
    const std::string devName = FDevice.GetName();
    for (auto& item : FItems) {
        try {
            if (!EntryHasAction(item->GetActionID(), &FEntry)) continue;
            // The item is listed in FStarted before its start, so it is ended even if AlarmStart
            // throws.
            FStarted.push_back(item.get());
            std::lock_guard<std::recursive_mutex> ig(item->ConfigLock());
            item->SetEnabled(true);
            item->AlarmStart(devNo, devId, devName, folder, FAlarmTime, FTriggerType, FTriggerInfo);
        } catch (...) {
        }
    }

    try {
        // The alarm is recorded in the history only when GAlarmDM exists; a failure there does not
        // undo the start.
        if (GAlarmDM)
            GAlarmDM->AddAlarm(devId, FAlarmTime, FTriggerType, FTriggerInfo, FEntry.ActionList, devName, folder,
                               FSensorName, FSensorAction);
    } catch (...) {
    }
    FDevice.WriteLog("IDS_LOG_ALARM");
    return true;
}

void TAlarm_Mgr::MakeAlarmFolder() {
    std::string root;
    // The options may provide their own storage folder lookup instead of the global one.
    const bool ok = FOpt.SaveFolder ? FOpt.SaveFolder(root) : ::GetSaveFolder(true, root);
    // Without a storage folder the alarm has no folder: no recording, no pictures.
    if (!ok || root.empty()) return;
    root = kv::IncludeTrailingSlash(root);
    std::string safe;
    FDevice.GetSafeID(safe);
    // The folder is relative to the root, for example "alarm/<safe id>/<yyyy-mm-dd>/<hh.mm.ss>/".
    const std::string folder = "alarm/" + safe + "/" + kv::FormatDateTime("yyyy-mm-dd", FAlarmTime) + "/" +
                               kv::FormatDateTime("hh.mm.ss", FAlarmTime) + "/";
    // Known as being written before it is made: a low-space delete running meanwhile either ran
    // before, and the folder is made again, or leaves it.
    TRecDiskManager::RegisterOpenPath(root + folder);
    // If the directory cannot be made, the registration is undone and FAlarmFolder stays empty.
    if (!kv::EnsureDir(root + folder)) {
        TRecDiskManager::UnregisterOpenPath(root + folder);
        return;
    }
    // The root and folder are set only after the directory exists, so GetAlarmFolder never names a
    // missing directory.
    FRootPath = root;
    FAlarmFolder = folder;
}

void TAlarm_Mgr::GetRecordFileName(std::string& FileName) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FileName.clear();
    if (!FRunning || FAlarmFolder.empty()) return;
    // The first file is "1.avi"; a restart within the same alarm (size, storage, a refused start
    // that left a file) takes the next free number instead of overwriting it.
    int n = 1;
    while (kv::FileExists(FRootPath + FAlarmFolder + std::to_string(n) + ".avi")) ++n;
    // With 1.avi and 2.avi already present, the name is 3.avi.
    const std::string rel = FAlarmFolder + std::to_string(n) + ".avi";
    // The recording manager gets the root and the relative path separately.
    FRecMgr->SetRootPath(FRootPath);
    FRecMgr->SetFilePath(rel);
    FileName = FRootPath + rel;
}

void TAlarm_Mgr::PostAlarmState(int State) {
    // With no notify window, nothing is posted.
    const intptr_t wnd = FDevice.GetNotifyWnd();
    if (wnd) kv::PostMessage(static_cast<kv::MsgHandle>(wnd), WM_DEVICE_ALARM, 0, State, FDevice.MakeMsgData());
}

void TAlarm_Mgr::AlarmTimer(int Interval) {
    // The whole tick under the lock: an end from a stream thread cannot slip between its steps.
    std::lock_guard<std::recursive_mutex> g(FLock);
    try {
        DoAlarmTimer(Interval);
    } catch (...) {
    }
}

void TAlarm_Mgr::DoAlarmTimer(int Interval) {
    if (FRunning) {
        // The recording manager ticks first, so a recording started by SetRecType advances with
        // the alarm.
        FRecMgr->Tick(Interval);
        PostAlarmState(ALARM_STATE_TICK);
        for (TAI_Base* item : FStarted) {
            try {
                std::lock_guard<std::recursive_mutex> ig(item->ConfigLock());
                item->AlarmTick();
            } catch (...) {
            }
        }
        const int64_t elapsed = NowSec() - FStartSec.load();
        // The time is measured from the last request, so with a 60-second duration and requests
        // every 30 seconds the alarm keeps running. Disabling the alarm ends it at the next tick.
        if (elapsed > FEntry.Duration || !FEnabled) EndAlarm();
    }
    // Retired picture threads are reaped on every tick, whether or not an alarm runs.
    ReapPictureThreads();
}

void TAlarm_Mgr::EndAlarm() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // A second end, for example from the destructor after a timer end, does nothing.
    if (!FRunning) return;
    DoEndAlarm();
}

void TAlarm_Mgr::DoEndAlarm() {
    // Each step in a guard of its own: whatever fails, every item still ends (a sound stops, an
    // output goes off) and the stream demand is given back.
    auto step = [](const auto& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    // Files first: the items' end (mail, upload) sees a closed recording.
    step([&] {
        if (EntryHasAction(AI_SAVEVIDEO, &FEntry)) {
            FRecMgr->StopRecord(true);
            FRecMgr->SetRecType(0);
        }
    });
    step([&] { StopPictureThreads(); });
    for (TAI_Base* item : FStarted) {
        step([&] {
            std::lock_guard<std::recursive_mutex> ig(item->ConfigLock());
            item->AlarmEnd();
        });
    }
    FStarted.clear();
    // FRunning is cleared only after every item has ended, so an item that asks
    // CurrentEntryHasAction during AlarmEnd still sees its entry.
    FRunning = false;
    step([&] {
        // This undoes the registration that MakeAlarmFolder made for this folder.
        if (!FAlarmFolder.empty()) TRecDiskManager::UnregisterOpenPath(FRootPath + FAlarmFolder);
    });
    step([&] { FDevice.ReleaseStream(); });
    step([&] { PostAlarmState(ALARM_STATE_END); });
    step([&] { FDevice.UpdateViews(); });
    step([&] { FDevice.WriteLog("IDS_LOG_STOPALARM"); });
}

void TAlarm_Mgr::StopPictureThreads() {
    for (auto* t : {&FPicThread, &FJiShuThread}) {
        if (!*t) continue;
        (*t)->Stop();
        // Threads are not joined; a stopped thread stays in FRetiring until it reports Ended.
        FRetiring.push_back(std::move(*t));
        t->reset();
    }
    FSnapshotting = false;
    ReapPictureThreads();
}

void TAlarm_Mgr::ReapPictureThreads() {
    // Only handles whose threads have ended are dropped.
    FRetiring.erase(std::remove_if(FRetiring.begin(), FRetiring.end(), [](const auto& h) { return h->Ended(); }),
                    FRetiring.end());
}

int TAlarm_Mgr::RetiringPictureThreads() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    ReapPictureThreads();
    return static_cast<int>(FRetiring.size());
}

bool TAlarm_Mgr::IsSnapshotting() const { return FSnapshotting.load(); }

void TAlarm_Mgr::SetAlarmEnabled(bool Value) {
    // Ending first means disabling never leaves an alarm running.
    EndAlarm();
    FEnabled = Value;
    try {
        if (auto ini = OpenDeviceIni()) ini->WriteBool("Global", "Enable", Value);
        // The device's settings file is then imported into the auth data under "devs".
        if (GAuthData) GAuthData->ImportDevIniFile(FDevice.GetID(), "devs");
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// The running alarm

std::string TAlarm_Mgr::GetAlarmFolder() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FAlarmFolder.empty() ? std::string() : FRootPath + FAlarmFolder;
}

std::string TAlarm_Mgr::GetJiShuFolder() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FJiShuFolder;
}

int TAlarm_Mgr::GetTriggerType() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRunning ? FTriggerType : 0;
}

int TAlarm_Mgr::GetTriggerInfo() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRunning ? FTriggerInfo : 0;
}

std::string TAlarm_Mgr::GetSensorName() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRunning ? FSensorName : std::string();
}

int TAlarm_Mgr::GetSensorAction() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRunning ? FSensorAction : 0;
}

int TAlarm_Mgr::GetAlarmDuration() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // When no alarm runs, the default of 60 seconds is returned.
    return FRunning ? FEntry.Duration : 60;
}

// ---------------------------------------------------------------------------------------------
// Items and texts

int TAlarm_Mgr::IndexOfAction(int ActionID) {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i]->GetActionID() == ActionID) return static_cast<int>(i);
    return -1;
}

TAI_Base* TAlarm_Mgr::ItemAt(int Index) {
    if (Index < 0 || Index >= static_cast<int>(FItems.size())) return nullptr;
    return FItems[static_cast<size_t>(Index)].get();
}

QWidget* TAlarm_Mgr::GetItemOptionForm(int Index, QWidget* Parent, bool DoCreate) {
    TAI_Base* item = ItemAt(Index);
    return item ? item->GetOptionForm(Parent, DoCreate) : nullptr;
}

void TAlarm_Mgr::FreeItemOptionForms() {
    for (auto& item : FItems) item->FreeOptionForm();
}

int TAlarm_Mgr::ApplyItemOptions(int Index, kv::IniFile& Ini, std::string& ErrorControl, bool Enabled) {
    TAI_Base* item = ItemAt(Index);
    // An invalid index returns 1 without touching any item.
    if (!item) return 1;
    return item->ApplyOptions(std::to_string(FDevice.GetIndex()), Ini, Enabled, ErrorControl);
}

void TAlarm_Mgr::SetItemOptionsEnabled(int Index, bool Enabled) {
    if (TAI_Base* item = ItemAt(Index)) item->SetOptionsEnabled(Enabled);
}

std::string TAlarm_Mgr::ActionName(int ActionID) {
    const TAlarmItemKind* k = FindAlarmItemKind(ActionID);
    if (!k || k->NameKey.empty()) return {};
    return GetResString(k->NameKey);
}

std::string TAlarm_Mgr::ActionListText(const std::string& ActionList) {
    std::string out;
    bool first = true;
    for (int id : ActionListIds(ActionList)) {
        // Negative ids are skipped, and no separator is written for them.
        if (id < 0) continue;
        if (!first) out += ",";
        first = false;
        out += ActionName(id);
    }
    return out;
}

std::string TAlarm_Mgr::TriggerText(int TriggerType, int Input) {
    switch (TriggerType) {
        case 1: return GetResString("IDS_TRI_MOTIONDETECTION");
        // Only input triggers (type 2) include the input number.
        case 2: return GetResString("IDS_TRI_GPI") + " " + std::to_string(Input);
        case 3: return GetResString("IDS_TRIGGER_3");
        default: return {};
    }
}

std::vector<std::string> TAlarm_Mgr::ScheduleEntryTexts(const TDefineTime& Entry) {
    std::vector<std::string> t(4);
    bool all = true;
    // When all seven days are set, "every day" is shown instead of a day list.
    for (int d = 0; d < 7; ++d) all = all && Entry.WeekDays[d];
    if (all) {
        t[0] = GetResString("IDS_EVERYDAY");
    } else {
        std::string days;
        for (int d = 0; d < 7; ++d) {
            if (!Entry.WeekDays[d]) continue;
            if (!days.empty()) days += ",";
            // Day index d uses the key IDS_WEEK_(d+1), so index 0 gives IDS_WEEK_1.
            days += GetResString("IDS_WEEK_" + std::to_string(d + 1));
        }
        t[0] = GetResString("IDS_WEEK") + days;
    }
    t[1] = TimeOfDayText(Entry.Start) + " - " + TimeOfDayText(Entry.End);
    if (Entry.Motion) t[2] = GetResString("IDS_TRI_MOTIONDETECTION");
    // Inputs are numbered 1 to 8; index 0 is not shown.
    for (int n = 1; n <= 8; ++n) {
        if (!Entry.Inputs[n]) continue;
        if (!t[2].empty()) t[2] += ",";
        t[2] += GetResString("IDS_TRI_GPI") + std::to_string(n);
    }
    for (int id : ActionListIds(Entry.ActionList)) {
        if (!t[3].empty()) t[3] += ",";
        t[3] += ActionName(id);
    }
    return t;
}

void TAlarm_Mgr::ShowScheduleEntry(QTreeWidgetItem* Row, const TDefineTime& Entry) {
    if (!Row) return;
    const auto t = ScheduleEntryTexts(Entry);
    for (int c = 0; c < 4; ++c) Row->setText(c, QString::fromStdString(t[static_cast<size_t>(c)]));
    // The full entry is stored as text in the row, so EntryOfRow gets it back exactly without
    // parsing the displayed texts.
    Row->setData(0, Qt::UserRole, QString::fromStdString(FormatAlarmScheduleEntry(Entry)));
}

bool TAlarm_Mgr::EntryOfRow(const QTreeWidgetItem* Row, TDefineTime& Entry) {
    if (!Row) return false;
    return ParseAlarmScheduleEntry(Row->data(0, Qt::UserRole).toString().toStdString(), Entry);
}

void TAlarm_Mgr::FillScheduleView(QTreeWidget* View) {
    if (!View) return;
    View->clear();
    for (const auto& e : GetSchedule()) {
        auto* row = new QTreeWidgetItem(View);
        ShowScheduleEntry(row, e);
    }
}

void TAlarm_Mgr::SetScheduleFromView(QTreeWidget* View) {
    if (!View) return;
    std::vector<TDefineTime> list;
    for (int i = 0; i < View->topLevelItemCount(); ++i) {
        TDefineTime e;
        // Rows whose stored entry fails to parse are left out of the new schedule.
        if (EntryOfRow(View->topLevelItem(i), e)) list.push_back(e);
    }
    // SetSchedule rebalances the item activations for the new list.
    SetSchedule(list);
}

// ---------------------------------------------------------------------------------------------
// Application glue

void InstallAlarmFactories(TDeviceFactories& Factories, const TDeviceManagerOptions& Options) {
    // The options are copied into each factory, so the factories do not depend on the options
    // object staying alive.
    Factories.CreateRecMgr = [rec = Options.Rec](TRemote_Dev_Base& Device, const kv::IniFile* Ini) {
        return CreateDeviceRecMgr(Device, Ini, rec);
    };
    Factories.CreateAlarmMgr = [alarm = Options.Alarm](TRemote_Dev_Base& Device,
                                                       const kv::IniFile* Ini) -> std::unique_ptr<TAlarmMgrIntf> {
        return std::make_unique<TAlarm_Mgr>(Device, Ini, alarm);
    };
}

std::shared_ptr<TRemote_Dev_Base> DispatchDeviceAlarm(const std::shared_ptr<void>& Data, intptr_t LParam,
                                                      const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
    auto* d = static_cast<TDeviceMsgData*>(Data.get());
    if (!d) return nullptr;
    std::shared_ptr<TRemote_Dev_Base> dev = d->Device.lock();
    if (!dev) return nullptr;
    // The message holds only a weak reference to the device, so a deleted device, or one no longer
    // in the list, is ignored.
    if (std::find(Devices.begin(), Devices.end(), dev) == Devices.end()) return nullptr;
    // Every alarm state is passed on to the device's views; only a start goes on to the switch
    // check.
    dev->PostToViews(WM_DEVICE_ALARM, 0, LParam);
    if (LParam != ALARM_STATE_START) return nullptr;
    const bool turn = GOptionIni ? GOptionIni->ReadBool("Global", "turntoalarm", true) : true;
    if (!turn) return nullptr;
    int alarming = 0;
    for (const auto& x : Devices)
        if (x && x->GetAlarmMgr() && x->GetAlarmMgr()->IsAlarming()) ++alarming;
    // The device is returned only when exactly one device reports an alarm; with several alarming,
    // the view is not switched.
    return alarming == 1 ? dev : nullptr;
}
