/*
 * The e-mail alarm item and its settings panel. AlarmStart only records the alarm's folder and
 * device and marks a mail pending. AlarmEnd builds one TMailJob from the item's own or the
 * edition's SMTP settings, gathers files with CollectAttachments and hands the job to
 * TEmailSend_Thread::Queue. Settings live in the item's INI section, the password enciphered as
 * base64. The panel mirrors each field and checks them in CheckInput before ApplyToItem saves them
 * or StartTest sends a test mail on a worker; it shows the server fields only for the own-server
 * choice.
 */
#include "alarms/ai_email.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <algorithm>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "alarms/email_send_thread.h"
#include "core/edition.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// One panel slot shared by every e-mail item, returned by PanelSlot.
QPointer<TfrmAlarmOption_Base> gEmailPanel;

// Returns bare names, not paths, whose lowercased extension equals Ext, sorted without regard to
// case. Ext must be lowercase with its dot, such as .jpg, since only the file's side is
// lowercased.
std::vector<std::string> FilesWithExt(const std::string& Folder, const std::string& Ext) {
    std::vector<std::string> out;
    for (const auto& name : kv::ListDir(Folder, true, false))
        if (kv::LowerCase(kv::ExtractFileExt(name)) == Ext) out.push_back(name);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return kv::LowerCase(a) < kv::LowerCase(b);
    });
    return out;
}

}  // namespace

TAI_Email::TAI_Email() = default;

std::vector<std::string> TAI_Email::CollectAttachments(const std::string& Folder, int Code, bool Edition8) {
    std::vector<std::string> out;
    // No alarm folder: no attachments at all, never files of some other folder.
    if (Folder.empty() || !kv::DirExists(Folder)) return out;
    // dir ends in a separator, so dir plus a name is a full path.
    const std::string dir = kv::IncludeTrailingSlash(Folder);
    // Adds only files that exist now; a missing 001.jpg, for example, is simply left out.
    auto add = [&](const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (kv::FileExists(dir + n)) out.push_back(dir + n);
    };
    const auto jpg = [&] { return FilesWithExt(dir, ".jpg"); };
    const auto avi = [&] { return FilesWithExt(dir, ".avi"); };
    // Edition 8 codes are 1 for all pictures, 2 for all recordings and 3 for both. Other editions
    // use 1 for only 001.jpg and 002.jpg, 2 for all pictures, 3 for all recordings and 4 for both.
    // Code 0 or any other value adds nothing, and pictures come before recordings. The codes
    // follow the order of the panel's attachment lists.
    if (Edition8) {
        if (Code == 1 || Code == 3) add(jpg());
        if (Code == 2 || Code == 3) add(avi());
    } else {
        if (Code == 1) add({"001.jpg", "002.jpg"});
        if (Code == 2 || Code == 4) add(jpg());
        if (Code == 3 || Code == 4) add(avi());
    }
    return out;
}

void TAI_Email::AlarmStart(int, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                           kv::TDateTime, int, int) {
    // A disabled item ignores the alarm. A second start before the end overwrites the folder and
    // device, so one mail goes out, for the latest start.
    if (!IsEnabled()) return;
    FFolder = AlarmFolder;
    FDevName = DevName;
    FDevID = DevID;
    FPending = true;
}

void TAI_Email::AlarmEnd() {
    // Only the pending flag is checked here, not IsEnabled. Clearing the flag first makes a
    // repeated end send nothing.
    if (!FPending) return;
    FPending = false;
    TMailJob job;
    if (SmtpSelf) {
        // The fields in order are server, port, SSL mode (0 none, 1 STARTTLS, 2 TLS, as in
        // cmbSSL), authentication, account and password.
        job.Server = {SMTP, Port, SSL, AuthType, Account, Pwd};
        job.Sender = Sender;
    } else {
        // The edition's server never uses TLS; its sender is its own.
        job.Server = {GetOemStr("smtp_server"), GetOemInt("smtp_port", 25), 0, AuthType, GetOemStr("smtp_acc"),
                      GetOemStr("smtp_pwd")};
        job.Sender = GetOemStr("smtp_sender");
    }
    job.Recipients = Email;
    // The subject and lines use the current time at the alarm's end, not the start time.
    kv::BuildAlarmMailText(FDevName, kv::Now(), job.Subject, job.Lines);
    // The files are collected now, while the folder is what this alarm made.
    job.Attachments = CollectAttachments(FFolder, Attachment, GVerType.load() == 8);
    job.DevID = FDevID;
    job.Options = Transfer;
    // The job is moved into the send thread's queue, and its strings are not used here again.
    TEmailSend_Thread::Queue(std::move(job));
}

