// The P2P camera's parameter page, Wi-Fi and password forms against camsim over the real plug-in
// and P2P library: every value read from the camera and written back is checked at camsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QCoreApplication>
#include <QPointer>
#include <QTreeWidget>

#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/find_p2p.h"
#include "device_dialogs/p2p_forms.h"
#include "device_dialogs/p2p_link.h"
#include "device_dialogs/param_set_922.h"
#include "device_dialogs/param_set_925.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "core/edition.h"
#include "devices/dev_dll.h"
#include "devices/discovery/lan_search.h"
#include "platform/socket.h"
#include "devices/remote_dev_base.h"
#include "dlg_world.h"
#include "support/loopback_http.h"

namespace fs = std::filesystem;
using namespace dlgtest;

namespace {

// Reads the 32-bit integer at byte offset off of a camera block through kv::BlockI32; the short
// name keeps the many offset checks below on one line each.
int32_t I32(const std::vector<uint8_t>& b, size_t off) { return kv::BlockI32(b, off); }

// Builds a raw sensor-list answer: a 4-byte count, then one 144-byte record per code, each record
// opening with its three code bytes and holding 1 at record offset 4. The count is written as
// given and does not follow codes.size(), so an answer can claim more records than it carries.
// Example: two codes give 4 + 288 = 292 bytes, with the second code at byte 148 and its 1 at byte
// 152.
std::vector<uint8_t> SensorListPayload(int32_t count, const std::vector<std::array<uint8_t, 3>>& codes) {
    // Zero-filled, so every byte not written below reads as 0 at the camera side.
    std::vector<uint8_t> v(4 + 144 * codes.size(), 0);
    kv::PutBlockI32(v, 0, count);
    for (size_t i = 0; i < codes.size(); ++i) {
        std::memcpy(v.data() + 4 + 144 * i, codes[i].data(), 3);
        kv::PutBlockI32(v, 4 + 144 * i + 4, 1);
    }
    return v;
}

// Polls pred through kv::WaitUntil for up to 20 s by default; callers assert on the result, so a
// wait that never ends fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& pred, int ms = 20000) { return kv::WaitUntil(pred, ms); }

// Each test adds a camsim camera of its own with AddCam and builds pages on a shown host widget;
// HasMessage, Seen and Count read back what the desktop double and camsim recorded, which is how
// every check here is made.
class P2PSetTest : public DlgTest {
protected:
    // The base SetUp runs first, so w and its camsim and desktop doubles exist before the timeouts
    // are set.
    void SetUp() override {
        DlgTest::SetUp();
        // The connection and the Wi-Fi list keep the program's own waits: they end as soon as
        // the camera answers, and a loaded machine can take more than one connect attempt.
        kv::TP2PTimeouts t;
        t.WifiSetMs = 5000;
        t.PwdConnectMs = 15000;
        t.PwdResultMs = 15000;
        t.FirmwareMs = 5000;
        kv::SetP2PTimeouts(t);
    }
    void TearDown() override {
        // A default-constructed timeout set is put back before the base TearDown, so one test's
        // shortened or lengthened waits never reach the next test.
        kv::SetP2PTimeouts({});
        DlgTest::TearDown();
    }
    // A camera of its own: version "3.3.50.2" has the video tab and no sensors; "3.5.10.2"
    // matches sensors.
    void AddCam(const std::string& id, const std::string& version, int sensors = 2) {
        camsim::CameraConfig c;
        c.id = id;
        c.password = "cam-pw";
        c.fps = 15;
        c.version = version;
        c.sensors = sensors;
        c.text2 = "2.1.0.5";
        c.text3 = "uiA";
        // Two networks, each with three integers; the second name holds a non-ASCII letter, which
        // WifiListAndSet uses to check that the list decodes UTF-8.
        c.wifi = {{"Home net", 11, 22, 33}, {"Büro", 44, 55, 66}};
        // ASSERT_TRUE in a void helper returns only from the helper, which is why every caller
        // wraps AddCam in ASSERT_NO_FATAL_FAILURE to stop the test itself.
        ASSERT_TRUE(w->cams.AddCamera(c));
    }
    // The returned unique_ptr owns the host; the page tests expect that destroying it also
    // destroys the page built on it.
    std::unique_ptr<QWidget> MakeHost() {
        auto h = std::make_unique<QWidget>();
        h->resize(600, 500);
        h->show();
        return h;
    }
    // The connection callback captures id and pwd by value, so it stays valid after Page925
    // returns; it reports a non-host connection with the camera ID as address, account "admin" and
    // the given password, "cam-pw" matching what AddCam gave the camera.
    TfrmParamSet_925* Page925(QWidget* host, const std::string& id, const std::string& pwd = "cam-pw") {
        auto* page = static_cast<TfrmParamSet_925*>(TfrmParamSet_Base::CreateForType(host, 925));
        page->SetOnGetConnection([id, pwd](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
            IsHost = false;
            Address = id;
            Acc = "admin";
            Pwd = pwd;
        });
        return page;
    }
    // An exact match of a recorded box's text with the resource string for key; a box whose text
    // only contains it does not count.
    bool HasMessage(const std::string& key) {
        for (const auto& m : w->desktop.MessageBoxes())
            if (m.text == GetResString(key)) return true;
        return false;
    }
    // What the page and the camera went through, for a wait that ended without its answer.
    std::string Seen(const std::string& id) {
        // The result reads like message boxes: "..."; the camera got: 4 4 22, and is streamed
        // after a failed wait.
        std::string out = "message boxes:";
        for (const auto& m : w->desktop.MessageBoxes()) out += " \"" + m.text + "\"";
        out += "; the camera got:";
        for (const auto& e : w->cams.MessageLog(id)) out += " " + std::to_string(e.type);
        return out;
    }
    int Count(const std::string& id, int type) {
        int n = 0;
        // The comparison adds 1 for each logged message of the given type and 0 otherwise.
        for (const auto& e : w->cams.MessageLog(id)) n += e.type == type;
        return n;
    }
};

}  // namespace

