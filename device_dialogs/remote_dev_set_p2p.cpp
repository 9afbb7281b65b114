#include "device_dialogs/remote_dev_set_p2p.h"

#include <QButtonGroup>
#include <QPointer>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alarms/alarm_mgr.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/entry_lists.h"
#include "device_dialogs/find_p2p.h"
#include "device_dialogs/p2p_forms.h"
#include "device_dialogs/param_set_base.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "online/tavik.h"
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

QLineEdit* NewEdit(QWidget* parent, const char* name, int maxLength) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(maxLength);
    kv::EnterMovesFocus(e);
    return e;
}
}  // namespace

std::string TfrmRemote_DevSet_P2P::NormaliseUID(const std::string& Text) {
    std::string out;
    for (char c : QString::fromStdString(Text).trimmed().toStdString())
        if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TfrmRemote_DevSet_P2P::TfrmRemote_DevSet_P2P(QWidget* parent) : QDialog(parent) {
    setObjectName("frmRemote_DevSet_P2P");
    setWindowTitle("Device settings");
    auto* root = new QVBoxLayout(this);
    auto* nameRow = new QHBoxLayout();
    auto* lblName = new QLabel("Name", this);
    lblName->setObjectName("lblName");
    edName = NewEdit(this, "edName", 100);
    nameRow->addWidget(lblName);
    nameRow->addWidget(edName, 1);
    root->addLayout(nameRow);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    root->addWidget(PageControl1, 1);
    tabConnect = NewTab(PageControl1, "tabConnect", "Connection");
    tbAlarm = NewTab(PageControl1, "tbAlarm", "Alarm");
    tbRec = NewTab(PageControl1, "tbRec", "Recording");
    tabDevParam = NewTab(PageControl1, "tabDevParam", "Camera parameters");

    // Connection.
    auto* cg = new QGridLayout(tabConnect);
    auto* lblUID = new QLabel("UID", tabConnect);
    lblUID->setObjectName("lblDnsID");
    edDnsID = NewEdit(tabConnect, "edDnsID", 255);
    lblDnsDescrip = new QLabel(tabConnect);
    lblDnsDescrip->setObjectName("lblDnsDescrip");
    auto* lblPwd = new QLabel("Password", tabConnect);
    lblPwd->setObjectName("lblAuthPwd");
    edAuthPwd = NewEdit(tabConnect, "edAuthPwd", 255);
    edAuthPwd->setEchoMode(QLineEdit::Password);
    chkTurn = new QCheckBox("Mirror the picture", tabConnect);
    chkTurn->setObjectName("chkTurn");
    spbFind = kv::MakeDlgButton(tabConnect, "spbFind", "Find");
    cg->addWidget(lblUID, 0, 0);
    cg->addWidget(edDnsID, 0, 1);
    cg->addWidget(spbFind, 0, 2);
    cg->addWidget(lblDnsDescrip, 1, 1);
    cg->addWidget(lblPwd, 2, 0);
    cg->addWidget(edAuthPwd, 2, 1);
    cg->addWidget(chkTurn, 3, 1);
    spbSetWifi = kv::MakeDlgButton(tabConnect, "spbSetWifi", "Wi-Fi");
    spbModiPwd = kv::MakeDlgButton(tabConnect, "spbModiPwd", "Change password");
    auto* fb = new QHBoxLayout();
    fb->addWidget(spbSetWifi);
    fb->addWidget(spbModiPwd);
    fb->addStretch(1);
    cg->addLayout(fb, 4, 1);
    cg->setRowStretch(5, 1);

    // Alarm.
    auto* ag = new QGridLayout(tbAlarm);
    chkAlarmEnable = new QCheckBox("Enable alarms", tbAlarm);
    chkAlarmEnable->setObjectName("chkAlarmEnable");
    lblAlarmGroup = new QLabel("Alarm group", tbAlarm);
    lblAlarmGroup->setObjectName("lblAlarmGroup");
    edAlarmGroup = NewEdit(tbAlarm, "edAlarmGroup", 30);
    lvAlarmSch = new QTreeWidget(tbAlarm);
    lvAlarmSch->setObjectName("lvAlarmSch");
    lvAlarmSch->setRootIsDecorated(false);
    lvAlarmSch->setHeaderLabels({"Days", "Time", "Triggers", "Actions"});
    btnAlarmDel = kv::MakeDlgButton(tbAlarm, "btnAlarmDel", "Delete");
    btnAlarmClear = kv::MakeDlgButton(tbAlarm, "btnAlarmClear", "Clear");
    ag->addWidget(chkAlarmEnable, 0, 0, 1, 2);
    ag->addWidget(lblAlarmGroup, 1, 0);
    ag->addWidget(edAlarmGroup, 1, 1);
    ag->addWidget(lvAlarmSch, 2, 0, 1, 2);
    auto* ab = new QHBoxLayout();
    btnApplyAlarmAll = kv::MakeDlgButton(tbAlarm, "btnApplyAlarmAll", "Apply to all");
    btnApplyAlarmOneGroup = kv::MakeDlgButton(tbAlarm, "btnApplyAlarmOneGroup", "Apply to the group");
    btnApplyAlarmOneGroup->setProperty("Tag", 1);
    ab->addWidget(btnApplyAlarmAll);
    ab->addWidget(btnApplyAlarmOneGroup);
    ab->addStretch(1);
    ab->addWidget(btnAlarmDel);
    ab->addWidget(btnAlarmClear);
    ag->addLayout(ab, 3, 0, 1, 2);

    // Recording.
    auto* rg = new QGridLayout(tbRec);
    chkRecEnable = new QCheckBox("Record", tbRec);
    chkRecEnable->setObjectName("chkRecEnable");
    rbRec_All = new QRadioButton("All the time", tbRec);
    rbRec_All->setObjectName("rbRec_All");
    rbRec_All->setProperty("Tag", 1);
    rbRec_Schedule = new QRadioButton("By schedule", tbRec);
    rbRec_Schedule->setObjectName("rbRec_Schedule");
    rbRec_Schedule->setProperty("Tag", 3);
    auto* recGroup = new QButtonGroup(tbRec);
    recGroup->addButton(rbRec_All);
    recGroup->addButton(rbRec_Schedule);
    lstTime = new QTreeWidget(tbRec);
    lstTime->setObjectName("lstTime");
    lstTime->setRootIsDecorated(false);
    lstTime->setHeaderLabels({"Days", "Time"});
    btnTimeAdd = kv::MakeDlgButton(tbRec, "btnTimeAdd", "Add");
    btnTimeModify = kv::MakeDlgButton(tbRec, "btnTimeModify", "Modify");
    btnTimeDel = kv::MakeDlgButton(tbRec, "btnTimeDel", "Delete");
    btnTimeClear = kv::MakeDlgButton(tbRec, "btnTimeClear", "Clear");
    rg->addWidget(chkRecEnable, 0, 0, 1, 2);
    rg->addWidget(rbRec_All, 1, 0);
    rg->addWidget(rbRec_Schedule, 1, 1);
    rg->addWidget(lstTime, 2, 0, 1, 2);
    auto* tb = new QHBoxLayout();
    btnApplyRecAll = kv::MakeDlgButton(tbRec, "btnApplyRecAll", "Apply to all");
    btnApplyRecOneGroup = kv::MakeDlgButton(tbRec, "btnApplyRecOneGroup", "Apply to the group");
    btnApplyRecOneGroup->setProperty("Tag", 1);
    tb->addWidget(btnApplyRecAll);
    tb->addWidget(btnApplyRecOneGroup);
    tb->addStretch(1);
    for (QPushButton* b : {btnTimeAdd, btnTimeModify, btnTimeDel, btnTimeClear}) tb->addWidget(b);
    rg->addLayout(tb, 3, 0, 1, 2);

    btnOK = kv::MakeDlgButton(this, "btnOK", "OK");
    btnCancel = kv::MakeDlgButton(this, "btnCancel", "Cancel");
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    root->addLayout(buttons);

    connect(chkRecEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(rbRec_Schedule, &QRadioButton::toggled, this, [this] { UpdateEnables(); });
    connect(chkAlarmEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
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
    connect(btnAlarmDel, &QPushButton::clicked, this,
            [this] { DeleteEntryRow(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_DELCONFIRM"); });
    connect(btnAlarmClear, &QPushButton::clicked, this,
            [this] { ClearEntryRows(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_CLRCONFIRM"); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnApplyRecAll, &QPushButton::clicked, this, [this] { ApplyRec(false); });
    connect(btnApplyRecOneGroup, &QPushButton::clicked, this, [this] { ApplyRec(true); });
    connect(btnApplyAlarmAll, &QPushButton::clicked, this, [this] { ApplyAlarm(false); });
    connect(btnApplyAlarmOneGroup, &QPushButton::clicked, this, [this] { ApplyAlarm(true); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    connect(spbFind, &QPushButton::clicked, this, [this] { spbFindClick(); });
    connect(spbSetWifi, &QPushButton::clicked, this, [this] { spbSetWifiClick(); });
    connect(spbModiPwd, &QPushButton::clicked, this, [this] { spbModiPwdClick(); });
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        if (PageControl1->currentWidget() == tabDevParam) ParamTabRule();
    });

    LocalizeForm(this);
    lblDnsDescrip->setText(QString::fromStdString(GetResString("IDS_UID")));
    const int ver = GVerType.load();
    if (ver == 4006 || ver == 4042 || ver == 4017) PageControl1->setTabVisible(PageControl1->indexOf(tbAlarm), false);
    // The alarm-group edit belongs to editions of their own.
    if (ver >= 5000 && ver <= 5999) {
        lblAlarmGroup->hide();
        edAlarmGroup->hide();
    }
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), false);
    PageControl1->setCurrentWidget(tabConnect);
    setWindowTitle(QString::fromStdString(kv::FormatResString("IDS_SETTINGCAPTION", {TDevTypeTable::Caption(922)})));
    rbRec_All->setChecked(true);
    UpdateEnables();
}

TfrmRemote_DevSet_P2P::~TfrmRemote_DevSet_P2P() = default;

void TfrmRemote_DevSet_P2P::reject() {
    if (FWaiting) {
        FAbandon = true;
        return;
    }
    done(2);
}

void TfrmRemote_DevSet_P2P::ShowPage(int Page) {
    if (Page == 1 && PageControl1->isTabVisible(PageControl1->indexOf(tbAlarm))) PageControl1->setCurrentWidget(tbAlarm);
    else if (Page == 2) PageControl1->setCurrentWidget(tbRec);
    else if (Page == 5) PageControl1->setCurrentWidget(tabConnect);
}

void TfrmRemote_DevSet_P2P::LoadDevice() {
    if (!FDevice || FDevice->GetID().empty()) return;
    edName->setText(QString::fromStdString(FDevice->GetName()));
    edDnsID->setText(QString::fromStdString(FDevice->GetDnsID()));
    edAuthPwd->setText(QString::fromStdString(FDevice->GetPwd()));
    FAccount = FDevice->GetAcc();
    chkTurn->setChecked(FDevice->GetTurnImage());
    edAlarmGroup->setText(QString::fromStdString(FDevice->GetAlarmGroup()));
    if (auto* rec = dynamic_cast<TRec_Mgr*>(FDevice->GetRecMgr(false))) {
        const int type = rec->GetRecType();
        chkRecEnable->setChecked(type != 0);
        rbRec_Schedule->setChecked(type == 3);
        rbRec_All->setChecked(type != 3);
        for (const TRecTimeItem& t : rec->GetSchedule()) AppendRecTime(lstTime, FTimes, t, false);
    }
    if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(FDevice->GetAlarmMgr())) {
        chkAlarmEnable->setChecked(alarm->GetAlarmEnabled());
        FAlarmSch = alarm->GetSchedule();
        for (const TDefineTime& e : FAlarmSch) {
            auto* row = new QTreeWidgetItem(lvAlarmSch);
            TAlarm_Mgr::ShowScheduleEntry(row, e);
        }
    }
    // A changed UID would leave the cloud account with the old one: the UID is fixed once added.
    if (FModify) {
        edDnsID->setReadOnly(true);
        QPalette p = edDnsID->palette();
        p.setColor(QPalette::Base, QColor(238, 240, 233));
        edDnsID->setPalette(p);
        spbFind->hide();
    }
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), FModify);
    UpdateEnables();
    ParamTabRule();
}

void TfrmRemote_DevSet_P2P::GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
    IsHost = false;
    Address = NormaliseUID(edDnsID->text().toStdString());
    Acc = FAccount;
    Pwd = edAuthPwd->text().toStdString();
}

// The page is made once, for the UID shown then: 20 characters (dashes included) is the outside
// plug-in's camera.
void TfrmRemote_DevSet_P2P::ParamTabRule() {
    if (FParamPage || !FModify) return;
    const QString uid = edDnsID->text().trimmed();
    if (uid.isEmpty()) return;
    FParamPage = TfrmParamSet_Base::CreateForType(tabDevParam, uid.size() == 20 ? 922 : 925);
    if (!FParamPage) return;
    FParamPage->SetOnGetConnection([this](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        GetConnection(IsHost, Address, Acc, Pwd);
    });
    FParamPage->BindDevice(FDevice);
}

void TfrmRemote_DevSet_P2P::spbFindClick() {
    std::unique_ptr<TfrmFind_P2P> form;
    {
        kv::WaitCursor wait;
        form = std::make_unique<TfrmFind_P2P>(this);
        std::string ids;
        if (DevDialogHost().GetDevAddrList) DevDialogHost().GetDevAddrList(ids);
        form->SetExistingIDs(ids);
    }
    if (kv::RunDialog(*form) == 1 && !form->Selected().empty()) edDnsID->setText(QString::fromStdString(form->Selected()));
}

void TfrmRemote_DevSet_P2P::spbSetWifiClick() {
    const std::string uid = Trimmed(edDnsID);
    if (uid.empty()) {
        Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
        return;
    }
    std::unique_ptr<TfrmSetWifi> form;
    {
        kv::WaitCursor wait;
        if (uid.size() == 20) form = std::make_unique<TfrmSetWifi_922>(this);
        else form = std::make_unique<TfrmSetWifi_925>(this);
    }
    form->SetDevice(NormaliseUID(uid), Trimmed(edAuthPwd));
    kv::RunDialog(*form);
}

void TfrmRemote_DevSet_P2P::spbModiPwdClick() {
    const std::string uid = Trimmed(edDnsID);
    if (uid.empty()) {
        Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
        return;
    }
    std::unique_ptr<TfrmModifyPwd> form;
    if (uid.size() == 20) form = std::make_unique<TfrmModifyPwd_922>(this);
    else form = std::make_unique<TfrmModifyPwd_925>(this);
    form->SetDevice(NormaliseUID(uid), Trimmed(edAuthPwd));
    kv::RunDialog(*form);
    if (form->Changed()) {
        edAuthPwd->setText(QString::fromStdString(form->NewPwd()));
        FCamPwdChanged = true;
    }
}

void TfrmRemote_DevSet_P2P::done(int r) {
    // The camera already took the new password: a device left with the old one could no longer
    // connect, so a cancelled dialog still keeps the device (and the account) in step.
    if (r != 1 && FCamPwdChanged && FModify && FDevice && !FWaiting) {
        FCamPwdChanged = false;   // once: the account call below may process events
        const std::string pwd = Trimmed(edAuthPwd);
        if (pwd != FDevice->GetPwd()) {
            if (GTavik) {
                std::string key;
                try {
                    GTavik->UpdateDevice(FDevice->GetName(), pwd, FDevice->GetDnsID(), key, true);
                } catch (...) {
                }
            }
            FDevice->SetPwd(pwd);
            if (auto ini = FDevice->OpenIni()) FDevice->SaveIni(*ini);
        }
    }
    QDialog::done(r);
}

void TfrmRemote_DevSet_P2P::UpdateEnables() {
    const bool rec = chkRecEnable->isChecked();
    rbRec_All->setEnabled(rec);
    rbRec_Schedule->setEnabled(rec);
    const bool sch = rec && rbRec_Schedule->isChecked();
    lstTime->setEnabled(sch);
    btnTimeAdd->setEnabled(sch);
    btnTimeModify->setEnabled(sch && lstTime->currentItem());
    btnTimeDel->setEnabled(sch && lstTime->currentItem());
    btnTimeClear->setEnabled(sch && lstTime->topLevelItemCount() > 0);
    const bool alarm = chkAlarmEnable->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lblAlarmGroup, edAlarmGroup, lvAlarmSch, btnAlarmDel, btnAlarmClear})
        w->setEnabled(alarm);
}

bool TfrmRemote_DevSet_P2P::Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool ConnTab) {
    kv::DlgMessage(Text, CaptionKey, kv::MB_OK | (CaptionKey == "IDS_WARNING" ? kv::MB_ICONWARNING : kv::MB_ICONINFORMATION), this);
    if (ConnTab) PageControl1->setCurrentWidget(tabConnect);
    Focus->setFocus();
    return false;
}

