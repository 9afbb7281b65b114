/*
 * A shared base for the device settings dialogs. A concrete dialog's constructor calls NewTab,
 * BuildAlarmTab and BuildRecTab in its tab order, then FinishCreate last. LoadDevice fills the
 * controls through the LoadControls, LoadLists and LoadPage hooks. The schedule entries live in
 * FTimes and FAlarmSch, which own one entry per row of lstTime and lvAlarmSch in the same order,
 * so row i always maps to element i. OK runs CheckAndSave and then an optional accept check that
 * can spin a local event loop. UpdateAccount waits the same way, and reject() uses the
 * FChecking/FCloseAsked and FWaiting/FAbandon flags so the dialog never closes beneath either
 * wait.
 */
#include "device_dialogs/remote_dev_set_base.h"

#include <algorithm>
#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alarms/alarm_mgr.h"
#include "alarms/frm_alarm_time_add2.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/entry_lists.h"
#include "device_dialogs/param_set_base.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/remote_dev_base.h"
#include "online/tavik.h"
#include "platform/desktop/desktop_services.h"

// True only for the type numbers listed; every other number is false.
bool TfrmRemote_DevSet_Base::TypeHasDialog(int DevType) {
    switch (DevType) {
        case 900: case 901: case 902: case 903: case 904: case 905: case 906: case 910: case 919: case 922: return true;
        default: return false;
    }
}

// The list check comes first, so an unlisted type returns null instead of falling into the default
// branch. Types 903, 906 and 922 get their own dialogs, and the other listed types share the IPx
// one.
TfrmRemote_DevSet_Base* TfrmRemote_DevSet_Base::CreateForType(QWidget* Owner, int DevType) {
    if (!TypeHasDialog(DevType)) return nullptr;
    switch (DevType) {
        case 903: return new TfrmRemote_DevSet_638(Owner);
        case 906: return new TfrmRemote_DevSet_Q(Owner);
        case 922: return new TfrmRemote_DevSet_P2P(Owner);
        default: return new TfrmRemote_DevSet_IPx(Owner);
    }
}

// Only the tab widget exists here, so every other control pointer stays null until the concrete
// dialog's builders run.
TfrmRemote_DevSet_Base::TfrmRemote_DevSet_Base(QWidget* parent, const char* Name) : QDialog(parent) {
    setObjectName(Name);
    setWindowTitle("Device settings");
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
}

TfrmRemote_DevSet_Base::~TfrmRemote_DevSet_Base() = default;

// ---------------------------------------------------------------------------------------------
// Building

std::string TfrmRemote_DevSet_Base::Trimmed(const QLineEdit* E) { return E->text().trimmed().toStdString(); }

// Each page is appended, so the order of calls sets the order of the tabs.
QWidget* TfrmRemote_DevSet_Base::NewTab(const char* Name, const char* Text) {
    auto* w = new QWidget(PageControl1);
    w->setObjectName(Name);
    PageControl1->addTab(w, Text);
    return w;
}

// A MaxLength of zero or less leaves the edit at Qt's default length.
QLineEdit* TfrmRemote_DevSet_Base::NewEdit(QWidget* Parent, const char* Name, int MaxLength, bool EnterMoves) {
    auto* e = new QLineEdit(Parent);
    e->setObjectName(Name);
    if (MaxLength > 0) e->setMaxLength(MaxLength);
    if (EnterMoves) kv::EnterMovesFocus(e);
    return e;
}

QLabel* TfrmRemote_DevSet_Base::NewLabel(QWidget* Parent, const char* Name, const char* Text) {
    auto* l = new QLabel(Text, Parent);
    l->setObjectName(Name);
    return l;
}

QCheckBox* TfrmRemote_DevSet_Base::NewCheck(QWidget* Parent, const char* Name, const char* Text) {
    auto* c = new QCheckBox(Text, Parent);
    c->setObjectName(Name);
    return c;
}

QTreeWidget* TfrmRemote_DevSet_Base::NewList(QWidget* Parent, const char* Name, const QStringList& Columns) {
    auto* t = new QTreeWidget(Parent);
    t->setObjectName(Name);
    t->setRootIsDecorated(false);
    t->setHeaderLabels(Columns);
    return t;
}

