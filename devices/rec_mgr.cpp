#include "devices/rec_mgr.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/auth_data.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "platform/date_time.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

using kv::Split;

int64_t FileSizeOf(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

}  // namespace

TRec_Mgr::TRec_Mgr(TRemote_Dev_Base& Device, bool Persistent, int Which, const kv::IniFile* Ini)
    : TRec_Mgr(Device, Persistent, Which, Ini, Options{}) {}

TRec_Mgr::TRec_Mgr(TRemote_Dev_Base& Device, bool Persistent, int Which, const kv::IniFile* Ini, Options Opt)
    : FDevice(Device), FPersistent(Persistent), FWhich(Which), FOpt(std::move(Opt)),
      FClock(FOpt.Clock ? FOpt.Clock : &kv::SystemClock::Instance()) {
    LoadSettings(Ini);
}

TRec_Mgr::~TRec_Mgr() {
    // The device is still whole here: its recording is closed (and its row written) before it goes.
    if (FRecording) StopRecordInternal(false);
}

void TRec_Mgr::LoadSettings(const kv::IniFile* Ini) {
    if (!FPersistent) return;
    std::unique_ptr<kv::IniFile> own;
    if (!Ini) {
        own = FDevice.OpenIni();
        Ini = own.get();
    }
    if (!Ini) return;
    FRecType = Ini->ReadInteger("RecVideo", "RecType", 0);
    std::vector<TRecTimeItem> list;
    ParseRecTimes(Ini->ReadString("Global", "RecTimeSec", ""), list);
    std::lock_guard<std::mutex> g(FStateLock);
    FSchedule = std::move(list);
}

void TRec_Mgr::ParseRecTime(const std::string& Text, std::vector<TRecTimeItem>& List) {
    const auto parts = Split(Text, '?');
    if (parts.size() != 2) return;
    TRecTimeItem e;
    for (char c : parts[0])
        if (c >= '1' && c <= '7') e.Days[c - '1'] = 1;
    const size_t tilde = parts[1].find('~');
    if (tilde != std::string::npos) {
        double s = 0, t = 0;
        if (!kv::ParseTimeOfDay(parts[1].substr(0, tilde), s)) s = 0;
        if (!kv::ParseTimeOfDay(parts[1].substr(tilde + 1), t)) t = 0;
        e.Start = s;
        e.End = t;
    } else {
        e.Start = 0;
        e.End = 0;
    }
    List.push_back(e);
}

void TRec_Mgr::ParseRecTimes(const std::string& Text, std::vector<TRecTimeItem>& List) {
    List.clear();
    if (Text.empty()) return;
    for (const auto& part : Split(Text, '|')) ParseRecTime(part, List);
}

std::string TRec_Mgr::FormatRecTimes(const std::vector<TRecTimeItem>& List) {
    std::string out;
    for (size_t i = 0; i < List.size(); ++i) {
        if (i) out += "|";
        for (int d = 0; d < 7; ++d)
            if (List[i].Days[d]) out += static_cast<char>('1' + d);
        out += "?" + kv::TimeOfDayText(List[i].Start) + "~" + kv::TimeOfDayText(List[i].End);
    }
    return out;
}

std::string TRec_Mgr::FormatRecTimes() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FormatRecTimes(FSchedule);
}

void TRec_Mgr::SaveSchedule() {
    if (auto ini = FDevice.OpenIni()) ini->WriteString("Global", "RecTimeSec", FormatRecTimes());
}

void TRec_Mgr::SaveIni(kv::IniFile& Ini) {
    if (FPersistent) Ini.WriteString("Global", "RecTimeSec", FormatRecTimes());
}

std::string TRec_Mgr::ScheduleItemCaption(const TRecTimeItem& Entry) {
    bool all = true;
    for (int d = 0; d < 7; ++d) all = all && Entry.Days[d];
    if (all) return GetResString("IDS_EVERYDAY");
    std::string days;
    for (int d = 0; d < 7; ++d) {
        if (!Entry.Days[d]) continue;
        if (!days.empty()) days += ",";
        days += GetResString("IDS_WEEK_" + std::to_string(d + 1));
    }
    return GetResString("IDS_WEEK") + days;
}

std::string TRec_Mgr::ScheduleItemTimeText(const TRecTimeItem& Entry) {
    return kv::TimeOfDayText(Entry.Start) + " - " + kv::TimeOfDayText(Entry.End);
}

std::vector<TRecTimeItem> TRec_Mgr::GetSchedule() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FSchedule;
}

void TRec_Mgr::SetSchedule(const std::vector<TRecTimeItem>& List) {
    std::lock_guard<std::mutex> g(FStateLock);
    FSchedule = List;
}

