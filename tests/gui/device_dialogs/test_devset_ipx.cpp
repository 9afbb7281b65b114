// The settings dialog of the families other than the P2P camera: adding an own-UDP camera of
// camsim through it, changing it, the CGI camera's parameter page inside it and the timed actions
// of a type-902 camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <QLabel>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeWidget>

#include "camsim/cam608.h"
#include "camsim/cgi_camera.h"
#include "camsim/udp_sim.h"
#include "core/auth_data.h"
#include "core/encodings.h"
#include "device_dialogs/act902.h"
#include "device_dialogs/cruise_set.h"
#include "device_dialogs/param_set_608.h"
#include "device_dialogs/rec_time_add.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "devices/act_mgr.h"
#include "devices/dev_type_table.h"
#include "devices/rec_mgr.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "devices/remote_dev_ipx.h"
#include "dlg_world.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/socket.h"
#include "support/restore.h"

using namespace dlgtest;

namespace {

// One simulator of own-UDP cameras for the binary; the program looks cameras up at its relay.
camsim::UdpSim& UdpCams() {
    // Built on the first call only and kept for the rest of the binary; a failed start is reported
    // but the simulator is still returned.
    static camsim::UdpSim* sim = [] {
        auto* s = new camsim::UdpSim();
        std::string err;
        EXPECT_TRUE(s->Start(&err)) << err;
        return s;
    }();
    // The relay as the program's settings file names it for the next start.
    GOptionIni->WriteInteger("Net", "RelayUdpPort", sim->RelayPort());
    // Both settings are written again on every call, so each test that asks for the simulator
    // points the program at its relay on the loopback address.
    GOptionIni->WriteString("Global", "ProxyIP", "127.0.0.1");
    return *sim;
}

// A camera of the simulator; a repeated test finds it there from its earlier run.
std::string AddUdpCamera(const std::string& id) {
    // Ids already handed to the simulator in this run; `insert(...).second` is false for a repeat,
    // so a second call with the same id returns it without adding a duplicate camera.
    static std::set<std::string> added;
    camsim::UdpSim& sim = UdpCams();
    if (!added.insert(id).second) return id;
    camsim::UdpCameraConfig c;
    c.id = id;
    c.password = "pw1234";
    EXPECT_TRUE(sim.AddCamera(c));
    return id;
}

// Walks every item of the tree, nested ones included, and returns the first whose column-0 text
// equals `text` exactly, or nullptr when none does.
QTreeWidgetItem* NodeOf(QTreeWidget* tree, const std::string& text) {
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->text(0).toStdString() == text) return *it;
    return nullptr;
}

}  // namespace

