// The device tree, the device commands, the housekeeping timer and the window messages of the main
// window, with devices of the test's own (no stream threads) built from real Devs rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <QAction>
#include <QDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app_fixture.h"
#include "fake_devices.h"
#include "app/main_msg_records.h"
#include "core/messages_ids.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/full_screen_with_tool_bar.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "online/tavik.h"
#include "platform/event.h"
#include "platform/ini_file.h"
#include "platform/qt/messages.h"
#include "support/user_actions.h"
#include "tools/cloudsim/cloud_sim.h"

using apptest::AppFolder;
using apptest::FakeDev;
using apptest::UseFakeDevices;

namespace {

class FakeRec : public TRecMgrIntf {
public:
    FakeRec(bool Recording, int Type) : recording(Recording), type(Type) {}
    void Tick(int) override {}
    bool IsRecording() const override { return recording; }
    void StopRecord(bool) override { recording = false; }
    std::string GetFileName() const override { return recording ? "x.avi" : ""; }
    kv::TDateTime GetStartTime() const override { return 0; }
    int GetRecType() const override { return type; }
    bool recording;
    int type;
};

TDevRow Row(const std::string& id, int type, const std::string& group, int ord, const std::string& user = "") {
    TDevRow r;
    r.ID = id;
    r.name = "Name " + id;
    r.devtype = type;
    r.szgroup = group;
    r.ord = ord;
    r.username = user.empty() ? id : user;
    r.Options = "[Global]\nStream=0\n";
    return r;
}

// Rows of set.db: B, G (D, C, S (E)), A at the top level; X has a type without a class.
void SeedTree(const std::string& dir) {
    TAuthData db(dir + "set.db", 0);
    for (const TDevRow& r : {Row("A", 900, "", 2), Row("B", 900, "", 0), Row("G", 0, "", 1), Row("C", 900, "G", 1),
                             Row("D", 900, "g", 0), Row("S", 0, "G", 2), Row("E", 900, "S", 0), Row("X", 77, "", 3)})
        ASSERT_TRUE(db.AppendDevRow(r));
}

FakeDev* Fake(TfrmMain& form, const std::string& id) { return static_cast<FakeDev*>(form.FindDevByID(id).get()); }

std::vector<std::string> TreeTexts(QTreeWidget* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        std::string indent((*it)->parent() ? ((*it)->parent()->parent() ? 2 : 1) : 0, '-');
        out.push_back(indent + (*it)->text(0).toStdString());
    }
    return out;
}

// Waits for `n` ticks of the main window's own timer and runs `after` once each tick's walk is done
// (the test's slot runs after the window's own). False when they did not come within the bound.
bool WaitTicks(TfrmMain& form, int n, const std::function<void(int)>& after = {}) {
    int seen = 0;
    const QMetaObject::Connection c = QObject::connect(form.Timer1, &QTimer::timeout, [&] {
        if (++seen <= n && after) after(seen);
    });
    const bool ok = QTest::qWaitFor([&] { return seen >= n; }, n * form.Timer1->interval() + 10000);
    QObject::disconnect(c);
    return ok;
}

}  // namespace

TEST(DeviceTree, BuildsGroupsInOrderAndNumbersDevices) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        EXPECT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"Name B", "Name G", "-Name D", "-Name C", "-Name S",
                                                                     "--Name E", "Name A"}))
            << "ord order at every level; a group ID matches without regard to case; type 77 skipped";
        const std::pair<const char*, int> indexes[] = {{"B", 1}, {"D", 2}, {"C", 3}, {"E", 4}, {"A", 5}};
        for (auto& [id, index] : indexes) {
            auto dev = form.FindDevByID(id);
            ASSERT_TRUE(dev) << id;
            EXPECT_EQ(dev->GetIndex(), index) << id;
            EXPECT_EQ(form.NodeIcon(form.FindDevNode(dev.get())), NODE_IDLE) << id;
        }
        EXPECT_EQ(form.Devices().size(), 5u);
        EXPECT_EQ(form.FindDevByID("d"), form.FindDevByID("D")) << "IDs compare without case";
        EXPECT_EQ(form.FindDevByName("NAME e"), form.FindDevByID("E"));
        EXPECT_TRUE(kv::FileExists(folder.Dir() + "devs/A")) << "per-device files exported";
        EXPECT_FALSE(form.plDevManager->isVisible());
        // The wall knows the devices in tree order: the first page shows B, D, C, E.
        ASSERT_TRUE(form.FSplitShow);
        std::vector<std::shared_ptr<TRemote_Dev_Base>> page;
        form.FSplitShow->GetPageDevices(page);
        ASSERT_GE(page.size(), 4u);
        EXPECT_EQ(page[0]->GetID(), "B");
        EXPECT_EQ(page[1]->GetID(), "D");
    });
}