// The new buttons are written through the references, so the caller's members point to them. The
// stretch pushes the entry buttons to the right.
QHBoxLayout* TfrmRemote_DevSet_Base::ApplyRow(QWidget* Tab, QPushButton*& All, const char* AllName, QPushButton*& Group,
                                              const char* GroupName, std::initializer_list<QPushButton*> Entries) {
    auto* row = new QHBoxLayout();
    All = kv::MakeDlgButton(Tab, AllName, "Apply to all");
    Group = kv::MakeDlgButton(Tab, GroupName, "Apply to the group");
    Group->setProperty("Tag", 1);
    row->addWidget(All);
    row->addWidget(Group);
    row->addStretch(1);
    for (QPushButton* b : Entries) row->addWidget(b);
    return row;
}

// Extra starts at row 2 and advances Row. If it adds two rows, Row becomes 4, so the schedule
// label lands on row 4, the list on 5 and the button row on 6.
void TfrmRemote_DevSet_Base::BuildAlarmTab(const std::function<void(QGridLayout* Grid, int& Row)>& Extra) {
    tbAlarm = NewTab("tbAlarm", "Alarm");
    auto* g = new QGridLayout(tbAlarm);
    chkAlarmEnable = NewCheck(tbAlarm, "chkAlarmEnable", "Enable alarms");
    lblAlarmGroup = NewLabel(tbAlarm, "lblAlarmGroup", "Alarm group");
    edAlarmGroup = NewEdit(tbAlarm, "edAlarmGroup", 30, false);
    lblAlarmSch = NewLabel(tbAlarm, "lblAlarmSch", "Schedule");
    lvAlarmSch = NewList(tbAlarm, "lvAlarmSch", {"Days", "Time", "Triggers", "Actions"});
    kv::MakeEntryButtons(tbAlarm, "btnAlarm", btnAlarmAdd, btnAlarmModify, btnAlarmDel, btnAlarmClear);
    g->addWidget(chkAlarmEnable, 0, 0, 1, 2);
    g->addWidget(lblAlarmGroup, 1, 0);
    g->addWidget(edAlarmGroup, 1, 1);
    int row = 2;
    if (Extra) Extra(g, row);
    g->addWidget(lblAlarmSch, row++, 0, 1, 2);
    g->addWidget(lvAlarmSch, row++, 0, 1, 2);
    g->addLayout(ApplyRow(tbAlarm, btnApplyAlarmAll, "btnApplyAlarmAll", btnApplyAlarmOneGroup, "btnApplyAlarmOneGroup",
                          {btnAlarmAdd, btnAlarmModify, btnAlarmDel, btnAlarmClear}),
                 row, 0, 1, 2);
    connect(chkAlarmEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(lvAlarmSch, &QTreeWidget::itemDoubleClicked, this, [this] { btnAlarmModifyClick(); });
    connect(btnAlarmAdd, &QPushButton::clicked, this, [this] { btnAlarmAddClick(); });
    connect(btnAlarmModify, &QPushButton::clicked, this, [this] { btnAlarmModifyClick(); });
    // Delete and Clear get both the list widget and FAlarmSch, keeping rows and entries side by
    // side.
    connect(btnAlarmDel, &QPushButton::clicked, this, [this] { DeleteEntryRow(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_DELCONFIRM"); });
    connect(btnAlarmClear, &QPushButton::clicked, this, [this] { ClearEntryRows(this, lvAlarmSch, FAlarmSch, "IDS_ALARMTIME_CLRCONFIRM"); });
    connect(btnApplyAlarmAll, &QPushButton::clicked, this, [this] { ApplyAlarm(false); });
    connect(btnApplyAlarmOneGroup, &QPushButton::clicked, this, [this] { ApplyAlarm(true); });
}

void TfrmRemote_DevSet_Base::BuildRecTab() {
    tbRec = NewTab("tbRec", "Recording");
    auto* g = new QGridLayout(tbRec);
    chkRecEnable = NewCheck(tbRec, "chkRecEnable", "Record");
    rbRec_All = new QRadioButton("All the time", tbRec);
    rbRec_All->setObjectName("rbRec_All");
    // Tags 1 and 3 match the record types that RecTypeOfControls returns for these buttons.
    rbRec_All->setProperty("Tag", 1);
    rbRec_Schedule = new QRadioButton("By schedule", tbRec);
    rbRec_Schedule->setObjectName("rbRec_Schedule");
    rbRec_Schedule->setProperty("Tag", 3);
    // The group makes the two radios exclusive, so watching rbRec_Schedule's toggle alone catches
    // every switch.
    auto* grp = new QButtonGroup(tbRec);
    grp->addButton(rbRec_All);
    grp->addButton(rbRec_Schedule);
    lstTime = NewList(tbRec, "lstTime", {"Days", "Time"});
    kv::MakeEntryButtons(tbRec, "btnTime", btnTimeAdd, btnTimeModify, btnTimeDel, btnTimeClear);
    g->addWidget(chkRecEnable, 0, 0, 1, 2);
    g->addWidget(rbRec_All, 1, 0);
    g->addWidget(rbRec_Schedule, 1, 1);
    g->addWidget(lstTime, 2, 0, 1, 2);
    g->addLayout(ApplyRow(tbRec, btnApplyRecAll, "btnApplyRecAll", btnApplyRecOneGroup, "btnApplyRecOneGroup",
                          {btnTimeAdd, btnTimeModify, btnTimeDel, btnTimeClear}),
                 3, 0, 1, 2);
    connect(chkRecEnable, &QCheckBox::toggled, this, [this] { UpdateEnables(); });
    connect(rbRec_Schedule, &QRadioButton::toggled, this, [this] { UpdateEnables(); });
    connect(lstTime, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateEnables(); });
    connect(lstTime, &QTreeWidget::itemDoubleClicked, this, [this] { ModifyRecTime(this, lstTime, FTimes); });
    connect(btnTimeAdd, &QPushButton::clicked, this, [this] {
        // Enables are refreshed only when an entry was added, because Clear depends on the row
        // count.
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

// Must run last. It adds the controls below the tabs, then localizes the form once every widget
// exists. rbRec_All becomes the default, and LoadLists overrides it for a device with a recording
// manager.
void TfrmRemote_DevSet_Base::FinishCreate(QBoxLayout* Root) {
    lblWait = new QLabel(this);
    lblWait->setObjectName("lblWait");
    lblWait->setWordWrap(true);
    lblWait->hide();
    Root->addWidget(lblWait);
    Root->addLayout(kv::OkCancelRow(this, btnOK, btnCancel, "btnOK", false));
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
    LocalizeForm(this);
    // The embedded parameter tab starts hidden.
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), false);
    rbRec_All->setChecked(true);
}

// ---------------------------------------------------------------------------------------------
// Loading

void TfrmRemote_DevSet_Base::LoadDevice() {
    // A device with an empty ID leaves the controls at their defaults. UpdateEnables still runs so
    // the enables match them. FSubType is read after LoadControls, so LoadLists and LoadPage
    // already see it.
    if (FDevice && !FDevice->GetID().empty()) {
        TRemote_Dev_Base& d = *FDevice;
        LoadControls(d);
        FSubType = d.GetSubType();
        LoadLists(d);
        LoadPage(d);
    }
    UpdateEnables();
}

// The rows are appended, not replaced, so this expects empty lists.
void TfrmRemote_DevSet_Base::LoadLists(TRemote_Dev_Base& D) {
    edAlarmGroup->setText(QString::fromStdString(D.GetAlarmGroup()));
    if (auto* rec = dynamic_cast<TRec_Mgr*>(D.GetRecMgr(false))) {
        // Type 0 means off and 3 means by schedule. Any other nonzero type shows as "All the
        // time": type 1 turns recording on with rbRec_All checked.
        const int type = rec->GetRecType();
        chkRecEnable->setChecked(type != 0);
        rbRec_Schedule->setChecked(type == 3);
        rbRec_All->setChecked(type != 3);
        for (const TRecTimeItem& t : rec->GetSchedule()) AppendRecTime(lstTime, FTimes, t, false);
    }
    if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(D.GetAlarmMgr())) {
        chkAlarmEnable->setChecked(alarm->GetAlarmEnabled());
        for (const TDefineTime& e : alarm->GetSchedule()) {
            // The entry and its row are added together, keeping row i in step with FAlarmSch[i].
            FAlarmSch.push_back(std::make_unique<TDefineTime>(e));
            TAlarm_Mgr::ShowScheduleEntry(new QTreeWidgetItem(lvAlarmSch), e);
        }
    }
}

// Runs once. Later calls keep the first page whatever Type they pass, and a type without a page
// leaves FParamPage null.
void TfrmRemote_DevSet_Base::MakeParamPage(int Type) {
    if (FParamPage) return;
    FParamPage = TfrmParamSet_Base::CreateForType(tabDevParam, Type);
    if (!FParamPage) return;
    // The page asks this dialog for the connection, so it gets the values being edited, not the
    // device's saved ones.
    FParamPage->SetOnGetConnection([this](bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
        GetConnection(IsHost, Address, Acc, Pwd);
    });
    FParamPage->BindDevice(FDevice);
}

// A close during UpdateAccount's wait only sets FAbandon, and UpdateAccount closes afterwards.
// During OK's check, the cancel callback is called once, since FCloseAsked blocks a second call.
// Cancel is then disabled, and btnOKClick closes once the check returns. While the parameter page
// waits, the close is ignored.
void TfrmRemote_DevSet_Base::reject() {
    if (FWaiting) {
        FAbandon = true;
        return;
    }
    // The page's wait and OK's check are on the stack: closing now would free them under their
    // own loops.
    if (FChecking) {
        // The check ends its wait at once; the dialog closes when it has answered.
        if (!FCloseAsked && FAcceptCancel) FAcceptCancel();
        FCloseAsked = true;
        if (btnCancel) btnCancel->setEnabled(false);
        return;
    }
    if (FParamPage && FParamPage->Waiting()) return;
    done(2);
}

// The schedule list and its buttons need recording on and "By schedule" selected, and Clear also
// needs at least one row. With recording on and "All the time" chosen, the list is off. The alarm
// controls follow chkAlarmEnable; that box itself and the apply buttons are never disabled here.
void TfrmRemote_DevSet_Base::UpdateEnables() {
    const bool rec = chkRecEnable->isChecked();
    rbRec_All->setEnabled(rec);
    rbRec_Schedule->setEnabled(rec);
    const bool sch = rec && rbRec_Schedule->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lstTime, btnTimeAdd, btnTimeModify, btnTimeDel}) w->setEnabled(sch);
    btnTimeClear->setEnabled(sch && lstTime->topLevelItemCount() > 0);
    const bool alarm = chkAlarmEnable->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{lblAlarmGroup, edAlarmGroup, lblAlarmSch, lvAlarmSch, btnAlarmAdd,
                                                      btnAlarmModify, btnAlarmDel, btnAlarmClear})
        w->setEnabled(alarm);
    UpdateOwnEnables();
}

