/*
 * Calendar arithmetic, formatting and parsing for TDateTime, a double whose whole part counts days
 * (1970-01-01 being day kUnixDateDelta) and whose fraction is the time of day. Dates convert to
 * and from day numbers through DaysFromCivil and CivilFromDays, which count years from March.
 * DecodeDateTime splits a value into DateTimeParts, which the formatter and tm conversions read.
 * The parsers fill DateTimeParts and hand them to TryEncodeDateTime for range checks. Local-time
 * conversions go through localtime_r and mktime, so they follow the process's time zone.
 */
#include "platform/date_time.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace kv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years start in March so the leap day falls at the end of a year, and January and February
    // count with the year before. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // Reverses DaysFromCivil: day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
    // month 1, day 1 and year 1969 + 1 = 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

const char* const kShortMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Pads with zeros to at least width digits but never cuts: Pad(7, 2) is "07", and Pad(12345, 4)
// stays "12345".
std::string Pad(int v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

// lowerNeedle must already be lower case, because only the text side is folded.
bool ContainsNoCase(std::string_view text, std::string_view lowerNeedle) {
    for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < lowerNeedle.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == lowerNeedle[k])
            ++k;
        if (k == lowerNeedle.size()) return true;
    }
    return false;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    // The Gregorian rule: 1900 is not a leap year, but 2000 is.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

TDateTime EncodeDate(int year, int month, int day) {
    // An invalid date yields 0, which is itself a valid day number. A caller that must detect
    // failure needs TryEncodeDateTime.
    if (!IsValidDate(year, month, day)) return 0;
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) +
           kUnixDateDelta;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    // There is no range check: 12:00 gives 0.5, while 25:00 gives a value past 1 that spills into
    // the next day.
    return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / kMSecsPerDay;
}

bool TryEncodeDateTime(const DateTimeParts& p, TDateTime& out) {
    if (!IsValidDate(p.year, p.month, p.day)) return false;
    if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 ||
        p.msec < 0 || p.msec > 999)
        return false;
    TDateTime d = EncodeDate(p.year, p.month, p.day);
    TDateTime t = EncodeTime(p.hour, p.minute, p.second, p.msec);
    // Below day zero the time is subtracted, so the fraction's magnitude still holds the time of
    // day. Day -2 at 06:00 becomes -2.25, and DecodeDateTime splits it back by truncation.
    out = d >= 0 ? d + t : d - t;
    return true;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
    DateTimeParts p;
    // Non-finite or very large inputs come back as default-constructed parts, without decoding.
    if (!std::isfinite(dt) || std::fabs(dt) > 3e6) return p;
    int64_t day;
    int64_t msOfDay;
    if (dt >= 0) {
        // Rounds to whole milliseconds before splitting, so a value within half a millisecond of
        // midnight decodes as 00:00:00.000 of the next day.
        int64_t total = std::llround(dt * kMSecsPerDay);
        day = total / 86400000;
        msOfDay = total % 86400000;
    } else {
        day = static_cast<int64_t>(std::trunc(dt));
        msOfDay = std::llround(std::fabs(dt - static_cast<double>(day)) * kMSecsPerDay);
        // Here rounding could reach a full day, so it is clamped to the last millisecond instead
        // of moving the date.
        if (msOfDay >= 86400000) msOfDay = 86399999;
    }
    int64_t unixDays = day - static_cast<int64_t>(kUnixDateDelta);
    CivilFromDays(unixDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(msOfDay / 3600000);
    p.minute = static_cast<int>(msOfDay / 60000 % 60);
    p.second = static_cast<int>(msOfDay / 1000 % 60);
    p.msec = static_cast<int>(msOfDay % 1000);
    // C++ % keeps the sign of unixDays, so adding 7 makes it non-negative before the Thursday
    // offset. With Sunday as 0, unixDays -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    p.dayOfWeek = static_cast<int>(((unixDays % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    return p;
}

