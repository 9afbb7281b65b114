/*
 * Two alarm items that reach a server or camera over HTTP, each with its own settings panel. At an
 * alarm start the URL item appends the alarm's device and trigger data to the saved URL and hands
 * it to a TCallAppThread. The camera-sound item sends its start request at alarm start and its
 * stop request at alarm end, both taken from SetRequests. Each panel's test button runs a GET on a
 * worker through TestGet and shows the reply in a message box. ApplyToItem checks the input,
 * changes the item while HoldItem's holder is kept, and saves it to the INI.
 */
#include "alarms/ai_call_url.h"

#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "alarms/call_app_thread.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"

namespace {

// One panel slot per item kind, handed out by PanelSlot to every instance of that kind. A QPointer
// turns null by itself once its panel is destroyed.
QPointer<TfrmAlarmOption_Base> gCallUrlPanel;
QPointer<TfrmAlarmOption_Base> gDevSndPanel;

// A GET as typed (no scheme added) on a worker; the answer shown as plain text, the caption cut.
void TestGet(QWidget* Panel, QPushButton* Button, const std::string& Url, const std::string& OkKey,
             const std::string& FailKey) {
    // The button stays disabled until the result lambda runs, so a second click cannot start
    // another request while one is open.
    Button->setEnabled(false);
    kv::RunPanelWork<std::pair<bool, std::string>>(
        Panel,
        [Url] {
            std::string text;
            // Runs on the worker. The body lands in text, and the timeout is the TimeoutMs of the
            // call-app options.
            const bool ok = TTools::HttpGet(Url, text, CallAppOptions().TimeoutMs);
            return std::make_pair(ok, text);
        },
        [Button, OkKey, FailKey](const std::pair<bool, std::string>& r) {
            Button->setEnabled(true);
            if (!r.first) {
                kv::Desktop().MessageBox(GetResString(FailKey), GetResString("IDS_INFORMATION"),
                                         kv::MB_OK | kv::MB_ICONINFORMATION);
                return;
            }
            // The reply's first 80 bytes become the box title, with each byte below 0x20, such as
            // a line break or tab, turned into a space so the title stays one line. The body shows
            // the success text plus at most 2000 bytes of the reply.
            std::string caption = r.second.substr(0, 80);
            for (char& c : caption)
                if (static_cast<unsigned char>(c) < 0x20) c = ' ';
            kv::Desktop().MessageBox(GetResString(OkKey) + r.second.substr(0, 2000), caption,
                                     kv::MB_OK | kv::MB_ICONINFORMATION);
        });
}

}  // namespace

// AppendQuery adds one pair per call, in this fixed order. For example, DevNo 3, TriggerType 1 and
// TriggerInfo 0 give DevIndex 3, Trigger 1 and io 0, with the ID and name between them.
std::string TAI_CallUrl::BuildAlarmUrl(const std::string& Url, int DevNo, const std::string& DevID,
                                       const std::string& DevName, int TriggerType, int TriggerInfo) {
    std::string u = Url;
    kv::AppendQuery(u, "DevIndex", std::to_string(DevNo));
    kv::AppendQuery(u, "DevName", DevID);
    kv::AppendQuery(u, "DevCaption", DevName);
    kv::AppendQuery(u, "Trigger", std::to_string(TriggerType));
    kv::AppendQuery(u, "io", std::to_string(TriggerInfo));
    return u;
}

void TAI_CallUrl::AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string&,
                             kv::TDateTime, int TriggerType, int TriggerInfo) {
    // Nothing is sent when the item is disabled, when no URL is set, or when the URL holds blanks
    // or control characters, the same test ApplyToItem makes.
    if (!IsEnabled() || Url.empty() || kv::HasBlankOrControl(Url)) return;
    auto* t = new TCallAppThread("", "", BuildAlarmUrl(Url, DevNo, DevID, DevName, TriggerType, TriggerInfo), "", "",
                                 DevID);
    // Only a thread whose Start fails is deleted here; a started thread is not touched again by
    // this code.
    if (!t->Start()) delete t;
}

QPointer<TfrmAlarmOption_Base>* TAI_CallUrl::PanelSlot() { return &gCallUrlPanel; }
TfrmAlarmOption_Base* TAI_CallUrl::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_CallUrl(Parent, this); }

void TAI_CallUrl::ReadConfig(const kv::IniFile& Ini) {
    // Both keys default to off and empty, so an item without an INI section sends nothing.
    FEnabled = Ini.ReadBool(Section(), "Enable", false);
    Url = Ini.ReadString(Section(), "Url", "");
}

void TAI_CallUrl::WriteConfig(kv::IniFile& Ini) {
    Ini.WriteBool(Section(), "Enable", FEnabled);
    Ini.WriteString(Section(), "Url", Url);
}