// ---------------------------------------------------------------------------------------------
// Alarm entries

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
    // The add dialog gets this scan as its duplicate test; the modify path does not set one.
    dlg.SetExistsCheck([this](const TDefineTime& E) { return AlarmEntryExists(E); });
    // Only result 1 adds an entry; anything else leaves the list as it was.
    if (kv::RunDialog(dlg) != 1) return;
    auto e = std::make_unique<TDefineTime>();
    dlg.SaveEntry(*e);
    auto* row = new QTreeWidgetItem(lvAlarmSch);
    TAlarm_Mgr::ShowScheduleEntry(row, *e);
    FAlarmSch.push_back(std::move(e));
    // The new row becomes the current one.
    lvAlarmSch->setCurrentItem(row);
}

void TfrmRemote_DevSet_Base::btnAlarmModifyClick() {
    const int i = CurrentRow(lvAlarmSch);
    // Stops when there is no valid current row, such as with nothing selected.
    if (i < 0 || i >= static_cast<int>(FAlarmSch.size())) return;
    TfrmAlarmTime_Add2 dlg(this);
    dlg.setWindowTitle(QString::fromStdString(GetResString("IDS_ALARMTIME_MODIFY")));
    dlg.SetDevice(FDevice);
    dlg.LoadEntry(*FAlarmSch[i]);
    if (kv::RunDialog(dlg) != 1) return;
    // The entry is overwritten in place and the same row redrawn, so the indexes stay aligned.
    dlg.SaveEntry(*FAlarmSch[i]);
    TAlarm_Mgr::ShowScheduleEntry(lvAlarmSch->topLevelItem(i), *FAlarmSch[i]);
}