TEST_F(DlgTest, OwnUdpCameraIsAddedThroughTheDialogStreamsAndIsChanged) {
    const std::string id = AddUdpCamera("KVDSUDP0000001");
    Start([&](TfrmMain& form) {
        bool mirrorShown = false;
        // Adds a type-905 device through the type picker; the returned list names each window that
        // opened, in order, and the lambda fills the settings dialog.
        std::vector<std::string> shown = AddDeviceByClick(form, 905, [&](QWidget* d) {
            auto* dlg = dynamic_cast<TfrmRemote_DevSet_IPx*>(d);
            ASSERT_TRUE(dlg);
            // A new device of this type comes with its default account filled in.
            EXPECT_EQ(dlg->edAccount->text().toStdString(), "admin") << "the type's default login";
            EXPECT_FALSE(dlg->PageControl1->isTabVisible(dlg->PageControl1->indexOf(dlg->tabAct))) << "actions: type 902 only";
            EXPECT_FALSE(dlg->PageControl1->isTabVisible(dlg->PageControl1->indexOf(dlg->tabDevParam)));
            // The mirror box's starting state is kept so the later checks can compare against it
            // whichever way the default falls.
            mirrorShown = dlg->chkTurn->isChecked();
            // Padding spaces on name and address check that the dialog trims them: the device
            // later reports "Shed" and the bare id.
            Type(dlg->edName, " Shed ");
            Type(dlg->edDnsID, " " + id + " ");
            Type(dlg->edAuthPwd, "pw1234");
            Pick(dlg->cmbTCPMode, 1);   // looked up over UDP at the relay
            // The rate text "1/4" is saved as 0.25 frames per second, checked below.
            PickText(dlg->cmbVRate, "1/4");
            Click(dlg->btnOK);
        });
        EXPECT_EQ(shown, (std::vector<std::string>{"frmSelectDevType", "frmRemote_DevSet_IPx"}));
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        ASSERT_TRUE(dynamic_cast<TRemote_Dev_IPx*>(dev.get())) << "the type number picks the device class";
        EXPECT_EQ(dev->GetDevType(), 905);
        EXPECT_EQ(dev->GetName(), "Shed");
        EXPECT_EQ(dev->GetDnsID(), id);
        EXPECT_DOUBLE_EQ(dynamic_cast<TRemote_Dev_IPx*>(dev.get())->GetVRate(), 0.25);
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
        EXPECT_EQ(row.devtype, 905);
        // For this family the stored row keeps the camera id as its user name.
        EXPECT_EQ(row.username, id);

        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_EQ(pane->GetDevice(), dev);
        // Up to 60 s for at least three frames painted in the first pane, so the camera really
        // streams through the relay lookup.
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no picture from the own-UDP camera";

        // Change device: the same dialog in modify mode, loaded from the device.
        const std::string opened = OpenSettingsByClick(form, NodeOf(form.TreeView, "Shed"), [&](QWidget* d) {
            // Modify mode must show every value saved by the add above, including the lookup mode
            // at index 1.
            auto* dlg = dynamic_cast<TfrmRemote_DevSet_IPx*>(d);
            ASSERT_TRUE(dlg);
            EXPECT_EQ(dlg->edName->text().toStdString(), "Shed");
            EXPECT_EQ(dlg->cmbVRate->currentText().toStdString(), "1/4");
            EXPECT_EQ(dlg->cmbTCPMode->currentIndex(), 1);
            EXPECT_EQ(dlg->chkTurn->isChecked(), mirrorShown);
            Type(dlg->edName, "Garden shed");
            // The box is flipped against its earlier state; the device then keeps the inverse, as
            // the next checks show.
            SetCheck(dlg->chkTurn, !mirrorShown);
            Type(dlg->edAtt_Tel, " 555-0100 ");
            SetCheck(dlg->chkRecEnable, true);
            Click(dlg->btnOK);
        });
        EXPECT_EQ(opened, "frmRemote_DevSet_IPx");
        EXPECT_EQ(dev->GetName(), "Garden shed");
        // Checked box means not turned: flipping the box to !mirrorShown leaves the device's flag
        // at mirrorShown.
        EXPECT_EQ(dev->GetTurnImage(), mirrorShown) << "stored as NOT the check box";
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
        EXPECT_EQ(row.name, "Garden shed");
        kv::IniFile ini(dev->GetIniFileName());
        EXPECT_EQ(ini.ReadString("AttInfo", "Tel", ""), "555-0100");
        // The default passed is the wrong value, so a missing key fails the check.
        EXPECT_EQ(ini.ReadBool("Global", "TurnImage", !mirrorShown), mirrorShown);
        // Enabling recording alone gives record type 1; a schedule gives 3 in the recording test
        // below.
        EXPECT_EQ(ini.ReadInteger("RecVideo", "RecType", -1), 1);
        EXPECT_EQ(NodeOf(form.TreeView, "Garden shed") != nullptr, true);

        // Cancel leaves the device as it was.
        OpenSettingsByClick(form, NodeOf(form.TreeView, "Garden shed"), [&](QWidget* d) {
            // Widgets are found by object name here, so the dialog class itself is not needed.
            Type(Child<QLineEdit>(d, "edName"), "Other");
            ClickButton(d, "btnCancel");
        });
        // The name typed before Cancel must not reach the device.
        EXPECT_EQ(dev->GetName(), "Garden shed");
    });
}

