#pragma once
// Daily timed actions of one device ([Act] of its settings file): each fires once a day, at its
// time of day or up to 10 s before, while the device is started. A window missed is not caught up.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_services.h"

namespace kv {
class IniFile;
}
class TRemote_Dev_Base;

struct TActInfo {
    double Time = 0;        // fraction of a day, local time
    int Kind = 0;           // 0 = picture mode of type 902
    std::string Param;      // kind 0: "0" 50 Hz, "1" 60 Hz, "2" outdoor
    bool Done = false;      // fired today
};

class TAct_Mgr : public TActMgrIntf {
public:
    // Ini: the device's file when at hand. The time of day is the device's (its injected clock).
    TAct_Mgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini);

    void Tick(int IntervalMs) override;
    void LoadActs(const kv::IniFile& Ini);
    void SaveActs(kv::IniFile& Ini);   // keeps "Enable" as well
    void SetEnabled(bool Value);        // also written to the device's file
    bool GetEnabled() const;
    std::vector<TActInfo> GetActs() const;
    void SetActs(const std::vector<TActInfo>& Acts);   // copies; Done cleared

    // "12:00:00 picture mode 60 Hz" style text of an action's kind and parameter.
    static std::string GetActText(const TActInfo& Act);
    // "Time#Kind#Param"; False for fewer than three parts.
    static bool ParseAct(const std::string& Text, TActInfo& Act);
    static std::string FormatAct(const TActInfo& Act);

private:
    TRemote_Dev_Base& FDevice;
    mutable std::mutex FLock;
    bool FEnabled = false;
    std::vector<TActInfo> FActs;
    int FDay = -1;   // the local day number of the Done marks
};

// The factory the application registers for every device's daily actions.
std::unique_ptr<TActMgrIntf> CreateDeviceActMgr(TRemote_Dev_Base& Device, const kv::IniFile* Ini);