TEST(DeviceTree, RightsDecideWhatStartsAndTheLayoutMenuHoldsTheOtherLayouts) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        // An operator who may view A and C only.
        GCurUserRights = Auth_View;
        SetCurUserDevs(";A;C;");
        kvtest::Click(form.btnConnectAll);
        for (const char* id : {"A", "B", "C", "D", "E"})
            EXPECT_EQ(form.FindDevByID(id)->IsStarted(), std::string("AC").find(id) != std::string::npos) << id;
        EXPECT_EQ(form.NodeIcon(form.FindDevNode(form.FindDevByID("A").get())), NODE_STARTED);
        kvtest::Click(form.btnDisConnectAll);
        for (const auto& d : form.Devices()) EXPECT_FALSE(d->IsStarted()) << d->GetID();

        std::vector<std::string> items;
        for (QAction* a : form.findChild<QMenu*>("pmpSplit")->actions()) items.push_back(a->text().toStdString());
        EXPECT_EQ(items, (std::vector<std::string>{"1 + 12", "1 + 5", "1 + 7", "2 x 3", "5 x 5", "6 x 6", "8 x 8"}));
        bool chosen = false;
        kvtest::ChooseFromButtonMenu(form.spbTemplateOther, form.FindLayoutItem("2 x 3"), &chosen);
        ASSERT_TRUE(chosen) << "the layout in the other layouts' menu";
        EXPECT_EQ(form.FSplitShow->LayoutName(), "2 x 3");
        EXPECT_TRUE(form.spbTemplateOther->isChecked());
        EXPECT_FALSE(form.spbTemplate2->isChecked());
        QTest::mouseClick(form.spbTemplate1, Qt::LeftButton);
        EXPECT_EQ(form.FSplitShow->LayoutName(), "1 x 1");
        EXPECT_FALSE(form.spbTemplateOther->isChecked());
        EXPECT_FALSE(form.FindLayoutItem("2 x 3")->isChecked());

        // Full screen moves the wall into its own form and back when that form closes.
        QTest::mouseClick(form.spbFullScrn, Qt::LeftButton);
        ASSERT_TRUE(form.FullScreenForm());
        EXPECT_EQ(form.plShow->window(), form.FullScreenForm());
        QTest::keyClick(form.FullScreenForm(), Qt::Key_Escape);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.FullScreenForm() == nullptr; }, 5000));
        EXPECT_EQ(form.plShow->window(), &form);
        EXPECT_TRUE(form.plShow->isVisible());
        GCurUserRights = Auth_Super;
        SetCurUserDevs("");
    });
    EXPECT_EQ(kv::IniFile(folder.Dir() + "Option.ini").ReadString("Global", "Layout", ""), "1 x 1")
        << "the layout is kept at close";
}

// "Disconnect all" and the close stop every started device, and tell all of them to end before
// the first one is waited for, so many streams close side by side.
TEST(DeviceTree, DisconnectAllAndCloseTellEveryDeviceBeforeWaitingForAny) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        // Five devices: five "begin" in the list's order, then five "stop" in the same order.
        auto expectTogether = [](const std::vector<std::shared_ptr<TRemote_Dev_Base>>& devices, const char* how) {
            ASSERT_EQ(devices.size(), 5u);
            ASSERT_EQ(apptest::gStopTrace.size(), 10u) << how;
            for (size_t i = 0; i < 5; ++i) {
                EXPECT_EQ(apptest::gStopTrace[i], "begin " + devices[i]->GetID()) << how;
                EXPECT_EQ(apptest::gStopTrace[5 + i], "stop " + devices[i]->GetID()) << how;
            }
        };
        apptest::gStopTrace.clear();
        QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
        for (const auto& d : form.Devices()) ASSERT_TRUE(d->IsStarted()) << d->GetID();
        QTest::mouseClick(form.btnDisConnectAll, Qt::LeftButton);
        for (const auto& d : form.Devices()) EXPECT_FALSE(d->IsStarted()) << d->GetID();
        expectTogether(form.Devices(), "disconnect all");

        apptest::gStopTrace.clear();
        QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
        std::vector<std::shared_ptr<TRemote_Dev_Base>> devices = form.Devices();
        form.close();
        for (const auto& d : devices) EXPECT_FALSE(d->IsStarted()) << "closed: " << d->GetID();
        expectTogether(devices, "close");
        apptest::gStopTrace.clear();
    });
}

namespace {

// The status handler of the test's stream devices: a stalling one blocks until the test opens it.
struct HandlerGate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};   // stalling handlers that are blocked
    std::atomic<int> raised{0};   // handlers that ran to their end
    void Open() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        cv.notify_all();
    }
};

