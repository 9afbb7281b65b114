/*
 * Builds one settings form for three camera layouts chosen at construction (IPx, Q and 638), loads
 * a device's values into it and writes them back on OK. The constructor builds the tabs through
 * the Build methods in a fixed order. LoadControls then fills the widgets from the device,
 * UpdateOwnEnables keeps dependent controls in step with their switches, and CheckAndSave checks
 * the address and writes every tab back. Widgets that a layout lacks stay null, so most methods
 * test a pointer before using it. Timed actions are edited as owned copies in FActs, kept index
 * for index with the rows of lvAct, and reach an action manager only on OK or an apply to other
 * devices.
 */
#include "device_dialogs/remote_dev_set_ipx.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alarms/alarm_mgr.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/act902.h"
#include "device_dialogs/cruise_set.h"
#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/entry_lists.h"
#include "device_dialogs/param_set_base.h"
#include "device_dialogs/rec_time_add.h"
#include "devices/dev_type_table.h"
#include "devices/forms/frm_finder_638.h"
#include "devices/remote_dev_base.h"
#include "devices/remote_dev_ipx.h"
#include "platform/strings.h"

namespace {
// The address hint for the relay server's domain ("" without a relay server): without one there
// is no domain to name a camera in and the example of one goes; a relay host without a dot is a
// domain of its own, the camera's name before it.
std::string AddressHintFor(const std::string& Domain) {
    if (Domain.empty()) return GetResString("IDS_DEVADDR_HINT_NODOMAIN");
    // The domain is shown with a leading dot: "relay" becomes ".relay", while ".relay" is kept as
    // given.
    return kv::FormatResString("IDS_DEVADDR_HINT", {Domain[0] == '.' ? Domain : "." + Domain});
}

// The camera is reached by host and port only (its type gives the path of its pictures): an
// address typed as a web address is cut to them. False for a text the camera cannot be reached
// by: another scheme than http, a login inside the address, a port that is no port.
bool HostAndPortOf(std::string& Address) {
    std::string text = Address;
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        // The scheme is compared without regard to case; "https" or "rtsp" is refused.
        if (kv::LowerCase(text.substr(0, scheme)) != "http") return false;
        text.erase(0, scheme + 3);
    }
    // Cuts at the first path, query or fragment sign, so "host/" gives "host", while "/x" gives an
    // empty text that is refused on the next line.
    text = text.substr(0, text.find_first_of("/?#"));
    if (text.empty() || text.find('@') != std::string::npos) return false;
    const size_t colon = text.find(':');
    // The port is checked only when there is exactly one colon; a text with two or more colons
    // passes without a port check.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        const std::string port = text.substr(colon + 1);
        // The five-digit limit is tested before std::stoi, so a long run of digits cannot overflow
        // it and throw. "host:", ":80" and "host:8a" are all refused here.
        if (colon == 0 || port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const int n = std::stoi(port);
        // Five digits can still fall outside the port range: 99999 and 0 are refused.
        if (n < 1 || n > 65535) return false;
    }
    Address = text;
    return true;
}

// A whole number typed into an edit, or Default when it is none.
int NumberOr(const QLineEdit* e, int Default) {
    bool ok = false;
    // Leading and trailing spaces are ignored; an empty text or one like "12a" fails toInt and
    // gives Default.
    const int v = e->text().trimmed().toInt(&ok);
    return ok ? v : Default;
}

// True only when the object is of the IPx device class or derives from it; ApplyGeneral uses it
// because that class stores the mirror flag inverted.
bool IsIPxClass(TRemote_Dev_Base& d) { return dynamic_cast<TRemote_Dev_IPx*>(&d) != nullptr; }
}  // namespace

