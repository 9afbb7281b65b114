#pragma once
// Recovery of a forgotten cloud password: account and e-mail, then the code sent by e-mail.
#include <QDialog>

class QLineEdit;
class QPushButton;
class QWidget;
class TTavik;

class TfrmTavikGetPwd : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTavikGetPwd(TTavik& tavik, QWidget* parent = nullptr);

    QWidget* plAcc = nullptr;
    QLineEdit* edAcc = nullptr;
    QLineEdit* edEmail = nullptr;
    QWidget* plCode = nullptr;
    QLineEdit* edCode = nullptr;
    QLineEdit* edPwd = nullptr;
    QLineEdit* edPwd2 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnPrev = nullptr;

    int Step() const { return step_; }
    // The recovered account and its new password (after the form ended with OK).
    QString Account() const;
    QString Password() const;
    void SetStep(int step);

public slots:
    void btnOKClick();
    void btnPrevClick();

private:
    TTavik& tavik_;
    int step_ = 0;
};