// A stream thread that raises its status handler until it is told to end.
class StatusLoopThread : public TVideoThread_Base {
public:
    StatusLoopThread() : TVideoThread_Base("127.0.0.1", "loop", "", "", 0, true) {}
    ~StatusLoopThread() override {
        Terminate();
        WaitFor(kv::kInfinite);
    }

protected:
    void Execute() override {
        while (!Terminated()) {
            RaiseStatusText("loop");
            SleepMs(2);
        }
        ThreadFinished();
    }
};

// A device with a stream thread of its own, stopped as the stream devices are: told to end first
// (gate closed, thread terminated), then its handler waited for and the thread released.
class StreamDev : public FakeDev {
public:
    StreamDev(const std::string& id, int type, const kv::IniFile& ini, const TDevRow& row, HandlerGate& gate,
              bool stalls)
        : FakeDev(id, type, ini, row), gate_(gate), stalls_(stalls) {}
    bool Start() override {
        auto t = std::make_shared<StatusLoopThread>();
        // A stalled handler outlives the device: it holds nothing of it.
        t->SetOnStatusText([&gate = gate_, stalls = stalls_](const std::string&) {
            if (!stalls) {
                ++gate.raised;
                return;
            }
            ++gate.inside;
            std::unique_lock<std::mutex> g(gate.lock);
            gate.cv.wait(g, [&] { return gate.open; });
            --gate.inside;
        });
        {
            std::lock_guard<std::mutex> g(lock_);
            thread_ = t;
        }
        t->Resume();
        return FakeDev::Start();
    }
    std::shared_ptr<TVideoThread_Base> GetThread() override {
        std::lock_guard<std::mutex> g(lock_);
        return thread_;
    }
    void BeginStop() override {
        FakeDev::BeginStop();
        if (auto t = GetThread()) {
            t->CloseEvents();
            t->StopAndTerminate();
        }
    }
    bool Stop() override {
        std::shared_ptr<TVideoThread_Base> t;
        {
            std::lock_guard<std::mutex> g(lock_);
            t.swap(thread_);
        }
        if (t) {
            t->ClearEvents();
            TVideoThread_Base::ReleaseThread(t);
        }
        return FakeDev::Stop();
    }

private:
    HandlerGate& gate_;
    const bool stalls_;
    std::mutex lock_;
    std::shared_ptr<TVideoThread_Base> thread_;
};

}  // namespace

// Closing with streaming devices ends every stream thread; devices whose handlers stall share one
// bound for the whole close: once it has passed, no device waits for its handler again.
TEST(DeviceTree, CloseEndsEveryStreamAndStalledDevicesShareOneBound) {
    const int savedWait = StreamTimeouts().HandlerWaitMs;
    struct Case {
        const char* name;
        std::string stalling;   // IDs whose handler blocks
    } cases[] = {{"every device ends", ""}, {"three devices stall", "ACE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolder folder;
        SeedTree(folder.Dir());
        HandlerGate gate;
        TfrmMain::SetDeviceCreator([&](int Type, int, const kv::IniFile& Ini, const std::string& ID, const TDevRow& R)
                                       -> std::shared_ptr<TRemote_Dev_Base> {
            if (Type == 77) return nullptr;
            return std::make_shared<StreamDev>(ID, Type, Ini, R, gate, c.stalling.find(ID) != std::string::npos);
        });
        // Short enough that the stalled case ends soon, long enough that every healthy thread ends.
        StreamTimeouts().HandlerWaitMs = c.stalling.empty() ? 20000 : 300;
        const int runOut = TVideoThread_Base::HandlerWaitsRunOut();
        std::vector<std::weak_ptr<TVideoThread_Base>> threads;
        folder.Run([&](TfrmMain& form) {
            QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
            ASSERT_EQ(form.Devices().size(), 5u);
            for (const auto& d : form.Devices()) threads.push_back(d->GetThread());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return gate.inside == int(c.stalling.size()) && gate.raised > 0; }, 10000));
            form.close();
            for (const auto& w : threads) {
                auto t = w.lock();
                if (!t) continue;
                EXPECT_TRUE(t->Terminated()) << "every stream thread is told to end";
            }
            if (c.stalling.empty()) {
                EXPECT_EQ(TVideoThread_Base::LiveCount(), 0) << "every stream thread has ended";
            }
            EXPECT_EQ(TVideoThread_Base::HandlerWaitsRunOut(), runOut) << "no device waited for its handler on its own";
            // The program's end waits (bounded) for threads still running: the stalled ones go now.
            gate.Open();
        });
        EXPECT_EQ(kv::IniFile(folder.Dir() + "Option.ini").ReadString("Global", "Layout", ""), "2 x 2")
            << "what the close writes is written";
        EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000)) << "the stalled threads end once their handlers return";
        for (const auto& w : threads)
            EXPECT_TRUE(QTest::qWaitFor([&] { return w.expired(); }, 30000)) << "and are freed";
        TfrmMain::SetDeviceCreator(nullptr);
    }
    StreamTimeouts().HandlerWaitMs = savedWait;
}