void TfrmRemote_DevSet_P2P::btnOKClick() {
    const std::string name = Trimmed(edName);
    if (name.empty()) {
        Refuse(GetResString("IDS_INPUTREMOTENAME"), "IDS_INFORMATION", edName, false);
        return;
    }
    if (GVerType.load() != 4105 && name.find_first_of("\\/:*?\"|") != std::string::npos) {
        Refuse(GetResString("IDS_IRREDEVNAME"), "IDS_WARNING", edName, false);
        return;
    }
    const std::string uid = NormaliseUID(edDnsID->text().toStdString());
    if (uid.empty()) {
        Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
        return;
    }
    if (auto other = DevDialogHost().FindDevByAddr ? DevDialogHost().FindDevByAddr(uid) : nullptr;
        other && other.get() != FDevice) {
        Refuse(kv::FormatResString("IDS_ADDREXIST", {uid}), "IDS_WARNING", edDnsID, true);
        return;
    }
    const std::string pwd = Trimmed(edAuthPwd);
    if (!FDevice) return;
    if (FModify) {
        const bool pwdChanged = pwd != FDevice->GetPwd();
        if (name != FDevice->GetName() || uid != FDevice->GetDnsID() || pwdChanged) {
            if (GTavik) {
                std::string key;
                // The cloud call waits in a local loop: the buttons stay off until it answers, and
                // a close meanwhile only takes effect afterwards.
                QPointer<TfrmRemote_DevSet_P2P> self(this);
                btnOK->setEnabled(false);
                btnCancel->setEnabled(false);
                FWaiting = true;
                FAbandon = false;
                int r = -1;
                try {
                    r = GTavik->UpdateDevice(name, pwd, FDevice->GetDnsID(), key, pwdChanged);
                } catch (...) {
                    r = -1;
                }
                if (!self) return;
                FWaiting = false;
                btnOK->setEnabled(true);
                btnCancel->setEnabled(true);
                // Closed meanwhile: a refused change just closes; an accepted one is kept, because
                // the account holds it already.
                if (FAbandon && r != 24) {
                    done(2);
                    return;
                }
                if (r != 24) {
                    if (key.empty()) key = r == 23 ? "IDS_SERVER_ERR_NOUSER" : r == 25 ? "IDS_SERVER_ERR_MODIFYDEV" : "IDS_ERR_UNKNOW";
                    kv::DlgMessage(GetResString(key) + "[" + std::to_string(r) + "]", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR, this);
                    return;
                }
            }
        }
    } else {
        FAccount = (GVerType.load() == 5006 && GTavik && !GTavik->LoginName().empty()) ? GTavik->LoginName() : "admin";
    }
    FDevice->SetName(name);
    FDevice->SetDnsID(uid);
    FDevice->SetAcc(FAccount);
    FDevice->SetPwd(pwd);
    FDevice->SetTurnImage(chkTurn->isChecked());
    FDevice->SetPTZ(1);
    if (FParamPage) FParamPage->ApplyToDevice(FDevice);
    FDevice->SetConnMode(0);
    const int recType = !chkRecEnable->isChecked() ? 0 : rbRec_Schedule->isChecked() ? 3 : 1;
    if (auto* rec = dynamic_cast<TRec_Mgr*>(FDevice->GetRecMgr(false))) rec->SetRecType(recType);
    if (FDevice->GetListen()) FDevice->SetListen(false);
    FDevice->SetToAudio(false);
    if (auto* rec = dynamic_cast<TRec_Mgr*>(FDevice->GetRecMgr(false))) {
        std::vector<TRecTimeItem> list;
        for (const auto& t : FTimes) list.push_back(*t);
        rec->SetSchedule(list);
    }
    FDevice->SetAlarmGroup(Trimmed(edAlarmGroup));
    FDevice->SetAlarmEnabled(chkAlarmEnable->isChecked());
    if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(FDevice->GetAlarmMgr())) alarm->SetSchedule(FAlarmSch);
    done(1);
}

void TfrmRemote_DevSet_P2P::ApplyRec(bool OneGroup) {
    const int recType = !chkRecEnable->isChecked() ? 0 : rbRec_Schedule->isChecked() ? 3 : 1;
    std::vector<TRecTimeItem> list;
    for (const auto& t : FTimes) list.push_back(*t);
    // Each device gets copies of its own.
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        if (auto* rec = dynamic_cast<TRec_Mgr*>(d.GetRecMgr(false))) {
            rec->SetRecType(recType);
            rec->SetSchedule(list);
        }
    });
}

void TfrmRemote_DevSet_P2P::ApplyAlarm(bool OneGroup) {
    const std::string group = Trimmed(edAlarmGroup);
    const bool on = chkAlarmEnable->isChecked();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        d.SetAlarmGroup(group);
        d.SetAlarmEnabled(on);
        if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) alarm->SetSchedule(FAlarmSch);
    });
}
