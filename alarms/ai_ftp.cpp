/*
 * The FTP alarm item and its settings panel. AlarmStart records the alarm's folder, time and
 * device. AlarmEnd picks the files for the saved code with CollectFiles and queues each one on
 * TFTPThread, with the target and a remote name from the alarm time. Settings live in the item's
 * INI section, the password enciphered as base64. The panel checks host, port, user and path in
 * CheckInput before ApplyToItem saves them or StartTest probes the server on a worker.
 */
#include "alarms/ai_ftp.h"

#include <QComboBox>
#include <QGridLayout>

#include <algorithm>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// One panel slot shared by every FTP item.
QPointer<TfrmAlarmOption_Base> gFtpPanel;

// Returns full paths, dir plus name, so dir must end in a separator; ext must be lowercase with
// its dot. The result is sorted without regard to case.
std::vector<std::string> WithExt(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& n : kv::ListDir(dir, true, false))
        if (kv::LowerCase(kv::ExtractFileExt(n)) == ext) out.push_back(dir + n);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return kv::LowerCase(a) < kv::LowerCase(b);
    });
    return out;
}

}  // namespace

TAI_FTP::TAI_FTP() = default;

TAI_FTP::~TAI_FTP() = default;

std::vector<std::string> TAI_FTP::CollectFiles(const std::string& Folder, int Code) {
    std::vector<std::string> out;
    // No folder, or one that does not exist, yields no files.
    if (Folder.empty() || !kv::DirExists(Folder)) return out;
    const std::string dir = kv::IncludeTrailingSlash(Folder);
    auto add = [&](const std::vector<std::string>& v) { out.insert(out.end(), v.begin(), v.end()); };
    // Code 0 gives the two fixed pictures 001.jpg and 002.jpg, whether they exist or not. Code 1
    // gives all pictures, 2 all recordings, and 3 pictures then recordings; any other code gives
    // nothing. The codes follow the panel's four attachment choices.
    switch (Code) {
        case 0: add({dir + "001.jpg", dir + "002.jpg"}); break;
        case 1: add(WithExt(dir, ".jpg")); break;
        case 2: add(WithExt(dir, ".avi")); break;
        case 3: add(WithExt(dir, ".jpg")); add(WithExt(dir, ".avi")); break;
        default: break;
    }
    return out;
}

void TAI_FTP::AlarmStart(int, const std::string& DevID, const std::string&, const std::string& AlarmFolder,
                         kv::TDateTime AlarmTime, int, int) {
    // A later start before the end overwrites the stored alarm, so each end queues one batch, for
    // the latest start.
    if (!IsEnabled()) return;
    FFolder = AlarmFolder;
    FAlarmTime = AlarmTime;
    FDevID = DevID;
    FPending = true;
}

void TAI_FTP::AlarmEnd() {
    // Needs both the enabled flag and a pending start. Clearing the flag first makes a repeated
    // end upload nothing.
    if (!IsEnabled() || !FPending) return;
    FPending = false;
    // Only an alarm whose entry records or takes pictures has a folder; say so instead of nothing.
    if (FFolder.empty() || !kv::DirExists(FFolder)) {
        kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_FTPFAIL") + " " + GetResString("IDS_LOG_NOALARMFOLDER"));
        return;
    }
    // One remote name shared by every file of this alarm, built from the alarm's start time.
    const std::string remote = kv::FormatDateTime("yyyy-mm-dd hh.nn.ss", FAlarmTime);
    const TFtpTarget target{FtpHost, FtpPort, FtpUser, FtpPwd, FtpPath, FtpPassive};
    const auto files = CollectFiles(FFolder, File);
    // An empty list is logged, and the loop below then queues nothing.
    if (files.empty()) kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_FTPFAIL") + " " + GetResString("IDS_LOG_NOFILES"));
    // Named files that are missing are queued too: the worker logs each one it cannot upload.
    for (const auto& f : files) TFTPThread::AddFile({target, f, remote, FDevID});
}

QPointer<TfrmAlarmOption_Base>* TAI_FTP::PanelSlot() { return &gFtpPanel; }

TfrmAlarmOption_Base* TAI_FTP::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_FTP(Parent, this); }

