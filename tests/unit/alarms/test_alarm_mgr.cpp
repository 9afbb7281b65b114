// The alarm manager against a device that records what it is asked, with a hand-moved clock.
#include <QCoreApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alarms/ai_preset.h"
#include "alarms/ai_save_items.h"
#include "alarms/usb_gpio.h"
#include "alarms_fixture.h"
#include "core/rec_disk_manager.h"
#include "devices/device_view.h"
#include "platform/qt/messages.h"
#include "support/silent_peer.h"
#include "support/ui_turns.h"

using almtest::FakeDevice;
using almtest::FilesIn;
using almtest::Query;
using almtest::WaitUntil;
using almtest::WeekTime;

namespace {

// Builds one device for a test: a fresh folder (or the given one) as its only data folder,
// managers bound to a hand-moved clock, and a wall time of Tuesday 08:30 set before the device
// exists. mgr is a raw pointer into the device and stops being valid once dev is freed.
// dynamic_cast leaves it null if the alarm manager is another type, so tests assert it first.
struct AlarmFixture {
    kv::ManualClock clock;
    std::string root;
    std::shared_ptr<FakeDevice> dev;
    TAlarm_Mgr* mgr = nullptr;
    TDeviceFactoriesPtr managers;

    // An empty rootDir gives each fixture id its own new folder; the first test's folder path
    // shows root ending in a separator.
    AlarmFixture(const std::string& id, const std::string& ini, std::string rootDir = "") {
        root = rootDir.empty() ? almtest::NewDir(id) : rootDir;
        // The lambda captures a copy of the path so that it holds no reference into the fixture.
        // Every folder lookup through it answers root and reports success.
        const std::string r = root;
        managers = almtest::InstallManagers(&clock, [r](std::string& f) {
            f = r;
            return true;
        });
        // Set before FakeDevice::Make, so anything the device reads from the clock while it is
        // built already sees Tuesday 08:30. The first test shows this time giving the date folder
        // 2024-05-07.
        almtest::SetWall(clock, WeekTime(2, 8, 30, 0));
        dev = FakeDevice::Make(id, ini, managers);
        mgr = dynamic_cast<TAlarm_Mgr*>(dev->GetAlarmMgr());
        dev->SetStarted(true);
    }
    // Members are destroyed in reverse order, so managers and clock would go after dev anyway;
    // resetting dev in the body makes the device go first, while its managers and clock still
    // exist.
    ~AlarmFixture() { dev.reset(); }
    // Defaults to a motion trigger with value 0 and stamps the request with the manual clock, so
    // every test controls the alarm's time.
    bool Start(int trigger = TRIGGER_MOTION, int value = 0) {
        TAlarmInfo info;
        info.Value = value;
        return mgr->StartAlarm(trigger, info, clock.Now());
    }
    // Columns come back in this fixed order, which the tests index: 2 is IO, 5 SavePath, 6
    // SensorName and 7 SensorAction. Ordering by autoid puts the oldest alarm first.
    std::vector<std::vector<std::string>> Rows() {
        return Query("SELECT dt, \"trigger\", IO, \"action\", devname, SavePath, SensorName, SensorAction FROM Alarm "
                     "WHERE devid = '" + dev->GetID() + "' ORDER BY autoid");
    }
};

// An item that writes what happens to it into a shared log; it may throw.
class LogItem : public TAI_Base {
public:
    // log is held by reference, so the vector must outlive every item made by the factory; the
    // test that uses it resets the item kinds before the vector goes.
    LogItem(int id, std::vector<std::string>& log, bool throws) : id_(id), log_(log), throws_(throws) {}
    int GetActionID() override { return id_; }
    bool IsEnabled() override { return FEnabled; }
    // Logs "<id> start <folder> <last int>" so a test can check both the folder and the value
    // passed to the item.
    void AlarmStart(int, const std::string&, const std::string&, const std::string& folder, kv::TDateTime, int,
                    int info) override {
        log_.push_back(std::to_string(id_) + " start " + folder + " " + std::to_string(info));
        // The entry is logged before the throw, so the log shows that the call was made even when
        // the item fails.
        if (throws_) throw std::runtime_error("item fails");
    }
    void AlarmTick() override {
        log_.push_back(std::to_string(id_) + " tick");
        if (throws_) throw std::runtime_error("item fails");
    }
    void AlarmEnd() override {
        // The files of the alarm are finished before any item's end sees them.
        const bool busy = FMgr && (FMgr->GetAlarmRecMgr()->IsRecording() || FMgr->IsSnapshotting());
        log_.push_back(std::to_string(id_) + " end" + (busy ? " busy" : ""));
        // Throws an int, not a std::exception, so the manager's end has to survive exceptions of
        // any type.
        if (throws_) throw 7;
    }

private:
    int id_;
    std::vector<std::string>& log_;
    bool throws_;
};

}  // namespace

