#pragma once
// Cruise editing of one device: the list of cruises and the one called on connect
// (TfrmCruiseSet), one cruise with its points (TfrmCruiseAdd), one point (TfrmCruiseAddPos).
// Changes reach the device's list at once and its settings file when the form closes, by the
// close button or by the frame alike.

#include <QDialog>

#include "devices/dev_types.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;
class TRemote_Dev_Base;

class TfrmCruiseAddPos : public QDialog {
public:
    TfrmCruiseAddPos(int MaxPos, QWidget* parent = nullptr);
    void reject() override { done(2); }
    QComboBox* cmbPos = nullptr;
    QSpinBox* sedTime = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};

class TfrmCruiseAdd : public QDialog {
public:
    explicit TfrmCruiseAdd(QWidget* parent = nullptr);
    void reject() override { done(2); }
    void SetCruise(const TCruise* Cruise, int MaxPos);
    void SaveTo(TCruise& Cruise) const;
    void AddPoint(int Pos, int Time);   // a row as the point form's OK makes it

    QLineEdit* edName = nullptr;
    QTreeWidget* lvList = nullptr;
    QToolButton* spbAdd = nullptr;
    QToolButton* spbModify = nullptr;
    QToolButton* spbDel = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void Renumber();
    void spbAddClick();
    void spbModifyClick();
    int FMaxPos = 16;
};

class TfrmCruiseSet : public QDialog {
public:
    explicit TfrmCruiseSet(QWidget* parent = nullptr);
    void SetDevice(TRemote_Dev_Base* Device);
    void reject() override;   // saves when changed, as the close button does
    bool Changed() const { return FChanged; }

    QTreeWidget* cmbList = nullptr;
    QToolButton* spbAdd = nullptr;
    QToolButton* spbModify = nullptr;
    QToolButton* spbDel = nullptr;
    QCheckBox* chkCallCruise = nullptr;
    QComboBox* cmbSpecCruise = nullptr;
    QPushButton* btnClose = nullptr;

    void spbAddClick();
    void spbModifyClick();
    void spbDelClick();

private:
    void FillRows();
    void RebuildCombo(int Keep);
    void UpdateButtons();
    void SaveAndClose();

    TRemote_Dev_Base* FDevice = nullptr;
    bool FChanged = false;
    bool FSaved = false;
};
