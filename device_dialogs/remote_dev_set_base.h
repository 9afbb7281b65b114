#pragma once
// What every device settings dialog shares: the alarm tab (switch, group, schedule entries edited
// in the alarm entry dialog), the recording tab (always or by schedule, schedule entries), the
// embedded parameter page, the "apply to all / to the group" buttons of both tabs, the name and
// address checks of OK and the flow around it. The device is changed only by OK; the concrete
// dialogs add their own tabs and fields.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QStringList>

#include "alarms/define_time.h"
#include "devices/discovery/lan_search.h"
#include "devices/rec_mgr.h"

class QCheckBox;
class QBoxLayout;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QWidget;
class TRemote_Dev_Base;
class TfrmParamSet_Base;

class TfrmRemote_DevSet_Base : public QDialog {
public:
    // The dialog of a type number, or null when the type has no settings dialog here.
    static TfrmRemote_DevSet_Base* CreateForType(QWidget* Owner, int DevType);
    static bool TypeHasDialog(int DevType);
    ~TfrmRemote_DevSet_Base() override;

    void SetModifyMode(bool Modify) { FModify = Modify; }
    // Where the finder that the dialog opens searches (the families' own values by default).
    void SetLanSearchNet(TLanSearchNet Net) { FLanNet = std::move(Net); }
    // Binds the device; the dialogs also read its type's entry of the type table.
    virtual void SetDevice(TRemote_Dev_Base* Device) { FDevice = Device; }
    virtual void ShowPage(int Page) = 0;
    // Loads the device into the controls (after SetDevice); a device with an empty ID leaves them
    // empty.
    void LoadDevice();
    // Closing while the embedded page waits on the camera only ends that wait; closing while the
    // account is asked waits for its answer (bounded by the account's own time-out) and then
    // cancels: the dialog never goes away under its own wait.
    void reject() override;
    bool Waiting() const { return FWaiting; }
    TfrmParamSet_Base* ParamPage() const { return FParamPage; }

    // OK's last word once the dialog's values are in the device: True lets the dialog close;
    // False with a text shows it and keeps the dialog open with everything entered; False
    // without a text closes it as cancelled.
    // While it runs the dialog shows WaitText; Cancel and closing the dialog call Cancel, which ends
    // the check's wait, and the dialog closes as cancelled once the check has answered.
    using TAcceptCheck = std::function<bool(std::string& Refusal)>;
    void SetAcceptCheck(TAcceptCheck Check, std::function<void()> Cancel = {}, std::string WaitText = {}) {
        FAcceptCheck = std::move(Check);
        FAcceptCancel = std::move(Cancel);
        FAcceptWaitText = std::move(WaitText);
    }

    QTabWidget* PageControl1 = nullptr;
    QWidget* tabDevParam = nullptr;
    QWidget* tbAlarm = nullptr;
    QWidget* tbRec = nullptr;
    QLineEdit* edName = nullptr;
    QLineEdit* edDnsID = nullptr;
    QLabel* lblDnsDescrip = nullptr;
    QLineEdit* edAuthPwd = nullptr;
    QCheckBox* chkTurn = nullptr;
    QPushButton* spbFind = nullptr;
    QCheckBox* chkAlarmEnable = nullptr;
    QLabel* lblAlarmGroup = nullptr;
    QLineEdit* edAlarmGroup = nullptr;
    QLabel* lblAlarmSch = nullptr;
    QTreeWidget* lvAlarmSch = nullptr;
    QPushButton* btnAlarmAdd = nullptr;
    QPushButton* btnAlarmModify = nullptr;
    QPushButton* btnAlarmDel = nullptr;
    QPushButton* btnAlarmClear = nullptr;
    QCheckBox* chkRecEnable = nullptr;
    QRadioButton* rbRec_All = nullptr;
    QRadioButton* rbRec_Schedule = nullptr;
    QTreeWidget* lstTime = nullptr;
    QPushButton* btnTimeAdd = nullptr;
    QPushButton* btnTimeModify = nullptr;
    QPushButton* btnTimeDel = nullptr;
    QPushButton* btnTimeClear = nullptr;
    QPushButton* btnApplyRecAll = nullptr;
    QPushButton* btnApplyRecOneGroup = nullptr;       // Tag 1
    QPushButton* btnApplyAlarmAll = nullptr;
    QPushButton* btnApplyAlarmOneGroup = nullptr;     // Tag 1
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* lblWait = nullptr;          // what OK's check waits for, while it waits

protected:
    TfrmRemote_DevSet_Base(QWidget* parent, const char* Name);

    TLanSearchNet FLanNet;

