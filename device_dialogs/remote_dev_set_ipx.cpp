#include "device_dialogs/remote_dev_set_ipx.h"

#include <algorithm>
#include <cmath>

#include <QButtonGroup>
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
#include "alarms/frm_alarm_time_add2.h"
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
#include "devices/remote_dev_base.h"
#include "devices/remote_dev_ipx.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

namespace {
std::string Trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

QWidget* NewTab(QTabWidget* tabs, const char* name, const char* text) {
    auto* w = new QWidget(tabs);
    w->setObjectName(name);
    tabs->addTab(w, text);
    return w;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, int maxLength, bool enterMoves = false) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    if (maxLength > 0) e->setMaxLength(maxLength);
    if (enterMoves) kv::EnterMovesFocus(e);
    return e;
}

QLabel* NewLabel(QWidget* parent, const char* name, const char* text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const char* text) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    return c;
}

QTreeWidget* NewList(QWidget* parent, const char* name, const QStringList& columns) {
    auto* t = new QTreeWidget(parent);
    t->setObjectName(name);
    t->setRootIsDecorated(false);
    t->setHeaderLabels(columns);
    return t;
}

// A whole number typed into an edit, or Default when it is none.
int NumberOr(const QLineEdit* e, int Default) {
    bool ok = false;
    const int v = e->text().trimmed().toInt(&ok);
    return ok ? v : Default;
}

bool IsIPxClass(TRemote_Dev_Base& d) { return dynamic_cast<TRemote_Dev_IPx*>(&d) != nullptr; }
}  // namespace

// ---------------------------------------------------------------------------------------------

bool TfrmRemote_DevSet_Base::TypeHasDialog(int DevType) {
    switch (DevType) {
        case 900: case 901: case 902: case 903: case 904: case 905: case 906: case 910: case 919: return true;
        default: return false;
    }
}

TfrmRemote_DevSet_Base* TfrmRemote_DevSet_Base::CreateForType(QWidget* Owner, int DevType) {
    if (!TypeHasDialog(DevType)) return nullptr;
    if (DevType == 903) return new TfrmRemote_DevSet_638(Owner);
    if (DevType == 906) return new TfrmRemote_DevSet_Q(Owner);
    return new TfrmRemote_DevSet_IPx(Owner);
}

TfrmRemote_DevSet_Base::TfrmRemote_DevSet_Base(QWidget* parent, TLayout Layout) : QDialog(parent), FLayout(Layout) {
    setObjectName(Layout == lyIPx ? "frmRemote_DevSet_IPx" : Layout == lyQ ? "frmRemote_DevSet_Q" : "frmRemote_DevSet_638");
    setWindowTitle("Device settings");
    auto* root = new QVBoxLayout(this);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    root->addWidget(PageControl1, 1);
    if (FLayout == ly638) tabConnect = NewTab(PageControl1, "tabConnect", "Connection");
    tabGeneral = NewTab(PageControl1, "tabGeneral", "General");
    tabDevParam = NewTab(PageControl1, "tabDevParam", "Camera parameters");
    tbAlarm = NewTab(PageControl1, "tbAlarm", "Alarm");
    tbRec = NewTab(PageControl1, "tbRec", "Recording");
    if (FLayout != ly638) tabAct = NewTab(PageControl1, "tabAct", "Timed actions");
    tabAttInfo = NewTab(PageControl1, "tabAttInfo", "Contact");
    new QVBoxLayout(tabDevParam);

    if (FLayout == ly638) BuildConnect638();
    BuildGeneral();
    BuildAlarm();
    BuildRec();
    if (tabAct) BuildAct();
    BuildAttInfo();

    btnOK = kv::MakeDlgButton(this, "btnOK", "OK");
    btnCancel = kv::MakeDlgButton(this, "btnCancel", "Cancel");
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    root->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });

    LocalizeForm(this);
    // Numbers, not texts: the frame-rate items are filled after the language file.
    if (cmbVRate) {
        for (int i = 30; i >= 1; --i) cmbVRate->addItem(QString::number(i));
        cmbVRate->addItems({"1/2", "1/3", "1/4", "1/5"});
        cmbVRate->setCurrentIndex(0);
    }
    lblDnsDescrip->setText(QString::fromStdString(kv::FormatResString("IDS_URL", {GetProxyHostDomain()})));
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), false);
    if (tabAct) PageControl1->setTabVisible(PageControl1->indexOf(tabAct), false);
    PageControl1->setCurrentIndex(0);
    rbRec_All->setChecked(true);
    UpdateEnables();
}

TfrmRemote_DevSet_Base::~TfrmRemote_DevSet_Base() = default;

