// The main window's general forms: options, about, operators and the log viewer.

#include <QAction>
#include <QToolButton>

#include "app/frm_about.h"
#include "app/frm_log_mgr.h"
#include "app/frm_main.h"
#include "app/frm_other_option.h"
#include "app/frm_user_mgr.h"
#include "core/auth_data.h"
#include "core/messages_ids.h"
#include "device_dialogs/dlg_util.h"
#include "media/split_show.h"
#include "platform/log.h"

// Wires the options button and three menu actions to their handlers; call it once, since each
// further call adds another connection and one click would then open the form again.
void TfrmMain::ConnectGeneralForms() {
    connect(btnOption, &QToolButton::clicked, this, [this] { btnOptionClick(); });
    connect(mnuAbout, &QAction::triggered, this, [this] { mnuAboutClick(); });
    connect(mnuUserMgr, &QAction::triggered, this, [this] { mnuUserMgrClick(); });
    connect(mnuLogMgr, &QAction::triggered, this, [this] { mnuLogMgrClick(); });
}

void TfrmMain::btnOptionClick() {
    if (!TAuthData::CheckRight(Auth_SetSys, true)) return;
    TfrmOtherOption form(this);
    // Only an accepted form (result 1) reaches the panes and the log; cancelling changes nothing.
    if (kv::RunDialog(form) != 1) return;
    // Every cell re-reads the overlay and bar settings at once: no restart needed.
    if (FSplitShow) {
        FSplitShow->BroadcastMessage(WM_PANE_SETTINGS_CHANGED, 0, 0);
        FSplitShow->UpdatePaneBars(0);
    }
    // The empty device ID puts this entry in the system's own log, under the current user.
    kv::EventLog::Write("", GetCurUserName(), "IDS_LOG_SYSOPTION");
}

void TfrmMain::mnuAboutClick() {
    TfrmAbout form(this);
    kv::RunDialog(form);
}

void TfrmMain::mnuUserMgrClick() {
    TfrmUserMgr form(this);
    kv::RunDialog(form);
}

void TfrmMain::mnuLogMgrClick() {
    // Without the log-view right the viewer does not open.
    if (!TAuthData::CheckRight(Auth_LogView, true)) return;
    TfrmLogMgr form(this);
    kv::RunDialog(form);
}