void TRec_Mgr::SetRecType(int Value) {
    FRecType = Value;
    // A new choice of the user starts afresh, without waiting out an earlier failure.
    FWriteError = 0;
    FRetryAtMs = 0;
    if (FRecording) StopRecord(true);
    if (FPersistent) {
        if (auto ini = FDevice.OpenIni()) ini->WriteInteger("RecVideo", "RecType", Value);
        if (GAuthData) GAuthData->ImportDevIniFile(FDevice.GetID(), "devs");
    }
    Tick(500);
    FDevice.RecTypeChanged(Value);
}

bool TRec_Mgr::LimitReached() const {
    int64_t limit;
    if (FOpt.FileSecondsOverride > 0) {
        limit = FOpt.FileSecondsOverride;
    } else {
        int minutes = FOpt.RecSecTimeOverride > 0 ? FOpt.RecSecTimeOverride : GRecSecTime.load();
        // A hand-edited value of 0 or less would start a new file every tick.
        if (minutes < 1) minutes = 1;
        limit = int64_t(minutes) * 60;
    }
    return int64_t(FClock->SteadyMs() / 1000) - FStartTickSec.load() >= limit;
}

void TRec_Mgr::Tick(int IntervalMs) {
    (void)IntervalMs;
    ++FTicks;
    const int type = FRecType.load();
    if (type != 0 && FDevice.IsStarted()) {
        if (type == 3) {
            const int previous = FCurEntry.load();
            const bool in = IsInSchedule();
            const bool rec = FRecording.load();
            if (rec && in && FCurEntry.load() != previous) {
                StopRecord(true);
                StartRecord();
            } else if (rec && !in) {
                StopRecord(true);
            } else if (!rec && !in) {
                FWriteError = 0;   // outside the schedule nothing is to be written: no failure to show
            } else if (!rec && in) {
                StartRecord();
            } else if (rec && LimitReached()) {
                StopRecord(true);
                StartRecord();
            }
        } else if (type == 1) {
            if (!FRecording) {
                StartRecord();
            } else if (LimitReached()) {
                StopRecord(false);
                StartRecord();
            }
        }
    }
    const int every = FOpt.SizeCheckTicks > 0 ? FOpt.SizeCheckTicks : 120;
    if (FRecording && FTicks % static_cast<uint64_t>(every) == 0) {
        if (FileSizeOf(GetFileName()) > FOpt.MaxFileBytes) {
            StopRecord(false);
            StartRecord();
        }
    }
}

