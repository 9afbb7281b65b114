#include "core/dev_names.h"

#include "core/alarm_dm.h"
#include "core/auth_data.h"

std::string KnownDevName(const std::string& id) {
    std::string name;
    if (GAuthData && GAuthData->LastDevName(id, name)) return name;
    if (GAlarmDM && GAlarmDM->StoredDevName(id, name)) return name;
    return id;
}
