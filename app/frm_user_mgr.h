#pragma once
// The operator manager: the tree of operators below the current one (each row names the operator
// who created it), the rights of the selected one, and the commands to add, edit, delete, copy
// and paste operators and to change passwords. Every change is checked against the current
// operator's rights; the database is written only after the sub-form answered OK.

#include <string>
#include <vector>

#include <QDialog>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

// One row of table users.
struct TUserRow {
    std::string name, password, upmgr;
    int auth = 0;
    std::string devs, dateline;
    int accnum = 0, forbidtype = 0;
    std::string rname, tel, addr;
};

class TfrmUserMgr : public QDialog {
    Q_OBJECT
public:
    static constexpr int WM_USERMGR_PROBE = 2171;   // answered 1 by the manager

    explicit TfrmUserMgr(QWidget* parent = nullptr);

    void SetRightsList(int Rights, const std::string& DevsText);
    void spbAddClick();
    void spbModifyAuthClick();
    void spbDelClick();
    void spbModifyPwdClick();
    void CopyOperator();
    void PasteOperator();
    QTreeWidgetItem* FindNode(const std::string& Name) const;
    void SelectNode(const std::string& Name);

    QTreeWidget* TreeView;
    QListWidget* lvAuth;
    QToolButton* spbAdd;
    QToolButton* spbDel;
    QToolButton* spbModifyAuth;
    QToolButton* spbModifyPwd;
    QPushButton* btnClose;
    QCheckBox* chkAuthLogin;
    QLabel* lblPreAuthLogin;
    QLabel* lblTitle;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildTree();
    void AddChildren(QTreeWidgetItem* node, std::vector<std::string>& seen);
    void SelectionChanged();
    std::vector<std::pair<std::string, std::string>> EditorDeviceList() const;
    std::string SelectedName() const;
    std::string copied_;
};

// Table users (bound parameters; names compared without regard to case).
namespace usersdb {
bool Get(const std::string& name, TUserRow& row);
std::vector<std::string> Children(const std::string& upmgr);
bool Append(const TUserRow& row);
bool UpdateEdit(const TUserRow& row);                       // password, auth, devs, rname, tel, addr
bool UpdatePassword(const std::string& name, const std::string& stored);
bool DeleteTree(const std::string& name);                    // the operator and everyone below him
}  // namespace usersdb