// Checks the refusals first, then a full alarm: folder, recording, pictures, one database row,
// refusal of a second alarm and the end after the duration.
TEST(AlarmMgr, AlarmInsideTheScheduleMakesFolderPicturesRecordingAndRow) {
    AlarmFixture f("alm-full",
                   "[Global]\nEnable=1\nAlarmTimeSec=2?8:00:00~9:00:00?M?A30A31?10\n"
                   "[AO_SavePic]\nInterval=0\nNum=3\n");
    ASSERT_TRUE(f.mgr);

    almtest::SetWall(f.clock, WeekTime(1, 8, 30, 0));
    // The wall time is moved to Monday 08:30, which the schedule entry does not cover, so the same
    // request is refused.
    EXPECT_FALSE(f.Start()) << "Monday is outside the schedule";
    EXPECT_FALSE(f.Start(TRIGGER_INPUT, 1)) << "input 1 is no trigger of the entry";
    EXPECT_FALSE(f.mgr->IsAlarming());
    EXPECT_TRUE(f.Rows().empty());
    // Refused requests leave nothing behind: no alarm, no row and not even the alarm kind folder.
    EXPECT_FALSE(kv::DirExists(f.root + "alarm"));

    almtest::SetWall(f.clock, WeekTime(2, 8, 30, 0));
    ASSERT_TRUE(f.Start());
    // Layout traced from the fixture: root + "alarm/" + device id + date + "HH.MM.SS" of the
    // start.
    const std::string folder = f.root + "alarm/alm-full/2024-05-07/08.30.00/";
    EXPECT_EQ(f.mgr->GetAlarmFolder(), folder);
    EXPECT_TRUE(kv::FileExists(folder + "1.avi")) << "the alarm recording starts at once";
    // One start on the fake's recording counter at index 1, paired with the one stop checked after
    // the end.
    EXPECT_EQ(f.dev->recStarts[1].load(), 1);
    // Pictures are written through a temporary file, so wait for the final names, not a count.
    const std::vector<std::string> expected{"001.jpg", "002.jpg", "003.jpg", "1.avi"};
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(folder) == expected; })) << "1.avi and three pictures";
    EXPECT_EQ(FilesIn(folder), expected);

    auto rows = f.Rows();
    ASSERT_EQ(rows.size(), 1u);
    // trigger 1 is the motion trigger of Start's default, IO 0 is its value 0, and the action text
    // is the entry's list as written. There is no sensor name and the sensor action is 0.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2024-05-07 08:30:00", "1", "0", "A30A31", "alm-full", folder, "", "0"}));

    // A request while alarming is refused and adds no row.
    EXPECT_FALSE(f.Start()) << "one alarm at a time";
    EXPECT_EQ(f.Rows().size(), 1u);

    // Duration 10: the alarm ends at the first tick with more than 10 whole seconds since the
    // last start request.
    f.clock.AdvanceMs(10000);
    f.mgr->AlarmTimer(500);
    EXPECT_TRUE(f.mgr->IsAlarming());
    f.clock.AdvanceMs(1000);
    f.mgr->AlarmTimer(500);
    EXPECT_FALSE(f.mgr->IsAlarming());
    EXPECT_FALSE(f.mgr->GetAlarmRecMgr()->IsRecording());
    EXPECT_EQ(f.dev->recStops[1].load(), 1);
    // The alarm recording is counted as stopped but leaves no row in the rec table.
    EXPECT_TRUE(Query("SELECT ID FROM rec WHERE devid = 'alm-full'").empty()) << "alarm recordings have no rec row";
    EXPECT_TRUE(WaitUntil([&] { return f.mgr->RetiringPictureThreads() == 0; })) << "picture threads end after the alarm";
    EXPECT_FALSE(f.mgr->IsSnapshotting());
}

// A refused request still counts as activity: it restarts the duration, and disabling the manager
// later is both refused at once and stored.
TEST(AlarmMgr, RefusedRequestProlongsTheRunningAlarm) {
    AlarmFixture f("alm-prolong", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?MG2?A21?10\n");
    ASSERT_TRUE(f.Start());
    EXPECT_EQ(f.mgr->GetAlarmFolder(), "") << "sound only: no folder";
    f.clock.AdvanceMs(8000);
    // Refused because an alarm is running; at 8000 ms it becomes the new reference for the 10 s
    // duration.
    EXPECT_FALSE(f.Start(TRIGGER_INPUT, 2));
    f.clock.AdvanceMs(10000);
    f.mgr->AlarmTimer(500);
    // Traced: 18000 ms total is 10 s after the refused request, so the alarm is still running. At
    // 19000 ms it is 11 s, and the alarm ends.
    EXPECT_TRUE(f.mgr->IsAlarming()) << "counted from the refused request";
    f.clock.AdvanceMs(1000);
    f.mgr->AlarmTimer(500);
    EXPECT_FALSE(f.mgr->IsAlarming());
    auto rows = f.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][5], "") << "no folder text";

    f.mgr->SetAlarmEnabled(false);
    EXPECT_FALSE(f.mgr->FindActiveEntry(TRIGGER_MOTION, 0));
    EXPECT_FALSE(f.Start());
    kv::IniFile ini(f.dev->GetIniFileName());
    // The default true means a false read proves the switch was written to the device's ini.
    EXPECT_FALSE(ini.ReadBool("Global", "Enable", true)) << "the switch is stored";
}

