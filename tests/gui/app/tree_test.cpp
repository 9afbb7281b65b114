// The device tree, the device commands, the housekeeping timer and the window messages of the main
// window, with the program's own devices made by its factory from real Devs rows, streaming from
// camsim's MJPEG cameras on 127.0.0.1. Where a test must see inside a device's tick or hold its
// alarm, the device gets the test's recorder or alarm manager through the device factories, as it
// gets the program's own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <QAction>
#include <QDialog>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app_fixture.h"
#include "app/main_msg_records.h"
#include "camsim/mjpeg_camera.h"
#include "core/messages_ids.h"
#include "devices/device_services.h"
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
#include "support/counting_alarm_mgr.h"
#include "support/restore.h"
#include "support/user_actions.h"
#include "tools/cloudsim/cloud_sim.h"

using apptest::AppFolder;

namespace {

// A camera of camsim's that every device row of a test points at.
class Camera {
public:
    explicit Camera(const std::string& Alarm = "") {
        camsim::MjpegCameraConfig c;
        c.password = "pw";
        c.width = 160;
        c.height = 120;
        c.fps = 10;
        c.alarmField = Alarm;
        started = cam.Start(c);
    }
    std::string Address() const { return cam.Address(); }
    camsim::MjpegCamera cam;
    bool started = false;
};

// A row of an MJPEG camera at `address` (type 77 has no device class).
TDevRow Row(const std::string& id, int type, const std::string& group, int ord, const std::string& address,
            const std::string& options = "[Global]\nStream=0\n") {
    TDevRow r;
    r.ID = id;
    r.name = "Name " + id;
    r.devtype = type;
    r.szgroup = group;
    r.ord = ord;
    r.username = address;
    r.acc = "admin";
    r.pwd = TAuthData::EncryptPwd("pw");
    r.Options = options;
    return r;
}

// Rows of set.db: B, G (D, C, S (E)), A at the top level; X has a type without a class. Every
// device is a camera at `address`.
void SeedTree(const std::string& dir, const std::string& address) {
    TAuthData db(dir + "set.db", 0);
    for (const TDevRow& r : {Row("A", 904, "", 2, address), Row("B", 904, "", 0, address), Row("G", 0, "", 1, ""),
                             Row("C", 904, "G", 1, address), Row("D", 904, "g", 0, address), Row("S", 0, "G", 2, ""),
                             Row("E", 904, "S", 0, address), Row("X", 77, "", 3, address)})
        ASSERT_TRUE(db.AppendDevRow(r));
}

std::vector<std::string> TreeTexts(QTreeWidget* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        std::string indent((*it)->parent() ? ((*it)->parent()->parent() ? 2 : 1) : 0, '-');
        out.push_back(indent + (*it)->text(0).toStdString());
    }
    return out;
}

bool AllConnected(TfrmMain& form) {
    for (const auto& d : form.Devices())
        if (!d->IsConnected()) return false;
    return !form.Devices().empty();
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

// The recorder the tests give each device: counts the device's ticks, records when told, and may
// run a step inside a tick (as a message loop inside a tick would).
class ProbeRec : public TRecMgrIntf {
public:
    void Tick(int IntervalMs) override {
        ++ticks;
        lastInterval = IntervalMs;
        if (onTick) onTick();
    }
    bool IsRecording() const override { return recording; }
    void StopRecord(bool) override { recording = false; }
    std::string GetFileName() const override { return recording ? file : ""; }
    kv::TDateTime GetStartTime() const override { return 0; }
    int GetRecType() const override { return type; }
    std::atomic<int> ticks{0};
    int lastInterval = 0;
    std::function<void()> onTick;
    bool recording = false;
    int type = 0;
    std::string file;
};

// The stream's alarms of the devices named in `stalling` block in their alarm manager until Open.
struct HandlerGate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};   // stalled alarms waiting now
    std::atomic<int> raised{0};   // alarms that passed
    void Open() {
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        cv.notify_all();
    }
};

// The alarm manager of the tests' devices: the alarms of the stream pass it, or are held in it.
class GateAlarm : public kvtest::CountingAlarmMgr {
public:
    GateAlarm(HandlerGate& Gate, bool Stalls) : gate_(Gate), stalls_(Stalls) {}
    bool StartAlarm(int, const TAlarmInfo&, kv::TDateTime) override {
        // The close may free the device, this manager with it, while the alarm is held here: once
        // held, the call touches nothing of either.
        HandlerGate& gate = gate_;
        if (!stalls_) {
            ++gate.raised;
            return false;
        }
        ++gate.inside;
        std::unique_lock<std::mutex> g(gate.lock);
        gate.cv.wait(g, [&gate] { return gate.open; });
        --gate.inside;
        return false;
    }

private:
    HandlerGate& gate_;
    const bool stalls_;
};

