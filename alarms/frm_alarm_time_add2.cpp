/*
 * A dialog for editing one alarm schedule entry. It holds weekday boxes, a start/end time window,
 * motion and input trigger boxes, a duration spin box, and a checkable list of the device's alarm
 * action items; the selected item's options panel from the alarm manager is shown in the
 * right-hand frame. SetDevice has to run before LoadEntry, because ticking action ids needs the
 * list rows, and row i of the list stands for manager item i throughout. SaveEntry rebuilds an
 * entry from the widgets. TryAccept checks weekdays and triggers, lets each item apply its options
 * to the device INI, and rejects duplicates through FExists before accepting.
 */
#include "alarms/frm_alarm_time_add2.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cmath>

#include "alarms/alarm_mgr.h"
#include "alarms/alarm_panel_util.h"
#include "devices/remote_dev_base.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"

namespace {

// The rounded milliseconds are clamped to 0..86399999, so a fraction of 1.0 or more still gives a
// valid QTime (23:59:59.999).
QTime ToQTime(double Fraction) {
    const int64_t ms = TimeOfDayMs(Fraction);
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::clamp<int64_t>(ms, 0, 86399999)));
}

// This is the inverse of ToQTime: 12:00:00 gives 0.5.
double FromQTime(const QTime& t) { return t.msecsSinceStartOfDay() / 86400000.0; }

// A link-like label whose click runs Fn.
class ClickLabel : public QLabel {
public:
    ClickLabel(QWidget* Parent, std::function<void()> Fn) : QLabel(Parent), FFn(std::move(Fn)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // The callback runs on any mouse release over the label, with no check of where the press
    // began.
    void mouseReleaseEvent(QMouseEvent*) override {
        if (FFn) FFn();
    }

private:
    std::function<void()> FFn;
};

// Icons come with red as their transparent colour.
QIcon IconOf(QImage img) {
    if (img.isNull()) return {};
    // Converting to 32-bit ARGB lets each pixel be read and written in place as a QRgb.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Pixels whose RGB is pure red become fully transparent, whatever their alpha was.
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0xFFFFFF) == 0xFF0000) line[x] = 0;
    }
    return QIcon(QPixmap::fromImage(img));
}

}  // namespace

