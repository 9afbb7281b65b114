/*
 * Builds the recording publishing dialog and owns what it controls: the TPublishService with its
 * web server and logs, the router port mapping, and the TDDNSThread. Settings flow from the option
 * ini into the controls, from the controls into a snapshot the server threads read, and back to
 * the ini on OK. OK then stops and restarts the server and the DDNS thread so the new values
 * apply. The thread reports through WM_DDNS_STATE messages that FReceiver routes to OnMessage,
 * which drops any message from an earlier thread. A one-minute timer drives the daily log purge.
 */
#include "online/frm_avi_publisher.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDate>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <filesystem>

#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/edition.h"
#include "core/encodings.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "core/tools.h"
#include "core/tools_net.h"
#include "online/form_util.h"
#include "online/ddns/ddns_thread.h"
#include "online/frm_dns_reg.h"
#include "core/messages_ids.h"
#include "devices/port_map_keeper.h"
#include "online/web/publish_service.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"

using namespace online;
namespace fs = std::filesystem;

namespace {
// Defaults for every DDNS thread started later. SetDdnsPorts changes them for all instances, and
// StartDdns copies them into each new thread's endpoints.
std::atomic<uint16_t> gRefreshPort{808}, gServicePort{80};
std::atomic<int> gStepMs{500};

// The DDNS ID and password and the publishing account and password are stored enciphered in the
// ini under keys "1" and "2".
std::string Decipher(const std::string& s) { return TTools::DecryptBase64(s, kv::cipher::kSettingsKey); }
std::string Encipher(const std::string& s) { return TTools::EncryptBase64(s, kv::cipher::kSettingsKey); }

// Operators of the users database with the right to view recordings (or super rights).
bool PublishOperatorAllowed(const std::string& dbPath, const std::string& user, const std::string& pwd)
{
    // The name matches case-insensitively. A missing file, a failed open or an unknown name gives
    // false, and both the constant-time password match and the right must hold.
    std::error_code ec;
    // An operator without a password (the seeded "admin" of set.db) never signs in from afar.
    if (pwd.empty() || !fs::exists(dbPath, ec)) return false;
    kv::SqliteDb db;
    if (!db.Open(dbPath)) return false;
    kv::SqlStmt st(db, "SELECT password, auth FROM users WHERE name = ?1 COLLATE NOCASE");
    st.Bind(1, user);
    if (!st.Next()) return false;
    const bool pwdOk = kv::ConstantTimeEquals(pwd, TAuthData::DecryptPwd(st.Text(0)));
    const int rights = static_cast<int>(st.Int(1));
    return pwdOk && TAuthData::HasRight(rights, Auth_ViewHis);
}

}  // namespace