// Checks that items start in item-list order rather than schedule order, that one item throwing
// does not stop the others, and how activation counts follow the schedule.
TEST(AlarmMgr, ItemsStartInItemOrderEachInItsOwnGuard) {
    std::vector<std::string> log;
    // Replaces the item kinds 21 (sound, always throwing), 25 (URL) and 24 (program) with logging
    // items. Set before the fixture, so its manager builds its list from these factories.
    SetAlarmItemFactory(AI_SOUND, [&] { return std::make_unique<LogItem>(AI_SOUND, log, true); });
    SetAlarmItemFactory(AI_CALLURL, [&] { return std::make_unique<LogItem>(AI_CALLURL, log, false); });
    SetAlarmItemFactory(AI_CALLAPP, [&] { return std::make_unique<LogItem>(AI_CALLAPP, log, false); });
    // Written before the device is made, so its manager leaves the JISHU item out of its list.
    GOptionIni->WriteBool("AlarmItem", "JISHU", false);
    {
        AlarmFixture f("alm-items", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A25A33A21A19A30A31?60\n"
                       "[AO_SavePic]\nInterval=0\nNum=1\n");
        EXPECT_EQ(f.mgr->IndexOfAction(AI_JISHU), -1) << "switched off in [AlarmItem]";
        EXPECT_EQ(f.mgr->IndexOfAction(AI_SOUND), 0);
        // The program item sits before the URL item in the list, which is why the later activation
        // checks need both.
        EXPECT_LT(f.mgr->IndexOfAction(AI_CALLAPP), f.mgr->IndexOfAction(AI_CALLURL));
        // Value 4 reaches every item's last parameter, as the expected log shows.
        ASSERT_TRUE(f.Start(TRIGGER_MOTION, 4));
        const std::string folder = f.mgr->GetAlarmFolder();
        EXPECT_FALSE(folder.empty()) << "33 makes the alarm folder even without its item";
        EXPECT_FALSE(kv::DirExists(f.root + "jishu"));
        f.mgr->AlarmTimer(500);
        f.mgr->EndAlarm();
        // Order traced: 21 before 25 at every step, though the entry lists 25 first. The sound
        // item throws at start, tick and end, yet item 25 still gets each of its calls.
        EXPECT_EQ(log, (std::vector<std::string>{"21 start " + folder + " 4", "25 start " + folder + " 4", "21 tick",
                                                 "25 tick", "21 end", "25 end"}))
            << "the program item (24) is not listed, so it neither starts nor ends";
        EXPECT_EQ(f.Rows().size(), 1u) << "the row follows a failing item";

        // Items are active while some entry lists them.
        TAI_Base* url = f.mgr->ItemAt(f.mgr->IndexOfAction(AI_CALLURL));
        TAI_Base* app = f.mgr->ItemAt(f.mgr->IndexOfAction(AI_CALLAPP));
        EXPECT_EQ(url->GetActivationCount(), 1);
        EXPECT_EQ(app->GetActivationCount(), 0);
        std::vector<TDefineTime> list;
        // Two entries separated by '|', both listing 24 and one also listing 25: the URL item
        // stays at 1 and the program item counts 1, not 2.
        TAlarm_Mgr::LoadSchedule("1?8:00:00~9:00:00?M?A24|2?8:00:00~9:00:00?M?A24A25", list);
        f.mgr->SetSchedule(list);
        EXPECT_EQ(url->GetActivationCount(), 1);
        EXPECT_EQ(app->GetActivationCount(), 1) << "listed by two entries, activated once";
        // An empty schedule lists nothing, so both counts fall back to 0.
        f.mgr->SetSchedule({});
        EXPECT_EQ(url->GetActivationCount(), 0);
        EXPECT_EQ(app->GetActivationCount(), 0);
    }
    // Restores the global option and the item kinds, so later tests build their managers from the
    // normal items.
    GOptionIni->DeleteKey("AlarmItem", "JISHU");
    ResetAlarmItemKinds();
}

// A sensor request with a 96-byte record is written field by field into the row; a sensor request
// without a record stores only its number.
TEST(AlarmMgr, SensorRecordIsCopiedAndOtherTriggerThreeSourcesPassAValue) {
    AlarmFixture f("alm-sensor", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A21?0\n");
    // The record as the test lays it out: name bytes at the front, input number at offset 84 and
    // action number at offset 88, each stored as 4 native bytes.
    uint8_t rec[96];
    std::memset(rec, 'S', sizeof rec);   // a name of 64 characters without its zero
    const int32_t input = 5, action = 7;
    std::memcpy(rec + 84, &input, 4);
    std::memcpy(rec + 88, &action, 4);
    TAlarmInfo info;
    info.Data = rec;
    info.Len = sizeof rec;
    ASSERT_TRUE(f.mgr->StartAlarm(TRIGGER_SENSOR, info, f.clock.Now()));
    // Ended at once so the second request is not refused as a second alarm; duration 0 is never
    // reached in this test.
    f.mgr->EndAlarm();
    TAlarmInfo plain;
    plain.Value = 123456;   // an alarm-centre datagram: a number, never an address
    ASSERT_TRUE(f.mgr->StartAlarm(TRIGGER_SENSOR, plain, f.clock.Now()));
    f.mgr->EndAlarm();
    auto rows = f.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "5");
    // Exactly 64 characters, though the filled bytes run on past them: the copy stops at the name
    // field's size with no terminating zero in the record.
    EXPECT_EQ(rows[0][6], std::string(64, 'S'));
    EXPECT_EQ(rows[0][7], "7");
    // Without Data the Value goes into the IO column, while the sensor name stays empty and the
    // sensor action 0.
    EXPECT_EQ(rows[1][2], "123456");
    EXPECT_EQ(rows[1][6], "");
    EXPECT_EQ(rows[1][7], "0");
}