TDateTime FromTm(const std::tm& tm) {
    DateTimeParts p;
    p.year = tm.tm_year + 1900;
    p.month = tm.tm_mon + 1;
    p.day = tm.tm_mday;
    p.hour = tm.tm_hour;
    p.minute = tm.tm_min;
    // A leap second (tm_sec 60) is folded into 59, which TryEncodeDateTime would otherwise reject.
    // If any field is still invalid, dt stays 0.
    p.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    TDateTime dt = 0;
    TryEncodeDateTime(p, dt);
    return dt;
}

std::tm ToTm(TDateTime dt) {
    DateTimeParts p = DecodeDateTime(dt);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_wday = p.dayOfWeek;
    // -1 lets mktime decide whether daylight saving applies; the milliseconds of the value are not
    // carried.
    tm.tm_isdst = -1;
    return tm;
}

TDateTime UnixToDateTime(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // When localtime_r fails, the UTC reading is returned instead.
    if (!localtime_r(&t, &tm)) return UnixToDateTimeUtc(unixSeconds);
    return FromTm(tm);
}

int64_t DateTimeToUnix(TDateTime localDt) {
    std::tm tm = ToTm(localDt);
    return static_cast<int64_t>(std::mktime(&tm));
}

TDateTime UnixToDateTimeUtc(int64_t unixSeconds) {
    // There is no time-zone lookup: seconds scale straight into days past kUnixDateDelta.
    return static_cast<double>(unixSeconds) / kSecsPerDay + kUnixDateDelta;
}

int64_t DateTimeUtcToUnix(TDateTime utcDt) {
    return static_cast<int64_t>(std::llround((utcDt - kUnixDateDelta) * kSecsPerDay));
}

TDateTime FromSystemClock(std::chrono::system_clock::time_point tp) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    // Floor division keeps the remainder non-negative: -1 ms becomes -1 second plus 999 ms.
    int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int64_t rest = ms - secs * 1000;
    return UnixToDateTime(secs) + static_cast<double>(rest) / kMSecsPerDay;
}

std::chrono::system_clock::time_point ToSystemClock(TDateTime localDt) {
    DateTimeParts p = DecodeDateTime(localDt);
    // mktime gives whole seconds, so the milliseconds are taken from the decoded parts and added
    // back.
    int64_t secs = DateTimeToUnix(localDt);
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::milliseconds(p.msec));
}

TDateTime Now() { return FromSystemClock(std::chrono::system_clock::now()); }

TDateTime NowUtc() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<double>(ms) / kMSecsPerDay + kUnixDateDelta;
}

TDateTime Date() { return std::floor(Now()); }

std::string FormatDateTime(const std::string& format, TDateTime dt) {
    std::string out;
    AppendDateTime(out, format, dt);
    return out;
}