// FService is created before LoadSettings because LoadSettings pushes the settings snapshot into
// it. FReceiver is registered before any DDNS thread receives its handle. When publishing is
// enabled in the ini, the server and the DDNS thread start here even while the dialog stays
// hidden.
TfrmAVIPublisher::TfrmAVIPublisher(const std::string& AppPath, QWidget* parent)
    : QDialog(parent), FAppPath(AppPath), FWebRoot(AppPath + "WWWVideo")
{
    setObjectName("frmAVIPublisher");
    setWindowTitle("Recording Publishing");
    TePageControl1 = new QTabWidget(this);
    TePageControl1->setObjectName("TePageControl1");
    auto* tabGeneral = new QWidget;
    tabGeneral->setObjectName("tabGeneral");
    auto* tabOther = new QWidget;
    tabOther->setObjectName("tabOther");
    TePageControl1->addTab(tabGeneral, "General");
    TePageControl1->addTab(tabOther, "Log");

    chkDeliverAvi = new QCheckBox("Publish recordings", this);
    chkDeliverAvi->setObjectName("chkDeliverAvi");
    edPort = new QSpinBox(tabGeneral);
    edPort->setObjectName("edPort");
    edPort->setRange(1, 65534);
    chkUserOpe = new QCheckBox("Operators sign in", tabGeneral);
    chkUserOpe->setObjectName("chkUserOpe");
    edAuthAcc = MakeEdit(tabGeneral, "edAuthAcc");
    edAuthPwd = MakeEdit(tabGeneral, "edAuthPwd", true);
    lblLanIEUrl = kv::MakeNamedLabel(tabGeneral, "lblLanIEUrl", "");
    lblIEUrl = kv::MakeNamedLabel(tabGeneral, "lblIEUrl", "");
    lblReg = kv::MakeNamedLabel(tabGeneral, "lblReg", "Register an ID");
    lblChangePwd = kv::MakeNamedLabel(tabGeneral, "lblChangePwd", "Change password");
    chkEnable = new QCheckBox("Dynamic DNS", tabGeneral);
    chkEnable->setObjectName("chkEnable");
    edDnsID = MakeEdit(tabGeneral, "edDnsID");
    edDnsPwd = MakeEdit(tabGeneral, "edDnsPwd", true);
    // These labels act as links; eventFilter handles their mouse releases.
    for (QLabel* l : {lblLanIEUrl, lblIEUrl, lblReg, lblChangePwd}) {
        l->setCursor(Qt::PointingHandCursor);
        l->installEventFilter(this);
    }
    auto* g = new QFormLayout(tabGeneral);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblPort", "Web port"), edPort);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblLan", "Local address"), lblLanIEUrl);
    g->addRow(chkUserOpe);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblAuthAcc", "Account"), edAuthAcc);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblAuthPwd", "Password"), edAuthPwd);
    g->addRow(chkEnable);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblDnsID", "ID"), edDnsID);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblDnsPwd", "Password"), edDnsPwd);
    g->addRow(kv::MakeNamedLabel(tabGeneral, "lblWan", "Internet address"), lblIEUrl);
    auto* links = new QHBoxLayout;
    links->addWidget(lblReg);
    links->addWidget(lblChangePwd);
    links->addStretch();
    g->addRow(links);

    chkLogAutoDel = new QCheckBox("Delete logs older than", tabOther);
    chkLogAutoDel->setObjectName("chkLogAutoDel");
    sedLogDelDay = new QSpinBox(tabOther);
    sedLogDelDay->setObjectName("sedLogDelDay");
    sedLogDelDay->setRange(1, 3650);
    lvLog = new QListWidget(tabOther);
    lvLog->setObjectName("lvLog");
    lvLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    spbLogOpen = new QPushButton("Open", tabOther);
    spbLogOpen->setObjectName("spbLogOpen");
    spbLogDel = new QPushButton("Delete", tabOther);
    spbLogDel->setObjectName("spbLogDel");
    spbLog_Refresh = new QPushButton("Refresh", tabOther);
    spbLog_Refresh->setObjectName("spbLog_Refresh");
    auto* o = new QVBoxLayout(tabOther);
    auto* ageRow = new QHBoxLayout;
    ageRow->addWidget(chkLogAutoDel);
    ageRow->addWidget(sedLogDelDay);
    ageRow->addStretch();
    o->addLayout(ageRow);
    o->addWidget(lvLog);
    auto* logButtons = new QHBoxLayout;
    logButtons->addWidget(spbLogOpen);
    logButtons->addWidget(spbLogDel);
    logButtons->addWidget(spbLog_Refresh);
    logButtons->addStretch();
    o->addLayout(logButtons);

    auto* root = new QVBoxLayout(this);
    root->addWidget(chkDeliverAvi);
    root->addWidget(TePageControl1);
    root->addLayout(kv::OkCancelRow(this, btnOk, btnCancel, "btnOk"));

    // Ticks every minute once started; LogDelTick turns this into at most one purge per calendar
    // day.
    tmLogDel = new QTimer(this);
    tmLogDel->setObjectName("tmLogDel");
    tmLogDel->setInterval(60000);
    connect(tmLogDel, &QTimer::timeout, this, &TfrmAVIPublisher::LogDelTick);
    connect(btnOk, &QPushButton::clicked, this, &TfrmAVIPublisher::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    for (QCheckBox* c : {chkDeliverAvi, chkUserOpe, chkEnable, chkLogAutoDel})
        connect(c, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(spbLog_Refresh, &QPushButton::clicked, this, &TfrmAVIPublisher::FillLogList);
    connect(spbLogOpen, &QPushButton::clicked, this, [this] {
        // Opens the current item's file, by its listed name, in the service's log folder.
        if (auto* it = lvLog->currentItem())
            kv::Desktop().OpenFile(FService->LogFolder() + "/" + it->text().toStdString());
    });
    connect(spbLogDel, &QPushButton::clicked, this, [this] {
        if (lvLog->selectedItems().isEmpty()) return;
        if (LangMessageBox("IDS_SURE_DELLOG", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES) return;
        for (QListWidgetItem* it : lvLog->selectedItems()) {
            std::error_code ec;
            // An item leaves the list only when its file was removed, so files that fail to delete
            // stay listed. Deleting the item takes it out of the widget.
            if (fs::remove(FService->LogFolder() + "/" + it->text().toStdString(), ec)) delete it;
        }
    });

    LocalizeForm(this);
    // StartDdns gives the receiver's handle to the thread as its window, so WM_DDNS_STATE posts
    // reach OnMessage.
    FReceiver.Register([this](const kv::Message& m) { return OnMessage(m); });
    // Read once here; every later DDNS thread and the registration form use this copy.
    FServiceHost = GProxyHost.str();
    FService = std::make_unique<TPublishService>(FWebRoot, FAppPath + "alarm.db");
    FService->SetStorageFolders([] {
        // Reads GRecDiskManager each time it is called and gives an empty list while it is null.
        return GRecDiskManager ? GRecDiskManager->Folders() : std::vector<std::string>{};
    });
    // The database path is captured by value, so the check does not reach into this dialog's
    // members.
    FService->SetOperatorCheck([path = FAppPath + "set.db"](const std::string& user, const std::string& pwd) {
        return PublishOperatorAllowed(path, user, pwd);
    });
    LoadSettings();
    // This computer's address: the first public IPv4 address, else the first private one.
    FAddress = TTools_Net::GetWanIp();
    // Used for the local address link in StartWeb; when both lookups give nothing, that link shows
    // IDS_NONET.
    if (FAddress.empty()) FAddress = TTools_Net::GetLanIp();
    tmLogDel->setInterval(60000);
    if (chkLogAutoDel->isChecked()) tmLogDel->start();
    if (chkDeliverAvi->isChecked()) {
        StartWeb();
        StartDdns();
    }
}

TfrmAVIPublisher::~TfrmAVIPublisher()
{
    // FService and FDdns are still alive in this body, so the server and thread are stopped
    // explicitly before the members are destroyed. After StopDdns, FDdns is null and OnMessage
    // ignores any message still delivered.
    StopWeb();
    StopDdns();
    FReceiver.Unregister();
}

void TfrmAVIPublisher::LoadSettings()
{
    kv::IniFile* ini = GOptionIni;
    // Without an ini the controls keep their construction defaults, and neither the snapshot nor
    // the enabled states are refreshed here.
    if (!ini) return;
    chkEnable->setChecked(ini->ReadBool("DDNS", "Enable", false));
    edDnsID->setText(QString::fromStdString(Decipher(ini->ReadString("DDNS", "1", ""))));
    edDnsPwd->setText(QString::fromStdString(Decipher(ini->ReadString("DDNS", "2", ""))));
    chkDeliverAvi->setChecked(ini->ReadBool("RemoteC", "Enable", false));
    edPort->setValue(ini->ReadInteger("RemoteC", "WebPort", 808));
    chkLogAutoDel->setChecked(ini->ReadBool("RemoteC", "AutoLogDel", true));
    sedLogDelDay->setValue(ini->ReadInteger("Remotec", "LogDelDay", 30));
    chkUserOpe->setChecked(ini->ReadBool("RemoteC", "UserOpe", false));
    edAuthAcc->setText(QString::fromStdString(Decipher(ini->ReadString("RemoteC", "1", ""))));
    edAuthPwd->setText(QString::fromStdString(Decipher(ini->ReadString("RemoteC", "2", ""))));
    // The operator sign-in option is shown only when the authlogin option is non-zero; a null
    // GAuthData counts as 0.
    int authLogin = GAuthData ? GAuthData->GetOptionInt("authlogin", 0) : 0;
    chkUserOpe->setVisible(authLogin != 0);
    PushSnapshot();
    UpdateEnabled();
}

void TfrmAVIPublisher::PushSnapshot()
{
    // The server's threads read this copy, never the controls.
    TPublishSettings s;
    s.UserOpe = chkUserOpe->isChecked();
    // The account is trimmed, while the password is taken exactly as typed.
    s.Account = Text(edAuthAcc);
    s.Password = edAuthPwd->text().toStdString();
    s.AppTitle = GetOemStr("title", "Korvelin2");
    FService->SetSettings(s);
}

void TfrmAVIPublisher::UpdateEnabled()
{
    const bool on = chkDeliverAvi->isChecked();
    // Publishing off disables both tabs. The DDNS fields and links also need Dynamic DNS on, and
    // the single account applies only while operator sign-in is off.
    TePageControl1->setEnabled(on);
    const bool ddns = on && chkEnable->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(edDnsID), static_cast<QWidget*>(edDnsPwd), static_cast<QWidget*>(lblIEUrl),
                       static_cast<QWidget*>(lblReg), static_cast<QWidget*>(lblChangePwd)})
        w->setEnabled(ddns);
    edAuthAcc->setEnabled(on && !chkUserOpe->isChecked());
    edAuthPwd->setEnabled(on && !chkUserOpe->isChecked());
    // Follows its own checkbox only; the whole tab is disabled anyway while publishing is off.
    sedLogDelDay->setEnabled(chkLogAutoDel->isChecked());
}

