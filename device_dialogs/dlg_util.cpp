/*
 * Helpers the device dialogs share: running a dialog, text input, message boxes, buttons that are
 * never default, and two event filters. EnterFilter turns Return or Enter in an edit into a move
 * to the next focusable control. WideEnoughFilter recomputes an edit's minimum width whenever the
 * edit is polished or its font or style changes. Both filters have the edit as their parent, so
 * they are deleted with it.
 */
#include "device_dialogs/dlg_util.h"

#include <cmath>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>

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
                    // Walks the focus chain to the first control that takes Tab focus, is enabled
                    // and is visible in the window. The walk stops on coming back to the edit, so
                    // if no such control exists the focus stays put.
                    QWidget* next = w->nextInFocusChain();
                    while (next && next != w && !(next->focusPolicy() & Qt::TabFocus && next->isEnabled() && next->isVisibleTo(w->window())))
                        next = next->nextInFocusChain();
                    if (next && next != w) next->setFocus(Qt::TabFocusReason);
                }
                // The key is consumed even when the focus could not move, so it never reaches the
                // edit.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Keeps an edit's minimum width at what a sample text needs in the edit's font and style as they
// are now: the language file sets the font, a skin's style sheet may pad the edit at polish.
class WideEnoughFilter : public QObject {
public:
    WideEnoughFilter(QLineEdit* Edit, QString Sample) : QObject(Edit), sample_(std::move(Sample)) {
        // Fitted at once, and again on each later polish, font or style change the filter sees.
        Fit(Edit);
        Edit->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type t = event->type();
        if (t == QEvent::Polish || t == QEvent::FontChange || t == QEvent::StyleChange)
            Fit(static_cast<QLineEdit*>(watched));
        return QObject::eventFilter(watched, event);
    }

private:
    void Fit(QLineEdit* Edit) const {
        // The option describes the edit's frame the way QLineEdit does, so the style adds the same
        // frame and padding to the content size.
        QStyleOptionFrame opt;
        opt.initFrom(Edit);
        opt.lineWidth = Edit->hasFrame() ? Edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, Edit) : 0;
        opt.midLineWidth = 0;
        opt.state |= QStyle::State_Sunken;
        opt.features = QStyleOptionFrame::None;
        // QLineEdit keeps 2 pixels beside its text on either side, and the cursor after the last letter.
        const QMargins margins = Edit->textMargins();
        // Example: a sample 100.2 pixels wide rounds up to 101, plus 4 for the side gaps and 1 for
        // the cursor. With zero text margins that gives 106 before the style adds its frame.
        const int text = static_cast<int>(std::ceil(QFontMetricsF(Edit->font()).horizontalAdvance(sample_))) + 2 * 2 + 1 +
                         margins.left() + margins.right();
        const QSize need =
            Edit->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(text, Edit->fontMetrics().height()), Edit);
        // Set only when the width differs, so repeated events leave the layout alone.
        if (Edit->minimumWidth() != need.width()) Edit->setMinimumWidth(need.width());
    }
    QString sample_;
};
}  // namespace

void KeepWideEnoughFor(QLineEdit* edit, const QString& sample) {
    // The filter is owned by the edit through its QObject parent; a null edit is ignored.
    if (edit) new WideEnoughFilter(edit, sample);
}

int RunDialog(QDialog& dlg) { return dlg.exec(); }

bool InputQuery(const std::string& caption, const std::string& prompt, std::string& text, QWidget* parent) {
    bool ok = false;
    const QString answer = QInputDialog::getText(parent, QString::fromStdString(caption), QString::fromStdString(prompt),
                                                 QLineEdit::Normal, QString::fromStdString(text), &ok);
    // On cancel, text keeps its old value.
    if (ok) text = answer.toStdString();
    return ok;
}

int DlgMessage(const std::string& text, const std::string& captionKey, unsigned flags, QWidget* parent) {
    return Desktop().MessageBox(text, GetResString(captionKey), flags, parent);
}

QPushButton* MakeDlgButton(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Neither auto-default nor default, so Return in an edit does not press it.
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

// The edit owns the filter; calling this twice installs two filters.
void EnterMovesFocus(QLineEdit* edit) { edit->installEventFilter(new EnterFilter(edit)); }

// Qt stacks override cursors, so nested guards each restore one level.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace kv