TEST(DeviceTree, GroupDeleteBindsItsIdsAndMessagesForDeletedDevicesAreDropped) {
    AppFolder folder;
    {
        TAuthData db(folder.Dir() + "set.db", 0);
        // A group ID that would change a statement built from text.
        const std::string evil = "G\" OR \"1\"=\"1";
        for (const TDevRow& r : {Row("A", 900, "", 0), Row(evil, 0, "", 1), Row("C", 900, evil, 0),
                                 Row("S", 0, evil, 1), Row("E", 900, "S", 0), Row("F", 900, "", 2)})
            ASSERT_TRUE(db.AppendDevRow(r));
    }
    // The group commands are hidden by design: a skin companion that names them shows them.
    std::string companion;
    kv::ReadFileBytes(folder.Dir() + "Skins/default.ini", companion);
    kv::WriteFileAtomic(folder.Dir() + "Skins/default.ini", companion + "\n[frmMain.mnuGroup_Del]\n");
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 4u);
        std::weak_ptr<TRemote_Dev_Base> c = form.FindDevByID("C");
        std::weak_ptr<TRemote_Dev_Base> e = form.FindDevByID("E");
        // Messages naming C and E are queued, then their group goes before they are handled.
        c.lock()->Start();
        e.lock()->PostStatusMessage(form.Handle());
        kv::PostMessage(form.Handle(), WM_DEVICE_ALARM, 0, ALARM_STATE_START, c.lock()->MakeMsgData());
        QTreeWidgetItem* group = form.TreeView->topLevelItem(1);
        ASSERT_TRUE(form.GroupOfNode(group));
        // Deleted from the group's menu, the question answered Yes.
        folder.desktop.QueueMessageBoxAnswer(kv::IDYES);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, group), form.mnuGroup_Del));
        EXPECT_TRUE(c.expired()) << "the device object is freed";
        EXPECT_TRUE(e.expired());
        std::vector<std::string> left;
        for (const TDevRow& r : GAuthData->GetDevRows()) left.push_back(r.ID);
        EXPECT_EQ(left, (std::vector<std::string>{"A", "F"}));
        EXPECT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"Name A", "Name F"}));
        EXPECT_EQ(form.FindDevByID("F")->GetIndex(), 2) << "numbered again";
        // The queued messages arrive and are dropped: a message posted after them is handled after them.
        bool after = false;
        QTimer::singleShot(0, &form, [&] { after = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return after; }, 5000));

        // A message naming a device that is not in the list changes nothing.
        TDevRow outsideRow = Row("Z", 900, "", 0);
        kv::IniFile ini(folder.Dir() + "z.ini");
        auto outside = std::make_shared<FakeDev>("Z", 900, ini, outsideRow);
        kv::Message m;
        m.msg = WM_DEVICE_STATUS;
        m.data = outside->MakeMsgData();
        EXPECT_EQ(form.Perform(m), 0);
        m.msg = WM_DEVICE_ALARM;
        m.lParam = ALARM_STATE_START;
        EXPECT_EQ(form.Perform(m), 0);
    });
}

TEST(HousekeepingTimer, TicksEveryDeviceSoundsErrorsAndStopsRelays) {
    AppFolder folder("en", "[Global]\nAlarmSnd=1\n");
    kv::EnsureDir(folder.Dir() + "Sounds");
    kv::WriteFileAtomic(folder.Dir() + "Sounds/DEVERRALARM.wav", "RIFF");
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        auto sounds = [&] { return folder.desktop.PlayedSounds().size(); };
        FakeDev* a = Fake(form, "A");
        FakeDev* b = Fake(form, "B");
        FakeDev* e = Fake(form, "E");
        a->Start();
        b->Start();
        a->SetDevError(ERRTYPE_CONNECT);
        b->SetDevError(ERRTYPE_VIDEO);
        // The ticks of the window's own timer, counted from the next one on.
        const int aTicks0 = a->ticks.load(), eTicks0 = e->ticks.load();
        const int ticks0 = form.TickCount();
        const size_t sounds0 = sounds();
        ASSERT_TRUE(WaitTicks(form, 9, [&](int i) {
            EXPECT_EQ(sounds() - sounds0, size_t((ticks0 + i) / 3 - ticks0 / 3)) << "tick " << ticks0 + i;
        }));
        EXPECT_EQ(a->ticks.load() - aTicks0, 9);
        EXPECT_EQ(e->ticks.load() - eTicks0, 9) << "every device, started or not";
        EXPECT_EQ(a->lastInterval, 500);
        const int icon = form.NodeIcon(form.FindDevNode(a));
        EXPECT_TRUE(icon == NODE_ERROR || icon == NODE_STARTED);

        // Error alarms paused by the operator: no sound.
        a->SetErrAlarmActive(false);
        b->SetErrAlarmActive(false);
        ASSERT_TRUE(WaitTicks(form, 1));   // a tick that may have begun before the pause
        const size_t before = sounds();
        ASSERT_TRUE(WaitTicks(form, 6));
        EXPECT_EQ(sounds(), before);

        // A relayed connection whose time ran out is stopped by the tick.
        FakeDev* d = Fake(form, "D");
        d->Start();
        d->relayUp = true;
        ASSERT_TRUE(WaitTicks(form, 1));
        EXPECT_FALSE(d->IsStarted());
    });
}