TEST_F(DlgTest, CgiCameraParameterPageIsReachedFromTheDialog) {
    camsim::CgiCamera cam;
    camsim::CgiCameraConfig c;
    c.type = 902;
    c.password = "cam-pw";
    std::string err;
    ASSERT_TRUE(cam.Start(c, &err)) << err;
    // Short timeouts for the parameter page's camera calls; the guard puts the default values back
    // when the test leaves, even on a failed assertion.
    TfrmParamSet_Base::SetTimeouts(3000, 3000, 0);
    kvtest::RestoreWith putBack([] { TfrmParamSet_Base::SetTimeouts(0, 0, -1); });
    // A bare type-902 device with no settings file or row, so the dialog loads defaults.
    auto dev = TRemote_Dev_Base::CreateDevice(902, 2, nullptr, "cgi902", 902);
    ASSERT_TRUE(dev);
    std::unique_ptr<TfrmRemote_DevSet_IPx> dlg(dynamic_cast<TfrmRemote_DevSet_IPx*>(TfrmRemote_DevSet_Base::CreateForType(nullptr, 902)));
    ASSERT_TRUE(dlg);
    dlg->SetModifyMode(false);
    dlg->SetDevice(dev.get());
    dlg->LoadDevice();
    dlg->show();
    // Type 902 shows the device parameter page.
    ASSERT_TRUE(dlg->PageControl1->isTabVisible(dlg->PageControl1->indexOf(dlg->tabDevParam)));
    auto* page = dynamic_cast<TfrmParamSet_608*>(dlg->ParamPage());
    ASSERT_TRUE(page) << "the 902 page sits in the dialog";
    // The page talks to what the dialog shows now, saved or not.
    Type(dlg->edDnsID, cam.Address());
    Type(dlg->edAccount, "admin");
    Type(dlg->edAuthPwd, "cam-pw");
    Click(page->btnGet);
    ASSERT_TRUE(page->Fetched());
    TypeNumber(page->UpDown1, 5);
    // Clearing first leaves only the requests made by Apply in the log.
    cam.ClearLog();
    Click(page->btnApp);
    bool sent = false;
    // Any one matching request with the right password is enough; other requests in the log are
    // ignored.
    for (const auto& r : cam.Log()) sent |= r.target == "/camera_control.cgi?param=1&value=80" && r.authPassword == "cam-pw";
    EXPECT_TRUE(sent) << "brightness 5 reaches the camera as 80";
    // The simulator's stored value shows the request was acted on, not only received.
    EXPECT_EQ(cam.Value("brightness"), "80");
    // The dialog goes first so nothing of the page is still talking to the camera when the
    // simulator stops.
    dlg.reset();
    cam.Stop();
}