TfrmRemote_DevSet_IPx::TfrmRemote_DevSet_IPx(QWidget* parent, TLayout Layout)
    : TfrmRemote_DevSet_Base(parent, Layout == lyIPx ? "frmRemote_DevSet_IPx" : Layout == lyQ ? "frmRemote_DevSet_Q" : "frmRemote_DevSet_638"),
      FLayout(Layout) {
    auto* root = new QVBoxLayout(this);
    root->addWidget(PageControl1, 1);
    // The 638 layout's connection tab is created first, so it is tab 0, the one ShowPage and the
    // end of the constructor fall back to.
    if (FLayout == ly638) tabConnect = NewTab("tabConnect", "Connection");
    tabGeneral = NewTab("tabGeneral", "General");
    tabDevParam = NewTab("tabDevParam", "Camera parameters");
    // The camera-parameter tab gets an empty layout here; LoadPage shows the tab only when a
    // parameter page exists for the device type.
    new QVBoxLayout(tabDevParam);
    // BuildConnect638 must run before BuildGeneral. In the 638 layout, BuildGeneral takes the grid
    // this creates from tabConnect->layout() and puts the address and login into it.
    if (FLayout == ly638) BuildConnect638();
    BuildGeneral();
    if (FLayout == ly638) {
        BuildAlarmTab();
    } else {
        // The IPx and Q layouts add the local motion-detection rows to the alarm tab through this
        // callback, advancing row past each row they use.
        BuildAlarmTab([this](QGridLayout* g, int& row) {
            chkLMD = NewCheck(tbAlarm, "chkLMD", "Motion detection on this computer");
            lblThreshold = NewLabel(tbAlarm, "lblThreshold", "Threshold");
            seThreshold = new QSpinBox(tbAlarm);
            seThreshold->setObjectName("seThreshold");
            // The threshold is bounded to 0 to 600 and shows 180 until LoadControls reads the
            // device's value.
            seThreshold->setRange(0, 600);
            seThreshold->setValue(180);
            g->addWidget(chkLMD, row++, 0, 1, 2);
            g->addWidget(lblThreshold, row, 0);
            g->addWidget(seThreshold, row++, 1);
        });
    }
    BuildRecTab();
    if (FLayout != ly638) {
        tabAct = NewTab("tabAct", "Timed actions");
        BuildAct();
    }
    tabAttInfo = NewTab("tabAttInfo", "Contact");
    BuildAttInfo();
    FinishCreate(root);

    // Numbers, not texts: the frame-rate items are filled after the language file.
    if (cmbVRate) {
        // Index 0 holds 30 and index 29 holds 1, then indexes 30 to 33 hold 1/2 to 1/5.
        // VRateToIndex and IndexToVRate rely on exactly this order.
        for (int i = 30; i >= 1; --i) cmbVRate->addItem(QString::number(i));
        cmbVRate->addItems({"1/2", "1/3", "1/4", "1/5"});
        cmbVRate->setCurrentIndex(0);
    }
    // The hint reflects the relay host domain as read when the form is built.
    lblDnsDescrip->setText(QString::fromStdString(AddressHintFor(GetProxyHostDomain())));
    // The timed-action tab starts hidden; LoadControls decides whether to show it for the loaded
    // device.
    if (tabAct) PageControl1->setTabVisible(PageControl1->indexOf(tabAct), false);
    // The Q dialog always offers the finder; the others as their type says.
    spbFind->setVisible(FLayout == lyQ);
    PageControl1->setCurrentIndex(0);
    // Sets the first enabled states before any device is loaded.
    UpdateEnables();
}

TfrmRemote_DevSet_IPx::~TfrmRemote_DevSet_IPx() = default;

void TfrmRemote_DevSet_IPx::BuildConnect638() {
    auto* g = new QGridLayout(tabConnect);
    rbConn_Dev = new QRadioButton("Connect to the device", tabConnect);
    rbConn_Dev->setObjectName("rbConn_Dev");
    rbConn_Proxy = new QRadioButton("Connect through a relay server", tabConnect);
    rbConn_Proxy->setObjectName("rbConn_Proxy");
    // Neither may be checked (a stored mode 2): the two are not auto-exclusive.
    rbConn_Dev->setAutoExclusive(false);
    rbConn_Proxy->setAutoExclusive(false);
    // Each click sets both buttons itself, since they are not grouped, and then refreshes the
    // relay edit's enabled state.
    connect(rbConn_Dev, &QRadioButton::clicked, this, [this] { rbConn_Proxy->setChecked(false); rbConn_Dev->setChecked(true); UpdateEnables(); });
    connect(rbConn_Proxy, &QRadioButton::clicked, this, [this] { rbConn_Dev->setChecked(false); rbConn_Proxy->setChecked(true); UpdateEnables(); });
    lblProxy = NewLabel(tabConnect, "lblProxy", "Relay server");
    edProxy = NewEdit(tabConnect, "edProxy", 255, true);
    // This uses rows 4 to 6; rows 0 to 3 are filled later by BuildGeneral with the address and
    // login, and row 7 takes the spare height.
    g->addWidget(rbConn_Dev, 4, 0, 1, 2);
    g->addWidget(rbConn_Proxy, 5, 0, 1, 2);
    g->addWidget(lblProxy, 6, 0);
    g->addWidget(edProxy, 6, 1);
    g->setRowStretch(7, 1);
}