void TfrmRemote_DevSet_Base::BuildConnect638() {
    auto* g = new QGridLayout(tabConnect);
    rbConn_Dev = new QRadioButton("Connect to the device", tabConnect);
    rbConn_Dev->setObjectName("rbConn_Dev");
    rbConn_Proxy = new QRadioButton("Connect through a relay server", tabConnect);
    rbConn_Proxy->setObjectName("rbConn_Proxy");
    // Neither may be checked (a stored mode 2): the two are not auto-exclusive.
    rbConn_Dev->setAutoExclusive(false);
    rbConn_Proxy->setAutoExclusive(false);
    connect(rbConn_Dev, &QRadioButton::clicked, this, [this] { rbConn_Proxy->setChecked(false); rbConn_Dev->setChecked(true); UpdateEnables(); });
    connect(rbConn_Proxy, &QRadioButton::clicked, this, [this] { rbConn_Dev->setChecked(false); rbConn_Proxy->setChecked(true); UpdateEnables(); });
    lblProxy = NewLabel(tabConnect, "lblProxy", "Relay server");
    edProxy = NewEdit(tabConnect, "edProxy", 255, true);
    g->addWidget(rbConn_Dev, 4, 0, 1, 2);
    g->addWidget(rbConn_Proxy, 5, 0, 1, 2);
    g->addWidget(lblProxy, 6, 0);
    g->addWidget(edProxy, 6, 1);
    g->setRowStretch(7, 1);
}

