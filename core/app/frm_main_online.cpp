// The main window's online services: the alarm-centre client's start and stop steps and the
// handler of the alarms it receives.
#include "core/app/frm_main.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "devices/remote_dev_base.h"
#include "online/alarmcentre/client_alarm_reg.h"
#include "online/frm_avi_publisher.h"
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

void TfrmMain::StopAlarmCentreClient() {
    if (GClientAlarmReg) GClientAlarmReg->Stop();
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
