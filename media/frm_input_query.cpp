/*
 * Builds a modal dialog with a prompt label, one line edit and OK/Cancel buttons. ShowInputQuery
 * fills in the caption, prompt and current value, runs the dialog and, only on OK, writes the
 * trimmed text back.
 */
#include "frm_input_query.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"

TfrmInputQuery::TfrmInputQuery(QWidget* parent) : QDialog(parent) {
    setObjectName("frmInputQuery");
    auto* lay = new QVBoxLayout(this);
    lblName = new QLabel(this);
    lblName->setObjectName("lblName");
    edValue = new QLineEdit(this);
    edValue->setObjectName("edValue");
    lay->addWidget(lblName);
    lay->addWidget(edValue);
    lay->addLayout(kv::OkCancelRow(this, btnOK, btnCancel));
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm(this);
    // The button texts are set after LocalizeForm, so they replace any text it put on these
    // buttons.
    btnOK->setText(QString::fromStdString(GetResString("IDS_OK")));
    btnCancel->setText(QString::fromStdString(GetResString("IDS_CANCEL")));
}

bool ShowInputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value) {
    // One static flag is shared by every call. A call made while a dialog is still in exec answers
    // false and leaves Value alone. The flag is cleared before the result is read.
    static bool open = false;
    if (open) return false;
    open = true;
    TfrmInputQuery dlg;
    dlg.setWindowTitle(QString::fromStdString(Caption));
    dlg.lblName->setText(QString::fromStdString(Prompt));
    dlg.edValue->setText(QString::fromStdString(Value));
    const bool ok = dlg.exec() == QDialog::Accepted;
    open = false;
    if (!ok) return false;
    // Surrounding blanks are dropped: "  abc " comes back as "abc".
    Value = dlg.edValue->text().trimmed().toStdString();
    return true;
}
