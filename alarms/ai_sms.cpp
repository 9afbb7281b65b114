/*
 * Implements the SMS alarm item and its panel. At most once per interval, the item builds a send
 * URL at the alarm's start and queues it. The URL carries the account, password, destination and a
 * text made from the device name and the current time. The panel adds the account fields to an
 * inherited SMS panel, and its links and test button query the SMS service through AskService.
 * AskService runs an HTTP GET as panel work and hands the trimmed reply to a callback. The
 * password stays encrypted in the item and the ini and is decrypted only for display.
 */
#include "alarms/ai_sms.h"

#include <QGridLayout>
#include <QSpinBox>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "alarms/alarm_mgr.h"
#include "alarms/sms_send_thread.h"
#include "core/edition.h"
#include "core/encodings.h"
#include "core/settings.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

using kv::QStr;

namespace {
QPointer<TfrmAlarmOption_Base> gSmsPanel;

// Returns the resource text for a reply code, or the code itself when no text exists, so an
// unknown code still reaches the user.
std::string Reply(const std::string& code) {
    const std::string t = GetResString(code);
    return t.empty() ? code : t;
}
}  // namespace

void TAI_SMS::AlarmStart(int, const std::string& DevID, const std::string& DevName, const std::string&, kv::TDateTime,
                         int, int) {
    // Stops when the item's own flag is off or when the interval since the last send has not yet
    // passed.
    if (!FOwnEnabled || !IntervalPassed()) return;
    // Pwd goes in as stored, already encrypted by ApplyToItem; this is the same form the test
    // button builds from the edit.
    const std::string url = BuildSmsSendUrl(GetOemStr("appsite"), Tel, Pwd, DestTel, kv::BuildSmsText(DevName, kv::Now()),
                                            bWap, true, DevName);
    // Marked before queuing, so the interval counts from this alarm whatever happens to the queued
    // send.
    MarkSent();
    TSMSSend_Thread::Queue(url, DevID);
}

QPointer<TfrmAlarmOption_Base>* TAI_SMS::PanelSlot() { return &gSmsPanel; }
TfrmAlarmOption_Base* TAI_SMS::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_SMS(Parent, this); }

void TAI_SMS::ReadChannelKeys(const kv::IniFile& Ini) {
    Tel = Ini.ReadString(Section(), "Tel", "");
    Pwd = Ini.ReadString(Section(), "Pwd", "");
}

void TAI_SMS::WriteChannelKeys(kv::IniFile& Ini) {
    Ini.WriteString(Section(), "Tel", Tel);
    Ini.WriteString(Section(), "Pwd", Pwd);
}

// ---------------------------------------------------------------------------------------------
// Panel