// Checks that the series folder differs from the alarm folder only in the kind folder, even when
// the root itself ends in "Alarm/".
TEST(AlarmMgr, SeriesFolderReplacesOnlyTheKindFolder) {
    // The root's own "Alarm/" stays in both paths below; only the "alarm" folder after it becomes
    // "jishu".
    const std::string root = almtest::NewDir("x") + "Alarm/";
    AlarmFixture f("Frontalarm",
                   "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A33?60\n"
                   "[AO_SavePic]\nInterval=0\nNum=1\n[AO_JiShu]\nInterval=0\nNum=5\n",
                   root);
    ASSERT_TRUE(f.Start());
    const std::string alarm = root + "alarm/Frontalarm/2024-05-07/08.30.00/";
    const std::string series = root + "jishu/Frontalarm/2024-05-07/08.30.00/";
    EXPECT_EQ(f.mgr->GetAlarmFolder(), alarm);
    EXPECT_EQ(f.mgr->GetJiShuFolder(), series);
    EXPECT_TRUE(kv::DirExists(series)) << "made even though Interval 0 takes no series";
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(alarm) == std::vector<std::string>{"001.jpg"}; }));
    f.mgr->EndAlarm();
    // Interval 0 makes the series folder but writes nothing into it, while the alarm folder holds
    // its single picture.
    EXPECT_TRUE(FilesIn(series).empty());
    EXPECT_EQ(FilesIn(alarm), std::vector<std::string>{"001.jpg"});
}

// Long picture intervals would keep threads asleep for a minute or an hour; the end and the
// freeing of the device must still end them.
TEST(AlarmMgr, EndAndDeviceGoingEndEveryPictureThread) {
    const char* ini = "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31A33?60\n"
                      "[AO_SavePic]\nInterval=60\nNum=5\n[AO_JiShu]\nInterval=3600\nNum=5\n";
    {
        AlarmFixture f("alm-join", ini);
        ASSERT_TRUE(f.Start());
        EXPECT_TRUE(f.mgr->IsSnapshotting());
        const std::string folder = f.mgr->GetAlarmFolder();
        ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder) == std::vector<std::string>{"001.jpg"}; })) << "first picture";
        // Both threads now wait a minute or an hour for their next picture: the end wakes them.
        f.mgr->EndAlarm();
        // Retirement is asynchronous, so the test polls until no retiring thread is left instead
        // of checking at once.
        EXPECT_TRUE(WaitUntil([&] { return f.mgr->RetiringPictureThreads() == 0; }));
        EXPECT_FALSE(f.mgr->IsSnapshotting());
        // No second picture appears after the end, though the picture item asked for five.
        EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"001.jpg"});
    }
    {
        AlarmFixture f("alm-gone", ini);
        ASSERT_TRUE(f.Start());
        const std::string folder = f.mgr->GetAlarmFolder();
        ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder) == std::vector<std::string>{"001.jpg"}; }));
        std::weak_ptr<FakeDevice> weak = f.dev;
        // Device freed mid-alarm: its manager ends the alarm, its threads end on their own; a shot
        // in progress keeps the device until it is done.
        f.dev.reset();
        // The device's last owner is dropped here, so expiry proves nothing else keeps it once the
        // alarm's threads have finished.
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
        // Alive counts snapshot threads across all devices, so 0 also shows the threads of the
        // earlier block are gone.
        EXPECT_TRUE(WaitUntil([] { return TAlarmThread_Snapshot::Alive() == 0; }));
    }
}

// A recording stopped from outside is restarted by the next tick under the next file number in the
// same folder.
TEST(AlarmMgr, RestartedAlarmRecordingTakesTheNextNumber) {
    AlarmFixture f("alm-restart", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A30?60\n");
    ASSERT_TRUE(f.Start());
    const std::string folder = f.mgr->GetAlarmFolder();
    ASSERT_TRUE(kv::FileExists(folder + "1.avi"));
    f.dev->StopRecInPath(f.root);   // the storage folder ran low
    EXPECT_FALSE(f.mgr->GetAlarmRecMgr()->IsRecording());
    f.mgr->AlarmTimer(500);
    // The tick sees the alarm still running without a recording and starts a new one.
    EXPECT_TRUE(f.mgr->GetAlarmRecMgr()->IsRecording());
    EXPECT_EQ(f.mgr->GetAlarmRecMgr()->GetFileName(), folder + "2.avi");
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"1.avi", "2.avi"}));
    f.mgr->EndAlarm();
    // Two stops: one from StopRecInPath and one from the end for 2.avi.
    EXPECT_EQ(f.dev->recStops[1].load(), 2);
}

