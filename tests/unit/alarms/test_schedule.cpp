// Schedule texts and the moments they cover: the alarm schedule entries and the recording week.
#include "alarms_fixture.h"

using almtest::WeekTime;

// Each text is loaded and written back: days are sorted, unreadable trigger parts and inputs
// outside 1..8 are dropped, a missing fifth field becomes 60, the unreadable "x" becomes 30, and
// an entry with fewer than four fields disappears.
TEST(AlarmSchedule, StoredTextParsesAndWritesBack) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"7531?22:00:00~6:30:00?GG3xM?A31A-1A14?x|12345?8:00:00~18:00:00?MG2?A21A30",
         "1357?22:00:00~6:30:00?MG3?A31A-1A14?30|12345?8:00:00~18:00:00?MG2?A21A30?60"},
        {"", ""},
        {"12?8:00~9:00?M", ""},                                    // fewer than four fields: dropped
        {"1?8:00:00~9:00:00?M?A21|", "1?8:00:00~9:00:00?M?A21?60"},   // trailing "|"
        {"1?junk~9:00:00?G9?A21?15", "1?0:00:00~9:00:00??A21?15"},   // unreadable time, input 9 ignored
        {"1?8:00:00?M?A21?15", "1?0:00:00~0:00:00?M?A21?15"},        // no "~": both 0
    };
    for (const auto& c : cases) {
        std::vector<TDefineTime> list;
        TAlarm_Mgr::LoadSchedule(c.in, list);
        EXPECT_EQ(TAlarm_Mgr::FormatSchedule(list), c.out) << c.in;
    }
}

TEST(AlarmSchedule, EntryCoversDayTimeAndTrigger) {
    std::vector<TDefineTime> list;
    // Entry 0 covers days 7, 5, 3 and 1 overnight from 22:00 to 6:30 for triggers M and G3; entry
    // 1 covers days 1 to 5 from 8:00 to 18:00 for M and G2.
    TAlarm_Mgr::LoadSchedule("7531?22:00:00~6:30:00?GG3xM?A31A-1A14?x|12345?8:00:00~18:00:00?MG2?A21A30", list);
    ASSERT_EQ(list.size(), 2u);
    // Gives the index of the first entry covering the moment for that trigger and input, or -1
    // when none does.
    auto first = [&](kv::TDateTime t, int trigger, int input) {
        for (size_t i = 0; i < list.size(); ++i)
            if (EntryCovers(list[i], t, trigger, input)) return int(i);
        return -1;
    };
    struct Case { int day, h, m, s, ms, trigger, input, expect; } cases[] = {
        {7, 23, 10, 0, 0, 1, 0, 0},     // Sunday night, motion
        {1, 6, 0, 0, 0, 2, 3, 0},       // Monday morning: Monday's byte counts
        {2, 1, 0, 0, 0, 1, 0, -1},      // Tuesday 01:00: Tuesday's byte is unset
        {3, 9, 0, 0, 0, 2, 3, -1},      // Wednesday 09:00 input 3: entry 2 lists only input 2
        {3, 9, 0, 0, 0, 2, 2, 1},
        {3, 9, 0, 0, 0, 3, 0, 1},       // sensor alarms have no trigger test
        {3, 9, 0, 0, 0, 2, 9, 1},       // an input outside 1..8 neither
        {1, 18, 0, 0, 0, 1, 0, 1},      // the end is included ...
        {1, 18, 0, 0, 400, 1, 0, -1},   // ... to the millisecond
    };
    // The message names day, time and trigger so a failing case can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(first(WeekTime(c.day, c.h, c.m, c.s, c.ms), c.trigger, c.input), c.expect)
            << "day " << c.day << " " << c.h << ":" << c.m << " trigger " << c.trigger << "/" << c.input;
}

TEST(AlarmSchedule, ActionListsAndHistoryTexts) {
    // Ids are read after each "A"; an unreadable part such as "Ax" is skipped.
    EXPECT_EQ(ActionListIds("A21A30Ax"), (std::vector<int>{21, 30}));
    EXPECT_EQ(ActionListIds("A3"), (std::vector<int>{3}));
    TDefineTime e;
    e.ActionList = "A3";
    // Ids are matched whole, so "A3" does not list 30, 31 or 33.
    for (int id : {30, 31, 33}) EXPECT_FALSE(TAlarm_Mgr::EntryHasAction(id, &e)) << "A3 lists " << id;
    e.ActionList = "A-1";
    EXPECT_TRUE(TAlarm_Mgr::EntryHasAction(-1, &e));
    // A null entry lists no action.
    EXPECT_FALSE(TAlarm_Mgr::EntryHasAction(21, nullptr));

    EXPECT_EQ(TAlarm_Mgr::ActionName(AI_SAVEVIDEO), "Alarm recording");
    EXPECT_EQ(TAlarm_Mgr::ActionName(AI_CLIENT), "Client") << "name-only ids keep their names";
    // An unknown id has an empty name; in a list text it leaves an empty slot after its comma
    // ("Sound,"), and an id without a name such as -1 gives an empty text.
    EXPECT_EQ(TAlarm_Mgr::ActionName(99), "");
    EXPECT_EQ(TAlarm_Mgr::ActionListText("A21A30Ax"), "Sound,Alarm recording");
    EXPECT_EQ(TAlarm_Mgr::ActionListText("A-1"), "");
    EXPECT_EQ(TAlarm_Mgr::ActionListText("A21A99"), "Sound,");
    EXPECT_EQ(TAlarm_Mgr::TriggerText(2, 3), "Alarm input 3");
    EXPECT_EQ(TAlarm_Mgr::TriggerText(9, 0), "");

    std::vector<TDefineTime> list;
    // All seven days give "Every day"; the triggers name each input, and the action ids become
    // their names in order.
    TAlarm_Mgr::LoadSchedule("1234567?8:00:00~9:00:00?MG1G3?A21A31?10", list);
    const auto t = TAlarm_Mgr::ScheduleEntryTexts(list.at(0));
    EXPECT_EQ(t[0], "Every day");
    EXPECT_EQ(t[1], "8:00:00 - 9:00:00");
    EXPECT_EQ(t[2], "Motion detection,Alarm input1,Alarm input3");
    EXPECT_EQ(t[3], "Sound,Alarm pictures");
}