TfrmAlarmOption_SMS::TfrmAlarmOption_SMS(QWidget* Parent, TAI_SMS* Item)
    : kv::SmsOptionPanel(Parent, Item, "frmAlarmOption_SMS", "IDS_SMS", 20) {
    QWidget* b = Body();
    QGridLayout* g = Grid();
    edTel = kv::PanelEdit(b, "edTel", 20);
    edPwd = kv::PanelEdit(b, "edPwd", 20);
    edPwd->setEchoMode(QLineEdit::Password);
    // edDestTel, chkInter and edInter come from the base panel; this chain puts the new fields
    // first in the tab order.
    QWidget::setTabOrder(edTel, edPwd);
    QWidget::setTabOrder(edPwd, edDestTel);
    QWidget::setTabOrder(edDestTel, chkInter);
    QWidget::setTabOrder(chkInter, edInter);
    chkWap = kv::PanelCheck(b, "chkWap", "");
    chkWap->hide();
    lblReg = kv::PanelLabel(b, "lblReg", "IDS_SMS_REG");
    lblMgrAcc = kv::PanelLabel(b, "lblMgrAcc", "IDS_SMS_MGRACC");
    lblCheckLeft = kv::PanelLabel(b, "lblCheckLeft", "IDS_SMS_CHECKLEFT");
    spbTest = kv::PanelButton(b, "spbTest", "IDS_TEST");
    for (QLabel* l : {lblReg, lblMgrAcc, lblCheckLeft}) {
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // The escaped text is wrapped in a placeholder link so it renders as clickable; the href
        // is ignored, and each handler opens its own page.
        l->setText("<a href=\"#\">" + l->text().toHtmlEscaped() + "</a>");
    }
    int r = 0;
    kv::PanelRow(g, r++, "lblTel", "IDS_SMSTEL", edTel);
    kv::PanelRow(g, r++, "lblPwd", "IDS_PASSWORD", edPwd);
    kv::PanelRow(g, r++, "lblDestTel", "IDS_SMSDESTTEL", edDestTel);
    g->addWidget(chkInter, r, 0);
    g->addWidget(edInter, r++, 1);
    g->addWidget(lblReg, r, 0);
    g->addWidget(lblMgrAcc, r++, 1);
    g->addWidget(lblCheckLeft, r, 0);
    g->addWidget(spbTest, r++, 1);
    g->setRowStretch(r, 1);
    auto openPage = [this](const std::string& page) {
        // Opens the page only when the user confirms with OK.
        if (kv::Desktop().MessageBox(GetResString("IDS_SURE_OPENIE"), GetResString("IDS_CONFIRM"),
                                     kv::MB_OKCANCEL | kv::MB_ICONQUESTION) == kv::IDOK)
            kv::Desktop().OpenUrl(page);
    };
    connect(lblReg, &QLabel::linkActivated, this,
            [openPage] { openPage(GetOemStr("appsite") + "/sms/" + GLangCode.get() + "/reg.asp"); });
    connect(lblMgrAcc, &QLabel::linkActivated, this, [this, openPage] {
        std::string u = GetOemStr("appsite") + "/sms/" + GLangCode.get() + "/index.asp?";
        // The account goes in as the id query value, as currently typed, not as saved.
        kv::AppendQuery(u, "id", kv::TrimmedText(edTel));
        openPage(u);
    });
    connect(lblCheckLeft, &QLabel::linkActivated, this, [this] {
        // Captured by value, so the result names the account that was queried even if the edit
        // changes in the meantime.
        const std::string tel = kv::TrimmedText(edTel);
        if (tel.empty()) {
            kv::RejectInput("IDS_INPUTTEL", edTel);
            return;
        }
        const std::string url = BuildSmsBalanceUrl(GetOemStr("appsite"), tel,
                                                   TTools::EncryptBase64(kv::TrimmedText(edPwd), kv::kSmsChannelKey));
        // A leading '1' means success with the balance after it, so "1120" gives 120; any other
        // reply carries a code after its first character. The empty check comes first, so t[0] is
        // read only on a non-empty reply.
        AskService(url, [tel](bool answered, const std::string& t) {
            if (!answered || t.empty()) {
                kv::Desktop().MessageBox(GetResString("IDS_ERR_CONNECTDNSSERVER"), GetResString("IDS_ERROR"),
                                         kv::MB_OK | kv::MB_ICONERROR);
            } else if (t[0] == '1') {
                const std::string n = t.substr(1);
                // Only an all-digit remainder counts as a balance: "1" alone or "112a" shows the
                // unknown error.
                const bool number = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos;
                kv::Desktop().MessageBox(number ? kv::FormatResString("IDS_SMS_LEFTNUM", {tel, n})
                                                : GetResString("IDS_ERR_UNKNOW"),
                                         GetResString("IDS_INFORMATION"), kv::MB_OK | kv::MB_ICONINFORMATION);
            } else {
                const std::string code = t.substr(1);
                // Codes longer than 30 characters are not looked up and show the unknown error
                // instead.
                kv::Desktop().MessageBox(code.size() <= 30 ? Reply(code) : GetResString("IDS_ERR_UNKNOW"),
                                         GetResString("IDS_WARNING"), kv::MB_OK | kv::MB_ICONWARNING);
            }
        });
    });
    connect(spbTest, &QPushButton::clicked, this, [this] {
        // CheckInput marks the first empty required edit itself, so the click just stops.
        if (!CheckInput().empty()) return;
        const std::string text = GetResString("IDS_SMS_TESTBODY") + GetOemStr("title", "Korvelin2") +
                                 GetResString("IDS_ABNORMAL") + GetResString("IDS_ALARMTIME") +
                                 kv::AlarmTimeText(kv::Now()) + ".";
        const std::string url = BuildSmsSendUrl(
            GetOemStr("appsite"), kv::TrimmedText(edTel),
            TTools::EncryptBase64(kv::TrimmedText(edPwd), kv::kSmsChannelKey), kv::TrimmedText(edDestTel), text, false,
            false, "");
        // Disabled until the reply arrives, so only one test runs at a time; the callback
        // re-enables it on every outcome.
        spbTest->setEnabled(false);
        AskService(url, [this](bool answered, const std::string& t) {
            spbTest->setEnabled(true);
            // Unlike the balance check, a long failure code is cut to its first 30 characters and
            // still looked up.
            if (!answered || t.empty())
                kv::Desktop().MessageBox(GetResString("IDS_ERR_CONNECTDNSSERVER"), GetResString("IDS_ERROR"),
                                         kv::MB_OK | kv::MB_ICONERROR);
            else if (t[0] == '1')
                kv::Desktop().MessageBox(GetResString("IDS_SUCC_SENDSMS"), GetResString("IDS_INFORMATION"),
                                         kv::MB_OK | kv::MB_ICONINFORMATION);
            else
                kv::Desktop().MessageBox(GetResString("IDS_FAIL_SENDSMS") + Reply(t.substr(1, 30)),
                                         GetResString("IDS_WARNING"), kv::MB_OK | kv::MB_ICONWARNING);
        });
    });
    LocalizeForm(this);
}

