#include "device_dialogs/dlg_util.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "core/lang.h"
#include "platform/desktop/desktop_services.h"

namespace kv {
namespace {
class EnterFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                if (auto* w = qobject_cast<QWidget*>(watched)) {
                    QWidget* next = w->nextInFocusChain();
                    while (next && next != w && !(next->focusPolicy() & Qt::TabFocus && next->isEnabled() && next->isVisibleTo(w->window())))
                        next = next->nextInFocusChain();
                    if (next && next != w) next->setFocus(Qt::TabFocusReason);
                }
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};
}  // namespace

int RunDialog(QDialog& dlg) { return dlg.exec(); }

bool InputQuery(const std::string& caption, const std::string& prompt, std::string& text, QWidget* parent) {
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, QString::fromStdString(caption), QString::fromStdString(prompt),
                                                 QLineEdit::Normal, QString::fromStdString(text), &ok);
    if (ok) text = answer.toStdString();
    return ok;
}

int DlgMessage(const std::string& text, const std::string& captionKey, unsigned flags, QWidget* parent) {
    return Desktop().MessageBox(text, GetResString(captionKey), flags, parent);
}

QPushButton* MakeDlgButton(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

void MakeEntryButtons(QWidget* parent, const std::string& prefix, QPushButton*& add, QPushButton*& modify,
                      QPushButton*& del, QPushButton*& clear) {
    add = MakeDlgButton(parent, (prefix + "Add").c_str(), "Add");
    modify = MakeDlgButton(parent, (prefix + "Modify").c_str(), "Modify");
    del = MakeDlgButton(parent, (prefix + "Del").c_str(), "Delete");
    clear = MakeDlgButton(parent, (prefix + "Clear").c_str(), "Clear");
}

void EnterMovesFocus(QLineEdit* edit) { edit->installEventFilter(new EnterFilter(edit)); }

WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace kv