TfrmAlarmOption_CallUrl::TfrmAlarmOption_CallUrl(QWidget* Parent, TAI_CallUrl* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_CALLURL", Item->GetIcon()) {
    setObjectName("frmAlarmOption_CallUrl");
    auto* g = new QGridLayout(Body());
    edUrl = kv::PanelEdit(Body(), "edUrl", 1024);
    spbTest = kv::PanelButton(Body(), "spbTest", "IDS_TEST");
    g->addWidget(kv::PanelLabel(Body(), "lblUrl", "IDS_URL"), 0, 0);
    g->addWidget(edUrl, 0, 1);
    g->addWidget(spbTest, 1, 1, Qt::AlignLeft);
    // The alarm entry gives the panel its width: a tip longer than that goes on in lines below.
    auto* tip = kv::PanelLabel(Body(), "lblUrlTip", "IDS_CALLURL_TIP");
    tip->setWordWrap(true);
    g->addWidget(tip, 2, 0, 1, 2);
    // Row 3 takes the spare height, keeping the URL, the button and the tip at the top.
    g->setRowStretch(3, 1);
    // The test uses the text now in the box, trimmed, not the saved Url, so an entry can be tried
    // before it is applied.
    connect(spbTest, &QPushButton::clicked, this,
            [this] { TestGet(this, spbTest, kv::TrimmedText(edUrl), "IDS_CALLURLSUCC", "IDS_ERR_CALLURL"); });
    LocalizeForm(this);
}

// Shows the saved Url; ApplyToItem is what writes it back.
void TfrmAlarmOption_CallUrl::LoadFromItem() { edUrl->setText(kv::QStr(static_cast<TAI_CallUrl*>(Item())->Url)); }

int TfrmAlarmOption_CallUrl::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled,
                                         std::string& ErrorControl) {
    const std::string url = kv::TrimmedText(edUrl);
    // The checks apply only when the item is to be enabled. A refused URL names edUrl in
    // ErrorControl and returns 0 with the item unchanged.
    if (Enabled && (url.empty() || kv::HasBlankOrControl(url))) {
        kv::RejectInput("IDS_INPUTURL", edUrl);
        ErrorControl = "edUrl";
        return 0;
    }
    auto* it = static_cast<TAI_CallUrl*>(Item());
    // The holder lives to the end of the method, so the enable change, the URL and the save all
    // happen while it is held.
    const auto hold = HoldItem();
    it->SetEnabled(Enabled);
    // A disabled item can be saved with a URL that holds blanks or control characters; such a
    // value is stored as empty, so AlarmStart never sends it.
    it->Url = kv::HasBlankOrControl(url) ? std::string() : url;
    return it->SaveConfig(Ini);
}

// ---------------------------------------------------------------------------------------------
// Camera sound

void TAI_DevSnd::SetRequests(const std::string& StartRequest, const std::string& StopRequest,
                             const std::string& BaseUrl, const std::string& User, const std::string& Password) {
    FStart = StartRequest;
    FStop = StopRequest;
    FBase = BaseUrl;
    FUser = User;
    FPassword = Password;
}

void TAI_DevSnd::AlarmStart(int, const std::string& DevID, const std::string&, const std::string&, kv::TDateTime, int,
                            int) {
    // The device is noted before the enabled check, so AlarmEnd's stop request carries the device
    // of the latest start.
    FDevID = DevID;
    if (!IsEnabled() || FBase.empty() || FStart.empty()) return;
    auto* t = new TCallAppThread("", "", FBase + "/" + FStart, FUser, FPassword, DevID);
    if (!t->Start()) delete t;
}

void TAI_DevSnd::AlarmEnd() {
    // There is no pending flag. A stop request goes out on every alarm end while the item is
    // enabled and the base and stop request are set, whether or not a start request was sent.
    if (!IsEnabled() || FBase.empty() || FStop.empty()) return;
    auto* t = new TCallAppThread("", "", FBase + "/" + FStop, FUser, FPassword, FDevID);
    if (!t->Start()) delete t;
}

QPointer<TfrmAlarmOption_Base>* TAI_DevSnd::PanelSlot() { return &gDevSndPanel; }
TfrmAlarmOption_Base* TAI_DevSnd::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_DevSnd(Parent, this); }
// Only the enable flag is stored; the requests, base URL and account come through SetRequests.
void TAI_DevSnd::ReadConfig(const kv::IniFile& Ini) { FEnabled = Ini.ReadBool(Section(), "Enable", false); }
void TAI_DevSnd::WriteConfig(kv::IniFile& Ini) { Ini.WriteBool(Section(), "Enable", FEnabled); }

TfrmAlarmOption_DevSnd::TfrmAlarmOption_DevSnd(QWidget* Parent, TAI_DevSnd* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_DEVSND", Item->GetIcon()) {
    setObjectName("frmAlarmOption_DevSnd");
    auto* g = new QGridLayout(Body());
    auto* tip = kv::PanelLabel(Body(), "lblTip", "IDS_DEVSND_TIP");
    tip->setWordWrap(true);
    spbTest = kv::PanelButton(Body(), "spbTest", "IDS_TEST");
    g->addWidget(tip, 0, 0);
    g->addWidget(spbTest, 1, 0, Qt::AlignLeft);
    g->setRowStretch(2, 1);
    connect(spbTest, &QPushButton::clicked, this, [this] {
        bool ok = false;
        const QString url = QInputDialog::getText(this, kv::QStr(GetResString("IDS_INPUTIP")),
                                                  kv::QStr(GetResString("IDS_IP")), QLineEdit::Normal, "http://", &ok);
        if (ok) TestGet(this, spbTest, url.trimmed().toStdString(), "IDS_TESTDEVSND", "IDS_ERR_TESTDEVSND");
    });
    LocalizeForm(this);
}

// There is no input to check here, so ErrorControl is never set and the result is that of
// SaveConfig.
int TfrmAlarmOption_DevSnd::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string&) {
    const auto hold = HoldItem();
    Item()->SetEnabled(Enabled);
    return Item()->SaveConfig(Ini);
}
