#pragma once
// Small pieces every device dialog shares: how a modal dialog runs (tests answer without a modal
// loop), the text input question, the hourglass, buttons that never become the default button,
// and edits where Enter moves on.

#include <functional>

#include <QString>
#include <string>

class QBoxLayout;
class QDialog;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kv {

// Runs dlg modally and answers its result (1 OK, 2 Cancel).
int RunDialog(QDialog& dlg);

// Asks for one line of text; False on cancel.
bool InputQuery(const std::string& caption, const std::string& prompt, std::string& text, QWidget* parent);

// Message box with the texts of both keys.
int DlgMessage(const std::string& text, const std::string& captionKey, unsigned flags, QWidget* parent);

// A push button that Enter in an edit never presses.
QPushButton* MakeDlgButton(QWidget* parent, const char* name, const QString& text);
// The Add, Modify, Delete and Clear buttons of an entry list, named prefix + "Add" and so on.
void MakeEntryButtons(QWidget* parent, const std::string& prefix, QPushButton*& add, QPushButton*& modify,
                      QPushButton*& del, QPushButton*& clear);
// Enter in the edit moves the focus to the next control.
void EnterMovesFocus(QLineEdit* edit);
// The edit stays at least as wide as sample needs to show whole, whatever font and skin it gets.
void KeepWideEnoughFor(QLineEdit* edit, const QString& sample);

// The hourglass for the life of the guard.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace kv