TEST_F(DlgTest, DialogValidationAndLayoutsByType) {
    // Per type: the dialog class's object name, and whether the actions tab and the parameter page
    // are shown; 903 and 906 get dialogs of other classes.
    struct Case { int type; const char* form; bool act; bool page; } cases[] = {
        {900, "frmRemote_DevSet_IPx", false, false}, {901, "frmRemote_DevSet_IPx", false, true},
        {902, "frmRemote_DevSet_IPx", true, true},   {903, "frmRemote_DevSet_638", false, true},
        {906, "frmRemote_DevSet_Q", false, false},
    };
    for (const Case& k : cases) {
        // Device type and main type are the same number; no settings file is given.
        auto dev = TRemote_Dev_Base::CreateDevice(k.type, 0, nullptr, "t" + std::to_string(k.type), k.type);
        ASSERT_TRUE(dev) << k.type;
        std::unique_ptr<TfrmRemote_DevSet_IPx> dlg(dynamic_cast<TfrmRemote_DevSet_IPx*>(TfrmRemote_DevSet_Base::CreateForType(nullptr, k.type)));
        ASSERT_TRUE(dlg) << k.type;
        EXPECT_EQ(dlg->objectName().toStdString(), k.form);
        dlg->SetDevice(dev.get());
        dlg->LoadDevice();
        // Dialogs without an actions tab leave the pointer null, so it is tested before its index
        // is looked up.
        EXPECT_EQ(dlg->tabAct && dlg->PageControl1->isTabVisible(dlg->PageControl1->indexOf(dlg->tabAct)), k.act) << k.type;
        EXPECT_EQ(dlg->PageControl1->isTabVisible(dlg->PageControl1->indexOf(dlg->tabDevParam)), k.page) << k.type;
    }
    // Type 918 has no settings dialog at all.
    EXPECT_EQ(TfrmRemote_DevSet_Base::CreateForType(nullptr, 918), nullptr);
    std::unique_ptr<TfrmRemote_DevSet_Base> p2p(TfrmRemote_DevSet_Base::CreateForType(nullptr, 922));
    // A null dialog yields an empty name, so the check fails instead of crashing.
    EXPECT_EQ(p2p ? p2p->objectName().toStdString() : "", "frmRemote_DevSet_P2P") << "one factory for every dialog";

    // Validation: the first failure shows its text and nothing is saved.
    auto dev = TRemote_Dev_Base::CreateDevice(900, 0, nullptr, "v900", 900);
    // Each case breaks one rule, in the order the dialog checks them: a blank name, a name with a
    // slash, a blank address; the key names the message expected.
    struct V { const char* name; const char* addr; const char* key; } vs[] = {
        {"  ", "10.0.0.1", "IDS_INPUTREMOTENAME"}, {"a/b", "10.0.0.1", "IDS_IRREDEVNAME"}, {"Cam", " ", "IDS_INPUTDNSID"}};
    for (const V& v : vs) {
        // Message boxes from the previous case are cleared so exactly one is counted per case.
        w->desktop.Clear();
        TfrmRemote_DevSet_IPx dlg;
        dlg.SetDevice(dev.get());
        dlg.LoadDevice();
        dlg.show();
        Type(dlg.edName, v.name);
        Type(dlg.edDnsID, v.addr);
        Click(dlg.btnOK);
        // Result 0 means the dialog stayed open after OK.
        EXPECT_EQ(dlg.result(), 0) << v.key;
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u) << v.key;
        EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString(v.key));
        // The rejected name must not have reached the device.
        EXPECT_NE(dev->GetName(), v.name);
    }
    // The frame-rate rule both ways, and a 0 reduced rate is refused by the spin box.
    struct R { double rate; int index; double saved; } rs[] = {{0.25, 32, 0.25}, {0.3, 0, 30}, {1, 29, 1}, {30, 0, 30}, {60, 0, 30}};
    for (const R& r : rs) {
        const int i = TfrmRemote_DevSet_IPx::VRateToIndex(r.rate, 0);
        EXPECT_EQ(i, r.index) << r.rate;
        TfrmRemote_DevSet_IPx dlg;
        dlg.show();
        Pick(dlg.cmbVRate, i);
        // The rate is read back from the index and the combo's shown text together.
        EXPECT_DOUBLE_EQ(TfrmRemote_DevSet_IPx::IndexToVRate(i, dlg.cmbVRate->currentText().toStdString()), r.saved) << r.rate;
    }
    TfrmRemote_DevSet_IPx dlg;
    dlg.show();
    TypeNumber(dlg.sedRecFrame, 0);
    // Typing 0 into the reduced frame rate leaves at least 1.
    EXPECT_GE(dlg.sedRecFrame->value(), 1);
}

namespace {

// A type-902 camera of the 608 family at camsim, as a device with the application's action
// manager, on a clock of the test's; started, its stream reaching the camera.
struct Mast902 {
    camsim::Cam608 cam;
    kv::ManualClock clock;
    std::shared_ptr<TRemote_Dev_Base> dev;

