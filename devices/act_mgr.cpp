/*
 * Keeps one device's daily timed actions and fires them. LoadActs and SaveActs move the [Act]
 * section between the settings file and memory, and SetEnabled and SetActs write through to the
 * device's file. Tick is called repeatedly: under FLock it picks the actions due now and marks
 * them done for the day. It then runs them on the device outside the lock. FLock guards FEnabled,
 * FActs and FDay across the callers.
 */
#include "devices/act_mgr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

namespace {
constexpr double kWindow = 1.1574e-4;        // 10 s as a fraction of a day
constexpr double kOneSecond = 1.0 / 86400.0;

// Reads a real number written with "." or ",".
double ReadReal(std::string text, bool& ok) {
    for (char& c : text)
        if (c == ',') c = '.';
    text = kv::Trim(text);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Text with anything after the number, an empty string or inf/nan all fail, and the value
    // becomes 0.
    ok = !text.empty() && end && *end == '\0' && std::isfinite(v);
    return ok ? v : 0;
}
}  // namespace

TAct_Mgr::TAct_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini) : FDevice(Device) {
    if (Ini) LoadActs(*Ini);   // a new device has none yet
}

bool TAct_Mgr::ParseAct(const std::string& Text, TActInfo& Act) {
    const std::vector<std::string> parts = kv::Split(Text, '#');
    if (parts.size() < 3) return false;
    bool ok = false;
    Act.Time = ReadReal(parts[0], ok);
    // Only the fraction of a day is kept: "1,25" becomes 0.25 (six in the morning). A bad time
    // becomes 0, which Tick treats as 00:00:01.
    Act.Time = ok ? Act.Time - std::floor(Act.Time) : 0;
    char* end = nullptr;
    const long kind = std::strtol(parts[1].c_str(), &end, 10);
    // A missing or non-numeric kind becomes 0.
    Act.Kind = (end && *end == '\0' && !parts[1].empty()) ? static_cast<int>(kind) : 0;
    Act.Param = parts[2];
    Act.Done = false;
    return true;
}

std::string TAct_Mgr::FormatAct(const TActInfo& Act) {
    // "." in every locale.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", Act.Time);
    return std::string(buf) + "#" + std::to_string(Act.Kind) + "#" + Act.Param;
}

void TAct_Mgr::LoadActs(const kv::IniFile& Ini) {
    std::lock_guard<std::mutex> g(FLock);
    FActs.clear();
    FEnabled = Ini.ReadBool("Act", "Enable", false);
    for (const std::string& key : Ini.ReadSection("Act")) {
        // Every key except Enable is read as an action, in the order the section lists them.
        if (kv::SameTextNoCase(key, "Enable")) continue;
        TActInfo a;
        if (ParseAct(Ini.ReadString("Act", key, ""), a)) FActs.push_back(a);
    }
}

void TAct_Mgr::SaveActs(kv::IniFile& Ini) {
    std::lock_guard<std::mutex> g(FLock);
    Ini.EraseSection("Act");
    Ini.WriteBool("Act", "Enable", FEnabled);
    // Actions are rewritten under keys "0", "1" and so on after the section is erased, so removed
    // actions do not linger.
    for (size_t i = 0; i < FActs.size(); ++i) Ini.WriteString("Act", std::to_string(i), FormatAct(FActs[i]));
}

void TAct_Mgr::SetEnabled(bool Value) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FEnabled = Value;
    }
    if (auto ini = FDevice.OpenIni()) ini->WriteBool("Act", "Enable", Value);
}

bool TAct_Mgr::GetEnabled() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEnabled;
}

std::vector<TActInfo> TAct_Mgr::GetActs() const {
    std::lock_guard<std::mutex> g(FLock);
    return FActs;
}

void TAct_Mgr::SetActs(const std::vector<TActInfo>& Acts) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FActs = Acts;
        for (auto& a : FActs) a.Done = false;
    }
    if (auto ini = FDevice.OpenIni()) SaveActs(*ini);
}

void TAct_Mgr::Tick(int IntervalMs) {
    (void)IntervalMs;
    std::vector<TActInfo> due;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (!FEnabled) return;
        const kv::TDateTime now = FDevice.GetClock().Now();
        const int day = static_cast<int>(std::floor(now));
        const double t = now - day;
        // FDay starts at -1, so the first Tick clears every Done mark; each new day clears them
        // again.
        if (day != FDay) {
            for (auto& a : FActs) a.Done = false;
            FDay = day;
        }
        for (auto& a : FActs) {
            // An action at midnight could never be "at or after now": it is taken as 00:00:01.
            const double at = a.Time < kOneSecond ? kOneSecond : a.Time;
            // Fires when now is at the action's time or up to 10 s before it. With at = 0.5
            // (noon), t = 0.49995 fires, while t = 0.50001 does not. A Tick gap longer than the
            // window skips that day's action.
            if (!a.Done && t <= at && at < t + kWindow) {
                a.Done = true;
                due.push_back(a);
            }
        }
    }
    // The actions run after the lock is released, so a slow device call does not hold up GetActs
    // or SetActs.
    for (const TActInfo& a : due) FDevice.RunAct(a.Kind, a.Param);
}

std::string TAct_Mgr::GetActText(const TActInfo& Act) {
    // Only kind 0 has text; an unknown parameter gives the mode text alone.
    if (Act.Kind != 0) return "";
    std::string text = GetResString("IDS_ACT_902_MODE");
    if (Act.Param == "0") text += " " + GetResString("IDS_ACT_902_MODE_50");
    else if (Act.Param == "1") text += " " + GetResString("IDS_ACT_902_MODE_60");
    else if (Act.Param == "2") text += " " + GetResString("IDS_ACT_902_MODE_outdoor");
    return text;
}

std::unique_ptr<TActMgrIntf> CreateDeviceActMgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini) {
    return std::make_unique<TAct_Mgr>(Device, Ini);
}