void TAI_FTP::ReadConfig(const kv::IniFile& Ini) {
    const std::string s = Section();
    FEnabled = Ini.ReadBool(s, "Enable", false);
    // Defaults: code 1 (all pictures), port 21, and passive mode on.
    File = Ini.ReadInteger(s, "File", 1);
    FtpHost = Ini.ReadString(s, "FtpHost", "");
    FtpUser = Ini.ReadString(s, "FtpUser", "");
    // Stored as base64 of the enciphered password and kept plain in memory; WriteConfig reverses
    // this.
    FtpPwd = DecryptFromBase64(Ini.ReadString(s, "FtpPwd", ""));
    FtpPath = Ini.ReadString(s, "FtpPath", "");
    FtpPort = Ini.ReadInteger(s, "FtpPort", 21);
    FtpPassive = Ini.ReadBool(s, "FtpPassive", true);
}

void TAI_FTP::WriteConfig(kv::IniFile& Ini) {
    const std::string s = Section();
    Ini.WriteBool(s, "Enable", FEnabled);
    Ini.WriteInteger(s, "File", File);
    Ini.WriteString(s, "FtpHost", FtpHost);
    Ini.WriteString(s, "FtpUser", FtpUser);
    Ini.WriteString(s, "FtpPwd", EncryptToBase64(FtpPwd));
    Ini.WriteString(s, "FtpPath", FtpPath);
    Ini.WriteInteger(s, "FtpPort", FtpPort);
    Ini.WriteBool(s, "FtpPassive", FtpPassive);
}

// ---------------------------------------------------------------------------------------------
// Panel

using kv::QStr;

TfrmAlarmOption_FTP::TfrmAlarmOption_FTP(QWidget* Parent, TAI_FTP* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_FTP", Item->GetIcon()) {
    setObjectName("frmAlarmOption_FTP");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    edFtpHost = kv::PanelEdit(b, "edFtpHost");
    edFTPPort = kv::PanelEdit(b, "edFTPPort", 5);
    edFtpUser = kv::PanelEdit(b, "edFtpUser");
    edFtpPwd = kv::PanelEdit(b, "edFtpPwd");
    edFtpPwd->setEchoMode(QLineEdit::Password);
    edFtpPath = kv::PanelEdit(b, "edFtpPath");
    chkFtpIsPassive = kv::PanelCheck(b, "chkFtpIsPassive", "IDS_FTPPASSIVE");
    cmbAttachment = new QComboBox(b);
    cmbAttachment->setObjectName("cmbAttachment");
    // Four choices, each index equal to its File code; LoadFromItem clamps saved values to 0..3.
    cmbAttachment->addItems({QStr(GetResString("IDS_ATTACH_FIRSTTWO")), QStr(GetResString("IDS_ATTACH_ALLPIC")),
                             QStr(GetResString("IDS_ATTACH_ALLVIDEO")), QStr(GetResString("IDS_ATTACH_PICVIDEO"))});
    spbTest = kv::PanelButton(b, "spbTest", "IDS_TEST");
    lblTestStatus = kv::PanelLabel(b, "lblTestStatus", "");
    lblTestStatus->setTextFormat(Qt::PlainText);
    lblTestStatus->setWordWrap(true);
    int r = 0;
    const std::pair<const char*, QWidget*> rows[] = {
        {"IDS_FTPHOST", edFtpHost}, {"IDS_FTPPORT", edFTPPort}, {"IDS_ACCOUNT", edFtpUser},
        {"IDS_PASSWORD", edFtpPwd}, {"IDS_FTPPATH", edFtpPath}, {"IDS_ATTACHMENT", cmbAttachment}};
    // Each label is named lbl plus its control's object name, such as lbledFtpHost, and sits in
    // column 0 beside its control.
    for (const auto& [key, w] : rows) {
        g->addWidget(kv::PanelLabel(b, (std::string("lbl") + w->objectName().toStdString()).c_str(), key), r, 0);
        g->addWidget(w, r++, 1);
    }
    g->addWidget(chkFtpIsPassive, r++, 0, 1, 2);
    g->addWidget(spbTest, r, 0);
    g->addWidget(lblTestStatus, r++, 1);
    g->setRowStretch(r, 1);
    connect(spbTest, &QPushButton::clicked, this, [this] { StartTest(); });
    LocalizeForm(this);
}

