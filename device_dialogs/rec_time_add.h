#pragma once
// Edits one entry of a week schedule: the days and the start and end of the daily window.
// The entry is written only by OK; Cancel leaves it as it was.

#include <QDialog>

#include "devices/rec_mgr.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimeEdit;

class TfrmRecTime_Add : public QDialog {
public:
    explicit TfrmRecTime_Add(QWidget* parent = nullptr);
    void SetEntry(TRecTimeItem* Entry);
    void reject() override { done(2); }

    QCheckBox* chkWeek[7] = {};   // Monday .. Sunday
    QTimeEdit* DateTimePicker1 = nullptr;
    QTimeEdit* DateTimePicker2 = nullptr;
    QLabel* lblSelWeek = nullptr;
    QLabel* lblUnSelWeek = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void btnOkClick();
    TRecTimeItem* FEntry = nullptr;
};

// Fraction of a day <-> time of day (whole seconds).
double TimeToDayFraction(const class QTime& t);
class QTime DayFractionToTime(double f);