// Only ticks and the end are posted to the window set with SetNotifyWnd; the expected list holds
// no start state.
TEST(AlarmMgr, TickAndEndArePostedToTheNotifyWindow) {
    AlarmFixture f("alm-msg", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A21?60\n");
    std::vector<intptr_t> states;
    std::vector<std::string> ids;
    // Records only WM_DEVICE_ALARM messages, with lParam as the state and the device id from the
    // message data, or an empty id if there is none.
    kv::MsgReceiver main([&](const kv::Message& m) -> intptr_t {
        if (m.msg == WM_DEVICE_ALARM) {
            states.push_back(m.lParam);
            auto d = std::static_pointer_cast<TDeviceMsgData>(m.data);
            ids.push_back(d ? d->ID : "");
        }
        return 0;
    });
    f.dev->SetNotifyWnd(static_cast<intptr_t>(main.Handle()));
    // Ticking while no alarm runs posts nothing, as the exact list checked below shows.
    f.mgr->AlarmTimer(500);   // idle: nothing
    ASSERT_TRUE(f.Start());
    f.mgr->AlarmTimer(500);
    f.mgr->AlarmTimer(500);
    f.mgr->EndAlarm();
    // Messages are queued, so the wait pumps the event loop on each try and gives up after 5000
    // ms.
    ASSERT_TRUE(WaitUntil([&] {
        QCoreApplication::processEvents();
        return states.size() >= 3;
    }, 5000));
    // One more pump picks up any late extra message before the list is compared exactly.
    QCoreApplication::processEvents();
    EXPECT_EQ(states, (std::vector<intptr_t>{ALARM_STATE_TICK, ALARM_STATE_TICK, ALARM_STATE_END}));
    EXPECT_EQ(ids, (std::vector<std::string>{"alm-msg", "alm-msg", "alm-msg"}));
}

// Checks the default picture and recording settings, what the picture panel writes, and how panels
// are greyed, looked up and freed.
TEST(AlarmItems, RecordingAndPictureItemsKeepTheirSettings) {
    AlarmFixture f("alm-panel", "[Global]\nEnable=1\n");
    auto* pic = dynamic_cast<TAI_SavePic*>(f.mgr->ItemAt(f.mgr->IndexOfAction(AI_SAVEPIC)));
    auto* video = f.mgr->ItemAt(f.mgr->IndexOfAction(AI_SAVEVIDEO));
    ASSERT_TRUE(pic && video);
    EXPECT_TRUE(pic->IsEnabled());
    // Defaults with no [AO_SavePic] section: one picture each second, 30 pictures.
    EXPECT_EQ(pic->GetInterval(), 1);
    EXPECT_EQ(pic->GetNum(), 30);
    EXPECT_TRUE(video->IsEnabled());

    QWidget host;
    auto* panel = qobject_cast<TfrmAlarmOption_SavePic*>(
        f.mgr->GetItemOptionForm(f.mgr->IndexOfAction(AI_SAVEPIC), &host, true));
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->spedNum->value(), 30);
    panel->spedNum->setValue(0);
    panel->spedSnapInterval->setValue(65535);
    kv::IniFile ini(f.dev->GetIniFileName());
    std::string err;
    // Num 0 and Interval 65535 are both accepted and written. A count of 0 also stores the item as
    // disabled.
    EXPECT_EQ(f.mgr->ApplyItemOptions(f.mgr->IndexOfAction(AI_SAVEPIC), ini, err, false), 1) << "never rejects";
    EXPECT_EQ(ini.ReadInteger("AO_SavePic", "Num", -1), 0);
    EXPECT_EQ(ini.ReadInteger("AO_SavePic", "Interval", -1), 65535);
    EXPECT_FALSE(ini.ReadBool("AO_SavePic", "Enable", true));

    f.mgr->SetItemOptionsEnabled(f.mgr->IndexOfAction(AI_SAVEPIC), false);
    EXPECT_FALSE(panel->spedNum->isEnabled());
    EXPECT_TRUE(panel->lblTitle->isEnabled()) << "the title stays";
    // An index with no item is not an error; the apply still returns 1.
    EXPECT_EQ(f.mgr->ApplyItemOptions(99, ini, err, true), 1) << "no item there";
    f.mgr->FreeItemOptionForms();
    // After freeing, a lookup with create false finds no panel and does not make one.
    EXPECT_EQ(f.mgr->GetItemOptionForm(f.mgr->IndexOfAction(AI_SAVEPIC), &host, false), nullptr);
}

namespace {
// A view that records only the states of alarm messages passed to it; every other call does
// nothing.
class MsgView : public TDeviceView {
public:
    void ShowFrame(const uint8_t*, size_t, const BITMAPINFOHEADER&, kv::TDateTime) override {}
    void PlayAudio(const uint8_t*, size_t, const WAVEFORMATEX&) override {}
    void SetStatusText(const std::string&) override {}
    void UpdateView() override {}
    void PostViewMessage(uint32_t Msg, intptr_t, intptr_t LParam, std::shared_ptr<void>) override {
        if (Msg == WM_DEVICE_ALARM) states.push_back(LParam);
    }
    bool IsVideoVisible() const override { return true; }
    bool IsFullScreen() const override { return false; }
    bool IsSelected() const override { return false; }
    std::vector<intptr_t> states;
};
}  // namespace