// ---------------------------------------------------------------------------------------------
// OK

bool TfrmRemote_DevSet_Base::Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool ToAddressTab) {
    kv::DlgMessage(Text, CaptionKey, kv::MB_OK | (CaptionKey == "IDS_WARNING" ? kv::MB_ICONWARNING : kv::MB_ICONINFORMATION), this);
    if (ToAddressTab && AddressTab()) PageControl1->setCurrentWidget(AddressTab());
    Focus->setFocus();
    return false;
}

// The checks run in order and stop at the first refusal: an empty name, then a forbidden character
// (so "cam/1" fails unless AnyChars), then an empty address, which also switches to the address
// tab.
bool TfrmRemote_DevSet_Base::CheckName(bool AnyChars) {
    const std::string name = Trimmed(edName);
    if (name.empty()) return Refuse(GetResString("IDS_INPUTREMOTENAME"), "IDS_INFORMATION", edName, false);
    if (!AnyChars && name.find_first_of("\\/:*?\"|") != std::string::npos)
        return Refuse(GetResString("IDS_IRREDEVNAME"), "IDS_WARNING", edName, false);
    if (Trimmed(edDnsID).empty()) return Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
    return true;
}

bool TfrmRemote_DevSet_Base::CheckAddressFree(const std::string& Key, const std::string& Shown) {
    // Without a finder, any address is accepted.
    if (!DevDialogHost().FindDevByAddr) return true;
    auto other = DevDialogHost().FindDevByAddr(Key);
    // Finding this same device is not a clash, so a device keeps its own address.
    if (!other || other.get() == FDevice) return true;
    return Refuse(kv::FormatResString("IDS_ADDREXIST", {Shown}), "IDS_WARNING", edDnsID, true);
}

