#pragma once
// The name the history forms and the log viewer show for a device ID, also for a device that is
// gone: the histories and the log keep its rows after the device list lost it.
#include <string>

// A device in Devs or kept aside for an account not signed in (set.db): Stored, the name a
// history row was written with, else its name there. A device that is gone: Stored, else the last
// name it had when the user deleted it (set.db), else the name its newest alarm row was written
// with (alarm.db), else the ID itself. A device the user deleted is marked so ("IDS_DEVDELETED"):
// it is never taken for a live device that got its name later.
std::string KnownDevName(const std::string& id, const std::string& stored = "");
