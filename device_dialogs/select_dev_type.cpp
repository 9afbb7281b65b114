/*
 * Lets the user pick a device type for a new device. The constructor reads each section of the
 * type table file and adds a radio button for sections with a positive main type whose id has a
 * settings dialog. Each button's id is its index in FKeys. OK ends with 1, while Cancel and reject
 * end with 2. CreateSelectedDevice turns the checked item into a new device.
 */
#include "device_dialogs/select_dev_type.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/remote_dev_set_base.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"

bool HasSettingsDialog(int DevType) { return TfrmRemote_DevSet_Base::TypeHasDialog(DevType); }

int64_t TfrmSelectDevType::MakeTypeKey(const TTypeKey& Key) {
    // Packs the three numbers in decimal fields of three digits each: id 922, maintype 3, subtype
    // 5 gives 922003005. SplitTypeKey reverses this only while maintype and subtype stay within
    // 0..999.
    return static_cast<int64_t>(Key.id) * 1000000 + static_cast<int64_t>(Key.maintype) * 1000 + Key.subtype;
}

TfrmSelectDevType::TTypeKey TfrmSelectDevType::SplitTypeKey(int64_t Key) {
    TTypeKey k;
    k.id = static_cast<int>(Key / 1000000);
    k.maintype = static_cast<int>((Key % 1000000) / 1000);
    k.subtype = static_cast<int>(Key % 1000);
    return k;
}

TfrmSelectDevType::TfrmSelectDevType(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSelectDevType");
    setWindowTitle("Device type");
    auto* root = new QVBoxLayout(this);
    cmbDevType = new QGroupBox("Type", this);
    cmbDevType->setObjectName("cmbDevType");
    auto* items = new QVBoxLayout(cmbDevType);
    cmbDevTypeGroup = new QButtonGroup(cmbDevType);
    root->addWidget(cmbDevType);
    root->addLayout(kv::OkCancelRow(this, btnOK, btnCancel, "btnOK", false));
    connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    LocalizeForm(this);

    kv::IniFile ini(TDevTypeTable::FileName());
    for (const std::string& section : ini.ReadSections()) {
        TTypeKey key;
        key.maintype = ini.ReadInteger(section, "maintype", 0);
        key.subtype = ini.ReadInteger(section, "subtype", 0);
        key.id = ini.ReadInteger(section, "id", 0);
        // Missing keys read as 0, so a section without a positive maintype is left out, as is any
        // id without a settings dialog.
        if (key.maintype <= 0 || !HasSettingsDialog(key.id)) continue;
        const std::string caption = TDevTypeTable::CaptionText(ini.ReadString(section, "caption", ""));
        auto* rb = new QRadioButton(QString::fromStdString(kv::FormatResString("IDS_DEVTYPENAME", {caption})), cmbDevType);
        // The object name and the button id both use the index the key is about to take, so
        // checkedId indexes FKeys directly.
        rb->setObjectName(QString("rbType%1").arg(FKeys.size()));
        rb->installEventFilter(this);
        cmbDevTypeGroup->addButton(rb, static_cast<int>(FKeys.size()));
        items->addWidget(rb);
        FKeys.push_back(key);
    }
    // A lone type is checked in advance, so OK works without a click.
    if (FKeys.size() == 1) cmbDevTypeGroup->button(0)->setChecked(true);
}

bool TfrmSelectDevType::eventFilter(QObject* watched, QEvent* event) {
    // A key that types a character acts as OK; arrows still move the choice.
    if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->text().isEmpty() &&
        static_cast<QKeyEvent*>(event)->text().at(0).isPrint()) {
        done(1);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

std::shared_ptr<TRemote_Dev_Base> TfrmSelectDevType::CreateSelectedDevice(const std::string& ID,
                                                                         TDeviceFactoriesPtr Factories) const {
    const int i = cmbDevTypeGroup->checkedId();
    // checkedId is -1 when no button is checked, which gives null.
    if (i < 0 || i >= static_cast<int>(FKeys.size())) return nullptr;
    const TTypeKey& k = FKeys[static_cast<size_t>(i)];
    // The device class follows the type number, as when devices are loaded from the table (the main
    // type is no type number for most families).
    return TRemote_Dev_Base::CreateDevice(k.id, k.subtype, nullptr, ID, k.id, nullptr, std::move(Factories));
}
