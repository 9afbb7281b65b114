/*
 * Dialog that edits one timed action of a type-902 camera. SetActItem loads the action into the
 * time picker and the mode combo, and only the OK handler writes them back, so Cancel and closing
 * leave it untouched. The result is 1 for OK and 2 for Cancel or close.
 */
#include "device_dialogs/act902.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/rec_time_add.h"
#include "devices/dev_type_table.h"

TfrmAct902::TfrmAct902(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAct902");
    auto* grid = new QGridLayout(this);
    DateTimePicker1 = new QTimeEdit(this);
    DateTimePicker1->setObjectName("DateTimePicker1");
    DateTimePicker1->setDisplayFormat("H:mm:ss");
    rbMode = new QRadioButton("Image mode", this);
    rbMode->setObjectName("rbMode");
    rbMode->setChecked(true);
    cmbMode = new QComboBox(this);
    cmbMode->setObjectName("cmbMode");
    cmbMode->addItems({"50HZ", "60HZ", "Outdoor"});
    grid->addWidget(DateTimePicker1, 0, 0, 1, 2);
    grid->addWidget(rbMode, 1, 0);
    grid->addWidget(cmbMode, 1, 1);
    grid->addLayout(kv::OkCancelRow(this, btnOK, btnCancel, "btnOK", false), 2, 0, 1, 2);
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    // rbMode starts checked and nothing unchecks it, so OK writes Kind 0 with the combo index as
    // decimal text; "Outdoor" gives "2". The max keeps an empty combo's -1 out.
    connect(btnOK, &QPushButton::clicked, this, [this] {
        if (FAct) {
            FAct->Time = TimeToDayFraction(DateTimePicker1->time());
            if (rbMode->isChecked()) {
                FAct->Kind = 0;
                FAct->Param = std::to_string(std::max(0, cmbMode->currentIndex()));
            }
        }
        done(1);
    });
    LocalizeForm(this);
    SetModifyMode(false);
}

void TfrmAct902::SetModifyMode(bool Modify) {
    setWindowTitle(QString::fromStdString(TDevTypeTable::Caption(902) + " " + GetResString(Modify ? "IDS_ACT_MODIFY" : "IDS_ACT_ADD")));
}

void TfrmAct902::SetActItem(TActInfo* Act) {
    FAct = Act;
    if (!Act) return;
    DateTimePicker1->setTime(DayFractionToTime(Act->Time));
    if (Act->Kind == 0) {
        rbMode->setChecked(true);
        int i = 0;
        try {
            size_t used = 0;
            // Param must be a whole decimal number. With "1x", stoi stops at used 1; that, any
            // exception or an index out of range selects item 0.
            i = std::stoi(Act->Param, &used);
            if (used != Act->Param.size()) i = 0;
        } catch (...) {
            i = 0;
        }
        cmbMode->setCurrentIndex(i >= 0 && i < cmbMode->count() ? i : 0);
    }
}