QPointer<TfrmAlarmOption_Base>* TAI_Email::PanelSlot() { return &gEmailPanel; }

TfrmAlarmOption_Base* TAI_Email::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_Email(Parent, this); }

void TAI_Email::ReadConfig(const kv::IniFile& Ini) {
    const std::string s = Section();
    FEnabled = Ini.ReadBool(s, "Enable", false);
    // Defaults for a missing section: disabled, attachment code 1, own server off, port 25, no
    // SSL, and authentication on.
    Attachment = Ini.ReadInteger(s, "Attachment", 1);
    SmtpSelf = Ini.ReadBool(s, "smtpself", false);
    SMTP = Ini.ReadString(s, "SMTP", "");
    Port = Ini.ReadInteger(s, "Port", 25);
    SSL = Ini.ReadInteger(s, "SSL", 0);
    AuthType = Ini.ReadBool(s, "AuthType", true);
    Sender = Ini.ReadString(s, "Sender", "");
    Email = Ini.ReadString(s, "Email", "");
    Account = Ini.ReadString(s, "Account", "");
    // The INI keeps the base64 of the enciphered password, while memory holds it plain;
    // WriteConfig reverses this.
    Pwd = DecryptFromBase64(Ini.ReadString(s, "Pwd", ""));
}

void TAI_Email::WriteConfig(kv::IniFile& Ini) {
    const std::string s = Section();
    Ini.WriteBool(s, "Enable", FEnabled);
    Ini.WriteInteger(s, "Attachment", Attachment);
    Ini.WriteBool(s, "smtpself", SmtpSelf);
    Ini.WriteString(s, "SMTP", SMTP);
    Ini.WriteInteger(s, "Port", Port);
    Ini.WriteInteger(s, "SSL", SSL);
    Ini.WriteBool(s, "AuthType", AuthType);
    Ini.WriteString(s, "Sender", Sender);
    Ini.WriteString(s, "Email", Email);
    Ini.WriteString(s, "Account", Account);
    Ini.WriteString(s, "Pwd", EncryptToBase64(Pwd));
}

// ---------------------------------------------------------------------------------------------
// Panel

using kv::QStr;

