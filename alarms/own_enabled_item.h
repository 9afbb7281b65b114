#pragma once
// An alarm item that keeps an "Enable" of its own (web SMS, phone call, GSM SMS): the alarm
// manager's setting of the base flag at an alarm's start does not reach it, so the item acts only
// while its stored "Enable" is on.

#include <string>

#include "alarms/ai_base.h"
#include "platform/ini_file.h"

namespace kv {

class OwnEnabledItem : public TAI_Base {
public:
    bool IsEnabled() override { return FOwnEnabled; }
    void SetOwnEnabled(bool V) { FOwnEnabled = V; }
    // What a panel's apply sets: the item's own flag and the base one alike.
    void ApplyEnabled(bool V) {
        FOwnEnabled = V;
        SetEnabled(V);
    }

protected:
    // "Enable" of the item's section, the first key it reads and writes.
    void ReadOwnEnabled(const IniFile& Ini) { FOwnEnabled = Ini.ReadBool(Section(), "Enable", false); }
    void WriteOwnEnabled(IniFile& Ini) { Ini.WriteBool(Section(), "Enable", FOwnEnabled); }

    bool FOwnEnabled = false;
};

}  // namespace kv
