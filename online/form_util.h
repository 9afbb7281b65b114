#pragma once
// Small helpers shared by the cloud account forms.
#include <QString>
#include <string>

class QLineEdit;
class QWidget;

namespace online {
QString Res(const char* key);
std::string Text(const QLineEdit* edit);     // trimmed UTF-8
// "text of key[n]" in a message box with caption "IDS_ERROR" and the error icon.
void ShowResultError(const std::string& key, int result, QWidget* parent);
void Warn(const char* key, QWidget* focus);  // caption "IDS_WARNING", warning icon
QLineEdit* MakeEdit(QWidget* parent, const char* name, bool password = false);
}  // namespace online