void TfrmAVIPublisher::showEvent(QShowEvent* e)
{
    UpdateEnabled();
    // The log list is re-read each time the dialog is shown.
    FillLogList();
    QDialog::showEvent(e);
}

void TfrmAVIPublisher::closeEvent(QCloseEvent* e)
{
    // Closing the dialog hands the access log to the service to be saved.
    SaveLog();
    QDialog::closeEvent(e);
}

bool TfrmAVIPublisher::eventFilter(QObject* o, QEvent* e)
{
    // Releases on the link labels are consumed even when a label is disabled; only an enabled
    // label opens its form.
    if (e->type() == QEvent::MouseButtonRelease && o == lblReg) {
        // Registration is asked at the cached service host, on the port held in gServicePort.
        if (lblReg->isEnabled()) TfrmDnsReg(FServiceHost, gServicePort, this).exec();
        return true;
    }
    if (e->type() == QEvent::MouseButtonRelease && o == lblChangePwd) {
        // The password page has always been asked at the edition's proxy host.
        if (lblChangePwd->isEnabled()) TfrmDnsRegModify(GetOemStr("proxy", ""), gServicePort, Text(edDnsID), this).exec();
        return true;
    }
    if (e->type() == QEvent::MouseButtonRelease && (o == lblLanIEUrl || o == lblIEUrl)) {
        auto* l = static_cast<QLabel*>(o);
        // Opens only when the label has a url property set, and only after the user confirms.
        // StartWeb, StopWeb and OnMessage keep that property in step with the label text.
        QString url = l->property("url").toString();
        if (!url.isEmpty() &&
            LangMessageBox("IDS_SURE_OPENIE", "IDS_CONFIRM", kv::MB_OKCANCEL | kv::MB_ICONQUESTION) == kv::IDOK)
            kv::Desktop().OpenUrl(url.toStdString());
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void TfrmAVIPublisher::btnOkClick()
{
    // Each validation returns early with the dialog still open and nothing saved.
    if (chkEnable->isChecked() && Text(edDnsID).empty()) {
        LangMessageBox("IDS_INPUTID", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        return;
    }
    // Recordings never go out without an account: an empty one refuses to switch publishing on.
    if (chkDeliverAvi->isChecked() && !chkUserOpe->isChecked() && Text(edAuthAcc).empty()) {
        LangMessageBox("IDS_INPUTACC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        return;
    }
    if (kv::IniFile* ini = GOptionIni) {
        ini->WriteBool("DDNS", "Enable", chkEnable->isChecked());
        ini->WriteString("DDNS", "1", Encipher(Text(edDnsID)));
        ini->WriteString("DDNS", "2", Encipher(Text(edDnsPwd)));
        ini->WriteBool("RemoteC", "Enable", chkDeliverAvi->isChecked());
        ini->WriteInteger("RemoteC", "WebPort", edPort->value());
        ini->WriteBool("RemoteC", "AutoLogDel", chkLogAutoDel->isChecked());
        ini->WriteInteger("Remotec", "LogDelDay", sedLogDelDay->value());
        ini->WriteBool("RemoteC", "UserOpe", chkUserOpe->isChecked());
        ini->WriteString("RemoteC", "1", Encipher(Text(edAuthAcc)));
        ini->WriteString("RemoteC", "2", Encipher(Text(edAuthPwd)));
    }
    // Pushes the snapshot and stops both services before restarting them. This lets a new port, ID
    // or account take effect; StartWeb alone would return early while the old server is active.
    PushSnapshot();
    StopWeb();
    StopDdns();
    if (chkLogAutoDel->isChecked()) tmLogDel->start();
    else tmLogDel->stop();
    if (chkDeliverAvi->isChecked()) {
        StartWeb();
        StartDdns();
    }
    accept();
}

void TfrmAVIPublisher::StartWeb()
{
    // Returns at once while a server is active, so changing the port needs StopWeb first.
    if (FService->Server() && FService->Server()->IsActive()) return;
    PushSnapshot();
    std::string status, detail;
    FService->SetLanAddr(TTools_Net::GetLanIp());
    if (FService->StartWeb(edPort->value(), status, detail)) {
        // The router mapping is asked for only once the port really listens.
        FMappedPort = edPort->value();
        if (auto keeper = GetPortMapKeeper()) keeper->AddPortMapping("TCP", FMappedPort, "AVI Publisher");
        if (FAddress.empty()) {
            lblLanIEUrl->setText(Res("IDS_NONET"));
            lblLanIEUrl->setProperty("url", QString());
        } else {
            QString url = QString::fromStdString("http://" + FAddress);
            if (edPort->value() != 80) url += ":" + QString::number(edPort->value());
            lblLanIEUrl->setText("<u>" + url.toHtmlEscaped() + "</u>");
            lblLanIEUrl->setProperty("url", url);
        }
    } else {
        // The reason is appended as text, never used as a format.
        QString text = Res("IDS_WEBSERVER_FAILLISTEN").replace("%d", QString::number(edPort->value())) +
                       QString::fromStdString(detail);
        lblLanIEUrl->setText(text.toHtmlEscaped());
        lblLanIEUrl->setProperty("url", QString());
    }
}

void TfrmAVIPublisher::StopWeb()
{
    if (FService) FService->StopWeb();
    // Removes the mapping only if StartWeb added one, and clears it so it is removed only once.
    if (FMappedPort > 0) {
        if (auto keeper = GetPortMapKeeper()) keeper->RemovePortMapping("TCP", FMappedPort);
        FMappedPort = 0;
    }
    if (lblIEUrl) {
        // The Internet address stays visible as plain text, but its url is cleared, so clicking
        // does nothing until the next registered message.
        lblIEUrl->setText(lblIEUrl->property("url").toString().toHtmlEscaped());
        lblIEUrl->setProperty("url", QString());
    }
}

void TfrmAVIPublisher::StartDdns()
{
    // Only one DDNS thread exists at a time: the old one is joined first. The new one gets a fresh
    // generation, so late messages of the old one are dropped.
    StopDdns();
    // The ID and password come from the ini, not the edits, so they are the last saved values.
    // btnOkClick writes the ini before calling this.
    const std::string id = Decipher(GOptionIni ? GOptionIni->ReadString("DDNS", "1", "") : "");
    kv::DdnsEndpoints end;
    end.refreshPort = gRefreshPort;
    end.servicePort = gServicePort;
    end.stepMs = gStepMs;
    FDdns = std::make_unique<kv::TDDNSThread>(edPort->value(), end);
    FDdns->SetWindow(FReceiver.Handle());
    // The thread is started even with Dynamic DNS off; it then only sleeps between its periodic
    // wakes.
    FDdns->SetEnabled(chkEnable->isChecked());
    FDdns->SetHost(FServiceHost);
    FDdns->SetUser(id);
    FDdns->SetPassword(Decipher(GOptionIni ? GOptionIni->ReadString("DDNS", "2", "") : ""));
    FDdns->Start();
    // Without a server object the thread still runs, but the page variables are not set.
    if (!FService->Server()) return;
    FService->Server()->SetVariable("DDNSACC", id);
    FService->Server()->SetVariable("AUTHACC", Text(edAuthAcc));
    FService->Server()->SetVariable("AUTHPWD", edAuthPwd->text().toStdString());
}

void TfrmAVIPublisher::StopDdns()
{
    FDdns.reset();   // stops and joins; a later message of it is told apart by its generation
}

void TfrmAVIPublisher::SetDdnsPorts(uint16_t refreshPort, uint16_t servicePort, int stepMs)
{
    gRefreshPort = refreshPort;
    gServicePort = servicePort;
    gStepMs = stepMs;
}

intptr_t TfrmAVIPublisher::OnMessage(const kv::Message& m)
{
    if (m.msg != WM_DDNS_STATE) return 0;
    auto s = std::static_pointer_cast<kv::DdnsState>(m.data);
    if (!s || !FDdns || s->generation != FDdns->Generation()) return 0;   // from a replaced thread
    if (m.wParam == 1) {
        const size_t dot = FServiceHost.find('.');
        const std::string rest = dot == std::string::npos ? std::string() : FServiceHost.substr(dot + 1);
        QString url = QString::fromStdString("http://" + Text(edDnsID) + "." + rest);
        lblIEUrl->setText("<u>" + url.toHtmlEscaped() + "</u>");
        lblIEUrl->setProperty("url", url);
    } else {
        std::string text = GetResString(s->key);
        lblIEUrl->setText(QString::fromStdString(text.empty() ? s->key : text).toHtmlEscaped());
        lblIEUrl->setProperty("url", QString());
    }
    return 0;
}

void TfrmAVIPublisher::FillLogList()
{
    lvLog->clear();
    std::vector<std::string> names;
    std::error_code ec;
    // A directory error ends the listing quietly with whatever was found.
    for (fs::directory_iterator it(FService->LogFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // Keeps names ending in .log in any case that are longer than the extension alone; the
        // list is then sorted by name.
        if (n.size() > 4 && QString::fromStdString(n.substr(n.size() - 4)).compare(".log", Qt::CaseInsensitive) == 0)
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) lvLog->addItem(QString::fromStdString(n));
}

void TfrmAVIPublisher::SaveLog() { FService->SaveLog(); }

void TfrmAVIPublisher::LogDelTick()
{
    const QDate today = QDate::currentDate();
    // FLastPurgeDay starts at 0, so the first tick purges. Later ticks purge only after the date
    // changes. The day count and today's date as yyyy-MM-dd go to PurgeLogs.
    if (today.toJulianDay() == FLastPurgeDay) return;
    FService->PurgeLogs(sedLogDelDay->value(), today.toString("yyyy-MM-dd").toStdString());
    FLastPurgeDay = int(today.toJulianDay());
}
