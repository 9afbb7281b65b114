#pragma once
// Registering an ID with the dynamic DNS service, and changing its password.
#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;

class TfrmDnsReg : public QDialog {
    Q_OBJECT
public:
    TfrmDnsReg(const std::string& host, uint16_t port, QWidget* parent = nullptr);
    QLineEdit* edID = nullptr;
    QLineEdit* edPwd = nullptr;
    QLineEdit* edPwd2 = nullptr;
    QLineEdit* edEmail = nullptr;
    QPushButton* btnApply = nullptr;
public slots:
    void btnApplyClick();
private:
    std::string FHost;
    uint16_t FPort;
};

class TfrmDnsRegModify : public QDialog {
    Q_OBJECT
public:
    // host: the edition's proxy host, as the service's password page has always been asked there.
    TfrmDnsRegModify(const std::string& host, uint16_t port, const std::string& id, QWidget* parent = nullptr);
    QLineEdit* edID = nullptr;
    QLineEdit* edOldPwd = nullptr;
    QLineEdit* edNewPwd = nullptr;
    QLineEdit* edNewPwd2 = nullptr;
    QPushButton* btnOK = nullptr;
public slots:
    void btnOKClick();
private:
    std::string FHost;
    uint16_t FPort;
};
