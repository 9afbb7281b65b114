#pragma once
// The update dialog: checks the update server, lists the newer versions with their notes,
// downloads the package (checked against the description's SHA-256) and hands it to the desktop's
// package installer.
#include <QDialog>

#include <memory>
#include <string>

#include "online/update_check.h"
#include "platform/qt/messages.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class TfrmUpdateCheck : public QDialog {
    Q_OBJECT
public:
    explicit TfrmUpdateCheck(QWidget* parent = nullptr);
    ~TfrmUpdateCheck() override;

    // Addresses of this program's update server (edition "serverwebsite").
    static std::string UpdateBaseUrl();
    static std::string UpdateInfoFileName();
    static std::string UpdatePageName();
    static std::string ProgramVersion();
    // Tests: a private certificate authority, shorter time-outs; a version to compare with.
    static void SetFetchOptions(const kv::UpdateFetchOptions& options);
    static kv::UpdateFetchOptions FetchOptions();
    static void SetProgramVersion(const std::string& version);
    // Called when the installer was handed on: the owner closes the program.
    void SetOnInstall(std::function<void()> fn) { FOnInstall = std::move(fn); }

    QLabel* lblStatus = nullptr;
    QLabel* lblUpdate = nullptr;
    QLabel* lblCurVer = nullptr;
    QLabel* lblProgress = nullptr;
    QPlainTextEdit* memUpdate = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* btnCheck = nullptr;
    QPushButton* btnClose = nullptr;
    QPushButton* spbInstall = nullptr;

public slots:
    void btnCheckClick();
    void lblStatusClick();
    void spbInstallClick();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    intptr_t OnMessage(const kv::Message& m);
    void SetLink(bool link);

    kv::MsgReceiver FReceiver;
    std::unique_ptr<kv::TUpdatecheck> FCheck;
    std::unique_ptr<kv::TUpdateDownload> FDownload;
    kv::UpdateInfo FInfo;
    std::string FInstallerName, FPackagePath;
    bool FLink = false;
    std::function<void()> FOnInstall;
};

// Messages from the download worker to the dialog.
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_PROGRESS = 0x7F10;
inline constexpr uint32_t WM_UPDATE_DOWNLOAD_DONE = 0x7F11;
