/*
 * Implements the recording items and their panels. When enabled, the video and picture items raise
 * FRunning at the alarm's start and clear it at the alarm's end. The picture item also stores
 * Interval and Num. TAI_JiShu reuses all of TAI_SavePic's logic under its own section and title
 * through the virtual Section and TitleKey. The panels copy the widget values back in ApplyToItem
 * and save through SaveConfig.
 */
#include "alarms/ai_save_items.h"

#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/lang.h"
#include "platform/ini_file.h"

namespace {
// One slot per item kind; TAI_JiShu has its own slot, so its panel is separate from the picture
// item's.
QPointer<TfrmAlarmOption_Base> gSaveVideoPanel;
QPointer<TfrmAlarmOption_Base> gSavePicPanel;
QPointer<TfrmAlarmOption_Base> gJiShuPanel;
}  // namespace

// ---------------------------------------------------------------------------------------------
// TAI_SaveVideo

TAI_SaveVideo::TAI_SaveVideo() { FEnabled = true; }

void TAI_SaveVideo::AlarmStart(int, const std::string&, const std::string&, const std::string&, kv::TDateTime, int,
                               int) {
    // A disabled item neither sets nor clears the flag.
    if (IsEnabled()) FRunning = true;
}

void TAI_SaveVideo::AlarmEnd() {
    if (IsEnabled()) FRunning = false;
}

QPointer<TfrmAlarmOption_Base>* TAI_SaveVideo::PanelSlot() { return &gSaveVideoPanel; }

TfrmAlarmOption_Base* TAI_SaveVideo::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_SaveVideo(Parent, this); }

void TAI_SaveVideo::ReadConfig(const kv::IniFile& Ini) { FEnabled = Ini.ReadBool(Section(), "Enable", true); }

void TAI_SaveVideo::WriteConfig(kv::IniFile& Ini) { Ini.WriteBool(Section(), "Enable", FEnabled); }

// ---------------------------------------------------------------------------------------------
// TAI_SavePic, TAI_JiShu

TAI_SavePic::TAI_SavePic() { FEnabled = true; }

void TAI_SavePic::AlarmStart(int, const std::string&, const std::string&, const std::string&, kv::TDateTime, int, int) {
    if (IsEnabled()) FRunning = true;
}

void TAI_SavePic::AlarmEnd() {
    if (IsEnabled()) FRunning = false;
}

QPointer<TfrmAlarmOption_Base>* TAI_SavePic::PanelSlot() { return &gSavePicPanel; }

// TAI_JiShu overrides MakePanel, so in the shown classes this call yields the picture title.
TfrmAlarmOption_Base* TAI_SavePic::MakePanel(QWidget* Parent) {
    return new TfrmAlarmOption_SavePic(Parent, this, TitleKey());
}

void TAI_SavePic::ReadConfig(const kv::IniFile& Ini) {
    FEnabled = Ini.ReadBool(Section(), "Enable", true);
    // The defaults are one second between pictures and 30 pictures per alarm.
    FInterval = Ini.ReadInteger(Section(), "Interval", 1);
    FNum = Ini.ReadInteger(Section(), "Num", 30);
    // A hand-edited negative value means no pause / no picture.
    if (FInterval < 0) FInterval = 0;
    if (FNum < 0) FNum = 0;
}

void TAI_SavePic::WriteConfig(kv::IniFile& Ini) {
    Ini.WriteBool(Section(), "Enable", FEnabled);
    Ini.WriteInteger(Section(), "Interval", FInterval);
    Ini.WriteInteger(Section(), "Num", FNum);
}

// Defaulted: the TAI_SavePic constructor already enables it, and ReadConfig and WriteConfig reach
// the AO_JiShu section through the virtual Section.
TAI_JiShu::TAI_JiShu() = default;

QPointer<TfrmAlarmOption_Base>* TAI_JiShu::PanelSlot() { return &gJiShuPanel; }

TfrmAlarmOption_Base* TAI_JiShu::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_JiShu(Parent, this); }

// ---------------------------------------------------------------------------------------------
// Panels