TfrmAlarmTime_Add2::TfrmAlarmTime_Add2(QWidget* Parent) : QDialog(Parent) {
    setObjectName("frmAlarmTime_Add2");
    setWindowTitle(kv::QStr(GetResString("IDS_ALARMTIMEADD")));
    auto* root = new QHBoxLayout(this);
    auto* left = new QGridLayout();
    root->addLayout(left);
    int r = 0;
    // The seven boxes go in rows of four: i / 4 picks the row and i % 4 the column, so indices
    // 4..6 land on row r + 1.
    for (int i = 0; i < 7; ++i) {
        chkWeek[i] = kv::PanelCheck(this, ("chkWeek" + std::to_string(i + 1)).c_str(), "IDS_WEEK_" + std::to_string(i + 1));
        left->addWidget(chkWeek[i], r + i / 4, i % 4);
    }
    // This steps past the two weekday rows.
    r += 2;
    auto setWeek = [this](bool on) {
        for (QCheckBox* c : chkWeek) c->setChecked(on);
    };
    lblSelWeek = new ClickLabel(this, [setWeek] { setWeek(true); });
    lblSelWeek->setObjectName("lblSelWeek");
    lblSelWeek->setProperty("tag", 1);
    lblSelWeek->setText(kv::QStr(GetResString("IDS_SELALL")));
    lblUnSelWeek = new ClickLabel(this, [setWeek] { setWeek(false); });
    lblUnSelWeek->setObjectName("lblUnSelWeek");
    lblUnSelWeek->setText(kv::QStr(GetResString("IDS_SELNONE")));
    left->addWidget(lblSelWeek, r, 0);
    left->addWidget(lblUnSelWeek, r++, 1);
    DateTimePicker1 = new QTimeEdit(QTime(0, 0, 0), this);
    DateTimePicker1->setObjectName("DateTimePicker1");
    DateTimePicker1->setDisplayFormat("H:mm:ss");
    DateTimePicker2 = new QTimeEdit(QTime(23, 59, 59), this);
    DateTimePicker2->setObjectName("DateTimePicker2");
    DateTimePicker2->setDisplayFormat("H:mm:ss");
    left->addWidget(kv::PanelLabel(this, "lblTime", "IDS_ALARMTIMESPAN"), r, 0);
    left->addWidget(DateTimePicker1, r, 1);
    left->addWidget(DateTimePicker2, r++, 2);
    chkMD = kv::PanelCheck(this, "chkMD", "IDS_TRI_MOTIONDETECTION");
    left->addWidget(chkMD, r++, 0, 1, 2);
    // The four input boxes map to Inputs 1..4; LoadEntry and SaveEntry leave Inputs 5..8
    // untouched.
    for (int i = 0; i < 4; ++i) {
        chkGPI[i] = kv::PanelCheck(this, ("chkGPI" + std::to_string(i + 1)).c_str(), "");
        chkGPI[i]->setText(kv::QStr(GetResString("IDS_TRI_GPI") + std::to_string(i + 1)));
        left->addWidget(chkGPI[i], r, i);
    }
    ++r;
    auto setTrig = [this](bool on) {
        chkMD->setChecked(on);
        for (QCheckBox* c : chkGPI) c->setChecked(on);
    };
    lblSelTrigger = new ClickLabel(this, [setTrig] { setTrig(true); });
    lblSelTrigger->setObjectName("lblSelTrigger");
    lblSelTrigger->setProperty("tag", 1);
    lblSelTrigger->setText(kv::QStr(GetResString("IDS_SELALL")));
    lblUnSelTrigger = new ClickLabel(this, [setTrig] { setTrig(false); });
    lblUnSelTrigger->setObjectName("lblUnSelTrigger");
    lblUnSelTrigger->setText(kv::QStr(GetResString("IDS_SELNONE")));
    left->addWidget(lblSelTrigger, r, 0);
    left->addWidget(lblUnSelTrigger, r++, 1);
    edAlarmTime = new QSpinBox(this);
    edAlarmTime->setObjectName("edAlarmTime");
    edAlarmTime->setRange(0, 65535);
    edAlarmTime->setValue(30);
    left->addWidget(kv::PanelLabel(this, "lblAlarmTime", "IDS_ALARMDURATION"), r, 0);
    left->addWidget(edAlarmTime, r++, 1);
    CheckListBox1 = new QListWidget(this);
    CheckListBox1->setObjectName("CheckListBox1");
    CheckListBox1->setIconSize(QSize(16, 16));
    left->addWidget(CheckListBox1, r++, 0, 1, 4);
    auto* buttons = new QHBoxLayout();
    btnOk = kv::PanelButton(this, "btnOk", "IDS_OK");
    btnCancel = kv::PanelButton(this, "btnCancel", "IDS_CANCEL");
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    left->addLayout(buttons, r, 0, 1, 4);
    plItem = new QFrame(this);
    plItem->setObjectName("plItem");
    plItem->setMinimumSize(360, 380);
    root->addWidget(plItem, 1);
    connect(CheckListBox1, &QListWidget::currentRowChanged, this, [this] { ShowSelectedPanel(); });
    // Ticking or unticking a row enables or disables the options of the manager item at that same
    // index.
    connect(CheckListBox1, &QListWidget::itemChanged, this, [this](QListWidgetItem* it) {
        if (TAlarm_Mgr* m = Mgr()) m->SetItemOptionsEnabled(CheckListBox1->row(it), it->checkState() == Qt::Checked);
    });
    connect(btnOk, &QPushButton::clicked, this, [this] { TryAccept(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm(this);
}

TfrmAlarmTime_Add2::~TfrmAlarmTime_Add2() {
    // The item option panels are freed through the manager, and only while a device is still set.
    if (TAlarm_Mgr* m = Mgr()) m->FreeItemOptionForms();
}

TAlarm_Mgr* TfrmAlarmTime_Add2::Mgr() const {
    // This returns null when there is no device or its alarm manager is not a TAlarm_Mgr; every
    // caller checks for that.
    return FDevice ? dynamic_cast<TAlarm_Mgr*>(FDevice->GetAlarmMgr()) : nullptr;
}

void TfrmAlarmTime_Add2::SetDevice(TRemote_Dev_Base* Device) {
    FDevice = Device;
    // The rows are cleared even when no manager is available.
    CheckListBox1->clear();
    TAlarm_Mgr* m = Mgr();
    if (!m) return;
    // The blocker lasts until the function returns. While it does, filling the rows fires no
    // itemChanged, so option enablement is not touched, and setCurrentRow(0) fires no
    // currentRowChanged; showEvent shows the first panel instead.
    const QSignalBlocker block(CheckListBox1);
    for (int i = 0; i < m->ItemCount(); ++i) {
        TAI_Base* item = m->ItemAt(i);
        auto* row = new QListWidgetItem(kv::QStr(item->GetCaption()), CheckListBox1);
        // A failure while building the icon leaves the row without one.
        try {
            row->setIcon(IconOf(item->GetIcon()));
        } catch (...) {
        }
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(Qt::Unchecked);
    }
    if (CheckListBox1->count() > 0) CheckListBox1->setCurrentRow(0);
}

void TfrmAlarmTime_Add2::LoadEntry(const TDefineTime& Entry) {
    for (int i = 0; i < 7; ++i) chkWeek[i]->setChecked(Entry.WeekDays[i] == 1);
    DateTimePicker1->setTime(ToQTime(Entry.Start));
    DateTimePicker2->setTime(ToQTime(Entry.End));
    chkMD->setChecked(Entry.Motion != 0);
    for (int i = 0; i < 4; ++i) chkGPI[i]->setChecked(Entry.Inputs[i + 1] != 0);
    edAlarmTime->setValue(Entry.Duration);
    // Without a manager, only the plain fields are loaded.
    TAlarm_Mgr* m = Mgr();
    if (!m) return;
    size_t start = 0;
    const std::string& list = Entry.ActionList;
    // This walks the pieces between the 'A's the same way ActionListIds does.
    while (start <= list.size()) {
        const size_t a = list.find('A', start);
        const std::string piece = list.substr(start, a == std::string::npos ? std::string::npos : a - start);
        if (!piece.empty()) {
            int id = -1;
            try {
                size_t used = 0;
                // Text with trailing characters such as "21x", text that is not a number, and
                // out-of-range values all end as id -1.
                id = std::stoi(piece, &used);
                if (used != piece.size()) id = -1;
            } catch (...) {
                id = -1;
            }
            const int row = m->IndexOfAction(id);
            // Ticking here is not blocked, so itemChanged also enables that item's options.
            if (row >= 0 && row < CheckListBox1->count()) CheckListBox1->item(row)->setCheckState(Qt::Checked);
        }
        if (a == std::string::npos) break;
        start = a + 1;
    }
}

void TfrmAlarmTime_Add2::SaveEntry(TDefineTime& Entry) {
    for (int i = 0; i < 7; ++i) Entry.WeekDays[i] = chkWeek[i]->isChecked() ? 1 : 0;
    Entry.Start = FromQTime(DateTimePicker1->time());
    Entry.End = FromQTime(DateTimePicker2->time());
    Entry.Motion = chkMD->isChecked() ? 1 : 0;
    for (int i = 0; i < 4; ++i) Entry.Inputs[i + 1] = chkGPI[i]->isChecked() ? 1 : 0;
    // The action list is rebuilt from the ticked rows in row order: ids 21 and 30 give "A21A30".
    // Without a manager it stays empty.
    Entry.ActionList.clear();
    if (TAlarm_Mgr* m = Mgr())
        for (int i = 0; i < CheckListBox1->count(); ++i)
            if (CheckListBox1->item(i)->checkState() == Qt::Checked)
                Entry.ActionList += "A" + std::to_string(m->ItemAt(i)->GetActionID());
    Entry.Duration = edAlarmTime->value();
}

void TfrmAlarmTime_Add2::ShowSelectedPanel() {
    TAlarm_Mgr* m = Mgr();
    if (!m) return;
    QWidget* visible = nullptr;
    // Finds whichever item panel is currently visible among all the items.
    for (int i = 0; i < m->ItemCount(); ++i) {
        QWidget* p = m->GetItemOptionForm(i, nullptr, false);
        if (p && p->isVisible()) visible = p;
    }
    // Falls back to the panel remembered from the last call.
    if (!visible) visible = FVisible;
    const int row = CheckListBox1->currentRow();
    if (row < 0) return;
    // The early return above comes before this line, so every override cursor set here is restored
    // at the end.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QWidget* panel = m->GetItemOptionForm(row, plItem, true);
    m->SetItemOptionsEnabled(row, CheckListBox1->item(row)->checkState() == Qt::Checked);
    // Panels are swapped only when they differ, with a 2-pixel inset inside plItem.
    if (panel && panel != visible) {
        panel->setParent(plItem);
        panel->setGeometry(2, 2, plItem->width() - 4, plItem->height() - 4);
        panel->show();
        if (visible) visible->hide();
    }
    // The panel is remembered even when null, for resizeEvent and the next call.
    FVisible = panel;
    QApplication::restoreOverrideCursor();
}

void TfrmAlarmTime_Add2::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // This runs after the base class show, so plItem already has its size when the panel is laid
    // out.
    ShowSelectedPanel();
}

void TfrmAlarmTime_Add2::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    if (FVisible) FVisible->setGeometry(2, 2, plItem->width() - 4, plItem->height() - 4);
}

bool TfrmAlarmTime_Add2::TryAccept() {
    bool week = false;
    // At least one weekday and at least one trigger must be ticked.
    for (QCheckBox* c : chkWeek) week = week || c->isChecked();
    if (!week) {
        LangMessageBox("IDS_SEL_WEEK", "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING);
        return false;
    }
    bool trig = chkMD->isChecked();
    for (QCheckBox* c : chkGPI) trig = trig || c->isChecked();
    if (!trig) {
        LangMessageBox("IDS_SEL_Trigger", "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING);
        return false;
    }
    TAlarm_Mgr* m = Mgr();
    if (m && FDevice) {
        std::unique_ptr<kv::IniFile> ini = FDevice->OpenIni();
        if (ini) {
            for (int i = 0; i < CheckListBox1->count(); ++i) {
                std::string control;
                const bool checked = CheckListBox1->item(i)->checkState() == Qt::Checked;
                // Any result other than 0 moves on to the next item. A 0 stops acceptance: the row
                // is selected, its panel shown, and the child widget named by control gets focus,
                // with its text selected if it is a line edit.
                if (m->ApplyItemOptions(i, *ini, control, checked) != 0) continue;
                CheckListBox1->setCurrentRow(i);
                ShowSelectedPanel();
                if (QWidget* panel = m->GetItemOptionForm(i, nullptr, false)) {
                    if (auto* w = panel->findChild<QWidget*>(kv::QStr(control))) {
                        w->setFocus();
                        if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
                    }
                }
                return false;
            }
        }
    }
    // When set, FExists tests an entry built from the current widgets, and a match blocks
    // acceptance.
    if (FExists) {
        TDefineTime e;
        SaveEntry(e);
        if (FExists(e)) {
            LangMessageBox("IDS_ALARMITEMEXIST", "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING);
            return false;
        }
    }
    accept();
    return true;
}
