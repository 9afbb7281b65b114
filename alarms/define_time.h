#pragma once
// One alarm schedule entry and the text it is stored as ([Global] "AlarmTimeSec" of the device
// INI): entries joined by "|", fields by "?": weekdays, "start~end", triggers, action list,
// duration in seconds. Example: 12345?8:00:00~18:00:00?MG2?A21A30?60.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/date_time.h"

struct TDefineTime {
    uint8_t WeekDays[7] = {0, 0, 0, 0, 0, 0, 0};   // index 0 Monday .. 6 Sunday; 1 = applies
    double Start = 0;                               // time of day, fraction of a day
    double End = 0;                                 // Start > End: the window runs over midnight
    uint8_t Motion = 0;                             // 1 = motion detection triggers
    uint8_t Inputs[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};   // index 1..8: 1 = alarm input n triggers
    std::string ActionList;                         // "A" + action id per action (A21A30A31)
    int Duration = 60;                              // seconds after the last start request

    bool operator==(const TDefineTime& o) const;
};

// Parses one "?"-separated entry; False (nothing appended) when it has fewer than four fields.
bool ParseAlarmScheduleEntry(const std::string& Text, TDefineTime& Entry);
std::string FormatAlarmScheduleEntry(const TDefineTime& Entry);

// The numbers of an action list ("A21A30" -> 21, 30); pieces that are no number are skipped.
std::vector<int> ActionListIds(const std::string& ActionList);

// Does the entry cover the moment (weekday of Now, Monday first, and its time of day) and the
// trigger? TriggerType 1 needs motion, 2 with Input 1..8 needs that input; any other trigger
// passes without a trigger test.
bool EntryCovers(const TDefineTime& Entry, kv::TDateTime Now, int TriggerType, int Input);

// Time of day as "h:mm:ss" and back ("h:mm" or "h:mm:ss"; False for anything else).
using kv::ParseTimeOfDay;
using kv::TimeOfDayText;
// Milliseconds of the day of a fraction, rounded.
int64_t TimeOfDayMs(double Fraction);
// Monday 0 .. Sunday 6.
int WeekdayIndex(kv::TDateTime Dt);
