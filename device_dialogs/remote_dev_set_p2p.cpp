/*
 * Edits one P2P camera device through a tabbed dialog built on the shared settings base.
 * LoadControls and LoadPage copy the device into the fields and adjust them for add or modify
 * mode. CheckAndSave validates the entries and writes them back, and GetConnection hands the base
 * the normalised UID. The Find, Wi-Fi and password buttons each open a sub-form chosen by the
 * UID's length. A password changed on the camera sets FCamPwdChanged, and done() reads that flag
 * to keep the device in step when the dialog is cancelled.
 */
#include "device_dialogs/remote_dev_set_p2p.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/find_p2p.h"
#include "device_dialogs/p2p_forms.h"
#include "device_dialogs/param_set_base.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "online/tavik.h"
#include "platform/ini_file.h"

namespace {
bool OwnEdition(int Ver) { return Ver >= 5000 && Ver <= 5999; }
}  // namespace

// Trims with Qt's whitespace rule, drops each "-" and upper-cases byte by byte through unsigned
// char, so bytes above 127 never reach toupper as negative values. For example, " ab-12-cd "
// becomes "AB12CD". An entry of only dashes and spaces comes out empty, and CheckAndSave refuses
// it.
std::string TfrmRemote_DevSet_P2P::NormaliseUID(const std::string& Text) {
    std::string out;
    for (char c : QString::fromStdString(Text).trimmed().toStdString())
        if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TfrmRemote_DevSet_P2P::TfrmRemote_DevSet_P2P(QWidget* parent) : TfrmRemote_DevSet_Base(parent, "frmRemote_DevSet_P2P") {
    auto* root = new QVBoxLayout(this);
    auto* nameRow = new QHBoxLayout();
    edName = NewEdit(this, "edName", 100, true);
    nameRow->addWidget(NewLabel(this, "lblName", "Name"));
    nameRow->addWidget(edName, 1);
    root->addLayout(nameRow);
    // PageControl1 is the base's tab control; it takes the stretch so the tabs grow with the
    // dialog.
    root->addWidget(PageControl1, 1);

    tabConnect = NewTab("tabConnect", "Connection");
    auto* cg = new QGridLayout(tabConnect);
    edDnsID = NewEdit(tabConnect, "edDnsID", 255, true);
    lblDnsDescrip = NewLabel(tabConnect, "lblDnsDescrip", "");
    edAuthPwd = NewEdit(tabConnect, "edAuthPwd", 255, true);
    edAuthPwd->setEchoMode(QLineEdit::Password);
    chkTurn = NewCheck(tabConnect, "chkTurn", "Mirror the picture");
    spbFind = kv::MakeDlgButton(tabConnect, "spbFind", "Find");
    cg->addWidget(NewLabel(tabConnect, "lblDnsID", "UID"), 0, 0);
    cg->addWidget(edDnsID, 0, 1);
    cg->addWidget(spbFind, 0, 2);
    cg->addWidget(lblDnsDescrip, 1, 1);
    cg->addWidget(NewLabel(tabConnect, "lblAuthPwd", "Password"), 2, 0);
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

    // The base lays out the alarm tab; this callback adds a word-wrapped tip spanning both columns
    // at the row the base has reached, and advances row for whatever follows.
    BuildAlarmTab([this](QGridLayout* g, int& row) {
        lblTip = NewLabel(tbAlarm, "lblTip", "");
        lblTip->setWordWrap(true);
        g->addWidget(lblTip, row++, 0, 1, 2);
    });
    BuildRecTab();
    tabDevParam = NewTab("tabDevParam", "Camera parameters");
    // The parameters tab starts with only an empty layout; ParamTabRule fills it when the tab is
    // shown or the page is loaded.
    new QVBoxLayout(tabDevParam);
    FinishCreate(root);

    connect(spbFind, &QPushButton::clicked, this, [this] { spbFindClick(); });
    connect(spbSetWifi, &QPushButton::clicked, this, [this] { spbSetWifiClick(); });
    connect(spbModiPwd, &QPushButton::clicked, this, [this] { spbModiPwdClick(); });
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        if (PageControl1->currentWidget() == tabDevParam) ParamTabRule();
    });

    lblDnsDescrip->setText(QString::fromStdString(GetResString("IDS_UID")));
    const int ver = GVerType.load();
    // For these three version types the alarm tab is hidden, and ShowPage(1) then leaves the
    // current tab as it is.
    if (ver == 4006 || ver == 4042 || ver == 4017) PageControl1->setTabVisible(PageControl1->indexOf(tbAlarm), false);
    PageControl1->setCurrentWidget(tabConnect);
    setWindowTitle(QString::fromStdString(kv::FormatResString("IDS_SETTINGCAPTION", {TDevTypeTable::Caption(922)})));
    UpdateEnables();
}

TfrmRemote_DevSet_P2P::~TfrmRemote_DevSet_P2P() = default;

void TfrmRemote_DevSet_P2P::ShowPage(int Page) {
    // Page 1 is alarm (only while visible), 2 is recording and 5 is connection; any other number
    // changes nothing.
    if (Page == 1 && PageControl1->isTabVisible(PageControl1->indexOf(tbAlarm))) PageControl1->setCurrentWidget(tbAlarm);
    else if (Page == 2) PageControl1->setCurrentWidget(tbRec);
    else if (Page == 5) PageControl1->setCurrentWidget(tabConnect);
}

