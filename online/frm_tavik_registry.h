/*
 * Declares the registration dialog. Its widget pointers stay null until the constructor creates
 * the widgets.
 */
#pragma once
// Registration of a new cloud account.
#include <QDialog>

class QLineEdit;
class QPushButton;
class TTavik;

class TfrmTavikRegistry : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTavikRegistry(TTavik& tavik, QWidget* parent = nullptr);

    QLineEdit* edAcc = nullptr;
    QLineEdit* edPwd = nullptr;
    QLineEdit* edPwd2 = nullptr;
    QLineEdit* edEmail = nullptr;
    QPushButton* btnOK = nullptr;

    QString Account() const;
    QString Password() const;

public slots:
    void btnOKClick();

private:
    // A reference member, so the TTavik passed in must outlive the dialog.
    TTavik& tavik_;
};