TEST_F(P2PSetTest, ParameterPageReadsEveryBlockAndWritesItBackToTheCamera) {
    const std::string id = "KVP2PPAGE00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    auto host = MakeHost();
    auto* page = Page925(host.get(), id);

    // Apply before anything arrived sends nothing.
    Click(page->btnApp);
    // The page refuses Apply before a Get has filled it: it shows IDS_FIRSTGET and camsim logs no
    // message at all.
    EXPECT_TRUE(HasMessage("IDS_FIRSTGET"));
    EXPECT_TRUE(w->cams.MessageLog(id).empty());

    // Seconds on the test's steady clock, to bound the camera's clock by what was measured.
    const auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    // Start of the Get; getTook below measures from here to bound how old the camera's clock
    // reading can be when the page received it.
    const double getClicked = seconds();
    Click(page->btnGet);
    // All five tabs enabled is taken as the sign that every get was answered; Seen tells which
    // messages camsim saw if the wait ends without them.
    ASSERT_TRUE(WaitFor([&] {
        return page->tsDate->isEnabled() && page->tsAlarm->isEnabled() && page->tsSD->isEnabled() && page->tsVideo->isEnabled() &&
               page->tsUpgrade->isEnabled();
    })) << Seen(id);
    std::vector<int> gets;
    for (const auto& e : w->cams.MessageLog(id)) gets.push_back(e.type);
    // MessageLog keeps types in arrival order, so the comparison checks both which gets were sent
    // and their order, including the repeated first one.
    EXPECT_EQ(gets, (std::vector<int>{4, 4, 22, 13, 2, 55, 52, 57})) << "the gets in the page's order";

    // What the camera holds is what the page shows.
    const double dateRead = seconds();
    // Copies of the four blocks the page read, taken between dateRead and dateReadEnd so the clock
    // check later knows when the date block was sampled.
    const auto date = w->cams.Param(id, 37), alarm = w->cams.Param(id, 38), sd = w->cams.Param(id, 22), video = w->cams.Param(id, 2);
    const double dateReadEnd = seconds();
    // From the Get click to the end of these reads: at most this long passed between the camera
    // stamping its clock and this point.
    const double getTook = dateReadEnd - getClicked;
    // The page shows a table index, not seconds: ZoneItem turns the block's value at offset 4 into
    // the index the combo should hold.
    EXPECT_EQ(page->cmbTimeZone->currentIndex(), TfrmParamSet_925::ZoneItem(I32(date, 4)));
    EXPECT_EQ(page->chkNTP->isChecked(), I32(date, 8) != 0);
    EXPECT_EQ(page->edNTPServer->text().toStdString(), kv::BlockText(date, 12, 64));
    EXPECT_EQ(page->chkMotion->isChecked(), I32(alarm, 0) != 0);
    EXPECT_EQ(page->cmbSensitivity->currentText().toInt(), I32(alarm, 4));
    EXPECT_EQ(page->chkRec24->isChecked(), I32(sd, 12) != 0);
    // The card's figures as the page reads them: its capacity, then the free room within it.
    EXPECT_EQ(page->lblSDSize->text().toStdString(), kv::FormatResString("IDS_SDSIZE", {I32(sd, 108), I32(sd, 104)}));
    EXPECT_GT(I32(sd, 104), 0);
    EXPECT_LE(I32(sd, 104), I32(sd, 108)) << "the simulator's card has more room free than it holds";
    // The frame-rate combo is zero-based against the block's value: index 9 stands for 10 frames,
    // as the check after Apply shows.
    EXPECT_EQ(page->cmbFPS->currentIndex() + 1, I32(video, 28));
    EXPECT_TRUE(page->pcParam->isTabVisible(page->pcParam->indexOf(page->tsVideo)));
    EXPECT_FALSE(page->pcParam->isTabVisible(page->pcParam->indexOf(page->tsSensor)));
    EXPECT_TRUE(page->pcParam->isTabVisible(page->pcParam->indexOf(page->tsAlarm)));
    // The version label joins the camera's version and its second text with a semicolon.
    EXPECT_NE(page->lblCurVer->text().toStdString().find("3.3.50.2;2.1.0.5"), std::string::npos);

    // Change something on every tab.
    Pick(page->cmbTimeZone, 23);
    // A click toggles rather than sets, so the NTP check after Apply compares with the box's
    // state, not a fixed value; Rec24 below is handled the same way through rec24.
    Click(page->chkNTP);
    Type(page->edNTPServer, "time.example.org");
    SetCheck(page->chkMotion, true);
    PickText(page->cmbSensitivity, "7");
    SetCheck(page->chkInput, true);
    Pick(page->cmbInputLevel, 1);
    Pick(page->cmbAlarmPreset, 5);
    Click(page->chkRec24);
    const bool rec24 = page->chkRec24->isChecked();
    Pick(page->cmbFPS, 9);
    SetCheck(page->chkMirror, true);
    SetCheck(page->chkFlip, true);
    Pick(page->cmbResolution, 2);
    PickText(page->cmbBitRate, "1024");
    Pick(page->cmbMode, 1);
    // Baseline for counting the video commands this Apply sends.
    const auto ptzBefore = w->cams.PtzLog(id).size();
    // Apply writes every block again; a tab still waiting for its answer skips the next Apply's
    // write, so each step waits for the whole apply, not only the block it checks.
    const auto applied = [&] {
        // The apply counts as finished only when all four busy images checked here are hidden
        // again.
        return page->imgBusy[0]->isHidden() && page->imgBusy[1]->isHidden() && page->imgBusy[2]->isHidden() &&
               page->imgBusy[3]->isHidden();
    };
    // The page stays open a while before Apply: writing back the camera's time as it was read
    // would leave its clock behind by more than the reads below can blur.
    QTest::qWait(std::max(0, static_cast<int>((dateReadEnd + getTook + 8 - seconds()) * 1000)));
    const double applyClicked = seconds();
    Click(page->btnApp);
    ASSERT_TRUE(WaitFor(applied));
    // After the first Apply no tab reports a refused write.
    for (QLabel* l : page->lblSetFail) EXPECT_TRUE(l->isHidden());

    const auto date2 = w->cams.Param(id, 37), alarm2 = w->cams.Param(id, 38), sd2 = w->cams.Param(id, 22), video2 = w->cams.Param(id, 2);
    // ZoneValue of the picked index 23.
    EXPECT_EQ(I32(date2, 4), -28800);
    EXPECT_EQ(I32(date2, 8) != 0, page->chkNTP->isChecked());
    EXPECT_EQ(kv::BlockText(date2, 12, 64), "time.example.org");
    {
        // The camera's clock as read, moved on by at least the time the page stayed open before
        // Apply, short of the reading's age when it came (at most the get's wait) and three
        // whole-second roundings; and by no more than the time between the two reads.
        const double date2Read = seconds();
        // Whole seconds the camera's clock moved between the two reads. Example: Apply at 9.5 s
        // after dateReadEnd with getTook 1.5 s needs at least 5; with the second read 11 s after
        // dateRead it may move at most 13.
        const int moved = I32(date2, 0) - I32(date, 0);
        EXPECT_GE(moved, applyClicked - dateReadEnd - getTook - 3) << "the camera's clock is turned back";
        EXPECT_LE(moved, date2Read - dateRead + 2) << "the camera's clock is moved ahead";
    }
    // Motion, sensitivity, input, input level and alarm preset as picked above, in that order from
    // offset 0 to 16.
    EXPECT_EQ(I32(alarm2, 0), 1);
    EXPECT_EQ(I32(alarm2, 4), 7);
    EXPECT_EQ(I32(alarm2, 8), 1);
    EXPECT_EQ(I32(alarm2, 12), 1);
    EXPECT_EQ(I32(alarm2, 16), 5);
    // Everything from offset 28 on must come back byte for byte as the camera sent it.
    EXPECT_TRUE(std::equal(alarm.begin() + 28, alarm.end(), alarm2.begin() + 28)) << "bytes not named pass through";
    EXPECT_EQ(I32(sd2, 0), 1);
    EXPECT_EQ(I32(sd2, 4), 15);
    EXPECT_EQ(I32(sd2, 12), rec24 ? 1 : 0);
    // The 21 integers from offset 16 to 96 are all -1 when 24-hour recording is on and all 0 when
    // it is off.
    for (int i = 0; i < 21; ++i) EXPECT_EQ(I32(sd2, 16 + 4 * i), rec24 ? -1 : 0);
    // Offset 100 is written back as the camera reported it, whatever the page changed.
    EXPECT_EQ(I32(sd2, 100), I32(sd, 100)) << "the card's state is the camera's";
    // Picked index 9 stored as 10 frames.
    EXPECT_EQ(I32(video2, 28), 10);
    EXPECT_EQ(I32(video2, 20), 3);
    EXPECT_EQ(I32(video2, 0), 3);
    EXPECT_EQ(I32(video2, 24), 1);
    // The bit rate lands in the card block at offset 112, not in the video block.
    EXPECT_EQ(I32(sd2, 112), 1024);
    // Five video values changed above, so Apply must send exactly five commands.
    EXPECT_EQ(w->cams.PtzLog(id).size() - ptzBefore, 5u) << "one command per changed video value";

    // Only the frame rate changed: exactly one command.
    const auto ptz2 = w->cams.PtzLog(id).size();
    // Index 14 stands for 15 frames, the b value the single command below must carry.
    Pick(page->cmbFPS, 14);
    Click(page->btnApp);
    // Waits for both the new command and the end of the whole apply, so the next Apply does not
    // start while a tab is still waiting.
    ASSERT_TRUE(WaitFor([&] { return w->cams.PtzLog(id).size() > ptz2 && applied(); }));
    ASSERT_EQ(w->cams.PtzLog(id).size(), ptz2 + 1);
    EXPECT_EQ(w->cams.PtzLog(id).back().a, 6);
    EXPECT_EQ(w->cams.PtzLog(id).back().b, 15);

    // A write the camera refuses shows the tab's failure label.
    ASSERT_TRUE(w->cams.FailSet(id, 18));
    Click(page->btnApp);
    ASSERT_TRUE(WaitFor([&] { return !page->lblSetFail[1]->isHidden(); }));

    // Formatting the card asks first and sends the camera user.
    w->desktop.Clear();
    w->desktop.QueueMessageBoxAnswer(kv::IDNO);
    Click(page->spbFormat);
    EXPECT_EQ(Count(id, 49), 0);
    w->desktop.QueueMessageBoxAnswer(kv::IDYES);
    Click(page->spbFormat);
    EXPECT_TRUE(HasMessage("IDS_SUCCSENDFORMATSD"));
    // The success box comes first and the message reaches camsim later, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return Count(id, 49) == 1; }));

    // A second page reads back what the first wrote.
    auto host2 = MakeHost();
    // A second page on its own host reads the camera fresh, so its values come only from what the
    // first page wrote.
    auto* again = Page925(host2.get(), id);
    Click(again->btnGet);
    ASSERT_TRUE(WaitFor([&] { return again->tsDate->isEnabled() && again->tsAlarm->isEnabled() && again->tsVideo->isEnabled(); })) << Seen(id);
    EXPECT_EQ(again->cmbTimeZone->currentIndex(), 23);
    EXPECT_EQ(again->cmbSensitivity->currentText(), "7");
    EXPECT_EQ(again->cmbFPS->currentIndex(), 14);
}