void AppendDateTime(std::string& out, std::string_view format, TDateTime dt) {
    DateTimeParts p = DecodeDateTime(dt);
    // With an am/pm marker anywhere, hours are on the 12-hour clock.
    const bool twelve = ContainsNoCase(format, "am/pm") || ContainsNoCase(format, "a/p") || ContainsNoCase(format, "ampm");
    // The markers are searched across the whole format, quoted text included. The hour then maps 0
    // to 12, 13 to 1 and 12 to 12.
    int hour = p.hour;
    if (twelve) {
        hour %= 12;
        if (hour == 0) hour = 12;
    }
    // lastToken holds the last date or time field written. Literal characters and am/pm markers
    // leave it alone, so in "h:mm" the colon keeps 'h' and the mm after it means minutes.
    char lastToken = 0;
    size_t i = 0;
    const size_t n = format.size();
    // Gives the length of the run of one letter from i, in either case: in "YYyy", count('y') is
    // 4.
    auto count = [&](char lowerLetter) {
        size_t k = i;
        while (k < n && std::tolower(static_cast<unsigned char>(format[k])) == lowerLetter) ++k;
        return k - i;
    };
    auto startsWithNoCase = [&](const char* s) {
        size_t k = 0;
        for (; s[k]; ++k)
            if (i + k >= n || std::tolower(static_cast<unsigned char>(format[i + k])) != s[k]) return false;
        return true;
    };
    while (i < n) {
        char c = format[i];
        char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Quoted text is copied without its quotes; an unclosed quote copies through to the end of
        // the format.
        if (c == '"' || c == '\'') {
            size_t close = format.find(c, i + 1);
            if (close == std::string_view::npos) close = n;
            out.append(format, i + 1, close - i - 1);
            i = close < n ? close + 1 : n;
            continue;
        }
        switch (lc) {
        case 'y': {
            size_t k = count('y');
            // One or two y give a two-digit year and three or more the full year, so 1970 prints
            // as "70" or "1970".
            out += k <= 2 ? Pad(p.year % 100, 2) : Pad(p.year, 4);
            i += k;
            lastToken = 'y';
            continue;
        }
        case 'm': {
            size_t k = count('m');
            // m directly after an h field means minutes, so "hh:mm" prints hour and minute.
            // Elsewhere, m to mmmm print the month as a number, padded number, short name or long
            // name.
            if (lastToken == 'h' && k <= 2) {
                out += k == 1 ? std::to_string(p.minute) : Pad(p.minute, 2);
            } else if (k == 1) {
                out += std::to_string(p.month);
            } else if (k == 2) {
                out += Pad(p.month, 2);
            } else if (k == 3) {
                out += kShortMonth[p.month - 1];
            } else {
                out += kLongMonth[p.month - 1];
            }
            i += k;
            lastToken = 'm';
            continue;
        }
        case 'd': {
            size_t k = count('d');
            if (k == 1) out += std::to_string(p.day);
            else if (k == 2) out += Pad(p.day, 2);
            else if (k == 3) out += kShortDay[p.dayOfWeek];
            else if (k == 4) out += kLongDay[p.dayOfWeek];
            else if (k == 5) AppendDateTime(out, "yyyy-m-d", dt);
            else AppendDateTime(out, "yyyy'-'mm'-'dd dddd", dt);
            i += k;
            lastToken = 'd';
            continue;
        }
        case 'h': {
            size_t k = count('h');
            out += k == 1 ? std::to_string(hour) : Pad(hour, 2);
            i += k;
            lastToken = 'h';
            continue;
        }
        case 'n': {
            size_t k = count('n');
            out += k == 1 ? std::to_string(p.minute) : Pad(p.minute, 2);
            i += k;
            lastToken = 'n';
            continue;
        }
        case 's': {
            size_t k = count('s');
            out += k == 1 ? std::to_string(p.second) : Pad(p.second, 2);
            i += k;
            lastToken = 's';
            continue;
        }
        case 'z': {
            size_t k = count('z');
            // Fewer than three z print the milliseconds unpadded, so 5 ms is "5"; three or more
            // give "005".
            out += k < 3 ? std::to_string(p.msec) : Pad(p.msec, 3);
            i += k;
            lastToken = 'z';
            continue;
        }
        case 't': {
            size_t k = count('t');
            // The nested call checks its own format for am/pm markers, and "h:mm" has none, so t
            // always prints the 24-hour hour. The same holds for c.
            AppendDateTime(out, k == 1 ? "h:mm" : "h:mm:ss", dt);
            i += k;
            lastToken = 't';
            continue;
        }
        case 'c':
            AppendDateTime(out, "yyyy-m-d h:mm:ss", dt);
            ++i;
            lastToken = 'c';
            continue;
        case 'a':
            if (startsWithNoCase("am/pm")) {
                bool upper = c == 'A';
                // The case of the first letter chooses "AM" or "am", and the comparison uses the
                // 24-hour hour.
                out += p.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
                i += 5;
                continue;
            }
            if (startsWithNoCase("a/p")) {
                bool upper = c == 'A';
                out += p.hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
                i += 3;
                continue;
            }
            if (startsWithNoCase("ampm")) {
                out += p.hour < 12 ? "AM" : "PM";
                i += 4;
                continue;
            }
            out += c;
            ++i;
            continue;
        case '/':
            // A slash in the format is written as a hyphen.
            out += '-';
            ++i;
            continue;
        default:
            out += c;
            ++i;
            continue;
        }
    }
}

