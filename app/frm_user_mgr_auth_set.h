#pragma once
// The rights-and-devices editor of an operator, its descendant that adds and edits operators,
// and the password form. An operator can hand out only the rights and devices he holds himself.

#include <string>
#include <utility>
#include <vector>

#include <QDialog>

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;

class TfrmUserMgr_AuthSet : public QDialog {
    Q_OBJECT
public:
    explicit TfrmUserMgr_AuthSet(QWidget* parent = nullptr);

    // Boxes enabled for the rights CurrentRights holds, checked for those of Rights; the devices
    // (ID, name) listed, checked when ";" + ID + ";" occurs in DevsText.
    void LoadRights(int CurrentRights, int Rights, const std::string& DevsText,
                    const std::vector<std::pair<std::string, std::string>>& DeviceList);
    int GetRights() const;        // the bits of the checked boxes
    std::string GetDevs() const;  // ";" + each checked ID + ";"

    QCheckBox* RightBox(int bit) const;

    QCheckBox* chk_Auth_AddSub;
    QCheckBox* chk_Auth_View;
    QCheckBox* chk_Auth_SetDev;
    QCheckBox* chk_Auth_ViewHis;
    QCheckBox* chk_Auth_SetSys;
    QCheckBox* chk_Auth_LogView;
    QCheckBox* chk_Auth_LogMgr;
    QCheckBox* chk_Auth_Close;
    QCheckBox* chk_Auth_ViewAlarm;
    QCheckBox* chk_Auth_DelAlarm;
    QCheckBox* chk_Auth_DelRec;
    QCheckBox* chk_Auth_AddDev;
    QTreeWidget* lvDevs;
    QToolButton* spbSelAll;
    QToolButton* spbUnselAll;
    QPushButton* btnOK;
    QPushButton* btnCancel;

protected:
    virtual void btnOKClick();
    void SetAllDevs(int mode);     // 0 check, 1 uncheck, 2 invert
    void SetAllRights(int mode);   // enabled boxes only
    QVBoxLayout* top_;             // the descendant puts its fields here
    QGridLayout* rightsGrid_;
    QHBoxLayout* devButtons_;
    bool wasSuper_ = false;
};

class TfrmUserMgr_AddUser : public TfrmUserMgr_AuthSet {
    Q_OBJECT
public:
    explicit TfrmUserMgr_AddUser(bool Modify, QWidget* parent = nullptr);
    bool IsModify() const { return modify_; }

    QLineEdit* edID;
    QLineEdit* edPwd;
    QLineEdit* edPwd2;
    QLineEdit* edName;
    QLineEdit* edTel;
    QLineEdit* edAddr;
    QToolButton* spbDeSel;
    QToolButton* spbAuth_SelAll;
    QToolButton* spbAuth_UnselAll;
    QToolButton* spbAuth_DeSel;

    void btnOKClick() override;

private:
    bool modify_;
};

class TfrmUserMgr_ModifyPwd : public QDialog {
    Q_OBJECT
public:
    TfrmUserMgr_ModifyPwd(const std::string& CurrentPwd, QWidget* parent = nullptr);
    void btnOKClick();

    QLineEdit* edOldPwd;
    QLineEdit* edNewPwd;
    QLineEdit* edNewPwd2;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    std::string current_;
};
