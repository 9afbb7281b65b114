#pragma once
// The name the history forms and the log viewer show for a device ID, also for a device that is
// gone: the histories and the log keep its rows after the device list lost it.
#include <string>

// Devs, then the device's kept-aside row (set.db), then the name its newest alarm row was written
// with (alarm.db); the ID itself when none knows a name.
std::string KnownDevName(const std::string& id);
