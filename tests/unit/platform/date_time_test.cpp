/*
 * Tests date arithmetic on a day-count value whose day 0 is 1899-12-30 and whose fraction is the
 * time of day. Cases cover encoding and decoding of dates, conversion to and from Unix seconds,
 * and pattern formatting into a new or an appended string. Strict ISO and year-month-day parsing,
 * time-of-day text, and a clock that moves only by hand are tested too. One test counts heap
 * allocations while a stamp is appended into a reused buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "support/alloc_probe.h"

namespace {

TEST(DateTime, EpochAndKnownDays) {
    EXPECT_EQ(kv::EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(kv::EncodeDate(1970, 1, 1), kv::kUnixDateDelta);
    // 2013 is not a leap year, so its 29 February gives 0.
    EXPECT_EQ(kv::EncodeDate(2013, 5, 7), 41401.0);
    EXPECT_EQ(kv::EncodeDate(2013, 2, 29), 0.0);  // invalid
    // A fraction of .75 of a day is 18 hours, so hour 18, minute 0.
    kv::DateTimeParts p = kv::DecodeDateTime(41401.75);
    EXPECT_EQ(p.year, 2013);
    EXPECT_EQ(p.month, 5);
    EXPECT_EQ(p.day, 7);
    EXPECT_EQ(p.hour, 18);
    EXPECT_EQ(p.minute, 0);
    EXPECT_EQ(p.dayOfWeek, 2);  // Tuesday
    // Rounding to the millisecond never yields 60 seconds.
    p = kv::DecodeDateTime(kv::EncodeDate(2013, 5, 7) + kv::EncodeTime(23, 59, 59, 999) + 0.4 / kv::kMSecsPerDay);
    EXPECT_EQ(p.second, 59);
    EXPECT_EQ(kv::UnixToDateTimeUtc(0), kv::kUnixDateDelta);
    // 1700000000 taken through the day count and back keeps its whole seconds exactly.
    EXPECT_EQ(kv::DateTimeUtcToUnix(kv::UnixToDateTimeUtc(1700000000)), 1700000000);
}

TEST(DateTime, LocalConversionsRoundTrip) {
    // Only the round trip is checked, so the result does not depend on the offset of the local
    // zone.
    for (int64_t t : {int64_t{0}, int64_t{1368000000}, int64_t{1700000000}})
        EXPECT_EQ(kv::DateTimeToUnix(kv::UnixToDateTime(t)), t) << t;
}

TEST(FormatDateTime, DelphiPatterns) {
    kv::TDateTime dt = kv::EncodeDate(2013, 5, 7) + kv::EncodeTime(9, 4, 3, 21);
    // "mm" right after an hour means minutes and elsewhere months, while "nn" is always minutes.
    // Quoted text is copied as is, "/" becomes the date separator "-", and "c", "ddddd" and "tt"
    // are short forms here giving y-m-d and h:mm:ss.
    struct Case { const char* fmt; const char* out; } cases[] = {
        {"yyyy-mm-dd", "2013-05-07"},
        {"hh.mm.ss", "09.04.03"},
        {"yyyy-m-d", "2013-5-7"},
        {"h:mm:ss", "9:04:03"},
        {"yy/m/d", "13-5-7"},
        {"yyyy-mm-dd hh:nn:ss.zzz", "2013-05-07 09:04:03.021"},
        {"yyyy-MM-dd hh:mm:ss", "2013-05-07 09:04:03"},
        {"dd mm", "07 05"},
        {"h m", "9 4"},
        {"n s z", "4 3 21"},
        {"yyyymmddhhnnss", "20130507090403"},
        {"mmm mmmm ddd dddd", "May May Tue Tuesday"},
        {"'mm' \"yyyy\" mm", "mm yyyy 05"},
        {"h:nn am/pm", "9:04 am"},
        {"h:nn A/P", "9:04 A"},
        {"c", "2013-5-7 9:04:03"},
        {"ddddd", "2013-5-7"},
        {"tt", "9:04:03"},
        {"", ""},
    };
    for (auto& c : cases) {
        // Each pattern is checked twice: as a new string, and appended after "<", which must
        // survive, so AppendDateTime keeps what the buffer already held.
        EXPECT_EQ(kv::FormatDateTime(c.fmt, dt), c.out) << c.fmt;
        std::string out = "<";
        kv::AppendDateTime(out, c.fmt, dt);
        EXPECT_EQ(out, std::string("<") + c.out) << c.fmt;
    }
    // 13:00 under "hh AM/PM" gives 01, with the marker in the case the pattern wrote it.
    EXPECT_EQ(kv::FormatDateTime("hh AM/PM", kv::EncodeDate(2013, 5, 7) + kv::EncodeTime(13, 0, 0, 0)), "01 PM");
}

// A live cell makes its time stamp's text every second: in a kept buffer, that allocates nothing.
TEST(FormatDateTime, AppendingAStampAllocatesNothing) {
    // Without allocation hooks the count cannot be read, so the test is skipped.
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    const std::string format = "yyyy-m-d h:mm:ss";
    const kv::TDateTime start = kv::EncodeDate(2013, 12, 31) + kv::EncodeTime(23, 59, 0, 0);
    std::string out;
    // Reserved before the probe starts, so any allocation it counts comes from AppendDateTime.
    out.reserve(64);
    kvtest::AllocProbe probe;
    // i/86400 of a day is i seconds: 120 steps from 23:59:00 on the last day of 2013 cross
    // midnight and the year, and the last, i = 119, gives 0:00:59 on 2014-1-1.
    for (int i = 0; i < 120; ++i) {
        out.clear();
        kv::AppendDateTime(out, format, start + i / 86400.0);
    }
    EXPECT_EQ(probe.Count(), 0);
    EXPECT_EQ(out, "2014-1-1 0:00:59");
}

TEST(IsoDates, RoundTripAndRefuse) {
    kv::TDateTime dt = kv::EncodeDate(2024, 2, 29) + kv::EncodeTime(7, 8, 9, 0);
    EXPECT_EQ(kv::DateTimeToIso(dt), "2024-02-29 07:08:09");
    kv::TDateTime back = 0;
    ASSERT_TRUE(kv::StrToDateTimeIso("2024-02-29 07:08:09", back));
    EXPECT_EQ(kv::DateTimeToIso(back), "2024-02-29 07:08:09");
    // A "T" separator and missing seconds are accepted, giving :00; a date alone gives midnight.
    ASSERT_TRUE(kv::StrToDateTimeIso("2024-02-29T07:08", back));
    EXPECT_EQ(kv::DateTimeToIso(back), "2024-02-29 07:08:00");
    ASSERT_TRUE(kv::StrToDateTimeIso("2024-02-29", back));
    EXPECT_EQ(back, kv::EncodeDate(2024, 2, 29));
    // Refused: empty text, 29 February in a common year, month 13, a two-digit year, hour 25,
    // trailing text, slashes, and unpadded time parts.
    for (const char* bad : {"", "2023-02-29", "2024-13-01", "24-01-01", "2024-01-01 25:00:00", "2024-01-01 10:00:00x",
                            "2024/01/01", "2024-01-01 1:2:3"})
        EXPECT_FALSE(kv::StrToDateTimeIso(bad, back)) << bad;
    // Unlike the ISO parser, StrToDateYmd accepts an unpadded month and day.
    ASSERT_TRUE(kv::StrToDateYmd("2013-5-9", back));
    EXPECT_EQ(back, kv::EncodeDate(2013, 5, 9));
    EXPECT_FALSE(kv::StrToDateYmd("2013-05-xx", back));
}

TEST(TimeOfDay, ReadsHoursMinutesAndOptionalSeconds) {
    struct Case { const char* text; bool ok; int seconds; } cases[] = {
        {"8:00", true, 8 * 3600},          {"08:30:15", true, 8 * 3600 + 30 * 60 + 15},
        {"23:59:59", true, 86399},         {"0:0", true, 0},
        {"24:00", false, 0},               {"8:60", false, 0},
        {"8", false, 0},                   {"8:00:00:00", false, 0},
        {"123:00", false, 0},              {"8:00 ", false, 0},
        {"", false, 0},                    {"-1:00", false, 0},
    };
    for (const auto& c : cases) {
        double f = -1;
        EXPECT_EQ(kv::ParseTimeOfDay(c.text, f), c.ok) << c.text;
        if (c.ok) {
            // The fraction of a day is scaled to seconds and rounded, since f*86400 may fall just
            // off a whole number.
            EXPECT_EQ(std::llround(f * 86400.0), c.seconds) << c.text;
        }
    }
    // 8.5/24 of a day is 8:30; hours come unpadded, and seconds are always shown.
    EXPECT_EQ(kv::TimeOfDayText(8.5 / 24), "8:30:00");
    EXPECT_EQ(kv::TimeOfDayText(0), "0:00:00");
    EXPECT_EQ(kv::TimeOfDayText(1.0), "23:59:59") << "a whole day stays within the day";
    // A negative fraction gives midnight.
    EXPECT_EQ(kv::TimeOfDayText(-0.1), "0:00:00");
}

TEST(Clock, ManualClockMovesOnlyByHand) {
    // Starts at Unix second 1368000000 with a steady reading of 500 ms; advancing 1500 ms moves
    // steady time to 2000 and Unix time on by one whole second.
    kv::ManualClock c(1368000000, 500);
    EXPECT_EQ(c.SteadyMs(), 500u);
    EXPECT_EQ(c.UnixNow(), 1368000000);
    c.AdvanceMs(1500);
    EXPECT_EQ(c.SteadyMs(), 2000u);
    EXPECT_EQ(c.UnixNow(), 1368000001);
    EXPECT_EQ(kv::DateTimeToUnix(c.Now()), 1368000001);
    kv::SystemClock& s = kv::SystemClock::Instance();
    // The system clock is only checked for not going backwards between two readings.
    uint64_t a = s.SteadyMs(), b = s.SteadyMs();
    EXPECT_LE(a, b);
}

}  // namespace