    explicit Mast902(const std::string& dir) {
        // Only the action manager is supplied, so this device gets the application's manager that
        // fires timed actions.
        auto f = std::make_shared<TDeviceFactories>();
        f->CreateActMgr = [](TRemote_Dev_Base& Device, const kv::IniFile* Ini) { return CreateDeviceActMgr(Device, Ini); };
        camsim::Cam608Config cfg;
        cfg.password = "pw1234";
        EXPECT_TRUE(cam.Start(cfg));
        TDevRow row;
        row.name = "Mast";
        row.devtype = 902;
        row.username = cam.Address();
        row.acc = "admin";
        // The stored password is the encrypted Base64 form, as a device row keeps it.
        row.pwd = EncryptToBase64("pw1234");
        std::filesystem::create_directories(dir + "devs");
        // The settings file sits under the test's own directory, in a devs folder made just above.
        kv::IniFile ini(dir + "devs/Mast");
        ini.WriteInteger("Global", "TCPMode", 0);
        ini.WriteInteger("Global", "SubType", 3);
        // Subtype 3 both in the file and in the call; the row gives name, login and the
        // simulator's address.
        dev = TRemote_Dev_Base::CreateDevice(902, 3, &ini, cam.Address(), 902, &row, f);
        // From here on the device reads its time from the test's manual clock.
        if (dev) dev->SetClock(&clock);
    }
    ~Mast902() {
        // Stopped before release so the device's running parts end while the camera simulator
        // still exists.
        if (dev) dev->Stop();
        dev.reset();
    }
    // Null when there is no device or its manager is of another class.
    TAct_Mgr* Acts() { return dev ? dynamic_cast<TAct_Mgr*>(dev->GetActMgr()) : nullptr; }
    bool Start() {
        dev->Start();
        // True once the camera has received anything within 30 s, taken as the stream reaching it.
        return QTest::qWaitFor([&] { return !cam.Received().empty(); }, 30000);
    }
    // The local time of day `at` (a fraction of a day) of a fixed day, less some seconds.
    void SetTime(double at, int secondsBefore = 0) {
        // The floor of the day-fraction time is the start of that day; `at` is added as a
        // fraction, e.g. 0.3125 is 07:30:00.
        const kv::TDateTime day = std::floor(kv::UnixToDateTime(1700000000));
        // E.g. SetTime(0.3125, 30) sets the clock to 07:29:30 of that day.
        clock.SetUnix(kv::DateTimeToUnix(day + at) - secondsBefore);
    }
    // The main window's 500 ms timer for `seconds` of the device's time.
    void TickFor(double seconds) {
        // Two half-second ticks per second: TickFor(60) gives 120 ticks and moves the clock 60 s.
        for (int i = 0; i < seconds * 2; ++i) {
            clock.AdvanceMs(500);
            dev->Tick(500);
        }
    }
    // The values of the picture-mode commands the camera received, in order.
    std::vector<std::string> Modes() const {
        std::vector<std::string> out;
        const std::string head = "GET /camera_control.cgi?param=3&value=";
        for (const auto& r : cam.HttpRequests())
            if (r.rfind(head, 0) == 0) out.push_back(r.substr(head.size(), r.find(' ', head.size()) - head.size()));
        return out;
    }
    bool ModesBecome(const std::vector<std::string>& want) {
        // Waits up to 20 s for enough commands, then needs the whole list equal, so an extra
        // command also fails.
        return QTest::qWaitFor([&] { return Modes().size() >= want.size(); }, 20000) && Modes() == want;
    }
    // Nothing more reaches the camera for a while.
    bool StaysAt(size_t count) {
        // True when half a second passes without the count rising above `count`.
        return !QTest::qWaitFor([&] { return Modes().size() > count; }, 500);
    }
};

}  // namespace

