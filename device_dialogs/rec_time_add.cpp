/*
 * A dialog that edits one recording-schedule entry: seven weekday boxes, two "all/none" labels and
 * a start and an end time. SetEntry copies a TRecTimeItem into the controls, and OK copies them
 * back into that same object. Times move between the entry and the pickers as fractions of a day,
 * with the two free functions converting each way. OK closes with result 1 and Cancel with result
 * 2.
 */
#include "device_dialogs/rec_time_add.h"

#include <cmath>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTime>
#include <QTimeEdit>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "platform/desktop/desktop_services.h"

// 86,400,000 ms in a day, so 6:00:00 (21,600,000 ms) gives 0.25.
double TimeToDayFraction(const QTime& t) { return t.msecsSinceStartOfDay() / 86400000.0; }

// Only the fractional part counts: 1.25 and -0.75 both map to 0.25, which is 6:00:00.
QTime DayFractionToTime(double f) {
    double frac = f - std::floor(f);
    // The 1e-6 nudge keeps a value like 43199.9999 from truncating one second short of 12:00:00.
    int sec = static_cast<int>(frac * 86400.0 + 1e-6);   // the shown time drops parts of a second
    // A fraction just under 1 plus the nudge can reach 86400, so it is clamped to 23:59:59.
    if (sec >= 86400) sec = 86399;
    return QTime(0, 0).addSecs(sec);
}

TfrmRecTime_Add::TfrmRecTime_Add(QWidget* parent) : QDialog(parent) {
    setObjectName("frmRecTime_Add");
    setWindowTitle("Schedule");
    auto* grid = new QGridLayout(this);
    static const char* days[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    auto* week = new QHBoxLayout();
    for (int i = 0; i < 7; ++i) {
        chkWeek[i] = new QCheckBox(days[i], this);
        chkWeek[i]->setObjectName(QString("chkWeek%1").arg(i + 1));
        week->addWidget(chkWeek[i]);
    }
    grid->addLayout(week, 0, 0, 1, 4);
    lblSelWeek = new QLabel("Select all", this);
    lblSelWeek->setObjectName("lblSelWeek");
    // eventFilter reads Tag: 1 checks every day and 0 clears them.
    lblSelWeek->setProperty("Tag", 1);
    lblUnSelWeek = new QLabel("Clear all", this);
    lblUnSelWeek->setObjectName("lblUnSelWeek");
    lblUnSelWeek->setProperty("Tag", 0);
    for (QLabel* l : {lblSelWeek, lblUnSelWeek}) {
        l->setCursor(Qt::PointingHandCursor);
        l->installEventFilter(this);
    }
    grid->addWidget(lblSelWeek, 1, 0);
    grid->addWidget(lblUnSelWeek, 1, 1);
    auto* lblStart = new QLabel("Start", this);
    lblStart->setObjectName("lblStart");
    auto* lblEnd = new QLabel("End", this);
    lblEnd->setObjectName("lblEnd");
    DateTimePicker1 = new QTimeEdit(this);
    DateTimePicker1->setObjectName("DateTimePicker1");
    DateTimePicker2 = new QTimeEdit(this);
    DateTimePicker2->setObjectName("DateTimePicker2");
    for (QTimeEdit* e : {DateTimePicker1, DateTimePicker2}) e->setDisplayFormat("H:mm:ss");
    grid->addWidget(lblStart, 2, 0);
    grid->addWidget(DateTimePicker1, 2, 1);
    grid->addWidget(lblEnd, 2, 2);
    grid->addWidget(DateTimePicker2, 2, 3);
    grid->addLayout(kv::OkCancelRow(this, btnOk, btnCancel, "btnOk", false), 3, 0, 1, 4);
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    // Cancel gives the same result 2 as reject() in the header.
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    LocalizeForm(this);
}

// A mouse release on either label sets all seven boxes at once. Returning true consumes the event,
// and everything else goes to QDialog.
bool TfrmRecTime_Add::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && (watched == lblSelWeek || watched == lblUnSelWeek)) {
        const bool on = watched->property("Tag").toInt() == 1;
        for (QCheckBox* c : chkWeek) c->setChecked(on);
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The pointer is kept even when null. The controls then keep their defaults and OK writes nothing.
void TfrmRecTime_Add::SetEntry(TRecTimeItem* Entry) {
    FEntry = Entry;
    if (!Entry) return;
    // Only a stored 1 counts as a checked day; any other value leaves the box clear.
    for (int i = 0; i < 7; ++i) chkWeek[i]->setChecked(Entry->Days[i] == 1);
    DateTimePicker1->setTime(DayFractionToTime(Entry->Start));
    DateTimePicker2->setTime(DayFractionToTime(Entry->End));
}

// At least one day must be checked. Otherwise a warning is shown and the dialog stays open.
void TfrmRecTime_Add::btnOkClick() {
    bool any = false;
    for (QCheckBox* c : chkWeek) any = any || c->isChecked();
    if (!any) {
        kv::DlgMessage(GetResString("IDS_SEL_WEEK"), "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING, this);
        return;
    }
    if (FEntry) {
        // Days are written back as 1 or 0, and the times as day fractions.
        for (int i = 0; i < 7; ++i) FEntry->Days[i] = chkWeek[i]->isChecked() ? 1 : 0;
        FEntry->Start = TimeToDayFraction(DateTimePicker1->time());
        FEntry->End = TimeToDayFraction(DateTimePicker2->time());
    }
    done(1);
}
