/*
 * Picks the name shown for a device ID from set.db through GAuthData, then alarm.db through
 * GAlarmDM, skipping either when null.
 */
#include "core/dev_names.h"

#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/lang.h"

std::string KnownDevName(const std::string& id, const std::string& stored) {
    std::string name;
    if (GAuthData && GAuthData->LastDevName(id, name)) return stored.empty() ? name : stored;
    const bool deleted = GAuthData && GAuthData->GoneDevName(id, name);
    if (!stored.empty()) name = stored;
    else if (!deleted && !(GAlarmDM && GAlarmDM->StoredDevName(id, name))) name = id;
    const std::string mark = deleted ? GetResString("IDS_DEVDELETED") : std::string();
    return mark.empty() ? name : name + " " + mark;
}
