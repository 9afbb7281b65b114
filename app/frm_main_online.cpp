// The main window's online services: the alarm-centre client's start and stop steps and the
// handler of the alarms it receives.
#include "app/frm_about.h"
#include "app/frm_main.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "devices/remote_dev_base.h"
#include "online/alarmcentre/client_alarm_reg.h"
#include "online/frm_avi_publisher.h"
#include "online/frm_update_check.h"
#include "online/update_check.h"
#include "core/edition.h"
#include "core/messages_ids.h"
#include "platform/desktop/desktop_services.h"

#include <QPointer>
#include "core/lang.h"

#include <QAction>
#include <QMenu>

void TfrmMain::CreateAlarmCentreClient() {
    // The centre's port is a setting (default 30000) so a local centre can run unprivileged.
    int port = GOptionIni ? GOptionIni->ReadInteger("Global", "AlarmCentrePort", 30000) : 30000;
    if (port <= 0 || port > 65535) port = 30000;
    GClientAlarmReg = new TClientAlarmReg([] { return GProxyHost.str(); }, static_cast<uint16_t>(port));
    GClientAlarmReg->SetMainWindow(static_cast<intptr_t>(receiver_.Handle()));
    GClientAlarmReg->SetOnServerAlarm([this](const TServerAlarmInfo& Info) { return ServerAlarm(Info, nullptr); });
    GClientAlarmReg->Start();
}

namespace {
// The start-up check and the update dialog of the one main window.
std::unique_ptr<kv::TUpdatecheck> gStartupCheck;
QPointer<TfrmUpdateCheck> gUpdateDialog;
bool gUpdateTipShown = false;
}  // namespace

void TfrmMain::StopAlarmCentreClient() {
    if (GClientAlarmReg) GClientAlarmReg->Stop();
    // The start-up update check ends with the online services.
    gStartupCheck.reset();
    delete gUpdateDialog.data();
    gUpdateTipShown = false;
}

void TfrmMain::FreeAlarmCentreClient() {
    delete GClientAlarmReg;
    GClientAlarmReg = nullptr;
}

bool TfrmMain::ServerAlarm(const TServerAlarmInfo& Info, TRemote_Dev_Base* Device) {
    std::shared_ptr<TRemote_Dev_Base> held;
    if (!Device) {
        held = FindDevByAddr(Info.DevID);
        Device = held.get();
    }
    if (!Device || !Device->IsStarted()) return false;
    // The centre's value stays a number for every type: it is never read as a sensor record.
    TAlarmInfo info;
    info.Value = Info.Value;
    if (!Device->RaiseAlarm(this, true, Info.Type, info, 0)) return true;
    const std::string group = Device->GetAlarmGroup();
    if (group.empty()) return true;
    std::vector<std::shared_ptr<TRemote_Dev_Base>> members;
    FindGroupDevices(group, members);
    for (const auto& d : members)
        if (d.get() != Device && d->IsStarted()) d->RaiseAlarm(this, true, Info.Type, info, 0);
    return true;
}

TfrmAVIPublisher* GAviPublisher = nullptr;

void TfrmMain::CreatePublisherForm() {
    GAviPublisher = new TfrmAVIPublisher(GAppPath.str(), this);
    GAviPublisher->hide();
    // The menu command that shows the publishing settings.
    auto* show = new QAction(QString::fromStdString(GetResString("IDS_AVIPUBLISHER")), pmpReg);
    show->setObjectName("mnuAVIPublisher");
    pmpReg->addAction(show);
    connect(show, &QAction::triggered, this, [] {
        if (!GAviPublisher) return;
        GAviPublisher->show();
        GAviPublisher->raise();
    });
}

void TfrmMain::FreePublisherForm() {
    if (!GAviPublisher) return;
    GAviPublisher->close();
    delete GAviPublisher;
    GAviPublisher = nullptr;
}

void TfrmMain::CreateUpdateCommand() {
    connect(mnuUpdateCheck, &QAction::triggered, this, [this] { ShowUpdateCheck(); });
}

void TfrmMain::StartUpdateCheck() {
    gStartupCheck = std::make_unique<kv::TUpdatecheck>(TfrmUpdateCheck::UpdateInfoFileName(), receiver_.Handle(),
                                                       GetOemStr("updatemarker", kv::kUpdateMarkerDefault),
                                                       TfrmUpdateCheck::FetchOptions());
}

void TfrmMain::ShowUpdateCheck() {
    if (!gUpdateDialog) {
        gUpdateDialog = new TfrmUpdateCheck(this);
        gUpdateDialog->setAttribute(Qt::WA_DeleteOnClose);
        // The package installer replaces the program's files: the program closes for it.
        gUpdateDialog->SetOnInstall([this] { QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection); });
    }
    gUpdateDialog->show();
    gUpdateDialog->raise();
}

void TfrmMain::UpdateTipClicked() {
    if (gUpdateTipShown) ShowUpdateCheck();
}

intptr_t TfrmMain::WMUpdateCheckDone(const kv::Message& m) {
    // Only a valid description matters here; the dialog shows the other outcomes.
    auto result = std::static_pointer_cast<kv::UpdateCheckResult>(m.data);
    if (m.wParam != 0 || !result) return 0;
    if (kv::NewerVersions(result->info, TfrmUpdateCheck::ProgramVersion()).empty()) return 0;
    QString text = QString::fromStdString(GetResString("IDS_TIP_UPDATE"))
                       .replace("%s", QString::fromStdString(GetOemStr("title", "Korvelin2")));
    gUpdateTipShown = true;
    // The program's own tip at the bottom right; its link is the update's information page.
    auto* tip = new TfrmTrayTip(this);
    tip->SetTip(text.toStdString(), TfrmUpdateCheck::UpdatePageName());
    connect(tip, &TfrmTrayTip::linkClicked, this, [this](const QString& link) {
        // The page tells what is new; the update dialog downloads it.
        kv::Desktop().OpenUrl(link.toStdString());
        ShowUpdateCheck();
    });
    tip->show();
    return 0;
}