void TfrmRemote_DevSet_IPx::BuildGeneral() {
    // The address and login sit on the connection tab of the 638 layout, on the general tab else.
    QWidget* at = FLayout == ly638 ? tabConnect : tabGeneral;
    // In the 638 layout this is the grid BuildConnect638 already made, so the cast depends on that
    // call order.
    auto* g = FLayout == ly638 ? static_cast<QGridLayout*>(tabConnect->layout()) : new QGridLayout(tabGeneral);
    edName = NewEdit(at, "edName", 100, true);
    edDnsID = NewEdit(at, "edDnsID", 0, FLayout == ly638);
    lblDnsDescrip = NewLabel(at, "lblDnsDescrip", "");
    spbFind = kv::MakeDlgButton(at, "spbFind", "Find");
    lblAccount = NewLabel(at, "lblAccount", "Account");
    edAccount = NewEdit(at, FLayout == ly638 ? "edAcc" : "edAccount", 255, true);
    edAuthPwd = NewEdit(at, "edAuthPwd", 255, true);
    // The password is masked while typed; the account edit is not.
    edAuthPwd->setEchoMode(QLineEdit::Password);
    // A name or address the user types shows whole up to an address with its port.
    for (QLineEdit* e : {edName, edDnsID}) kv::KeepWideEnoughFor(e, QStringLiteral("255.255.255.255:65535"));
    g->addWidget(NewLabel(at, "lblName", "Name"), 0, 0);
    g->addWidget(edName, 0, 1);
    g->addWidget(NewLabel(at, "lblDnsID", "Address"), 1, 0);
    g->addWidget(edDnsID, 1, 1);
    g->addWidget(spbFind, 1, 2);
    g->addWidget(lblDnsDescrip, 1, 3);
    g->addWidget(lblAccount, 2, 0);
    g->addWidget(edAccount, 2, 1);
    g->addWidget(NewLabel(at, "lblAuthPwd", "Password"), 3, 0);
    g->addWidget(edAuthPwd, 3, 1);
    connect(spbFind, &QPushButton::clicked, this, [this] { spbFindClick(); });

    // The 638 layout puts the rest in a new grid on the general tab starting at row 0; the other
    // layouts continue the same grid below the login at row 4.
    auto* gg = FLayout == ly638 ? new QGridLayout(tabGeneral) : g;
    int row = FLayout == ly638 ? 0 : 4;
    chkTurn = NewCheck(tabGeneral, "chkTurn", "Mirror the picture");
    gg->addWidget(chkTurn, row++, 0, 1, 2);
    if (FLayout == ly638) {
        cmbPTZ = new QComboBox(tabGeneral);
        cmbPTZ->setObjectName("cmbPTZ");
        // The item index equals the stored PTZ value 0 to 2, as LoadControls and CheckAndSave use
        // it.
        cmbPTZ->addItems({"None", "PELCO-D", "PELCO-P"});
        edPTZAddr = NewEdit(tabGeneral, "edPTZAddr", 0, true);
        edPTZBrau = NewEdit(tabGeneral, "edPTZBrau", 0, true);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZ", "PTZ protocol"), row, 0);
        gg->addWidget(cmbPTZ, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZAddr", "PTZ address"), row, 0);
        gg->addWidget(edPTZAddr, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZBrau", "Baud rate"), row, 0);
        gg->addWidget(edPTZBrau, row++, 1);
        // These two buttons copy the PTZ and mirror settings to other devices through
        // ApplyGeneral, with false for the all button and true for the one-group button.
        gg->addLayout(ApplyRow(tabGeneral, btnApplyGeneralAll, "btnApplyGeneralAll", btnApplyGeneralOneGroup,
                               "btnApplyGeneralOneGroup", {}),
                      row++, 0, 1, 2);
        connect(btnApplyGeneralAll, &QPushButton::clicked, this, [this] { ApplyGeneral(false); });
        connect(btnApplyGeneralOneGroup, &QPushButton::clicked, this, [this] { ApplyGeneral(true); });
    } else {
        chkPTZ = NewCheck(tabGeneral, "chkPTZ", "The camera has PTZ");
        btnCruiseSet = kv::MakeDlgButton(tabGeneral, "btnCruiseSet", "Cruises...");
        gg->addWidget(chkPTZ, row, 0);
        gg->addWidget(btnCruiseSet, row++, 1, Qt::AlignLeft);
        connect(chkPTZ, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
        connect(btnCruiseSet, &QPushButton::clicked, this, [this] {
            // The cruise form keeps its own rule: it saves the cruises when it closes.
            if (!FDevice || !FModify) return;
            TfrmCruiseSet dlg(this);
            dlg.SetDevice(FDevice);
            kv::RunDialog(dlg);
        });
        cmbTCPMode = new QComboBox(tabGeneral);
        cmbTCPMode->setObjectName("cmbTCPMode");
        // The item index equals the stored transport mode 0 to 2.
        cmbTCPMode->addItems({"TCP", "UDP", "Automatic"});
        gg->addWidget(NewLabel(tabGeneral, "lblTCPMode", "Transport"), row, 0);
        gg->addWidget(cmbTCPMode, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblVRate", "Maximum frame rate"), row, 0);
        // Only the IPx layout gets the list with fractional rates; the Q layout gets a
        // whole-number spin box from 1 to 30.
        if (FLayout == lyIPx) {
            cmbVRate = new QComboBox(tabGeneral);
            cmbVRate->setObjectName("cmbVRate");
            gg->addWidget(cmbVRate, row++, 1);
        } else {
            edVRate = new QSpinBox(tabGeneral);
            edVRate->setObjectName("edVRate");
            edVRate->setRange(1, 30);
            edVRate->setValue(30);
            gg->addWidget(edVRate, row++, 1);
        }
        chkRecFrame = NewCheck(tabGeneral, "chkRecFrame", "Record at a reduced frame rate");
        // A rate of 0 would divide by zero on the frame path: the spin box takes 1 to 30.
        sedRecFrame = new QSpinBox(tabGeneral);
        sedRecFrame->setObjectName("sedRecFrame");
        sedRecFrame->setRange(1, 30);
        gg->addWidget(chkRecFrame, row, 0);
        gg->addWidget(sedRecFrame, row++, 1);
        chkRecXVid = NewCheck(tabGeneral, "chkRecXVid", "Save recordings as MPEG-4");
        gg->addWidget(chkRecXVid, row++, 0, 1, 2);
        connect(chkRecFrame, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    }
    // The row after the last one used takes the spare height.
    gg->setRowStretch(row, 1);
}

void TfrmRemote_DevSet_IPx::BuildAct() {
    auto* g = new QGridLayout(tabAct);
    chkActEnable = NewCheck(tabAct, "chkActEnable", "Run the timed actions");
    lvAct = NewList(tabAct, "lvAct", {"Time", "Action"});
    // Creates the four list buttons into the given pointers.
    kv::MakeEntryButtons(tabAct, "btnAct", btnActAdd, btnActModify, btnActDel, btnActClear);
    g->addWidget(chkActEnable, 0, 0);
    g->addWidget(lvAct, 1, 0);
    // The list's four buttons share the row with the two apply buttons.
    g->addLayout(ApplyRow(tabAct, btnApplyActAll, "btnApplyActAll", btnApplyActOneGroup, "btnApplyActOneGroup",
                          {btnActAdd, btnActModify, btnActDel, btnActClear}),
                 2, 0);
    connect(chkActEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    // Double-clicking a row acts as the Modify button.
    connect(lvAct, &QTreeWidget::itemDoubleClicked, this, [this] { btnActModifyClick(); });
    connect(btnActAdd, &QPushButton::clicked, this, [this] { btnActAddClick(); });
    connect(btnActModify, &QPushButton::clicked, this, [this] { btnActModifyClick(); });
    // Delete and Clear are given both the list and FActs, which must stay index for index.
    connect(btnActDel, &QPushButton::clicked, this, [this] { DeleteEntryRow(this, lvAct, FActs, "IDS_ACT_DELCONFIRM"); });
    connect(btnActClear, &QPushButton::clicked, this, [this] { ClearEntryRows(this, lvAct, FActs, "IDS_ACT_CLRCONFIRM"); });
    // Apply copies the whole action list and its switch to other devices' action managers.
    connect(btnApplyActAll, &QPushButton::clicked, this, [this] { ApplyAct(false); });
    connect(btnApplyActOneGroup, &QPushButton::clicked, this, [this] { ApplyAct(true); });
}

void TfrmRemote_DevSet_IPx::BuildAttInfo() {
    auto* g = new QGridLayout(tabAttInfo);
    edAtt_User = NewEdit(tabAttInfo, "edAtt_User", 255, false);
    edAtt_Tel = NewEdit(tabAttInfo, "edAtt_Tel", 255, false);
    edAtt_Addr = NewEdit(tabAttInfo, "edAtt_Addr", 255, false);
    edAtt_Memo = NewEdit(tabAttInfo, "edAtt_Memo", 255, false);
    g->addWidget(NewLabel(tabAttInfo, "lblAtt_User", "Contact"), 0, 0);
    g->addWidget(edAtt_User, 0, 1);
    g->addWidget(NewLabel(tabAttInfo, "lblAtt_Tel", "Telephone"), 1, 0);
    g->addWidget(edAtt_Tel, 1, 1);
    g->addWidget(NewLabel(tabAttInfo, "lblAtt_Addr", "Address"), 2, 0);
    g->addWidget(edAtt_Addr, 2, 1);
    g->addWidget(NewLabel(tabAttInfo, "lblAtt_Memo", "Notes"), 3, 0);
    g->addWidget(edAtt_Memo, 3, 1);
    g->setRowStretch(4, 1);
}

// ---------------------------------------------------------------------------------------------

void TfrmRemote_DevSet_IPx::SetDevice(TRemote_Dev_Base* Device) {
    TfrmRemote_DevSet_Base::SetDevice(Device);
    // Without a device, the type table is read for type 0.
    const int type = Device ? Device->GetDevType() : 0;
    // Types marked noacc have no account. The label and edit are hidden, and CheckAndSave then
    // stores the edit's text as it was loaded.
    const bool noacc = TDevTypeTable::ReadBool(type, "noacc", false);
    lblAccount->setVisible(!noacc);
    edAccount->setVisible(!noacc);
    // The Q layout keeps the finder as the constructor set it; the others show it only for types
    // marked canfind.
    if (FLayout != lyQ) spbFind->setVisible(TDevTypeTable::ReadBool(type, "canfind", false));
    setWindowTitle(QString::fromStdString(kv::FormatResString("IDS_SETTINGCAPTION", {TDevTypeTable::Caption(type)})));
}

void TfrmRemote_DevSet_IPx::ShowPage(int Page) {
    // Page 1 is alarm, 2 recording, 3 general, 4 contact and 5 connection. A page the layout lacks
    // (5 outside 638), or any other number, leaves the first tab current, as set just before.
    QWidget* want = Page == 1   ? tbAlarm
                    : Page == 2 ? tbRec
                    : Page == 3 ? tabGeneral
                    : Page == 4 ? tabAttInfo
                    : Page == 5 ? tabConnect
                                : nullptr;
    PageControl1->setCurrentIndex(0);
    if (want) PageControl1->setCurrentWidget(want);
}

int TfrmRemote_DevSet_IPx::VRateToIndex(double Rate, int Current) {
    // Example: 25.0 floors to 25 and gives index 5, whose item is "25", while 45 is out of range
    // and keeps Current. Below 1, only the four fractions match, within 1e-5, so 0.3 also keeps
    // Current.
    const int whole = static_cast<int>(std::floor(Rate));
    if (whole >= 1) return whole <= 30 ? 30 - whole : Current;
    // The fractions are in list order, at indexes 30 to 33.
    const double parts[] = {1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5};
    for (int i = 0; i < 4; ++i)
        if (std::fabs(Rate - parts[i]) < 1e-5) return 30 + i;
    return Current;
}

double TfrmRemote_DevSet_IPx::IndexToVRate(int Index, const std::string& ItemText) {
    // Whole-rate items are read from their text, so "25" gives 25; an item text that is not a
    // number gives 30.
    if (Index >= 0 && Index <= 29) {
        bool ok = false;
        const int v = QString::fromStdString(ItemText).toInt(&ok);
        return ok ? v : 30;
    }
    switch (Index) {
        case 30: return 0.5;
        case 31: return 1.0 / 3;
        case 32: return 0.25;
        case 33: return 0.2;
        // An index of -1 (no selection) or any index past 33 also gives 30.
        default: return 30;
    }
}

void TfrmRemote_DevSet_IPx::LoadControls(TRemote_Dev_Base& d) {
    // Null for devices of other classes; then the IPx-only fields are skipped and keep the
    // constructor's defaults.
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(&d);
    edName->setText(QString::fromStdString(d.GetName()));
    edDnsID->setText(QString::fromStdString(d.GetDnsID()));
    edAccount->setText(QString::fromStdString(d.GetAcc()));
    edAuthPwd->setText(QString::fromStdString(d.GetPwd()));
    // The 638 layout shows the stored flag as is. The IPx and Q layouts show it inverted, and
    // CheckAndSave inverts it back.
    chkTurn->setChecked(FLayout == ly638 ? d.GetTurnImage() : !d.GetTurnImage());
    if (FLayout == ly638) {
        // A stored value outside 0 to 2 leaves no item selected, which saves as 0 on OK.
        cmbPTZ->setCurrentIndex(d.GetPTZ() >= 0 && d.GetPTZ() <= 2 ? d.GetPTZ() : -1);
        edPTZAddr->setText(QString::number(d.GetPTZAddr()));
        edPTZBrau->setText(QString::number(d.GetPTZBrau()));
        // Mode 2, or any other value, leaves both connection buttons unchecked.
        rbConn_Dev->setChecked(d.GetConnMode() == 0);
        rbConn_Proxy->setChecked(d.GetConnMode() == 1);
        edProxy->setText(QString::fromStdString(d.GetProxys()));
    } else {
        chkPTZ->setChecked(d.GetPTZ() > 0);
        chkRecFrame->setChecked(d.GetRecFREnable());
        sedRecFrame->setValue(d.GetRecFR());
        if (ipx) {
            cmbTCPMode->setCurrentIndex(ipx->GetTCPMode() >= 0 && ipx->GetTCPMode() <= 2 ? ipx->GetTCPMode() : -1);
            chkRecXVid->setChecked(ipx->GetRecXVid());
            // An unmatched rate keeps the current index, which is 0 (30 frames) on a fresh form.
            if (cmbVRate) cmbVRate->setCurrentIndex(VRateToIndex(ipx->GetVRate(), cmbVRate->currentIndex()));
            // A fractional rate is truncated and the spin box clamps it into 1 to 30, so 0.5 shows
            // as 1.
            if (edVRate) edVRate->setValue(static_cast<int>(ipx->GetVRate()));
            chkLMD->setChecked(ipx->GetLMDEnable());
            seThreshold->setValue(ipx->GetLMDThreshold());
        }
        // The local-detection rows are shown only for IPx-class devices whose type is marked LCMD.
        const bool lcmd = ipx && TDevTypeTable::ReadBool(d.GetDevType(), "LCMD", false);
        chkLMD->setVisible(lcmd);
        lblThreshold->setVisible(lcmd);
        seThreshold->setVisible(lcmd);
    }
    const TAttInfo& att = d.GetAttInfo();
    edAtt_User->setText(QString::fromStdString(att.User));
    edAtt_Tel->setText(QString::fromStdString(att.Tel));
    edAtt_Addr->setText(QString::fromStdString(att.Addr));
    edAtt_Memo->setText(QString::fromStdString(att.Memo));
    auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr());
    if (chkActEnable && acts) chkActEnable->setChecked(acts->GetEnabled());
    if (lvAct && acts) {
        // Each action is copied into FActs before its row is created, so RefreshActRow finds the
        // row's index within FActs.
        for (const TActInfo& a : acts->GetActs()) {
            FActs.push_back(std::make_unique<TActInfo>(a));
            RefreshActRow(new QTreeWidgetItem(lvAct));
        }
    }
    // Outside these three conditions the tab stays hidden, though CheckAndSave still writes the
    // list and switch back.
    if (tabAct)
        PageControl1->setTabVisible(PageControl1->indexOf(tabAct), FLayout == lyIPx && d.GetDevType() == 902 && GVerType.load() != 1511);
}

void TfrmRemote_DevSet_IPx::LoadPage(TRemote_Dev_Base& d) {
    // A null FParamPage after MakeParamPage hides the parameter tab.
    MakeParamPage(d.GetDevType());
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), FParamPage != nullptr);
}

void TfrmRemote_DevSet_IPx::GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
    // Uses the trimmed address as typed, not cut to host and port as CheckAndSave does.
    TRemote_Dev_Base::ParseAddress(Trimmed(edDnsID), IsHost, Address);
    Acc = edAccount->text().toStdString();
    Pwd = edAuthPwd->text().toStdString();
}

void TfrmRemote_DevSet_IPx::UpdateOwnEnables() {
    // Each control is tested for null because the 638 layout has no local-detection rows; they
    // follow the alarm tab's main switch.
    for (QWidget* w : std::initializer_list<QWidget*>{chkLMD, lblThreshold, seThreshold})
        if (w) w->setEnabled(chkAlarmEnable->isChecked());
    // The list and its buttons exist whenever chkActEnable does, since BuildAct creates them
    // together.
    if (chkActEnable)
        for (QWidget* w : std::initializer_list<QWidget*>{lvAct, btnActAdd, btnActModify, btnActDel, btnActClear})
            w->setEnabled(chkActEnable->isChecked());
    // chkRecFrame is created together with sedRecFrame, so one test covers both.
    if (sedRecFrame) sedRecFrame->setEnabled(chkRecFrame->isChecked());
    // A device being added has no settings of its own yet for the cruise form to save into.
    if (btnCruiseSet) btnCruiseSet->setEnabled(FModify && FDevice && chkPTZ->isChecked());
    // The relay edit exists only in the 638 layout and is enabled only while relay mode is
    // checked, so with mode 2 it stays disabled.
    if (edProxy) {
        lblProxy->setEnabled(rbConn_Proxy->isChecked());
        edProxy->setEnabled(rbConn_Proxy->isChecked());
    }
}

// ---------------------------------------------------------------------------------------------
// Find

int TfrmRemote_DevSet_IPx::FinderKindOfSubType(int SubType) {
    // Subtypes 3, 1 and 10 map to finder kinds 2, 0 and 3; -1 tells spbFindClick to leave the
    // finder's own kind.
    switch (SubType) {
        case 3: return 2;
        case 1: return 0;
        case 10: return 3;
        default: return -1;
    }
}

void TfrmRemote_DevSet_IPx::spbFindClick() {
    TfrmFinder_638 finder(this, FLanNet);
    // The 638 layout always searches with kind 1.
    const int kind = FLayout == ly638 ? 1 : FinderKindOfSubType(FSubType);
    // A kind the finder refuses ends the click without showing it.
    if (kind >= 0 && !finder.SetSearchKind(kind)) return;
    std::string existing;
    // The known device addresses are fetched only when the host supplies the callback; otherwise
    // the finder gets an empty text.
    if (DevDialogHost().GetDevAddrList) DevDialogHost().GetDevAddrList(existing);
    finder.SetExistingAddresses(existing);
    if (kv::RunDialog(finder) != 1) return;
    const TDevInfo& found = finder.SelectedDevice();
    // An empty IP means nothing usable was chosen, and the edit is left alone.
    if (found.IP.empty()) return;
    std::string address = "http://" + found.IP;
    if (found.HttpPort != 80) address += ":" + std::to_string(found.HttpPort);
    edDnsID->setText(QString::fromStdString(address));
    // Only the Q layout prefills the account.
    if (FLayout == lyQ) edAccount->setText("admin");
    // Shows the tab holding the address and selects the text for editing.
    PageControl1->setCurrentWidget(AddressTab());
    edDnsID->setFocus();
    edDnsID->selectAll();
}

// ---------------------------------------------------------------------------------------------
// Timed actions

void TfrmRemote_DevSet_IPx::RefreshActRow(QTreeWidgetItem* Row) {
    // The row's position in lvAct is its index in FActs; a row outside that range is left
    // unchanged.
    const int i = lvAct->indexOfTopLevelItem(Row);
    if (i < 0 || i >= static_cast<int>(FActs.size())) return;
    // The hour is shown without a leading zero, minutes and seconds with two digits.
    Row->setText(0, DayFractionToTime(FActs[i]->Time).toString("H:mm:ss"));
    Row->setText(1, QString::fromStdString(TAct_Mgr::GetActText(*FActs[i])));
}

void TfrmRemote_DevSet_IPx::btnActAddClick() {
    // The new action starts as kind 0 with parameter "0" for the dialog to edit, and is freed
    // unless the dialog returns 1.
    auto act = std::make_unique<TActInfo>();
    act->Kind = 0;
    act->Param = "0";
    // Only the type-902 camera has an action form.
    if (!FDevice || FDevice->GetDevType() != 902) return;
    TfrmAct902 dlg(this);
    dlg.SetModifyMode(false);
    dlg.SetActItem(act.get());
    if (kv::RunDialog(dlg) != 1) return;
    // Pushed to FActs before its row is made, so RefreshActRow finds it at the new last index.
    FActs.push_back(std::move(act));
    auto* row = new QTreeWidgetItem(lvAct);
    RefreshActRow(row);
    lvAct->setCurrentItem(row);
}

void TfrmRemote_DevSet_IPx::btnActModifyClick() {
    const int i = CurrentRow(lvAct);
    // Nothing happens without a selected row, or for a device not of type 902.
    if (i < 0 || i >= static_cast<int>(FActs.size()) || !FDevice || FDevice->GetDevType() != 902) return;
    TfrmAct902 dlg(this);
    dlg.SetModifyMode(true);
    // The dialog gets the stored action's pointer; the row is redrawn only when the dialog returns
    // 1.
    dlg.SetActItem(FActs[i].get());
    if (kv::RunDialog(dlg) == 1) RefreshActRow(lvAct->topLevelItem(i));
}

std::vector<TActInfo> TfrmRemote_DevSet_IPx::ActCopies() const {
    // Value copies, so the receiving managers get their own objects while the form keeps its owned
    // ones.
    std::vector<TActInfo> out;
    for (const auto& a : FActs) out.push_back(*a);
    return out;
}

// ---------------------------------------------------------------------------------------------
// OK

bool TfrmRemote_DevSet_IPx::CheckAndSave() {
    // Each check that fails returns false before the device is touched, so a refused OK leaves the
    // device unchanged.
    if (!CheckName(false)) return false;
    std::string address = Trimmed(edDnsID);
    if (!HostAndPortOf(address))
        return Refuse(kv::FormatResString("IDS_DEVADDR_NOTHTTP", {address}), "IDS_WARNING", edDnsID, true);
    edDnsID->setText(QString::fromStdString(address));
    // Only when the global version type is 1033 is the address passed to CheckAddressFree, keyed
    // by the parsed address.
    if (GVerType.load() == 1033) {
        bool isHost = false;
        std::string key;
        TRemote_Dev_Base::ParseAddress(address, isHost, key);
        if (!CheckAddressFree(key, address)) return false;
    }
    // When an existing device is edited, the name and password go through UpdateAccount first, and
    // its refusal stops the save.
    if (FModify && !UpdateAccount(Trimmed(edName), Trimmed(edAuthPwd))) return false;
    TRemote_Dev_Base& d = *FDevice;
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(FDevice);
    d.SetName(Trimmed(edName));
    d.SetDnsID(address);
    d.SetAcc(Trimmed(edAccount));
    d.SetPwd(Trimmed(edAuthPwd));
    // Copies the stored contact info so that fields other than these four are kept.
    TAttInfo att = d.GetAttInfo();
    att.User = Trimmed(edAtt_User);
    att.Tel = Trimmed(edAtt_Tel);
    att.Addr = Trimmed(edAtt_Addr);
    att.Memo = Trimmed(edAtt_Memo);
    if (FLayout == ly638) {
        d.SetTurnImage(chkTurn->isChecked());
        // No selection (-1) saves as 0.
        d.SetPTZ(std::max(0, cmbPTZ->currentIndex()));
        // An invalid address or baud text falls back to 0 and 9600.
        d.SetPTZAddr(NumberOr(edPTZAddr, 0));
        d.SetPTZBrau(NumberOr(edPTZBrau, 9600));
        d.SetAttInfo(att);
        // The 638 and IPx layouts switch listening and audio forwarding off on each save; the Q
        // layout leaves them.
        if (d.GetListen()) d.SetListen(false);
        d.SetToAudio(false);
        if (FParamPage) FParamPage->ApplyToDevice(FDevice);
        // With neither button checked, mode 2 is saved, which keeps a stored mode 2 that
        // LoadControls showed as neither.
        d.SetConnMode(rbConn_Dev->isChecked() ? 0 : rbConn_Proxy->isChecked() ? 1 : 2);
        d.SetProxys(Trimmed(edProxy));
    } else {
        d.SetTurnImage(!chkTurn->isChecked());
        d.SetRecFREnable(chkRecFrame->isChecked());
        d.SetRecFR(sedRecFrame->value());
        if (ipx) {
            ipx->SetTCPMode(std::max(0, cmbTCPMode->currentIndex()));
            // The IPx list index is turned back into a rate; the Q layout's spin box gives a whole
            // rate.
            ipx->SetVRate(cmbVRate ? IndexToVRate(cmbVRate->currentIndex(), cmbVRate->currentText().toStdString())
                                   : edVRate->value());
            ipx->SetLMDEnable(chkLMD->isChecked());
            ipx->SetLMDThreshold(seThreshold->value());
        }
        if (FLayout == lyIPx) {
            if (d.GetListen()) d.SetListen(false);
            d.SetToAudio(false);
        }
        d.SetPTZ(chkPTZ->isChecked() ? 1 : 0);
        if (ipx) ipx->SetRecXVid(chkRecXVid->isChecked());
        d.SetAttInfo(att);
        if (FParamPage) FParamPage->ApplyToDevice(FDevice);
    }
    // The recording and alarm tabs are saved after the device fields.
    SaveRecTab(d);
    SaveAlarmTab(d);
    if (lvAct) {
        // The actions first: saving them rewrites their section, switch included.
        if (auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr())) {
            acts->SetActs(ActCopies());
            acts->SetEnabled(chkActEnable->isChecked());
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Apply to other devices

void TfrmRemote_DevSet_IPx::ApplyRecExtra(TRemote_Dev_Base& d) {
    // The 638 layout has no MPEG-4 box, and only IPx-class devices take the flag.
    if (!chkRecXVid) return;
    if (auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(&d)) ipx->SetRecXVid(chkRecXVid->isChecked());
}

void TfrmRemote_DevSet_IPx::ApplyAlarmExtra(TRemote_Dev_Base& d) {
    // The 638 layout has no local-detection rows, and only IPx-class devices take them.
    if (!chkLMD) return;
    if (auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(&d)) {
        ipx->SetLMDEnable(chkLMD->isChecked());
        ipx->SetLMDThreshold(seThreshold->value());
    }
}

void TfrmRemote_DevSet_IPx::ApplyAct(bool OneGroup) {
    if (!chkActEnable) return;
    // The list and switch are read once, and each other device's action manager gets the same
    // copies; devices without an action manager are skipped.
    const std::vector<TActInfo> list = ActCopies();
    const bool on = chkActEnable->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        if (auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr())) {
            acts->SetActs(list);
            acts->SetEnabled(on);
        }
    });
}

void TfrmRemote_DevSet_IPx::ApplyGeneral(bool OneGroup) {
    if (!cmbPTZ) return;
    // The values are read once before the loop; a bad address or baud text falls back to 0 and
    // 9600, as in CheckAndSave.
    const int ptz = std::max(0, cmbPTZ->currentIndex());
    const int addr = NumberOr(edPTZAddr, 0);
    const int brau = NumberOr(edPTZBrau, 9600);
    const bool mirror = chkTurn->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        d.SetPTZ(ptz);
        d.SetPTZAddr(addr);
        d.SetPTZBrau(brau);
        // Each other device also gets listening and audio forwarding switched off, as a 638 save
        // does.
        if (d.GetListen()) d.SetListen(false);
        d.SetToAudio(false);
        // The IPx class stores the mirror flag the other way round.
        d.SetTurnImage(IsIPxClass(d) ? !mirror : mirror);
    });
}