bool TRec_Mgr::IsInSchedule() {
    const int type = FRecType.load();
    if (type == 1) return true;
    if (type != 3) return false;
    const kv::TDateTime now = FClock->Now();
    const kv::DateTimeParts p = kv::DecodeDateTime(now);
    const int day = (p.dayOfWeek + 6) % 7;   // Monday first
    const int64_t t = (int64_t(p.hour) * 3600 + p.minute * 60 + p.second) * 1000 + p.msec;
    std::lock_guard<std::mutex> g(FStateLock);
    for (size_t i = 0; i < FSchedule.size(); ++i) {
        const TRecTimeItem& e = FSchedule[i];
        if (!e.Days[day]) continue;
        const int64_t s = std::llround(e.Start * 86400000.0);
        const int64_t en = std::llround(e.End * 86400000.0);
        const bool hit = s <= en ? (s <= t && t <= en) : (t >= s || t < en);
        if (hit) {
            FCurEntry = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

std::string TRec_Mgr::MakeFileName() {
    const kv::TDateTime now = FClock->Now();
    std::string root;
    const bool ok = FOpt.SaveFolder ? FOpt.SaveFolder(root) : ::GetSaveFolder(true, root);
    // Without a storage folder there is nowhere to record: the start is refused and retried.
    if (!ok || root.empty()) return {};
    root = kv::IncludeTrailingSlash(root);
    std::string safe;
    FDevice.GetSafeID(safe);
    const std::string dir = "video/" + safe + "/" + kv::FormatDateTime("yyyy-mm-dd", now) + "/";
    const std::string path = dir + std::to_string(FRecType.load()) + "_" + kv::FormatDateTime("hh.mm.ss", now) + ".avi";
    // A file of the same second is never overwritten: the next tick (a new second) tries again.
    if (kv::FileExists(root + path)) return {};
    // Known as being written before its day folder is made: a low-space delete (another camera's
    // start, the storage check) either ran before, and the folder is made again, or leaves it.
    TRecDiskManager::RegisterOpenPath(root + path);
    kv::EnsureDir(root + dir);
    std::lock_guard<std::mutex> g(FStateLock);
    FFileTime = now;
    FRootPath = root;
    FFilePath = path;
    return root + path;
}

bool TRec_Mgr::StartRecord() {
    if (FRecording) return true;
    // After a writer failure the next file waits: a full disk is not tried at every tick.
    if (FWriteError.load() != 0 && static_cast<int64_t>(FClock->SteadyMs()) < FRetryAtMs.load()) return true;
    TGetFileNameEvent ev;
    {
        std::lock_guard<std::mutex> g(FStateLock);
        ev = FOnGetFileName;
    }
    std::string name;
    if (ev) {
        std::string safe;
        FDevice.GetSafeID(safe);
        ev(FDevice, safe, name);
        // Known as being written before the device makes the file (the alarm's folder is known
        // already): a low-space delete that another camera's start runs meanwhile leaves it alone.
        if (!name.empty()) TRecDiskManager::RegisterOpenPath(name);
    } else {
        name = MakeFileName();   // registered there
    }
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FRecording) {
        if (!name.empty()) TRecDiskManager::UnregisterOpenPath(name);
        return true;
    }
    {
        std::lock_guard<std::mutex> s(FStateLock);
        FFileName = name;
        FStartTime = FClock->Now();
    }
    FStartTickSec = static_cast<int64_t>(FClock->SteadyMs() / 1000);
    FRecording = true;
    bool ok = false;
    if (!name.empty()) {
        try {
            ok = FDevice.StartRec(FWhich);
        } catch (...) {
            ok = false;
        }
        if (!ok) TRecDiskManager::UnregisterOpenPath(name);
    }
    if (!ok) FRecording = false;
    return true;
}

void TRec_Mgr::StopRecord(bool ReleaseStream) { StopRecordInternal(ReleaseStream); }

void TRec_Mgr::RestartRecord() {
    // As the size rotation: the closed file gets its row, the next file a new name. A start that
    // fails (a name of the same second) is tried again at the next tick.
    if (!FRecording) return;
    StopRecord(false);
    StartRecord();
}

void TRec_Mgr::WriterFailed(const std::string& FileName, int Error) {
    StopRecordInternal(false, &FileName, Error != 0 ? Error : EIO);
}

void TRec_Mgr::WriterOpened(const std::string& FileName) {
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (!FRecording || GetFileName() != FileName || FWriteError.exchange(0) == 0) return;
    }
    // Said once when a file holds its first picture after failures (the writer's word comes only
    // then), as the failure was said once when it began: a file the full disk let be made but
    // refused every picture of ends without a word, and its failure is no new one.
    LogRecording("IDS_LOG_RECRESUMED", FileName);
}

void TRec_Mgr::LogRecording(const std::string& Key, const std::string& FileName) {
    FDevice.WriteLog(Key + ":" + FDevice.GetName() + ", " + FileName);
}

void TRec_Mgr::StopRecordInternal(bool ReleaseStream, const std::string* OnlyFile, int WriteError) {
    TStoppedEvent stopped;
    std::string failedFile;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (!FRecording) return;
        if (OnlyFile && *OnlyFile != GetFileName()) return;
        if (WriteError) {
            // While the failure lasts (every new file failing too) the log has its one line.
            if (FWriteError.exchange(WriteError) == 0) failedFile = GetFileName();
            FRetryAtMs = static_cast<int64_t>(FClock->SteadyMs()) + std::max<int64_t>(FOpt.FailedRetryMs, 0);
        }
        // The device closes the file before it answers; the row of a normal recording follows.
        try {
            FDevice.StopRec(FWhich);
        } catch (...) {
        }
        FRecording = false;
        std::lock_guard<std::mutex> s(FStateLock);
        TRecDiskManager::UnregisterOpenPath(FFileName);
        FFilePath.clear();
        FRootPath.clear();
        FFileName.clear();
        stopped = FOnStopped;
    }
    if (!failedFile.empty())
        LogRecording(WriteError == ENOSPC ? "IDS_REC_DISKFULL" : "IDS_REC_WRITEFAIL", failedFile);
    if (ReleaseStream) FDevice.ReleaseStream();
    if (stopped) stopped(FDevice);
}

void TRec_Mgr::SetOnGetFileName(TGetFileNameEvent E) {
    std::lock_guard<std::mutex> g(FStateLock);
    FOnGetFileName = std::move(E);
}

void TRec_Mgr::SetOnStopped(TStoppedEvent E) {
    std::lock_guard<std::mutex> g(FStateLock);
    FOnStopped = std::move(E);
}

void TRec_Mgr::SetRootPath(const std::string& Text) {
    std::lock_guard<std::mutex> g(FStateLock);
    FRootPath = Text;
}

void TRec_Mgr::SetFilePath(const std::string& Text) {
    std::lock_guard<std::mutex> g(FStateLock);
    FFilePath = Text;
}

std::string TRec_Mgr::GetFileName() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FFileName;
}

kv::TDateTime TRec_Mgr::GetStartTime() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FStartTime;
}

std::string TRec_Mgr::GetRootPath() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FRootPath;
}

std::string TRec_Mgr::GetFilePath() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FFilePath;
}

std::unique_ptr<TRecMgrIntf> CreateDeviceRecMgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini,
                                                const TRec_Mgr::Options& Opt) {
    return std::make_unique<TRec_Mgr>(Device, true, 0, Ini, Opt);
}
