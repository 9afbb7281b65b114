/*
 * A tabbed parameter page for a camera reached through a P2P binding: date and time, alarm, SD
 * card, video, sensors and firmware. btnGetClick creates the binding once, waits for the
 * connection and asks for eight replies. The binding's callbacks copy each reply and post it to
 * the page, where OnData decodes it into the widgets and keeps the raw block. btnAppClick patches
 * copies of the kept blocks and sends them back, or sends PTZ commands for video, and marks each
 * tab busy until OnResult or a done reply clears it. The device-information reply decides which
 * tabs and sensor buttons show, and the firmware check queries an HTTP service named by GetOemStr.
 */
#include "device_dialogs/param_set_925.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "device_dialogs/cgi/p2p_blocks.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/p2p_link.h"
#include "devices/dev_dll.h"
#include "devices/remote_dev_base.h"
#include "platform/desktop/desktop_services.h"

namespace {

// Request codes. The Get codes are asked for in btnGetClick and come back through OnData; the Set
// codes go out through SetParam, and OnResult matches three of them.
constexpr int kGetDate = 8214, kSetDate = 8213, kGetAlarm = 8216, kSetAlarm = 8215, kGetSD = 8225, kSetSD = 8226;
constexpr int kGetVideo = 8231, kVideoDone = 8232, kDevInfo = 9985, kFormatSD = 8228, kUpgrade = 10241;
constexpr int kSetArm = 10291, kGetArm = 10292, kDelSensor = 10293, kAddSensor = 10294, kGetSensors = 10295;
constexpr int kSetSensorPreset = 10296, kGetSensorPreset = 10297;
// One sensor record is 144 bytes and a list holds at most 33, so a sensor-list reply keeps up to 4
// + 144 × 33 = 4756 bytes.
constexpr size_t kSensorRec = 144;
constexpr int kMaxSensors = 33;

// Offsets in seconds, in the order of the time-zone list. The list shows each one with its sign
// turned, so 25200 reads "GMT-07:00" and -12600 reads "GMT+03:30".
const int kZones[29] = {39600, 36000, 32400, 28800, 25200, 21600, 18000, 14400, 12600, 10800, 7200, 3600, 0, -3600, -7200,
                        -10800, -12600, -14400, -16200, -18000, -19800, -21600, -25200, -28800, -32400, -34200, -36000,
                        -39600, -43200};

// Monotonic milliseconds, so a change of the PC's wall clock does not disturb the elapsed time
// added to the camera's clock on Apply.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The number of bytes kept of a reply, per code. 0 marks a code the page does not read, and the
// callback drops such replies, except kVideoDone.
size_t BlockCap(int Code) {
    switch (Code) {
        case kGetDate: return 76;
        case kGetAlarm: return 132;
        case kGetSD: return 116;
        case kGetVideo: return 32;
        case kGetArm: return 24;
        case kGetSensors: return 4 + kSensorRec * kMaxSensors;
        case kGetSensorPreset: return 144;
        case kDevInfo: return 4096;
        default: return 0;
    }
}

QCheckBox* Check(QWidget* parent, const char* name, const char* text) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    return c;
}

// A path segment of a firmware-service request: letters, digits, ".", "_" and "-" only.
bool SafeSegment(const std::string& S) {
    // The dot names pass the character test but would step through the path, so they are refused.
    // "1.2.3" passes and "a/b" fails.
    if (S.empty() || S == "." || S == "..") return false;
    for (unsigned char c : S)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// At most 63 bytes of UTF-8, cut at a character boundary.
std::string FitName(const std::string& Name) {
    if (Name.size() <= 63) return Name;
    // UTF-8 continuation bytes have the top bits 10, and stepping back over them puts the cut
    // before the character that would be split. If a three-byte character starts at byte 62,
    // Name[63] is a continuation byte and 62 bytes are kept.
    size_t n = 63;
    while (n > 0 && (static_cast<unsigned char>(Name[n]) & 0xC0) == 0x80) --n;
    return Name.substr(0, n);
}

}  // namespace

// The code's low byte is printed first: 0x563412 gives "123456", the code OnSensorHeard builds
// from the bytes 0x12, 0x34 and 0x56. Eight bytes hold six hex digits and the terminator.
std::string SensorCodeText(uint32_t Code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", Code & 0xFF, (Code >> 8) & 0xFF, (Code >> 16) & 0xFF);
    return buf;
}

// ---- sensor dialog -----------------------------------------------------------------------------