TEST_F(P2PSetTest, SensorsAreMatchedAddedListedRenamedAndDeleted) {
    const std::string id = "KVP2PSENS00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.5.10.2", 1));
    auto host = MakeHost();
    auto* page = Page925(host.get(), id);
    // The sensors come before the arm state, which the camera leaves unanswered this once: arming
    // waits for it, since it writes back the camera's own arm block.
    ASSERT_TRUE(w->cams.NoAnswer(id, 52));
    Click(page->btnGet);
    // One logged 57 marks the first Get as fully sent.
    ASSERT_TRUE(WaitFor([&] { return page->tsSensor->isEnabled() && Count(id, 57) == 1; })) << Seen(id);
    EXPECT_FALSE(page->pcParam->isTabVisible(page->pcParam->indexOf(page->tsAlarm))) << "sensors replace the alarm tab";
    // One row, since AddCam gave this camera one sensor.
    ASSERT_EQ(page->lvSensor->topLevelItemCount(), 1);
    EXPECT_FALSE(page->cmbBitRate->isVisibleTo(page->tsVideo)) << "a resolution-only model";
    // Arm clicked while the page holds no arm block; message 51 must not go out for it.
    Click(page->spbArm);
    // Messages reach the camera in order: once the next Get's last one is there, so is any arming.
    Click(page->btnGet);
    // The second 57 marks the end of the second Get; any arm message from the earlier click would
    // already be logged.
    ASSERT_TRUE(WaitFor([&] { return page->spbArm->isEnabled() && Count(id, 57) == 2; })) << Seen(id);
    EXPECT_EQ(Count(id, 51), 0) << "armed from a block the camera never sent";

    // Arming.
    const bool armed = I32(w->cams.Param(id, 52), 4) != 0;
    Click(page->spbArm);
    ASSERT_TRUE(WaitFor([&] { return (I32(w->cams.Param(id, 52), 4) != 0) != armed; }));
    // The label names the step taken: disarming when the camera was armed, arming otherwise.
    EXPECT_EQ(page->lblArm->text().toStdString(), GetResString(armed ? "IDS_SENSOR_DISARMING" : "IDS_SENSOR_ARMING"));

    // Matching: the camera hears a sensor, the page adds it under the code it reported.
    Click(page->spbAdd);
    EXPECT_EQ(page->spbAdd->text().toStdString(), GetResString("IDS_SENSNOR_ADDING"));
    // The one arm click above sent the first 51, so two or more mean the add has started matching.
    ASSERT_TRUE(WaitFor([&] { return Count(id, 51) >= 2; }));
    ASSERT_TRUE(w->cams.Match(id));
    // The matched sensor shows as a second row and its record is written with message 54.
    ASSERT_TRUE(WaitFor([&] { return page->lvSensor->topLevelItemCount() == 2 && Count(id, 54) >= 1; }));
    // Record 1 starts at byte 4 + 144 = 148 of block 55, so it needs at least 292 bytes.
    const auto list = w->cams.Param(id, 55);
    ASSERT_GE(list.size(), 4u + 2 * 144);
    const uint8_t* rec = list.data() + 4 + 144;   // the first free slot was 1
    char code[8];
    // Six uppercase hex digits from the record's three code bytes, such as B2A100.
    std::snprintf(code, sizeof code, "%02X%02X%02X", rec[0], rec[1], rec[2]);
    const std::string row = page->lvSensor->topLevelItem(1)->text(1).toStdString();
    // Column 1 shows the type name with the code in brackets, column 0 the type name and code
    // joined by a dash.
    EXPECT_EQ(row, GetResString("IDS_SENSOR_DOOR") + "(" + code + ")") << "the camera keeps the code the match reported";
    EXPECT_EQ(page->lvSensor->topLevelItem(1)->text(0).toStdString(), GetResString("IDS_SENSOR_DOOR") + "-" + code);
    // A second click on Add ends matching and restores the button's text.
    Click(page->spbAdd);
    EXPECT_EQ(page->spbAdd->text().toStdString(), GetResString("IDS_SENSNOR_ADD"));

    // Rename and preset through the small dialog.
    ClickNode(page->lvSensor, page->lvSensor->topLevelItem(1));
    // OpensWindow returns the object name of the window the click opened, so the equality checks
    // the rename dialog and its code label came up.
    EXPECT_EQ(OpensWindow([&] { Click(page->spbModi); }, [&](QWidget* d) {
                  auto& m = static_cast<TfrmModifySensor&>(*d);
                  EXPECT_EQ(m.lblCode->text().toStdString(), code);
                  Type(m.edName, "Porch door");
                  Pick(m.cmbPreset, 3);
                  ClickButton(d, "btnOK");
              }),
              "frmModifySensor");
    // The name sits at record offset 8 (64 bytes) and the preset at 140, so record 1's are at
    // bytes 156 and 288.
    ASSERT_TRUE(WaitFor([&] {
        const auto l = w->cams.Param(id, 55);
        return kv::BlockText(l, 4 + 144 + 8, 64) == "Porch door" && I32(l, 4 + 144 + 140) == 3;
    }));

    // Sensor alarm preset.
    Pick(page->cmbSensorPreset, 4);
    Click(page->btnApp);
    ASSERT_TRUE(WaitFor([&] { return I32(w->cams.Param(id, 57), 140) == 4; }));

    // Delete asks first.
    w->desktop.QueueMessageBoxAnswer(kv::IDYES);
    ClickNode(page->lvSensor, page->lvSensor->topLevelItem(1));
    Click(page->spbRemove);
    EXPECT_EQ(page->lvSensor->topLevelItemCount(), 1);
    ASSERT_TRUE(WaitFor([&] {
        const auto l = w->cams.Param(id, 55);
        // The removed slot's code bytes become FF FF FF, the same empty marker BadCounts shows the
        // page skipping.
        return l.size() > 4 + 2 * 144 && l[4 + 144] == 0xFF && l[4 + 145] == 0xFF && l[4 + 146] == 0xFF;
    }));
}

// Apply with nothing changed, after a Get whose one block the camera left unanswered: nothing is
// written from that block, which the page never had.
TEST_F(P2PSetTest, ApplyWritesNothingFromABlockTheCameraNeverSent) {
    // Each case withholds one get and then checks that Apply sends nothing built from that block.
    const struct {
        const char* what;
        const char* version;
        int withheld;   // the get message left unanswered
    } cases[] = {
        {"the card block (the video tab's bit rate)", "3.3.50.2", 22},
        {"the sensor alarm preset", "3.5.10.2", 57},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Appending the case number gives each case a camera of its own.
        const std::string id = "KVP2PWITHHELD0" + std::to_string(++n);
        ASSERT_NO_FATAL_FAILURE(AddCam(id, c.version));
        // The blocks as camsim holds them before any page touches them, for the checks after
        // Apply.
        const auto card = w->cams.Param(id, 22), preset = w->cams.Param(id, 57);
        auto host = MakeHost();
        auto* page = Page925(host.get(), id);
        ASSERT_TRUE(w->cams.NoAnswer(id, c.withheld));
        Click(page->btnGet);
        ASSERT_TRUE(WaitFor([&] {
            // The card case uses a camera without sensors, so the arm button is waited on only in
            // the sensor case.
            return page->tsDate->isEnabled() && page->tsVideo->isEnabled() && (c.withheld == 22 || page->spbArm->isEnabled());
        })) << Seen(id);
        const auto ptz = w->cams.PtzLog(id).size();
        // Apply with nothing changed, then a Get whose messages come after whatever Apply sent.
        Click(page->btnApp);
        // Messages reach the camera in order: once the next Get's last one is there, so is
        // whatever Apply sent.
        Click(page->btnGet);
        // Two 57s, one per Get; a withheld 57 is still logged as received, only not answered.
        ASSERT_TRUE(WaitFor([&] { return Count(id, 57) == 2; })) << Seen(id);
        EXPECT_EQ(w->cams.PtzLog(id).size(), ptz) << "a video command though nothing changed";
        // The card block's bit rate at offset 112 must be unchanged.
        EXPECT_EQ(I32(w->cams.Param(id, 22), 112), I32(card, 112));
        EXPECT_EQ(Count(id, 56), 0) << "a sensor preset written";
        EXPECT_EQ(I32(w->cams.Param(id, 57), 140), I32(preset, 140));
    }
}

