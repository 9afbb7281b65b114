#pragma once
// Small builders the option panels of the notification items share: labelled controls named as
// designed, the information box of a rejected input, and handing a worker's result back to a
// panel that may be gone by then.

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <string>

#include "core/lang.h"
#include "platform/qt/post_call.h"
#include "platform/thread.h"

namespace kv {

inline QLabel* PanelLabel(QWidget* Parent, const char* Name, const std::string& Key) {
    auto* l = new QLabel(Parent);
    l->setObjectName(Name);
    if (!Key.empty()) l->setText(QString::fromStdString(GetResString(Key)));
    return l;
}

inline QLineEdit* PanelEdit(QWidget* Parent, const char* Name, int MaxLength = 260) {
    auto* e = new QLineEdit(Parent);
    e->setObjectName(Name);
    e->setMaxLength(MaxLength);
    return e;
}

inline QCheckBox* PanelCheck(QWidget* Parent, const char* Name, const std::string& Key) {
    auto* c = new QCheckBox(Parent);
    c->setObjectName(Name);
    if (!Key.empty()) c->setText(QString::fromStdString(GetResString(Key)));
    return c;
}

inline QPushButton* PanelButton(QWidget* Parent, const char* Name, const std::string& Key) {
    auto* b = new QPushButton(Parent);
    b->setObjectName(Name);
    if (!Key.empty()) b->setText(QString::fromStdString(GetResString(Key)));
    return b;
}

// A row of a panel's grid: the label (named as designed, its text from Key) and the field beside it.
inline void PanelRow(QGridLayout* Grid, int Row, const char* LabelName, const std::string& Key, QWidget* Field) {
    Grid->addWidget(PanelLabel(Grid->parentWidget(), LabelName, Key), Row, 0);
    Grid->addWidget(Field, Row, 1);
}

inline QString QStr(const std::string& s) { return QString::fromStdString(s); }
inline std::string Str(const QString& s) { return s.toStdString(); }
inline std::string TrimmedText(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

// The rejected-input box ("IDS_INFORMATION"), then the named control gets the focus.
void RejectInput(const std::string& TextKey, QWidget* Control, const std::string& CaptionKey = "IDS_INFORMATION");
// An ApplyToItem that refuses its input: the box as above, ErrorControl = the control's name; 0.
int RefuseApply(const std::string& TextKey, QWidget* Control, std::string& ErrorControl);

// Runs Work on a worker thread; Done runs on the UI thread afterwards, unless Guard is gone.
template <class R>
void RunPanelWork(QWidget* Guard, std::function<R()> Work, std::function<void(const R&)> Done) {
    const kv::LifeFlag alive = kv::WatchLife(Guard);
    kv::RunDetached("panel-work", [alive, Work = std::move(Work), Done = std::move(Done)](kv::Thread&) {
        R r = Work();
        // Checked on the UI thread: the panel may go while the work runs.
        kv::PostToUi([alive, Done, r] {
            if (*alive) Done(r);
        });
    });
}

}  // namespace kv