// Gives the devices of the program started on Folder the probes above (a recorder each, or an
// alarm manager each when a gate is given) through the device factories; the program's own make
// the rest.
class Probes {
public:
    explicit Probes(AppFolder& Folder, HandlerGate* Gate = nullptr, std::string Stalling = "")
        : stalling_(std::move(Stalling)) {
        TDeviceFactories& f = Folder.devices;
        if (Gate) {
            f.CreateAlarmMgr = [this, Gate](TRemote_Dev_Base& Device, const kv::IniFile*) -> std::unique_ptr<TAlarmMgrIntf> {
                return std::make_unique<GateAlarm>(*Gate, stalling_.find(Device.GetID()) != std::string::npos);
            };
        } else {
            f.CreateRecMgr = [this](TRemote_Dev_Base& Device, const kv::IniFile*) -> std::unique_ptr<TRecMgrIntf> {
                auto rec = std::make_unique<ProbeRec>();
                std::lock_guard<std::mutex> g(lock_);
                recs_[Device.GetID()] = rec.get();
                return rec;
            };
        }
    }
    ProbeRec* Rec(const std::string& ID) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = recs_.find(ID);
        return it == recs_.end() ? nullptr : it->second;
    }

private:
    std::string stalling_;
    std::mutex lock_;
    std::map<std::string, ProbeRec*> recs_;
};

}  // namespace

TEST(DeviceTree, BuildsGroupsInOrderAndNumbersDevices) {
    AppFolder folder;
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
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
        EXPECT_EQ(form.FindDevByID("A")->GetDevType(), 904) << "made by the program's factory from its row";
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    folder.Run([&](TfrmMain& form) {
        // An operator who may view A and C only.
        GCurUserRights = Auth_View;
        SetCurUserDevs(";A;C;");
        kvtest::Click(form.btnConnectAll);
        for (const char* id : {"A", "B", "C", "D", "E"})
            EXPECT_EQ(form.FindDevByID(id)->IsStarted(), std::string("AC").find(id) != std::string::npos) << id;
        QTreeWidgetItem* a = form.FindDevNode(form.FindDevByID("A").get());
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.NodeIcon(a) == NODE_STARTED; }, 60000))
            << "connected: " << form.NodeIcon(a);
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

// "Disconnect all" and the close stop every started device and end its stream: each device is
// told to end its streams before the first one is waited for, so many streams close side by side,
// and none is left running or unlogged.
TEST(DeviceTree, DisconnectAllAndCloseStopEveryDeviceAndItsStream) {
    AppFolder folder;
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    folder.Run([&](TfrmMain& form) {
        QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return AllConnected(form); }, 60000)) << "every camera streams";
        QTest::mouseClick(form.btnDisConnectAll, Qt::LeftButton);
        for (const auto& d : form.Devices()) {
            EXPECT_FALSE(d->IsStarted()) << d->GetID();
            EXPECT_FALSE(d->GetThread()) << d->GetID() << ": its stream is gone";
            EXPECT_NE(kvtest::TodaysLog(d->GetID()).find("\tIDS_LOG_STOP\r\n"), std::string::npos) << d->GetID();
        }
        EXPECT_NE(kvtest::TodaysLog("").find("\tIDS_LOG_STOPALL\r\n"), std::string::npos);

        QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return AllConnected(form); }, 60000));
        std::vector<std::shared_ptr<TRemote_Dev_Base>> devices = form.Devices();
        std::vector<std::weak_ptr<TVideoThread_Base>> threads;
        for (const auto& d : devices) threads.push_back(d->GetThread());
        form.close();
        for (const auto& d : devices) EXPECT_FALSE(d->IsStarted()) << "closed: " << d->GetID();
        for (const auto& t : threads) EXPECT_TRUE(t.expired()) << "the close waited for every stream and freed it";
    });
}