void TfrmRemote_DevSet_P2P::LoadControls(TRemote_Dev_Base& D) {
    edName->setText(QString::fromStdString(D.GetName()));
    edDnsID->setText(QString::fromStdString(D.GetDnsID()));
    edAuthPwd->setText(QString::fromStdString(D.GetPwd()));
    // The account has no field of its own; it is kept to hand back in GetConnection and to write
    // in CheckAndSave.
    FAccount = D.GetAcc();
    chkTurn->setChecked(D.GetTurnImage());
}

void TfrmRemote_DevSet_P2P::LoadPage(TRemote_Dev_Base&) {
    // The editions of their own keep the UID once the camera is in the account, and have no
    // alarm group.
    if (OwnEdition(GVerType.load())) {
        // When modifying, the UID is locked, tinted and its Find button hidden, so the stored
        // camera cannot be swapped.
        if (FModify) {
            edDnsID->setReadOnly(true);
            QPalette p = edDnsID->palette();
            p.setColor(QPalette::Base, QColor(238, 240, 233));
            edDnsID->setPalette(p);
            spbFind->hide();
        }
        lblAlarmGroup->hide();
        edAlarmGroup->hide();
    }
    // The parameters tab exists only when modifying, matching ParamTabRule, which never builds it
    // for a new device.
    PageControl1->setTabVisible(PageControl1->indexOf(tabDevParam), FModify);
    ParamTabRule();
}

void TfrmRemote_DevSet_P2P::GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) {
    // IsHost is always false here: the address is a UID, not a host name.
    IsHost = false;
    Address = NormaliseUID(edDnsID->text().toStdString());
    Acc = FAccount;
    Pwd = edAuthPwd->text().toStdString();
}

// The page is made once, for the UID shown then: 20 characters (dashes included) is the outside
// plug-in's camera.
void TfrmRemote_DevSet_P2P::ParamTabRule() {
    // The page is built at most once, and a later UID edit does not rebuild it. The length is
    // taken before normalising, so dashes count towards the 20.
    if (FParamPage || !FModify) return;
    const QString uid = edDnsID->text().trimmed();
    if (uid.isEmpty()) return;
    MakeParamPage(uid.size() == 20 ? 922 : 925);
}

void TfrmRemote_DevSet_P2P::spbFindClick() {
    std::unique_ptr<TfrmFind_P2P> form;
    {
        // The wait cursor covers building the form and collecting the addresses of devices already
        // listed, and ends before the modal run. GetDevAddrList is optional and is checked before
        // the call.
        kv::WaitCursor wait;
        form = std::make_unique<TfrmFind_P2P>(this, FLanNet);
        std::string ids;
        if (DevDialogHost().GetDevAddrList) DevDialogHost().GetDevAddrList(ids);
        form->SetExistingIDs(ids);
    }
    // Only a result of 1 with a non-empty selection replaces the typed UID; otherwise the field is
    // kept.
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
        // As in ParamTabRule, the typed length (dashes included) picks the variant, while the form
        // itself receives the normalised UID.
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
    // A password changed on the camera is copied back into the field and flagged, so that done()
    // can store it even if this dialog is later cancelled.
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
        // Nothing is told or saved when the field already equals the device's stored password.
        if (pwd != FDevice->GetPwd()) {
            TellAccount(FDevice->GetName(), pwd);
            FDevice->SetPwd(pwd);
            if (auto ini = FDevice->OpenIni()) FDevice->SaveIni(*ini);
        }
    }
    QDialog::done(r);
}

bool TfrmRemote_DevSet_P2P::CheckAndSave() {
    // The version-type test sets a flag of the base's name check; a failed check stops the save.
    if (!CheckName(GVerType.load() == 4105)) return false;
    const std::string uid = NormaliseUID(edDnsID->text().toStdString());
    if (uid.empty()) return Refuse(GetResString("IDS_INPUTDNSID"), "IDS_INFORMATION", edDnsID, true);
    // The normalised UID serves as the address checked against the other devices.
    if (!CheckAddressFree(uid, uid)) return false;
    const std::string name = Trimmed(edName);
    const std::string pwd = Trimmed(edAuthPwd);
    if (FModify) {
        // When modifying, the account update must succeed first; on failure nothing below is
        // written to the device.
        if (!UpdateAccount(name, pwd)) return false;
    } else {
        // A new device takes the logged-in name for version type 5006 when a login exists,
        // otherwise "admin".
        FAccount = (GVerType.load() == 5006 && GTavik && !GTavik->LoginName().empty()) ? GTavik->LoginName() : "admin";
    }
    TRemote_Dev_Base& d = *FDevice;
    d.SetName(name);
    d.SetDnsID(uid);
    d.SetAcc(FAccount);
    d.SetPwd(pwd);
    d.SetTurnImage(chkTurn->isChecked());
    // PTZ, connection mode, listening and audio-out are set to fixed values on every save,
    // whatever the device held before.
    d.SetPTZ(1);
    // The camera parameters are applied only if that tab was ever built.
    if (FParamPage) FParamPage->ApplyToDevice(FDevice);
    d.SetConnMode(0);
    if (d.GetListen()) d.SetListen(false);
    d.SetToAudio(false);
    SaveRecTab(d);
    SaveAlarmTab(d);
    return true;
}
