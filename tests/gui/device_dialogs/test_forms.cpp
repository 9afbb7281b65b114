// The small forms on their own: schedule entry, type keys, cruise editing, daily actions.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>

#include "device_dialogs/act902.h"
#include "device_dialogs/cruise_set.h"
#include "device_dialogs/ptz_ctrl_panel.h"
#include "device_dialogs/param_set_base.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "device_dialogs/rec_time_add.h"
#include "device_dialogs/select_dev_type.h"
#include "devices/act_mgr.h"
#include "devices/call_url_thread.h"
#include "devices/cruise_thread.h"
#include "devices/video_thread_base.h"
#include "support/loopback_http.h"
#include "devices/remote_dev_base.h"
#include "dlg_world.h"
#include "platform/date_time.h"
#include "platform/ini_file.h"

using namespace dlgtest;

TEST_F(DlgTest, ScheduleEntryWritesOnlyOnOkAndNeedsADay) {
    TRecTimeItem entry;
    // All seven days are set, so every check box starts checked.
    for (auto& d : entry.Days) d = 1;
    // Just under a whole day, about 23:59:59.6, is shown as 23:59:59.
    entry.End = 0.9999958333;
    {
        TfrmRecTime_Add dlg;
        dlg.SetEntry(&entry);
        dlg.show();
        for (QCheckBox* c : dlg.chkWeek) EXPECT_TRUE(c->isChecked());
        EXPECT_EQ(dlg.DateTimePicker1->time(), QTime(0, 0, 0));
        EXPECT_EQ(dlg.DateTimePicker2->time(), QTime(23, 59, 59));
        // Clicking this label clears every day box.
        QTest::mouseClick(dlg.lblUnSelWeek, Qt::LeftButton);
        for (QCheckBox* c : dlg.chkWeek) EXPECT_FALSE(c->isChecked());
        w->desktop.Clear();
        Click(dlg.btnOk);
        // With no day checked, OK shows one message and leaves the form open with result 0.
        EXPECT_EQ(dlg.result(), 0) << "no day: stays open";
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
        EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString("IDS_SEL_WEEK"));
        EXPECT_EQ(entry.Days[0], 1) << "entry untouched";
        // The seventh box maps to `Days[6]`.
        Click(dlg.chkWeek[6]);
        dlg.DateTimePicker1->setTime(QTime(22, 0));
        dlg.DateTimePicker2->setTime(QTime(6, 0));
        Click(dlg.btnOk);
        // A start later than the end is taken as a window running over midnight.
        EXPECT_EQ(dlg.result(), 1) << "a window over midnight is accepted";
    }
    // OK writes every field: day 0 is now off, day 6 on, start 22:00, end 06:00.
    EXPECT_EQ(entry.Days[0], 0);
    EXPECT_EQ(entry.Days[6], 1);
    EXPECT_NEAR(entry.Start, 22.0 / 24, 1e-6);
    EXPECT_NEAR(entry.End, 6.0 / 24, 1e-6);
    {
        TfrmRecTime_Add dlg;
        dlg.SetEntry(&entry);
        dlg.show();
        QTest::mouseClick(dlg.lblSelWeek, Qt::LeftButton);
        Click(dlg.btnCancel);
        // Cancel ends the form with result 2; the days just selected are not written.
        EXPECT_EQ(dlg.result(), 2);
    }
    EXPECT_EQ(entry.Days[0], 0) << "Cancel leaves the entry";
}

TEST(DevTypeKey, SplitsBackWithoutOverflow) {
    // Each id, main type and subtype must come back unchanged after making the key and splitting
    // it, large values included.
    struct Case { int id, maintype, subtype; } cases[] = {{922, 922, 0}, {2146, 999, 999}, {2147, 999, 999}, {900000, 1, 2}};
    for (const Case& c : cases) {
        const auto k = TfrmSelectDevType::SplitTypeKey(TfrmSelectDevType::MakeTypeKey({c.id, c.maintype, c.subtype}));
        EXPECT_EQ(k.id, c.id);
        EXPECT_EQ(k.maintype, c.maintype);
        EXPECT_EQ(k.subtype, c.subtype);
    }
}

