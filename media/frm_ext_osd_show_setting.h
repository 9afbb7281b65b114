// Which of the nine extended on-screen text lines a cell shows.
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class TfrmExtOSDShowSetting : public QDialog {
public:
    explicit TfrmExtOSDShowSetting(QWidget* parent = nullptr);
    void SetFlags(const bool Show[9]);
    void GetFlags(bool Show[9]) const;
    QCheckBox* chk[9] = {};
    QPushButton *btnOK = nullptr, *btnCancel = nullptr;
};

// Modal; True on OK with the boxes copied into Show, else Show untouched.
bool ShowExtOSDSetting(QWidget* Owner, bool Show[9]);