TEST_F(P2PSetTest, BadCountsFromTheCameraAreBounded) {
    const std::string id = "KVP2PBADC00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.5.10.2"));
    // A count of 200 over two records, one of them empty; a code B2 A1 00.
    ASSERT_TRUE(w->cams.RawAnswer(id, 55, SensorListPayload(200, {{0xFF, 0xFF, 0xFF}, {0xB2, 0xA1, 0x00}})));
    auto host = MakeHost();
    auto* page = Page925(host.get(), id);
    Click(page->btnGet);
    ASSERT_TRUE(WaitFor([&] { return page->tsSensor->isEnabled(); })) << Seen(id);
    // The count is held to the records actually present and the empty one is skipped, leaving one
    // row.
    ASSERT_EQ(page->lvSensor->topLevelItemCount(), 1);
    EXPECT_EQ(page->lvSensor->topLevelItem(0)->text(1).toStdString(), GetResString("IDS_SENSOR_DOOR") + "(B2A100)");

    // A Wi-Fi list claiming 100000 networks over one entry.
    std::vector<uint8_t> wifi(4 + 204, 0);
    kv::PutBlockI32(wifi, 0, 100000);
    kv::PutBlockText(wifi, 4, 64, "Only one");
    ASSERT_TRUE(w->cams.RawAnswer(id, 20, wifi));
    TfrmSetWifi_925 form;
    form.SetDevice(id, "cam-pw");
    form.show();
    // The list is checked right after the click, so the search ends within it; one row and no
    // message box are expected despite the count.
    Click(form.btnSearch);
    ASSERT_EQ(form.lvWifi->count(), 1);
    EXPECT_EQ(form.lvWifi->item(0)->text(), "Only one");
    EXPECT_TRUE(w->desktop.MessageBoxes().empty());
}

TEST_F(P2PSetTest, WifiListAndSet) {
    const std::string id = "KVP2PWIFI00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    TfrmSetWifi_925 form;
    form.SetDevice(id, "cam-pw");
    form.show();
    // Set before a search has nothing to set.
    Click(form.btnSet);
    EXPECT_TRUE(HasMessage("IDS_ERR_CONNECT_DEV"));
    w->desktop.Clear();
    Click(form.btnSearch);
    // The two networks AddCam gave the camera.
    ASSERT_EQ(form.lvWifi->count(), 2);
    EXPECT_EQ(form.lvWifi->item(1)->text(), QString::fromUtf8("Büro"));
    // Set with no row chosen asks for a network.
    Click(form.btnSet);
    EXPECT_TRUE(HasMessage("IDS_SELSSID"));

    // A key that does not fit its field is refused, never cut: nothing reaches the camera.
    QTest::mouseClick(form.lvWifi->viewport(), Qt::LeftButton, {}, form.lvWifi->visualItemRect(form.lvWifi->item(1)).center());
    ASSERT_EQ(form.lvWifi->currentRow(), 1);
    // 128 characters, more than the key field holds.
    std::string key = std::string(128, 'k');
    // Clicks Set, answers the input dialog with key and checks its prompt asks for the Wi-Fi
    // password.
    auto setWithKey = [&] {
        std::string prompt;
        EXPECT_EQ(OpensWindow([&] { Click(form.btnSet); }, [&](QWidget* q) { prompt = AnswerTextInput(q, key); }), "QInputDialog");
        EXPECT_EQ(prompt, GetResString("IDS_WIFIPWD"));
    };
    w->desktop.Clear();
    setWithKey();
    EXPECT_TRUE(HasMessage("IDS_ERRSETWIFI"));
    // The refused key sends no message 11.
    EXPECT_EQ(Count(id, 11), 0);

    // The camera refuses: the form says so and stays.
    key = "secret key&1";
    // camsim refuses the next message 11.
    ASSERT_TRUE(w->cams.FailSet(id, 11));
    w->desktop.Clear();
    setWithKey();
    EXPECT_TRUE(HasMessage("IDS_ERRSETWIFI"));
    // A refused set leaves the form open with result 0.
    EXPECT_EQ(form.result(), 0);

    // Accepted: the camera matched the network's three integers and the decoded name.
    w->desktop.Clear();
    // The refusal covered only the previous set, as the success here expects.
    setWithKey();
    EXPECT_TRUE(HasMessage("IDS_SUCCSETWIFI"));
    EXPECT_EQ(form.result(), 1);
    // Two 11s: the refused one and this one; the too-long key sent none.
    EXPECT_EQ(Count(id, 11), 2);
}

TEST_F(P2PSetTest, PasswordChangeThenReconnectWithTheNewPassword) {
    const std::string id = "KVP2PPWD000001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    {
        TfrmModifyPwd_925 form;
        form.SetDevice(id, "cam-pw");
        form.show();
        struct Case { const char* a; const char* b; const char* key; };
        // A mismatched pair, a matching pair the form still refuses for its characters, and an
        // empty pair, each with its own message.
        for (const Case& c : {Case{"abc1", "abc2", "IDS_ERRPWD"}, Case{"new_pw1", "new_pw1", "IDS_ILLCHAR"},
                              Case{"", "", "IDS_PWDNOTEMPTY"}}) {
            w->desktop.Clear();
            Type(form.edNewPwd, c.a);
            Type(form.edConfirmPwd, c.b);
            Click(form.btnOK);
            EXPECT_TRUE(HasMessage(c.key)) << c.key;
        }
        // None of the refused attempts reached the camera.
        EXPECT_EQ(w->cams.Password(id), "cam-pw");
        w->desktop.Clear();
        Type(form.edNewPwd, "NewPw42");
        Type(form.edConfirmPwd, "NewPw42");
        Click(form.btnOK);
        EXPECT_TRUE(HasMessage("IDS_CHANGEDEVPWDSUCC"));
        // Changed and NewPwd report the change, which the dialog test relies on.
        EXPECT_TRUE(form.Changed());
        EXPECT_EQ(form.NewPwd(), "NewPw42");
    }
    // Checked after the form's scope ends, so the camera's password outlasts the form.
    EXPECT_EQ(w->cams.Password(id), "NewPw42");

    // The old password no longer opens the camera.
    kv::TP2PTimeouts t;
    // A shorter connect wait, so the attempt with the old password fails fast; it is put back to
    // the default before the new password is tried.
    t.ConnectMs = 1500;
    kv::SetP2PTimeouts(t);
    {
        auto host2 = MakeHost();
        auto* old = Page925(host2.get(), id, "cam-pw");
        w->desktop.Clear();
        Click(old->btnGet);
        // Checked right after the click, so the failing connect ends within it and leaves the tabs
        // disabled.
        EXPECT_FALSE(old->tsDate->isEnabled());
        EXPECT_TRUE(HasMessage("IDS_ERR_CONNECT_DEV"));
    }
    t.ConnectMs = kv::TP2PTimeouts{}.ConnectMs;
    kv::SetP2PTimeouts(t);
    // The new one does.
    auto host = MakeHost();
    auto* page = Page925(host.get(), id, "NewPw42");
    Click(page->btnGet);
    ASSERT_TRUE(WaitFor([&] { return page->tsDate->isEnabled(); })) << "the new password opens the camera; " << Seen(id);
}

TEST_F(P2PSetTest, DialogKeepsTheDevicePasswordInStepWhenCancelledAfterAChange) {
    const std::string id = "KVP2PDLG000001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    // The account lists the camera under the same password camsim holds.
    w->cloud->AddDevice(account, id, "Gate", "admin", "cam-pw");
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        bool pageMade = false;
        std::string shownPwd;
        // Only requests made while the settings dialog is open are logged.
        w->cloud->ClearRequestLog();
        OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_P2P&>(*d);
            EXPECT_TRUE(dlg.PageControl1->isTabVisible(dlg.PageControl1->indexOf(dlg.tabDevParam)));
            ClickTab(dlg.PageControl1, dlg.tabDevParam);
            // The parameter tab must hold a 925 page.
            pageMade = dlg.ParamPage() && dlg.ParamPage()->objectName() == "frmParamSet_925";
            EXPECT_EQ(OpensWindow([&] { Click(dlg.spbModiPwd); }, [&](QWidget* p) {
                          Type(Child<QLineEdit>(p, "edNewPwd"), "Changed7");
                          Type(Child<QLineEdit>(p, "edConfirmPwd"), "Changed7");
                          ClickButton(p, "btnOK");
                      }),
                      "frmModifyPwd_925");
            // Read before Cancel: the dialog's password field already shows the new password.
            shownPwd = dlg.edAuthPwd->text().toStdString();
            Click(dlg.btnCancel);
        });
        const auto log = w->cloud->RequestLog();
        // Some request naming updateDevs must have reached the cloud, even though the dialog was
        // cancelled.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& r) { return r.find("updateDevs") != std::string::npos; }))
            << "the account learns the camera's new password too";
        EXPECT_TRUE(pageMade);
        EXPECT_EQ(shownPwd, "Changed7");
        EXPECT_EQ(w->cams.Password(id), "Changed7");
        EXPECT_EQ(dev->GetPwd(), "Changed7") << "the device follows the camera even though the dialog was cancelled";
    });
}

