#pragma once
// Recording publishing settings and the owner of the built-in web server, its access log and the
// publishing service. Created hidden by the main window; the server runs while publishing is on.
#include <QDialog>

#include <memory>

#include "platform/qt/messages.h"
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class TPublishService;
namespace kv {
class TDDNSThread;
}

class TfrmAVIPublisher : public QDialog {
    Q_OBJECT
public:
    // AppPath ends in "/"; the web root is AppPath + "WWWVideo".
    explicit TfrmAVIPublisher(const std::string& AppPath, QWidget* parent = nullptr);
    ~TfrmAVIPublisher() override;

    void StartWeb();
    void StopWeb();
    void StartDdns();
    void StopDdns();
    void FillLogList();
    void SaveLog();
    // The daily purge (tmLogDel's tick): once per calendar day.
    void LogDelTick();
    TPublishService* Service() const { return FService.get(); }
    std::string WebRoot() const { return FWebRoot; }
    kv::TDDNSThread* DdnsThread() const { return FDdns.get(); }
    // Tests: the service's ports (808 refresh, 80 registration by default) and the refresh period.
    static void SetDdnsPorts(uint16_t refreshPort, uint16_t servicePort, int stepMs);
    intptr_t OnMessage(const kv::Message& m);

    QTabWidget* TePageControl1 = nullptr;
    QCheckBox* chkDeliverAvi = nullptr;
    QSpinBox* edPort = nullptr;
    QCheckBox* chkUserOpe = nullptr;
    QLineEdit* edAuthAcc = nullptr;
    QLineEdit* edAuthPwd = nullptr;
    QLabel* lblLanIEUrl = nullptr;
    QLabel* lblIEUrl = nullptr;
    QLabel* lblReg = nullptr;
    QLabel* lblChangePwd = nullptr;
    QCheckBox* chkEnable = nullptr;
    QLineEdit* edDnsID = nullptr;
    QLineEdit* edDnsPwd = nullptr;
    QCheckBox* chkLogAutoDel = nullptr;
    QSpinBox* sedLogDelDay = nullptr;
    QListWidget* lvLog = nullptr;
    QPushButton* spbLogOpen = nullptr;
    QPushButton* spbLogDel = nullptr;
    QPushButton* spbLog_Refresh = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QTimer* tmLogDel = nullptr;

public slots:
    void btnOkClick();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void LoadSettings();
    void UpdateEnabled();
    void PushSnapshot();

    std::string FAppPath, FWebRoot, FAddress;
    std::unique_ptr<TPublishService> FService;
    int FLastPurgeDay = 0;
    int FMappedPort = 0;
    std::string FServiceHost;
    std::unique_ptr<kv::TDDNSThread> FDdns;
    kv::MsgReceiver FReceiver;
};