TEST(HousekeepingTimer, ReenteredWalkClosesTheWindowWithoutASecondWalk) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    TfrmMain::SetReentryCloseDelay(0);
    folder.Run([&](TfrmMain& form) {
        FakeDev* a = Fake(form, "A");
        FakeDev* b = Fake(form, "B");
        const int bTicks0 = b->ticks.load();
        bool nested = false;
        // A tick that runs the timer's walk again from inside the walk (as a message loop inside a
        // tick would; Qt itself never fires one timer inside its own slot).
        a->onTick = [&] {
            if (!nested) {
                nested = true;
                form.TimerTick();
            }
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return nested; }, 10000)) << "the window's own timer ticks";
        EXPECT_EQ(b->ticks.load() - bTicks0, 1) << "the nested entry did not walk again";
        EXPECT_FALSE(form.Timer1->isActive());
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.Closed(); }, 10000));
        EXPECT_TRUE(form.Devices().empty());
    });
}

TEST(WindowMessages, RecordsFromLoadedLibraries) {
    AppFolder folder;
    {
        TAuthData db(folder.Dir() + "set.db", 0);
        ASSERT_TRUE(db.AppendDevRow(Row("cam1", 900, "", 0, "192.168.1.1")));
        ASSERT_TRUE(db.AppendDevRow(Row("cam10", 900, "", 1, "192.168.1.10")));
    }
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        FakeDev* cam10 = Fake(form, "cam10");

        // Extended OSD line: found by key when the ID is empty; by a whole address inside a text.
        auto osd = std::make_unique<TExtOSDRecord>();
        std::memset(osd.get(), 0, sizeof(TExtOSDRecord));
        osd->kind = 1;
        std::strcpy(osd->key, "192.168.1.10");
        std::strcpy(osd->text, "one\\ntwo");
        osd->line = 3;
        osd->pos = 2;
        // As a loaded library sends them: through the C entry point to the main window.
        auto send = [&](uint32_t msg, intptr_t w, const void* l) {
            return kv_SendMessageToMain(msg, w, reinterpret_cast<intptr_t>(l));
        };
        EXPECT_EQ(send(WM_SET_DEVICE_EXT_OSD, 0, osd.get()), 0);
        TOSDInfo info;
        cam10->GetOSDInfo(3, info);
        EXPECT_EQ(info.Text, "one\r\ntwo");
        std::memset(osd->key, 0, sizeof(osd->key));
        std::strcpy(osd->addrText, "alarm from 192.168.1.10:80");
        std::memset(osd->text, 'x', sizeof(osd->text));   // no terminator: read within its size
        osd->line = 4;
        EXPECT_EQ(send(WM_SET_DEVICE_EXT_OSD, 0, osd.get()), 0);
        cam10->GetOSDInfo(4, info);
        EXPECT_EQ(info.Text.size(), sizeof(osd->text));
        osd->line = 9;
        EXPECT_EQ(send(WM_SET_DEVICE_EXT_OSD, 0, osd.get()), -1) << "line outside 0..8";
        osd->line = 0;
        osd->kind = 2;
        EXPECT_EQ(send(WM_SET_DEVICE_EXT_OSD, 0, osd.get()), -1) << "another kind";
        EXPECT_EQ(form.FindDevInText("see 192.168.1.1 now")->GetID(), "cam1");
        EXPECT_EQ(form.FindDevInText("see 192.168.1.100 now"), nullptr);

        // Snapshot: 0 only when the file was written.
        std::vector<char> buf(sizeof(TSnapshotRecord) + 512, 0);
        auto* snap = reinterpret_cast<TSnapshotRecord*>(buf.data());
        const std::string good = folder.Dir() + "snap.jpg";
        std::strcpy(snap->path, good.c_str());
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("nobody"), snap), -1) << "unknown ID";
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam10"), snap), -1) << "no picture";
        auto pic = std::make_shared<TDevPicture>();
        pic->Header.biWidth = 32;
        pic->Header.biHeight = 16;
        pic->Header.biBitCount = 24;
        pic->Bits.assign(32 * 16 * 3, 0x80);
        cam10->picture = pic;
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam10"), snap), 0);
        EXPECT_TRUE(kv::FileExists(good));
        const std::string bad = folder.Dir() + "no/such/folder/\x01/snap.jpg";
        kv::WriteFileAtomic(folder.Dir() + "no", "a file, not a folder");
        std::strcpy(snap->path, bad.c_str());
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam10"), snap), -1) << "save failed";
        snap->mode = 1;
        snap->kind = 1;
        snap->maxWidth = 8;
        snap->maxHeight = 8;
        const std::string scaled = folder.Dir() + "scaled.jpg";
        std::strcpy(snap->path, scaled.c_str());
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam10"), snap), 0);

        // Storage low: every device hears of the folder.
        std::string low = "/data/video/";
        EXPECT_EQ(kv::SendMessage(form.Handle(), WM_STORAGE_LOW, 0, reinterpret_cast<intptr_t>(low.c_str())), 0);
        EXPECT_EQ(cam10->stoppedPaths, std::vector<std::string>{low});
    });
}

