#pragma once
// The date type of the system: days since 1899-12-30 as a double, the fraction being the time
// of day. Local time unless a function says UTC.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kv {

using TDateTime = double;

constexpr double kSecsPerDay = 86400.0;
constexpr double kMSecsPerDay = 86400000.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixDateDelta = 25569.0;

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
    int dayOfWeek = 0;  // 0 Sunday .. 6 Saturday (output only)
};

TDateTime EncodeDate(int year, int month, int day);  // 0 for an invalid date
TDateTime EncodeTime(int hour, int minute, int second, int msec);
bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out);
DateTimeParts DecodeDateTime(TDateTime dt);
bool IsValidDate(int year, int month, int day);
int DaysInMonth(int year, int month);

// Unix seconds (UTC) <-> TDateTime holding the same instant as local time, and as UTC.
TDateTime UnixToDateTime(int64_t unixSeconds);      // local
int64_t DateTimeToUnix(TDateTime localDt);
TDateTime UnixToDateTimeUtc(int64_t unixSeconds);   // UTC fields
int64_t DateTimeUtcToUnix(TDateTime utcDt);
TDateTime FromSystemClock(std::chrono::system_clock::time_point tp);  // local
std::chrono::system_clock::time_point ToSystemClock(TDateTime localDt);
TDateTime FromTm(const std::tm& tm);
std::tm ToTm(TDateTime dt);

TDateTime Now();      // local
TDateTime NowUtc();
TDateTime Date();     // local today at 00:00

// Delphi-style patterns: yyyy yy m mm mmm mmmm d dd ddd dddd h hh n nn s ss z zzz am/pm,
// text in "..." or '...' copied as is, other characters copied. "m"/"mm" right after an
// "h"/"hh" (blanks and separators between allowed) means minutes.
std::string FormatDateTime(const std::string& format, TDateTime dt);
// The same text appended to out: a caller that keeps out allocates nothing once it is long enough.
void AppendDateTime(std::string& out, std::string_view format, TDateTime dt);

// "yyyy-MM-dd hh:mm:ss" zero-padded (SQLite text dates) and back. The parser also takes a
// date without time and "T" in place of the blank. False for anything else.
std::string DateTimeToIso(TDateTime dt);
bool StrToDateTimeIso(const std::string& text, TDateTime& out);
// Date in the form "yyyy-m-d" or "yyyy-mm-dd" with the given separator. False when invalid.
bool StrToDateYmd(const std::string& text, TDateTime& out, char separator = '-');

// A time of day as a fraction of a day, written "h:mm:ss" (rounded to the second, kept within
// 0:00:00 .. 23:59:59), and read from "h:mm" or "h:mm:ss" (one or two digits each). False for
// anything else.
std::string TimeOfDayText(double fraction);
bool ParseTimeOfDay(const std::string& text, double& fraction);

}  // namespace kv