// DispatchDeviceAlarm passes an alarm message to the device's cells and returns the device to turn
// to, or nullptr.
TEST(AlarmMessage, MainWindowPassesItToTheCellsAndTurnsToTheOnlyAlarm) {
    AlarmFixture a("alm-turn-a", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A21?60\n");
    // Shares a's managers, so b must be freed before fixture a drops them at its end.
    auto b = FakeDevice::Make("alm-turn-b", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A21?60\n", a.managers);
    b->SetStarted(true);
    MsgView view;
    a.dev->AttachView(&view);
    const std::vector<std::shared_ptr<TRemote_Dev_Base>> devices{a.dev, b};

    ASSERT_TRUE(a.Start());
    // Start message while a is the only alarming device in the list, so a is returned.
    EXPECT_EQ(DispatchDeviceAlarm(a.dev->MakeMsgData(), ALARM_STATE_START, devices), a.dev) << "the only alarm";
    // A tick message never turns to a device.
    EXPECT_EQ(DispatchDeviceAlarm(a.dev->MakeMsgData(), ALARM_STATE_TICK, devices), nullptr);
    TAlarmInfo info;
    ASSERT_TRUE(b->GetAlarmMgr()->StartAlarm(TRIGGER_MOTION, info, a.clock.Now()));
    EXPECT_EQ(DispatchDeviceAlarm(b->MakeMsgData(), ALARM_STATE_START, devices), nullptr) << "two alarms: stay";
    GOptionIni->WriteBool("Global", "turntoalarm", false);
    b->GetAlarmMgr()->EndAlarm();
    // b has ended, so a is alone again, but with the option off no device is returned.
    EXPECT_EQ(DispatchDeviceAlarm(a.dev->MakeMsgData(), ALARM_STATE_START, devices), nullptr) << "switched off";
    GOptionIni->DeleteKey("Global", "turntoalarm");
    EXPECT_EQ(DispatchDeviceAlarm(a.dev->MakeMsgData(), ALARM_STATE_START, {b}), nullptr) << "not in the list";
    EXPECT_EQ(DispatchDeviceAlarm(nullptr, ALARM_STATE_START, devices), nullptr);
    // Traced: a's start, a's tick and a's start with the option off reached the view. b has no
    // view, a outside the list passed nothing and null data passed nothing, so the switch decides
    // only the turn.
    EXPECT_EQ(view.states, (std::vector<intptr_t>{ALARM_STATE_START, ALARM_STATE_TICK, ALARM_STATE_START}));
    // view is destroyed before fixture a, so it is detached first and the device is left with no
    // pointer to it.
    a.dev->DetachView(&view);
    a.mgr->EndAlarm();
    b.reset();
}

// A worker thread starts and ends alarms up to 150 times while the main thread ticks until the
// worker stops. Each recording file must be stopped exactly once.
TEST(AlarmMgr, EndFromAStreamThreadRacingTheTickLeavesEveryFileClosedOnce) {
    AlarmFixture f("alm-race", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A30A31?60\n"
                               "[AO_SavePic]\nInterval=0\nNum=1\n");
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 150 && !stop; ++i) {
            f.Start();
            f.mgr->EndAlarm();
        }
        stop = true;
    });
    while (!stop) f.mgr->AlarmTimer(500);
    worker.join();
    // Ends any alarm still running after the threads meet, before the counters are compared.
    f.mgr->EndAlarm();
    EXPECT_FALSE(f.mgr->GetAlarmRecMgr()->IsRecording());
    EXPECT_EQ(f.dev->recStarts[1].load(), f.dev->recStops[1].load()) << "one stop for every started file";
    EXPECT_TRUE(WaitUntil([&] { return f.mgr->RetiringPictureThreads() == 0; }));
}

namespace {
// A bare panel with an edit, an editable combo, a spin box and a label in its body, for testing
// how the base panel greys its controls.
class ProbePanel : public TfrmAlarmOption_Base {
public:
    // Built with null parents and the sound title's key; the test shows that key giving the title
    // "Sound".
    ProbePanel() : TfrmAlarmOption_Base(nullptr, nullptr, "IDS_SOUND", QImage()) {
        edit = new QLineEdit(Body());
        combo = new QComboBox(Body());
        combo->setEditable(true);
        spin = new QSpinBox(Body());
        label = new QLabel(Body());
    }
    QLineEdit* edit;
    QComboBox* combo;
    QSpinBox* spin;
    QLabel* label;
};
}  // namespace

