/*
 * A modal four-way question: each button stores its code and closes the dialog, and Ask returns
 * that code along with the state of the "do not ask again" box.
 */
#include "frm_avi_detect_confirm.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"

TfrmAviDetectConfirm::TfrmAviDetectConfirm(QWidget* parent) : QDialog(parent) {
    setObjectName("frmAviDetectConfirm");
    auto* lay = new QVBoxLayout(this);
    chkNotShow = new QCheckBox("Do not ask again", this);
    chkNotShow->setObjectName("chkNotShow");
    lay->addWidget(chkNotShow);
    auto* row = new QHBoxLayout();
    // Each button's code is captured by its own lambda, so one loop wires all four.
    const struct { QPushButton** b; const char* name; const char* text; int code; } buttons[] = {
        {&btnAdd, "btnAdd", "Add", Add}, {&btnIgnore, "btnIgnore", "Ignore", Ignore},
        {&btnPause, "btnPause", "Pause", Pause}, {&btnStop, "btnStop", "Stop", Stop}};
    for (const auto& b : buttons) {
        *b.b = new QPushButton(b.text, this);
        (*b.b)->setObjectName(b.name);
        row->addWidget(*b.b);
        connect(*b.b, &QPushButton::clicked, this, [this, code = b.code] {
            answer_ = code;
            accept();
        });
    }
    lay->addLayout(row);
    LocalizeForm(this);
}

int TfrmAviDetectConfirm::Ask(bool& NotShow) {
    // Reset before each exec, so a dialog closed any other way returns Add.
    answer_ = Add;
    exec();
    NotShow = chkNotShow->isChecked();
    return answer_;
}
