/*
 * Drives outputs 1 and 2 of the USB box during an alarm and provides the panel that edits which
 * outputs to use. The item opens the box when its activation count first reaches one and closes it
 * when the count returns to zero. AlarmStart switches on the chosen outputs and records which ones
 * it turned on and on which box, so AlarmEnd turns off exactly those even if the settings changed
 * in the meantime. The panel opens the box separately for its manual on and off buttons, and
 * ApplyToItem copies the check boxes into the item and saves them.
 */
#include "alarms/ai_usbgpio.h"

#include <QGridLayout>

#include "alarms/alarm_panel_util.h"
#include "alarms/usb_gpio.h"
#include "platform/ini_file.h"

namespace {
// One panel for all USB output items: PanelSlot returns this address for every instance.
QPointer<TfrmAlarmOption_Base> gUsbPanel;
}

TAI_USBGPIO::~TAI_USBGPIO() {
    // Turns off any outputs that are still on, then undoes every outstanding activation so that
    // the box this item opened gets closed.
    AlarmEnd();
    while (FActivation > 0) Deactivate();
}

bool TAI_USBGPIO::Activate() {
    TAI_Base::Activate();
    // Only the activation that leaves the count at one after the base call opens the box; later
    // activations only count.
    if (FActivation == 1 && !FOpened) {
        FOpened = GetUsbGpio();
        if (FOpened) FOpened->Open();
    }
    return true;
}

bool TAI_USBGPIO::Deactivate() {
    TAI_Base::Deactivate();
    // The box this item opened is closed, whatever the settings say by now.
    if (FActivation == 0 && FOpened) {
        FOpened->Close();
        FOpened = nullptr;
    }
    return true;
}

void TAI_USBGPIO::AlarmStart(int, const std::string&, const std::string&, const std::string&, kv::TDateTime, int, int) {
    // The box whose outputs are already on comes first, then the box this item opened, then
    // whatever GetUsbGpio returns now. A second start therefore reuses the box of the first one.
    TUsbGpio* box = FOnBox ? FOnBox : FOpened ? FOpened : GetUsbGpio();
    if (!IsEnabled() || !box) return;
    // Index 0 is unused so that the indices match the output numbers. For example, IO1 false and
    // IO2 true switch on output 2 only.
    const bool want[3] = {false, IO1, IO2};
    for (int i = 1; i <= 2; ++i)
        if (want[i] && !FOn[i]) {
            box->Output(i, 1);
            FOn[i] = true;
            FOnBox = box;
        }
}

void TAI_USBGPIO::AlarmEnd() {
    for (int i = 1; i <= 2; ++i)
        if (FOn[i]) {
            // The output is switched off on the box it was switched on (FOnBox). With no box
            // recorded, only the flag is cleared.
            if (FOnBox) FOnBox->Output(i, 0);
            FOn[i] = false;
        }
    FOnBox = nullptr;
}

QPointer<TfrmAlarmOption_Base>* TAI_USBGPIO::PanelSlot() { return &gUsbPanel; }
TfrmAlarmOption_Base* TAI_USBGPIO::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_USBGPIO(Parent, this); }

void TAI_USBGPIO::ReadConfig(const kv::IniFile& Ini) {
    FEnabled = Ini.ReadBool(Section(), "Enable", false);
    IO1 = Ini.ReadBool(Section(), "IO1", false);
    IO2 = Ini.ReadBool(Section(), "IO2", false);
}

void TAI_USBGPIO::WriteConfig(kv::IniFile& Ini) {
    Ini.WriteBool(Section(), "Enable", FEnabled);
    Ini.WriteBool(Section(), "IO1", IO1);
    Ini.WriteBool(Section(), "IO2", IO2);
}

TfrmAlarmOption_USBGPIO::TfrmAlarmOption_USBGPIO(QWidget* Parent, TAI_USBGPIO* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_USBGPIO", Item->GetIcon()) {
    setObjectName("frmAlarmOption_USBGPIO");
    auto* g = new QGridLayout(Body());
    chkIO1 = kv::PanelCheck(Body(), "chkIO1", "IDS_USB_IO1");
    chkIO2 = kv::PanelCheck(Body(), "chkIO2", "IDS_USB_IO2");
    spbOpen = kv::PanelButton(Body(), "spbOpen", "IDS_USB_ON");
    // The tag tells the shared click handler which button was pressed: 0 means on, 1 means off.
    spbOpen->setProperty("tag", 0);
    spbClose = kv::PanelButton(Body(), "spbClose", "IDS_USB_OFF");
    spbClose->setProperty("tag", 1);
    lblErr = kv::PanelLabel(Body(), "lblErr", "IDS_USB_NODEVICE");
    lblErr->setStyleSheet("color: red");
    g->addWidget(chkIO1, 0, 0);
    g->addWidget(chkIO2, 1, 0);
    g->addWidget(spbOpen, 2, 0);
    g->addWidget(spbClose, 2, 1);
    g->addWidget(lblErr, 3, 0, 1, 2);
    g->setRowStretch(4, 1);
    // The panel holds the box open while it exists, so its buttons work without an alarm.
    FOpened = GetUsbGpio();
    // Open is tried only when a box exists; the red label shows when there is no box or when
    // opening fails.
    const bool found = FOpened && FOpened->Open();
    lblErr->setVisible(!found);
    for (QPushButton* b : {spbOpen, spbClose})
        connect(b, &QPushButton::clicked, this, [this, b] {
            if (!FOpened) return;
            // Tag 0 (spbOpen) sets the output to 1, any other tag sets it to 0.
            const int value = b->property("tag").toInt() == 0 ? 1 : 0;
            if (chkIO1->isChecked()) FOpened->SetOutput(1, value);
            if (chkIO2->isChecked()) FOpened->SetOutput(2, value);
        });
    LocalizeForm(this);
}

TfrmAlarmOption_USBGPIO::~TfrmAlarmOption_USBGPIO() {
    // Closes only the panel's own open; the item's open of the box is left as it is.
    if (FOpened) FOpened->Close();
}

void TfrmAlarmOption_USBGPIO::LoadFromItem() {
    auto* it = static_cast<TAI_USBGPIO*>(Item());
    chkIO1->setChecked(it->IO1);
    chkIO2->setChecked(it->IO2);
}

int TfrmAlarmOption_USBGPIO::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string&) {
    auto* it = static_cast<TAI_USBGPIO*>(Item());
    // The hold lives until the function returns, which covers the save.
    const auto hold = HoldItem();
    it->SetEnabled(Enabled);
    it->IO1 = chkIO1->isChecked();
    it->IO2 = chkIO2->isChecked();
    // The result of SaveConfig is returned as the panel's result.
    return it->SaveConfig(Ini);
}
