/*
 * Runs the update dialog. The check button starts a TUpdatecheck, which is given FReceiver's
 * handle and is answered by WM_UPDATE_CHECK_DONE. When a newer version is found, a click on the
 * status label starts a TUpdateDownload whose callbacks post progress and completion messages to
 * the same handle. The install button then opens the finished package with the desktop and calls
 * the owner's hook. OnMessage, registered with FReceiver, is where those messages update the
 * widgets. Fetch options and a substitute program version live in file-wide globals behind one
 * mutex and are read afresh for each check and download.
 */
#include "online/frm_update_check.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>

#include "core/edition.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "core/tools.h"
#include "online/form_util.h"
#include "platform/desktop/desktop_services.h"

using namespace online;

namespace {
// Guards gFetch and gVersion, which the static setters may change from a thread other than the
// dialog's.
std::mutex gOptLock;
kv::UpdateFetchOptions gFetch;
// Empty means the real application version is reported.
std::string gVersion;

// Payload of WM_UPDATE_DOWNLOAD_DONE, built in the download's completion callback and read back in
// OnMessage.
struct DownloadEnd {
    bool ok;
    std::string path, error;
};
}  // namespace

std::string TfrmUpdateCheck::UpdateBaseUrl()
{
    return kv::UpdateBaseUrl(GetOemStr("serverwebsite", ""), 5000, GLangCode.str());
}
std::string TfrmUpdateCheck::UpdateInfoFileName() { return kv::UpdateInfoFileName(UpdateBaseUrl(), GVerType); }
std::string TfrmUpdateCheck::UpdatePageName() { return kv::UpdatePageName(UpdateBaseUrl(), GVerType); }

std::string TfrmUpdateCheck::ProgramVersion()
{
    std::lock_guard<std::mutex> g(gOptLock);
    // A version set with SetProgramVersion wins. Clearing it with an empty string falls back to
    // TTools::GetAppVersion.
    return gVersion.empty() ? TTools::GetAppVersion() : gVersion;
}

void TfrmUpdateCheck::SetFetchOptions(const kv::UpdateFetchOptions& options)
{
    std::lock_guard<std::mutex> g(gOptLock);
    gFetch = options;
}

kv::UpdateFetchOptions TfrmUpdateCheck::FetchOptions()
{
    std::lock_guard<std::mutex> g(gOptLock);
    return gFetch;
}

void TfrmUpdateCheck::SetProgramVersion(const std::string& version)
{
    std::lock_guard<std::mutex> g(gOptLock);
    gVersion = version;
}

TfrmUpdateCheck::TfrmUpdateCheck(QWidget* parent) : QDialog(parent)
{
    setObjectName("frmUpdateCheck");
    setWindowTitle("Update");
    lblCurVer = new QLabel(this);
    lblCurVer->setObjectName("lblCurVer");
    lblStatus = new QLabel(this);
    lblStatus->setObjectName("lblStatus");
    // The label has no click signal, so clicks on it are caught by eventFilter below.
    lblStatus->installEventFilter(this);
    lblUpdate = new QLabel("Release notes", this);
    lblUpdate->setObjectName("lblUpdate");
    memUpdate = new QPlainTextEdit(this);
    memUpdate->setObjectName("memUpdate");
    memUpdate->setReadOnly(true);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    lblProgress = new QLabel(this);
    lblProgress->setObjectName("lblProgress");
    btnCheck = new QPushButton("Check", this);
    btnCheck->setObjectName("btnCheck");
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    spbInstall = new QPushButton("Install", this);
    spbInstall->setObjectName("spbInstall");
    auto* root = new QVBoxLayout(this);
    root->addWidget(lblCurVer);
    root->addWidget(lblStatus);
    root->addWidget(lblUpdate);
    root->addWidget(memUpdate);
    auto* prog = new QHBoxLayout;
    prog->addWidget(ProgressBar1, 1);
    prog->addWidget(lblProgress);
    root->addLayout(prog);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(spbInstall);
    buttons->addStretch();
    buttons->addWidget(btnCheck);
    buttons->addWidget(btnClose);
    root->addLayout(buttons);
    connect(btnCheck, &QPushButton::clicked, this, &TfrmUpdateCheck::btnCheckClick);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
    connect(spbInstall, &QPushButton::clicked, this, &TfrmUpdateCheck::spbInstallClick);
    LocalizeForm(this);
    lblCurVer->setText(Res("IDS_UPDATE_CURRENTVER") + QString::fromStdString(ProgramVersion()));
    // The install button and the progress widgets stay hidden until a download is started from
    // lblStatusClick.
    spbInstall->hide();
    ProgressBar1->hide();
    lblProgress->hide();
    // From here on, messages posted to FReceiver.Handle() reach OnMessage for this dialog.
    FReceiver.Register([this](const kv::Message& m) { return OnMessage(m); });
}