    // Building, called by the concrete dialog's constructor in its tab order. Extra adds the
    // dialog's own rows below the alarm group (from row Row on, which it advances).
    QWidget* NewTab(const char* Name, const char* Text);
    void BuildAlarmTab(const std::function<void(QGridLayout* Grid, int& Row)>& Extra = nullptr);
    void BuildRecTab();
    // OK and Cancel below the tabs, the form's texts; call last.
    void FinishCreate(QBoxLayout* Root);

    // Loading, in this order, only for a device with an ID.
    virtual void LoadControls(TRemote_Dev_Base& D) = 0;
    void LoadLists(TRemote_Dev_Base& D);
    virtual void LoadPage(TRemote_Dev_Base& D) = 0;
    // The embedded page of a type, bound to the device and asking this dialog for the connection.
    void MakeParamPage(int Type);

    // The enable rules; the dialogs add their own controls' rules.
    void UpdateEnables();
    virtual void UpdateOwnEnables() {}

    // OK: the dialog's checks and its own fields into the device; False stops (message shown).
    virtual bool CheckAndSave() = 0;
    // The checks every dialog makes on the name; AnyChars skips the forbidden-character check.
    bool CheckName(bool AnyChars);
    // Address Key (as the device list knows it) taken by another device: the refusal, naming Shown.
    bool CheckAddressFree(const std::string& Key, const std::string& Shown);
    // Refuses with a message, focuses the field, selects the address tab when asked.
    bool Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool AddressTab);
    virtual QWidget* AddressTab() const = 0;
    // The recording and alarm tabs into the device.
    void SaveRecTab(TRemote_Dev_Base& D);
    void SaveAlarmTab(TRemote_Dev_Base& D);
    int RecTypeOfControls() const;
    std::vector<TRecTimeItem> TimeCopies() const;
    std::vector<TDefineTime> AlarmCopies() const;

    // The connection the embedded page talks to: the dialog's current values.
    virtual void GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) = 0;
    // "Apply to ...": what else a device of the other ones takes from the tab.
    virtual void ApplyRecExtra(TRemote_Dev_Base& D) { (void)D; }
    virtual void ApplyAlarmExtra(TRemote_Dev_Base& D) { (void)D; }

    bool AlarmEntryExists(const TDefineTime& Entry) const;

    // The signed-in account lists every device and gives each its name and password again at the
    // next sign-in: a changed name or password goes to the account before the device takes it.
    // False keeps the dialog open (the refusal shown) or closes it (closed meanwhile). Not signed
    // in, nothing is asked: the change stays on this computer.
    bool UpdateAccount(const std::string& Name, const std::string& Pwd);
    // The same for a change that has happened already (the camera took it): nothing is shown.
    void TellAccount(const std::string& Name, const std::string& Pwd);

    static std::string Trimmed(const QLineEdit* E);
    static QLineEdit* NewEdit(QWidget* Parent, const char* Name, int MaxLength, bool EnterMoves);
    static QLabel* NewLabel(QWidget* Parent, const char* Name, const char* Text);
    static QCheckBox* NewCheck(QWidget* Parent, const char* Name, const char* Text);
    static QTreeWidget* NewList(QWidget* Parent, const char* Name, const QStringList& Columns);
    // The two "apply" buttons of a tab (the group one with Tag 1), left of the tab's entry buttons.
    static QHBoxLayout* ApplyRow(QWidget* Tab, QPushButton*& All, const char* AllName, QPushButton*& Group,
                                       const char* GroupName, std::initializer_list<QPushButton*> Entries);

    TRemote_Dev_Base* FDevice = nullptr;
    bool FModify = false;
    int FSubType = 0;
    TfrmParamSet_Base* FParamPage = nullptr;
    bool FWaiting = false;   // the account is asked (a local loop runs)
    bool FAbandon = false;   // a close came meanwhile

private:
    // The device's ID in the account: the cloud ID its row is matched by at sign-in.
    std::string AccountDevID() const;

    void btnOKClick();
    void btnAlarmAddClick();
    void btnAlarmModifyClick();
    void ApplyRec(bool OneGroup);
    void ApplyAlarm(bool OneGroup);

    TAcceptCheck FAcceptCheck;
    std::function<void()> FAcceptCancel;
    std::string FAcceptWaitText;
    bool FChecking = false;     // OK's check runs (it may process events)
    bool FCloseAsked = false;   // a close came meanwhile
    std::vector<std::unique_ptr<TRecTimeItem>> FTimes;
    std::vector<std::unique_ptr<TDefineTime>> FAlarmSch;
};