void TfrmRemote_DevSet_Base::BuildGeneral() {
    // The address and login sit on the connection tab of the 638 layout, on the general tab else.
    QWidget* at = FLayout == ly638 ? tabConnect : tabGeneral;
    auto* g = FLayout == ly638 ? static_cast<QGridLayout*>(tabConnect->layout()) : new QGridLayout(tabGeneral);
    edName = NewEdit(at, "edName", 100, true);
    edDnsID = NewEdit(at, "edDnsID", 0, FLayout == ly638);
    lblDnsDescrip = NewLabel(at, "lblDnsDescrip", "");
    lblAccount = NewLabel(at, "lblAccount", "Account");
    edAccount = NewEdit(at, FLayout == ly638 ? "edAcc" : "edAccount", 255, true);
    edAuthPwd = NewEdit(at, "edAuthPwd", 255, true);
    edAuthPwd->setEchoMode(QLineEdit::Password);
    g->addWidget(NewLabel(at, "lblName", "Name"), 0, 0);
    g->addWidget(edName, 0, 1);
    g->addWidget(NewLabel(at, "lblDnsID", "Address"), 1, 0);
    g->addWidget(edDnsID, 1, 1);
    g->addWidget(lblDnsDescrip, 1, 2);
    g->addWidget(lblAccount, 2, 0);
    g->addWidget(edAccount, 2, 1);
    g->addWidget(NewLabel(at, "lblAuthPwd", "Password"), 3, 0);
    g->addWidget(edAuthPwd, 3, 1);

    auto* gg = FLayout == ly638 ? new QGridLayout(tabGeneral) : g;
    int row = FLayout == ly638 ? 0 : 4;
    chkTurn = NewCheck(tabGeneral, "chkTurn", "Mirror the picture");
    gg->addWidget(chkTurn, row++, 0, 1, 2);
    if (FLayout == ly638) {
        cmbPTZ = new QComboBox(tabGeneral);
        cmbPTZ->setObjectName("cmbPTZ");
        cmbPTZ->addItems({"None", "PELCO-D", "PELCO-P"});
        edPTZAddr = NewEdit(tabGeneral, "edPTZAddr", 0, true);
        edPTZBrau = NewEdit(tabGeneral, "edPTZBrau", 0, true);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZ", "PTZ protocol"), row, 0);
        gg->addWidget(cmbPTZ, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZAddr", "PTZ address"), row, 0);
        gg->addWidget(edPTZAddr, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblPTZBrau", "Baud rate"), row, 0);
        gg->addWidget(edPTZBrau, row++, 1);
        auto* ab = new QHBoxLayout();
        btnApplyGeneralAll = kv::MakeDlgButton(tabGeneral, "btnApplyGeneralAll", "Apply to all");
        btnApplyGeneralOneGroup = kv::MakeDlgButton(tabGeneral, "btnApplyGeneralOneGroup", "Apply to the group");
        btnApplyGeneralOneGroup->setProperty("Tag", 1);
        ab->addWidget(btnApplyGeneralAll);
        ab->addWidget(btnApplyGeneralOneGroup);
        ab->addStretch(1);
        gg->addLayout(ab, row++, 0, 1, 2);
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
        cmbTCPMode->addItems({"TCP", "UDP", "Automatic"});
        gg->addWidget(NewLabel(tabGeneral, "lblTCPMode", "Transport"), row, 0);
        gg->addWidget(cmbTCPMode, row++, 1);
        gg->addWidget(NewLabel(tabGeneral, "lblVRate", "Maximum frame rate"), row, 0);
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
    gg->setRowStretch(row, 1);
}

void TfrmRemote_DevSet_Base::BuildAlarm() {
    auto* g = new QGridLayout(tbAlarm);
    chkAlarmEnable = NewCheck(tbAlarm, "chkAlarmEnable", "Enable alarms");
    lblAlarmGroup = NewLabel(tbAlarm, "lblAlarmGroup", "Alarm group");
    edAlarmGroup = NewEdit(tbAlarm, "edAlarmGroup", 30);
    lblAlarmSch = NewLabel(tbAlarm, "lblAlarmSch", "Schedule");
    lvAlarmSch = NewList(tbAlarm, "lvAlarmSch", {"Days", "Time", "Triggers", "Actions"});
    btnAlarmAdd = kv::MakeDlgButton(tbAlarm, "btnAlarmAdd", "Add");
    btnAlarmModify = kv::MakeDlgButton(tbAlarm, "btnAlarmModify", "Modify");
    btnAlarmDel = kv::MakeDlgButton(tbAlarm, "btnAlarmDel", "Delete");
    btnAlarmClear = kv::MakeDlgButton(tbAlarm, "btnAlarmClear", "Clear");
    g->addWidget(chkAlarmEnable, 0, 0, 1, 2);
    g->addWidget(lblAlarmGroup, 1, 0);
    g->addWidget(edAlarmGroup, 1, 1);
    int row = 2;
    if (FLayout != ly638) {
        chkLMD = NewCheck(tbAlarm, "chkLMD", "Motion detection on this computer");
        lblThreshold = NewLabel(tbAlarm, "lblThreshold", "Threshold");
        seThreshold = new QSpinBox(tbAlarm);
        seThreshold->setObjectName("seThreshold");
        seThreshold->setRange(0, 600);
        seThreshold->setValue(180);
        g->addWidget(chkLMD, row++, 0, 1, 2);
        g->addWidget(lblThreshold, row, 0);
        g->addWidget(seThreshold, row++, 1);
    }
    g->addWidget(lblAlarmSch, row++, 0, 1, 2);
    g->addWidget(lvAlarmSch, row++, 0, 1, 2);
    auto* ab = new QHBoxLayout();
    btnApplyAlarmAll = kv::MakeDlgButton(tbAlarm, "btnApplyAlarmAll", "Apply to all");
    btnApplyAlarmOneGroup = kv::MakeDlgButton(tbAlarm, "btnApplyAlarmOneGroup", "Apply to the group");
    btnApplyAlarmOneGroup->setProperty("Tag", 1);
    ab->addWidget(btnApplyAlarmAll);
    ab->addWidget(btnApplyAlarmOneGroup);
    ab->addStretch(1);
    for (QPushButton* b : {btnAlarmAdd, btnAlarmModify, btnAlarmDel, btnAlarmClear}) ab->addWidget(b);
    g->addLayout(ab, row, 0, 1, 2);
    connect(chkAlarmEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(lvAlarmSch, &QTreeWidget::itemDoubleClicked, this, [this] { btnAlarmModifyClick(); });
    connect(btnAlarmAdd, &QPushButton::clicked, this, [this] { btnAlarmAddClick(); });
    connect(btnAlarmModify, &QPushButton::clicked, this, [this] { btnAlarmModifyClick(); });
    connect(btnAlarmDel, &QPushButton::clicked, this, [this] { DeleteEntryRow(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_DELCONFIRM"); });
    connect(btnAlarmClear, &QPushButton::clicked, this, [this] { ClearEntryRows(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_CLRCONFIRM"); });
    connect(btnApplyAlarmAll, &QPushButton::clicked, this, [this] { ApplyAlarm(false); });
    connect(btnApplyAlarmOneGroup, &QPushButton::clicked, this, [this] { ApplyAlarm(true); });
}

void TfrmRemote_DevSet_Base::BuildRec() {
    auto* g = new QGridLayout(tbRec);
    chkRecEnable = NewCheck(tbRec, "chkRecEnable", "Record");
    rbRec_All = new QRadioButton("All the time", tbRec);
    rbRec_All->setObjectName("rbRec_All");
    rbRec_All->setProperty("Tag", 1);
    rbRec_Schedule = new QRadioButton("By schedule", tbRec);
    rbRec_Schedule->setObjectName("rbRec_Schedule");
    rbRec_Schedule->setProperty("Tag", 3);
    auto* grp = new QButtonGroup(tbRec);
    grp->addButton(rbRec_All);
    grp->addButton(rbRec_Schedule);
    lstTime = NewList(tbRec, "lstTime", {"Days", "Time"});
    btnTimeAdd = kv::MakeDlgButton(tbRec, "btnTimeAdd", "Add");
    btnTimeModify = kv::MakeDlgButton(tbRec, "btnTimeModify", "Modify");
    btnTimeDel = kv::MakeDlgButton(tbRec, "btnTimeDel", "Delete");
    btnTimeClear = kv::MakeDlgButton(tbRec, "btnTimeClear", "Clear");
    g->addWidget(chkRecEnable, 0, 0, 1, 2);
    g->addWidget(rbRec_All, 1, 0);
    g->addWidget(rbRec_Schedule, 1, 1);
    g->addWidget(lstTime, 2, 0, 1, 2);
    auto* tb = new QHBoxLayout();
    btnApplyRecAll = kv::MakeDlgButton(tbRec, "btnApplyRecAll", "Apply to all");
    btnApplyRecOneGroup = kv::MakeDlgButton(tbRec, "btnApplyRecOneGroup", "Apply to the group");
    btnApplyRecOneGroup->setProperty("Tag", 1);
    tb->addWidget(btnApplyRecAll);
    tb->addWidget(btnApplyRecOneGroup);
    tb->addStretch(1);
    for (QPushButton* b : {btnTimeAdd, btnTimeModify, btnTimeDel, btnTimeClear}) tb->addWidget(b);
    g->addLayout(tb, 3, 0, 1, 2);
    connect(chkRecEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(rbRec_Schedule, &QRadioButton::toggled, this, [this] { UpdateEnables(); });
    connect(lstTime, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateEnables(); });
    connect(lstTime, &QTreeWidget::itemDoubleClicked, this, [this] { ModifyRecTime(this, lstTime, FTimes); });
    connect(btnTimeAdd, &QPushButton::clicked, this, [this] {
        if (AddRecTime(this, lstTime, FTimes)) UpdateEnables();
    });
    connect(btnTimeModify, &QPushButton::clicked, this, [this] { ModifyRecTime(this, lstTime, FTimes); });
    connect(btnTimeDel, &QPushButton::clicked, this, [this] {
        DeleteEntryRow(this, lstTime, FTimes, "IDS_RECTIME_DELCONFIRM");
        UpdateEnables();
    });
    connect(btnTimeClear, &QPushButton::clicked, this, [this] {
        ClearEntryRows(this, lstTime, FTimes, "IDS_RECTIME_CLRCONFIRM");
        UpdateEnables();
    });
    connect(btnApplyRecAll, &QPushButton::clicked, this, [this] { ApplyRec(false); });
    connect(btnApplyRecOneGroup, &QPushButton::clicked, this, [this] { ApplyRec(true); });
}

void TfrmRemote_DevSet_Base::BuildAct() {
    auto* g = new QGridLayout(tabAct);
    chkActEnable = NewCheck(tabAct, "chkActEnable", "Run the timed actions");
    lvAct = NewList(tabAct, "lvAct", {"Time", "Action"});
    btnActAdd = kv::MakeDlgButton(tabAct, "btnActAdd", "Add");
    btnActModify = kv::MakeDlgButton(tabAct, "btnActModify", "Modify");
    btnActDel = kv::MakeDlgButton(tabAct, "btnActDel", "Delete");
    btnActClear = kv::MakeDlgButton(tabAct, "btnActClear", "Clear");
    g->addWidget(chkActEnable, 0, 0);
    g->addWidget(lvAct, 1, 0);
    auto* b = new QHBoxLayout();
    btnApplyActAll = kv::MakeDlgButton(tabAct, "btnApplyActAll", "Apply to all");
    btnApplyActOneGroup = kv::MakeDlgButton(tabAct, "btnApplyActOneGroup", "Apply to the group");
    btnApplyActOneGroup->setProperty("Tag", 1);
    b->addWidget(btnApplyActAll);
    b->addWidget(btnApplyActOneGroup);
    b->addStretch(1);
    for (QPushButton* x : {btnActAdd, btnActModify, btnActDel, btnActClear}) b->addWidget(x);
    g->addLayout(b, 2, 0);
    connect(chkActEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(lvAct, &QTreeWidget::itemDoubleClicked, this, [this] { btnActModifyClick(); });
    connect(btnActAdd, &QPushButton::clicked, this, [this] { btnActAddClick(); });
    connect(btnActModify, &QPushButton::clicked, this, [this] { btnActModifyClick(); });
    connect(btnActDel, &QPushButton::clicked, this, [this] { DeleteEntryRow(this, lvAct, FActs, "IDS_ACT_DELCONFIRM"); });
    connect(btnActClear, &QPushButton::clicked, this, [this] { ClearEntryRows(this, lvAct, FActs, "IDS_ACT_CLRCONFIRM"); });
    connect(btnApplyActAll, &QPushButton::clicked, this, [this] { ApplyAct(false); });
    connect(btnApplyActOneGroup, &QPushButton::clicked, this, [this] { ApplyAct(true); });
}

void TfrmRemote_DevSet_Base::BuildAttInfo() {
    auto* g = new QGridLayout(tabAttInfo);
    edAtt_User = NewEdit(tabAttInfo, "edAtt_User", 255);
    edAtt_Tel = NewEdit(tabAttInfo, "edAtt_Tel", 255);
    edAtt_Addr = NewEdit(tabAttInfo, "edAtt_Addr", 255);
    edAtt_Memo = NewEdit(tabAttInfo, "edAtt_Memo", 255);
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

void TfrmRemote_DevSet_Base::SetDevice(TRemote_Dev_Base* Device) {
    FDevice = Device;
    const int type = Device ? Device->GetDevType() : 0;
    const bool noacc = TDevTypeTable::ReadBool(type, "noacc", false);
    lblAccount->setVisible(!noacc);
    edAccount->setVisible(!noacc);
    setWindowTitle(QString::fromStdString(kv::FormatResString("IDS_SETTINGCAPTION", {TDevTypeTable::ReadString(type, "caption", "")})));
}

void TfrmRemote_DevSet_Base::ShowPage(int Page) {
    QWidget* want = Page == 1   ? tbAlarm
                    : Page == 2 ? tbRec
                    : Page == 3 ? tabGeneral
                    : Page == 4 ? tabAttInfo
                    : Page == 5 ? tabConnect
                                : nullptr;
    PageControl1->setCurrentIndex(0);
    if (want) PageControl1->setCurrentWidget(want);
}

int TfrmRemote_DevSet_Base::VRateToIndex(double Rate, int Current) {
    const int whole = static_cast<int>(std::floor(Rate));
    if (whole >= 1) return whole <= 30 ? 30 - whole : Current;
    const double parts[] = {1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5};
    for (int i = 0; i < 4; ++i)
        if (std::fabs(Rate - parts[i]) < 1e-5) return 30 + i;
    return Current;
}

double TfrmRemote_DevSet_Base::IndexToVRate(int Index, const std::string& ItemText) {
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
        default: return 30;
    }
}

void TfrmRemote_DevSet_Base::LoadDevice() {
    if (FDevice && !FDevice->GetID().empty()) {
        TRemote_Dev_Base& d = *FDevice;
        auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(FDevice);
        edName->setText(QString::fromStdString(d.GetName()));
        edDnsID->setText(QString::fromStdString(d.GetDnsID()));
        edAccount->setText(QString::fromStdString(d.GetAcc()));
        edAuthPwd->setText(QString::fromStdString(d.GetPwd()));
        chkTurn->setChecked(FLayout == ly638 ? d.GetTurnImage() : !d.GetTurnImage());
        if (FLayout == ly638) {
            cmbPTZ->setCurrentIndex(d.GetPTZ() >= 0 && d.GetPTZ() <= 2 ? d.GetPTZ() : -1);
            edPTZAddr->setText(QString::number(d.GetPTZAddr()));
            edPTZBrau->setText(QString::number(d.GetPTZBrau()));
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
                if (cmbVRate) cmbVRate->setCurrentIndex(VRateToIndex(ipx->GetVRate(), cmbVRate->currentIndex()));
                if (edVRate) edVRate->setValue(static_cast<int>(ipx->GetVRate()));
                chkLMD->setChecked(ipx->GetLMDEnable());
                seThreshold->setValue(ipx->GetLMDThreshold());
            }
            const bool lcmd = ipx && TDevTypeTable::ReadBool(d.GetDevType(), "LCMD", false);
            chkLMD->setVisible(lcmd);
            lblThreshold->setVisible(lcmd);
            seThreshold->setVisible(lcmd);
        }
        if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) chkAlarmEnable->setChecked(alarm->GetAlarmEnabled());
        edAlarmGroup->setText(QString::fromStdString(d.GetAlarmGroup()));
        const TAttInfo& att = d.GetAttInfo();
        edAtt_User->setText(QString::fromStdString(att.User));
        edAtt_Tel->setText(QString::fromStdString(att.Tel));
        edAtt_Addr->setText(QString::fromStdString(att.Addr));
        edAtt_Memo->setText(QString::fromStdString(att.Memo));
        auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr());
        if (chkActEnable && acts) chkActEnable->setChecked(acts->GetEnabled());
        FSubType = d.GetSubType();

        // The lists: copies owned by their rows.
        if (auto* rec = dynamic_cast<TRec_Mgr*>(d.GetRecMgr(false))) {
            const int type = rec->GetRecType();
            chkRecEnable->setChecked(type != 0);
            rbRec_Schedule->setChecked(type != 0 && type == 3);
            rbRec_All->setChecked(type == 0 || type != 3);
            for (const TRecTimeItem& t : rec->GetSchedule()) AppendRecTime(lstTime, FTimes, t, false);
        }
        if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) {
            for (const TDefineTime& e : alarm->GetSchedule()) {
                FAlarmSch.push_back(std::make_unique<TDefineTime>(e));
                TAlarm_Mgr::ShowScheduleEntry(new QTreeWidgetItem(lvAlarmSch), e);
            }
        }
        if (lvAct && acts) {
            for (const TActInfo& a : acts->GetActs()) {
                FActs.push_back(std::make_unique<TActInfo>(a));
                RefreshActRow(new QTreeWidgetItem(lvAct));
            }
        }
        if (tabAct)
            PageControl1->setTabVisible(PageControl1->indexOf(tabAct),
                                        FLayout == lyIPx && d.GetDevType() == 902 && GVerType.load() != 1511);

        FParamPage = TfrmParamSet_Base::CreateForType(tabDevParam, d.GetDevType());
        if (FParamPage) {
            tabDevParam->layout()->addWidget(FParamPage);
            FParamPage->SetOnGetConnection([this](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
                GetConnection(IsHost, Address, Acc, Pwd);
            });
            FParamPage->BindDevice(FDevice);
        }
        PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), FParamPage != nullptr);
    }
    UpdateEnables();
}

void TfrmRemote_DevSet_Base::GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
    TRemote_Dev_Base::ParseAddress(Trimmed(edDnsID), IsHost, Address);
    Acc = edAccount->text().toStdString();
    Pwd = edAuthPwd->text().toStdString();
}

void TfrmRemote_DevSet_Base::reject() {
    // The page's wait is on the stack: closing now would free it under its own loop.
    if (FParamPage && FParamPage->Waiting()) return;
    done(2);
}

void TfrmRemote_DevSet_Base::UpdateEnables() {
    const bool rec = chkRecEnable->isChecked();
    rbRec_All->setEnabled(rec);
    rbRec_Schedule->setEnabled(rec);
    const bool sch = rec && rbRec_Schedule->isChecked();
    lstTime->setEnabled(sch);
    btnTimeAdd->setEnabled(sch);
    btnTimeModify->setEnabled(sch);
    btnTimeDel->setEnabled(sch);
    btnTimeClear->setEnabled(sch && lstTime->topLevelItemCount() > 0);
    const bool alarm = chkAlarmEnable->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lblAlarmGroup, edAlarmGroup, lblAlarmSch, lvAlarmSch, btnAlarmAdd,
                                                      btnAlarmModify, btnAlarmDel, btnAlarmClear, chkLMD, lblThreshold, seThreshold})
        if (w) w->setEnabled(alarm);
    if (chkActEnable)
        for (QWidget* w : std::initializer_list<QWidget*>{lvAct, btnActAdd, btnActModify, btnActDel, btnActClear})
            w->setEnabled(chkActEnable->isChecked());
    if (sedRecFrame) sedRecFrame->setEnabled(chkRecFrame->isChecked());
    // A device being added has no settings of its own yet for the cruise form to save into.
    if (btnCruiseSet) btnCruiseSet->setEnabled(FModify && FDevice && chkPTZ->isChecked());
    if (edProxy) {
        lblProxy->setEnabled(rbConn_Proxy->isChecked());
        edProxy->setEnabled(rbConn_Proxy->isChecked());
    }
}

// ---------------------------------------------------------------------------------------------
// Lists

void TfrmRemote_DevSet_Base::RefreshActRow(QTreeWidgetItem* Row) {
    const int i = lvAct->indexOfTopLevelItem(Row);
    if (i < 0 || i >= static_cast<int>(FActs.size())) return;
    Row->setText(0, DayFractionToTime(FActs[i]->Time).toString("H:mm:ss"));
    Row->setText(1, QString::fromStdString(TAct_Mgr::GetActText(*FActs[i])));
}

bool TfrmRemote_DevSet_Base::AlarmEntryExists(const TDefineTime& Entry) const {
    for (const auto& e : FAlarmSch) {
        bool same = std::equal(std::begin(e->WeekDays), std::end(e->WeekDays), std::begin(Entry.WeekDays));
        for (int k = 1; k <= 8 && same; ++k) same = e->Inputs[k] == Entry.Inputs[k];
        same = same && std::fabs(e->Start - Entry.Start) < 1e-6 && std::fabs(e->End - Entry.End) < 1e-6 &&
               e->Motion == Entry.Motion && e->ActionList == Entry.ActionList;
        if (same) return true;
    }
    return false;
}

void TfrmRemote_DevSet_Base::btnAlarmAddClick() {
    TfrmAlarmTime_Add2 dlg(this);
    dlg.setWindowTitle(QString::fromStdString(GetResString("IDS_ALARMTIME_ADD")));
    dlg.SetDevice(FDevice);
    dlg.SetExistsCheck([this](const TDefineTime& E) { return AlarmEntryExists(E); });
    if (kv::RunDialog(dlg) != 1) return;
    auto e = std::make_unique<TDefineTime>();
    dlg.SaveEntry(*e);
    auto* row = new QTreeWidgetItem(lvAlarmSch);
    TAlarm_Mgr::ShowScheduleEntry(row, *e);
    FAlarmSch.push_back(std::move(e));
    lvAlarmSch->setCurrentItem(row);
}

void TfrmRemote_DevSet_Base::btnAlarmModifyClick() {
    const int i = CurrentRow(lvAlarmSch);
    if (i < 0 || i >= static_cast<int>(FAlarmSch.size())) return;
    TfrmAlarmTime_Add2 dlg(this);
    dlg.setWindowTitle(QString::fromStdString(GetResString("IDS_ALARMTIME_MODIFY")));
    dlg.SetDevice(FDevice);
    dlg.LoadEntry(*FAlarmSch[i]);
    if (kv::RunDialog(dlg) != 1) return;
    dlg.SaveEntry(*FAlarmSch[i]);
    TAlarm_Mgr::ShowScheduleEntry(lvAlarmSch->topLevelItem(i), *FAlarmSch[i]);
}

void TfrmRemote_DevSet_Base::btnActAddClick() {
    auto act = std::make_unique<TActInfo>();
    act->Kind = 0;
    act->Param = "0";
    // Only the type-902 camera has an action form.
    if (!FDevice || FDevice->GetDevType() != 902) return;
    TfrmAct902 dlg(this);
    dlg.SetModifyMode(false);
    dlg.SetActItem(act.get());
    if (kv::RunDialog(dlg) != 1) return;
    FActs.push_back(std::move(act));
    auto* row = new QTreeWidgetItem(lvAct);
    RefreshActRow(row);
    lvAct->setCurrentItem(row);
}

void TfrmRemote_DevSet_Base::btnActModifyClick() {
    const int i = CurrentRow(lvAct);
    if (i < 0 || i >= static_cast<int>(FActs.size()) || !FDevice || FDevice->GetDevType() != 902) return;
    TfrmAct902 dlg(this);
    dlg.SetModifyMode(true);
    dlg.SetActItem(FActs[i].get());
    if (kv::RunDialog(dlg) == 1) RefreshActRow(lvAct->topLevelItem(i));
}

// ---------------------------------------------------------------------------------------------
// OK

bool TfrmRemote_DevSet_Base::Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool AddressTab) {
    kv::DlgMessage(Text, CaptionKey, kv::MB_OK | (CaptionKey == "IDS_WARNING" ? kv::MB_ICONWARNING : kv::MB_ICONINFORMATION), this);
    if (AddressTab) PageControl1->setCurrentWidget(FLayout == ly638 ? tabConnect : tabGeneral);
    Focus->setFocus();
    return false;
}

int TfrmRemote_DevSet_Base::RecTypeOfControls() const {
    return !chkRecEnable->isChecked() ? 0 : rbRec_Schedule->isChecked() ? 3 : 1;
}

std::vector<TRecTimeItem> TfrmRemote_DevSet_Base::TimeCopies() const {
    std::vector<TRecTimeItem> out;
    for (const auto& t : FTimes) out.push_back(*t);
    return out;
}

std::vector<TActInfo> TfrmRemote_DevSet_Base::ActCopies() const {
    std::vector<TActInfo> out;
    for (const auto& a : FActs) out.push_back(*a);
    return out;
}

void TfrmRemote_DevSet_Base::btnOKClick() {
    if (FParamPage && FParamPage->Waiting()) return;
    const std::string name = Trimmed(edName);
    if (name.empty()) {
        Refuse(GetResString("IDS_INPUTREMOTENAME"), "IDS_INFORMATION", edName, false);
        return;
    }
    if (name.find_first_of("\\/:*?\"|") != std::string::npos) {
        Refuse(GetResString("IDS_IRREDEVNAME"), "IDS_WARNING", edName, false);
        return;
    }
    const std::string address = Trimmed(edDnsID);
    if (address.empty()) {
        Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
        return;
    }
    if (GVerType.load() == 1033 && DevDialogHost().FindDevByAddr) {
        bool isHost = false;
        std::string key;
        TRemote_Dev_Base::ParseAddress(address, isHost, key);
        if (auto other = DevDialogHost().FindDevByAddr(key); other && other.get() != FDevice) {
            Refuse(kv::FormatResString("IDS_ADDREXIST", {address}), "IDS_WARNING", edDnsID, true);
            return;
        }
    }
    if (!FDevice) return;
    TRemote_Dev_Base& d = *FDevice;
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(FDevice);
    d.SetName(name);
    d.SetDnsID(address);
    d.SetAcc(Trimmed(edAccount));
    d.SetPwd(Trimmed(edAuthPwd));
    TAttInfo att = d.GetAttInfo();
    att.User = Trimmed(edAtt_User);
    att.Tel = Trimmed(edAtt_Tel);
    att.Addr = Trimmed(edAtt_Addr);
    att.Memo = Trimmed(edAtt_Memo);
    if (FLayout == ly638) {
        d.SetTurnImage(chkTurn->isChecked());
        d.SetPTZ(std::max(0, cmbPTZ->currentIndex()));
        d.SetPTZAddr(NumberOr(edPTZAddr, 0));
        d.SetPTZBrau(NumberOr(edPTZBrau, 9600));
        d.SetAttInfo(att);
        if (d.GetListen()) d.SetListen(false);
        d.SetToAudio(false);
        if (FParamPage) FParamPage->ApplyToDevice(FDevice);
        d.SetConnMode(rbConn_Dev->isChecked() ? 0 : rbConn_Proxy->isChecked() ? 1 : 2);
        d.SetProxys(Trimmed(edProxy));
    } else {
        d.SetTurnImage(!chkTurn->isChecked());
        d.SetRecFREnable(chkRecFrame->isChecked());
        d.SetRecFR(sedRecFrame->value());
        if (ipx) {
            ipx->SetTCPMode(std::max(0, cmbTCPMode->currentIndex()));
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
    if (auto* rec = dynamic_cast<TRec_Mgr*>(d.GetRecMgr(false))) {
        rec->SetRecType(RecTypeOfControls());
        rec->SetSchedule(TimeCopies());
    }
    d.SetAlarmGroup(Trimmed(edAlarmGroup));
    d.SetAlarmEnabled(chkAlarmEnable->isChecked());
    if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) {
        std::vector<TDefineTime> list;
        for (const auto& e : FAlarmSch) list.push_back(*e);
        alarm->SetSchedule(list);
    }
    if (lvAct) {
        // The actions first: saving them rewrites their section, switch included.
        if (auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr())) {
            acts->SetActs(ActCopies());
            acts->SetEnabled(chkActEnable->isChecked());
        }
    }
    done(1);
}

// ---------------------------------------------------------------------------------------------
// Apply to other devices

void TfrmRemote_DevSet_Base::ApplyRec(bool OneGroup) {
    const int recType = RecTypeOfControls();
    const std::vector<TRecTimeItem> list = TimeCopies();
    const bool xvid = chkRecXVid && chkRecXVid->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        if (auto* rec = dynamic_cast<TRec_Mgr*>(d.GetRecMgr(false))) {
            rec->SetRecType(recType);
            rec->SetSchedule(list);
        }
        if (chkRecXVid)
            if (auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(&d)) ipx->SetRecXVid(xvid);
    });
}

