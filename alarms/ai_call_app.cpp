/*
 * Implements the program-launch action and its option panel. At alarm start an enabled item
 * launches AppPath with AppParam and the device id on a TCallAppThread; with RunOne set it does so
 * at most once for the item object. Settings live in the AO_CallApp section. The single class-wide
 * panel edits the path, parameters and RunOne, and can test the launch. On apply it checks that an
 * enabled item has a path, then writes the item under its lock and saves it.
 */
#include "alarms/ai_call_app.h"

#include <QGridLayout>
#include <QToolButton>

#include "alarms/alarm_panel_util.h"
#include "alarms/call_app_thread.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"

namespace {
// One panel for all program items; QPointer clears it when the widget is destroyed.
QPointer<TfrmAlarmOption_Base> gCallAppPanel;
}

void TAI_CallApp::AlarmStart(int, const std::string& DevID, const std::string&, const std::string&, kv::TDateTime, int,
                             int) {
    // RunOne only blocks once a first attempt has been made.
    if (!IsEnabled() || (RunOne && FHasRun)) return;
    // Set before the launch: a program that cannot start is not tried again under RunOne either.
    FHasRun = true;
    auto* t = new TCallAppThread(AppPath, AppParam, "", "", "", DevID);
    // A thread that fails to start is deleted here.
    if (!t->Start()) delete t;
}

QPointer<TfrmAlarmOption_Base>* TAI_CallApp::PanelSlot() { return &gCallAppPanel; }
TfrmAlarmOption_Base* TAI_CallApp::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_CallApp(Parent, this); }

void TAI_CallApp::ReadConfig(const kv::IniFile& Ini) {
    // Defaults: disabled, empty path and parameters, RunOne off.
    FEnabled = Ini.ReadBool(Section(), "Enable", false);
    AppPath = Ini.ReadString(Section(), "AppPath", "");
    AppParam = Ini.ReadString(Section(), "AppParam", "");
    RunOne = Ini.ReadBool(Section(), "RunOne", false);
}

void TAI_CallApp::WriteConfig(kv::IniFile& Ini) {
    Ini.WriteBool(Section(), "Enable", FEnabled);
    Ini.WriteString(Section(), "AppPath", AppPath);
    Ini.WriteString(Section(), "AppParam", AppParam);
    Ini.WriteBool(Section(), "RunOne", RunOne);
}

TfrmAlarmOption_CallApp::TfrmAlarmOption_CallApp(QWidget* Parent, TAI_CallApp* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_CALLAPP", Item->GetIcon()) {
    setObjectName("frmAlarmOption_CallApp");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    edAppPath = kv::PanelEdit(b, "edAppPath");
    edAppParam = kv::PanelEdit(b, "edAppParam");
    spbSelectSound = new QToolButton(b);
    spbSelectSound->setObjectName("spbSelectSound");
    spbSelectSound->setText("...");
    spbCallApp = new QToolButton(b);
    spbCallApp->setObjectName("spbCallApp");
    spbCallApp->setText(kv::QStr(GetResString("IDS_TEST")));
    chkRunOne = kv::PanelCheck(b, "chkRunOne", "IDS_RUNONE");
    g->addWidget(kv::PanelLabel(b, "lblAppPath", "IDS_APPPATH"), 0, 0);
    g->addWidget(edAppPath, 0, 1);
    g->addWidget(spbSelectSound, 0, 2);
    g->addWidget(kv::PanelLabel(b, "lblAppParam", "IDS_APPPARAM"), 1, 0);
    g->addWidget(edAppParam, 1, 1, 1, 2);
    g->addWidget(chkRunOne, 2, 0, 1, 2);
    g->addWidget(spbCallApp, 2, 2);
    g->setRowStretch(3, 1);
    // Puts the chosen file into edAppPath; an empty result, such as after cancelling, leaves the
    // text unchanged.
    connect(spbSelectSound, &QToolButton::clicked, this, [this] {
        const std::string f = kv::Desktop().OpenFileName(GetResString("IDS_CALLAPP"), "", "", this);
        if (!f.empty()) edAppPath->setText(kv::QStr(f));
    });
    connect(spbCallApp, &QToolButton::clicked, this, [this] {
        // The test launch uses the current unsaved text and no device id.
        auto* t = new TCallAppThread(kv::TrimmedText(edAppPath), kv::TrimmedText(edAppParam), "", "", "");
        if (!t->Start()) delete t;
    });
    // Localised only once all controls exist, as the base constructor expects.
    LocalizeForm(this);
}

void TfrmAlarmOption_CallApp::LoadFromItem() {
    // The static cast relies on the panel being made only by TAI_CallApp::MakePanel.
    auto* it = static_cast<TAI_CallApp*>(Item());
    edAppPath->setText(kv::QStr(it->AppPath));
    edAppParam->setText(kv::QStr(it->AppParam));
    chkRunOne->setChecked(it->RunOne);
}

int TfrmAlarmOption_CallApp::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled,
                                         std::string& ErrorControl) {
    // A path is required only when enabled, so a disabled item may be saved with an empty path.
    if (Enabled && kv::TrimmedText(edAppPath).empty()) {
        kv::RejectInput("IDS_INPUTAPPPATH", edAppPath);
        ErrorControl = "edAppPath";
        return 0;
    }
    auto* it = static_cast<TAI_CallApp*>(Item());
    // Input checks run before the lock, so the lock is never held across the rejection message and
    // covers only the copy and the save.
    const auto hold = HoldItem();
    it->SetEnabled(Enabled);
    it->AppPath = kv::TrimmedText(edAppPath);
    it->AppParam = kv::TrimmedText(edAppParam);
    it->RunOne = chkRunOne->isChecked();
    return it->SaveConfig(Ini);
}