TfrmModifySensor::TfrmModifySensor(QWidget* parent) : QDialog(parent) {
    // OK ends the dialog with 1 and Cancel with 2, and spbModiClick acts only on 1. The name field
    // is capped at 63 characters; FitName then caps the bytes.
    setObjectName("frmModifySensor");
    auto* g = new QGridLayout(this);
    lblCode = kv::MakeNamedLabel(this, "lblCode");
    lblType = kv::MakeNamedLabel(this, "lblType");
    edName = new QLineEdit(this);
    edName->setObjectName("edName");
    edName->setMaxLength(63);
    cmbPreset = MakeParamCombo(this, "cmbPreset", NumberTexts(0, 16));
    g->addWidget(kv::MakeNamedLabel(this, "lblCodeCap", "Code"), 0, 0);
    g->addWidget(lblCode, 0, 1);
    g->addWidget(kv::MakeNamedLabel(this, "lblTypeCap", "Type"), 1, 0);
    g->addWidget(lblType, 1, 1);
    g->addWidget(kv::MakeNamedLabel(this, "lblNameCap", "Name"), 2, 0);
    g->addWidget(edName, 2, 1);
    g->addWidget(kv::MakeNamedLabel(this, "lblPresetCap", "Preset"), 3, 0);
    g->addWidget(cmbPreset, 3, 1);
    auto* ok = kv::MakeDlgButton(this, "btnOK", "OK");
    auto* cancel = kv::MakeDlgButton(this, "btnCancel", "Cancel");
    g->addWidget(ok, 4, 0);
    g->addWidget(cancel, 4, 1);
    connect(ok, &QPushButton::clicked, this, [this] { done(1); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
    LocalizeForm(this);
}

// ---- page --------------------------------------------------------------------------------------

int TfrmParamSet_925::ZoneValue(int Item) { return Item >= 0 && Item < 29 ? kZones[Item] : 0; }
// An offset not in the table gives -1, which leaves the time-zone list without a choice.
int TfrmParamSet_925::ZoneItem(int Value) {
    for (int i = 0; i < 29; ++i)
        if (kZones[i] == Value) return i;
    return -1;
}

// Types not listed here share the unknown text.
std::string TfrmParamSet_925::SensorTypeKey(int Type) {
    switch (Type) {
        case 1: return "IDS_SENSOR_DOOR";
        case 2: return "IDS_SENSOR_ID";
        case 3: return "IDS_SENSOR_SMOKE";
        case 4: return "IDS_SENSOR_GAS";
        case 7: return "IDS_SENSOR_Remote";
        case 10: return "IDS_SENSOR_CAM";
        case 11: return "IDS_SENSOR_Curtain";
        default: return "IDS_SENSOR_UNKNOWN";
    }
}

// FPost carries the binding's replies to the page. The data and result callbacks hold it only
// weakly and drop replies once it is gone.
TfrmParamSet_925::TfrmParamSet_925(QWidget* parent) : TfrmParamSet_Base(parent), FPost(std::make_shared<kv::TUiPost>()) {
    setObjectName("frmParamSet_925");
    FPost->SetTarget(this);
    auto* root = new QVBoxLayout(this);
    pcParam = new QTabWidget(this);
    pcParam->setObjectName("pcParam");
    root->addWidget(pcParam, 1);
    auto tab = [&](const char* name, const char* text) {
        auto* w = new QWidget(pcParam);
        w->setObjectName(name);
        pcParam->addTab(w, text);
        return w;
    };
    tsDate = tab("tsDate", "Date and time");
    tsAlarm = tab("tsAlarm", "Alarm");
    tsSD = tab("tsSD", "SD card");
    tsVideo = tab("tsVideo", "Video");
    tsSensor = tab("tsSensor", "Sensors");
    tsUpgrade = tab("tsUpgrade", "Firmware");
    // Each of the first four tabs gets a busy mark and a failure label, placed below its fields.
    QWidget* busyTabs[4] = {tsDate, tsAlarm, tsSD, tsVideo};
    const char* busyNames[4] = {"imgDateBusy", "imgAlarmBusy", "imgSDBusy", "imgVideoBusy"};
    const char* failNames[4] = {"lblDateFail", "lblAlarmFail", "lblSDFail", "lblVideoFail"};
    for (int i = 0; i < 4; ++i) {
        imgBusy[i] = kv::MakeNamedLabel(busyTabs[i], busyNames[i], "...");
        lblSetFail[i] = kv::MakeNamedLabel(busyTabs[i], failNames[i], "Failed");
    }

    QStringList zones;
    for (int i = 0; i < 29; ++i) {
        // The sign is turned for display, so item 0 (39600) shows "GMT-11:00" and zero shows
        // "GMT00:00".
        const int v = -kZones[i];
        zones << QString("GMT%1%2:%3").arg(v < 0 ? "-" : v > 0 ? "+" : "").arg(std::abs(v) / 3600, 2, 10, QChar('0'))
                     .arg(std::abs(v) % 3600 / 60, 2, 10, QChar('0'));
    }
    auto* dg = new QGridLayout(tsDate);
    lblCurTime = kv::MakeNamedLabel(tsDate, "lblCurTime");
    cmbTimeZone = MakeParamCombo(tsDate, "cmbTimeZone", zones);
    chkNTP = Check(tsDate, "chkNTP", "Synchronise with a time server");
    edNTPServer = new QLineEdit(tsDate);
    edNTPServer->setObjectName("edNTPServer");
    edNTPServer->setMaxLength(63);
    dg->addWidget(lblCurTime, 0, 0, 1, 2);
    dg->addWidget(kv::MakeNamedLabel(tsDate, "lblTimeZone", "Time zone"), 1, 0);
    dg->addWidget(cmbTimeZone, 1, 1);
    dg->addWidget(chkNTP, 2, 0, 1, 2);
    dg->addWidget(kv::MakeNamedLabel(tsDate, "lblNTPServer", "Time server"), 3, 0);
    dg->addWidget(edNTPServer, 3, 1);
    dg->addWidget(imgBusy[kDate], 4, 0);
    dg->addWidget(lblSetFail[kDate], 4, 1);
    dg->setRowStretch(5, 1);

    auto* ag = new QGridLayout(tsAlarm);
    chkMotion = Check(tsAlarm, "chkMotion", "Motion detection");
    cmbSensitivity = MakeParamCombo(tsAlarm, "cmbSensitivity", NumberTexts(1, 10));
    chkInput = Check(tsAlarm, "chkInput", "Alarm input");
    cmbInputLevel = MakeParamCombo(tsAlarm, "cmbInputLevel", {"Low", "High"});
    cmbAlarmPreset = MakeParamCombo(tsAlarm, "cmbAlarmPreset", QStringList{"None"} + NumberTexts(1, 16));
    chkOutput = Check(tsAlarm, "chkOutput", "Alarm output");
    cmbOutputLevel = MakeParamCombo(tsAlarm, "cmbOutputLevel", {"Low", "High"});
    ag->addWidget(chkMotion, 0, 0);
    ag->addWidget(cmbSensitivity, 0, 1);
    ag->addWidget(chkInput, 1, 0);
    ag->addWidget(cmbInputLevel, 1, 1);
    ag->addWidget(kv::MakeNamedLabel(tsAlarm, "lblAlarmPreset", "Preset on alarm"), 2, 0);
    ag->addWidget(cmbAlarmPreset, 2, 1);
    ag->addWidget(chkOutput, 3, 0);
    ag->addWidget(cmbOutputLevel, 3, 1);
    ag->addWidget(imgBusy[kAlarm], 4, 0);
    ag->addWidget(lblSetFail[kAlarm], 4, 1);
    ag->setRowStretch(5, 1);

    auto* sg = new QGridLayout(tsSD);
    lblSDSize = kv::MakeNamedLabel(tsSD, "lblSDSize");
    lblSDStatus = kv::MakeNamedLabel(tsSD, "lblSDStatus");
    chkRec24 = Check(tsSD, "chkRec24", "Record 24 hours");
    spbFormat = kv::MakeDlgButton(tsSD, "spbFormat", "Format");
    sg->addWidget(lblSDSize, 0, 0, 1, 2);
    sg->addWidget(lblSDStatus, 1, 0, 1, 2);
    sg->addWidget(chkRec24, 2, 0);
    sg->addWidget(spbFormat, 2, 1);
    sg->addWidget(imgBusy[kSD], 3, 0);
    sg->addWidget(lblSetFail[kSD], 3, 1);
    sg->setRowStretch(4, 1);

    auto* vg = new QGridLayout(tsVideo);
    cmbMode = MakeParamCombo(tsVideo, "cmbMode", {"50 Hz", "60 Hz", "Outdoor"});
    cmbResolution = MakeParamCombo(tsVideo, "cmbResolution", {"QVGA(320*240)", "VGA(640*480)", "HD(1280*720)"});
    cmbFPS = MakeParamCombo(tsVideo, "cmbFPS", NumberTexts(1, 30));
    lblBitRate = kv::MakeNamedLabel(tsVideo, "lblBitRate", "Bit rate");
    cmbBitRate = MakeParamCombo(tsVideo, "cmbBitRate", {"128", "256", "512", "768", "1024", "1536", "2048"});
    chkMirror = Check(tsVideo, "chkMirror", "Mirror");
    chkFlip = Check(tsVideo, "chkFlip", "Flip");
    vg->addWidget(kv::MakeNamedLabel(tsVideo, "lblMode", "Power line"), 0, 0);
    vg->addWidget(cmbMode, 0, 1);
    vg->addWidget(kv::MakeNamedLabel(tsVideo, "lblResolution", "Resolution"), 1, 0);
    vg->addWidget(cmbResolution, 1, 1);
    vg->addWidget(kv::MakeNamedLabel(tsVideo, "lblFPS", "Frames per second"), 2, 0);
    vg->addWidget(cmbFPS, 2, 1);
    vg->addWidget(lblBitRate, 3, 0);
    vg->addWidget(cmbBitRate, 3, 1);
    vg->addWidget(chkMirror, 4, 0);
    vg->addWidget(chkFlip, 4, 1);
    vg->addWidget(imgBusy[kVideo], 5, 0);
    vg->addWidget(lblSetFail[kVideo], 5, 1);
    vg->setRowStretch(6, 1);

    auto* eg = new QGridLayout(tsSensor);
    lblArm = kv::MakeNamedLabel(tsSensor, "lblArm");
    spbArm = kv::MakeDlgButton(tsSensor, "spbArm", "Arm");
    lvSensor = new QTreeWidget(tsSensor);
    lvSensor->setObjectName("lvSensor");
    lvSensor->setRootIsDecorated(false);
    lvSensor->setHeaderLabels({"Name", "Type", "Preset"});
    spbAdd = kv::MakeDlgButton(tsSensor, "spbAdd", "Match Sensor");
    spbRemove = kv::MakeDlgButton(tsSensor, "spbRemove", "Remove");
    spbModi = kv::MakeDlgButton(tsSensor, "spbModi", "Modify");
    cmbSensorPreset = MakeParamCombo(tsSensor, "cmbSensorPreset", NumberTexts(0, 5));
    eg->addWidget(lblArm, 0, 0);
    eg->addWidget(spbArm, 0, 1);
    eg->addWidget(lvSensor, 1, 0, 1, 4);
    eg->addWidget(spbAdd, 2, 0);
    eg->addWidget(spbRemove, 2, 1);
    eg->addWidget(spbModi, 2, 2);
    eg->addWidget(kv::MakeNamedLabel(tsSensor, "lblSensorPreset", "Preset on sensor alarm"), 3, 0);
    eg->addWidget(cmbSensorPreset, 3, 1);

    auto* ug = new QGridLayout(tsUpgrade);
    lblCurVer = kv::MakeNamedLabel(tsUpgrade, "lblCurVer");
    spbCheckNewVer = kv::MakeDlgButton(tsUpgrade, "spbCheckNewVer", "Check for a new version");
    lblNewVer = kv::MakeNamedLabel(tsUpgrade, "lblNewVer");
    spbUpgrade = kv::MakeDlgButton(tsUpgrade, "spbUpgrade", "Upgrade");
    ug->addWidget(lblCurVer, 0, 0, 1, 2);
    ug->addWidget(spbCheckNewVer, 1, 0);
    ug->addWidget(lblNewVer, 2, 0);
    ug->addWidget(spbUpgrade, 2, 1);
    ug->setRowStretch(3, 1);

    AddButtons(root);
    connect(spbFormat, &QPushButton::clicked, this, [this] { spbFormatClick(); });
    connect(spbArm, &QPushButton::clicked, this, [this] { spbArmClick(); });
    connect(spbAdd, &QPushButton::clicked, this, [this] { spbAddClick(); });
    connect(spbRemove, &QPushButton::clicked, this, [this] { spbRemoveClick(); });
    connect(spbModi, &QPushButton::clicked, this, [this] { spbModiClick(); });
    connect(lvSensor, &QTreeWidget::itemDoubleClicked, this, [this] { spbModiClick(); });
    connect(spbCheckNewVer, &QPushButton::clicked, this, [this] { spbCheckNewVerClick(); });
    connect(spbUpgrade, &QPushButton::clicked, this, [this] { spbUpgradeClick(); });

    LocalizeForm(this, "frmParamSet_925");
    // Every tab starts disabled and is enabled by the reply that fills it. The firmware, video and
    // sensor tabs start hidden; the device information shows them, and BindDevice may also show
    // the firmware tab.
    for (QWidget* t : {tsDate, tsAlarm, tsSD, tsVideo, tsSensor, tsUpgrade}) t->setEnabled(false);
    spbArm->setEnabled(false);
    for (int i = 0; i < 4; ++i) {
        imgBusy[i]->hide();
        lblSetFail[i]->hide();
    }
    lblNewVer->hide();
    spbUpgrade->hide();
    for (QWidget* t : {tsUpgrade, tsVideo, tsSensor}) pcParam->setTabVisible(pcParam->indexOf(t), false);
    pcParam->setCurrentWidget(tsDate);
}

TfrmParamSet_925::~TfrmParamSet_925() {
    FPost->SetTarget(nullptr);
    kv::ReleaseP2PBinding(FDll);
}

void TfrmParamSet_925::BindDevice(TRemote_Dev_Base* Device) {
    // What the device learnt of its camera while streaming; the page's own record, once read,
    // decides the rest.
    if (!Device || GVerType.load() == 4105) return;
    // Only a function record of type TDevFunc_Base with second text shows the firmware tab; this
    // method never hides it.
    bool second = false;
    Device->WithDevFunc([&](const TDevFuncIntf* f) {
        if (auto* caps = dynamic_cast<const TDevFunc_Base*>(f)) second = caps->HasSecondText();
    });
    if (second) pcParam->setTabVisible(pcParam->indexOf(tsUpgrade), true);
}

bool TfrmParamSet_925::TabShown(QWidget* Tab) const { return pcParam->isTabVisible(pcParam->indexOf(Tab)); }
// The busy mark doubles as state: while it shows, Apply leaves that tab's block alone.
void TfrmParamSet_925::SetBusy(int Tab, bool B) { imgBusy[Tab]->setVisible(B); }
bool TfrmParamSet_925::Busy(int Tab) const { return !imgBusy[Tab]->isHidden(); }

void TfrmParamSet_925::btnGetClick() {
    // FWaiting stops a second Get while this one waits for the connection below.
    if (FWaiting) return;
    kv::WaitCursor wait;
    bool isHost = false;
    std::string id, acc, pwd;
    if (FOnGetConnection) FOnGetConnection(isHost, id, acc, pwd);
    // Kept for the format request, which sends this user name.
    FUser = acc;
    if (!FDll) {
        FDll = kv::MakeP2PBinding(925, acc, pwd, id);
        if (FDll) {
            std::weak_ptr<kv::TUiPost> post = FPost;
            auto* self = this;
            // The data is copied before the closure is posted, because the page reads it later,
            // and it is cut to the code's cap. A 200-byte video reply keeps 32 bytes.
            FDll->SetOnGetParam([post, self](int Code, const uint8_t* Data, int Len) {
                auto p = post.lock();
                if (!p) return;
                const size_t cap = BlockCap(Code);
                std::vector<uint8_t> copy;
                if (Data && Len > 0) copy.assign(Data, Data + std::min<size_t>(static_cast<size_t>(Len), cap));
                if (cap == 0 && Code != kVideoDone) return;
                p->Post([self, Code, copy = std::move(copy)]() mutable { self->OnData(Code, std::move(copy)); });
            });
            FDll->SetOnSetParam([post, self](int Code, int Result) {
                if (auto p = post.lock()) p->Post([self, Code, Result] { self->OnResult(Code, Result); });
            });
            // The binding goes in the destructor before the post does: `this` outlives the handler.
            FDll->SetOnAlarm(
                [](int32_t Type, const void* Info, void* User) {
                    if (Type != DEV_ALARM_SENSOR || !Info || !User) return;
                    auto* page = static_cast<TfrmParamSet_925*>(User);
                    const auto* b = static_cast<const uint8_t*>(Info);
                    // Copies 96 bytes, which is where the slot word at 92 that OnSensorHeard reads
                    // ends. The page is reached through the user pointer, not through the weak
                    // post.
                    std::vector<uint8_t> rec(b, b + 96);
                    page->FPost->Post([page, rec = std::move(rec)]() mutable { page->OnSensorHeard(std::move(rec)); });
                },
                this);
        }
    }
    for (QWidget* t : {tsDate, tsAlarm, tsSD, tsVideo, tsSensor, tsUpgrade}) t->setEnabled(false);
    // Arming writes back the camera's own arm block: not before it has come, and an answer
    // still on its way could otherwise undo the user's click on the screen.
    spbArm->setEnabled(false);
    // Apply writes back only blocks this Get brought: a block the camera has not sent (or sent
    // to an earlier Get) is no base for what the page writes.
    FAlarm.clear();
    FDate.clear();
    FSD.clear();
    FVideo.clear();
    FArmBlock.clear();
    FSensorPreset = -1;
    for (int i = 0; i < 4; ++i) {
        SetBusy(i, true);
        lblSetFail[i]->hide();
    }
    FFetched = false;
    // A binding that exists but fails to connect gets no message here; only a missing binding is
    // reported.
    if (!FDll || !kv::ConnectP2P(FDll.get(), this)) {
        for (int i = 0; i < 4; ++i) SetBusy(i, false);
        if (!FDll) kv::DlgMessage(GetResString("IDS_ERR_CONNECT_DEV"), "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR, this);
        return;
    }
    // The wait below ends early if the page is destroyed, and the guard then keeps the method from
    // touching it.
    QPointer<TfrmParamSet_925> guard(this);
    FWaiting = true;
    btnGet->setEnabled(false);
    btnApp->setEnabled(false);
    TDevDll* dll = FDll.get();
    // Waits up to the P2P connect timeout for the network link.
    const bool connected = kv::WaitUntil([&] { return !guard || dll->IsNetConnected(); }, kv::P2PTimeouts().ConnectMs);
    if (!guard) return;
    FWaiting = false;
    btnGet->setEnabled(true);
    btnApp->setEnabled(true);
    if (!connected) {
        for (int i = 0; i < 4; ++i) SetBusy(i, false);
        kv::DlgMessage(GetResString("IDS_ERR_CONNECT_DEV"), "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR, this);
        return;
    }
    // All eight requests go out at once. The replies come back in any order through OnData, and
    // each one fills its own widgets.
    for (int code : {kGetAlarm, kGetDate, kGetSD, kDevInfo, kGetVideo, kGetSensors, kGetArm, kGetSensorPreset}) FDll->GetParam(code);
}

void TfrmParamSet_925::OnData(int Code, std::vector<uint8_t> Data) {
    switch (Code) {
        case kGetDate: {
            // Each fixed block is first padded with zeros to its size, so fields missing from a
            // short reply read as 0 or empty.
            Data.resize(76, 0);
            FDate = Data;
            FDateAt = SteadyMs();
            // The camera's seconds are read as unsigned, so a value past 2^31 stays a later date.
            // It is shown in the PC's local time.
            const std::time_t t = static_cast<std::time_t>(static_cast<uint32_t>(kv::BlockI32(FDate, 0)));
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            lblCurTime->setText(QString::fromStdString(kv::FormatResString("IDS_CURRENTTIME", {std::string(buf)})));
            cmbTimeZone->setCurrentIndex(ZoneItem(kv::BlockI32(FDate, 4)));
            chkNTP->setChecked(kv::BlockI32(FDate, 8) != 0);
            edNTPServer->setText(QString::fromStdString(kv::BlockText(FDate, 12, 64)));
            tsDate->setEnabled(true);
            SetBusy(kDate, false);
            FFetched = true;
            break;
        }
        case kGetAlarm: {
            Data.resize(132, 0);
            FAlarm = Data;
            chkMotion->setChecked(kv::BlockI32(FAlarm, 0) != 0);
            // A sensitivity that is not in the list leaves no choice, and Apply then writes -1 for
            // it.
            cmbSensitivity->setCurrentIndex(cmbSensitivity->findText(QString::number(kv::BlockI32(FAlarm, 4))));
            chkInput->setChecked(kv::BlockI32(FAlarm, 8) != 0);
            cmbInputLevel->setCurrentIndex(kv::BlockI32(FAlarm, 12) ? 1 : 0);
            const int preset = kv::BlockI32(FAlarm, 16);
            // Item 0 is "None", and a preset outside 0–16 also shows as None.
            cmbAlarmPreset->setCurrentIndex(preset >= 0 && preset <= 16 ? preset : 0);
            chkOutput->setChecked(kv::BlockI32(FAlarm, 20) != 0);
            cmbOutputLevel->setCurrentIndex(kv::BlockI32(FAlarm, 24) ? 1 : 0);
            tsAlarm->setEnabled(true);
            SetBusy(kAlarm, false);
            FFetched = true;
            break;
        }
        case kGetSD: {
            Data.resize(116, 0);
            FSD = Data;
            lblSDSize->setText(QString::fromStdString(
                kv::FormatResString("IDS_SDSIZE", {kv::BlockI32(FSD, 108), kv::BlockI32(FSD, 104)})));
            const int state = kv::BlockI32(FSD, 100);
            // States 2 and 1 have their own texts; any other state shows the no-card text.
            const char* key = state == 2 ? "IDS_SDSTATUS_REC" : state == 1 ? "IDS_SDSTATUS_no" : "IDS_SDSTATUS_NOSD";
            lblSDStatus->setText(QString::fromStdString(kv::FormatResString("IDS_SDSTATUS", {GetResString(key)})));
            chkRec24->setChecked(kv::BlockI32(FSD, 12) != 0);
            // The bit rate sits in the SD block at offset 112 although its list is on the video
            // tab, and Apply writes it back into FSD.
            cmbBitRate->setCurrentIndex(cmbBitRate->findText(QString::number(kv::BlockI32(FSD, 112))));
            tsSD->setEnabled(true);
            SetBusy(kSD, false);
            FFetched = true;
            break;
        }
        case kGetVideo: {
            Data.resize(32, 0);
            FVideo = Data;
            const int mode = kv::BlockI32(FVideo, 24);
            cmbMode->setCurrentIndex(mode >= 0 && mode < cmbMode->count() ? mode : -1);
            const int res = kv::BlockI32(FVideo, 0);
            // Camera value 1 is item 0 and 3 is item 2. Any other value shows as item 1, which
            // Apply sends back as 0.
            cmbResolution->setCurrentIndex(res == 1 ? 0 : res == 3 ? 2 : 1);
            const int fps = kv::BlockI32(FVideo, 28);
            // Frame rates 1 to 30 are items 0 to 29; any other value leaves no choice.
            cmbFPS->setCurrentIndex(fps >= 1 && fps <= cmbFPS->count() ? fps - 1 : -1);
            const int turn = kv::BlockI32(FVideo, 20);
            // The turn word is 2 for mirror, 1 for flip and 3 for both.
            chkMirror->setChecked(turn == 2 || turn == 3);
            chkFlip->setChecked(turn == 1 || turn == 3);
            tsVideo->setEnabled(true);
            SetBusy(kVideo, false);
            FFetched = true;
            break;
        }
        // Ends the video busy mark that Apply's PTZ commands set; this reply carries no block.
        case kVideoDone:
            SetBusy(kVideo, false);
            break;
        case kDevInfo: {
            FFunc.LoadDevInfo(Data.data(), Data.size());
            lblCurVer->setText(QString::fromStdString(GetResString("IDS_UPDATEFM_CURVER") + FFunc.Version() + ";" + FFunc.SecondText()));
            lblNewVer->hide();
            spbUpgrade->hide();
            const int cls = FFunc.GetModelClass();
            // The video tab shows for model classes 1 and 2 and is hidden otherwise.
            pcParam->setTabVisible(pcParam->indexOf(tsVideo), cls == 1 || cls == 2);
            if (GVerType.load() != 4105 && !FFunc.Version().empty()) pcParam->setTabVisible(pcParam->indexOf(tsUpgrade), true);
            // A camera with sensors shows the sensor tab in place of the alarm tab.
            if (FFunc.HasSensorMatching() || FFunc.HasFixedSensors()) {
                pcParam->setTabVisible(pcParam->indexOf(tsSensor), true);
                pcParam->setTabVisible(pcParam->indexOf(tsAlarm), false);
            }
            ShowSensorButtons();
            const bool resOnly = FFunc.IsResolutionOnlyModel();
            lblBitRate->setVisible(!resOnly);
            cmbBitRate->setVisible(!resOnly);
            // The resolution list is rebuilt keeping the chosen index. Without HD, a chosen item 2
            // becomes no choice.
            const int keep = cmbResolution->currentIndex();
            cmbResolution->clear();
            cmbResolution->addItems({"QVGA(320*240)", "VGA(640*480)"});
            if (!resOnly) cmbResolution->addItem("HD(1280*720)");
            cmbResolution->setCurrentIndex(keep < cmbResolution->count() ? keep : -1);
            tsUpgrade->setEnabled(true);
            break;
        }
        case kGetArm:
            Data.resize(24, 0);
            FArmBlock = Data;
            // The word at offset 4 is the arm state. The button is enabled only now, once there is
            // a block to write back.
            FArmed = kv::BlockI32(FArmBlock, 4) != 0;
            ShowArm();
            spbArm->setEnabled(true);
            break;
        case kGetSensors: {
            FSensors.clear();
            for (const p2pblocks::Sensor& x : p2pblocks::ParseSensorList(Data.data(), Data.size()))
                FSensors.push_back(TSensorRec{x.Slot, x.Code, x.Type, x.Name, x.Preset});
            FillSensors();
            tsSensor->setEnabled(true);
            break;
        }
        case kGetSensorPreset: {
            const int p = kv::BlockI32(Data, 140);
            // Only presets 0–5 from a reply of at least 144 bytes are kept. Otherwise
            // FSensorPreset stays -1 and Apply sends no sensor preset.
            if (Data.size() >= 144 && p >= 0 && p <= 5) {
                FSensorPreset = p;
                cmbSensorPreset->setCurrentIndex(p);
            }
            break;
        }
        default: break;
    }
}

void TfrmParamSet_925::FillSensors() {
    lvSensor->clear();
    for (const TSensorRec& r : FSensors) {
        auto* row = new QTreeWidgetItem(lvSensor);
        row->setText(0, QString::fromUtf8(r.Name.c_str()));
        row->setText(1, QString::fromStdString(GetResString(SensorTypeKey(r.Type)) + "(" + SensorCodeText(r.Code) + ")"));
        row->setText(2, QString::number(r.Preset));
        // The slot is stored in the row so that Remove and Modify can find the record.
        row->setData(0, Qt::UserRole, r.Slot);
    }
    ShowSensorButtons();
}

// The camera's record says whether its sensors are fixed; the record and the sensor list are
// separate replies that may come in either order, so both apply it.
void TfrmParamSet_925::ShowSensorButtons() {
    const bool fixed = FFunc.HasFixedSensors();
    spbAdd->setVisible(!fixed);
    spbRemove->setVisible(!fixed);
    spbModi->setVisible(!fixed);
}

void TfrmParamSet_925::ShowArm() {
    // The label shows the current state, and the button shows the opposite action.
    lblArm->setText(QString::fromStdString(GetResString(FArmed ? "IDS_SENSOR_ARMING" : "IDS_SENSOR_DISARMING")));
    spbArm->setText(QString::fromStdString(GetResString(FArmed ? "IDS_SENSOR_DISARM" : "IDS_SENSOR_ARM")));
}

void TfrmParamSet_925::OnResult(int Code, int Result) {
    // Only date, alarm and SD writes report back here; other codes are ignored.
    const int tab = Code == kSetDate ? kDate : Code == kSetAlarm ? kAlarm : Code == kSetSD ? kSD : -1;
    if (tab < 0) return;
    // Result 1 clears the busy mark. Any other value leaves the mark up and shows the failure
    // label, so Apply skips that tab until the next Get.
    if (Result == 1) SetBusy(tab, false);
    else lblSetFail[tab]->show();
}

int TfrmParamSet_925::SetParam(int Code, const std::vector<uint8_t>& Block) {
    return FDll ? FDll->SetParam(Code, Block.data(), static_cast<int>(Block.size())) : -1;
}

void TfrmParamSet_925::btnAppClick() {
    if (!FFetched || !FDll) {
        FirstGet();
        return;
    }
    for (QLabel* l : lblSetFail) l->hide();
    if (!Busy(kAlarm) && FAlarm.size() >= 132) {
        // The block that was read is patched in place, so fields the page does not edit go back
        // unchanged. FAlarm takes the new values before the camera answers.
        std::vector<uint8_t> b = FAlarm;
        bool num = false;
        const int sens = cmbSensitivity->currentText().toInt(&num);
        kv::PutBlockI32(b, 0, chkMotion->isChecked() ? 1 : 0);
        kv::PutBlockI32(b, 4, num ? sens : -1);
        kv::PutBlockI32(b, 8, chkInput->isChecked() ? 1 : 0);
        kv::PutBlockI32(b, 12, cmbInputLevel->currentIndex() == 1 ? 1 : 0);
        kv::PutBlockI32(b, 16, std::max(0, cmbAlarmPreset->currentIndex()));
        kv::PutBlockI32(b, 20, chkOutput->isChecked() ? 1 : 0);
        kv::PutBlockI32(b, 24, cmbOutputLevel->currentIndex() == 1 ? 1 : 0);
        FAlarm = b;
        SetBusy(kAlarm, true);
        SetParam(kSetAlarm, b);
    }
    if (!Busy(kDate) && FDate.size() >= 76) {
        std::vector<uint8_t> b = FDate;
        // The camera's clock as read, moved on by the time the page stayed open: writing the
        // old reading back would turn the camera's clock back.
        const int64_t elapsed = (SteadyMs() - FDateAt) / 1000;
        // For example, a clock read as 1000, with the page open for 90 s, is written as 1090.
        kv::PutBlockI32(b, 0, static_cast<int32_t>(static_cast<uint32_t>(kv::BlockI32(FDate, 0)) + elapsed));
        // With no zone chosen, the offset that was read is kept.
        if (cmbTimeZone->currentIndex() >= 0) kv::PutBlockI32(b, 4, ZoneValue(cmbTimeZone->currentIndex()));
        kv::PutBlockI32(b, 8, chkNTP->isChecked() ? 1 : 0);
        kv::PutBlockText(b, 12, 64, FitName(edNTPServer->text().toStdString()));
        SetBusy(kDate, true);
        SetParam(kSetDate, b);
    }
    if (!Busy(kSD) && FSD.size() >= 116) {
        std::vector<uint8_t> b = FSD;
        const bool all = chkRec24->isChecked();
        kv::PutBlockI32(b, 0, 1);
        kv::PutBlockI32(b, 4, 15);
        kv::PutBlockI32(b, 12, all ? 1 : 0);
        // The 21 words at offsets 16 to 96 all take -1 when 24-hour recording is on and 0 when it
        // is off.
        for (int i = 0; i < 21; ++i) kv::PutBlockI32(b, 16 + 4 * static_cast<size_t>(i), all ? -1 : 0);
        SetBusy(kSD, true);
        SetParam(kSetSD, b);
    }
    if (TabShown(tsVideo) && !Busy(kVideo) && FVideo.size() >= 32) {
        bool sent = false;
        // Video changes go out as PTZ commands, one per changed field. The kept block is updated
        // at once, with no reply to match.
        auto ptz = [&](int cmd, int value) {
            FDll->PTZ(cmd, value, 0, "");
            sent = true;
        };
        const int mode = cmbMode->currentIndex();
        if (mode >= 0 && mode != kv::BlockI32(FVideo, 24)) {
            ptz(101, mode);
            kv::PutBlockI32(FVideo, 24, mode);
        }
        const int resItem = cmbResolution->currentIndex();
        // Item back to camera value: 0 becomes 1, 2 becomes 3, and 1 becomes 0.
        const int res = resItem == 0 ? 1 : resItem == 2 ? 3 : 0;
        if (resItem >= 0 && res != kv::BlockI32(FVideo, 0)) {
            ptz(102, res);
            kv::PutBlockI32(FVideo, 0, res);
        }
        // The bit rate is sent only when its list is shown and an SD block exists; a non-number
        // falls back to 1024.
        if (cmbBitRate->isVisibleTo(tsVideo) && FSD.size() >= 116) {
            bool num = false;
            int rate = cmbBitRate->currentText().toInt(&num);
            if (!num) rate = 1024;
            if (rate != kv::BlockI32(FSD, 112)) {
                ptz(103, rate);
                kv::PutBlockI32(FSD, 112, rate);
            }
        }
        const int fps = cmbFPS->currentIndex() + 1;
        if (cmbFPS->currentIndex() >= 0 && fps != kv::BlockI32(FVideo, 28)) {
            ptz(104, fps);
            kv::PutBlockI32(FVideo, 28, fps);
        }
        const int turn = (chkMirror->isChecked() ? 2 : 0) | (chkFlip->isChecked() ? 1 : 0);
        if (turn != kv::BlockI32(FVideo, 20)) {
            ptz(106, turn);
            kv::PutBlockI32(FVideo, 20, turn);
        }
        // Cleared by the kVideoDone reply.
        if (sent) SetBusy(kVideo, true);
    }
    // Sent only after a preset reply was read and when the choice differs. The preset record goes
    // out with slot 255.
    if (TabShown(tsSensor) && tsSensor->isEnabled() && FSensorPreset >= 0 && cmbSensorPreset->currentIndex() >= 0 &&
        cmbSensorPreset->currentIndex() != FSensorPreset) {
        FSensorPreset = cmbSensorPreset->currentIndex();
        SendSensorRecord(kSetSensorPreset, 255, 0, "", FSensorPreset);
    }
}

void TfrmParamSet_925::SendSensorRecord(int Code, int Slot, int Type, const std::string& Name, int Preset) {
    // A zeroed 144-byte record with the slot at offset 0. An add carries the type at 4 and the
    // name at 8, the preset code carries the preset at 140, and a delete carries only the slot.
    std::vector<uint8_t> b(kSensorRec, 0);
    kv::PutBlockI32(b, 0, Slot);
    if (Code == kAddSensor) {
        kv::PutBlockI32(b, 4, Type);
        kv::PutBlockText(b, 8, 64, FitName(Name));
    }
    if (Code == kSetSensorPreset) kv::PutBlockI32(b, 140, Preset);
    SetParam(Code, b);
}

void TfrmParamSet_925::spbArmClick() {
    if (!FDll) return;
    // Built on the arm block that was read, padded to 24 bytes. Word 0 takes 1 when the page shows
    // armed and 0 when not, and the shown state flips at once without waiting for a reply.
    std::vector<uint8_t> b = FArmBlock;
    b.resize(24, 0);
    kv::PutBlockI32(b, 0, FArmed ? 1 : 0);
    SetParam(kSetArm, b);
    FArmed = !FArmed;
    ShowArm();
}

void TfrmParamSet_925::spbAddClick() {
    if (!FDll) return;
    std::vector<uint8_t> b(24, 0);
    // Matching uses the arm code too: 2 is sent when FMatching turns on and 3 when it turns off,
    // and the button text follows FMatching.
    kv::PutBlockI32(b, 0, FMatching ? 3 : 2);
    SetParam(kSetArm, b);
    FMatching = !FMatching;
    spbAdd->setText(QString::fromStdString(GetResString(FMatching ? "IDS_SENSNOR_ADDING" : "IDS_SENSNOR_ADD")));
}

void TfrmParamSet_925::OnSensorHeard(std::vector<uint8_t> Rec) {
    // Only records whose first word is 1 are taken.
    if (!FDll || kv::BlockI32(Rec, 0) != 1) return;
    // The code is built from the low bytes of the words at offsets 4, 8 and 12: 0x12, 0x34 and
    // 0x56 give 0x563412.
    const uint32_t code = (kv::BlockI32(Rec, 4) & 0xFF) | ((kv::BlockI32(Rec, 8) & 0xFF) << 8) |
                          (static_cast<uint32_t>(kv::BlockI32(Rec, 12) & 0xFF) << 16);
    const int slot = kv::BlockI32(Rec, 92);
    if (slot < 0 || slot >= kMaxSensors) return;   // the camera has no free slot to name
    // A code already listed is ignored; a new code replaces whatever record held its slot.
    for (const TSensorRec& r : FSensors)
        if (r.Code == code) return;
    TSensorRec r;
    r.Slot = slot;
    r.Code = code;
    r.Type = kv::BlockI32(Rec, 84);
    // The name is the type text, a dash and the code, cut to 63 bytes.
    r.Name = FitName(GetResString(SensorTypeKey(r.Type)) + "-" + SensorCodeText(code));
    SendSensorRecord(kAddSensor, slot, r.Type, r.Name, 0);
    FSensors.erase(std::remove_if(FSensors.begin(), FSensors.end(), [&](const TSensorRec& s) { return s.Slot == slot; }),
                   FSensors.end());
    FSensors.push_back(r);
    FillSensors();
}

void TfrmParamSet_925::spbRemoveClick() {
    QTreeWidgetItem* row = lvSensor->currentItem();
    if (!row || !FDll) return;
    if (kv::DlgMessage(GetResString("IDS_SURE_DELSENSOR"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
        return;
    const int slot = row->data(0, Qt::UserRole).toInt();
    // The delete record carries only the slot. The local record and the row go at once, without
    // waiting for the camera.
    SendSensorRecord(kDelSensor, slot, 0, "", 0);
    FSensors.erase(std::remove_if(FSensors.begin(), FSensors.end(), [&](const TSensorRec& s) { return s.Slot == slot; }),
                   FSensors.end());
    delete row;
}

void TfrmParamSet_925::spbModiClick() {
    QTreeWidgetItem* row = lvSensor->currentItem();
    // Fixed sensors cannot be edited; this check also covers a double-click on a row.
    if (!row || !FDll || FFunc.HasFixedSensors()) return;
    const int slot = row->data(0, Qt::UserRole).toInt();
    auto it = std::find_if(FSensors.begin(), FSensors.end(), [&](const TSensorRec& s) { return s.Slot == slot; });
    if (it == FSensors.end()) return;
    TfrmModifySensor dlg(this);
    dlg.lblCode->setText(QString::fromStdString(SensorCodeText(it->Code)));
    dlg.lblType->setText(QString::fromStdString(GetResString(SensorTypeKey(it->Type))));
    dlg.edName->setText(QString::fromUtf8(it->Name.c_str()));
    dlg.cmbPreset->setCurrentIndex(it->Preset >= 0 && it->Preset <= 16 ? it->Preset : 0);
    if (kv::RunDialog(dlg) != 1) return;
    const std::string name = FitName(dlg.edName->text().toStdString());
    // A new name is resent as an add record for the same slot and type, with preset 0. A new
    // preset goes in its own record.
    if (name != it->Name) {
        it->Name = name;
        SendSensorRecord(kAddSensor, slot, it->Type, name, 0);
    }
    if (dlg.cmbPreset->currentIndex() != it->Preset) {
        it->Preset = dlg.cmbPreset->currentIndex();
        SendSensorRecord(kSetSensorPreset, slot, 0, "", it->Preset);
    }
    FillSensors();
}

void TfrmParamSet_925::spbFormatClick() {
    if (!FFetched || !FDll) {
        FirstGet();
        return;
    }
    if (kv::DlgMessage(GetResString("IDS_SDFORMATSURE"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
        return;
    // The format request carries the user name from the last Get, at most 63 bytes of it.
    std::vector<uint8_t> b(64, 0);
    kv::PutBlockText(b, 0, 64, FUser.substr(0, 63));
    // The success text appears only when SetParam returns 0.
    if (SetParam(kFormatSD, b) == 0) Message("IDS_SUCCSENDFORMATSD", "IDS_INFORMATION");
}

void TfrmParamSet_925::spbCheckNewVerClick() {
    // Earlier results are cleared first, so a failed check leaves Upgrade nothing to send.
    FNewSys.clear();
    FNewApp.clear();
    FServer.clear();
    FSysFile.clear();
    FAppFile.clear();
    const std::string service = GetOemStr("firmwareservice", "");
    const std::string lang = GLangCode.get();
    auto fail = [this] { Message("IDS_UPDATEFM_ERR_GETINFO", "IDS_ERROR"); };
    // Every part of the request comes from the camera or the settings: only plain path segments.
    if (service.empty() || service.find_first_of("/?#@ \r\n") != std::string::npos || !SafeSegment(FFunc.Version()) ||
        !SafeSegment(lang)) {
        fail();
        return;
    }
    kv::WaitCursor wait;
    // Both requests on a worker: the window keeps painting while the service answers.
    auto replies = std::make_shared<std::pair<std::string, std::string>>();
    const std::string url1 = "http://" + service + "/firmware/" + FFunc.Version() + "/" + lang;
    // The second request is made only when both extra texts are plain segments.
    const std::string url2 = SafeSegment(FFunc.SecondText()) && SafeSegment(FFunc.ThirdText())
                                 ? "http://" + service + "/uifirmware/" + FFunc.SecondText() + "/" + lang + "/" + FFunc.ThirdText()
                                 : std::string();
    const int ms = kv::P2PTimeouts().FirmwareMs;
    // If RunAndWait returns false, nothing is shown.
    if (!RunAndWait("firmware-check", [replies, url1, url2, ms] {
            if (!TTools::HttpGet(url1, replies->first, ms)) replies->first.clear();
            if (url2.empty() || !TTools::HttpGet(url2, replies->second, ms)) replies->second.clear();
        }))
        return;
    const std::string& reply1 = replies->first;
    const std::string& reply2 = replies->second;
    FNewSys = p2pblocks::ReplyValue(reply1, "\"name\"");
    FServer = p2pblocks::ReplyValue(reply1, "\"download_server\"");
    FSysFile = p2pblocks::ReplyValue(reply1, "\"download_file\"");
    if (!reply2.empty()) {
        FNewApp = p2pblocks::ReplyValue(reply2, "\"name\"");
        FAppFile = p2pblocks::ReplyValue(reply2, "\"download_file\"");
    }
    // A server or file name that does not fit the camera's field would be cut: refused.
    if (FNewSys.empty() || FServer.empty() || FSysFile.empty() || FServer.size() > 63 || FSysFile.size() > 63 ||
        FAppFile.size() > 63) {
        FNewSys.clear();
        fail();
        return;
    }
    // A new version is offered when the two new names joined differ from the camera's two texts
    // joined.
    if (FNewSys + FNewApp != FFunc.Version() + FFunc.SecondText()) {
        lblNewVer->setText(QString::fromStdString(GetResString("IDS_UPDATEFM_NEWVER") + FNewSys + ";" + FNewApp));
        lblNewVer->show();
        spbUpgrade->show();
    } else {
        lblNewVer->setText(QString::fromStdString(GetResString("IDS_UPDATEFM_NONEW")));
        lblNewVer->show();
        spbUpgrade->hide();
    }
}

void TfrmParamSet_925::spbUpgradeClick() {
    if (!FDll || FNewSys.empty()) return;
    int kind;
    std::string file;
    // A system image that differs from the camera's version goes first; the app image is offered
    // only when the system already matches.
    if (FNewSys != FFunc.Version()) {
        if (kv::DlgMessage(GetResString("IDS_SURE_UPGRADESys"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
            return;
        kind = 0;
        file = FSysFile;
    } else if (FNewApp != FFunc.SecondText() && !FAppFile.empty()) {
        if (kv::DlgMessage(GetResString("IDS_SURE_UPGRADEApp"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
            return;
        kind = 1;
        file = FAppFile;
    } else {
        return;
    }
    // The 388-byte request holds the server name at offset 0 and the file at 64, 64 bytes each,
    // and the kind at 128. If either text is refused, nothing is sent.
    std::vector<uint8_t> b(388, 0);
    if (!kv::PutBlockText(b, 0, 64, FServer) || !kv::PutBlockText(b, 64, 64, file)) return;
    kv::PutBlockI32(b, 128, kind);
    SetParam(kUpgrade, b);
    // Confirms the sending only; the camera's answer is not awaited.
    Message("IDS_UPGRADE_SENT", "IDS_INFORMATION");
}