TEST_F(P2PSetTest, FirmwareCheckAgainstTheServiceAndUpgradeCommand) {
    const std::string id = "KVP2PFIRM00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    auto host = MakeHost();
    auto* page = Page925(host.get(), id);
    Click(page->btnGet);
    ASSERT_TRUE(WaitFor([&] { return page->tsUpgrade->isEnabled(); })) << Seen(id);
    EXPECT_TRUE(page->pcParam->isTabVisible(page->pcParam->indexOf(page->tsUpgrade)));
    // No service configured: there is no built-in one.
    w->desktop.Clear();
    Click(page->spbCheckNewVer);
    EXPECT_TRUE(HasMessage("IDS_UPDATEFM_ERR_GETINFO"));
    EXPECT_TRUE(page->spbUpgrade->isHidden());

    // The server's handler runs on its own thread; lock guards paths against the reads below.
    std::mutex lock;
    std::vector<std::string> paths;
    kvtest::LoopbackHttpServer service([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(lock);
            paths.push_back(r.path);
        }
        // One path per firmware: the version and language, then the second text's version,
        // language and third text; any other path gets 404.
        if (r.path == "/firmware/3.3.50.2/en")
            s.SendAll(kvtest::HttpReply("200 OK", R"({"name":"3.3.60.1","download_server":"fw.example.org","download_file":"sys_3360.bin"})"));
        else if (r.path == "/uifirmware/2.1.0.5/en/uiA")
            s.SendAll(kvtest::HttpReply("200 OK", R"({"name":"2.1.0.6","download_file":"ui_2106.bin"})"));
        else
            s.SendAll(kvtest::HttpReply("404 Not Found", ""));
    });
    // Writes the edition file, keeping the cloud and camsim reachable and adding the loopback
    // firmware service.
    ASSERT_TRUE(kv::WriteEditionFile(w->dir + "oemopt.dat", {{"Lan", "en"},
                                                             {"title", "Korvelin2"},
                                                             {"webservice", "127.0.0.1:" + std::to_string(w->cloud->Port())},
                                                             {"P2PServer", w->cams.Address()},
                                                             {"firmwareservice", "127.0.0.1:" + std::to_string(service.Port())}}));
    w->desktop.Clear();
    Click(page->spbCheckNewVer);
    EXPECT_TRUE(w->desktop.MessageBoxes().empty());
    {
        std::lock_guard<std::mutex> g(lock);
        // Both queries went out, system firmware first.
        EXPECT_EQ(paths, (std::vector<std::string>{"/firmware/3.3.50.2/en", "/uifirmware/2.1.0.5/en/uiA"}));
    }
    // The new-version label joins both answers' names with a semicolon.
    EXPECT_EQ(page->lblNewVer->text().toStdString(), GetResString("IDS_UPDATEFM_NEWVER") + "3.3.60.1;2.1.0.6");
    ASSERT_FALSE(page->spbUpgrade->isHidden());

    w->desktop.QueueMessageBoxAnswer(kv::IDYES);
    Click(page->spbUpgrade);
    EXPECT_TRUE(HasMessage("IDS_UPGRADE_SENT"));
    // The upgrade order is a 388-byte block 50: server at offset 0, file at 64, and 0 at 128 for
    // the system firmware.
    ASSERT_TRUE(WaitFor([&] { return w->cams.Param(id, 50).size() == 388; }));
    const auto order = w->cams.Param(id, 50);
    EXPECT_EQ(kv::BlockText(order, 0, 64), "fw.example.org");
    EXPECT_EQ(kv::BlockText(order, 64, 64), "sys_3360.bin");
    EXPECT_EQ(I32(order, 128), 0) << "the system firmware first";

    // A version text that is no plain path segment never reaches the service.
    const std::string odd = "KVP2PFIRM00002";
    ASSERT_NO_FATAL_FAILURE(AddCam(odd, "1/../x"));
    auto host2 = MakeHost();
    auto* page2 = Page925(host2.get(), odd);
    Click(page2->btnGet);
    ASSERT_TRUE(WaitFor([&] { return page2->tsUpgrade->isEnabled(); }));
    // The service's request count before the check; it must stay the same.
    const int served = service.Served();
    w->desktop.Clear();
    Click(page2->spbCheckNewVer);
    EXPECT_TRUE(HasMessage("IDS_UPDATEFM_ERR_GETINFO"));
    EXPECT_EQ(service.Served(), served);
}

TEST_F(P2PSetTest, The922PageAndFormsShowTheFailureWithoutAndWithAFakePlugin) {
    // No 922 folder means no 922 plug-in, so Get reports the connection error.
    fs::remove_all(w->dir + "922");
    auto host = MakeHost();
    auto* page = static_cast<TfrmParamSet_922*>(TfrmParamSet_Base::CreateForType(host.get(), 922));
    ASSERT_TRUE(page);
    page->SetOnGetConnection([](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        IsHost = false;
        Address = "ABCDEFGHIJKLMNOPQRST";
        Acc = "admin";
        Pwd = "pw";
    });
    Click(page->btnApp);
    EXPECT_TRUE(HasMessage("IDS_FIRSTGET"));
    w->desktop.Clear();
    Click(page->btnGet);
    EXPECT_TRUE(HasMessage("IDS_ERR_CONNECT_DEV")) << "no 922 plug-in here";
    // A failed Get leaves the video quality combo hidden.
    EXPECT_TRUE(page->cmbVQ->isHidden());

    // A plug-in that connects but has none of the 922 entry points.
    fs::create_directories(w->dir + "922");
    // A plug-in copied from KV_FAKE_DEVDLL connects but lacks the 922 entry points, so Get reports
    // a parameter error instead.
    fs::copy_file(KV_FAKE_DEVDLL, w->dir + "922/DevDll_922.so", fs::copy_options::overwrite_existing);
    auto host2 = MakeHost();
    auto* page2 = static_cast<TfrmParamSet_922*>(TfrmParamSet_Base::CreateForType(host2.get(), 922));
    page2->SetOnGetConnection([](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        IsHost = false;
        Address = "ABCDEFGHIJKLMNOPQRST";
        Acc = "admin";
        Pwd = "pw";
    });
    w->desktop.Clear();
    Click(page2->btnGet);
    EXPECT_TRUE(HasMessage("IDS_ERRGETPAMATER"));
    EXPECT_TRUE(page2->cmbVQ->isHidden());

    TfrmModifyPwd_922 pwd;
    pwd.SetDevice("ABCDEFGHIJKLMNOPQRST", "pw");
    pwd.show();
    w->desktop.Clear();
    // Spaces count as empty, as the trimming of " fresh9 " in the last test also shows.
    Type(pwd.edNewPwd, "  ");
    Click(pwd.btnOK);
    EXPECT_TRUE(HasMessage("IDS_PWDNOTEMPTY"));
    w->desktop.Clear();
    Type(pwd.edNewPwd, "abc");
    Click(pwd.btnOK);
    // Without the entry points the change fails and Changed stays false.
    EXPECT_TRUE(HasMessage("IDS_CHANGEPWDFAIL"));
    EXPECT_FALSE(pwd.Changed());

    TfrmSetWifi_922 wifi;
    wifi.SetDevice("ABCDEFGHIJKLMNOPQRST", "pw");
    wifi.show();
    w->desktop.Clear();
    Click(wifi.btnSearch);
    EXPECT_TRUE(HasMessage("IDS_ERR_CONNECT_DEV"));
    EXPECT_EQ(wifi.lvWifi->count(), 0);
    // Removes the plug-in so later tests find no 922 folder.
    fs::remove_all(w->dir + "922");
}