TfrmAlarmOption_Email::TfrmAlarmOption_Email(QWidget* Parent, TAI_Email* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_EMAIL", Item->GetIcon()) {
    setObjectName("frmAlarmOption_Email");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    rbSmtp_sys = new QRadioButton(QStr(GetResString("IDS_SMTP_SYS")), b);
    rbSmtp_sys->setObjectName("rbSmtp_sys");
    rbSmtp_self = new QRadioButton(QStr(GetResString("IDS_SMTP_SELF")), b);
    rbSmtp_self->setObjectName("rbSmtp_self");
    auto* Label11 = kv::PanelLabel(b, "Label11", "IDS_SMTPSERVER");
    SMTPServer = kv::PanelEdit(b, "SMTPServer");
    spbSMTP = new QToolButton(b);
    spbSMTP->setObjectName("spbSMTP");
    spbSMTP->setText("...");
    auto* Label12 = kv::PanelLabel(b, "Label12", "IDS_SMTPPORT");
    SMTPPort = kv::PanelEdit(b, "SMTPPort", 5);
    auto* lblSSL = kv::PanelLabel(b, "lblSSL", "IDS_SMTPSSL");
    cmbSSL = new QComboBox(b);
    cmbSSL->setObjectName("cmbSSL");
    // The item index is the SSL value stored: 0 none, 1 STARTTLS, 2 TLS.
    cmbSSL->addItems({QStr(GetResString("IDS_SMTPSSL_NONE")), "STARTTLS", "TLS"});
    chkNeedAuth = kv::PanelCheck(b, "chkNeedAuth", "IDS_SMTPNEEDAUTH");
    auto* lbAccount = kv::PanelLabel(b, "lbAccount", "IDS_ACCOUNT");
    edtAccount = kv::PanelEdit(b, "edtAccount");
    auto* lbPassword = kv::PanelLabel(b, "lbPassword", "IDS_PASSWORD");
    edtPassword = kv::PanelEdit(b, "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    auto* Label3 = kv::PanelLabel(b, "Label3", "IDS_SENDER");
    edSender = kv::PanelEdit(b, "edSender");
    auto* lblEmail = kv::PanelLabel(b, "lblEmail", "IDS_RECEIVER");
    edEmail = kv::PanelEdit(b, "edEmail", 1024);
    auto* lblAttach = kv::PanelLabel(b, "lblAttachment", "IDS_ATTACHMENT");
    cmbAttachment = new QComboBox(b);
    cmbAttachment->setObjectName("cmbAttachment");
    // Edition 8 lists four choices and the other editions five. The chosen index is the Attachment
    // code that CollectAttachments reads.
    if (GVerType.load() == 8)
        cmbAttachment->addItems({QStr(GetResString("IDS_ATTACH_NONE")), QStr(GetResString("IDS_ATTACH_ALLPIC")),
                                 QStr(GetResString("IDS_ATTACH_VIDEO")), QStr(GetResString("IDS_ATTACH_PICVIDEO"))});
    else
        cmbAttachment->addItems({QStr(GetResString("IDS_ATTACH_NONE")), QStr(GetResString("IDS_ATTACH_FIRSTTWO")),
                                 QStr(GetResString("IDS_ATTACH_ALLPIC")), QStr(GetResString("IDS_ATTACH_VIDEO")),
                                 QStr(GetResString("IDS_ATTACH_PICVIDEO"))});
    SpeedButton1 = kv::PanelButton(b, "SpeedButton1", "IDS_TEST");
    lblStatus = kv::PanelLabel(b, "lblStatus", "");
    lblStatus->setWordWrap(true);
    // Plain text, so an error returned by a server is shown as it came and is not read as markup.
    lblStatus->setTextFormat(Qt::PlainText);

    // r moves on with the last widget of each row. The grid has four columns, and the row after
    // the last one takes the spare height.
    int r = 0;
    g->addWidget(rbSmtp_sys, r, 0, 1, 2);
    g->addWidget(rbSmtp_self, r++, 2, 1, 2);
    g->addWidget(Label11, r, 0);
    g->addWidget(SMTPServer, r, 1, 1, 2);
    g->addWidget(spbSMTP, r++, 3);
    g->addWidget(Label12, r, 0);
    g->addWidget(SMTPPort, r, 1);
    g->addWidget(lblSSL, r, 2);
    g->addWidget(cmbSSL, r++, 3);
    g->addWidget(chkNeedAuth, r++, 0, 1, 4);
    g->addWidget(lbAccount, r, 0);
    g->addWidget(edtAccount, r, 1);
    g->addWidget(lbPassword, r, 2);
    g->addWidget(edtPassword, r++, 3);
    g->addWidget(Label3, r, 0);
    g->addWidget(edSender, r++, 1, 1, 3);
    g->addWidget(lblEmail, r, 0);
    g->addWidget(edEmail, r++, 1, 1, 3);
    g->addWidget(lblAttach, r, 0);
    g->addWidget(cmbAttachment, r++, 1, 1, 3);
    g->addWidget(SpeedButton1, r, 0);
    g->addWidget(lblStatus, r++, 1, 1, 3);
    g->setRowStretch(r, 1);
    // These widgets are shown and hidden together by UpdateServerGroup. spbSMTP is handled apart
    // because it also depends on the preset file.
    FServerGroup = {Label11, SMTPServer, Label12, SMTPPort, chkNeedAuth, lbAccount, edtAccount,
                    lbPassword, edtPassword, Label3, edSender, lblSSL, cmbSSL};

    // Provider presets: one menu entry per section of "smtpsvr.ini".
    const std::string presets = kv::FindFileNoCase(GAppPath.get(), "smtpsvr.ini");
    // Each action keeps its server in its tooltip and reads it back when chosen. The port falls
    // back to 21 when the section has none, and SSL is clamped to 0..2 to fit cmbSSL.
    if (kv::FileExists(presets)) {
        auto* menu = new QMenu(spbSMTP);
        menu->setObjectName("pmpSmtpSvr");
        kv::IniFile ini(presets);
        for (const auto& sec : ini.ReadSections()) {
            QAction* a = menu->addAction(QStr(sec));
            a->setToolTip(QStr(ini.ReadString(sec, "smtp", "")));
            const std::string port = std::to_string(ini.ReadInteger(sec, "port", 21));
            const int ssl = ini.ReadInteger(sec, "SSL", 0);
            connect(a, &QAction::triggered, this, [this, a, port, ssl] {
                SMTPServer->setText(a->toolTip());
                SMTPPort->setText(QStr(port));
                cmbSSL->setCurrentIndex(std::clamp(ssl, 0, 2));
            });
        }
        spbSMTP->setMenu(menu);
        spbSMTP->setPopupMode(QToolButton::InstantPopup);
    } else {
        // Marks the missing preset file, so UpdateServerGroup never shows the button.
        spbSMTP->setProperty("kvNoPresets", true);
    }
    // Without the edition's server option, both radios are hidden and disabled and the own server
    // is forced. LoadFromItem then leaves the radios alone, since rbSmtp_sys is disabled.
    if (GetOemInt("usesyssmtp", 0) == 0) {
        rbSmtp_sys->setEnabled(false);
        rbSmtp_sys->hide();
        rbSmtp_self->setEnabled(false);
        rbSmtp_self->hide();
        rbSmtp_self->setChecked(true);
    }
    // Only the own-server radio is watched; checking the other radio unchecks it, so both
    // directions arrive here.
    connect(rbSmtp_self, &QRadioButton::toggled, this, [this] { UpdateServerGroup(); });
    connect(SpeedButton1, &QPushButton::clicked, this, [this] { StartTest(); });
    LocalizeForm(this);
}

void TfrmAlarmOption_Email::UpdateServerGroup() {
    const bool self = rbSmtp_self->isChecked();
    for (QWidget* w : FServerGroup) w->setVisible(self);
    spbSMTP->setVisible(self && !spbSMTP->property("kvNoPresets").toBool());
}

void TfrmAlarmOption_Email::LoadFromItem() {
    auto* it = static_cast<TAI_Email*>(Item());
    // The radios follow the saved choice only when they are offered; otherwise the own server
    // stays checked from the constructor.
    if (rbSmtp_sys->isEnabled()) {
        rbSmtp_self->setChecked(it->SmtpSelf);
        rbSmtp_sys->setChecked(!it->SmtpSelf);
    }
    SMTPServer->setText(QStr(it->SMTP));
    SMTPPort->setText(QString::number(it->Port));
    cmbSSL->setCurrentIndex(std::clamp(it->SSL, 0, 2));
    chkNeedAuth->setChecked(it->AuthType);
    edtAccount->setText(QStr(it->Account));
    edtPassword->setText(QStr(it->Pwd));
    edSender->setText(QStr(it->Sender));
    edEmail->setText(QStr(it->Email));
    // Clamped to the list's own length, which depends on the edition: a saved 4 under edition 8
    // shows item 3.
    cmbAttachment->setCurrentIndex(std::clamp(it->Attachment, 0, cmbAttachment->count() - 1));
    // Called last, so the server fields' visibility matches the radio just set.
    UpdateServerGroup();
}

std::string TfrmAlarmOption_Email::CheckInput() {
    // Reports the key through RejectInput and returns the control's object name, which the callers
    // use as ErrorControl.
    auto reject = [](const char* key, QWidget* w) {
        kv::RejectInput(key, w);
        return w->objectName().toStdString();
    };
    const std::string rcpt = kv::TrimmedText(edEmail);
    if (rcpt.empty()) return reject("IDS_INPUTEMAIL", edEmail);
    if (!MailAddressListValid(rcpt)) return reject("IDS_INPUTEMAIL", edEmail);
    // Server fields are checked only for the own server, and the order decides which control is
    // named. For example, an empty sender is reported before a port such as abc.
    if (rbSmtp_self->isChecked()) {
        if (kv::TrimmedText(SMTPServer).empty()) return reject("IDS_INPUTSMTPSERVER", SMTPServer);
        if (kv::TrimmedText(SMTPPort).empty()) return reject("IDS_INPUTSMTPPORT", SMTPPort);
        if (chkNeedAuth->isChecked() && kv::TrimmedText(edtAccount).empty()) return reject("IDS_INPUTACCOUNT", edtAccount);
        if (kv::TrimmedText(edSender).empty() || MailAddress(kv::TrimmedText(edSender)).empty())
            return reject("IDS_INPUTSENDER", edSender);
        bool ok = false;
        // Only checks that the port parses as an integer, not its range.
        SMTPPort->text().trimmed().toInt(&ok);
        if (!ok) return reject("IDS_ERR_SMTPPORT", SMTPPort);
    }
    return {};
}

int TfrmAlarmOption_Email::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    // A disabled item is saved without checks, whatever the fields hold.
    if (Enabled) {
        ErrorControl = CheckInput();
        if (!ErrorControl.empty()) return 0;
    }
    auto* it = static_cast<TAI_Email*>(Item());
    const auto hold = HoldItem();
    it->Attachment = cmbAttachment->currentIndex();
    it->SmtpSelf = rbSmtp_self->isChecked();
    it->SMTP = kv::TrimmedText(SMTPServer);
    // A port that does not parse becomes 0, which QString::toInt returns on failure.
    it->Port = SMTPPort->text().trimmed().toInt();
    it->SSL = cmbSSL->currentIndex();
    it->AuthType = chkNeedAuth->isChecked();
    it->Sender = kv::TrimmedText(edSender);
    it->Email = kv::TrimmedText(edEmail);
    it->Account = kv::TrimmedText(edtAccount);
    // The password is kept untrimmed; the other texts are trimmed.
    it->Pwd = edtPassword->text().toStdString();
    it->SetEnabled(Enabled);
    return it->SaveConfig(Ini);
}