namespace {
std::shared_ptr<TRemote_Dev_Base> NewCam(const std::string& id) {
    // A type-922 device whose address is the given id.
    auto dev = TRemote_Dev_Base::CreateDevice(922, 0, nullptr, id, 922);
    dev->SetDnsID(id);
    return dev;
}

TCruise Cruise(const std::string& name) {
    TCruise c;
    c.Name = name;
    // One point per cruise, enough for the cruise lists.
    c.Points = {{1, 30}};
    return c;
}
}  // namespace

TEST_F(DlgTest, DeletingACruiseNeverCallsAnotherOne) {
    // Per case: the cruise called, the row deleted, and the call expected after closing, -1
    // meaning none.
    struct Case { int call; int del; int wantCall; } cases[] = {
        {2, 1, -1},   // the called (third) cruise moves up: chosen again
        {1, 0, -1},   // a cruise before the called one goes: no silent switch to another
        {0, 2, 0},    // a cruise after it goes: the call stays
    };
    for (const Case& c : cases) {
        auto dev = NewCam("KVDLGCRSET0001");
        dev->SetCruises({Cruise("a"), Cruise("b"), Cruise("c")});
        dev->SetCruiseCall(c.call);
        TfrmCruiseSet dlg;
        dlg.SetDevice(dev.get());
        dlg.show();
        EXPECT_TRUE(dlg.chkCallCruise->isChecked());
        EXPECT_EQ(dlg.cmbSpecCruise->currentIndex(), c.call);
        // Selects the row to delete before the delete button.
        ClickNode(dlg.cmbList, dlg.cmbList->topLevelItem(c.del));
        Click(dlg.spbDel);
        ASSERT_EQ(dlg.cmbList->topLevelItemCount(), 2);
        // The rows left are numbered again from 1.
        EXPECT_EQ(dlg.cmbList->topLevelItem(1)->text(0).toStdString(), "2") << "rows renumbered";
        QTest::keyClick(&dlg, Qt::Key_Escape);   // closing without the Close button saves as well
        EXPECT_EQ(dev->GetCruiseCall(), c.wantCall) << "call " << c.call << " delete " << c.del;
        kv::IniFile ini(dev->GetIniFileName());
        EXPECT_EQ(ini.ReadInteger("Cruise", "Count", 0), 2);
        // 99 as default tells a missing key from a stored call.
        EXPECT_EQ(ini.ReadInteger("Cruise", "Call", 99), c.wantCall);
    }
}

TEST_F(DlgTest, CruiseFormsCheckDwellNameAndProposeAName) {
    auto dev = NewCam("KVDLGCRSET0002");
    dev->SetCruises({Cruise("a"), Cruise("b")});
    TfrmCruiseSet set;
    set.SetDevice(dev.get());
    set.show();
    std::string proposed;
    const std::string opened = OpensWindow([&] { Click(set.spbAdd); }, [&](QWidget* d) {
        auto* add = dynamic_cast<TfrmCruiseAdd*>(d);
        ASSERT_TRUE(add);
        proposed = add->edName->text().toStdString();
        Type(add->edName, "  ");
        w->desktop.Clear();
        // A blank name is refused with one message and the form stays open.
        Click(add->btnOK);
        EXPECT_TRUE(add->isVisible());
        EXPECT_EQ(w->desktop.MessageBoxes().size(), 1u);
        Type(add->edName, "Night");
        Click(add->btnOK);   // a cruise without points is accepted
    });
    EXPECT_EQ(opened, "frmCruiseAdd");
    // Two cruises exist, so the proposed name ends in 3.
    EXPECT_EQ(proposed, GetResString("IDS_DEFAULTCRUISENAME") + " 3");
    ASSERT_EQ(dev->GetCruises().size(), 3u);
    EXPECT_EQ(dev->GetCruises()[2].Name, "Night");

    // The position list holds as many entries as the form was built with.
    for (int maxPos : {16, 127}) {
        TfrmCruiseAddPos pos(maxPos);
        pos.show();
        EXPECT_EQ(pos.cmbPos->count(), maxPos);
        TypeNumber(pos.sedTime, 29);
        w->desktop.Clear();
        Click(pos.btnOK);
        EXPECT_EQ(pos.result(), 0);
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
        // A dwell of 29 s is refused with this message; 30 is accepted.
        EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString("IDS_CRUISETIME30"));
        TypeNumber(pos.sedTime, 30);
        Click(pos.btnOK);
        EXPECT_EQ(pos.result(), 1);
    }
}