TEST_F(DlgTest, TimedActionsOfAType902CameraAreEditedInItsDialogAndReachTheCamera) {
    Mast902 m(w->dir);
    ASSERT_TRUE(m.dev);
    TRemote_Dev_Base* dev = m.dev.get();
    TAct_Mgr* acts = m.Acts();
    ASSERT_TRUE(acts) << "the application's action manager";
    TfrmRemote_DevSet_IPx dlg;
    // Modify mode on a device that already has its manager, so the dialog edits the existing
    // actions.
    dlg.SetModifyMode(true);
    dlg.SetDevice(dev);
    dlg.LoadDevice();
    dlg.show();
    ASSERT_TRUE(dlg.PageControl1->isTabVisible(dlg.PageControl1->indexOf(dlg.tabAct)));
    SetCheck(dlg.chkActEnable, true);
    // Adding an action opens the action form; 07:30 with mode index 1 is entered and accepted.
    EXPECT_EQ(OpensWindow([&] { Click(dlg.btnActAdd); }, [&](QWidget* d) {
                  auto* f = dynamic_cast<TfrmAct902*>(d);
                  ASSERT_TRUE(f);
                  kvtest::TypeTime(f->DateTimePicker1, QTime(7, 30, 0));
                  Pick(f->cmbMode, 1);
                  Click(f->btnOK);
              }),
              "frmAct902");
    ASSERT_EQ(dlg.lvAct->topLevelItemCount(), 1);
    // The list shows the action's time without a leading zero.
    EXPECT_EQ(dlg.lvAct->topLevelItem(0)->text(0).toStdString(), "7:30:00");
    EXPECT_TRUE(acts->GetActs().empty()) << "nothing reaches the device before OK";

    // The cruises of the camera are edited from the same dialog.
    SetCheck(dlg.chkPTZ, true);
    // Cruise setup is available only once PTZ is checked.
    ASSERT_TRUE(dlg.btnCruiseSet->isEnabled());
    OpensWindow([&] { Click(dlg.btnCruiseSet); }, [&](QWidget* d) {
        auto* set = dynamic_cast<TfrmCruiseSet*>(d);
        ASSERT_TRUE(set);
        EXPECT_EQ(OpensWindow([&] { Click(set->spbAdd); }, [&](QWidget* a) {
                      Type(Child<QLineEdit>(a, "edName"), "Round");
                      ClickButton(a, "btnOK");
                  }),
                  "frmCruiseAdd");
        SetCheck(set->chkCallCruise, true);
        Click(set->btnClose);
    });
    // The cruise form writes to the device and its file at once, unlike the actions, which wait
    // for the dialog's OK.
    ASSERT_EQ(dev->GetCruises().size(), 1u);
    EXPECT_EQ(dev->GetCruises()[0].Name, "Round");
    EXPECT_EQ(kv::IniFile(dev->GetIniFileName()).ReadInteger("Cruise", "Count", 0), 1);
    Click(dlg.btnOK);
    ASSERT_EQ(dlg.result(), 1);
    ASSERT_EQ(acts->GetActs().size(), 1u);
    EXPECT_TRUE(acts->GetEnabled());
    // Mode index 1 is stored as the parameter "1".
    EXPECT_EQ(acts->GetActs()[0].Param, "1");
    kv::IniFile ini(dev->GetIniFileName());
    EXPECT_TRUE(ini.ReadBool("Act", "Enable", false)) << "the switch survives the rewrite of the section";
    // Time of day as a fraction with a dot, then 0, then the mode, separated by '#'.
    EXPECT_EQ(ini.ReadString("Act", "0", ""), "0.3125#0#1");

    // The device runs: at its time its own action manager takes the action to the camera, once.
    ASSERT_TRUE(m.Start()) << "the stream did not reach the camera";
    // Thirty seconds before 07:30; the 60 s of ticks below run through the action's time.
    m.SetTime(0.3125, 30);
    m.TickFor(60);
    ASSERT_TRUE(m.ModesBecome({"1"})) << "60 Hz at 07:30:00";
    const auto requests = m.cam.HttpRequests();
    const auto sent = std::find_if(requests.begin(), requests.end(),
                                   [](const std::string& r) { return r.rfind("GET /camera_control.cgi?", 0) == 0; });
    ASSERT_NE(sent, requests.end());
    // The first camera-control request must be exactly the mode command with value 1 as an
    // HTTP/1.1 GET.
    EXPECT_EQ(sent->rfind("GET /camera_control.cgi?param=3&value=1 HTTP/1.1\r\n", 0), 0u);
    // The request carries the dialog's login as Basic authorization.
    EXPECT_NE(sent->find("Authorization: Basic YWRtaW46cHcxMjM0"), std::string::npos) << "admin:pw1234";
    // After the first command, no second one follows.
    EXPECT_TRUE(m.StaysAt(1)) << "fired once";
}