TEST(DeviceTree, DeletingADeviceAsksTheCloudAccountFirst) {
    AppFolder folder;
    cloudsim::Options co;
    co.dbPath = folder.Dir() + "cloud.db";
    co.pbkdf2Iterations = 1000;
    cloudsim::CloudSim cloud(co);
    ASSERT_TRUE(cloud.Start()) << cloud.Error();
    cloud.AddAccount("carol", "carol-pw", "carol@example.com");
    cloud.AddDevice("carol", "KVDELTEST00001", "One", "admin", "pw");
    cloud.AddDevice("carol", "KVDELTEST00002", "Two", "admin", "pw");
    kv::WriteEditionFile(folder.Dir() + "oemopt.dat", {{"Lan", "en"}, {"title", "Korvelin2"},
                                                       {"webservice", "127.0.0.1:" + std::to_string(cloud.Port())}});
    {
        TAuthData auth(folder.Dir() + "set.db", 0);
        auth.SetOptionStr("autologinid", "carol");
        auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("carol-pw"));
    }
    UseFakeDevices();
    TfrmMain::SetLoginGate([](TfrmMain& f) { return TavikStartupLogin(&f); });
    folder.Run([&](TfrmMain& form) {
        ASSERT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"One", "Two"}));
        auto deleteFirst = [&] {
            QTreeWidgetItem* node = form.TreeView->topLevelItem(0);
            QMenu* menu = kvtest::RightClickTree(form.TreeView, node);
            EXPECT_TRUE(menu && kvtest::ItemShown(form.mnuDev_Del2)) << "deleting needs the signed-in account";
            return kvtest::ClickItem(menu, form.mnuDev_Del2);
        };

        // Refused by the account: the question answered Yes, then an error box with the result,
        // nothing removed.
        cloud.AddHook("deleteDevs", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 22, 1});
        folder.desktop.QueueMessageBoxAnswer(kv::IDYES);
        ASSERT_TRUE(deleteFirst());
        auto boxes = folder.desktop.MessageBoxes();
        ASSERT_EQ(boxes.size(), 2u) << "the question and the error";
        EXPECT_NE(boxes[1].text.find("["), std::string::npos) << boxes[1].text;
        EXPECT_EQ(form.Devices().size(), 2u);
        EXPECT_EQ(cloud.DeviceIds("carol").size(), 2u);

        // Confirmed deletion: the account, the row, the node and the object go together.
        folder.desktop.QueueMessageBoxAnswer(kv::IDYES);
        std::weak_ptr<TRemote_Dev_Base> one = form.FindDevByID("KVDELTEST00001");
        ASSERT_TRUE(deleteFirst());
        EXPECT_TRUE(one.expired());
        EXPECT_EQ(cloud.DeviceIds("carol"), std::vector<std::string>{"KVDELTEST00002"});
        EXPECT_EQ(TreeTexts(form.TreeView), std::vector<std::string>{"Two"});
        EXPECT_EQ(form.FindDevByID("KVDELTEST00002")->GetIndex(), 1);
        EXPECT_FALSE(GAuthData->DevIdExists("KVDELTEST00001"));
    });
}

