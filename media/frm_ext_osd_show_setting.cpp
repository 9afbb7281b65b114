#include "frm_ext_osd_show_setting.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"

TfrmExtOSDShowSetting::TfrmExtOSDShowSetting(QWidget* parent) : QDialog(parent) {
    setObjectName("frmExtOSDShowSetting");
    auto* lay = new QVBoxLayout(this);
    auto* box = new QGroupBox(this);
    box->setObjectName("TeGroupBox1");
    auto* bl = new QVBoxLayout(box);
    // Index i holds the box named chk(i+1), the order that SetFlags and GetFlags use.
    for (int i = 0; i < 9; ++i) {
        chk[i] = new QCheckBox(QString("Line %1").arg(i + 1), box);
        chk[i]->setObjectName(QString("chk%1").arg(i + 1));
        bl->addWidget(chk[i]);
    }
    lay->addWidget(box);
    lay->addLayout(kv::OkCancelRow(this, btnOK, btnCancel));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm(this);
}

void TfrmExtOSDShowSetting::SetFlags(const bool Show[9]) {
    for (int i = 0; i < 9; ++i) chk[i]->setChecked(Show[i]);
}

void TfrmExtOSDShowSetting::GetFlags(bool Show[9]) const {
    for (int i = 0; i < 9; ++i) Show[i] = chk[i]->isChecked();
}

// Runs modally on the stack. Show is written back only on OK, and a cancel returns false with the
// array unchanged; the array must hold nine entries.
bool ShowExtOSDSetting(QWidget* Owner, bool Show[9]) {
    TfrmExtOSDShowSetting dlg(Owner);
    dlg.SetFlags(Show);
    if (dlg.exec() != QDialog::Accepted) return false;
    dlg.GetFlags(Show);
    return true;
}