// An action fires once a day, up to 10 s before its time, only while enabled; one at midnight
// fires at the first tick of the day. The stored form reads a comma as the decimal point.
TEST_F(DlgTest, DailyActionsFireOnceADayIncludingMidnight) {
    Mast902 m(w->dir);
    ASSERT_TRUE(m.dev);
    TAct_Mgr* acts = m.Acts();
    ASSERT_TRUE(acts);
    ASSERT_TRUE(m.Start()) << "the stream did not reach the camera";
    // The actions are set while the manager is still disabled.
    m.SetTime(0, 30);   // 23:59:30 the day before
    TActInfo midnight, morning;
    midnight.Time = 0;
    midnight.Param = "0";
    morning.Time = 0.3125;   // 07:30:00
    morning.Param = "2";
    acts->SetActs({midnight, morning});
    m.TickFor(60);
    // The 60 s of ticks crossed midnight, yet no command went out.
    EXPECT_TRUE(m.StaysAt(0)) << "disabled: nothing runs";
    acts->SetEnabled(true);
    // The clock is set back because the previous ticks moved it on by 60 s.
    m.SetTime(0, 30);
    m.TickFor(60);   // past midnight
    EXPECT_TRUE(m.ModesBecome({"0"})) << "an action at 00:00:00 fires once";
    m.SetTime(0.3125, 12);
    // One second of ticks leaves the clock 11 s before 07:30, outside the 10 s window.
    m.TickFor(1);
    EXPECT_TRUE(m.StaysAt(1)) << "11 s early: not yet";
    // Two more seconds bring it to 9 s before, inside the window.
    m.TickFor(2);
    EXPECT_TRUE(m.ModesBecome({"0", "2"})) << "fires up to 10 s before its time";
    m.TickFor(20);
    EXPECT_TRUE(m.StaysAt(2)) << "once a day";
    // One whole day later, 5 s before 07:30; the clock jumps without ticks, so that day's midnight
    // action is never seen.
    m.SetTime(1.3125, 5);   // the next day, the device stopped through its midnight
    m.TickFor(10);
    // Only the morning action fires again; the skipped midnight one is not sent late.
    EXPECT_TRUE(m.ModesBecome({"0", "2", "2"})) << "again the next day; a window missed is not caught up";

    // Stored with "." and read back with "Enable" kept.
    kv::IniFile ini(m.dev->GetIniFileName());
    // Written with "." as the decimal point; the Enable key stays in the rewritten section.
    acts->SaveActs(ini);
    EXPECT_TRUE(ini.ReadBool("Act", "Enable", false));
    EXPECT_EQ(ini.ReadString("Act", "1", ""), "0.3125#0#2");
    // A hand-written entry with a comma must still load as 0.5, i.e. 12:00.
    ini.WriteString("Act", "2", "0,5#0#1");
    acts->LoadActs(ini);
    ASSERT_EQ(acts->GetActs().size(), 3u);
    EXPECT_NEAR(acts->GetActs()[2].Time, 0.5, 1e-9) << "a comma is read as the decimal point";
    EXPECT_TRUE(acts->GetEnabled());
}