TEST(DeviceTree, AutoStartDevStartsTheAllowedDevicesOnTheFirstShowOnly) {
    AppFolder folder("en", "[Global]\nAutoStartDev=1\n");
    SeedTree(folder.Dir());
    UseFakeDevices();
    // What the user sees first is the window: when it shows and at its first paint no device has
    // been started yet.
    struct ShowWatch : QObject {
        TfrmMain* form = nullptr;
        int painted = 0, startedAtShow = -1, startedAtPaint = -1;
        static int Started(TfrmMain* f) {
            int n = 0;
            for (const auto& d : f->Devices()) n += d->IsStarted();
            return n;
        }
        bool eventFilter(QObject* o, QEvent* e) override {
            auto* w = qobject_cast<QWidget*>(o);
            auto* main = w ? qobject_cast<TfrmMain*>(w->window()) : nullptr;
            if (!main) return false;
            if (e->type() == QEvent::Show && w == main && startedAtShow < 0) startedAtShow = Started(main);
            if (e->type() == QEvent::Paint && painted++ == 0) startedAtPaint = Started(main);
            return false;
        }
    } watch;
    qApp->installEventFilter(&watch);
    folder.Run([&](TfrmMain& form) {
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const auto& d : form.Devices())
                if (!d->IsStarted()) return false;
            return true;
        }, 10000)) << "every allowed device starts once the window is up";
        qApp->removeEventFilter(&watch);
        EXPECT_EQ(watch.startedAtShow, 0) << "not before the window shows";
        EXPECT_GT(watch.painted, 0);
        EXPECT_EQ(watch.startedAtPaint, 0) << "not inside the show: the window drew itself before any device started";
        // Back from the tray (by a double click on its icon), a device the operator stopped stays stopped.
        auto a = form.FindDevByID("A");
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, form.FindDevNode(a.get())),
                                      form.mnuDev_Disconnect));
        EXPECT_FALSE(a->IsStarted());
        form.GoToTray();
        folder.desktop.ActivateTray(kv::TrayActivation::DoubleClick);
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(a->IsStarted());
    });
    qApp->removeEventFilter(&watch);
}

TEST(DeviceTree, OnlyContinuousRecordingTakesTheRecordingIcon) {
    AppFolder folder("en", "");
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        FakeDev* a = Fake(form, "A");
        a->Start();
        struct Case { bool recording; int type; int icon; } cases[] = {
            {true, 1, NODE_RECORD}, {true, 3, NODE_RECORD2}, {false, 3, NODE_STARTED}, {false, 1, NODE_STARTED},
        };
        for (const Case& c : cases) {
            // The device tells the window that its state changed, as it does when a recording starts.
            a->SetRecorder(std::make_unique<FakeRec>(c.recording, c.type));
            a->PostStatusMessage(form.Handle());
            EXPECT_TRUE(QTest::qWaitFor([&] { return form.NodeIcon(form.FindDevNode(a)) == c.icon; }, 5000))
                << c.recording << " " << c.type << ": " << form.NodeIcon(form.FindDevNode(a));
        }
        a->SetRecorder(nullptr);
    });
}

TEST(MainWindow, MoreMenuHoldsItsItemsInOrderAndShowsToolsThatExist) {
    AppFolder folder;
    folder.DesignedSkin();
    folder.Run([&](TfrmMain& form) {
        std::vector<std::string> names;
        for (QAction* a : form.pmpReg->actions())
            names.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
        EXPECT_EQ(names, (std::vector<std::string>{"mnuDevListInfo", "mnuUserMgr", "mnuLogMgr", "mnuTool_Brennick",
                                                   "mnuHide", "mnuChangeUser", "mnuChangePwd", "-", "mnuAbout",
                                                   "mnuHelp", "-", "mnuUpdateCheck", "mnuAVIPublisher"}));
        EXPECT_TRUE(kvtest::LookAtButtonMenu(form.spbOthers, [&](QMenu*) {
            for (QAction* a : {form.mnuDevListInfo, form.mnuUserMgr, form.mnuLogMgr, form.mnuHide, form.mnuHelp,
                               form.mnuTool_Brennick})
                EXPECT_FALSE(a->isVisible()) << a->objectName().toStdString();
            EXPECT_TRUE(form.mnuChangePwd->isVisible());
            EXPECT_TRUE(form.mnuChangeUser->isVisible());
        }));

        // A help file and the device finder beside the program: both commands show and work.
        kv::WriteFileAtomic(folder.Dir() + "Korvelin2.chm", "help");
        for (const char* tool : {"Brennick", "Sarvolt"}) {
            kv::WriteFileAtomic(folder.Dir() + tool, std::string("#!/bin/sh\ntouch '") + folder.Dir() + tool + ".ran'\n");
            ::chmod((folder.Dir() + tool).c_str(), 0755);
        }
        bool shown = false;
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuHelp, &shown);
        EXPECT_TRUE(shown) << "help in the others menu";
        ASSERT_FALSE(folder.desktop.OpenedUrls().empty());
        EXPECT_EQ(folder.desktop.OpenedUrls().back(), folder.Dir() + "Korvelin2.chm");
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuTool_Brennick, &shown);
        EXPECT_TRUE(shown) << "the finder tool in the others menu";
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(QString::fromStdString(folder.Dir() + "Sarvolt.ran")); }, 10000))
            << "the set-up tool is started when it exists";
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder.Dir() + "Brennick.ran")));

        // The password form opens from the menu.
        EXPECT_EQ(kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangePwd); }),
                  "frmModifyTavikPwd");
    });
}

