/*
 * Helpers for the account forms: language-key lookup as a QString, trimmed line-edit text, error
 * and warning boxes, and named line edits that can mask their input.
 */
#include "online/form_util.h"

#include <QLineEdit>

#include "core/lang.h"

namespace online {

QString Res(const char* key) { return QString::fromStdString(GetResString(key)); }

std::string Text(const QLineEdit* edit) { return edit->text().trimmed().toStdString(); }

void ShowResultError(const std::string& key, int result, QWidget* parent) {
    // An empty key falls back to IDS_ERR_UNKNOW. Key K with result -1 shows the text of K followed
    // by "[-1]".
    std::string text = GetResString(key.empty() ? "IDS_ERR_UNKNOW" : key) + "[" + std::to_string(result) + "]";
    kv::Desktop().MessageBox(text, GetResString("IDS_ERROR"), kv::MB_OK | kv::MB_ICONERROR, parent);
}

void Warn(const char* key, QWidget* focus) {
    LangMessageBox(key, "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING);
    if (focus) focus->setFocus();
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, bool password) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    if (password) e->setEchoMode(QLineEdit::Password);
    return e;
}

}  // namespace online