void TfrmAlarmOption_SMS::AskService(const std::string& Url,
                                     std::function<void(bool Answered, const std::string& Reply)> Done) {
    kv::RunPanelWork<std::pair<bool, std::string>>(
        this,
        [Url] {
            std::string t;
            // The reply is trimmed so whitespace or a line end around it cannot hide the leading
            // status character; the timeout comes from SmsOptions.
            const bool ok = TTools::HttpGet(Url, t, SmsOptions().TimeoutMs);
            return std::make_pair(ok, kv::Trim(t));
        },
        [Done = std::move(Done)](const std::pair<bool, std::string>& r) { Done(r.first, r.second); });
}

// Returns the object name of the first empty required edit, checking the account before the
// destination, or an empty string when both are filled. ApplyToItem passes that name on as
// ErrorControl.
std::string TfrmAlarmOption_SMS::CheckInput() {
    if (kv::TrimmedText(edTel).empty()) {
        kv::RejectInput("IDS_INPUTTEL", edTel);
        return "edTel";
    }
    if (kv::TrimmedText(edDestTel).empty()) {
        kv::RejectInput("IDS_INPUTDESTTEL", edDestTel);
        return "edDestTel";
    }
    return {};
}

void TfrmAlarmOption_SMS::LoadFromItem() {
    auto* it = static_cast<TAI_SMS*>(Item());
    edTel->setText(QStr(it->Tel));
    // The item keeps the encrypted form; only the edit shows plain text.
    edPwd->setText(QStr(TTools::DecryptBase64(it->Pwd, kv::kSmsChannelKey)));
    LoadSmsKeys();
}

int TfrmAlarmOption_SMS::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    // Input is checked only when enabling, so a disabled item saves even with empty fields.
    if (Enabled) {
        ErrorControl = CheckInput();
        if (!ErrorControl.empty()) return 0;
    }
    auto* it = static_cast<TAI_SMS*>(Item());
    const auto hold = HoldItem();
    ApplySmsKeys(Enabled);
    it->Tel = kv::TrimmedText(edTel);
    // Encrypted before storing, so WriteChannelKeys writes the encrypted form to the ini and
    // AlarmStart sends it as it is.
    it->Pwd = TTools::EncryptBase64(kv::TrimmedText(edPwd), kv::kSmsChannelKey);
    return it->SaveConfig(Ini);
}