// Every parameter and PTZ code the plug-in maps to a camera message, through the real plug-in:
// what camsim received and what came back.
TEST_F(P2PSetTest, EveryParameterAndPtzCodeOfThePluginReachesCamsimAndAnswers) {
    const std::string id = "KVP2PCODE00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.5.10.2"));
    std::mutex lock;
    std::vector<std::pair<int, std::vector<uint8_t>>> data;
    std::vector<std::pair<int, int>> results;
    // A 925 binding to the camera with the same account and password as the pages use.
    auto dll = kv::MakeP2PBinding(925, "admin", "cam-pw", id);
    ASSERT_TRUE(dll);
    // Both callbacks add under lock, since the test thread reads the same vectors while waiting.
    dll->SetOnGetParam([&](int Code, const uint8_t* Data, int Len) {
        std::lock_guard<std::mutex> g(lock);
        // A length of zero or less stores an empty block.
        data.emplace_back(Code, std::vector<uint8_t>(Data, Data + (Len > 0 ? Len : 0)));
    });
    dll->SetOnSetParam([&](int Code, int Result) {
        std::lock_guard<std::mutex> g(lock);
        results.emplace_back(Code, Result);
    });
    // Connect must return 0, and the connection is then waited on before any request.
    ASSERT_EQ(dll->Connect(0), 0);
    ASSERT_TRUE(WaitFor([&] { return dll->IsNetConnected(); }));

    // Searches newest first, so the latest answer for a code wins.
    auto dataFor = [&](int code, std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = data.rbegin(); it != data.rend(); ++it)
            if (it->first == code) {
                out = it->second;
                return true;
            }
        return false;
    };
    auto resultFor = [&](int code, int& out) {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = results.rbegin(); it != results.rend(); ++it)
            if (it->first == code) {
                out = it->second;
                return true;
            }
        return false;
    };

    // Gets: code, message sent, message whose payload comes back under the code.
    struct Get { int code, sent, answer; };
    // Code, message sent, block answered; example: 0x2016 sends 4 and must return block 37.
    const Get gets[] = {{0x2001, 4, 34}, {0x2003, 4, 35}, {0x2005, 4, 36}, {0x2007, 4, 33}, {0x2009, 4, 32}, {0x2013, 4, 31},
                        {0x2016, 4, 37}, {0x2018, 4, 38}, {0x2011, 14, 14}, {0x2014, 20, 20}, {0x2021, 22, 22},
                        {0x2027, 2, 2}, {0x2701, 13, 13}, {0x2834, 52, 52}, {0x2837, 55, 55}, {0x2839, 57, 57}};
    for (const Get& g : gets) {
        {
            std::lock_guard<std::mutex> l(lock);
            // Cleared per code, so an earlier answer cannot end this code's wait.
            data.clear();
        }
        const size_t before = w->cams.MessageLog(id).size();
        EXPECT_EQ(dll->GetParam(g.code), 0) << g.code;
        std::vector<uint8_t> got;
        ASSERT_TRUE(WaitFor([&] { return dataFor(g.code, got); })) << std::hex << g.code;
        // The camera may note the request a moment after its answer went out.
        ASSERT_TRUE(WaitFor([&] { return w->cams.MessageLog(id).size() > before; })) << std::hex << g.code;
        const auto log = w->cams.MessageLog(id);
        // The first message logged after the baseline must be the one this code sends.
        EXPECT_EQ(log[before].type, g.sent) << std::hex << g.code;
        auto expect = w->cams.Param(id, g.answer);
        // The sizes must match before the blocks are compared.
        ASSERT_EQ(got.size(), expect.size()) << std::hex << g.code;
        // The first four bytes are zeroed on both sides before comparing, leaving only the rest to
        // match.
        if (g.answer == 37) std::fill_n(expect.begin(), 4, 0), std::fill_n(got.begin(), 4, 0);   // the camera's clock runs on
        EXPECT_EQ(got, expect) << std::hex << g.code;
    }

    // Sets: code, message, payload, the message whose stored block must equal the payload (0:
    // none), the result expected (INT32_MIN: the camera answers none).
    auto block = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
        return b;
    };
    // Carries the current account and password, so the write leaves the camera's password
    // "cam-pw", as the check after the loop expects.
    std::vector<uint8_t> pwd(384, 0);
    kv::PutBlockText(pwd, 256, 64, "admin");
    kv::PutBlockText(pwd, 320, 64, "cam-pw");
    // The three integers go in the reverse of the order AddCam lists the first network's.
    std::vector<uint8_t> wifi(812, 0);
    kv::PutBlockI32(wifi, 0, 1);
    kv::PutBlockText(wifi, 4, 128, "Home%20net");
    kv::PutBlockI32(wifi, 132, 33);
    kv::PutBlockI32(wifi, 136, 22);
    kv::PutBlockI32(wifi, 140, 11);
    std::vector<uint8_t> date(76, 0);
    kv::PutBlockI32(date, 0, 1700000000);
    kv::PutBlockI32(date, 4, -3600);
    kv::PutBlockI32(date, 8, 1);
    kv::PutBlockText(date, 12, 64, "ntp.example.org");
    std::vector<uint8_t> user(64, 0);
    kv::PutBlockText(user, 0, 64, "admin");
    // An embedded zero: only "hello", 5 bytes, is expected to reach the camera.
    std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', 0, 'x'};
    std::vector<uint8_t> arm(24, 0);
    std::vector<uint8_t> sensor(144, 0);
    kv::PutBlockI32(sensor, 0, 5);
    kv::PutBlockI32(sensor, 4, 3);
    kv::PutBlockText(sensor, 8, 64, "Kitchen");
    std::vector<uint8_t> preset(144, 0);
    kv::PutBlockI32(preset, 0, 5);
    kv::PutBlockI32(preset, 140, 9);
    // Removes slot 0.
    std::vector<uint8_t> remove(144, 0);
    kv::PutBlockI32(remove, 0, 0);
    struct Set { int code, sent; std::vector<uint8_t> payload; int stored; int result; bool apply; };
    const Set sets[] = {
        {0x2000, 7, block(16, 1), 7, 1, true},     {0x2002, 10, pwd, 0, 1, true},         {0x2004, 15, block(20, 2), 15, 1, false},
        {0x2006, 17, block(24, 3), 17, 1, false},  {0x2008, 16, block(28, 4), 16, 1, false}, {0x2010, 19, block(40, 5), 19, 1, false},
        {0x2012, 11, wifi, 0, 1, true},            {0x2015, 12, date, 0, 1, false},       {0x2017, 18, block(132, 6), 38, 1, false},
        {0x2022, 28, block(116, 7), 0, 1, false},  {0x2024, 49, user, 0, 0, false},       {0x2702, 39, text, 0, 1, false},
        {0x2801, 50, block(388, 8), 50, 1, false}, {0x2833, 51, arm, 0, INT32_MIN, false}, {0x2836, 54, sensor, 0, INT32_MIN, false},
        {0x2838, 56, preset, 0, INT32_MIN, false}, {0x2835, 53, remove, 0, INT32_MIN, false}};
    for (const Set& s : sets) {
        const size_t before = w->cams.MessageLog(id).size();
        EXPECT_EQ(dll->SetParam(s.code, s.payload.data(), static_cast<int>(s.payload.size())), 0) << std::hex << s.code;
        int r = 0;
        // Codes that get an answer are waited on through their result; the others through the log.
        if (s.result != INT32_MIN) {
            ASSERT_TRUE(WaitFor([&] { return resultFor(s.code, r); })) << std::hex << s.code;
            EXPECT_EQ(r, s.result) << std::hex << s.code;
            // Results are cleared per code so an earlier result cannot end the next wait.
            std::lock_guard<std::mutex> g(lock);
            results.clear();
        } else {
            ASSERT_TRUE(WaitFor([&] { return w->cams.MessageLog(id).size() > before; })) << std::hex << s.code;
        }
        const auto log = w->cams.MessageLog(id);
        ASSERT_GT(log.size(), before);
        EXPECT_EQ(log[before].type, s.sent) << std::hex << s.code;
        // Every payload arrives at full length except the text, cut at its first zero.
        EXPECT_EQ(log[before].len, s.code == 0x2702 ? 5 : static_cast<int>(s.payload.size())) << std::hex << s.code;
        // Sets marked apply must be followed by message 8 right after them.
        if (s.apply) {
            ASSERT_TRUE(WaitFor([&] { return w->cams.MessageLog(id).size() > before + 1; }));
            EXPECT_EQ(w->cams.MessageLog(id)[before + 1].type, 8) << "an apply follows " << std::hex << s.code;
        }
        if (s.stored) {
            // Sets with a stored block must leave that block equal to the payload; 0x2017 is
            // stored under 38.
            EXPECT_EQ(w->cams.Param(id, s.stored), s.payload) << std::hex << s.code;
        }
    }
    // What the stateful writes left behind.
    const auto d = w->cams.Param(id, 37);
    EXPECT_EQ(I32(d, 4), -3600);
    EXPECT_EQ(kv::BlockText(d, 12, 64), "ntp.example.org");
    const auto sd = w->cams.Param(id, 22);
    const auto sent = block(116, 7);
    // The card block's first 100 bytes are the sent ones.
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 100, sd.begin()));
    // Record 5 starts at 4 + 5 * 144 = 724: the sensor write put "Kitchen" at 732 and the preset
    // write put 9 at 864.
    EXPECT_EQ(kv::BlockText(w->cams.Param(id, 55), 4 + 5 * 144 + 8, 64), "Kitchen");
    EXPECT_EQ(I32(w->cams.Param(id, 55), 4 + 5 * 144 + 140), 9);
    EXPECT_EQ(I32(w->cams.Param(id, 52), 4), 1) << "command 0 arms";
    EXPECT_EQ(w->cams.Password(id), "cam-pw");

    // PTZ: command, value, then the camera's log entry (type, a, b).
    struct Ptz { int cmd, value, type, a, b; };
    const Ptz ptz[] = {{0, 0, 3, 0, 0},    {-1, 0, 3, 1, 0},    {1, 0, 3, 4, 0},     {2, 0, 3, 6, 0},    {3, 0, 3, 2, 0},
                       {4, 0, 3, 20, 0},   {-1, 0, 3, 16, 0},   {5, 0, 3, 19, 0},    {6, 0, 6, 17, 1},   {-1, 0, 6, 17, 0},
                       {7, 0, 6, 18, 1},   {-1, 0, 6, 18, 0},   {8, 0, 3, 28, 0},    {9, 0, 3, 29, 0},   {12, 0, 6, 14, 0},
                       {13, 0, 6, 14, 1},  {14, 2, 3, 35, 0},   {15, 2, 3, 34, 0},   {21, 0, 3, 26, 0},  {22, 0, 3, 27, 0},
                       {25, 0, 3, 25, 0},  {94, 0, 3, 94, 0},   {95, 0, 3, 95, 0},   {101, 2, 6, 3, 2},  {102, 1, 6, 0, 1},
                       {103, 768, 6, 13, 768}, {104, 12, 6, 6, 12}, {105, 4, 6, 16, 4}, {106, 2, 6, 5, 2}};
    for (const Ptz& p : ptz) {
        const size_t before = w->cams.PtzLog(id).size();
        // Sends a command with its value and empty remaining arguments.
        dll->PTZ(p.cmd, p.value, 0, "");
        ASSERT_TRUE(WaitFor([&] { return w->cams.PtzLog(id).size() > before; })) << p.cmd;
        // The first entry logged after the baseline is the one for this command.
        const camsim::PtzEntry e = w->cams.PtzLog(id)[before];
        EXPECT_EQ(e.type, p.type) << p.cmd;
        EXPECT_EQ(e.a, p.a) << p.cmd;
        EXPECT_EQ(e.b, p.b) << p.cmd;
    }
    // The video commands changed the camera's video block.
    const auto v = w->cams.Param(id, 2);
    EXPECT_EQ(I32(v, 24), 2);
    EXPECT_EQ(I32(v, 0), 1);
    EXPECT_EQ(I32(v, 28), 12);
    EXPECT_EQ(I32(v, 20), 2);
    // Command 103's 768 lands in the card block at offset 112.
    EXPECT_EQ(I32(w->cams.Param(id, 22), 112), 768);
    // 26 goes out as a parameter write of the PTZ block.
    const size_t before = w->cams.MessageLog(id).size();
    dll->PTZ(26, 7, 0, "");
    ASSERT_TRUE(WaitFor([&] { return w->cams.MessageLog(id).size() > before; }));
    EXPECT_EQ(w->cams.MessageLog(id)[before].type, 19);
    const auto pb = w->cams.Param(id, 19);
    ASSERT_EQ(pb.size(), 40u);
    // Integers 3 to 7 hold the sent 7; the other five keep 0xEEEEEEEE.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(I32(pb, 4 * i), (i >= 3 && i < 8) ? 7 : static_cast<int32_t>(0xEEEEEEEEu)) << i;
    // The binding is released only after every check.
    kv::ReleaseP2PBinding(dll);
}