TEST(MainWindow, ButtonColoursFollowTheRights) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        for (int rights : {Auth_Super, 0}) {
            GCurUserRights = rights;
            form.ApplyRights();
            for (QToolButton* b : {form.btnOption, form.btnRecordMgr, form.btnAlarmRec}) {
                b->ensurePolished();
                EXPECT_EQ(b->palette().color(QPalette::ButtonText), rights ? QColor(255, 255, 255) : QColor(128, 128, 128))
                    << b->objectName().toStdString() << " rights " << rights;
            }
        }
        GCurUserRights = Auth_Super;
    });
}

TEST(DeviceTree, TreeMenusShowStopAlarmAndTheEmptyTreeOffersItsMenu) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        // The tree is empty: the device manager panel lies over it and pops up the tree's menu.
        ASSERT_TRUE(form.plDevManager->isVisible());
        EXPECT_EQ(form.plDevManager->contextMenuPolicy(), Qt::CustomContextMenu);
        QMenu* menu = kvtest::RightClick(form.plDevManager, QPoint(5, 5));
        EXPECT_EQ(menu, form.pmpTreeView);
        EXPECT_TRUE(form.pmpTreeView->isVisible());
        EXPECT_TRUE(form.mnuStopAlarm->isVisible());
        EXPECT_FALSE(form.mnuStopAlarm->isEnabled()) << "no device, no running alarm";
        form.pmpTreeView->hide();
    });
}

TEST(MainWindow, ShortcutKeysInTheirOrder) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    kv::WriteFileAtomic(folder.Dir() + "Korvelin2.chm", "help");
    folder.Run([&](TfrmMain& form) {
        TfrmRemote_Paint* pane = form.FSplitShow->GetSelectedPane();
        ASSERT_TRUE(pane && pane->GetDevice());
        auto* dev = static_cast<FakeDev*>(pane->GetDevice().get());
        const size_t opened = folder.desktop.OpenedUrls().size();
        QTest::keyClick(&form, Qt::Key_F1);
        EXPECT_EQ(folder.desktop.OpenedUrls().size(), opened + 1) << "F1 opens the help";
        QTest::keyClick(&form, Qt::Key_B, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        EXPECT_EQ(dev->shortcuts, 1);
        QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);   // the hide key: handled, nothing else
        EXPECT_EQ(dev->shortcuts, 1);
        // Ctrl with the main keyboard's plus key ("=" without Shift) zooms in.
        QTest::keyClick(&form, Qt::Key_Equal, Qt::ControlModifier);
        EXPECT_EQ(pane->PTZAction(), 26);
        pane->StopPTZ(26);
        QTest::keyClick(&form, Qt::Key_Minus, Qt::ControlModifier);
        EXPECT_EQ(pane->PTZAction(), 27);
        pane->StopPTZ(27);
        // A pane in a full screen of its own keeps the main window's keys out.
        dev->Start();
        dev->SetConnected();
        QTest::mouseDClick(kvtest::CellPicture(pane), Qt::LeftButton);
        ASSERT_TRUE(pane->FullScreenForm());
        FakeDev* other = nullptr;
        for (const auto& d : form.Devices())
            if (d.get() != dev) other = static_cast<FakeDev*>(d.get());
        ASSERT_TRUE(other);
        QTest::keyClick(&form, Qt::Key_F5);
        EXPECT_FALSE(other->IsStarted()) << "F5 reached the main window under the pane's full screen";
        QTest::keyClick(pane->FullScreenForm(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FullScreenForm() == nullptr; }, 10000));
        QTest::keyClick(&form, Qt::Key_F5);
        EXPECT_TRUE(other->IsStarted());
    });
}

TEST(MainWindow, FullScreenOfATopLevelDeviceStopsEveryOtherStartedDevice) {
    AppFolder folder;
    SeedTree(folder.Dir());
    UseFakeDevices();
    folder.Run([&](TfrmMain& form) {
        ASSERT_TRUE(form.FSplitShow->HasPaneMouseDownHandler()) << "the pane mouse event is bound at creation";
        FakeDev* b = Fake(form, "B");   // top level
        kvtest::Click(form.btnConnectAll);
        for (const auto& d : form.Devices()) ASSERT_TRUE(d->IsStarted()) << d->GetID();
        b->SetConnected();
        b->SetGroupOnFull(true);
        TfrmRemote_Paint* pane = form.FSplitShow->FindPane(b);
        ASSERT_TRUE(pane);
        QTest::mouseDClick(kvtest::CellPicture(pane), Qt::LeftButton);
        ASSERT_TRUE(pane->FullScreenForm());
        for (const char* id : {"A", "C", "D", "E"}) EXPECT_FALSE(Fake(form, id)->IsStarted()) << id << " (in a group or not)";
        EXPECT_TRUE(b->IsStarted());
        QTest::keyClick(pane->FullScreenForm(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FullScreenForm() == nullptr; }, 10000));
        for (const char* id : {"A", "C", "D", "E"}) EXPECT_TRUE(Fake(form, id)->IsStarted()) << id << " started again";
    });
}
