#pragma once
// The dialog of one alarm schedule entry of a device: weekdays, time window, triggers, duration
// and the actions, each action with its option panel shown inside the dialog. OK applies every
// action's options into the device INI before the entry is accepted.

#include <QDialog>

#include <functional>

#include "alarms/define_time.h"

class QCheckBox;
class QFrame;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class TRemote_Dev_Base;
class TAlarm_Mgr;

class TfrmAlarmTime_Add2 : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAlarmTime_Add2(QWidget* Parent = nullptr);
    ~TfrmAlarmTime_Add2() override;   // frees the option panels of every item

    void SetDevice(TRemote_Dev_Base* Device);
    // Answers whether an entry equal to the given one exists already (Add only).
    void SetExistsCheck(std::function<bool(const TDefineTime&)> Check) { FExists = std::move(Check); }
    void LoadEntry(const TDefineTime& Entry);
    void SaveEntry(TDefineTime& Entry);
    // What OK does; True when the dialog accepted.
    bool TryAccept();

    QCheckBox* chkWeek[7] = {};
    QLabel *lblSelWeek = nullptr, *lblUnSelWeek = nullptr, *lblSelTrigger = nullptr, *lblUnSelTrigger = nullptr;
    QTimeEdit *DateTimePicker1 = nullptr, *DateTimePicker2 = nullptr;
    QCheckBox* chkMD = nullptr;
    QCheckBox* chkGPI[4] = {};
    QSpinBox* edAlarmTime = nullptr;
    QListWidget* CheckListBox1 = nullptr;
    QFrame* plItem = nullptr;
    QPushButton *btnOk = nullptr, *btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void ShowSelectedPanel();
    TAlarm_Mgr* Mgr() const;
    TRemote_Dev_Base* FDevice = nullptr;
    std::function<bool(const TDefineTime&)> FExists;
    QWidget* FVisible = nullptr;
};