void TfrmAlarmOption_FTP::LoadFromItem() {
    auto* it = static_cast<TAI_FTP*>(Item());
    edFtpHost->setText(QStr(it->FtpHost));
    edFTPPort->setText(QString::number(it->FtpPort));
    edFtpUser->setText(QStr(it->FtpUser));
    edFtpPwd->setText(QStr(it->FtpPwd));
    edFtpPath->setText(QStr(it->FtpPath));
    chkFtpIsPassive->setChecked(it->FtpPassive);
    cmbAttachment->setCurrentIndex(std::clamp(it->File, 0, 3));
}

std::string TfrmAlarmOption_FTP::CheckInput() {
    auto reject = [](const char* key, QWidget* w) {
        kv::RejectInput(key, w);
        return w->objectName().toStdString();
    };
    // The checks run in this order: host non-empty without blanks or control characters, port
    // present and an integer, user non-empty, path free of control characters. The first failing
    // control's name is returned.
    if (kv::TrimmedText(edFtpHost).empty() || kv::HasBlankOrControl(kv::TrimmedText(edFtpHost)))
        return reject("IDS_INPUTFTPHOST", edFtpHost);
    if (kv::TrimmedText(edFTPPort).empty()) return reject("IDS_INPUTFTPPORT", edFTPPort);
    bool ok = false;
    edFTPPort->text().trimmed().toInt(&ok);
    if (!ok) return reject("IDS_ERR_FTPPORT", edFTPPort);
    if (kv::TrimmedText(edFtpUser).empty()) return reject("IDS_INPUTFTPUSER", edFtpUser);
    // A folder with a line break would carry commands of its own to the server.
    if (kv::HasControlChars(edFtpPath->text().toStdString())) return reject("IDS_INPUTFTPPATH", edFtpPath);
    return {};
}

int TfrmAlarmOption_FTP::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    // A disabled item skips the checks.
    if (Enabled) {
        ErrorControl = CheckInput();
        if (!ErrorControl.empty()) return 0;
    }
    auto* it = static_cast<TAI_FTP*>(Item());
    const auto hold = HoldItem();
    it->SetEnabled(Enabled);
    it->File = cmbAttachment->currentIndex();
    it->FtpHost = kv::TrimmedText(edFtpHost);
    bool ok = false;
    const int port = edFTPPort->text().trimmed().toInt(&ok);
    // A port that does not parse, which only a disabled save lets through, falls back to 21.
    it->FtpPort = ok ? port : 21;
    it->FtpUser = kv::TrimmedText(edFtpUser);
    it->FtpPwd = edFtpPwd->text().toStdString();
    // A path with control characters, which only a disabled save lets through, is stored empty.
    it->FtpPath = kv::HasControlChars(edFtpPath->text().toStdString()) ? std::string() : kv::TrimmedText(edFtpPath);
    it->FtpPassive = chkFtpIsPassive->isChecked();
    return it->SaveConfig(Ini);
}

void TfrmAlarmOption_FTP::StartTest() {
    // Tests the current panel values once the save checks pass.
    if (!CheckInput().empty()) return;
    bool ok = false;
    const int port = edFTPPort->text().trimmed().toInt(&ok);
    // The password as alarms use it (untrimmed), so the test tests what uploads send.
    TFtpTarget t{kv::TrimmedText(edFtpHost), ok ? port : 21, kv::TrimmedText(edFtpUser),
                 edFtpPwd->text().toStdString(), kv::TrimmedText(edFtpPath), chkFtpIsPassive->isChecked()};
    // The button is off until the probe's result comes back.
    spbTest->setEnabled(false);
    lblTestStatus->setText(QStr(GetResString("IDS_TESTING")));
    // FtpProbe runs on the worker and returns an empty string on success, otherwise the error
    // text.
    kv::RunPanelWork<std::string>(
        this, [t] { return FtpProbe(t, nullptr); },
        [this](const std::string& err) {
            spbTest->setEnabled(true);
            // An error is cut to 300 bytes for the label.
            lblTestStatus->setText(err.empty() ? QStr(GetResString("IDS_SUCC_TESTFTP")) : QStr(err.substr(0, 300)));
        });
}