// Closing with streaming devices ends every stream thread; devices whose stream handlers stall
// (an alarm of the camera held in its alarm manager) share one bound for the whole close: once it
// has passed, no device waits for its handler again.
TEST(DeviceTree, CloseEndsEveryStreamAndStalledDevicesShareOneBound) {
    // Set per case while no stream thread runs; back to its value however the test ends.
    kvtest::Restore handlerWait{StreamTimeouts().HandlerWaitMs, StreamTimeouts().HandlerWaitMs.load()};
    struct Case {
        const char* name;
        std::string stalling;   // IDs whose handler blocks
    } cases[] = {{"every device ends", ""}, {"three devices stall", "ACE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolder folder;
        // Every picture of the camera carries an alarm.
        Camera cam("000000");
        ASSERT_TRUE(cam.started);
        SeedTree(folder.Dir(), cam.Address());
        HandlerGate gate;
        Probes probes(folder, &gate, c.stalling);
        // Short enough that the stalled case ends soon, long enough that every healthy thread ends.
        StreamTimeouts().HandlerWaitMs = c.stalling.empty() ? 20000 : 300;
        const int runOut = TVideoThread_Base::HandlerWaitsRunOut();
        std::vector<std::weak_ptr<TVideoThread_Base>> threads;
        folder.Run([&](TfrmMain& form) {
            QTest::mouseClick(form.btnConnectAll, Qt::LeftButton);
            ASSERT_EQ(form.Devices().size(), 5u);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return gate.inside == int(c.stalling.size()) && gate.raised > 0; }, 60000));
            for (const auto& d : form.Devices()) threads.push_back(d->GetThread());
            form.close();
            for (const auto& w : threads) {
                auto t = w.lock();
                if (!t) continue;
                EXPECT_TRUE(t->Terminated()) << "every stream thread is told to end";
            }
            if (c.stalling.empty()) {
                EXPECT_EQ(TVideoThread_Base::LiveCount(), 0) << "every stream thread has ended";
            }
            // A stalled device's own stream session, ended on its own thread, waits for its handler
            // once; the close itself waits for none of them after the shared bound (else each
            // stalled device would run out a second wait here).
            EXPECT_LE(TVideoThread_Base::HandlerWaitsRunOut() - runOut, int(c.stalling.size()))
                << "a device waited for its handler on its own";
            // The program's end waits (bounded) for threads still running: the stalled ones go now.
            gate.Open();
        });
        gate.Open();   // also when the drive stopped early
        EXPECT_EQ(kv::IniFile(folder.Dir() + "Option.ini").ReadString("Global", "Layout", ""), "2 x 2")
            << "what the close writes is written";
        EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000)) << "the stalled threads end once their handlers return";
        for (const auto& w : threads)
            EXPECT_TRUE(QTest::qWaitFor([&] { return w.expired(); }, 30000)) << "and are freed";
    }
}

TEST(DeviceTree, GroupDeleteBindsItsIdsAndMessagesForDeletedDevicesAreDropped) {
    AppFolder folder;
    Camera cam;
    ASSERT_TRUE(cam.started);
    const std::string at = cam.Address();
    {
        TAuthData db(folder.Dir() + "set.db", 0);
        // A group ID that would change a statement built from text.
        const std::string evil = "G\" OR \"1\"=\"1";
        for (const TDevRow& r : {Row("A", 904, "", 0, at), Row(evil, 0, "", 1, ""), Row("C", 904, evil, 0, at),
                                 Row("S", 0, evil, 1, ""), Row("E", 904, "S", 0, at), Row("F", 904, "", 2, at)})
            ASSERT_TRUE(db.AppendDevRow(r));
    }
    // The group commands are hidden by design: a skin companion that names them shows them.
    std::string companion;
    kv::ReadFileBytes(folder.Dir() + "Skins/default.ini", companion);
    kv::WriteFileAtomic(folder.Dir() + "Skins/default.ini", companion + "\n[frmMain.mnuGroup_Del]\n");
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
        TDevRow outsideRow = Row("Z", 904, "", 0, at);
        kv::IniFile ini(folder.Dir() + "z.ini");
        auto outside = TRemote_Dev_Base::CreateDevice(904, 0, &ini, "Z", 904, &outsideRow);
        ASSERT_TRUE(outside);
        kv::Message m;
        m.msg = WM_DEVICE_STATUS;
        m.data = outside->MakeMsgData();
        EXPECT_EQ(form.Perform(m), 0);
        m.msg = WM_DEVICE_ALARM;
        m.lParam = ALARM_STATE_START;
        EXPECT_EQ(form.Perform(m), 0);
    });
}

