#pragma once
// Change of the signed-in account's password.
#include <QDialog>

class QLineEdit;
class QPushButton;
class TTavik;
class TAuthData;

class TfrmModifyTavikPwd : public QDialog {
    Q_OBJECT
public:
    // auth may be null; when given and its automatic login is this account, its stored password
    // follows the change.
    TfrmModifyTavikPwd(TTavik& tavik, TAuthData* auth, QWidget* parent = nullptr);

    QLineEdit* edOldPwd = nullptr;
    QLineEdit* edNewPwd = nullptr;
    QLineEdit* edNewPwd2 = nullptr;
    QPushButton* btnOK = nullptr;

public slots:
    void btnOKClick();

private:
    TTavik& tavik_;
    TAuthData* auth_;
};