TEST(AlarmItems, DisabledPanelGreysEveryControlButTheTitle) {
    ProbePanel p;
    EXPECT_EQ(p.lblTitle->text(), "Sound");
    // Colours are taken before disabling so each check compares against the control's own enabled
    // colour.
    const QColor base = p.edit->palette().color(QPalette::Active, QPalette::Base);
    const QColor spinInner = p.spin->findChild<QLineEdit*>()->palette().color(QPalette::Active, QPalette::Base);
    p.SetControlsEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{p.edit, p.combo, p.spin, p.label})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(p.lblTitle->isEnabled());
    EXPECT_NE(p.edit->palette().color(QPalette::Active, QPalette::Base), base) << "edits change colour";
    EXPECT_NE(p.combo->palette().color(QPalette::Active, QPalette::Base), base);
    // The spin box's inner line edit keeps its base colour, so only the edit and the editable
    // combo are recoloured.
    EXPECT_EQ(p.spin->findChild<QLineEdit*>()->palette().color(QPalette::Active, QPalette::Base), spinInner) << "other controls do not";
    p.SetControlsEnabled(true);
    EXPECT_TRUE(p.edit->isEnabled());
    // Re-enabling gives the edit back its original colour, not just a new one.
    EXPECT_EQ(p.edit->palette().color(QPalette::Active, QPalette::Base), base);
}

// ---------------------------------------------------------------------------------------------
// Settings written by a panel, a failing end, and a UI thread that never waits for a camera.

TEST(AlarmItems, APanelWritesAnItemsSettingsOnlyBetweenItsAlarmCalls) {
    // Turns the preset item on for every manager made in this block; the key is deleted at the
    // end.
    GOptionIni->WriteBool("AlarmItem", "Preset", true);
    {
        AlarmFixture f("alm-setlock", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A35?60\n"
                                      "[AO_Preset]\nEnable=1\nPos=2\n");
        const int row = f.mgr->IndexOfAction(AI_PRESET);
        ASSERT_GE(row, 0);
        // Made with no parent; the test frees it through FreeItemOptionForms before the fixture
        // goes.
        auto* panel = qobject_cast<TfrmAlarmOption_Preset*>(f.mgr->GetItemOptionForm(row, nullptr, true));
        ASSERT_TRUE(panel);
        panel->cmbPos->setCurrentText("5");
        // The camera takes its time over the preset command the alarm start sends.
        f.dev->ptzHoldMs = 1000;
        std::thread camera([&] { f.Start(); });
        ASSERT_TRUE(WaitUntil([&] { return f.dev->inPtz.load(); }));
        kv::IniFile ini(f.dev->GetIniFileName());
        std::string control;
        EXPECT_EQ(f.mgr->ApplyItemOptions(row, ini, control, true), 1);
        // Read right after the apply returns: false means the apply waited until the start had
        // left the preset command.
        const bool startStillInside = f.dev->inPtz.load();
        camera.join();
        EXPECT_FALSE(startStillInside) << "the panel's write waited for the alarm start that reads the settings";
        // The start used the setting read before the panel's write, which still lands in the ini
        // as 5.
        EXPECT_EQ(f.dev->ptzParam.load(), 1) << "the start went to preset 2 as it was when it began";
        EXPECT_EQ(ini.ReadInteger("AO_Preset", "Pos", 0), 5);
        f.mgr->FreeItemOptionForms();
    }
    GOptionIni->DeleteKey("AlarmItem", "Preset");
}