void TfrmAlarmOption_Email::SetControlsEnabled(bool Enabled) {
    // The base runs first, then the server group's visibility is set again from the radio.
    TfrmAlarmOption_Base::SetControlsEnabled(Enabled);
    UpdateServerGroup();
}

void TfrmAlarmOption_Email::StartTest() {
    // Nothing is sent unless the same checks as for saving pass. The test uses the panel's current
    // values, not the item's saved ones.
    if (!CheckInput().empty()) return;
    TMailJob job;
    if (rbSmtp_self->isChecked()) {
        job.Server = {kv::TrimmedText(SMTPServer), SMTPPort->text().trimmed().toInt(), cmbSSL->currentIndex(),
                      chkNeedAuth->isChecked(), kv::TrimmedText(edtAccount), edtPassword->text().toStdString()};
        job.Sender = kv::TrimmedText(edSender);
    } else {
        // For the edition's server: no TLS, and authentication when its smtp_needauth value is 1,
        // the default.
        job.Server = {GetOemStr("smtp_server"), GetOemInt("smtp_port", 25), 0, GetOemInt("smtp_needauth", 1) == 1,
                      GetOemStr("smtp_acc"), GetOemStr("smtp_pwd")};
        job.Sender = GetOemStr("smtp_sender");
    }
    job.Recipients = kv::TrimmedText(edEmail);
    // Replies to the test mail go to the sender.
    job.ReplyTo = job.Sender;
    if (const auto* it = static_cast<TAI_Email*>(Item())) job.Options = it->Transfer;
    kv::BuildTestMailText(kv::Now(), job.Subject, job.Lines);
    // The button stays off until the result arrives, so one test at a time runs from this panel.
    SpeedButton1->setEnabled(false);
    lblStatus->setText(QStr(GetResString("IDS_SENDINGMAIL")));
    kv::RunPanelWork<std::pair<bool, std::string>>(
        this,
        [job] {
            std::string err;
            const bool ok = SendMailNow(job, nullptr, err);
            return std::make_pair(ok, err);
        },
        [this](const std::pair<bool, std::string>& r) {
            SpeedButton1->setEnabled(true);
            // Failure shows the error text, cut to 300 bytes.
            lblStatus->setText(r.first ? QStr(GetResString("IDS_SUCC_SENDMAIL"))
                                       : QStr(GetResString("IDS_ERROR") + ":" + r.second.substr(0, 300)));
        });
}