std::string TfrmRemote_DevSet_Base::AccountDevID() const {
    // The row's cloud ID is what the account's list is matched with; a device without a row yet
    // is known by its address.
    std::string id = GAuthData ? GAuthData->GetDevField(FDevice->GetID(), "username", "") : std::string();
    return id.empty() ? FDevice->GetDnsID() : id;
}

bool TfrmRemote_DevSet_Base::UpdateAccount(const std::string& Name, const std::string& Pwd) {
    const bool pwdChanged = Pwd != FDevice->GetPwd();
    // Nothing is asked when neither name nor password changed, or when no account is signed in;
    // both return true.
    if (Name == FDevice->GetName() && !pwdChanged) return true;
    if (!GTavik || !GTavik->IsLoggedIn()) return true;
    std::string key;
    // The cloud call waits in a local loop: the buttons stay off until it answers, and a close
    // meanwhile only takes effect afterwards.
    QPointer<TfrmRemote_DevSet_Base> self(this);
    btnOK->setEnabled(false);
    btnCancel->setEnabled(false);
    FWaiting = true;
    FAbandon = false;
    int r = -1;
    try {
        r = GTavik->UpdateDevice(Name, Pwd, AccountDevID(), key, pwdChanged);
    } catch (...) {
        // A thrown call counts as failure code -1.
        r = -1;
    }
    if (!self) return false;
    FWaiting = false;
    btnOK->setEnabled(true);
    btnCancel->setEnabled(true);
    // Closed meanwhile: a refused change just closes; an accepted one is kept, because the
    // account holds it already.
    if (FAbandon && r != 24) {
        done(2);
        return false;
    }
    // Only code 24 counts as accepted. A key from the call wins; otherwise 23 and 25 have their
    // own texts and other codes the generic one. The code is appended, as in "...[25]".
    if (r != 24) {
        if (key.empty()) key = r == 23 ? "IDS_SERVER_ERR_NOUSER" : r == 25 ? "IDS_SERVER_ERR_MODIFYDEV" : "IDS_ERR_UNKNOW";
        kv::DlgMessage(GetResString(key) + "[" + std::to_string(r) + "]", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR, this);
        return false;
    }
    return true;
}

// It passes true as the changed-password flag and ignores the result and any exception. Unlike
// UpdateAccount, it sets no flags and leaves the buttons alone.
void TfrmRemote_DevSet_Base::TellAccount(const std::string& Name, const std::string& Pwd) {
    if (!GTavik || !GTavik->IsLoggedIn()) return;
    std::string key;
    try {
        GTavik->UpdateDevice(Name, Pwd, AccountDevID(), key, true);
    } catch (...) {
    }
}

// 0 when recording is off, 3 for schedule, 1 for all the time; this is the reverse of LoadLists'
// mapping.
int TfrmRemote_DevSet_Base::RecTypeOfControls() const {
    return !chkRecEnable->isChecked() ? 0 : rbRec_Schedule->isChecked() ? 3 : 1;
}

// Value copies, so the device's schedule never shares entries with the unique_ptrs the dialog
// owns.
std::vector<TRecTimeItem> TfrmRemote_DevSet_Base::TimeCopies() const {
    std::vector<TRecTimeItem> out;
    for (const auto& t : FTimes) out.push_back(*t);
    return out;
}