// A recording and a USB GPIO output run together; when the recording's stream release throws at
// the end, the output is still switched off and both releases still happen.
TEST(AlarmMgr, AFailingStepOfTheEndStillEndsEveryItemAndGivesTheStreamBack) {
    // The box as a user sets it up: the library and its settings naming a chip.
    const std::string lib = GAppPath.get() + "usbgpio.so", ini = GAppPath.get() + "usbgpio.ini";
    // The fake library and its ini go into the application folder, where the item is expected to
    // find them; both are removed after the fixture.
    std::filesystem::copy_file(KV_FAKE_USBGPIO, lib, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(ini) << "chip=gpiochip0\n";
    {
        AlarmFixture f("alm-endfail", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A30A28?60\n"
                                      "[AO_USBGPIO]\nEnable=1\nIO1=1\n");
        ASSERT_GE(f.mgr->IndexOfAction(AI_USBGPIO), 0);
        // RTLD_NOLOAD returns a handle only if the library is already loaded, so success proves
        // the item loaded it.
        void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(h);
        auto log = reinterpret_cast<const char* (*)()>(dlsym(h, "fake_usbgpio_log"));
        ASSERT_TRUE(f.Start());
        // The fake's log shows the start set output 1 after its init.
        EXPECT_EQ(std::string(log()), "init;out1=1;");
        // The recording's stream release fails as the alarm ends.
        f.dev->releaseThrows = 1;
        f.mgr->EndAlarm();
        EXPECT_FALSE(f.mgr->IsAlarming());
        EXPECT_EQ(std::string(log()), "init;out1=1;out1=0;") << "the output goes off all the same";
        // Two releases counted though the first one threw.
        EXPECT_EQ(f.dev->releases.load(), 2) << "the recording's demand and the alarm's own";
        EXPECT_EQ(f.dev->recStops[1].load(), 1);
        // Drops only the reference this dlopen added; the item's own load is untouched.
        dlclose(h);
    }
    std::filesystem::remove(lib);
    std::filesystem::remove(ini);
}

// The picture thread waits for the silent camera as long as the camera holds it; the UI thread
// must come back from ending the alarm and from freeing the device while that thread still waits,
// and keep turning its loop.
TEST(AlarmMgr, APictureStuckOnASilentCameraNeverStallsTheUiThread) {
    // A peer that accepts connections and never answers, so a picture request hangs until Stop is
    // called.
    kvtest::SilentPeer camera;
    {
        AlarmFixture f("alm-silentcam", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31?60\n"
                                        "[AO_SavePic]\nInterval=1\nNum=5\n");
        f.dev->snapshotUrl = camera.Url("/snapshot.jpg");
        // The condition says the single picture thread is still waiting; letGo is what releases
        // it.
        const auto waiting = [] { return TAlarmThread_Snapshot::Alive() == 1; };
        const auto letGo = [&] { camera.Stop(); };
        // The alarm ends while its picture thread waits for the camera's answer.
        ASSERT_TRUE(f.Start());
        // One accepted connection shows the picture thread is now blocked on the camera.
        ASSERT_TRUE(WaitUntil([&] { return camera.Accepted() == 1; }));
        {
            // turns watches, while the picture thread still waits, whether the UI thread's loop
            // keeps turning; letGo is handed over so the camera can be released.
            kvtest::UiTurnsWhileHeld turns(waiting, letGo);
            f.mgr->EndAlarm();
            EXPECT_TRUE(turns.KeepsTurning()) << "the end did not wait for the picture thread: " << turns.Report();
        }
        EXPECT_FALSE(f.mgr->IsAlarming());
        // The device goes while the next alarm's picture thread waits.
        ASSERT_TRUE(f.Start());
        ASSERT_TRUE(WaitUntil([&] { return camera.Accepted() == 2; }));
        std::weak_ptr<FakeDevice> weak = f.dev;
        // The count is taken, not assumed, since threads of the earlier alarm may still be alive.
        const int stuck = TAlarmThread_Snapshot::Alive();   // the picture threads waiting for the camera
        ASSERT_GE(stuck, 1);
        {
            kvtest::UiTurnsWhileHeld turns([&] { return TAlarmThread_Snapshot::Alive() == stuck; }, letGo);
            f.dev.reset();
            EXPECT_TRUE(turns.KeepsTurning()) << "freeing the device did not wait for the picture thread: "
                                              << turns.Report();
        }
        // The camera lets go: the threads end, and with the last of them the device.
        camera.Stop();
        // Once the camera lets go, every picture thread ends, and with the last of them the device
        // itself.
        EXPECT_TRUE(WaitUntil([] { return TAlarmThread_Snapshot::Alive() == 0; }));
        EXPECT_TRUE(weak.expired());
    }
}

// A running alarm's folder is known as being written from before it is made: a low-space delete
// (run here by the storage check on a disk that never gets room) leaves it and what it holds,
// whether a recording or pictures only, and takes the older alarm's folder; once the alarm ended
// the next check takes it too.
TEST(AlarmMgr, ARunningAlarmsFolderOutlastsTheLowSpaceDelete) {
    // Runs the same check once for a recording alarm and once for a pictures-only alarm; first is
    // the file that shows the folder has content.
    const struct {
        const char* name;
        const char* actions;
        const char* first;   // its first file
    } cases[] = {{"recording", "A30", "1.avi"}, {"pictures", "A31", "001.jpg"}};
    for (const auto& c : cases) {
        AlarmFixture f(std::string("alm-low-") + c.actions,
                       std::string("[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?") + c.actions +
                           "?60\n[AO_SavePic]\nInterval=60\nNum=5\n");
        kv::IniFile ini(almtest::NewDir(std::string("alm-low-ini-") + c.actions) + "Option.ini");
        // The disk manager sees the fixture's root as its data folder 1.
        ini.WriteString("DataFolder", "1", f.root);
        TRecDiskManager::Options o;
        // The test drives the disk manager by calling TimerTick itself.
        o.timerMs = 0;
        o.clock = &f.clock;
        // 1 MiB free on a 100 GiB disk, a free space that never grows, so every tick finds the
        // disk low.
        o.freeSpace = [](const std::string&) { return int64_t(1) << 20; };
        o.diskSize = [](const std::string&) { return int64_t(100) << 30; };
        o.storageLow = [](int, const std::string&) {};
        TRecDiskManager disks(ini, almtest::AppDir(), o);
        std::string safe;
        f.dev->GetSafeID(safe);
        // An older alarm folder for the same device under its safe id, dated 2000, holding one
        // file, so the delete has something it is allowed to take.
        const std::string older = f.root + "alarm/" + safe + "/2000-01-01/08.00.00/";
        std::filesystem::create_directories(older);
        std::ofstream(older + "1.avi") << "x";

        ASSERT_TRUE(f.Start()) << c.name;
        const std::string folder = f.mgr->GetAlarmFolder();
        ASSERT_TRUE(WaitUntil([&] { return kv::FileExists(folder + c.first); })) << c.name;
        // The first tick removes the older folder but must leave the running alarm's folder and
        // its first file.
        disks.TimerTick();
        EXPECT_FALSE(kv::DirExists(older)) << c.name;
        EXPECT_TRUE(kv::FileExists(folder + c.first)) << c.name << ": deleted while the alarm runs";
        f.mgr->EndAlarm();
        // After the end the folder is no longer being written, so the next low-space tick takes
        // it.
        disks.TimerTick();
        EXPECT_FALSE(kv::DirExists(folder)) << c.name << ": an ended alarm's folder is the program's to delete";
    }
}
