#pragma once
// Adds or changes one timed action of a type-902 camera: the time of day and the image mode it
// switches to. The action is written only by OK.

#include <QDialog>

#include "devices/act_mgr.h"

class QComboBox;
class QPushButton;
class QRadioButton;
class QTimeEdit;

class TfrmAct902 : public QDialog {
public:
    explicit TfrmAct902(QWidget* parent = nullptr);
    void SetModifyMode(bool Modify);
    void SetActItem(TActInfo* Act);
    void reject() override { done(2); }

    QTimeEdit* DateTimePicker1 = nullptr;
    QRadioButton* rbMode = nullptr;
    QComboBox* cmbMode = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    TActInfo* FAct = nullptr;
};