namespace {
// A few cameras answering the LAN search on 127.0.0.1: one twice, one marked as ignored, one
// without an ID.
class LanResponder {
public:
    LanResponder() {
        // Port 0 takes any free port on loopback; Port() reports it to the search.
        EXPECT_TRUE(sock_.Bind(0x7F000001, 0));
        thread_ = std::thread([this] {
            uint8_t buf[64];
            while (!stop_) {
                kv::SockAddr from;
                // The 20 ms receive timeout lets the loop see stop_ without a packet arriving.
                const long n = sock_.RecvFrom(buf, sizeof buf, from, 20);
                // Only a 4-byte packet with the search header is answered.
                if (n != 4 || std::memcmp(buf, "DH\x01\x01", 4) != 0) continue;
                // Five replies per search: the second camera twice in different case, the third
                // marked ignored, and one with an empty ID.
                for (const auto& r : {Reply("KVLANCAM000001", "127.0.0.1", 0), Reply("kvlancam000002", "127.0.0.2", 0),
                                      Reply("KVLANCAM000002", "127.0.0.2", 0), Reply("KVLANCAM000003", "127.0.0.3", 1),
                                      Reply("", "127.0.0.4", 0)})
                    sock_.SendTo(from, r.data(), r.size());
                // Counted after the replies are sent.
                ++searches_;
            }
        });
    }
    ~LanResponder() {
        // Set before join; the thread sees it within one receive timeout.
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return sock_.Port(); }
    int Searches() const { return searches_; }
    static std::vector<uint8_t> Reply(const std::string& id, const std::string& ip, uint8_t ignore) {
        // A 548-byte reply: header, IP at 4, ID at 92, name at 124, and the ignore flag at byte
        // 302.
        std::vector<uint8_t> v(548, 0);
        std::memcpy(v.data(), "DH\x01\x08", 4);
        kv::PutBlockText(v, 4, 16, ip);
        kv::PutBlockText(v, 92, 32, id);
        kv::PutBlockText(v, 124, 80, "Camera");
        v[90] = 80;
        v[302] = ignore;
        return v;
    }

private:
    kv::UdpSocket sock_;
    // Atomic, since the thread and the test both use them.
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::thread thread_;
};
}  // namespace

TEST_F(P2PSetTest, LanListShowsEachCameraOnceAndRefusesConfiguredOnes) {
    LanResponder lan;
    // The search goes to the responder on loopback, from any free port.
    TLanSearchNet net;
    net.Broadcast = kv::kLoopback;
    net.Port924 = lan.Port();
    net.Local924 = 0;

    TfrmFind_P2P form(nullptr, net);
    // The second camera is listed here with a dash and capitals, yet its row is greyed and refused
    // below, so the form counts them as the same ID.
    form.SetExistingIDs(";KVLAN-CAM000002;OTHER");
    ASSERT_TRUE(WaitFor([&] { return !form.Searching(); }));
    // The first spelling of the twice-reported camera is the one kept.
    ASSERT_EQ(form.lvDevice->topLevelItemCount(), 2) << "one row per camera; ignored and empty IDs left out";
    EXPECT_EQ(form.lvDevice->topLevelItem(0)->text(0), "KVLANCAM000001");
    EXPECT_EQ(form.lvDevice->topLevelItem(0)->text(1), "127.0.0.1");
    EXPECT_EQ(form.lvDevice->topLevelItem(1)->text(0), "kvlancam000002");
    EXPECT_EQ(form.lvDevice->topLevelItem(0)->foreground(0).color(), QColor(0, 0, 0));
    EXPECT_EQ(form.lvDevice->topLevelItem(1)->foreground(0).color(), QColor(128, 128, 128));

    // No row is chosen before the list first takes the focus (then its first row is the current one).
    Click(form.btnOK);
    EXPECT_EQ(form.result(), 0) << "nothing selected";
    form.show();
    ClickNode(form.lvDevice, form.lvDevice->topLevelItem(1));
    Click(form.btnOK);
    EXPECT_EQ(form.result(), 0);
    ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
    // Choosing an already configured camera shows IDS_ADDREXIST with its ID.
    EXPECT_EQ(w->desktop.MessageBoxes()[0].text, kv::FormatResString("IDS_ADDREXIST", {std::string("kvlancam000002")}));

    // Through the settings dialog: the chosen camera's ID goes into the UID edit. No main window
    // here: its look-ups are left empty.
    DevDialogHost() = TDevDialogHost{};
    TfrmRemote_DevSet_P2P dlg;
    dlg.SetLanSearchNet(net);
    dlg.show();
    EXPECT_EQ(OpensWindow([&] { Click(dlg.spbFind); }, [&](QWidget* d) {
                  auto& f = static_cast<TfrmFind_P2P&>(*d);
                  EXPECT_TRUE(WaitFor([&] { return !f.Searching(); }));
                  ASSERT_GT(f.lvDevice->topLevelItemCount(), 0);
                  ClickNode(f.lvDevice, f.lvDevice->topLevelItem(0));
                  Click(f.btnOK);
              }),
              "frmFind_P2P");
    EXPECT_EQ(dlg.edDnsID->text(), "KVLANCAM000001");
    // At least one search per form.
    EXPECT_GE(lan.Searches(), 2);
}