TfrmAlarmOption_SaveVideo::TfrmAlarmOption_SaveVideo(QWidget* Parent, TAI_SaveVideo* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_SaveVideo", Item->GetIcon()) {
    setObjectName("frmAlarmOption_SaveVideo");
    auto* lay = new QVBoxLayout(Body());
    lblTipVideo = new QLabel(Body());
    lblTipVideo->setObjectName("lblTipVideo");
    lblTipVideo->setWordWrap(true);
    lblTipVideo->setText(QString::fromStdString(GetResString("IDS_ALARMVIDEO_TIP")));
    lay->addWidget(lblTipVideo);
    lay->addStretch(1);
    LocalizeForm(this);
}

// This panel has no LoadFromItem of its own; only the enable flag goes back to the item.
int TfrmAlarmOption_SaveVideo::ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled,
                                           std::string& ErrorControl) {
    (void)DevNo;
    (void)ErrorControl;
    const auto hold = HoldItem();
    Item()->SetEnabled(Enabled);
    return Item()->SaveConfig(Ini);
}

TfrmAlarmOption_SavePic::TfrmAlarmOption_SavePic(QWidget* Parent, TAI_SavePic* Item, const std::string& TitleKey)
    : TfrmAlarmOption_Base(Parent, Item, TitleKey, Item->GetIcon()) {
    setObjectName("frmAlarmOption_SavePic");
    auto* grid = new QGridLayout(Body());
    lblAlarmSnapNum = new QLabel(Body());
    lblAlarmSnapNum->setObjectName("lblAlarmSnapNum");
    lblAlarmSnapNum->setText(QString::fromStdString(GetResString("IDS_ALARMSNAPNUM")));
    spedNum = new QSpinBox(Body());
    spedNum->setObjectName("spedNum");
    // Both spins stop at 65535, and QSpinBox clamps setValue. A larger Num or Interval from the
    // ini is therefore shown as 65535 and saved that way on the next apply: 70000 becomes 65535.
    spedNum->setRange(0, 65535);
    lblAlarmSnapInterval = new QLabel(Body());
    lblAlarmSnapInterval->setObjectName("lblAlarmSnapInterval");
    lblAlarmSnapInterval->setText(QString::fromStdString(GetResString("IDS_ALARMSNAPINTERVAL")));
    spedSnapInterval = new QSpinBox(Body());
    spedSnapInterval->setObjectName("spedSnapInterval");
    spedSnapInterval->setRange(0, 65535);
    lblTipVideo = new QLabel(Body());
    lblTipVideo->setObjectName("lblTipVideo");
    lblTipVideo->setWordWrap(true);
    lblTipVideo->setText(QString::fromStdString(GetResString("IDS_ALARMPIC_TIP")));
    grid->addWidget(lblAlarmSnapNum, 0, 0);
    grid->addWidget(spedNum, 0, 1);
    grid->addWidget(lblAlarmSnapInterval, 1, 0);
    grid->addWidget(spedSnapInterval, 1, 1);
    grid->addWidget(lblTipVideo, 2, 0, 1, 2);
    grid->setRowStretch(3, 1);
    LocalizeForm(this);
}

void TfrmAlarmOption_SavePic::LoadFromItem() {
    auto* item = static_cast<TAI_SavePic*>(Item());
    // ReadConfig has already raised negative values to 0, which matches the spin minimum.
    spedNum->setValue(item->GetNum());
    spedSnapInterval->setValue(item->GetInterval());
}

int TfrmAlarmOption_SavePic::ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled,
                                         std::string& ErrorControl) {
    (void)DevNo;
    (void)ErrorControl;
    auto* item = static_cast<TAI_SavePic*>(Item());
    // The hold is taken before the first change and released after SaveConfig returns.
    const auto hold = HoldItem();
    item->SetEnabled(Enabled);
    item->SetInterval(spedSnapInterval->value());
    item->SetNum(spedNum->value());
    return item->SaveConfig(Ini);
}

TfrmAlarmOption_JiShu::TfrmAlarmOption_JiShu(QWidget* Parent, TAI_JiShu* Item)
    : TfrmAlarmOption_SavePic(Parent, Item, "IDS_JiShu") {
    setObjectName("frmAlarmOption_JiShu");
}