// The recording schedule's rows: added and changed through their form, deleted only when the
// question is answered yes, and nothing reaches the device before OK.
TEST_F(DlgTest, RecordingScheduleRowsAreEditedAndSavedOnlyOnOK) {
    auto f = std::make_shared<TDeviceFactories>();
    // Only a recording manager is supplied, so the device gets the application's schedule keeper.
    f->CreateRecMgr = [](TRemote_Dev_Base& Device, const kv::IniFile* Ini) { return CreateDeviceRecMgr(Device, Ini); };
    auto dev = TRemote_Dev_Base::CreateDevice(902, 2, nullptr, "rec902", 902, nullptr, f);
    ASSERT_TRUE(dev);
    dev->SetName("Gate");
    // An address is set so the dialog's OK passes the blank-address check.
    dev->SetDnsID("127.0.0.1:1");
    auto* rec = dynamic_cast<TRec_Mgr*>(dev->GetRecMgr(false));
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->GetSchedule().empty());
    TfrmRemote_DevSet_IPx dlg;
    dlg.SetModifyMode(true);
    dlg.SetDevice(dev.get());
    dlg.LoadDevice();
    dlg.show();
    SetCheck(dlg.chkRecEnable, true);
    Click(dlg.rbRec_Schedule);
    // Returns a form handler for the given start hour, so each add or change below can use a
    // different one.
    auto entryAt = [](int startHour) {
        return [startHour](QWidget* d) {
            auto* f = dynamic_cast<TfrmRecTime_Add*>(d);
            ASSERT_TRUE(f);
            f->DateTimePicker1->setTime(QTime(startHour, 0, 0));
            Click(f->btnOk);
        };
    };
    EXPECT_EQ(OpensWindow([&] { Click(dlg.btnTimeAdd); }, entryAt(6)), "frmRecTime_Add");
    EXPECT_EQ(OpensWindow([&] { Click(dlg.btnTimeAdd); }, entryAt(20)), "frmRecTime_Add");
    ASSERT_EQ(dlg.lstTime->topLevelItemCount(), 2);
    EXPECT_EQ(dlg.lstTime->currentItem(), dlg.lstTime->topLevelItem(1)) << "the new row is selected";
    // The second column of the first row, to see that changing the row redraws it.
    const QString before = dlg.lstTime->topLevelItem(0)->text(1);
    ClickNode(dlg.lstTime, dlg.lstTime->topLevelItem(0));
    EXPECT_EQ(OpensWindow([&] { Click(dlg.btnTimeModify); }, entryAt(8)), "frmRecTime_Add");
    EXPECT_NE(dlg.lstTime->topLevelItem(0)->text(1), before) << "the changed entry is shown again";
    ClickNode(dlg.lstTime, dlg.lstTime->topLevelItem(1));
    // The next question is answered no.
    w->desktop.QueueMessageBoxAnswer(kv::IDNO);
    Click(dlg.btnTimeDel);
    EXPECT_EQ(dlg.lstTime->topLevelItemCount(), 2) << "deleted although the answer was no";
    Click(dlg.btnTimeDel);
    ASSERT_EQ(dlg.lstTime->topLevelItemCount(), 1);
    EXPECT_TRUE(rec->GetSchedule().empty()) << "nothing reaches the device before OK";
    Click(dlg.btnOK);
    ASSERT_EQ(dlg.result(), 1);
    const std::vector<TRecTimeItem> saved = rec->GetSchedule();
    ASSERT_EQ(saved.size(), 1u) << "the deleted row's entry was saved";
    // The remaining entry starts at 08:00, the time given through the change.
    EXPECT_NEAR(saved[0].Start, 8.0 / 24.0, 1e-6);
    // Schedule recording is record type 3.
    EXPECT_EQ(rec->GetRecType(), 3);
}

// The address hint names a camera in the relay server's domain, and reads whole without one.
TEST_F(DlgTest, AddressHintReadsWholeWithAndWithoutARelayDomain) {
    // The global relay host is saved here and set back at the end.
    const std::string saved = GProxyHost.get();
    const struct Case { const char* relay; const char* example; } cases[] = {
        {"relay.example.com", "mycamera.example.com"},
        {"relayhost", "mycamera.relayhost"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        GProxyHost.set(c.relay);
        std::unique_ptr<TfrmRemote_DevSet_IPx> dlg(
            dynamic_cast<TfrmRemote_DevSet_IPx*>(TfrmRemote_DevSet_Base::CreateForType(nullptr, 902)));
        ASSERT_TRUE(dlg);
        dlg->show();
        const std::string hint = dlg->lblDnsDescrip->text().toStdString();
        if (c.example) {
            const std::string ex = c.example;
            // The hint must end with the example and be longer than it.
            EXPECT_TRUE(hint.size() > ex.size() && hint.compare(hint.size() - ex.size(), ex.size(), ex) == 0)
                << c.relay << ": " << hint;
        } else {
            EXPECT_EQ(hint, GetResString("IDS_DEVADDR_HINT_NODOMAIN")) << "no relay: " << hint;
            // Without a relay the hint names no example host at all.
            EXPECT_EQ(hint.find("mycamera"), std::string::npos) << "no relay: " << hint;
        }
    }
    GProxyHost.set(saved);
}