void TfrmRemote_DevSet_Base::ApplyAlarm(bool OneGroup) {
    const std::string group = Trimmed(edAlarmGroup);
    const bool on = chkAlarmEnable->isChecked();
    std::vector<TDefineTime> list;
    for (const auto& e : FAlarmSch) list.push_back(*e);
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        d.SetAlarmGroup(group);
        d.SetAlarmEnabled(on);
        if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) alarm->SetSchedule(list);
        if (chkLMD)
            if (auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(&d)) {
                ipx->SetLMDEnable(chkLMD->isChecked());
                ipx->SetLMDThreshold(seThreshold->value());
            }
    });
}

void TfrmRemote_DevSet_Base::ApplyAct(bool OneGroup) {
    if (!chkActEnable) return;
    const std::vector<TActInfo> list = ActCopies();
    const bool on = chkActEnable->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        if (auto* acts = dynamic_cast<TAct_Mgr*>(d.GetActMgr())) {
            acts->SetActs(list);
            acts->SetEnabled(on);
        }
    });
}

void TfrmRemote_DevSet_Base::ApplyGeneral(bool OneGroup) {
    if (!cmbPTZ) return;
    const int ptz = std::max(0, cmbPTZ->currentIndex());
    const int addr = NumberOr(edPTZAddr, 0);
    const int brau = NumberOr(edPTZBrau, 9600);
    const bool mirror = chkTurn->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        d.SetPTZ(ptz);
        d.SetPTZAddr(addr);
        d.SetPTZBrau(brau);
        if (d.GetListen()) d.SetListen(false);
        d.SetToAudio(false);
        // The IPx class stores the mirror flag the other way round.
        d.SetTurnImage(IsIPxClass(d) ? !mirror : mirror);
    });
}