TfrmUpdateCheck::~TfrmUpdateCheck()
{
    // Unregistering first means a message a worker posts while being torn down no longer reaches a
    // dialog that is being destroyed.
    FReceiver.Unregister();
    FCheck.reset();
    FDownload.reset();
}

// Makes lblStatus look and act like a link; FLink is what eventFilter checks before starting a
// download.
void TfrmUpdateCheck::SetLink(bool link)
{
    FLink = link;
    QPalette p = lblStatus->palette();
    p.setColor(QPalette::WindowText, link ? Qt::blue : Qt::black);
    lblStatus->setPalette(p);
    lblStatus->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QFont f = lblStatus->font();
    f.setUnderline(link);
    lblStatus->setFont(f);
}

void TfrmUpdateCheck::btnCheckClick()
{
    // Both workers are reset before the new check is made, so a running check or download is ended
    // first and two checks never run at once.
    FCheck.reset();
    FDownload.reset();
    lblUpdate->setEnabled(false);
    memUpdate->setEnabled(false);
    btnCheck->setText(Res("IDS_UPDATE_STOP"));
    // The update marker comes from the edition settings, with kUpdateMarkerDefault when none is
    // set.
    FCheck = std::make_unique<kv::TUpdatecheck>(UpdateInfoFileName(), FReceiver.Handle(),
                                                GetOemStr("updatemarker", kv::kUpdateMarkerDefault), FetchOptions());
    lblStatus->setText(Res("IDS_UPDATE_CHECKING"));
    SetLink(false);
    // Clearing the installer name ties any later download to this check's result.
    FInstallerName.clear();
    ProgressBar1->hide();
    lblProgress->hide();
    spbInstall->hide();
    setCursor(Qt::WaitCursor);
}

intptr_t TfrmUpdateCheck::OnMessage(const kv::Message& m)
{
    // A wParam of 1 is shown as no connection. Any other non-zero value, or a missing result, is
    // shown as unreadable information. Only a zero wParam with a result updates FInfo.
    if (m.msg == WM_UPDATE_CHECK_DONE) {
        auto result = std::static_pointer_cast<kv::UpdateCheckResult>(m.data);
        if (m.wParam == 1) {
            lblStatus->setText(Res("IDS_UPDATE_NOCONNECT"));
        } else if (m.wParam != 0 || !result) {
            lblStatus->setText(Res("IDS_UPDATE_GETINFO"));
        } else {
            FInfo = result->info;
            FInstallerName = FInfo.downFileName;
            // NewerVersions compares the description with the program version. Index 0 is the one
            // named in the status text, and the notes cover the whole list.
            auto newer = kv::NewerVersions(FInfo, ProgramVersion());
            if (newer.empty()) {
                memUpdate->clear();
                lblStatus->setText(Res("IDS_UPDATE_NOUPDATE"));
            } else {
                // The resource text holds %s for the version; for example, a newer version 2.1
                // gives the text with "2.1" in its place.
                lblStatus->setText(Res("IDS_UPDATE_DOWN").replace("%s", QString::fromStdString(newer[0].version)));
                lblStatus->setToolTip(QString::fromStdString(UpdatePageName()));
                memUpdate->setPlainText(QString::fromStdString(kv::UpdateNotesText(newer)));
                SetLink(true);
                lblUpdate->setEnabled(true);
                memUpdate->setEnabled(true);
            }
        }
        // Runs on every outcome, so the button stops reading as Stop and the wait cursor ends.
        btnCheck->setText(Res("IDS_UPDATE_CHECK"));
        unsetCursor();
        return 0;
    }
    if (m.msg == WM_UPDATE_DOWNLOAD_PROGRESS) {
        const int64_t done = m.wParam, total = m.lParam;
        // A maximum of 0 puts QProgressBar in its busy state while the total is unknown. Both
        // values are clamped to INT32_MAX so the int conversion stays in range; for example, a
        // total of 5,000,000,000 bytes becomes 2,147,483,647.
        ProgressBar1->setMaximum(total > 0 ? int(std::min<int64_t>(total, INT32_MAX)) : 0);
        ProgressBar1->setValue(int(std::min<int64_t>(done, INT32_MAX)));
        lblProgress->setText(QString::fromStdString(TTools::SizeToText(done) + "/" + TTools::SizeToText(total)));
        return 0;
    }
    if (m.msg == WM_UPDATE_DOWNLOAD_DONE) {
        auto end = std::static_pointer_cast<DownloadEnd>(m.data);
        if (end && end->ok) {
            FPackagePath = end->path;
            // tag 1 turns spbInstall from cancelling the download into installing the package.
            spbInstall->setProperty("tag", 1);
            spbInstall->setText(Res("IDS_INSTALL"));
        } else {
            // The package was refused (no trusted checksum, mismatch, error): nothing to install.
            spbInstall->hide();
            lblStatus->setText(Res("IDS_UPDATE_BADFILE"));
            SetLink(false);
        }
        return 0;
    }
    return 0;
}