TEST_F(DlgTest, EveryFormTextComesFromTheLanguageFile) {
    // Keys looked up without a text are gathered from here on.
    kv::ClearLocalizeMissingKeys();
    {
        TfrmRecTime_Add a;
        TfrmSelectDevType b;
        TfrmCruiseSet c;
        TfrmCruiseAdd d;
        TfrmCruiseAddPos e(16);
        TfrmPTZCtrlPanel f(false), g(true);
        TfrmRemote_DevSet_P2P h;
        TfrmAct902 i;
        TfrmRemote_DevSet_IPx j;
        TfrmRemote_DevSet_Q k;
        TfrmRemote_DevSet_638 l;
        // Each parameter page is built and dropped at once only to look up its texts.
        for (int type : {901, 902, 903, 918}) delete TfrmParamSet_Base::CreateForType(nullptr, type);
    }
    // One failure per key that had no text.
    for (const std::string& key : kv::LocalizeMissingKeys()) ADD_FAILURE() << "no text for " << key;
}

TEST_F(DlgTest, TimedActionDialogWritesOnlyOnOk) {
    // A fresh action has time 0, i.e. midnight, and mode index 0.
    TActInfo act;   // a new action: kind 0, "0", midnight
    act.Param = "0";
    {
        TfrmAct902 dlg;
        dlg.SetActItem(&act);
        dlg.show();
        EXPECT_EQ(dlg.DateTimePicker1->time(), QTime(0, 0, 0));
        EXPECT_EQ(dlg.cmbMode->currentIndex(), 0);
        dlg.DateTimePicker1->setTime(QTime(7, 30));
        Pick(dlg.cmbMode, 1);
        Click(dlg.btnCancel);
    }
    // Cancel writes nothing, so the time is still midnight.
    EXPECT_EQ(act.Time, 0.0) << "Cancel leaves the action";
    {
        TfrmAct902 dlg;
        dlg.SetActItem(&act);
        dlg.show();
        dlg.DateTimePicker1->setTime(QTime(7, 30));
        Pick(dlg.cmbMode, 1);
        Click(dlg.btnOK);
        EXPECT_EQ(dlg.result(), 1);
    }
    // 07:30 is 7.5 / 24 = 0.3125 of a day.
    EXPECT_NEAR(act.Time, 0.3125, 1e-9);
    EXPECT_EQ(act.Kind, 0);
    EXPECT_EQ(act.Param, "1");
    act.Param = "x";
    TfrmAct902 dlg;
    dlg.SetActItem(&act);
    // A parameter that is not a number selects index 0.
    EXPECT_EQ(dlg.cmbMode->currentIndex(), 0) << "a parameter that is no number shows 50HZ";
}

namespace {
// Paths a loopback server saw, in order, with the Authorization header of each.
struct SeenRequests {
    std::mutex lock;
    std::vector<std::string> paths, auth;
    // Both the server's handler and the test take the lock, so counts and lists are read whole.
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return paths.size();
    }
};
}  // namespace