std::string DateTimeToIso(TDateTime dt) {
    DateTimeParts p = DecodeDateTime(dt);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf;
}

namespace {

// Reads 1..maxDigits digits at pos.
bool Digits(const std::string& s, size_t& pos, size_t minDigits, size_t maxDigits, int& v) {
    size_t start = pos;
    v = 0;
    while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    return pos - start >= minDigits;
}

}  // namespace

bool StrToDateTimeIso(const std::string& text, TDateTime& out) {
    DateTimeParts p;
    size_t pos = 0;
    // Takes a four-digit year, then a one- or two-digit month and day; a time part is optional.
    if (!Digits(text, pos, 4, 4, p.year) || pos >= text.size() || text[pos++] != '-') return false;
    if (!Digits(text, pos, 1, 2, p.month) || pos >= text.size() || text[pos++] != '-') return false;
    if (!Digits(text, pos, 1, 2, p.day)) return false;
    if (pos < text.size()) {
        // A space or 'T' separates date from time. Hours may have one digit, but minutes and
        // seconds must have two.
        if (text[pos] != ' ' && text[pos] != 'T') return false;
        ++pos;
        if (!Digits(text, pos, 1, 2, p.hour) || pos >= text.size() || text[pos++] != ':') return false;
        if (!Digits(text, pos, 2, 2, p.minute)) return false;
        if (pos < text.size()) {
            if (text[pos++] != ':' || !Digits(text, pos, 2, 2, p.second)) return false;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                size_t start = pos;
                int frac = 0;
                if (!Digits(text, pos, 1, 9, frac)) return false;
                size_t digits = pos - start;
                // Scales 1 to 9 fraction digits to milliseconds by truncating, so ".5" becomes 500
                // and ".123456" becomes 123; nine digits stay within int.
                while (digits > 3) {
                    frac /= 10;
                    --digits;
                }
                while (digits < 3) {
                    frac *= 10;
                    ++digits;
                }
                p.msec = frac;
            }
        }
        // Anything left after the time rejects the whole text.
        if (pos != text.size()) return false;
    }
    return TryEncodeDateTime(p, out);
}

bool StrToDateYmd(const std::string& text, TDateTime& out, char separator) {
    DateTimeParts p;
    size_t pos = 0;
    if (!Digits(text, pos, 4, 4, p.year) || pos >= text.size() || text[pos++] != separator) return false;
    if (!Digits(text, pos, 1, 2, p.month) || pos >= text.size() || text[pos++] != separator) return false;
    // The day must end the text, so a trailing space fails.
    if (!Digits(text, pos, 1, 2, p.day) || pos != text.size()) return false;
    return TryEncodeDateTime(p, out);
}

std::string TimeOfDayText(double fraction) {
    // Rounds to the nearest second, then clamps. 1.0 prints "23:59:59", a negative fraction prints
    // "0:00:00", and the hour is unpadded, so 0.375 gives "9:00:00".
    int64_t secs = std::llround(fraction * 86400.0);
    if (secs < 0) secs = 0;
    if (secs > 86399) secs = 86399;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
    return buf;
}

bool ParseTimeOfDay(const std::string& text, double& fraction) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    // Reads two or three fields of one or two digits separated by ':'. For example, "9:05" yields
    // (32400 + 300) / 86400.
    while (n < 3) {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        const size_t digits = i - start;
        if (digits == 0 || digits > 2) return false;
        parts[n++] = std::stoi(text.substr(start, digits));
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
    }
    // A fourth field leaves text unread after the third, so it fails. A lone number with no colon
    // also fails.
    if (i != text.size() || n < 2) return false;
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
    fraction = (parts[0] * 3600 + parts[1] * 60 + parts[2]) / 86400.0;
    return true;
}

}  // namespace kv