bool TfrmUpdateCheck::eventFilter(QObject* o, QEvent* e)
{
    // Every release on the label is consumed, but it starts a download only while the label shows
    // a link.
    if (o == lblStatus && e->type() == QEvent::MouseButtonRelease) {
        if (FLink) lblStatusClick();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void TfrmUpdateCheck::lblStatusClick()
{
    ProgressBar1->setValue(0);
    ProgressBar1->show();
    lblProgress->setText("0/0");
    lblProgress->show();
    // tag 0 makes the same button cancel the download in spbInstallClick.
    spbInstall->setProperty("tag", 0);
    spbInstall->setText(Res("IDS_DOWNCANCEL"));
    spbInstall->show();
    FPackagePath.clear();
    // The callbacks capture only the handle, not this, and report through posted messages that
    // OnMessage handles.
    const kv::MsgHandle me = FReceiver.Handle();
    const std::string url = kv::UpdateInstallerUrl(GetOemStr("serverwebsite", ""), FInstallerName);
    // Only a checksum from a description that came over verified TLS counts.
    const std::string sha = FInfo.trusted ? FInfo.sha256 : std::string();
    // Assigning a new download resets the previous one first.
    FDownload = std::make_unique<kv::TUpdateDownload>(
        url, sha, FInstallerName,
        [me](int64_t done, int64_t total) { kv::PostMessage(me, WM_UPDATE_DOWNLOAD_PROGRESS, done, total); },
        [me](bool ok, const std::string& path, const std::string& error) {
            kv::PostMessage(me, WM_UPDATE_DOWNLOAD_DONE, 0, 0, std::make_shared<DownloadEnd>(DownloadEnd{ok, path, error}));
        },
        FetchOptions(), FInfo.downFileSize);
}

void TfrmUpdateCheck::spbInstallClick()
{
    // On cancel, resetting the worker stops the transfer, and the widgets return to their state
    // before the download.
    if (spbInstall->property("tag").toInt() == 0) {
        FDownload.reset();   // cancels; a partial file is removed
        spbInstall->hide();
        ProgressBar1->hide();
        lblProgress->hide();
        return;
    }
    // Nothing is installed until a completion message has set a package path.
    if (FPackagePath.empty()) return;
    if (LangMessageBox("IDS_INSTALLNEWVERSION", "IDS_CONFIRMATION", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    if (!kv::Desktop().OpenFile(FPackagePath)) {
        LangMessageBox("IDS_UPDATE_BADFILE", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
        return;
    }
    // The hook is called only after the desktop has accepted the file.
    if (FOnInstall) FOnInstall();
}

void TfrmUpdateCheck::closeEvent(QCloseEvent* e)
{
    // Stops both workers before the dialog closes, whether by the Close button or the window
    // frame.
    FCheck.reset();
    FDownload.reset();
    QDialog::closeEvent(e);
}