TEST_F(P2PSetTest, PageGoingAwayDuringItsConnectionWaitEndsTheWait) {
    const std::string id = "KVP2PGONE00001";
    ASSERT_NO_FATAL_FAILURE(AddCam(id, "3.3.50.2"));
    // A 3 s login delay keeps the page waiting on its connection.
    ASSERT_TRUE(w->cams.SetLoginDelay(id, 3000));
    auto host = MakeHost();
    QPointer<TfrmParamSet_925> page = Page925(host.get(), id);
    bool waited = false;
    // After 100 ms, inside the page's wait, records that it is waiting and destroys the host and
    // the page with it.
    QTimer::singleShot(100, [&] {
        waited = page && page->Waiting();
        host.reset();
    });
    // The timer fires during Refresh, so Refresh runs events while it waits; it must return once
    // its page is gone.
    page->Refresh();
    EXPECT_TRUE(waited);
    // The QPointer goes null once the page is destroyed.
    EXPECT_FALSE(page);
    ASSERT_TRUE(w->cams.SetLoginDelay(id, 0));
}

// Posts beyond kMaxWaiting are refused; after processEvents runs the queued ones there is room
// again, and with a null target Post refuses.
TEST(P2PUiPost, ACameraThatFloodsCannotFillTheUiQueue) {
    QObject target;
    kv::TUiPost post;
    post.SetTarget(&target);
    int ran = 0, accepted = 0;
    for (int i = 0; i < 1000; ++i) accepted += post.Post([&] { ++ran; }) ? 1 : 0;
    EXPECT_EQ(accepted, kv::TUiPost::kMaxWaiting);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, kv::TUiPost::kMaxWaiting);
    EXPECT_TRUE(post.Post([&] { ++ran; })) << "room again once the queue drained";
    post.SetTarget(nullptr);
    EXPECT_FALSE(post.Post([&] { ++ran; }));
}

TEST_F(P2PSetTest, ATwentyCharacterUidGetsThe922PageAndForms) {
    const std::string id = "KVP2P922ABCDEFGHIJKL";   // 20 characters: the outside plug-in's camera
    // A 20-character ID, which the dialog must serve with the 922 page and forms.
    w->cloud->AddDevice(account, id, "Shed", "admin", "pw922");
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 1u);
        std::vector<std::string> shown;
        std::string page;
        // The inner pushes run during the call and its return value is pushed last. Example:
        // {SetWifi, ModifyPwd, DevSet} becomes {DevSet, SetWifi, ModifyPwd} after the rotate.
        shown.push_back(OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_P2P&>(*d);
            ClickTab(dlg.PageControl1, dlg.tabDevParam);
            if (dlg.ParamPage()) page = dlg.ParamPage()->objectName().toStdString();
            shown.push_back(OpensWindow([&] { Click(dlg.spbSetWifi); }));
            shown.push_back(OpensWindow([&] { Click(dlg.spbModiPwd); }));
            Click(dlg.btnCancel);
        }));
        std::rotate(shown.begin(), shown.end() - 1, shown.end());   // the settings dialog opened first
        EXPECT_EQ(page, "frmParamSet_922");
        EXPECT_EQ(shown, (std::vector<std::string>{"frmRemote_DevSet_P2P", "frmSetWifi_922", "frmModifyPwd_922"}));
        // Cancel after only opening forms leaves the device's password as it was.
        EXPECT_EQ(form.Devices()[0]->GetPwd(), "pw922") << "nothing changed";
    });
}

TEST(P2PZones, ZoneItemsAndValuesMatchBothWays) {
    EXPECT_EQ(TfrmParamSet_925::ZoneValue(23), -28800) << "GMT +08:00";
    EXPECT_EQ(TfrmParamSet_925::ZoneItem(-28800), 23);
    EXPECT_EQ(TfrmParamSet_925::ZoneItem(39600), 0);
    EXPECT_EQ(TfrmParamSet_925::ZoneItem(-43200), 28);
    EXPECT_EQ(TfrmParamSet_925::ZoneItem(-12345), -1) << "a value not in the table selects nothing";
    // Indexes 0 to 28 round-trip through ZoneValue and ZoneItem.
    for (int i = 0; i < 29; ++i) EXPECT_EQ(TfrmParamSet_925::ZoneItem(TfrmParamSet_925::ZoneValue(i)), i);
}

TEST_F(P2PSetTest, The922PageAndFormsThroughAPluginThatHasTheirEntryPoints) {
    fs::create_directories(w->dir + "922");
    const std::string lib = w->dir + "922/DevDll_922.so";
    // This plug-in has the 922 entry points and records what it receives.
    fs::copy_file(KV_FAKE_DEVDLL_922, lib, fs::copy_options::overwrite_existing);
    auto connection = [](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        IsHost = false;
        Address = "ABCDEFGHIJKLMNOPQRST";
        Acc = "admin";
        Pwd = "pw";
    };
    auto host = MakeHost();
    auto* page = static_cast<TfrmParamSet_922*>(TfrmParamSet_Base::CreateForType(host.get(), 922));
    page->SetOnGetConnection(connection);
    Click(page->btnGet);
    // The combo shows after Get, so Get ended within the click.
    ASSERT_FALSE(page->cmbVQ->isHidden());
    EXPECT_EQ(page->cmbVQ->currentIndex(), 2);
    EXPECT_EQ(page->cmbMDValue->currentIndex(), 1);
    // RTLD_NOLOAD returns a handle only if the page already loaded the library; it also counts a
    // reference, which the dlclose at the end gives back.
    void* fake = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(fake) << "the page holds the plug-in";
    // Test hooks in the plug-in report what the page and forms sent.
    auto setCounts = reinterpret_cast<int (*)(int)>(dlsym(fake, "fake_SetCounts"));
    auto lastPwd = reinterpret_cast<const char* (*)()>(dlsym(fake, "fake_LastPwd"));
    auto lastWifi = reinterpret_cast<const unsigned char* (*)()>(dlsym(fake, "fake_LastWifi"));
    ASSERT_TRUE(setCounts && lastPwd && lastWifi);

    w->desktop.Clear();
    Click(page->btnApp);
    // Apply with nothing changed sends nothing and says nothing.
    EXPECT_TRUE(w->desktop.MessageBoxes().empty()) << "no change, nothing said";
    Pick(page->cmbMDValue, 3);
    Click(page->btnApp);
    EXPECT_TRUE(HasMessage("IDS_SUCCSETPAMATER"));
    EXPECT_EQ(setCounts(1), 1);
    EXPECT_EQ(setCounts(0), 0);
    w->desktop.Clear();
    Pick(page->cmbVQ, 4);
    Click(page->btnApp);
    // A video quality change gives the second success message.
    EXPECT_TRUE(HasMessage("IDS_SUCCSETPAMATER2"));
    Click(page->btnGet);
    // A new Get reads back both changed values.
    EXPECT_EQ(page->cmbVQ->currentIndex(), 4);
    EXPECT_EQ(page->cmbMDValue->currentIndex(), 3);

    TfrmModifyPwd_922 pwd;
    pwd.SetDevice("ABCDEFGHIJKLMNOPQRST", "pw");
    pwd.show();
    w->desktop.Clear();
    // The new password is trimmed before it is sent: " fresh9 " arrives as "fresh9".
    Type(pwd.edNewPwd, " fresh9 ");
    Click(pwd.btnOK);
    EXPECT_TRUE(HasMessage("IDS_CHANGEPWDSUCC"));
    EXPECT_TRUE(pwd.Changed());
    EXPECT_EQ(pwd.NewPwd(), "fresh9");
    EXPECT_STREQ(lastPwd(), "fresh9");

    TfrmSetWifi_922 wifi;
    wifi.SetDevice("ABCDEFGHIJKLMNOPQRST", "pw");
    wifi.show();
    Click(wifi.btnSearch);
    ASSERT_EQ(wifi.lvWifi->count(), 2);
    EXPECT_EQ(wifi.lvWifi->item(1)->text(), "Attic");
    QTest::mouseClick(wifi.lvWifi->viewport(), Qt::LeftButton, {}, wifi.lvWifi->visualItemRect(wifi.lvWifi->item(1)).center());
    ASSERT_EQ(wifi.lvWifi->currentRow(), 1);
    // 32 characters, more than the key field holds, so the set is refused.
    std::string key = std::string(32, 'k');
    auto setWithKey = [&] {
        EXPECT_EQ(OpensWindow([&] { Click(wifi.btnSet); }, [&](QWidget* q) { AnswerTextInput(q, key); }), "QInputDialog");
    };
    w->desktop.Clear();
    setWithKey();
    EXPECT_TRUE(HasMessage("IDS_ERRSETWIFI")) << "a key longer than its field is refused, never cut";
    key = "attic-key";
    w->desktop.Clear();
    setWithKey();
    EXPECT_TRUE(HasMessage("IDS_SUCCSETWIFI"));
    // The record holds the SSID at 0 and the key at 32, then the two bytes checked at 64 and 65.
    const unsigned char* rec = lastWifi();
    EXPECT_STREQ(reinterpret_cast<const char*>(rec), "Attic");
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + 32), "attic-key");
    EXPECT_EQ(rec[64], 5);
    EXPECT_EQ(rec[65], 6);
    dlclose(fake);
}