// A plug-in of the test's own in the program folder for a device type, with the answer its
// connection gets (0 connects, 1 connects through a relay, -1 refuses). Each type loads its own
// copy, so each keeps its own answer.
class TypePlugin {
public:
    TypePlugin(const std::string& Dir, int Type, int ConnectResult) {
        const std::string folder = Dir + std::to_string(Type) + "/";
        std::filesystem::create_directories(folder);
        path_ = folder + "DevDll_" + std::to_string(Type) + ".so";
        std::filesystem::copy_file(KV_FAKE_DEVDLL, path_, std::filesystem::copy_options::overwrite_existing);
        // Loaded here first, the program's binding gets this copy with its answer set.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (auto set = handle_ ? reinterpret_cast<void (*)(int)>(dlsym(handle_, "fake_SetConnectResult")) : nullptr)
            set(ConnectResult);
    }
    ~TypePlugin() {
        if (handle_) dlclose(handle_);
    }
    bool Loaded() const { return handle_ != nullptr; }

private:
    std::string path_;
    void* handle_ = nullptr;
};

TEST(HousekeepingTimer, TicksEveryDeviceSoundsErrorsAndStopsRelays) {
    AppFolder folder("en", "[Global]\nAlarmSnd=1\n");
    kv::EnsureDir(folder.Dir() + "Sounds");
    kv::WriteFileAtomic(folder.Dir() + "Sounds/DEVERRALARM.wav", "RIFF");
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    // A and B are cameras their plug-in cannot reach; D one it reaches through a relay.
    TypePlugin refusing(folder.Dir(), 918, -1), relayed(folder.Dir(), 924, 1);
    ASSERT_TRUE(refusing.Loaded() && relayed.Loaded());
    {
        TAuthData db(folder.Dir() + "set.db", 0);
        for (const char* id : {"A", "B"}) ASSERT_TRUE(db.SetDevFieldInt(id, "devtype", 918));
        ASSERT_TRUE(db.SetDevFieldInt("D", "devtype", 924));
    }
    kvtest::Restore relayAllowance{StreamTimeouts().RelaySeconds, 0};
    Probes probes(folder);
    folder.Run([&](TfrmMain& form) {
        auto sounds = [&] { return folder.desktop.PlayedSounds().size(); };
        auto connect = [&](const char* id) {
            ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, form.FindDevNode(form.FindDevByID(id).get())),
                                          form.mnuDev_Connect)) << id;
        };
        auto a = form.FindDevByID("A"), b = form.FindDevByID("B");
        ProbeRec* aRec = probes.Rec("A");
        ProbeRec* eRec = probes.Rec("E");
        ASSERT_TRUE(a && b && aRec && eRec);
        connect("A");
        connect("B");
        ASSERT_TRUE(QTest::qWaitFor([&] { return a->HasDevError() && b->HasDevError(); }, 30000))
            << "the plug-in refused them";
        // The ticks of the window's own timer, counted from the next one on.
        const int aTicks0 = aRec->ticks.load(), eTicks0 = eRec->ticks.load();
        const int ticks0 = form.TickCount();
        const size_t sounds0 = sounds();
        ASSERT_TRUE(WaitTicks(form, 9, [&](int i) {
            EXPECT_EQ(sounds() - sounds0, size_t((ticks0 + i) / 3 - ticks0 / 3)) << "tick " << ticks0 + i;
        }));
        EXPECT_EQ(aRec->ticks.load() - aTicks0, 9);
        EXPECT_EQ(eRec->ticks.load() - eTicks0, 9) << "every device, started or not";
        EXPECT_EQ(aRec->lastInterval, 500);
        const int icon = form.NodeIcon(form.FindDevNode(a.get()));
        EXPECT_TRUE(icon == NODE_ERROR || icon == NODE_STARTED);

        // Error alarms paused by the operator from the devices' menus: no sound.
        for (const auto& dev : {a, b}) {
            QMenu* menu = kvtest::RightClickTree(form.TreeView, form.FindDevNode(dev.get()));
            ASSERT_TRUE(menu && form.mnuPauseErrAlarm->isEnabled()) << dev->GetID();
            ASSERT_TRUE(kvtest::ClickItem(menu, form.mnuPauseErrAlarm));
            EXPECT_FALSE(dev->GetErrAlarmActive()) << dev->GetID();
        }
        ASSERT_TRUE(WaitTicks(form, 1));   // a tick that may have begun before the pause
        const size_t before = sounds();
        ASSERT_TRUE(WaitTicks(form, 6));
        EXPECT_EQ(sounds(), before);

        // A relayed connection whose time ran out is stopped by the tick.
        auto d = form.FindDevByID("D");
        connect("D");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !d->IsStarted(); }, 30000)) << "stopped by a tick";
        EXPECT_NE(kvtest::TodaysLog("D").find("\tIDS_LOG_RELAYSTOP\r\n"), std::string::npos);
    });
}

