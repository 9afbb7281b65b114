#pragma once
// An alarm plug-in library as an action item: the item runs whenever the entry lists the
// library's id, and forwards start, tick and end to it. One item per accepted library per device.

#include <memory>
#include <string>
#include <vector>

#include "alarms/ai_base.h"
#include "alarms/include/alarm_plugin.h"
#include "platform/dyn_lib.h"

class TAI_BaseEx : public TAI_Base {
public:
    ~TAI_BaseEx() override;
    // Null when the file is not a library, refuses the host or lacks a required export.
    static std::unique_ptr<TAI_BaseEx> LoadPlugin(const std::string& Path);
    // One item per accepted library of "<program folder>Alarms/", sorted by file name; files or a
    // folder writable by others than their owner are skipped.
    static std::vector<std::unique_ptr<TAI_Base>> LoadAll();

    int GetActionID() override;
    bool IsEnabled() override;
    void SetEnabled(bool Value) override;
    std::string GetCaption() override;
    QImage GetIcon() override;
    void LoadConfig(const std::string& DevIniPath, const std::string& DevNo, const kv::IniFile* Ini = nullptr) override;
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmTick() override;
    void AlarmEnd() override;
    QWidget* GetOptionForm(QWidget* Parent, bool DoCreate) override;
    void FreeOptionForm() override;
    int ApplyOptions(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void SetOptionsEnabled(bool Enabled) override;
    const std::string& Path() const { return FPath; }

private:
    TAI_BaseEx() = default;
    bool PanelAllowed() const;
    std::string FPath;
    kv::DynLib FLib;
    kv_alarm_inst FInst = nullptr;
    kv_StartAlarm FStart = nullptr;
    kv_Alarm FAlarm = nullptr;
    kv_EndAlarm FEnd = nullptr;
    kv_FreeInst2 FFree = nullptr;
    kv_LoadSetting FLoad = nullptr;
    kv_SaveSetting FSave = nullptr;
    kv_GetName FGetName = nullptr;
    kv_GetID FGetID = nullptr;
    kv_IsEnable FIsEnable = nullptr;
    kv_SetEnable FSetEnable = nullptr;
    kv_GetOption FGetOption = nullptr;
    kv_CloseOption FCloseOption = nullptr;
    kv_GetIconPng FGetIcon = nullptr;
    kv_GetQtVersion FGetQt = nullptr;
    QWidget* FPanel = nullptr;
};
