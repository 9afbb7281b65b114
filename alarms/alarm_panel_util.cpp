/*
 * Shows the rejected-input box, then focuses the control and selects a line edit's text;
 * RefuseApply also reports the control's name.
 */
#include "alarms/alarm_panel_util.h"

#include "platform/desktop/desktop_services.h"

namespace kv {

void RejectInput(const std::string& TextKey, QWidget* Control, const std::string& CaptionKey) {
    LangMessageBox(TextKey, CaptionKey, MB_OK | MB_ICONINFORMATION);
    if (!Control) return;
    Control->setFocus();
    if (auto* e = qobject_cast<QLineEdit*>(Control)) e->selectAll();
}

int RefuseApply(const std::string& TextKey, QWidget* Control, std::string& ErrorControl) {
    RejectInput(TextKey, Control);
    // With no control, the reported name is empty.
    ErrorControl = Control ? Control->objectName().toStdString() : std::string();
    return 0;
}

}  // namespace kv
