/*
 * Wraps an alarm plug-in shared library as an action item. LoadAll scans the program's Alarms
 * folder for .so files and refuses the folder, or any file, that group or others can write.
 * LoadPlugin loads each library in file-name order and requires the host check and the start, tick
 * and end exports. It then binds the optional exports and creates the plug-in instance. Each item
 * method forwards to its export with that instance, or falls back to the base flag or an empty
 * value when an optional export is absent. Settings are saved through a table of C callbacks that
 * wrap the host's INI object.
 */
#include "alarms/ai_base_ex.h"

#include <sys/stat.h>

#include <QWidget>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "alarms/alarm_channel_texts.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// Reads at most 256 characters, so a buffer with no terminator in that range is cut there.
std::string Bounded(const char* buf) { return std::string(buf, strnlen(buf, 256)); }

// The host's INI object as the plug-in's function table.
int IniReadString(void* ctx, const char* sec, const char* key, const char* def, char* buf, int size) {
    // A null section, key or default counts as an empty string.
    const std::string v = static_cast<kv::IniFile*>(ctx)->ReadString(sec ? sec : "", key ? key : "", def ? def : "");
    // Copies at most size-1 bytes, always terminates, and returns the full length so the caller
    // can detect truncation. Example: for a 10-character value and size 4, buf gets 3 characters
    // and a terminator, and the return is 10.
    if (buf && size > 0) {
        const size_t n = std::min(v.size(), static_cast<size_t>(size - 1));
        std::memcpy(buf, v.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(v.size());
}
int IniWriteString(void* ctx, const char* sec, const char* key, const char* value) {
    // The host's boolean results reach the C side as 1 or 0.
    return static_cast<kv::IniFile*>(ctx)->WriteString(sec ? sec : "", key ? key : "", value ? value : "") ? 1 : 0;
}
int IniReadInt(void* ctx, const char* sec, const char* key, int def) {
    return static_cast<kv::IniFile*>(ctx)->ReadInteger(sec ? sec : "", key ? key : "", def);
}
int IniWriteInt(void* ctx, const char* sec, const char* key, int value) {
    return static_cast<kv::IniFile*>(ctx)->WriteInteger(sec ? sec : "", key ? key : "", value) ? 1 : 0;
}
int IniEraseKey(void* ctx, const char* sec, const char* key) {
    return static_cast<kv::IniFile*>(ctx)->DeleteKey(sec ? sec : "", key ? key : "") ? 1 : 0;
}
int IniEraseSection(void* ctx, const char* sec) {
    return static_cast<kv::IniFile*>(ctx)->EraseSection(sec ? sec : "") ? 1 : 0;
}

bool WritableByOthers(const std::string& path) {
    struct stat st {};
    // A path that cannot be stat'ed counts as writable by others, so it is refused.
    if (::stat(path.c_str(), &st) != 0) return true;
    // True when the group-write or other-write bit is set.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

TAI_BaseEx::~TAI_BaseEx() {
    // The panel is closed through the plug-in before its instance is freed, and only when
    // FreeInst2 is exported.
    FreeOptionForm();
    if (FInst && FFree) FFree(FInst);
    FInst = nullptr;
}

// Any failure returns null and destroys the partly built item. FInst is still null then, so the
// destructor calls no plug-in code.
std::unique_ptr<TAI_BaseEx> TAI_BaseEx::LoadPlugin(const std::string& Path) {
    std::unique_ptr<TAI_BaseEx> p(new TAI_BaseEx());
    p->FPath = Path;
    if (!p->FLib.Load(Path)) return nullptr;
    auto check = p->FLib.Function<kv_CheckAuth>("CheckAuth");
    // The library must accept KV_ALARM_HOST_ID; a missing CheckAuth or an answer of 0 rejects it.
    if (!check || check(KV_ALARM_HOST_ID) == 0) return nullptr;
    p->FStart = p->FLib.Function<kv_StartAlarm>("StartAlarm");
    p->FAlarm = p->FLib.Function<kv_Alarm>("Alarm");
    p->FEnd = p->FLib.Function<kv_EndAlarm>("EndAlarm");
    // Start, tick and end are later called without null checks, so they are required here.
    if (!p->FStart || !p->FAlarm || !p->FEnd) return nullptr;
    // The remaining exports are optional, and each later use checks for null.
    p->FFree = p->FLib.Function<kv_FreeInst2>("FreeInst2");
    p->FLoad = p->FLib.Function<kv_LoadSetting>("LoadSetting");
    p->FSave = p->FLib.Function<kv_SaveSetting>("SaveSetting");
    p->FGetName = p->FLib.Function<kv_GetName>("GetName");
    p->FGetID = p->FLib.Function<kv_GetID>("GetID");
    p->FIsEnable = p->FLib.Function<kv_IsEnable>("IsEnable");
    p->FSetEnable = p->FLib.Function<kv_SetEnable>("SetEnable");
    p->FGetOption = p->FLib.Function<kv_GetOption>("GetOption");
    p->FCloseOption = p->FLib.Function<kv_CloseOption>("CloseOption");
    p->FGetIcon = p->FLib.Function<kv_GetIconPng>("GetIconPng");
    p->FGetQt = p->FLib.Function<kv_GetQtVersion>("GetQtVersion");
    // Without CreateInst the instance stays null and is still passed to every export.
    if (auto create = p->FLib.Function<kv_CreateInst>("CreateInst")) p->FInst = create();
    return p;
}

std::vector<std::unique_ptr<TAI_Base>> TAI_BaseEx::LoadAll() {
    std::vector<std::unique_ptr<TAI_Base>> out;
    // The folder name is matched without regard to case; a missing folder yields no items.
    const std::string dir = kv::FindFileNoCase(GAppPath.get(), "Alarms");
    if (dir.empty() || !kv::DirExists(dir)) return out;
    // The whole folder is refused when others can write it, because any library placed there would
    // be loaded.
    if (WritableByOthers(dir)) {
        kv::DebugLog("alarm plug-ins: %s is writable by others, skipped", dir.c_str());
        return out;
    }
    std::vector<std::string> names;
    for (const auto& n : kv::ListDir(dir, true, false))
        if (n.size() > 3 && kv::LowerCase(n.substr(n.size() - 3)) == ".so") names.push_back(n);
    // Sorting fixes the load order, and so the order of the plug-in items, by file name.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string path = kv::IncludeTrailingSlash(dir) + n;
        if (!kv::FileExists(path) || WritableByOthers(path)) continue;
        if (auto p = LoadPlugin(path)) out.push_back(std::move(p));
    }
    return out;
}

// Returns -1 without GetID, the same id as the registry's plug-in row.
int TAI_BaseEx::GetActionID() { return FGetID ? FGetID() : -1; }

// A plug-in that exports IsEnable decides for itself; otherwise the base flag set by SetEnabled is
// used.
bool TAI_BaseEx::IsEnabled() { return FIsEnable ? FIsEnable(FInst) != 0 : FEnabled; }

void TAI_BaseEx::SetEnabled(bool Value) { TAI_Base::SetEnabled(Value); }

std::string TAI_BaseEx::GetCaption() {
    if (!FGetName) return {};
    // The buffer is zeroed and one byte longer than Bounded reads, so a name without a terminator
    // still ends at 256.
    char buf[257];
    std::memset(buf, 0, sizeof buf);
    FGetName(buf);
    buf[256] = '\0';
    return Bounded(buf);
}

QImage TAI_BaseEx::GetIcon() {
    if (!FGetIcon) return {};
    // The first call, with no buffer, asks for the PNG size. Sizes outside 1 to 65536 bytes are
    // refused, and a second call that returns a different count discards the icon.
    const int need = FGetIcon(nullptr, 0);
    if (need <= 0 || need > 64 * 1024) return {};
    std::vector<unsigned char> buf(static_cast<size_t>(need));
    if (FGetIcon(buf.data(), need) != need) return {};
    QImage img;
    // Data that cannot be decoded leaves img null.
    img.loadFromData(buf.data(), need, "PNG");
    return img;
}

void TAI_BaseEx::LoadConfig(const std::string& DevIniPath, const std::string& DevNo) {
    // The plug-in reads its own settings from the device INI path while the item's settings lock
    // is held.
    std::lock_guard<std::recursive_mutex> g(ConfigLock());
    if (FLoad) FLoad(FInst, DevIniPath.c_str(), DevNo.c_str());
}

void TAI_BaseEx::AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string&,
                            kv::TDateTime, int, int) {
    // The folder, time and trigger are not passed to the plug-in.
    FStart(FInst, DevNo, DevID.c_str(), DevName.c_str());
}

void TAI_BaseEx::AlarmTick() { FAlarm(FInst); }

void TAI_BaseEx::AlarmEnd() { FEnd(FInst); }

bool TAI_BaseEx::PanelAllowed() const {
    if (!FGetQt || !FGetOption) return false;
    const int v = FGetQt();
    // QT_VERSION packs major, minor and patch as 0xMMNNPP. The plug-in must have the host's major
    // version and not be newer. Example: a 6.5.3 host accepts 6.2.0 but refuses 6.7.0 and 5.15.2.
    return (v >> 16) == (QT_VERSION >> 16) && v <= QT_VERSION;
}

QWidget* TAI_BaseEx::GetOptionForm(QWidget* Parent, bool DoCreate) {
    // Returns the existing panel, or null when creation is not asked for or not allowed; otherwise
    // the plug-in builds the widget under Parent.
    if (FPanel || !DoCreate || !PanelAllowed()) return FPanel;
    FPanel = static_cast<QWidget*>(FGetOption(FInst, Parent, 1));
    return FPanel;
}

void TAI_BaseEx::FreeOptionForm() {
    // The plug-in deletes its own widget.
    if (FPanel && FCloseOption) FCloseOption(FInst);
    // Without CloseOption the pointer is only dropped.
    FPanel = nullptr;
}

int TAI_BaseEx::ApplyOptions(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    // Without SaveSetting the options count as accepted and nothing is written.
    if (!FSave) return 1;
    kv_alarm_ini table{&Ini, Ini.FileName().c_str(), IniReadString, IniWriteString, IniReadInt, IniWriteInt,
                       IniEraseKey, IniEraseSection};
    char err[257];
    std::memset(err, 0, sizeof err);
    // The plug-in returns its own accept code and may write into err the name of the control to
    // focus; an untouched err leaves ErrorControl empty.
    const int r = FSave(FInst, DevNo.c_str(), &table, Enabled ? 1 : 0, err);
    err[256] = '\0';
    ErrorControl = Bounded(err);
    return r;
}

void TAI_BaseEx::SetOptionsEnabled(bool Enabled) {
    // Without SetEnable the call does nothing.
    if (FSetEnable) FSetEnable(FInst, Enabled ? 1 : 0);
}
