#pragma once
// The event log: one folder per device ID under "<program folder>log/" (the system's own events in
// the system folder), one file per day "yyyy-mm-dd.log", one line per event:
// "hh:mm:ss<TAB>operator<TAB>event<CR><LF>". Thread-safe. Never hand it a secret.

#include <string>

#include "platform/date_time.h"

namespace kv {

// Folder name of the system's own events.
extern const char* const kSysLogFolder;

class Clock;

class EventLog {
public:
    // Where the log root is ("<GAppPath>log/"); until set, nothing is written.
    static void SetRoot(const std::string& logRoot);
    static std::string Root();
    // Clock used for the day file and time field (null = system clock). For tests.
    static void SetClock(const Clock* clock);

    // Appends one event line. deviceId "" = the system folder. The ID is made safe as a file name;
    // tabs, CR and LF in the fields become blanks. False when nothing could be written.
    static bool Write(const std::string& deviceId, const std::string& operatorName,
                      const std::string& event);
    static bool WriteSys(const std::string& operatorName, const std::string& event) {
        return Write("", operatorName, event);
    }
    // Path of the day file that Write would use for deviceId at dt ("" when the ID is refused).
    static std::string DayFilePath(const std::string& deviceId, TDateTime dt);
};

// Diagnostics for developers (stderr; level-filtered through KV_DEBUG=1). Never for secrets.
void DebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