TEST(HousekeepingTimer, ReenteredWalkClosesTheWindowWithoutASecondWalk) {
    AppFolder folder;
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    Probes probes(folder);
    TfrmMain::SetReentryCloseDelay(0);
    folder.Run([&](TfrmMain& form) {
        ProbeRec* a = probes.Rec("A");
        ProbeRec* b = probes.Rec("B");
        ASSERT_TRUE(a && b);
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    {
        // cam1 and cam10 are never started (their addresses are only searched for); cam3 streams.
        TAuthData db(folder.Dir() + "set.db", 0);
        ASSERT_TRUE(db.AppendDevRow(Row("cam1", 904, "", 0, "192.168.1.1")));
        ASSERT_TRUE(db.AppendDevRow(Row("cam10", 904, "", 1, "192.168.1.10")));
        ASSERT_TRUE(db.AppendDevRow(Row("cam3", 904, "", 2, cam.Address())));
    }
    Probes probes(folder);
    folder.Run([&](TfrmMain& form) {
        auto cam10 = form.FindDevByID("cam10");
        auto cam3 = form.FindDevByID("cam3");
        ASSERT_TRUE(cam10 && cam3);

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
        // A picture of the streaming camera (fresh ones only: asked again until one is).
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, form.FindDevNode(cam3.get())),
                                      form.mnuDev_Connect));
        TfrmRemote_Paint* pane = form.FSplitShow->FindPane(cam3.get());
        ASSERT_TRUE(pane);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 2; }, 60000)) << "cam3 shows no picture";
        auto snapshot = [&] {
            return QTest::qWaitFor([&] { return send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam3"), snap) == 0; },
                                   10000);
        };
        EXPECT_TRUE(snapshot());
        EXPECT_EQ(QImage(QString::fromStdString(good)).size(), QSize(160, 120)) << "the camera's picture";
        const std::string bad = folder.Dir() + "no/such/folder/\x01/snap.jpg";
        kv::WriteFileAtomic(folder.Dir() + "no", "a file, not a folder");
        std::strcpy(snap->path, bad.c_str());
        EXPECT_EQ(send(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>("cam3"), snap), -1) << "save failed";
        snap->mode = 1;
        snap->kind = 1;
        snap->maxWidth = 8;
        snap->maxHeight = 8;
        const std::string scaled = folder.Dir() + "scaled.jpg";
        std::strcpy(snap->path, scaled.c_str());
        EXPECT_TRUE(snapshot());
        EXPECT_EQ(QImage(QString::fromStdString(scaled)).size(), QSize(8, 6)) << "scaled into 8 x 8";

        // Storage low: every device hears of the folder, and stops a recording it writes there.
        struct Rec { const char* id; const char* file; bool stops; } recs[] = {
            {"cam3", "/data/video/cam3/1.avi", true}, {"cam1", "/data/video2/cam1/1.avi", false}};
        for (const Rec& r : recs) {
            ProbeRec* rec = probes.Rec(r.id);
            ASSERT_TRUE(rec) << r.id;
            rec->recording = true;
            rec->file = r.file;
        }
        std::string low = "/data/video/";
        EXPECT_EQ(kv::SendMessage(form.Handle(), WM_STORAGE_LOW, 0, reinterpret_cast<intptr_t>(low.c_str())), 0);
        for (const Rec& r : recs) EXPECT_EQ(probes.Rec(r.id)->recording, !r.stops) << r.id;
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    Probes probes(folder);
    folder.Run([&](TfrmMain& form) {
        auto a = form.FindDevByID("A");
        ProbeRec* rec = probes.Rec("A");
        ASSERT_TRUE(a && rec);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, form.FindDevNode(a.get())), form.mnuDev_Connect));
        ASSERT_TRUE(QTest::qWaitFor([&] { return a->IsConnected(); }, 60000)) << "the camera streams";
        struct Case { bool recording; int type; int icon; } cases[] = {
            {true, 1, NODE_RECORD}, {true, 3, NODE_RECORD2}, {false, 3, NODE_STARTED}, {false, 1, NODE_STARTED},
        };
        for (const Case& c : cases) {
            // The device tells the window that its state changed, as it does when a recording starts.
            rec->recording = c.recording;
            rec->type = c.type;
            rec->file = c.recording ? folder.Dir() + "data/x.avi" : "";
            a->PostStatusMessage(form.Handle());
            EXPECT_TRUE(QTest::qWaitFor([&] { return form.NodeIcon(form.FindDevNode(a.get())) == c.icon; }, 5000))
                << c.recording << " " << c.type << ": " << form.NodeIcon(form.FindDevNode(a.get()));
        }
        rec->recording = false;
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    kv::WriteFileAtomic(folder.Dir() + "Korvelin2.chm", "help");
    folder.Run([&](TfrmMain& form) {
        TfrmRemote_Paint* pane = form.FSplitShow->GetSelectedPane();
        ASSERT_TRUE(pane && pane->GetDevice());
        std::shared_ptr<TRemote_Dev_Base> dev = pane->GetDevice();
        const size_t opened = folder.desktop.OpenedUrls().size();
        QTest::keyClick(&form, Qt::Key_F1);
        EXPECT_EQ(folder.desktop.OpenedUrls().size(), opened + 1) << "F1 opens the help";
        // The selected device's shortcut action (empty in every device class) and the hide key:
        // handled, nothing else happens.
        EXPECT_EQ(kvtest::OpensWindow([&] {
                      QTest::keyClick(&form, Qt::Key_B, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
                      QTest::keyClick(&form, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
                  }, {}, 300),
                  "");
        EXPECT_TRUE(form.isVisible());
        EXPECT_FALSE(dev->IsStarted());
        EXPECT_EQ(folder.desktop.OpenedUrls().size(), opened + 1);
        // Ctrl with the main keyboard's plus key ("=" without Shift) zooms in.
        QTest::keyClick(&form, Qt::Key_Equal, Qt::ControlModifier);
        EXPECT_EQ(pane->PTZAction(), 26);
        pane->StopPTZ(26);
        QTest::keyClick(&form, Qt::Key_Minus, Qt::ControlModifier);
        EXPECT_EQ(pane->PTZAction(), 27);
        pane->StopPTZ(27);
        // A pane in a full screen of its own keeps the main window's keys out.
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, form.FindDevNode(dev.get())), form.mnuDev_Connect));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected(); }, 60000)) << "the camera streams";
        QTest::mouseDClick(kvtest::CellPicture(pane), Qt::LeftButton);
        ASSERT_TRUE(pane->FullScreenForm());
        std::shared_ptr<TRemote_Dev_Base> other;
        for (const auto& d : form.Devices())
            if (d != dev) other = d;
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
    Camera cam;
    ASSERT_TRUE(cam.started);
    SeedTree(folder.Dir(), cam.Address());
    {
        // B gives up its group's streams while it shows full screen.
        TAuthData db(folder.Dir() + "set.db", 0);
        ASSERT_TRUE(db.SetDevField("B", "Options", "[Global]\nStream=0\nDisconnGroupOnFull=1\n"));
    }
    folder.Run([&](TfrmMain& form) {
        ASSERT_TRUE(form.FSplitShow->HasPaneMouseDownHandler()) << "the pane mouse event is bound at creation";
        auto b = form.FindDevByID("B");   // top level
        ASSERT_TRUE(b);
        kvtest::Click(form.btnConnectAll);
        for (const auto& d : form.Devices()) ASSERT_TRUE(d->IsStarted()) << d->GetID();
        ASSERT_TRUE(QTest::qWaitFor([&] { return b->IsConnected(); }, 60000)) << "the camera streams";
        TfrmRemote_Paint* pane = form.FSplitShow->FindPane(b.get());
        ASSERT_TRUE(pane);
        QTest::mouseDClick(kvtest::CellPicture(pane), Qt::LeftButton);
        ASSERT_TRUE(pane->FullScreenForm());
        for (const char* id : {"A", "C", "D", "E"}) EXPECT_FALSE(form.FindDevByID(id)->IsStarted()) << id << " (in a group or not)";
        EXPECT_TRUE(b->IsStarted());
        QTest::keyClick(pane->FullScreenForm(), Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FullScreenForm() == nullptr; }, 10000));
        for (const char* id : {"A", "C", "D", "E"}) EXPECT_TRUE(form.FindDevByID(id)->IsStarted()) << id << " started again";
    });
}
