/*
 * Reads and writes alarm schedule entries in their "?"-separated text form, pulls action ids out
 * of an action list, and tests whether an entry covers a given moment and trigger. Times are
 * compared as rounded milliseconds of the day, so fractions that differ only by floating-point
 * rounding still match in equality and window tests. Weekdays are turned Monday-first with
 * (dayOfWeek + 6) % 7, so a dayOfWeek of 1 becomes index 0.
 */
#include "alarms/define_time.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/strings.h"

namespace {

using kv::Split;

// A whole decimal number (optional sign) filling the text.
bool ParseInt(const std::string& t, int& out) {
    // Empty text and text longer than ten characters fail first, which keeps the accumulated value
    // well inside long long. The range check after the loop then limits the result to int32.
    if (t.empty() || t.size() > 10) return false;
    // A leading sign is skipped, and a lone sign with no digits fails on the next line.
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    // The sign is applied after accumulation, so "-42" builds 42 and then becomes -42.
    if (t[0] == '-') v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool TDefineTime::operator==(const TDefineTime& o) const {
    // The weekday and input arrays are compared byte by byte, and Start and End are compared as
    // whole milliseconds.
    return std::memcmp(WeekDays, o.WeekDays, sizeof WeekDays) == 0 && TimeOfDayMs(Start) == TimeOfDayMs(o.Start) &&
           TimeOfDayMs(End) == TimeOfDayMs(o.End) && Motion == o.Motion &&
           std::memcmp(Inputs, o.Inputs, sizeof Inputs) == 0 && ActionList == o.ActionList && Duration == o.Duration;
}

// For example, 0.5 gives 43200000, which is noon.
int64_t TimeOfDayMs(double Fraction) { return std::llround(Fraction * 86400000.0); }

int WeekdayIndex(kv::TDateTime Dt) { return (kv::DecodeDateTime(Dt).dayOfWeek + 6) % 7; }

bool ParseAlarmScheduleEntry(const std::string& Text, TDefineTime& Entry) {
    const auto f = Split(Text, '?');
    // Weekdays, window, triggers and actions are required, while the duration field is optional.
    if (f.size() < 4) return false;
    TDefineTime e;
    for (char c : f[0])
        if (c >= '1' && c <= '7') e.WeekDays[c - '1'] = 1;
    const size_t tilde = f[1].find('~');
    if (tilde != std::string::npos) {
        // Without a "~" both ends stay 0, and a half that cannot be read falls back to 0
        // (midnight).
        if (!ParseTimeOfDay(f[1].substr(0, tilde), e.Start)) e.Start = 0;
        if (!ParseTimeOfDay(f[1].substr(tilde + 1), e.End)) e.End = 0;
    }
    const std::string& tr = f[2];
    for (size_t i = 0; i < tr.size(); ++i) {
        if (tr[i] == 'M') e.Motion = 1;
        else if (tr[i] == 'G' && i + 1 < tr.size() && tr[i + 1] >= '1' && tr[i + 1] <= '8') e.Inputs[tr[i + 1] - '0'] = 1;
    }
    e.ActionList = f[3];
    if (f.size() >= 5) {
        int d = 0;
        // A fifth field that cannot be parsed gives 30, while a missing fifth field gives 60.
        e.Duration = ParseInt(f[4], d) ? d : 30;
    } else {
        e.Duration = 60;
    }
    // Entry is written only on success, so a failed parse leaves the caller's value unchanged.
    Entry = e;
    return true;
}

std::string FormatAlarmScheduleEntry(const TDefineTime& Entry) {
    std::string out;
    for (int d = 0; d < 7; ++d)
        if (Entry.WeekDays[d]) out += static_cast<char>('1' + d);
    // Both ends and the "~" are always written, even when the window is 0~0.
    out += "?" + TimeOfDayText(Entry.Start) + "~" + TimeOfDayText(Entry.End) + "?";
    if (Entry.Motion) out += "M";
    for (int n = 1; n <= 8; ++n)
        if (Entry.Inputs[n]) out += "G" + std::to_string(n);
    out += "?" + Entry.ActionList + "?" + std::to_string(Entry.Duration);
    return out;
}

std::vector<int> ActionListIds(const std::string& ActionList) {
    std::vector<int> ids;
    // "A21A30" splits into "", "21" and "30"; the empty leading piece is skipped.
    for (const auto& piece : Split(ActionList, 'A')) {
        int v = 0;
        if (!piece.empty() && ParseInt(piece, v)) ids.push_back(v);
    }
    return ids;
}

bool EntryCovers(const TDefineTime& Entry, kv::TDateTime Now, int TriggerType, int Input) {
    const kv::DateTimeParts p = kv::DecodeDateTime(Now);
    const int day = (p.dayOfWeek + 6) % 7;
    if (!Entry.WeekDays[day]) return false;
    const int64_t t = (int64_t(p.hour) * 3600 + p.minute * 60 + p.second) * 1000 + p.msec;
    const int64_t s = TimeOfDayMs(Entry.Start);
    const int64_t e = TimeOfDayMs(Entry.End);
    // Both ends are inclusive. When Start > End the window wraps past midnight, so 22:00~06:00
    // covers 23:00 and 05:00 but not 12:00.
    const bool inWindow = s <= e ? (s <= t && t <= e) : (t >= s || t <= e);
    if (!inWindow) return false;
    if (TriggerType == 1) return Entry.Motion != 0;
    // With trigger 2 and an Input outside 1..8, the test falls through to the final true.
    if (TriggerType == 2 && Input >= 1 && Input <= 8) return Entry.Inputs[Input] != 0;
    return true;
}