std::vector<TDefineTime> TfrmRemote_DevSet_Base::AlarmCopies() const {
    std::vector<TDefineTime> out;
    for (const auto& e : FAlarmSch) out.push_back(*e);
    return out;
}

void TfrmRemote_DevSet_Base::SaveRecTab(TRemote_Dev_Base& D) {
    // A device without a TRec_Mgr keeps its recording settings.
    if (auto* rec = dynamic_cast<TRec_Mgr*>(D.GetRecMgr(false))) {
        rec->SetRecType(RecTypeOfControls());
        rec->SetSchedule(TimeCopies());
    }
}

void TfrmRemote_DevSet_Base::SaveAlarmTab(TRemote_Dev_Base& D) {
    // The group and the switch are set on every device; the schedule only on one with an alarm
    // manager.
    D.SetAlarmGroup(Trimmed(edAlarmGroup));
    D.SetAlarmEnabled(chkAlarmEnable->isChecked());
    if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(D.GetAlarmMgr())) alarm->SetSchedule(AlarmCopies());
}

void TfrmRemote_DevSet_Base::btnOKClick() {
    // A click while the parameter page waits is ignored.
    if (FParamPage && FParamPage->Waiting()) return;
    if (!FDevice) {
        // Nothing to save into; the checks still speak.
        CheckName(false);
        return;
    }
    // CheckAndSave has already written into the device before the accept check runs.
    if (!CheckAndSave()) return;
    if (FAcceptCheck) {
        // The check may wait in a local loop: OK stays off meanwhile and the dialog says what it
        // waits for; Cancel (when the check can end its wait) or a close ends the wait, and takes
        // effect once the check has answered.
        QPointer<TfrmRemote_DevSet_Base> self(this);
        std::string refusal;
        btnOK->setEnabled(false);
        // Cancel stays usable only when a cancel callback was given.
        btnCancel->setEnabled(FAcceptCancel != nullptr);
        lblWait->setText(QString::fromStdString(FAcceptWaitText));
        lblWait->setVisible(!FAcceptWaitText.empty());
        FChecking = true;
        FCloseAsked = false;
        const bool accepted = FAcceptCheck(refusal);
        // The dialog was deleted during the check, so nothing more is done.
        if (!self) return;
        FChecking = false;
        lblWait->hide();
        btnOK->setEnabled(true);
        btnCancel->setEnabled(true);
        // A refusal without text, or any refusal after a close was asked, closes with result 2. A
        // refusal with text is shown, the address tab is selected, and the dialog stays open.
        if (!accepted && (refusal.empty() || FCloseAsked)) {
            done(2);
            return;
        }
        if (!accepted) {
            kv::DlgMessage(refusal, "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR, this);
            if (AddressTab()) PageControl1->setCurrentWidget(AddressTab());
            edDnsID->setFocus();
            return;
        }
    }
    done(1);
}

// ---------------------------------------------------------------------------------------------
// Apply to other devices

void TfrmRemote_DevSet_Base::ApplyRec(bool OneGroup) {
    // The values are taken once before the loop and written at once to each other device, before
    // OK and whatever OK later decides. Devices without a recording manager still get
    // ApplyRecExtra.
    const int recType = RecTypeOfControls();
    const std::vector<TRecTimeItem> list = TimeCopies();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        if (auto* rec = dynamic_cast<TRec_Mgr*>(d.GetRecMgr(false))) {
            rec->SetRecType(recType);
            rec->SetSchedule(list);
        }
        ApplyRecExtra(d);
    });
}

// Every other device gets the group and the switch; only those with an alarm manager take the
// schedule. ApplyAlarmExtra runs for each one.
void TfrmRemote_DevSet_Base::ApplyAlarm(bool OneGroup) {
    const std::string group = Trimmed(edAlarmGroup);
    const bool on = chkAlarmEnable->isChecked();
    const std::vector<TDefineTime> list = AlarmCopies();
    ForOtherDevices(FDevice, OneGroup, [&](TRemote_Dev_Base& d) {
        d.SetAlarmGroup(group);
        d.SetAlarmEnabled(on);
        if (auto* alarm = dynamic_cast<TAlarm_Mgr*>(d.GetAlarmMgr())) alarm->SetSchedule(list);
        ApplyAlarmExtra(d);
    });
}