TEST(CameraRequests, UrlCallsOfOneQueueArriveInOrderWithTheirLogin) {
    SeenRequests seen;
    kvtest::LoopbackHttpServer server([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(seen.lock);
            seen.paths.push_back(r.path);
            auto it = r.headers.find("authorization");
            // The header name is looked up in lower case; a request without it records an empty
            // string.
            seen.auth.push_back(it == r.headers.end() ? "" : it->second);
        }
        // The first start answers late, so a stop sent on its own would arrive first.
        if (r.path == "/ptz?cmd=0") std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a slow start
        s.SendAll(kvtest::HttpReply("200 OK", "ok"));
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    // This URL has a line break in its path; the expected list below holds no request for it.
    TCallUrlThread::Create(base + "/bad\r\nX-Injected: 1", "admin", "pw", 2000, "cam");
    for (const char* p : {"/ptz?cmd=0", "/ptz?cmd=1", "/ptz?cmd=0", "/ptz?cmd=1"})
        TCallUrlThread::Create(base + p, "admin", "pw", 2000, "cam");
    // Up to 20 s for four requests.
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.Count() >= 4; }, 20000));
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{"/ptz?cmd=0", "/ptz?cmd=1", "/ptz?cmd=0", "/ptz?cmd=1"}))
        << "a stop never overtakes its start; a line break is refused";
    // Each request carries the same Basic login.
    for (const std::string& a : seen.auth) EXPECT_EQ(a, "Basic YWRtaW46cHc=");
}

TEST(CameraRequests, RawCameraRequestsOfOneCameraKeepTheirOrder) {
    SeenRequests seen;
    kvtest::LoopbackHttpServer server([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        // Each /start is held before it is recorded, so only sending in order keeps the list
        // alternating.
        if (r.path == "/start") std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard<std::mutex> g(seen.lock);
            seen.paths.push_back(r.path);
        }
        s.SendAll(kvtest::HttpReply("200 OK", ""));
    });
    for (int i = 0; i < 3; ++i)
        for (const char* p : {"/start", "/stop"})
            TCallPTZThread::Run("127.0.0.1", 0, server.Port(), std::string("GET ") + p + " HTTP/1.1\r\nHost: cam\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.Count() >= 6; }, 20000));
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{"/start", "/stop", "/start", "/stop", "/start", "/stop"}));
}

TEST(CruiseThread, VisitsInTurnWaitsWhileBlockedAndRestartsOnNewPoints) {
    auto c = std::make_shared<TCruiseThread::Control>();
    std::mutex lock;
    std::vector<int> visited;
    std::vector<uint64_t> at;
    std::atomic<bool> canRun{false};
    c->OnGoto = [&](int preset) {
        std::lock_guard<std::mutex> g(lock);
        visited.push_back(preset);
        at.push_back(kv::TickCountMs());
    };
    c->OnCanRun = [&] { return canRun.load(); };
    // 20 ms stand for a second: the dwells of 5 and 30 "seconds" stay far apart.
    c->MsPerSecond = 20;
    auto count = [&] {
        std::lock_guard<std::mutex> g(lock);
        return visited.size();
    };
    // Points are (preset, dwell): preset 1 for 5 s, preset 2 with dwell 0, and a point without a
    // preset for 5 s.
    TCruiseThread::SetPoints(*c, {{1, 5}, {2, 0}, {0, 5}});
    ASSERT_TRUE(TCruiseThread::Run(c));
    QTest::qWait(50);
    // OnCanRun is false, so nothing is visited in the first 50 ms.
    EXPECT_EQ(count(), 0u) << "nothing is visited while the device may not cruise";
    canRun = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= 4; }, 10000));
    // Replacing the points while running: preset 9 is visited as 8 without waiting for the old
    // round to end.
    TCruiseThread::SetPoints(*c, {{9, 5}});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return !visited.empty() && visited.back() == 8;
    }, 10000)) << "new points start at once";
    TCruiseThread::Stop(*c);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_GE(visited.size(), 4u);
    // Preset numbers are 1-based in the points and 0-based on the camera; the point without a preset is passed over.
    EXPECT_EQ(std::vector<int>(visited.begin(), visited.begin() + 4), (std::vector<int>{0, 1, 0, 1}));
    // A point dwells its own time, one without a time 30 seconds; the point without a preset
    // still dwells its 5 before the first point comes again.
    EXPECT_GE(at[1] - at[0], 5u * 20);
    // Second to third visit: preset 2's dwell of 0 counts as 30 s, plus 5 s for the point without
    // a preset, 35 × 20 ms = 700 ms at least.
    EXPECT_GE(at[2] - at[1], (30u + 5) * 20);
    EXPECT_LT(at[1] - at[0], at[2] - at[1]);
}