// Week texts sort their days; an entry with three "?"-parts is skipped while the next still loads,
// and a time without "~" becomes 0:00:00 for both ends.
TEST(RecSchedule, WeekTextParsesAndWritesBack) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"21345?8:00:00~18:00:00|67?0:00:00~23:59:59", "12345?8:00:00~18:00:00|67?0:00:00~23:59:59"},
        {"1?8:00:00~9:00:00?x|2?1:00:00~2:00:00", "2?1:00:00~2:00:00"},   // three "?"-parts: skipped
        {"3?8:00:00", "3?0:00:00~0:00:00"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::vector<TRecTimeItem> list;
        TRec_Mgr::ParseRecTimes(c.in, list);
        EXPECT_EQ(TRec_Mgr::FormatRecTimes(list), c.out) << c.in;
    }
}

TEST(AlarmPictures, NumbersAndOverlayRectangles) {
    // Numbers are padded to three digits; longer ones keep all their digits.
    struct Num { int n; const char* text; } nums[] = {{1, "001"}, {9, "009"}, {10, "010"}, {99, "099"}, {100, "100"}, {1000, "1000"}};
    for (const auto& c : nums) EXPECT_EQ(FormatSnapshotNumber(c.n), c.text) << c.n;

    // Corners (left, top, right, bottom) of each anchor on 640 x 480 with the fixed inset of 10.
    struct Anchor { int anchor, l, t, r, b, align; } anchors[] = {
        {0, 10, 10, 640, 480, Qt::AlignLeft | Qt::AlignTop},       {1, 0, 10, 640, 480, Qt::AlignHCenter | Qt::AlignTop},
        {2, 0, 10, 630, 480, Qt::AlignRight | Qt::AlignTop},       {3, 10, 0, 640, 480, Qt::AlignLeft | Qt::AlignVCenter},
        {4, 0, 0, 640, 480, Qt::AlignHCenter | Qt::AlignVCenter},  {5, 0, 0, 630, 480, Qt::AlignRight | Qt::AlignVCenter},
        {6, 10, 0, 640, 470, Qt::AlignLeft | Qt::AlignBottom},     {7, 0, 0, 640, 470, Qt::AlignHCenter | Qt::AlignBottom},
        {8, 0, 0, 630, 470, Qt::AlignRight | Qt::AlignBottom},     {42, 10, 10, 640, 480, Qt::AlignLeft | Qt::AlignTop},
    };
    // Anchors 0..8 form a 3 x 3 grid with the inset of 10 on each aligned edge; the unknown anchor
    // 42 behaves as 0. The expected rectangle is built from inclusive corners, hence the -1.
    for (const auto& c : anchors) {
        int align = 0;
        const QRect r = AlarmOverlayRect(c.anchor, 640, 480, align);
        EXPECT_EQ(QRect(QPoint(c.l, c.t), QPoint(c.r - 1, c.b - 1)), r) << "anchor " << c.anchor;
        EXPECT_EQ(align, c.align) << "anchor " << c.anchor;
    }
    // Anchor 9 lies outside the grid and gives the same rectangle as anchor 0.
    EXPECT_EQ(AlarmOSDRect(4, 32, 24, 640, 480), QRect(QPoint(277, 208), QPoint(639, 319)));
    EXPECT_EQ(AlarmOSDRect(9, 0, 0, 640, 480), AlarmOSDRect(0, 0, 0, 640, 480)) << "other anchors count as 0";

    // The stamp is drawn into the picture.
    TDevPicture pic;
    pic.Header.biWidth = 160;
    pic.Header.biHeight = 120;
    // Three bytes per pixel: 160 x 120 x 3 = 57600 bytes of black.
    pic.Bits.assign(160 * 120 * 3, 0);
    QImage img = PictureToImage(pic);
    ASSERT_FALSE(img.isNull());
    const QImage before = img.copy();
    TAlarmOverlayData d;
    d.Overlay.ShowName = false;
    d.Overlay.ShowStamp = true;
    DrawAlarmOverlay(img, d, "2024-5-7 8:30:00");
    // With only the stamp shown, the drawing must still change some pixel of the black copy.
    EXPECT_NE(img, before);
    // 100 bytes is far short of the 57600 the header calls for, so no image is made.
    pic.Bits.resize(100);
    EXPECT_TRUE(PictureToImage(pic).isNull()) << "a picture shorter than its header";
}
